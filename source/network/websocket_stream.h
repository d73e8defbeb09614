#pragma once

// The WebSocket client with which workers and scripts reach the processing server: a TCP connection upgraded
// on /api/v1/ws, each message sent as one masked text frame and each received data frame returned as one
// chunk. Pings and close frames are answered by the reading thread.

#include <atomic>
#include <mutex>
#include <random>
#include <string>

#include "network/io_stream.h"
#include "network/tcp_stream.h"

namespace network {

class WebsocketStream : public IOStream {
public:
    WebsocketStream();
    ~WebsocketStream() override = default;

    bool waitReadable(unsigned milliseconds) override;
    // One data frame's payload, with a line end added when it has none; empty after a control frame or at
    // the end of the connection.
    std::string recv() override;
    bool send(const std::string& data) override;
    bool isOpen() override;

    bool connect(const std::string& host, int port);
    bool reconnect();
    bool handshake();
    void close();
    bool isConnected() const;
    bool initialize() { return true; }
    std::string peerName() const { return tcp_.peerName(); }
    std::string hostText() const { return tcp_.hostText(); }

    // Presented in the upgrade request as "Authorization: Bearer <token>" when not empty.
    void setAuthToken(const std::string& token);

    bool sendFrame(const std::string& payload, int opcode);
    // The next data frame; false after a ping or pong (answered), a close frame or the end of the connection.
    bool readFrame(std::string& payload, int& opcode);
    // A line with its "\n"; empty when the connection ended first.
    std::string readLine();
    // Exactly `count` bytes; empty when the connection ended first.
    std::string readExact(std::size_t count);

    TcpStream& tcp() { return tcp_; }

private:
    bool fill(std::size_t atMost);
    std::string take(std::size_t count);

    TcpStream tcp_;
    std::atomic<bool> handshakeDone_{false};
    std::string readBuffer_;  // unconsumed bytes at its start
    std::mutex sendMutex_;    // pongs and close replies of the reader never cut into another thread's frame
    std::mutex tokenMutex_;
    std::string token_;
    std::mt19937 random_;
};

}  // namespace network
