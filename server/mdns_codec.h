#pragma once

// The wire side of the server's mDNS/DNS-SD responder: reading the questions of a received DNS message and
// building the multicast and unicast replies with name compression. Only PTR, SRV, A and AAAA records are
// written; of a received message only the header and the questions are read. Nothing allocates: names are
// compressed with a table on the stack and messages are built in the caller's buffer.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace network {

enum MdnsRecordType : std::uint32_t {
    MdnsTypeIgnore = 0,
    MdnsTypeA = 1,
    MdnsTypePTR = 12,
    MdnsTypeTXT = 16,
    MdnsTypeAAAA = 28,
    MdnsTypeSRV = 33,
    MdnsTypeANY = 255,
};

constexpr std::uint16_t kMdnsClassIn = 1;
constexpr std::uint16_t kMdnsClassAny = 255;
// In a question: the asker wants a unicast reply. In a record: the cache-flush bit.
constexpr std::uint16_t kMdnsUnicastBit = 0x8000;
constexpr std::uint16_t kMdnsPort = 5353;

struct MdnsText {
    const char* data = nullptr;
    std::size_t length = 0;

    MdnsText() = default;
    MdnsText(const char* text, std::size_t size) : data(text), length(size) {}
    explicit MdnsText(const std::string& text) : data(text.data()), length(text.size()) {}
};

// One record to be written. It does not own its texts. Class 0 and TTL 0 take the message's defaults.
struct MdnsRecord {
    MdnsText name;
    std::uint32_t type = MdnsTypeIgnore;
    MdnsText target;  // PTR and SRV
    std::uint16_t priority = 0, weight = 0, port = 0;  // SRV; port in host order
    sockaddr_in ipv4{};    // A: only the address bytes are written
    sockaddr_in6 ipv6{};   // AAAA
    std::uint16_t rclass = 0;
    std::uint32_t ttl = 0;
};

struct MdnsNameTable {
    std::size_t offsets[16] = {};
    std::size_t count = 0;
    std::size_t next = 0;
};

// Writes `name` at `position` with compression; the position behind it, or null when it does not fit or a
// label cannot be written (empty, or longer than 63 bytes).
unsigned char* mdnsWriteName(unsigned char* buffer, std::size_t capacity, unsigned char* position, const char* name,
                             std::size_t length, MdnsNameTable& table);

// Message builders: the size of the message, 0 when it does not fit (capacity below 48 included).
std::size_t mdnsBuildMulticast(unsigned char* buffer, std::size_t capacity, const MdnsRecord& answer,
                               const MdnsRecord* additional, std::size_t additionalCount, std::uint16_t defaultClass,
                               std::uint32_t defaultTtl);
std::size_t mdnsBuildUnicast(unsigned char* buffer, std::size_t capacity, std::uint16_t queryId,
                             std::uint16_t queryType, const char* questionName, std::size_t questionLength,
                             const MdnsRecord& answer, const MdnsRecord* additional, std::size_t additionalCount);

// Build and send; 0 when sent, -1 otherwise (nothing is sent then).
int mdnsAnswerMulticast(int socket, unsigned char* buffer, std::size_t capacity, const MdnsRecord* additional,
                        std::size_t additionalCount, std::uint16_t defaultClass, const MdnsRecord& answer,
                        std::uint32_t defaultTtl);
int mdnsAnswerUnicast(int socket, const sockaddr* destination, socklen_t destinationLength, unsigned char* buffer,
                      std::size_t capacity, std::uint16_t queryId, std::uint16_t queryType, const char* questionName,
                      std::size_t questionLength, const MdnsRecord& answer, const MdnsRecord* additional,
                      std::size_t additionalCount);

// One question handed over by the scan: the name lies at `nameOffset` with `nameLength` bytes in the message
// (pointers included). Returning false ends the scan.
struct MdnsQuestion {
    std::uint16_t queryId = 0;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;  // with its unicast bit
    std::size_t nameOffset = 0;
    std::size_t nameLength = 0;
};
using MdnsQuestionHandler = std::function<bool(const MdnsQuestion&)>;

// Reads the questions of a received message in order; a malformed name or a class other than IN or ANY ends
// the scan. Enumeration questions ("_services._dns-sd._udp.local.") in a message with flags are passed over.
void mdnsScanQuestions(const unsigned char* data, std::size_t size, const MdnsQuestionHandler& handler);

// The name at `offset` as dotted text ending in ".", cut at `capacity` bytes; empty for a malformed name.
std::string mdnsExtractName(const unsigned char* data, std::size_t size, std::size_t offset,
                            std::size_t capacity = 256);

}  // namespace network
