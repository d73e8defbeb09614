/*
 * Finds a network service by asking over multicast DNS and turning a usable reply into a host and
 * port. queryService drives the work: openSockets gives a socket for each suitable interface
 * address, sendQuery sends the packet made by buildMdnsQuery through it, and a poll loop passes
 * received datagrams to parseMdnsReply and their records to resolveService. A datagram has to
 * resolve on its own, since records are not carried over to the next one. Offsets are checked
 * against the reply's size before bytes are read, a duty that read16 leaves to its callers.
 */
#include "network/mdns_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/osyncstream.h"
#include "network/socket_utils.h"

namespace network {

namespace {

// Serves both as the size of the receive buffer and as the upper limit for a query built here.
constexpr std::size_t kBufferSize = 2048;
constexpr std::size_t kMaxSockets = 32;
constexpr int kMaxPointers = 16;
constexpr int kMaxLabels = 64;
constexpr std::size_t kMaxName = 255;

// Joins two bytes in network order, high byte first: 0x01 0xBB gives 443. The casts to an unsigned
// byte keep values from 0x80 up from being sign-extended into the other half. The caller must have
// checked that `at + 1` lies inside the data.
std::uint16_t read16(const std::string& data, std::size_t at) {
    return std::uint16_t((std::uint8_t(data[at]) << 8) | std::uint8_t(data[at + 1]));
}

// Changes ASCII letters only, independent of the locale. DNS names compare without regard to case,
// so resolveService passes both sides of its comparisons through here.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Reads the name at `at`. `end` is set past the name where it sits (a pointer ends it in place). False for
// a name that breaks the bounds: more than 16 pointers, 64 labels, a label of more than 63 bytes, or a label
// or pointer that runs past the reply.
bool readName(const std::string& data, std::size_t at, std::string& name, std::size_t& end) {
    name.clear();
    std::size_t position = at;
    int pointers = 0;
    int labels = 0;
    // Once a pointer has been followed, `end` must stay put: the caller goes on behind the name's
    // first stretch, not behind the place the pointer led to.
    bool jumped = false;
    for (;;) {
        if (position >= data.size())
            return false;
        const std::uint8_t length = std::uint8_t(data[position]);
        // The two top bits mark a pointer, and the other 14 bits are an offset from the start of
        // the reply. The bytes C0 0C give (0 << 8) | 12 = 12, the first byte after the header. An
        // offset may lead back to the pointer itself, so the count of jumps is what ends such a
        // loop.
        if (length >= 0xC0) {
            if (position + 1 >= data.size() || ++pointers > kMaxPointers)
                return false;
            if (!jumped)
                end = position + 2;
            jumped = true;
            position = std::size_t(((length & 0x3F) << 8) | std::uint8_t(data[position + 1]));
            continue;
        }
        // Lengths from 64 to 191 are neither a plain label nor a pointer.
        if (length > 63)
            return false;
        if (length == 0) {
            if (!jumped)
                end = position + 1;
            return true;
        }
        // A label may reach exactly to the end of the data. The next turn then finds no byte for a
        // terminator and fails there.
        if (++labels > kMaxLabels || position + 1 + length > data.size())
            return false;
        // A name that is too long is cut at 255 characters, not rejected. The walk goes on without
        // adding text, so that `end` is still found and the records behind it can be read.
        if (name.size() < kMaxName)
            name += data.substr(position + 1, length) + ".";
        if (name.size() > kMaxName)
            name.resize(kMaxName);
        position += 1 + length;
    }
}

std::string addressText(int family, const void* bytes) {
    // Large enough for either family, and zeroed so that a failed conversion gives an empty text.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof(text));
    return text;
}

// A plain holder without a destructor: copies share the descriptor, and queryService closes it.
struct QuerySocket {
    int fd = -1;
    bool ipv6 = false;
};

// Gives one socket per usable address, so an interface with two addresses can appear twice, up to
// kMaxSockets in total. An address whose socket can't be set up is skipped and the others still
// serve. The caller owns the descriptors.
std::vector<QuerySocket> openSockets() {
    std::vector<QuerySocket> sockets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        osyncstream(std::cerr) << "Unable to get interface addresses\n";
        return sockets;
    }
    for (ifaddrs* entry = list; entry && sockets.size() < kMaxSockets; entry = entry->ifa_next) {
        // getifaddrs also lists interfaces that have no address, with a null pointer here.
        if (!entry->ifa_addr)
            continue;
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT))
            continue;
        const int on = 1;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const in_addr local = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
            if (local.s_addr == htonl(INADDR_LOOPBACK))
                continue;
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0)
                continue;
            // One hop keeps the query on the local link. Loopback of multicast lets a responder on
            // this same host hear it too.
            const unsigned char ttl = 1;
            const unsigned char loop = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
            ip_mreq group{};
            group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            group.imr_interface = local;
            // The port stays 0, so the system picks a free one at bind. sendQuery reads it back to
            // decide which kind of answer to ask for.
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
                setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
                bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
                close(fd);
                continue;
            }
            // A datagram that poll announced can still be gone when it is read. Without O_NONBLOCK
            // recvfrom could then hang past the time-out; with it the call fails and the socket is
            // passed over.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockets.push_back({fd, false});
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const sockaddr_in6* local = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // An address with a scope, such as a link-local one, is left out, as are loopback and
            // IPv4-mapped addresses.
            if (local->sin6_scope_id != 0 || IN6_IS_ADDR_LOOPBACK(&local->sin6_addr) ||
                IN6_IS_ADDR_V4MAPPED(&local->sin6_addr))
                continue;
            const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
            if (fd < 0)
                continue;
            const int hops = 1;
            const int loop = 1;
            const unsigned index = 0;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
            ipv6_mreq group{};
            inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
            group.ipv6mr_interface = 0;
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) != 0 ||
                setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0 ||
                bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
                close(fd);
                continue;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            sockets.push_back({fd, true});
        }
    }
    freeifaddrs(list);
    return sockets;
}

void sendQuery(const QuerySocket& socket, const std::string& service) {
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) {
        osyncstream(std::cerr) << "Failed to send mDNS query: " << lastErrorMessage() << "\n";
        return;
    }
    // The port sits in a different structure for each family. Any port other than 5353 makes the
    // query ask for a unicast answer, because multicast answers go to port 5353 and would not
    // arrive at this socket.
    const int ownPort = own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&own)->sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in*>(&own)->sin_port);
    const std::string query = buildMdnsQuery(service, ownPort != 5353);
    ssize_t sent = -1;
    // Preset for the case that the query is empty and sendto is not called; the message below
    // would otherwise show an error left by some earlier call.
    errno = EINVAL;
    if (!query.empty()) {
        if (own.ss_family == AF_INET6) {
            sockaddr_in6 group{};
            group.sin6_family = AF_INET6;
            group.sin6_port = htons(5353);
            inet_pton(AF_INET6, "ff02::fb", &group.sin6_addr);
            sent = sendto(socket.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        } else {
            sockaddr_in group{};
            group.sin_family = AF_INET;
            group.sin_port = htons(5353);
            group.sin_addr.s_addr = inet_addr("224.0.0.251");
            sent = sendto(socket.fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
        }
    }
    if (sent < 0)
        osyncstream(std::cerr) << "Failed to send mDNS query: " << lastErrorMessage() << "\n";
}

void listRecords(const std::string& source, const std::vector<MdnsRecord>& records) {
    // Indexed by the section number, which parseMdnsReply sets from 1 to 3; the empty entry covers
    // the default of 0.
    static const char* const sections[] = {"", "answer", "authority", "additional"};
    for (const MdnsRecord& record : records) {
        osyncstream out(std::cout);
        out << source << " : " << sections[record.section] << " " << record.name;
        if (record.type == 12)
            out << " PTR " << record.target << " rclass " << record.rclass << " ttl " << record.ttl;
        else if (record.type == 33)
            out << " SRV " << record.target << " port " << record.port;
        else if (record.type == 1)
            out << " A " << record.address;
        else if (record.type == 28)
            out << " AAAA " << record.address;
        else
            out << " type " << record.type << " rclass " << record.rclass << " ttl " << record.ttl;
        out << "\n";
    }
}

}  // namespace

// Writes a 12-byte header, the name as length-prefixed labels, a zero byte, then type and class.
// "_x._tcp.local" becomes 2 "_x", 4 "_tcp", 5 "local", 0: 15 bytes, and 31 with the header and the
// last four.
std::string buildMdnsQuery(const std::string& service, bool unicastResponse) {
    std::string name = service;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    std::string message(12, '\0');
    message[5] = 1;  // one question
    std::size_t start = 0;
    // With `<=` an empty last label is seen as well. "a.." loses one dot above, and the turn at
    // start = 2 finds length 0 and rejects it; an empty service fails the same way. After a good
    // last label, start is size + 1 and the loop ends.
    while (start <= name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const std::size_t length = dot - start;
        if (length == 0 || length > 63)
            return std::string();
        message += char(length);
        message += name.substr(start, length);
        start = dot + 1;
    }
    message += '\0';
    // Type 12, PTR. The explicit length is needed because the text begins with a zero byte, at
    // which a plain C string would end.
    message += std::string("\x00\x0c", 2);
    // The class is 1; the top bit of its first byte requests a unicast response.
    message += unicastResponse ? std::string("\x80\x01", 2) : std::string("\x00\x01", 2);
    return message.size() > kBufferSize ? std::string() : message;
}

std::vector<MdnsRecord> parseMdnsReply(const std::string& reply) {
    std::vector<MdnsRecord> records;
    if (reply.size() < 12)
        return records;
    const std::uint16_t questions = read16(reply, 4);
    const std::uint16_t counts[3] = {read16(reply, 6), read16(reply, 8), read16(reply, 10)};
    std::size_t position = 12;
    std::string name;
    // Questions are read only to find where the records begin; 4 bytes of type and class follow
    // each name.
    for (std::uint16_t i = 0; i < questions; ++i) {
        std::size_t end = 0;
        if (!readName(reply, position, name, end) || end + 4 > reply.size())
            return records;
        position = end + 4;
    }
    for (int section = 0; section < 3; ++section) {
        // The counts come from the sender and may exceed what is there. Each record takes at least
        // 11 bytes, so the bounds checks end the loop, and the records read so far are returned.
        for (std::uint16_t i = 0; i < counts[section]; ++i) {
            MdnsRecord record;
            record.section = section + 1;
            std::size_t end = 0;
            // After the name come 10 fixed bytes: type at 0, class at 2, time to live at 4 and
            // data length at 8.
            if (!readName(reply, position, record.name, end) || end + 10 > reply.size())
                return records;
            record.type = read16(reply, end);
            record.rclass = read16(reply, end + 2);
            record.ttl = (std::uint32_t(read16(reply, end + 4)) << 16) | read16(reply, end + 6);
            const std::size_t length = read16(reply, end + 8);
            const std::size_t data = end + 10;
            if (data + length > reply.size())
                return records;
            std::size_t ignored = 0;
            // Names inside the data are read from the whole reply, since their pointers count from
            // its start. A bad one only empties the target: the record is kept and the parse goes
            // on, because the next position comes from the data length and not from the name.
            if (record.type == 12 && length >= 2) {
                if (!readName(reply, data, record.target, ignored))
                    record.target.clear();
            } else if (record.type == 33 && length >= 8) {
                // The port follows two 16-bit fields, so it sits at offset 4 and the target name
                // at 6.
                record.port = read16(reply, data + 4);
                if (!readName(reply, data + 6, record.target, ignored))
                    record.target.clear();
            } else if (record.type == 1 && length == 4) {
                record.address = addressText(AF_INET, reply.data() + data);
            } else if (record.type == 28 && length == 16) {
                record.address = addressText(AF_INET6, reply.data() + data);
            }
            records.push_back(record);
            // Also steps over data of types not decoded above, whose records are kept without
            // target or address.
            position = data + length;
        }
    }
    return records;
}

// Follows names through the records in any section and order: PTR "_x._tcp.local." to
// "a._x._tcp.local.", its SRV to "h.local." and a port, then the addresses of "h.local.". If an
// instance has no usable address, the next SRV or PTR is tried. `host` and `port` are written only
// on success.
bool resolveService(const std::vector<MdnsRecord>& records, const std::string& service, std::string& host, int& port) {
    std::string wanted = lower(service);
    // readName ends each label with a dot, so the wanted name needs one to compare equal.
    if (wanted.empty() || wanted.back() != '.')
        wanted += '.';
    for (const MdnsRecord& pointer : records) {
        if (pointer.type != 12 || lower(pointer.name) != wanted || pointer.target.empty())
            continue;
        for (const MdnsRecord& server : records) {
            if (server.type != 33 || lower(server.name) != lower(pointer.target) || server.target.empty())
                continue;
            // An IPv4 address is preferred when the host has both; unspecified addresses name no host.
            std::string v4;
            std::string v6;
            for (const MdnsRecord& address : records) {
                if (lower(address.name) != lower(server.target) || address.address.empty())
                    continue;
                if (address.type == 1 && v4.empty() && address.address != "0.0.0.0")
                    v4 = address.address;
                if (address.type == 28 && v6.empty() && address.address != "::")
                    v6 = address.address;
            }
            const std::string found = v4.empty() ? v6 : v4;
            if (found.empty())
                continue;
            host = found;
            port = server.port;
            return true;
        }
    }
    return false;
}

std::string queryService(const std::string& service, bool verbose, int waitMs) {
    std::vector<QuerySocket> sockets = openSockets();
    for (const QuerySocket& socket : sockets)
        sendQuery(socket, service);
    if (verbose)
        osyncstream(std::cout) << "Reading mDNS query replies\n";
    std::string host;
    int port = 0;
    std::vector<pollfd> polls;
    for (const QuerySocket& socket : sockets)
        polls.push_back({socket.fd, POLLIN, 0});
    std::string buffer(kBufferSize, '\0');
    while (host.empty()) {
        // Without sockets the call still takes the full wait, as it would with no answer, so a
        // caller that repeats it does not spin.
        if (polls.empty()) {
            poll(nullptr, 0, waitMs);
            break;
        }
        const int ready = poll(polls.data(), nfds_t(polls.size()), waitMs);
        if (ready <= 0)
            break;
        for (pollfd& entry : polls) {
            if (!(entry.revents & POLLIN))
                continue;
            sockaddr_storage source{};
            socklen_t sourceLength = sizeof source;
            const ssize_t got = recvfrom(entry.fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (got <= 0)
                continue;
            // Only the bytes just received are passed on; the rest of the buffer may hold parts of
            // an earlier, longer datagram.
            const std::vector<MdnsRecord> records = parseMdnsReply(buffer.substr(0, std::size_t(got)));
            if (verbose)
                listRecords(formatAddress(reinterpret_cast<sockaddr*>(&source), sourceLength), records);
            std::string foundHost;
            int foundPort = 0;
            if (resolveService(records, service, foundHost, foundPort)) {
                host = foundHost;
                port = foundPort;
            }
        }
    }
    for (const QuerySocket& socket : sockets)
        close(socket.fd);
    return host.empty() ? std::string() : formatHostPort(host, port);
}

}  // namespace network
