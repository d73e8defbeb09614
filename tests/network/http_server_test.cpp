/*
 * Runs a server process and talks to it with outside clients: nc for JSON lines, curl for HTTP,
 * and a probe helper for websocket frames and malformed input. Their printed output is parsed as
 * JSON, or compared as a bare status code, and checked. Each test starts a server of its own, so
 * tokens and broken sessions don't carry over. The last test instead runs HttpServer inside the
 * test process and connects with a plain socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "core/json_helpers.h"
#include "network/http_server.h"
#include "server_fixture.h"

namespace {

using network_test::probe;
using network_test::ServerProcess;
using network_test::shell;

// Text that doesn't parse is recorded as a failure and printed, but the calling test goes on.
Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

// The line is put between single quotes for the shell, so it must not contain one itself. With -N,
// nc shuts down its sending side once the line is written, and -w limits the wait to five seconds.
std::string ncLine(int port, const std::string& line) {
    return shell("printf '%s\\n' '" + line + "' | nc -N -w 5 127.0.0.1 " + std::to_string(port));
}

TEST(HttpServer, OnePortServesLinesHttpAndWebsocket) {
    ASSERT_TRUE(testing_support::haveTool("nc"));
    ASSERT_TRUE(testing_support::haveTool("curl"));
    ServerProcess server;
    const std::string port = std::to_string(server.port());

    const Json::Value line = json(ncLine(server.port(), "{\"method\":\"echo\",\"params\":{\"a\":1},\"id\":3}"));
    EXPECT_EQ(line["id"], 3);
    EXPECT_EQ(line["result"]["a"], 1);

    // A repeated key keeps its last value, so x is 2 and not 1, and a key without an equals sign
    // gets an empty string.
    const Json::Value get = json(shell("curl -s 'http://127.0.0.1:" + port + "/api/x?x=1&y&x=2'"));
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["path"], "/api/x");
    EXPECT_EQ(get["params"]["x"], "2");
    EXPECT_EQ(get["params"]["y"], "");
    // The empty Expect header stops curl from asking for a 100 Continue first. The lower-case
    // content-length checks that header names match in any case, as the server needs it to find
    // the five bytes of the body.
    const Json::Value post =
        json(shell("curl -s -H 'Expect:' -H 'content-length: 5' --data-binary 'hello' http://127.0.0.1:" + port + "/p"));
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["body"], "hello");

    const Json::Value ws = json(probe("ws", server.port()));
    EXPECT_EQ(ws["reply"]["result"]["name"], "corvantis");
    const Json::Value key = json(probe("key", server.port()));
    EXPECT_EQ(key["status"], "HTTP/1.1 101 Switching Protocols");
    // The accept value is computed from the key the client sends, so a fixed key must give exactly
    // this text.
    EXPECT_EQ(key["accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HttpServer, WebsocketFrameForms) {
    ServerProcess server;
    const Json::Value frames = json(probe("frames", server.port()));
    EXPECT_EQ(frames["unmasked_long_form_reply"]["result"]["s"], "x");
    // In the websocket protocol only the client masks its frames.
    EXPECT_FALSE(frames["reply_masked"].asBool());
    for (const Json::Value& form : frames["length_forms"]) {
        const unsigned length = form[0].asUInt();
        // Lengths up to 125 stand in the 7-bit field itself, 126 announces a 16-bit length and 127
        // a 64-bit one. So 125 gives 125, 126 and 65535 give 126, and 65536 gives 127.
        const int expected = length < 126 ? int(length) : length < 65536 ? 126 : 127;
        EXPECT_EQ(form[1].asInt(), expected) << length;
    }
    // Opcode 10 is a pong, which has to return the ping's payload, and opcode 8 below is a close.
    EXPECT_EQ(frames["pong"][0], 10);
    EXPECT_EQ(frames["pong"][1], "abc");
    EXPECT_EQ(frames["close"][0], 8);
    EXPECT_EQ(frames["close"][1], 0);
    EXPECT_TRUE(frames["eof_after_close"].asBool());
}

TEST(HttpServer, HostileInputEndsOnlyItsSession) {
    ServerProcess server;
    const Json::Value result = json(probe("hostile", server.port()));
    // The size is asserted, not just expected, because the next line indexes the second reply.
    // That reply shows the session outlived the bad line before it.
    ASSERT_EQ(result["line_replies"].size(), 2u) << writeJsonCompact(result);
    EXPECT_EQ(result["line_replies"][1]["id"], 5);
    ASSERT_EQ(result["frame_replies"].size(), 2u) << writeJsonCompact(result);
    EXPECT_EQ(result["frame_replies"][1]["result"], "still here");
    EXPECT_EQ(result["huge_frame"][0], 8);
    // Close status 1009 means message too big, and the connection then has to end.
    EXPECT_EQ(result["huge_frame"][1], 1009);
    EXPECT_TRUE(result["huge_frame_eof"].asBool());
    // The sender must be cut off before it gets 100 MiB of a single line through.
    EXPECT_LT(result["long_line_sent_mib"].asInt(), 100);
    EXPECT_EQ(result["huge_body_status"], "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(result["after"]["result"]["name"], "corvantis");

    const Json::Value idle = json(probe("idle", server.port()));
    EXPECT_EQ(idle["reply"]["result"]["name"], "corvantis");
    // Signal 0 delivers nothing and only tests that the pid exists. A child that has exited but
    // was not reaped still passes, so alive is asked too.
    EXPECT_EQ(kill(server.process().pid(), 0), 0);
    EXPECT_TRUE(server.process().alive());
}

TEST(HttpServer, TokenGuardsEveryRoute) {
    const std::string token = "Zq7-secret-Token";
    ServerProcess server({"--verbose"}, token);
    const std::string port = std::to_string(server.port());
    // The closing brace is left off so each case can end the object or first add a client member.
    const std::string request = "{\"method\":\"echo\",\"params\":1,\"id\":2";

    const Json::Value missing = json(ncLine(server.port(), request + "}"));
    EXPECT_EQ(missing["error"]["type"], "unauthorized");
    EXPECT_EQ(missing["error"]["message"], "Authentication required");
    // Even a refusal carries the request's id, so the caller can match it.
    EXPECT_EQ(missing["id"], 2);
    const Json::Value wrong = json(ncLine(server.port(), request + ",\"client\":{\"token\":\"nope\"}}"));
    EXPECT_EQ(wrong["error"]["type"], "unauthorized");
    const Json::Value right = json(ncLine(server.port(), request + ",\"client\":{\"token\":\"" + token + "\"}}"));
    EXPECT_EQ(right["result"], 1);

    const std::string url = " http://127.0.0.1:" + port + "/api/version";
    EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}'" + url), "401");
    EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer nope'" + url), "401");
    EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + token + "'" + url), "200");
    EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Expect:' -d x" + url), "401");

    // The refusal comes as an HTTP status during the handshake, before any frame is exchanged.
    EXPECT_EQ(json(probe("ws", server.port()))["status"], 401);
    EXPECT_EQ(json(probe("ws", server.port(), "nope"))["status"], 401);
    EXPECT_EQ(json(probe("ws", server.port(), token))["reply"]["result"]["name"], "corvantis");

    // The output is searched only after the process has ended, so the text is complete.
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().waitExit(5000), 0);
    const std::string printed = server.process().output() + server.process().errors();
    EXPECT_NE(printed.find("<-"), std::string::npos);  // it did echo the traffic
    // The right token was sent by line, by header and by websocket, and none of these may show it
    // in the printed traffic.
    EXPECT_EQ(printed.find(token), std::string::npos);
}

}  // namespace

// A client told the port right after start may connect at once: the socket listens before start returns.
TEST(HttpServer, AcceptsConnectionsAsSoonAsStartReturns) {
    // A gap between start and listening would show only by timing, hence the repeated rounds.
    for (int round = 0; round < 20; ++round) {
        network::HttpServer server;
        // Port 0 lets the system pick a free port, which boundPort then reports.
        ASSERT_TRUE(server.bind("127.0.0.1:0", 0));
        server.start();
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(server.boundPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "round " << round;
        ::close(fd);
        server.close();
        server.join();
    }
}
