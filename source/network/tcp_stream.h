#pragma once

// A TCP client connection, or a UDP socket aimed at an IPv4 broadcast or multicast address. Failures are
// reported by results and one line per failed system call on standard error; nothing throws.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "network/io_stream.h"

namespace network {

class TcpStream : public IOStream {
public:
    TcpStream() = default;
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    bool waitReadable(unsigned milliseconds) override;
    std::string recv() override;
    bool send(const std::string& data) override;
    bool isOpen() override;

    // A port inside the host text ("server:8080") replaces the port argument.
    bool connect(const std::string& host, int port, bool datagram);
    bool reconnect();
    void close();
    // One receive of at most `size` bytes; 0 at the end of input (the stream is not marked) or on an error.
    std::size_t receiveSome(char* buffer, int size);
    bool initialize() { return true; }

    bool isConnected() const { return socket_.load() != -1; }
    bool hasError() const { return failed_.load(); }
    std::string hostText() const;
    std::string peerName() const;
    int port() const { return port_; }

    // A connection attempt that hears nothing for this long is given up, so that one unreachable address
    // does not hold up the next.
    void setConnectTimeout(int milliseconds) { connectTimeout_ = milliseconds; }

private:
    bool connectSocket(int fd, const void* address, unsigned length);

    mutable std::mutex textMutex_;
    std::string host_;
    int port_ = 0;
    bool datagram_ = false;
    std::atomic<int> socket_{-1};
    std::string peerName_;
    std::atomic<bool> failed_{false};
    bool broadcastTarget_ = false;
    std::vector<unsigned char> destination_;
    int connectTimeout_ = 10000;
};

}  // namespace network
