#pragma once

// The connection core of every party of network processing: JSON messages, one per line, over any byte
// stream. Replies reach the thread that waits for their id, commands the thread that receives, and nothing
// read is lost while several threads of one process share the connection.

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include <jsoncpp/json/value.h>

#include "network/io_stream.h"

namespace network {

// -1 for a request or notification (it has "method") and for a message without "id"; else its id.
int replyIdOf(const Json::Value& message);
// {"message", "type"}; the type only when not empty.
Json::Value makeErrorObject(const std::string& type, const std::string& message);

class MessageConnection {
public:
    explicit MessageConnection(IOStream* stream = nullptr);
    virtual ~MessageConnection() = default;
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    void setStream(IOStream* stream) { stream_ = stream; }
    IOStream* stream() const { return stream_.load(); }
    void setPeerName(const std::string& name);
    std::string peerName() const;
    void setVerbose(bool verbose) { verbose_ = verbose; }
    bool verbose() const { return verbose_.load(); }

    // One message as one line; false for an empty message or a stream that is not open.
    bool send(const Json::Value& message);
    // "params" and "client" only when not null, "id" only when not negative.
    bool sendRequest(const std::string& method, const Json::Value& params, const Json::Value& client, int id);
    // The next well-formed message; null on time-out, end of input or a closed stream. -1 waits without limit.
    Json::Value readMessage(int timeoutMs);
    Json::Value takePending(int id);
    void storePending(const Json::Value& message);
    // The reply with this id (-1: the next request or notification). With a finite time-out another message
    // ends the wait with null after it was stored.
    Json::Value waitMessage(int id, int timeoutMs);
    // As waitMessage, but messages for others do not end the wait: it lasts until the reply came, the
    // stream closed or `timeoutMs` passed.
    Json::Value waitReply(int id, int timeoutMs);
    Json::Value receive(int timeoutMs) { return waitMessage(-1, timeoutMs); }
    void resetReceiveBuffer();

private:
    void echo(const char* arrow, const std::string& text) const;

    std::atomic<IOStream*> stream_;
    mutable std::mutex nameMutex_;
    std::string peerName_;
    std::mutex sendMutex_;
    std::mutex receiveMutex_;
    std::mutex pendingMutex_;
    std::atomic<bool> verbose_{false};
    std::string buffer_;
    std::deque<Json::Value> pending_;
};

}  // namespace network
