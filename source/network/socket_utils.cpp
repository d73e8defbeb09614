/*
 * Turns host-and-port texts into parts and back, turns socket addresses and system errors into
 * text, and wraps the few socket calls that need a fixed way of handling failure. Numeric address
 * text is made in one helper that the IPv4, IPv6 and interface variants share, so they agree on
 * when a port is shown. The error reporters work from errno, which makes call order matter: a
 * caller must report before another call can change it. Resolved addresses travel in an owning
 * list that frees itself, while the interface list is copied into plain values before the system's
 * list is released.
 */
#include "network/socket_utils.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>

#include "core/number_text.h"
#include "core/osyncstream.h"
#include "network/json_fields.h"

namespace network {

namespace {

int parsePort(const std::string& text) {
    // A port that is not a number, or nothing, reads as 0; the connect or bind then fails on its own.
    return parseInt(text);
}

std::string formatNumeric(const sockaddr* address, socklen_t length, bool ipv6) {
    char host[1025] = {0};
    char service[32] = {0};
    // The numeric flags keep getnameinfo from doing a reverse name lookup, which could block for a
    // long time.
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::string();
    const std::string port = service;
    if (port.empty() || port == "0")
        return host;
    return ipv6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Whatever is not AF_INET6 gets the IPv4 size, so a caller has to rule out other families first,
// as listInterfaceAddresses does.
socklen_t addressLength(int family) {
    return family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6)) : socklen_t(sizeof(sockaddr_in));
}

}  // namespace

// The number of colons decides the reading. None means a host alone, one separates host and port,
// and more mean IPv6, where a port counts only after a closing bracket. "::1" therefore stays
// whole and leaves `port` untouched, while "host:" does write it, as 0.
void splitHostPort(const std::string& text, std::string& host, int& port) {
    const std::size_t first = text.find(':');
    const std::size_t last = text.rfind(':');
    if (first == std::string::npos) {
        host = text;
    } else if (first == last) {
        host = text.substr(0, first);
        port = parsePort(text.substr(first + 1));
    } else {
        // For "[::1]:5840" the bracket is at 4, the host becomes "[::1]" and the port text starts
        // at 6. The brackets stay on here because the last step removes them for all forms,
        // including "[::1]" with no port.
        const std::size_t close = text.find(']');
        if (!text.empty() && text[0] == '[' && close != std::string::npos) {
            host = text.substr(0, close + 1);
            if (close + 1 < text.size() && text[close + 1] == ':')
                port = parsePort(text.substr(close + 2));
        } else {
            host = text;
        }
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
}

// A colon inside the host is taken as the sign of an IPv6 address. The host must come without
// brackets, as splitHostPort returns it, or it would get a second pair.
std::string formatHostPort(const std::string& host, int port) {
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// The default survives because splitHostPort leaves the port alone when the text has none: "::1"
// with default 5840 becomes "[::1]:5840", and "host:80" stays as it is.
std::string normalizeHostPort(const std::string& text, int defaultPort) {
    std::string host;
    int port = defaultPort;
    splitHostPort(text, host, port);
    return formatHostPort(host, port);
}

std::string formatIPv4Address(const sockaddr* address, socklen_t length) {
    return formatNumeric(address, length, false);
}

std::string formatIPv6Address(const sockaddr* address, socklen_t length) {
    return formatNumeric(address, length, true);
}

// Families other than AF_INET6 take the IPv4 path, which differs just in leaving out the brackets.
std::string formatAddress(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET6)
        return formatIPv6Address(address, length);
    return formatIPv4Address(address, length);
}

std::string formatInterfaceAddress(const InterfaceAddress& address) {
    const sockaddr* raw = reinterpret_cast<const sockaddr*>(&address.address);
    if (address.family == AF_INET)
        return formatIPv4Address(raw, sizeof(sockaddr_in));
    if (address.family == AF_INET6)
        return formatIPv6Address(raw, sizeof(sockaddr_in6));
    return std::string();
}

std::string errnoMessage(int error) {
    char buffer[256] = {0};
    // The GNU form returns the text, which may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    std::string message = text ? text : "";
    if (message.empty())
        message = "Unknown error";
    return message + " (" + std::to_string(error) + ")";
}

std::string lastErrorMessage() { return errnoMessage(errno); }

// EAI_SYSTEM says that the real cause is in errno, so this has to run before anything else changes
// errno.
std::string gaiErrorMessage(int code) {
    if (code == EAI_SYSTEM)
        return lastErrorMessage();
    return std::string(gai_strerror(code)) + " (" + std::to_string(code) + ")";
}

void logSocketError(const std::string& what, const std::string& peer) {
    // Saved first, because building the stream and writing to it may overwrite errno.
    const int error = errno;
    osyncstream line(std::cerr);
    if (!peer.empty())
        line << "[" << peer << "] ";
    line << what << ": " << errnoMessage(error) << "\n";
}

void setCloseOnExec(int fd) {
    // The current flags are read and kept, so that setting close-on-exec doesn't clear others. A
    // descriptor whose flags can't be read is left alone.
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// With the default values a silent peer is given up after about 60 + 10 * 5 = 110 seconds. The
// results of the calls are ignored, so a socket that refuses an option goes on without it.
void setKeepAlive(int fd, const KeepAlive& keepAlive) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAlive.idle, sizeof keepAlive.idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAlive.interval, sizeof keepAlive.interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.count, sizeof keepAlive.count);
}

void setSendTimeout(int fd, int milliseconds) {
    // 2500 ms becomes 2 s and 500000 us. A time of 0 means no limit to the system.
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool waitForInput(int fd, int milliseconds, int& error) {
    error = 0;
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    for (;;) {
        const int result = poll(&entry, 1, milliseconds < 0 ? -1 : milliseconds);
        // Poll also reports a hang-up or socket error this way, so true means that a read won't
        // block, not that data is there.
        if (result > 0)
            return true;
        if (result == 0)
            return false;
        // A signal that interrupts the wait is not a failure, so the wait starts again.
        if (errno == EINTR)
            continue;
        error = errno;
        return false;
    }
}

bool waitReadableDescriptor(int fd, unsigned milliseconds, bool onError) {
    if (fd < 0)
        return false;
    int error = 0;
    // The value is capped at the largest int, since a larger one would turn negative in the cast
    // and waitForInput would then wait without limit.
    if (waitForInput(fd, int(milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFFu : milliseconds), error))
        return true;
    if (error == 0)
        return false;
    // logSocketError reads errno, so the saved code is put back first.
    errno = error;
    logSocketError("select", std::string());
    return onError;
}

AddressList resolveAddresses(const std::string& host, int port, bool datagram, int& code) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* results = nullptr;
    code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &results);
    // The result pointer has no defined value after a failure, so it is cleared before the list
    // takes ownership.
    if (code != 0)
        results = nullptr;
    return AddressList(results, [](addrinfo* list) {
        if (list)
            freeaddrinfo(list);
    });
}

bool isAnyAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return v4->sin_addr.s_addr == htonl(INADDR_ANY);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr);
    }
    return false;
}

std::vector<InterfaceAddress> listInterfaceAddresses(int family) {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        osyncstream(std::cerr) << "Unable to get interface addresses\n";
        return result;
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // The system lists interfaces without an address too, with a null pointer here.
        if (!entry->ifa_addr)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const int entryFamily = entry->ifa_addr->sa_family;
        if (entryFamily != AF_INET && entryFamily != AF_INET6)
            continue;
        if (family != 0 && entryFamily != family)
            continue;
        if (entryFamily == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                continue;
        } else {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
                continue;
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127 &&
                v6->sin6_addr.s6_addr[13] == 0 && v6->sin6_addr.s6_addr[14] == 0 && v6->sin6_addr.s6_addr[15] == 1)
                continue;
        }
        InterfaceAddress address;
        address.family = entryFamily;
        address.interfaceIndex = if_nametoindex(entry->ifa_name);
        // Copies just the size of this family's structure, because the source is not as large as
        // sockaddr_storage.
        std::memcpy(&address.address, entry->ifa_addr, addressLength(entryFamily));
        result.push_back(address);
    }
    freeifaddrs(list);
    return result;
}

bool resolveServiceAddress(const std::string& host, int port, int* family) {
    // Only the first resolved address is looked at. On failure the answer is false and `family`
    // keeps its old value.
    int code = 0;
    const AddressList results = resolveAddresses(host, port, false, code);
    if (!results) {
        osyncstream(std::cerr) << "Can't get service address: error " << code << "\n";
        return false;
    }
    if (family)
        *family = results->ai_family;
    return isAnyAddress(results->ai_addr);
}

std::string addressFamilyName(int family) {
    switch (family) {
    case AF_INET: return "AF_INET (IPv4)";
    case AF_INET6: return "AF_INET6 (IPv6)";
    case 0: return "Unspecified";
    default: return std::to_string(family);
    }
}

std::string socketTypeName(int type) {
    switch (type) {
    case 1: return "SOCK_STREAM";
    case 2: return "SOCK_DGRAM";
    case 3: return "SOCK_RAW";
    case 4: return "SOCK_RDM";
    case 5: return "SOCK_SEQPACKET";
    default: return std::to_string(type);
    }
}

std::string protocolName(int protocol) {
    switch (protocol) {
    case 6: return "IPPROTO_TCP";
    case 17: return "IPPROTO_UDP";
    default: return std::to_string(protocol);
    }
}

void readIdSet(const Json::Value& array, std::set<unsigned>& ids) {
    // A value that is not an array adds nothing. The set is not cleared first, and elements before
    // a bad one have already been inserted when the exception leaves.
    if (!array.isArray())
        return;
    for (Json::ArrayIndex i = 0; i < array.size(); ++i)
        ids.insert(toUInt(array[i], "id"));
}

}  // namespace network
