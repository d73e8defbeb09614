/*
 * Opens, reads and writes one client socket, kept in an atomic descriptor where -1 means no
 * connection. connect() resolves the host, tries its addresses in turn and stores the socket
 * together with the settings that reconnect() later reuses. For a broadcast or multicast target
 * the socket stays unconnected, so send() names the stored destination each time and recv() notes
 * who sent the data. close() takes the descriptor out before releasing it, and the reading and
 * writing calls end up there when the connection fails, except receiveSome(), which leaves closing
 * to its caller. textMutex_ guards the host and peer texts.
 */
#include "network/tcp_stream.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/osyncstream.h"
#include "network/socket_utils.h"

namespace network {

namespace {

// Sends on a connection that stops reading give up after this long instead of blocking the sender for good.
constexpr int kSendTimeoutMs = 30000;

bool isBroadcastOrMulticast(const sockaddr* address) {
    if (address->sa_family != AF_INET)
        return false;
    const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return ip == 0xFFFFFFFFu || (ip >> 28) == 0xE;
}

}  // namespace

TcpStream::~TcpStream() { close(); }

bool TcpStream::waitReadable(unsigned milliseconds) { return waitReadableDescriptor(socket_.load(), milliseconds, false); }

// Returns whatever one receive delivers, at most 4096 bytes, so a message may arrive in pieces. An
// empty string means closed, ended or failed, and the socket is closed by then.
std::string TcpStream::recv() {
    if (!isOpen())
        return std::string();
    const int fd = socket_.load();
    char buffer[4096];
    ssize_t got;
    if (broadcastTarget_) {
        sockaddr_storage sender{};
        socklen_t length = sizeof sender;
        do {
            got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            std::lock_guard<std::mutex> guard(textMutex_);
            peerName_ = formatAddress(reinterpret_cast<sockaddr*>(&sender), length);
        }
    } else {
        do {
            got = ::recv(fd, buffer, sizeof buffer, 0);
        } while (got < 0 && errno == EINTR);
    }
    if (got > 0)
        return std::string(buffer, std::size_t(got));
    if (got == 0) {
        close();
        return std::string();
    }
    failed_ = true;
    logSocketError("recv", std::string());
    close();
    return std::string();
}

// Succeeds only if the whole text was accepted. MSG_NOSIGNAL turns a write to a closed peer into
// an error result instead of a SIGPIPE that would end the process.
bool TcpStream::send(const std::string& data) {
    if (!isOpen())
        return false;
    const int fd = socket_.load();
    ssize_t sent;
    if (broadcastTarget_)
        sent = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(destination_.data()), socklen_t(destination_.size()));
    else
        sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        failed_ = true;
        logSocketError("send", std::string());
    }
    // A short count also closes: if 600 of 1000 bytes went out before the send time-out, the peer
    // holds a cut message and anything sent next would be read as its rest.
    if (sent != ssize_t(data.size())) {
        close();
        return false;
    }
    return true;
}

bool TcpStream::isOpen() { return socket_.load() != -1 && !failed_.load(); }

bool TcpStream::connectSocket(int fd, const void* address, unsigned length) {
    // Non-blocking for the attempt only, so that a host that never answers costs the time-out, not minutes.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(fd, static_cast<const sockaddr*>(address), length);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&entry, 1, connectTimeout_);
        } while (ready < 0 && errno == EINTR);
        // Writable means only that the attempt has finished, refused or not; SO_ERROR tells which.
        // On a time-out ready is 0 and result keeps its -1.
        if (ready > 0) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            result = error == 0 ? 0 : -1;
        }
    }
    // Back to blocking mode, which recv() and send() rely on: they treat EAGAIN as a failure.
    fcntl(fd, F_SETFL, flags);
    return result == 0;
}

// Builds the connection in local variables and stores it in the members only on success; after a
// failure the stream is left closed, with the earlier host and port still in place for
// reconnect().
bool TcpStream::connect(const std::string& hostText, int portArgument, bool datagram) {
    if (socket_.load() != -1)
        close();
    std::string host;
    int port = portArgument;
    splitHostPort(hostText, host, port);

    int code = 0;
    const AddressList results = resolveAddresses(host, port, datagram, code);
    if (!results) {
        osyncstream(std::cerr) << "getaddrinfo: " << gaiErrorMessage(code) << "\n";
        return false;
    }

    int fd = -1;
    bool broadcast = false;
    std::vector<unsigned char> destination;
    // The first address that works ends the loop; fd is reset to -1 after each failure because the
    // check below the loop reads it as "none worked".
    for (addrinfo* entry = results.get(); entry; entry = entry->ai_next) {
        fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) {
            logSocketError("socket", std::string());
            fd = -1;
            continue;
        }
        // Nothing is connected here: the raw address is copied, since the resolver's list is freed
        // on return, and SO_BROADCAST is set because the system refuses broadcast sends without
        // it.
        if (isBroadcastOrMulticast(entry->ai_addr)) {
            broadcast = true;
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            const auto* bytes = reinterpret_cast<const unsigned char*>(entry->ai_addr);
            destination.assign(bytes, bytes + entry->ai_addrlen);
            break;
        }
        if (!connectSocket(fd, entry->ai_addr, entry->ai_addrlen)) {
            ::close(fd);
            fd = -1;
            continue;
        }
        std::string text = formatAddress(entry->ai_addr, entry->ai_addrlen);
        if (text.empty())
            text = formatHostPort(host, port);
        osyncstream(std::cout) << "connected to " << text << "\n";
        break;
    }
    if (fd == -1) {
        osyncstream(std::cerr) << "can't connect to " << formatHostPort(host, port) << "\n";
        return false;
    }

    setCloseOnExec(fd);
    if (!datagram) {
        setKeepAlive(fd, KeepAlive());
        setSendTimeout(fd, kSendTimeoutMs);
    }
    broadcastTarget_ = broadcast;
    destination_ = std::move(destination);
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        // The name as asked for; in broadcast mode recv() replaces it with the latest sender's
        // address.
        peerName_ = formatHostPort(host, port);
        host_ = hostText;
    }
    port_ = port;
    datagram_ = datagram;
    failed_ = false;
    // Stored last, so that a thread that sees the new descriptor also finds the fields above
    // filled in.
    socket_ = fd;
    return true;
}

// The host text is copied out first because connect() takes textMutex_ itself, and locking it
// twice in one thread would deadlock.
bool TcpStream::reconnect() {
    std::string host;
    {
        std::lock_guard<std::mutex> guard(textMutex_);
        host = host_;
    }
    return connect(host, port_, datagram_);
}

void TcpStream::close() {
    // The exchange hands the descriptor to one caller only, so two threads closing at once, or the
    // destructor after close(), never close the same number twice.
    const int fd = socket_.exchange(-1);
    if (fd == -1)
        return;
    // The shutdown wakes a reader that another thread has parked on this socket.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    failed_ = false;
    osyncstream(std::cout) << "disconnected from server\n";
}

std::size_t TcpStream::receiveSome(char* buffer, int size) {
    const int fd = socket_.load();
    if (fd == -1 || size <= 0)
        return 0;
    ssize_t got;
    do {
        got = ::recv(fd, buffer, std::size_t(size), 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        return std::size_t(got);
    if (got < 0) {
        failed_ = true;
        logSocketError("recv", peerName());
    }
    return 0;
}

std::string TcpStream::hostText() const {
    std::lock_guard<std::mutex> guard(textMutex_);
    return host_;
}

std::string TcpStream::peerName() const {
    std::lock_guard<std::mutex> guard(textMutex_);
    return peerName_;
}

}  // namespace network
