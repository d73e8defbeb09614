/*
 * Tests MessageConnection on an in-memory stream, with no sockets. A test pushes chunks, the
 * connection takes one per recv, and the checks cover how bytes become messages, which messages
 * receive passes over, and how a reply finds the caller waiting for its id. The stream locks its
 * queue because one test pushes from a second thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "network/message_connection.h"

namespace {

// Chunks handed out one per recv, in order; what is sent is collected.
class ScriptedStream : public network::IOStream {
public:
    void push(const std::string& chunk) {
        std::lock_guard<std::mutex> guard(mutex_);
        chunks_.push_back(chunk);
        ready_.notify_all();
    }
    // Returns at once if a chunk is queued and false once the time is up. It takes nothing out, so
    // recv still gets the chunk.
    bool waitReadable(unsigned milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return ready_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !chunks_.empty(); });
    }
    // Waits without a limit when nothing is queued, so a reader that must not hang calls
    // waitReadable first.
    std::string recv() override {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !chunks_.empty(); });
        std::string chunk = chunks_.front();
        chunks_.pop_front();
        // An empty chunk plays the end of the stream: it is handed on and marks the stream closed.
        if (chunk.empty())
            open_ = false;
        return chunk;
    }
    bool send(const std::string& data) override {
        std::lock_guard<std::mutex> guard(mutex_);
        sent_ += data;
        return true;
    }
    bool isOpen() override { return open_; }
    std::string sent() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> chunks_;
    std::string sent_;
    bool open_ = true;
};

TEST(MessageConnection, SendsOneLinePerMessageAndNothingEmpty) {
    ScriptedStream stream;
    network::MessageConnection connection(&stream);
    // Null params, a null client and id -1 are all left out of the line, so only the method
    // remains.
    EXPECT_TRUE(connection.sendRequest("quit", Json::Value(), Json::Value(), -1));
    EXPECT_FALSE(connection.send(Json::Value(Json::objectValue)));
    EXPECT_FALSE(connection.send(Json::Value()));
    Json::Value client(Json::objectValue);
    client["version"] = "2.1";
    EXPECT_TRUE(connection.sendRequest("getServerVersion", Json::Value(), client, 4));
    // Members come out in alphabetical order, since JsonCpp keeps objects sorted by key. The two
    // refused sends left no trace, not even a newline.
    EXPECT_EQ(stream.sent(), "{\"method\":\"quit\"}\n{\"client\":{\"version\":\"2.1\"},\"id\":4,\"method\":\"getServerVersion\"}\n");
}

TEST(MessageConnection, FramesLinesAcrossReads) {
    ScriptedStream stream;
    network::MessageConnection connection(&stream);
    // The first chunk holds one whole line and the start of the next, so the remainder must be
    // kept until another read completes it.
    stream.push("{\"id\":1,\"result\":true}\n{\"id\":2,");
    stream.push("\"result\":5}\nnot json\n{\"method\":\"abort\"}\n");
    EXPECT_EQ(connection.readMessage(100)["id"], 1);
    EXPECT_EQ(connection.readMessage(100)["result"], 5);
    // The malformed line is reported and skipped.
    EXPECT_EQ(connection.readMessage(100)["method"], "abort");
    EXPECT_TRUE(connection.readMessage(50).isNull());
}

TEST(MessageConnection, RepliesReachTheirWaiters) {
    ScriptedStream stream;
    network::MessageConnection connection(&stream);
    // A reply that arrives while commands are awaited is kept for the thread that waits for its id.
    stream.push("{\"id\":7,\"result\":\"late\"}\n");
    // This call reads the reply with id 7 but returns null. Nothing more is pushed for that id, so
    // waitMessage below can only get it from what was kept.
    EXPECT_TRUE(connection.receive(100).isNull());
    stream.push("{\"method\":\"run\"}\n");
    EXPECT_EQ(connection.receive(100)["method"], "run");
    EXPECT_EQ(connection.waitMessage(7, 100)["result"], "late");

    // A reply that only comes after other messages still ends a waitReply, which lets them pass.
    std::thread peer([&] {
        // The pause gives waitReply time to be waiting already when the messages arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stream.push("{\"method\":\"setParams\"}\n{\"id\":9,\"result\":1}\n");
    });
    EXPECT_EQ(network::replyIdOf(connection.waitReply(9, 2000)), 9);
    peer.join();
    // The command that came before reply 9 was set aside by waitReply, not dropped.
    EXPECT_EQ(connection.receive(100)["method"], "setParams");
    EXPECT_TRUE(connection.waitReply(10, 100).isNull());

    EXPECT_EQ(network::replyIdOf(Json::Value(5)), -1);
    Json::Value request(Json::objectValue);
    request["method"] = "x";
    request["id"] = 3;
    // A method marks the message as a request, so its id 3 doesn't count as a reply id.
    EXPECT_EQ(network::replyIdOf(request), -1);
}

}  // namespace
