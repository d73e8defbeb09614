#include "network/websocket_stream.h"

#include <iostream>

#include "core/osyncstream.h"
#include "core/text_utils.h"
#include "network/websocket_frame.h"

namespace network {

namespace {

// A server that never ends its reply headers is not a WebSocket server.
constexpr std::size_t kMaxHandshakeBytes = 64 * 1024;

}  // namespace

WebsocketStream::WebsocketStream() : random_(std::random_device{}()) {}

void WebsocketStream::setAuthToken(const std::string& token) {
    std::lock_guard<std::mutex> guard(tokenMutex_);
    token_ = token;
}

bool WebsocketStream::waitReadable(unsigned milliseconds) {
    if (!readBuffer_.empty())
        return true;
    return tcp_.waitReadable(milliseconds);
}

std::string WebsocketStream::recv() {
    std::string payload;
    int opcode = 0;
    if (!readFrame(payload, opcode))
        return std::string();
    // A frame is one whole message; peers that leave out the line end (or send an empty frame) still give
    // the line framing above one complete line.
    if (payload.empty() || payload.back() != '\n')
        payload.push_back('\n');
    return payload;
}

bool WebsocketStream::send(const std::string& data) { return sendFrame(data, OpText); }

bool WebsocketStream::isOpen() { return tcp_.isOpen() && handshakeDone_.load(); }

bool WebsocketStream::isConnected() const { return tcp_.isConnected() && handshakeDone_.load(); }

bool WebsocketStream::connect(const std::string& host, int port) {
    handshakeDone_ = false;
    if (!tcp_.connect(host, port, false))
        return false;
    return handshake();
}

bool WebsocketStream::reconnect() {
    handshakeDone_ = false;
    if (!tcp_.reconnect())
        return false;
    return handshake();
}

void WebsocketStream::close() {
    // A peer that sees a close frame first knows that the end was meant.
    if (isOpen())
        sendFrame(std::string(), OpClose);
    tcp_.close();
}

bool WebsocketStream::handshake() {
    readBuffer_.clear();
    std::string keyBytes(16, '\0');
    std::string token;
    {
        std::lock_guard<std::mutex> guard(sendMutex_);
        for (char& byte : keyBytes)
            byte = char(random_() & 0xFF);
    }
    {
        std::lock_guard<std::mutex> guard(tokenMutex_);
        token = token_;
    }
    const std::string key = base64Encode(keyBytes);
    std::string request = "GET /api/v1/ws HTTP/1.1\r\n";
    request += "Host: " + tcp_.hostText() + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    if (!token.empty())
        request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    {
        std::lock_guard<std::mutex> guard(sendMutex_);
        tcp_.send(request);
    }

    // The status line and the accept value are checked: a server that refuses the upgrade (a wrong token,
    // another program on the port) answers with a plain HTTP reply whose body must not be read as frames.
    std::string status;
    std::string accept;
    std::size_t total = 0;
    for (;;) {
        const std::string line = readLine();
        if (line.empty())
            return false;
        total += line.size();
        if (total > kMaxHandshakeBytes) {
            osyncstream(std::cerr) << "WebSocket handshake failed: reply headers too long\n";
            tcp_.close();
            return false;
        }
        if (line == "\r\n")
            break;
        const std::string text = trim(line);
        if (status.empty()) {
            status = text;
            continue;
        }
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && toLower(trim(text.substr(0, colon))) == "sec-websocket-accept")
            accept = trim(text.substr(colon + 1));
    }
    if (!startsWith(status, "HTTP/1.1 101") || accept != websocketAcceptValue(key)) {
        osyncstream(std::cerr) << "WebSocket handshake failed: " << status << "\n";
        tcp_.close();
        return false;
    }
    handshakeDone_ = true;
    return true;
}

bool WebsocketStream::fill(std::size_t atMost) {
    char chunk[4096];
    const std::size_t wanted = atMost < sizeof chunk ? atMost : sizeof chunk;
    const std::size_t got = tcp_.receiveSome(chunk, int(wanted));
    if (got == 0) {
        // The server is gone (or failed); nothing more can be read from this connection, and marking it now
        // lets the owner notice at once instead of at its next send.
        tcp_.close();
        return false;
    }
    readBuffer_.append(chunk, got);
    return true;
}

std::string WebsocketStream::take(std::size_t count) {
    std::string out = readBuffer_.substr(0, count);
    readBuffer_.erase(0, count);
    return out;
}

std::string WebsocketStream::readLine() {
    if (!tcp_.isOpen())
        return std::string();
    std::size_t scanned = 0;
    for (;;) {
        const std::size_t newline = readBuffer_.find('\n', scanned);
        if (newline != std::string::npos)
            return take(newline + 1);
        scanned = readBuffer_.size();
        if (!fill(4096))
            return std::string();
    }
}

std::string WebsocketStream::readExact(std::size_t count) {
    if (!tcp_.isOpen() || count == 0)
        return std::string();
    while (readBuffer_.size() < count)
        if (!fill(count - readBuffer_.size()))
            return std::string();
    return take(count);
}

bool WebsocketStream::readFrame(std::string& payload, int& opcode) {
    const FrameReader read = [this](std::size_t count, std::string& bytes) {
        bytes = readExact(count);
        return bytes.size() == count;
    };
    const FrameSender reply = [this](const std::string& body, int code) { return sendFrame(body, code); };
    const FrameStatus status = readDataFrame(read, reply, payload, opcode, true);
    if (status == FrameStatus::TooLarge) {
        osyncstream(std::cerr) << "[" << tcp_.peerName() << "] WebSocket frame too large\n";
        tcp_.close();
    }
    return status == FrameStatus::Data;
}

bool WebsocketStream::sendFrame(const std::string& payload, int opcode) {
    std::lock_guard<std::mutex> guard(sendMutex_);
    const std::uint32_t value = random_();
    const unsigned char key[4] = {static_cast<unsigned char>(value & 0xFF),
                                  static_cast<unsigned char>((value >> 8) & 0xFF),
                                  static_cast<unsigned char>((value >> 16) & 0xFF),
                                  static_cast<unsigned char>((value >> 24) & 0xFF)};
    return tcp_.send(encodeWebsocketFrame(payload, opcode, key));
}

}  // namespace network
