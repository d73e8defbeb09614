/*
 * Exchanges JSON messages, one per line, over a stream that several threads may share. send writes
 * whole lines under one lock. On the way in, waitMessage lets one thread at a time read; a message
 * meant for somebody else goes into the pending queue, where its owner finds it through
 * takePending. waitReply repeats that in short waits until a deadline. receiveMutex_ is taken
 * before pendingMutex_, and this order has to stay, or two threads could block each other.
 */
#include "network/message_connection.h"

#include <chrono>
#include <iostream>

#include "core/json_helpers.h"
#include "core/osyncstream.h"
#include "network/json_fields.h"
#include "network/secrets.h"

namespace network {

namespace {

// A peer that sends one endless line, or floods us with messages nobody waits for, is cut off at these sizes.
constexpr std::size_t kMaxLineBytes = 64u << 20;
constexpr std::size_t kMaxPending = 10000;

}  // namespace

// The value -1 doubles as the key for messages that answer nothing, which is how receive picks
// them. {"id": 7, "method": "x"} gives -1 and {"id": 7} gives 7. An id that is not an integer
// counts as none.
int replyIdOf(const Json::Value& message) {
    if (!message.isObject() || message.isMember("method"))
        return -1;
    const Json::Value& id = message["id"];
    if (id.isInt())
        return id.asInt();
    return -1;
}

Json::Value makeErrorObject(const std::string& type, const std::string& message) {
    Json::Value error(Json::objectValue);
    error["message"] = message;
    if (!type.empty())
        error["type"] = type;
    return error;
}

MessageConnection::MessageConnection(IOStream* stream) : stream_(stream) {}

void MessageConnection::setPeerName(const std::string& name) {
    std::lock_guard<std::mutex> guard(nameMutex_);
    peerName_ = name;
}

std::string MessageConnection::peerName() const {
    std::lock_guard<std::mutex> guard(nameMutex_);
    return peerName_;
}

void MessageConnection::echo(const char* arrow, const std::string& text) const {
    // Takes a copy, so that nameMutex_ is not held during the output.
    const std::string peer = peerName();
    osyncstream line(std::cout);
    line << "[" << arrow;
    if (!peer.empty())
        line << " " << peer;
    line << "] " << printableMessage(text) << "\n";
}

bool MessageConnection::send(const Json::Value& message) {
    // Loaded once, so that the check and the send use the same stream even if setStream runs in
    // between.
    IOStream* stream = stream_.load();
    if (!stream || !stream->isOpen())
        return false;
    if (message.isNull() || ((message.isObject() || message.isArray()) && message.empty()))
        return false;
    const std::string line = writeJsonCompact(message) + "\n";
    bool sent;
    {
        // Keeps lines of different threads from mixing. The JSON text is made before, so that a
        // large message doesn't hold up other senders.
        std::lock_guard<std::mutex> guard(sendMutex_);
        sent = stream->send(line);
    }
    // Relayed console output is not echoed: the echo is console output itself, and a worker that captures
    // its console would send it again, and its echo again, without end.
    if (sent && verbose_.load() && !(message.isObject() && message["method"] == Json::Value("appendOutput")))
        echo("->", line);
    return sent;
}

bool MessageConnection::sendRequest(const std::string& method, const Json::Value& params, const Json::Value& client,
                                    int id) {
    Json::Value message(Json::objectValue);
    message["method"] = method;
    if (!params.isNull())
        message["params"] = params;
    if (!client.isNull())
        message["client"] = client;
    if (id >= 0)
        message["id"] = id;
    return send(message);
}

// Works on buffer_ without a lock of its own; waitMessage calls it with receiveMutex_ held. An
// unfinished line stays in buffer_ after a time-out, and the next call continues it.
Json::Value MessageConnection::readMessage(int timeoutMs) {
    IOStream* stream = stream_.load();
    if (!stream)
        return Json::Value();
    // The part of the buffer known to hold no newline. A long line arriving in many chunks is thus
    // searched once, not from its start for every chunk.
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scanned);
        if (newline == std::string::npos) {
            scanned = buffer_.size();
            // Asked only when no complete line is left, so lines that came before the close are
            // still delivered.
            if (!stream->isOpen())
                return Json::Value();
            if (timeoutMs != -1 && !stream->waitReadable(unsigned(timeoutMs)))
                return Json::Value();
            const std::string chunk = stream->recv();
            if (chunk.empty())
                return Json::Value();
            buffer_ += chunk;
            // The limit concerns an unfinished line: a buffer above 64 MiB is kept if the new
            // chunk brought a newline.
            if (buffer_.size() > kMaxLineBytes && buffer_.find('\n', scanned) == std::string::npos) {
                osyncstream(std::cerr) << "Message too long, " << buffer_.size() << " bytes dropped\n";
                buffer_.clear();
                scanned = 0;
            }
            continue;
        }
        const std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned = 0;
        if (verbose_.load())
            echo("<-", line);
        Json::Value value;
        std::string errors;
        if (!parseJson(line, value, errors)) {
            while (!errors.empty() && errors.back() == '\n')
                errors.pop_back();
            osyncstream(std::cerr) << errors << ": "
                                   << (line.size() <= 200 ? line : line.substr(0, 200) + "...") << "\n";
            // The bad line is already out of the buffer, so reading resumes with the one after it.
            continue;
        }
        return value;
    }
}

Json::Value MessageConnection::takePending(int id) {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    // Searches from the front, so messages with equal ids, and requests under -1, come out in
    // order of arrival.
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (replyIdOf(*it) == id) {
            Json::Value message = std::move(*it);
            pending_.erase(it);
            return message;
        }
    return Json::Value();
}

void MessageConnection::storePending(const Json::Value& message) {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    if (pending_.size() >= kMaxPending) {
        osyncstream(std::cerr) << "Too many unanswered messages, the oldest is dropped\n";
        pending_.pop_front();
    }
    pending_.push_back(message);
}

Json::Value MessageConnection::waitMessage(int id, int timeoutMs) {
    for (;;) {
        Json::Value found = takePending(id);
        if (!found.isNull())
            return found;
        std::lock_guard<std::mutex> guard(receiveMutex_);
        // Looks again because the previous holder of receiveMutex_ may have stored this very
        // message while we waited for the lock. Without it, we would wait on the stream for
        // something already read.
        found = takePending(id);
        if (!found.isNull())
            return found;
        Json::Value message = readMessage(timeoutMs);
        if (message.isNull())
            return message;
        if (replyIdOf(message) == id)
            return message;
        storePending(message);
        // An unlimited wait goes round again; the lock is released between turns, so another
        // waiter can take over the reading.
        if (timeoutMs != -1)
            return Json::Value();
    }
}

Json::Value MessageConnection::waitReply(int id, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int remaining = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // A last look, since another thread may have stored the reply after the previous
            // slice. For 500 ms the slices are about 200, 200 and 100.
            if (left <= 0)
                return takePending(id);
            // Short slices, so that a reply that another thread stores meanwhile is seen soon.
            remaining = int(left < 200 ? left : 200);
        }
        Json::Value message = waitMessage(id, remaining);
        if (!message.isNull())
            return message;
        // A null can mean an expired slice, a message stored for others or a closed stream; only
        // the stream itself tells the last case apart.
        IOStream* stream = stream_.load();
        if (!stream || !stream->isOpen())
            return takePending(id);
        if (timeoutMs < 0)
            return message;
    }
}

void MessageConnection::resetReceiveBuffer() {
    // Waits until a thread that is reading has finished. Messages in pending_ are kept.
    std::lock_guard<std::mutex> guard(receiveMutex_);
    buffer_.clear();
}

}  // namespace network
