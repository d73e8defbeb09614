#pragma once

// Host-and-port texts, socket address texts, system error texts and the one-line socket error report, socket
// options, interface addresses and the names of address families, socket types and protocols.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <jsoncpp/json/value.h>

namespace network {

struct InterfaceAddress {
    int family = 0;  // AF_INET or AF_INET6
    unsigned interfaceIndex = 0;
    sockaddr_storage address{};
};

struct KeepAlive {
    int idle = 60;      // seconds without traffic before the first probe
    int interval = 5;   // seconds between probes
    int count = 10;     // unanswered probes before the connection is dropped
};

// The port is written only when the text names one; "[::1]:5840" gives "::1" and 5840, a bare IPv6 address
// stays whole.
void splitHostPort(const std::string& text, std::string& host, int& port);
// An IPv6 host goes in brackets.
std::string formatHostPort(const std::string& host, int port);
std::string normalizeHostPort(const std::string& text, int defaultPort);

// Numeric texts; the port is added when it is not 0. Empty when the address cannot be converted.
std::string formatAddress(const sockaddr* address, socklen_t length);
std::string formatIPv4Address(const sockaddr* address, socklen_t length);
std::string formatIPv6Address(const sockaddr* address, socklen_t length);
std::string formatInterfaceAddress(const InterfaceAddress& address);

// "<system text> (<number>)".
std::string errnoMessage(int error);
std::string lastErrorMessage();
std::string gaiErrorMessage(int code);

// "[peer] what: <errno text>" on standard error in one piece; the peer part only when a peer is given.
void logSocketError(const std::string& what, const std::string& peer);

void setCloseOnExec(int fd);
void setKeepAlive(int fd, const KeepAlive& keepAlive);
// A send that cannot go on for this long fails with EAGAIN instead of blocking its thread for good.
void setSendTimeout(int fd, int milliseconds);
// Waits until the descriptor has input, at most `milliseconds` (-1: without limit). False on time-out or error
// (`error` set to errno on error, 0 on time-out).
bool waitForInput(int fd, int milliseconds, int& error);
// The readiness wait of the streams: false at once for a descriptor below 0; a failed wait writes the
// "select" error line and gives `onError`.
bool waitReadableDescriptor(int fd, unsigned milliseconds, bool onError);

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
// The addresses of a host and port for TCP (or UDP with `datagram`), any family, in the resolver's order;
// null with the resolver's code in `code` on failure.
AddressList resolveAddresses(const std::string& host, int port, bool datagram, int& code);

bool isAnyAddress(const sockaddr* address);
// Up, multicast-capable, neither loopback nor point-to-point; family 0 for both families.
std::vector<InterfaceAddress> listInterfaceAddresses(int family);
// Whether the first address the host resolves to is the wildcard address; the family of that address goes to
// `family` when it is not null.
bool resolveServiceAddress(const std::string& host, int port, int* family);

std::string addressFamilyName(int family);
std::string socketTypeName(int type);
std::string protocolName(int protocol);

// Adds every element, read as an unsigned number; an element that is not one throws std::runtime_error.
void readIdSet(const Json::Value& array, std::set<unsigned>& ids);

}  // namespace network
