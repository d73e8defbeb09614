/*
 * Runs a DNS-SD responder for one service on its own thread: it joins the mDNS group, answers
 * questions about the service and tells the network when the service comes and goes. The thread
 * opens one socket for the family of the bound address, fills the service's names and records
 * once, then waits for datagrams in short turns until stop() clears the running flag. A received
 * message is copied and scanned, and its questions are matched by name and type against those
 * records. A service bound to a wildcard address has no address of its own to publish, so the
 * receive step also finds the address of the interface each datagram came in on.
 */
#include "server/mdns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "core/osyncstream.h"
#include "core/system_info.h"
#include "network/socket_utils.h"

namespace network {

namespace {

const char kEnumeration[] = "_services._dns-sd._udp.local.";

// The label is also a filter: answerQuestion() drops a question whose type gives null here. TXT
// gets a label, so such a question can be logged, but no branch answers it.
const char* typeLabel(std::uint16_t type) {
    switch (type) {
    case MdnsTypeA: return "A";
    case MdnsTypePTR: return "PTR";
    case MdnsTypeTXT: return "TXT";
    case MdnsTypeAAAA: return "AAAA";
    case MdnsTypeSRV: return "SRV";
    case MdnsTypeANY: return "ANY";
    default: return nullptr;
    }
}

// A zeroed sockaddr has family 0 and therefore does not count as specific, so a family the service
// is not bound to needs no separate test.
bool isSpecific(const sockaddr_in& v4) { return v4.sin_family == AF_INET && v4.sin_addr.s_addr != htonl(INADDR_ANY); }
bool isSpecific(const sockaddr_in6& v6) { return v6.sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr); }

}  // namespace

// The records built here point into the strings of the same service object. The strings must be
// final before the records are filled, and the object must not be copied, moved or have its names
// changed while the records are in use. With type "_http._tcp.local" and host "box", the instance
// becomes "box._http._tcp.local." and the host name "box.local.".
void mdnsBuildService(MdnsService& service, const std::string& serviceType, const std::string& hostName,
                      const std::vector<unsigned char>& boundAddress) {
    // The closing dot matters because names extracted from a message end in one and are compared
    // with these strings as they are.
    service.service_type = serviceType;
    if (service.service_type.empty() || service.service_type.back() != '.')
        service.service_type += '.';
    service.host_name = hostName;
    service.instance_name = hostName + "." + service.service_type;
    service.qualified_host_name = hostName + ".local.";
    service.ipv4 = sockaddr_in{};
    service.ipv6 = sockaddr_in6{};
    service.port = 0;
    // The family is read first, as it decides how many bytes are needed. An unknown family, or an
    // IPv6 address too short for sockaddr_in6, leaves both addresses zeroed and the port 0.
    if (boundAddress.size() >= sizeof(sockaddr_in)) {
        sa_family_t family = 0;
        std::memcpy(&family, boundAddress.data(), sizeof family);
        if (family == AF_INET) {
            std::memcpy(&service.ipv4, boundAddress.data(), sizeof(sockaddr_in));
            service.port = ntohs(service.ipv4.sin_port);
        } else if (family == AF_INET6 && boundAddress.size() >= sizeof(sockaddr_in6)) {
            std::memcpy(&service.ipv6, boundAddress.data(), sizeof(sockaddr_in6));
            service.port = ntohs(service.ipv6.sin6_port);
        }
    }
    service.ptr = MdnsRecord{};
    service.ptr.name = MdnsText(service.service_type);
    service.ptr.type = MdnsTypePTR;
    service.ptr.target = MdnsText(service.instance_name);
    service.srv = MdnsRecord{};
    service.srv.name = MdnsText(service.instance_name);
    service.srv.type = MdnsTypeSRV;
    // The port was converted to host order above, which is the order the record expects.
    service.srv.port = static_cast<std::uint16_t>(service.port);
    service.srv.target = MdnsText(service.qualified_host_name);
    service.a = MdnsRecord{};
    service.a.name = MdnsText(service.qualified_host_name);
    service.a.type = MdnsTypeA;
    service.a.ipv4 = service.ipv4;
    service.aaaa = MdnsRecord{};
    service.aaaa.name = MdnsText(service.qualified_host_name);
    service.aaaa.type = MdnsTypeAAAA;
    service.aaaa.ipv6 = service.ipv6;
}

// False for a wildcard address as well as for none; callers then neither announce the service nor
// use its own address records.
bool mdnsServiceHasAddress(const MdnsService& service) {
    return isSpecific(service.ipv4) || isSpecific(service.ipv6);
}

MdnsServer::MdnsServer() : host_name_(hostName()) {}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
MdnsServer::~MdnsServer() { stop(); }

bool MdnsServer::init() {
    initialised_ = true;
    return true;
}

// The flag is set before the thread exists, because run() leaves its loop as soon as it reads
// false. Between two starts there must be a stop(): assigning to a joinable std::thread terminates
// the process.
void MdnsServer::start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

// Can be called repeatedly or without a start, thanks to the joinable test. The join waits for the
// current select turn, up to 100 ms, for any message in work and for the goodbye.
void MdnsServer::stop() {
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

// Returns a non-blocking socket that has joined the group, or -1. Only creating the socket,
// joining and binding decide success; the other options may fail without stopping the service. The
// caller must have checked that bound_address_ holds a full sockaddr of this family, since it is
// copied here unchecked.
int MdnsServer::openSocket(int family) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return -1;
    int on = 1;
    // Both options must precede bind: they let this socket share port 5353 with other responders
    // on the machine.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    bool ok = true;
    if (family == AF_INET) {
        sockaddr_in bound{};
        std::memcpy(&bound, bound_address_.data(), sizeof bound);
        // TTL 1 keeps the multicast on the local link, and loop 1 lets programs on this same host
        // hear it.
        const unsigned char ttl = 1, loop = 1;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        ip_mreq group{};
        // The bytes E0 00 00 FB read 224, 0, 0, 251: the IPv4 mDNS group.
        group.imr_multiaddr.s_addr = htonl(0xE00000FBu);
        group.imr_interface = bound.sin_addr;
        ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
        // A socket on the wildcard address hears the group on every interface any socket joined it on; a
        // service bound to one address must answer only there (a loopback server is no service of the LAN).
        if (bound.sin_addr.s_addr != htonl(INADDR_ANY)) {
            const int all = 0;
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all);
        }
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &bound.sin_addr, sizeof bound.sin_addr);
        // The bind uses the wildcard address, not the service's, because a socket bound to a
        // unicast address would not receive datagrams sent to the group. The service's own port
        // appears only in the SRV record.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(kMdnsPort);
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        // Packet info is what tells mdnsReceive() the arrival interface. Without it a wildcard
        // service has no address to put in its answers, while one bound to a specific address
        // still works.
        if (ok && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
            osyncstream(std::cerr) << "setsockopt IP_PKTINFO: " << errnoMessage(errno) << "\n";
            osyncstream(std::cerr) << "mDNS server may not support automatic discovery\n";
        }
    } else {
        sockaddr_in6 bound{};
        std::memcpy(&bound, bound_address_.data(), sizeof bound);
        const int hops = 1, loop = 1, index = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop);
        ipv6_mreq group{};
        inet_pton(AF_INET6, "ff02::fb", &group.ipv6mr_multiaddr);
        // Index 0 leaves the choice of interface to the kernel.
        group.ipv6mr_interface = 0;
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) == 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(kMdnsPort);
        any.sin6_flowinfo = bound.sin6_flowinfo;
        any.sin6_scope_id = bound.sin6_scope_id;
        ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        if (ok && setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0) {
            osyncstream(std::cerr) << "setsockopt IPV6_RECVPKTINFO: " << errnoMessage(errno) << "\n";
            osyncstream(std::cerr) << "mDNS server may not support automatic discovery\n";
        }
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void MdnsServer::run() {
    int family = 0;
    if (bound_address_.size() >= sizeof(sa_family_t))
        std::memcpy(&family, bound_address_.data(), sizeof(sa_family_t));
    // The size is checked together with the family because openSocket() copies the whole
    // structure.
    const bool usable = (family == AF_INET && bound_address_.size() >= sizeof(sockaddr_in)) ||
                        (family == AF_INET6 && bound_address_.size() >= sizeof(sockaddr_in6));
    const int fd = usable ? openSocket(family) : -1;
    if (fd < 0) {
        osyncstream(std::cerr) << "Failed to open any client sockets\n";
        return;
    }
    if (verbose_)
        osyncstream(std::cout) << "Opened 1 sockets for mDNS service\n";
    if (service_type_.empty()) {
        osyncstream(std::cerr) << "Invalid service name\n";
        ::close(fd);
        return;
    }
    // Lives until the thread ends, as the records and the lambdas below refer to it.
    MdnsService service;
    mdnsBuildService(service, service_type_, host_name_, bound_address_);
    service.verbose = verbose_;
    if (verbose_) {
        osyncstream(std::cout) << "Service mDNS: " << service.service_type << ":" << service.port << "\n";
        osyncstream(std::cout) << "Hostname: " << service.host_name << "\n";
    }
    std::vector<unsigned char> buffer(2048);
    std::vector<unsigned char> sendBuffer(1024);
    const bool specific = mdnsServiceHasAddress(service);
    // Multicasts the PTR record with SRV and address records attached. It borrows the receive
    // buffer, which is free both before the loop starts and after it ends. The records carry class
    // 0 and TTL 0, so the two arguments become the values written.
    const auto announce = [&](std::uint16_t defaultClass, std::uint32_t ttl) {
        MdnsRecord extra[3];
        std::size_t count = 0;
        extra[count++] = service.srv;
        if (service.ipv4.sin_family == AF_INET)
            extra[count++] = service.a;
        if (service.ipv6.sin6_family == AF_INET6)
            extra[count++] = service.aaaa;
        mdnsAnswerMulticast(fd, buffer.data(), buffer.size(), extra, count, defaultClass, service.ptr, ttl);
    };
    if (specific) {
        if (verbose_)
            osyncstream(std::cout) << "Sending announce\n";
        // 0x8001 is class IN (1) with the cache-flush bit (0x8000), so listeners replace what they
        // hold.
        announce(0x8001, 60);
    }
    while (running_.load()) {
        // The set and the timeout are rebuilt on each turn because select may change both. The
        // 100000 microseconds bound how long a stop request goes unnoticed.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{0, 100000};
        const int ready = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
        // A failing select ends the loop but not the function, so the goodbye is still sent.
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        sockaddr_storage sender{}, arrival{};
        socklen_t senderLength = sizeof sender, arrivalLength = sizeof arrival;
        // The socket does not block, so if the kernel discards a datagram after select reported
        // it, this returns -1 and the thread does not hang.
        const long received = mdnsReceive(fd, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&sender),
                                          &senderLength, reinterpret_cast<sockaddr*>(&arrival), &arrivalLength);
        if (received <= 0)
            continue;
        // The received bytes are copied out first: answers are built in their own buffer.
        const std::vector<unsigned char> message(buffer.begin(), buffer.begin() + received);
        mdnsScanQuestions(message.data(), message.size(), [&](const MdnsQuestion& question) {
            answerQuestion(fd, reinterpret_cast<sockaddr*>(&sender), senderLength,
                           reinterpret_cast<sockaddr*>(&arrival), arrivalLength, question, message.data(),
                           message.size(), service, sendBuffer.data(), sendBuffer.size());
            // Going on after each question lets one message with several questions get several
            // answers.
            return true;
        });
    }
    if (specific) {
        if (verbose_)
            osyncstream(std::cout) << "Sending goodbye\n";
        // TTL 0 tells caches to drop the records. Here it works as a default only because the
        // records' own TTL is 0 too.
        announce(1, 0);
    }
    ::close(fd);
    if (verbose_)
        osyncstream(std::cout) << "Closed sockets\n";
}

// Sends at most one message for the question and returns 0 whether or not it did. The data must be
// the entire received message, since a compressed name can point back to earlier bytes.
int MdnsServer::answerQuestion(int socket, const sockaddr* sender, socklen_t senderLength, const sockaddr* arrival,
                               socklen_t arrivalLength, const MdnsQuestion& question, const unsigned char* data,
                               std::size_t size, MdnsService& service, unsigned char* sendBuffer,
                               std::size_t sendCapacity) {
    const std::string name = mdnsExtractName(data, size, question.nameOffset);
    const char* label = typeLabel(question.type);
    if (!label || name.empty())
        return 0;
    const bool unicast = (question.qclass & kMdnsUnicastBit) != 0;
    const std::uint16_t type = question.type;
    const bool any = type == MdnsTypeANY;
    // These tell the bound family and are true for a wildcard address too; whether the address can
    // be published is a separate test below.
    const bool hasV4 = service.ipv4.sin_family == AF_INET;
    const bool hasV6 = service.ipv6.sin6_family == AF_INET6;
    if (service.verbose)
        osyncstream(std::cout) << "Query " << label << " " << name << "\n";

    // For a wildcard-bound service the address records hold the address of the interface the question came
    // in on: the unspecified address would tell the asker nothing.
    MdnsRecord arrivalRecord;
    bool haveArrival = false;
    if (arrival && arrival->sa_family == AF_INET && arrivalLength >= sizeof(sockaddr_in)) {
        arrivalRecord.type = MdnsTypeA;
        std::memcpy(&arrivalRecord.ipv4, arrival, sizeof(sockaddr_in));
        haveArrival = true;
    } else if (arrival && arrival->sa_family == AF_INET6 && arrivalLength >= sizeof(sockaddr_in6)) {
        arrivalRecord.type = MdnsTypeAAAA;
        std::memcpy(&arrivalRecord.ipv6, arrival, sizeof(sockaddr_in6));
        haveArrival = true;
    }
    arrivalRecord.name = MdnsText(service.qualified_host_name);
    const bool specific = mdnsServiceHasAddress(service);
    // Fills the slot and returns true only if there is an address to give. Callers pass the next
    // free slot of the extras and count it only on true, so a failure leaves no empty record in
    // the message.
    const auto addressRecord = [&](MdnsRecord& out) {
        if (specific) {
            out = hasV4 ? service.a : service.aaaa;
            return true;
        }
        if (!haveArrival)
            return false;
        out = arrivalRecord;
        return true;
    };

    MdnsRecord answer;
    // Two slots are enough: the fullest case, a PTR answer, adds one SRV and one address record.
    MdnsRecord extra[2];
    std::size_t extraCount = 0;
    std::string described;
    MdnsRecord enumeration;
    // Asked which service types exist, the reply is a PTR to this one. The record's text points at
    // the local name, which outlives the sending below.
    if (name == kEnumeration && (type == MdnsTypePTR || any)) {
        enumeration.name = MdnsText(name);
        enumeration.type = MdnsTypePTR;
        enumeration.target = MdnsText(service.service_type);
        answer = enumeration;
        described = service.service_type;
    } else if (name == service.service_type && (type == MdnsTypePTR || any)) {
        // The SRV and address records go along so that the asker can connect without further
        // questions.
        answer = service.ptr;
        extra[extraCount++] = service.srv;
        if (addressRecord(extra[extraCount]))
            ++extraCount;
        described = service.instance_name;
    } else if (name == service.instance_name && (type == MdnsTypeSRV || any)) {
        answer = service.srv;
        if (addressRecord(extra[extraCount]))
            ++extraCount;
        described = service.qualified_host_name + " port " + std::to_string(service.port);
    } else if (name == service.qualified_host_name) {
        // A for an A question, and for ANY when the service has IPv4; AAAA otherwise.
        const bool v4 = type == MdnsTypeA || (any && hasV4);
        // This stops PTR, SRV and TXT questions for the host name. An ANY question to an IPv6
        // service passes with v4 false and gets AAAA.
        if (!v4 && type != MdnsTypeAAAA && !any)
            return 0;
        if (specific) {
            // A question for the family the service is not bound to gets silence: AAAA asked of an
            // IPv4 service ends here.
            if (!(v4 ? hasV4 : hasV6))
                return 0;
            answer = v4 ? service.a : service.aaaa;
            if (v4 ? hasV6 : hasV4)
                extra[extraCount++] = v4 ? service.aaaa : service.a;
        } else {
            // The unspecified address would tell the asker nothing: the arrival interface's address answers.
            if (!haveArrival || arrivalRecord.type != (v4 ? MdnsTypeA : MdnsTypeAAAA))
                return 0;
            answer = arrivalRecord;
        }
        described = service.qualified_host_name + (v4 ? " IPv4 " : " IPv6 ") +
                    (v4 ? formatAddress(reinterpret_cast<const sockaddr*>(&answer.ipv4), sizeof(sockaddr_in))
                        : formatAddress(reinterpret_cast<const sockaddr*>(&answer.ipv6), sizeof(sockaddr_in6)));
    } else {
        return 0;
    }
    if (service.verbose)
        osyncstream(std::cout) << "  --> answer " << described << " (" << (unicast ? "unicast" : "multicast") << ")\n";
    if (unicast) {
        const std::string questionName = name;
        // The unicast reply goes to the sender alone and repeats its query id, type and name, so
        // that it can be matched to the question.
        mdnsAnswerUnicast(socket, sender, senderLength, sendBuffer, sendCapacity, question.queryId, type,
                          questionName.data(), questionName.size(), answer, extra, extraCount);
    } else {
        mdnsAnswerMulticast(socket, sendBuffer, sendCapacity, extra, extraCount, kMdnsClassIn, answer, 60);
    }
    return 0;
}

// Receives one datagram and reports, besides the sender, this host's own address on the interface
// it came in on. The lengths hold the room on entry and the used size on return. If no address is
// found, arrival stays zeroed with its length unchanged, and its family 0 makes answerQuestion()
// treat it as absent.
long mdnsReceive(int socket, unsigned char* buffer, std::size_t capacity, sockaddr* sender, socklen_t* senderLength,
                 sockaddr* arrival, socklen_t* arrivalLength) {
    iovec block{buffer, capacity};
    // The CMSG macros read headers straight from this array, so it needs the alignment of cmsghdr.
    alignas(cmsghdr) unsigned char control[1024];
    msghdr message{};
    message.msg_name = sender;
    message.msg_namelen = *senderLength;
    message.msg_iov = &block;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = ::recvmsg(socket, &message, 0);
    if (received < 0) {
        osyncstream(std::cerr) << "recvmsg: " << errnoMessage(errno) << "\n";
        return -1;
    }
    *senderLength = message.msg_namelen;
    const socklen_t room = *arrivalLength;
    std::memset(arrival, 0, room);
    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry; entry = CMSG_NXTHDR(&message, entry)) {
        unsigned index = 0;
        int family = 0;
        if (entry->cmsg_level == IPPROTO_IP && entry->cmsg_type == IP_PKTINFO && room >= sizeof(sockaddr_in)) {
            in_pktinfo info{};
            // Copied out because the payload of a control message need not be aligned for the
            // structure.
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            index = unsigned(info.ipi_ifindex);
            family = AF_INET;
        } else if (entry->cmsg_level == IPPROTO_IPV6 && entry->cmsg_type == IPV6_PKTINFO &&
                   room >= sizeof(sockaddr_in6)) {
            in6_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(entry), sizeof info);
            index = info.ipi6_ifindex;
            family = AF_INET6;
        } else {
            continue;
        }
        // Packet info gives an interface index, so the address is looked up by index and family;
        // the first match wins when an interface has several.
        for (const InterfaceAddress& address : listInterfaceAddresses(family))
            if (address.interfaceIndex == index && address.family == family) {
                const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
                std::memcpy(arrival, &address.address, size);
                *arrivalLength = size;
                break;
            }
    }
    // A datagram longer than the buffer is cut, and the count covers only the bytes stored, so the
    // caller can use it as a range in its buffer.
    return long(received);
}

}  // namespace network
