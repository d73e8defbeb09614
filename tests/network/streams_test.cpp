/*
 * Checks the TCP, process, descriptor and websocket streams against real peers: loopback sockets,
 * small programs, a pipe and a Python script. Most steps run in a fixed order on one thread, so
 * each one relies on what the kernel has queued from the step before. An empty text from recv
 * mostly stands for the end of the input, after which the stream counts as closed. The websocket
 * stream also returns it after answering a ping, and there isOpen tells the two apart.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"
#include "core/json_helpers.h"
#include "network/file_stream.h"
#include "network/tcp_stream.h"
#include "network/websocket_stream.h"
#include "support/test_support.h"

namespace {

// A listening loopback socket on a free port.
struct Listener {
    // Stays or becomes -1 when no socket could be bound, as on a machine without IPv6. The port is
    // then 0.
    int fd = -1;
    int port = 0;
    explicit Listener(int family = AF_INET) {
        fd = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET) {
            // The port is left at zero, which asks the system for a free one. It can be read back
            // with getsockname after the bind.
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                fd = -1;
                return;
            }
        } else {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(fd);
                fd = -1;
                return;
            }
        }
        // The system completes incoming connections by itself once the socket listens. A test can
        // therefore connect first and call take() afterwards on the same thread.
        listen(fd, 4);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    ~Listener() {
        if (fd >= 0)
            close(fd);
    }
    // Waits until a connection is there. The caller owns the returned descriptor and has to close
    // it.
    int take() { return accept(fd, nullptr, nullptr); }
};

TEST(TcpStream, PortInHostTextAndPeerClose) {
    Listener listener;
    network::TcpStream stream;
    const std::string host = "127.0.0.1:" + std::to_string(listener.port);
    // The port in the host text must win over the separate argument 5840.
    ASSERT_TRUE(stream.connect(host, 5840, false));
    EXPECT_EQ(stream.hostText(), host);
    EXPECT_EQ(stream.port(), listener.port);
    EXPECT_EQ(stream.peerName(), host);
    int peer = listener.take();
    ASSERT_TRUE(stream.send("ping"));
    char buffer[8] = {0};
    EXPECT_EQ(read(peer, buffer, sizeof buffer), 4);
    close(peer);
    // The stream learns of the closed peer by reading. After this empty result it refuses to send.
    EXPECT_TRUE(stream.recv().empty());
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.send("x"));

    // Uses the address of the first connect again; the listener is still open and takes the second
    // connection.
    ASSERT_TRUE(stream.reconnect());
    peer = listener.take();
    EXPECT_TRUE(stream.isOpen());
    close(peer);

    Listener v6(AF_INET6);
    // The IPv6 part is left out where the loopback address could not be bound.
    if (v6.fd >= 0) {
        ASSERT_TRUE(stream.connect("::1", v6.port, false));
        EXPECT_EQ(stream.peerName(), "[::1]:" + std::to_string(v6.port));
    }
    stream.close();
    EXPECT_FALSE(stream.connect("127.0.0.1", 1, false));  // refused: no line but "can't connect to"
}

TEST(TcpStream, BroadcastTargetNeedsNoConnection) {
    network::TcpStream stream;
    // With the last argument true the call succeeds although nobody answers, so an open stream
    // says nothing about a receiver here.
    ASSERT_TRUE(stream.connect("255.255.255.255", 9, true));
    EXPECT_TRUE(stream.isOpen());
}

TEST(ProcessStream, ChildrenAndDescriptors) {
    network::Process missing;
    missing.setPath("/nonexistent/program");
    missing.start();
    // A program that cannot be run still leaves a child to clean up. The failure shows at the
    // first read as an end of input, and close() then gives up the child.
    ASSERT_TRUE(missing.hasChild());
    EXPECT_TRUE(missing.recv().empty());
    EXPECT_FALSE(missing.isOpen());
    missing.close();
    EXPECT_FALSE(missing.hasChild());

    network::Process errorsOnly;
    errorsOnly.setPath("/bin/sh");
    errorsOnly.setArgs({"-c", "echo on-stderr >&2"});
    errorsOnly.start();
    EXPECT_EQ(errorsOnly.readStderr(), "on-stderr\n");
    EXPECT_TRUE(errorsOnly.recv().empty());
    errorsOnly.close();

    network::Process echo;
    echo.setPath("/bin/cat");
    echo.start();
    ASSERT_TRUE(echo.send("{\"method\":\"x\"}\n"));
    EXPECT_EQ(echo.recv(), "{\"method\":\"x\"}\n");
    // The signal alone does not remove the child; reap collects it within the given second, and
    // after that hasChild is false.
    echo.kill(SIGKILL);
    echo.reap(1000);
    EXPECT_FALSE(echo.hasChild());

    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    network::FileStream file;
    // Both ends of one pipe are given to the same stream, so it reads back what it has sent.
    file.open(pipes[0], pipes[1]);
    EXPECT_TRUE(file.send("abc"));
    EXPECT_EQ(file.recv(), "abc");
    // Detaching leaves the descriptors open, which is why the test can use the reading end again
    // and closes both by itself.
    file.detach();
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.send("x"));
    // With the writing end closed the next read meets the end of the pipe. If it were still open,
    // that read would wait for data.
    close(pipes[1]);
    file.open(pipes[0], -1);
    EXPECT_TRUE(file.recv().empty());
    EXPECT_FALSE(file.waitReadable(0));
    close(pipes[0]);
}

TEST(WebsocketStream, MasksEveryFrameAndAnswersControlFrames) {
    testing_support::TempDir dir;
    ASSERT_TRUE(testing_support::haveTool(testing_support::systemPython()));
    network_test::ChildProcess peer({testing_support::systemPython(), NETWORK_TEST_SCRIPTS "/websocket_peer.py",
                                     dir.file("port"), dir.file("seen.json")},
                                    dir.file("peer"));
    // The peer writes this file with its port, so the test does not connect before the text is
    // there.
    const std::string port = network_test::waitForFile(dir.file("port"), 10000);
    ASSERT_FALSE(port.empty()) << peer.errors();

    network::WebsocketStream stream;
    ASSERT_TRUE(stream.connect("127.0.0.1:" + std::to_string(std::stoi(port)), 5840));
    // The frame that came in the packet of the upgrade reply is there without another read.
    EXPECT_TRUE(stream.waitReadable(0));
    EXPECT_EQ(stream.recv(), "hello\n");  // every frame is one whole line
    // These sizes lie on both sides of the two limits in the websocket length field: 125 is the
    // last short form and 65535 the last that fits in 16 bits.
    for (std::size_t size : {125u, 126u, 65535u, 65536u})
        ASSERT_TRUE(stream.send(std::string(size, 'x')));
    // The ping is answered by the reading call, which then returns without waiting for more.
    EXPECT_EQ(stream.recv(), "");
    EXPECT_TRUE(stream.isOpen());
    EXPECT_EQ(stream.recv(), "after-ping\n");
    ASSERT_TRUE(stream.send("last"));
    EXPECT_TRUE(stream.recv().empty());  // a close frame
    // The script's record of the frames is read after it has exited without error, so the file is
    // complete.
    ASSERT_EQ(peer.waitExit(10000), 0) << peer.errors();

    Json::Value seen;
    ASSERT_TRUE(tryParseJson(network_test::readFile(dir.file("seen.json")), seen));
    EXPECT_EQ(seen["request"][0], "GET /api/v1/ws HTTP/1.1");
    const Json::Value& frames = seen["frames"];
    // Four sized texts, the answer to the ping, "last" and the closing frame make seven.
    ASSERT_EQ(frames.size(), 7u);
    // Length 125 stands in the code itself, 126 and 65535 use code 126 with a 16-bit length, and
    // 65536 uses code 127 with a 64-bit length.
    const int codes[] = {125, 126, 126, 127};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(frames[i]["masked"].asBool());
        EXPECT_EQ(frames[i]["length_code"].asInt(), codes[i]);
        EXPECT_EQ(frames[i]["opcode"].asInt(), 1);
    }
    EXPECT_EQ(frames[1]["payload"].asString().size(), 126u);
    // Opcode 10 is a pong, which has to carry the payload of the ping it answers. Opcode 8 further
    // down is the close frame.
    EXPECT_EQ(frames[4]["opcode"].asInt(), 10);
    EXPECT_EQ(frames[4]["payload"], "abc");
    EXPECT_TRUE(frames[4]["masked"].asBool());
    EXPECT_EQ(frames[5]["payload"], "last");
    EXPECT_EQ(frames[6]["opcode"].asInt(), 8);
    EXPECT_EQ(frames[6]["payload"], "");
    EXPECT_TRUE(frames[6]["masked"].asBool());
}

}  // namespace
