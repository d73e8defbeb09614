/*
 * Encodes and decodes the DNS messages used to announce services over multicast DNS. On the way
 * out, a builder writes the header and then the records; names go through mdnsWriteName, which
 * shares one offset table per message so that repeated name endings shrink to two-byte pointers.
 * On the way in, walkName follows labels and pointers within the bounds of the message, and both
 * the question scan and the name extraction rest on it. Writers return null and builders zero when
 * space runs out or a name cannot be encoded; the buffer then holds no usable message.
 */
#include "server/mdns_codec.h"

#include <arpa/inet.h>

#include <cstring>

namespace network {

namespace {

constexpr std::size_t kMaxLabels = 64;
// Limits pointers that follow each other with no label between them; both readers reset their
// count at a label. A loop that passes through labels is ended by the label limit in walkName, and
// by the end of the wanted name in storedNameMatches.
constexpr int kMaxPointerChain = 16;
constexpr std::size_t kMaxLabelLength = 63;
const char kEnumerationName[] = "_services._dns-sd._udp.local.";

// Points into the name it was split from and has no terminating zero, so it is valid only as long
// as that text.
struct Label {
    const char* data;
    std::size_t length;
};

// Splits a dotted name (one trailing "." dropped) into at most kMaxLabels labels; false for more.
bool splitLabels(const char* name, std::size_t length, Label* labels, std::size_t& count) {
    count = 0;
    if (length > 0 && name[length - 1] == '.')
        --length;
    if (length == 0)
        return true;
    std::size_t start = 0;
    // Running up to length itself closes the last label, which has no dot behind it.
    // "_http._tcp.local." gives three labels; "a..b" gives an empty one in the middle, which
    // mdnsWriteName refuses.
    for (std::size_t i = 0; i <= length; ++i)
        if (i == length || name[i] == '.') {
            if (count == kMaxLabels)
                return false;
            labels[count++] = Label{name + start, i - start};
            start = i + 1;
        }
    return true;
}

// Whether the labels stored at `offset` of the message being written are exactly labels[from..count).
bool storedNameMatches(const unsigned char* buffer, std::size_t capacity, std::size_t offset, const Label* labels,
                       std::size_t from, std::size_t count) {
    int pointers = 0;
    std::size_t index = from;
    while (offset < capacity) {
        const unsigned char byte = buffer[offset];
        if (byte >= 0xC0) {
            if (offset + 1 >= capacity || ++pointers > kMaxPointerChain)
                return false;
            // The lower 14 bits are the offset from the start of the message: the bytes C0 0C lead
            // to 12.
            offset = ((std::size_t(byte) << 8 | buffer[offset + 1]) & 0x3FFF);
            continue;
        }
        pointers = 0;
        // Both names must end here; a stored name that is merely a beginning of the wanted one
        // does not match.
        if (byte == 0)
            return index == count;
        if (index == count || offset + 1 + byte > capacity || labels[index].length != byte ||
            std::memcmp(buffer + offset + 1, labels[index].data, byte) != 0)
            return false;
        ++index;
        offset += 1 + byte;
    }
    return false;
}

// Writes the high byte first, as DNS requires. There is no bounds check, so the caller must make
// sure that two bytes are free.
unsigned char* put16(unsigned char* position, std::uint16_t value) {
    position[0] = static_cast<unsigned char>(value >> 8);
    position[1] = static_cast<unsigned char>(value);
    return position + 2;
}

unsigned char* put32(unsigned char* position, std::uint32_t value) {
    put16(position, static_cast<std::uint16_t>(value >> 16));
    put16(position + 2, static_cast<std::uint16_t>(value));
    return position + 4;
}

unsigned char* writeRecord(unsigned char* buffer, std::size_t capacity, unsigned char* position,
                           const MdnsRecord& record, std::uint16_t rclass, std::uint32_t ttl, MdnsNameTable& table) {
    unsigned char* const end = buffer + capacity;
    position = mdnsWriteName(buffer, capacity, position, record.name.data, record.name.length, table);
    // Ten bytes hold the type, class, TTL and data length: 2 + 2 + 4 + 2.
    if (!position || end - position < 10)
        return nullptr;
    position = put16(position, static_cast<std::uint16_t>(record.type));
    position = put16(position, rclass);
    position = put32(position, ttl);
    // The data length is known only once the data is written, as a name may shrink to a pointer.
    // Its place is kept free here and filled in at the end.
    unsigned char* const lengthField = position;
    position += 2;
    unsigned char* const dataStart = position;
    switch (record.type) {
    case MdnsTypePTR:
        position = mdnsWriteName(buffer, capacity, position, record.target.data, record.target.length, table);
        break;
    case MdnsTypeSRV:
        // Three 16-bit fields, and at least the one byte that ends a name.
        if (end - position < 7)
            return nullptr;
        position = put16(position, record.priority);
        position = put16(position, record.weight);
        position = put16(position, record.port);
        position = mdnsWriteName(buffer, capacity, position, record.target.data, record.target.length, table);
        break;
    case MdnsTypeA:
        if (end - position < 4)
            return nullptr;
        // The address is already in network byte order, so its bytes are copied as they are.
        std::memcpy(position, &record.ipv4.sin_addr, 4);
        position += 4;
        break;
    case MdnsTypeAAAA:
        if (end - position < 16)
            return nullptr;
        std::memcpy(position, &record.ipv6.sin6_addr, 16);
        position += 16;
        break;
    default:
        break;
    }
    if (!position)
        return nullptr;
    put16(lengthField, static_cast<std::uint16_t>(position - dataStart));
    return position;
}

// Fills the 12 header bytes without a check; the minimum capacity tested by both builders covers
// them. 0x8400 marks an authoritative response. The answer count is fixed at one, and further
// records are counted as additional.
unsigned char* writeHeader(unsigned char* buffer, std::uint16_t id, std::uint16_t questions,
                           std::uint16_t additional) {
    unsigned char* position = put16(buffer, id);
    position = put16(position, 0x8400);
    position = put16(position, questions);
    position = put16(position, 1);
    position = put16(position, 0);
    return put16(position, additional);
}

// Walks a received name from `offset`: `end` is where the name ends in place (behind its zero byte or its
// first pointer); `visit` sees every label. False for a malformed name.
template <class Visit>
bool walkName(const unsigned char* data, std::size_t size, std::size_t offset, std::size_t& end, Visit visit) {
    // The end is fixed at the first pointer, because the next field of the message follows
    // directly behind it. If a name at offset 40 has the label "printer" and then a pointer, the
    // pointer sits at 48 and the end is 50, wherever the pointer leads.
    bool jumped = false;
    int pointers = 0;
    std::size_t labels = 0;
    for (;;) {
        if (offset >= size)
            return false;
        const unsigned char byte = data[offset];
        if (byte >= 0xC0) {
            if (offset + 1 >= size || ++pointers > kMaxPointerChain)
                return false;
            const std::size_t target = (std::size_t(byte) << 8 | data[offset + 1]) & 0x3FFF;
            if (target >= size)
                return false;
            if (!jumped)
                end = offset + 2;
            jumped = true;
            offset = target;
            continue;
        }
        pointers = 0;
        if (byte == 0) {
            if (!jumped)
                end = offset + 1;
            return true;
        }
        if (offset + 1 + byte > size || ++labels > kMaxLabels)
            return false;
        if (!visit(reinterpret_cast<const char*>(data + offset + 1), std::size_t(byte)))
            return false;
        offset += 1 + byte;
    }
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// Before writing a label, looks for the whole remaining name in the message. With
// "_http._tcp.local." stored at offset 12, "printer._http._tcp.local." takes ten bytes: the length
// 7, the seven letters and the pointer C0 0C. On failure, part of the name may already be in the
// buffer and the table, so the message has to be dropped.
unsigned char* mdnsWriteName(unsigned char* buffer, std::size_t capacity, unsigned char* position, const char* name,
                             std::size_t length, MdnsNameTable& table) {
    unsigned char* const end = buffer + capacity;
    if (!position || position < buffer || position > end)
        return nullptr;
    Label labels[kMaxLabels];
    std::size_t count = 0;
    if (!splitLabels(name, length, labels, count))
        return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        // A label DNS cannot carry is refused, not cut: a cut name would announce some other host.
        if (labels[i].length == 0 || labels[i].length > kMaxLabelLength)
            return nullptr;
        for (std::size_t entry = 0; entry < table.count; ++entry) {
            const std::size_t offset = table.offsets[entry];
            // A pointer has 14 bits for the offset, so names stored further back cannot be
            // referred to.
            if (offset >= capacity || offset > 0x3FFF)
                continue;
            if (storedNameMatches(buffer, capacity, offset, labels, i, count)) {
                if (end - position < 2)
                    return nullptr;
                return put16(position, static_cast<std::uint16_t>(0xC000 | offset));
            }
        }
        // Room for the length byte, the label and at least the zero byte that ends the name.
        if (std::size_t(end - position) < labels[i].length + 2)
            return nullptr;
        const std::size_t offset = std::size_t(position - buffer);
        *position++ = static_cast<unsigned char>(labels[i].length);
        std::memcpy(position, labels[i].data, labels[i].length);
        position += labels[i].length;
        // The table is a ring of 16 offsets. Once it is full, the oldest entry is replaced, and a
        // name that relied on it is written out again.
        table.offsets[table.next] = offset;
        table.count = table.count < 16 ? table.count + 1 : 16;
        table.next = (table.next + 1) % 16;
    }
    if (end - position < 1)
        return nullptr;
    *position++ = 0;
    return position;
}

std::size_t mdnsBuildMulticast(unsigned char* buffer, std::size_t capacity, const MdnsRecord& answer,
                               const MdnsRecord* additional, std::size_t additionalCount, std::uint16_t defaultClass,
                               std::uint32_t defaultTtl) {
    if (capacity < 48)
        return 0;
    MdnsNameTable table;
    unsigned char* position = writeHeader(buffer, 0, 0, static_cast<std::uint16_t>(additionalCount));
    const auto write = [&](const MdnsRecord& record) {
        // Keeps the top and the lowest bit of the record's class; if neither is set, the default
        // class applies.
        std::uint16_t rclass = static_cast<std::uint16_t>(record.rclass & 0x8001);
        if (rclass == 0)
            rclass = defaultClass;
        // In a response, the top class bit tells receivers to flush older records of the same name
        // and type. Several hosts may share a PTR name, so a flush would drop the services of the
        // others.
        if (record.type == MdnsTypePTR)
            rclass &= static_cast<std::uint16_t>(~kMdnsUnicastBit);
        // A default of zero overrides the record: TTL 120 is then sent as 0, which withdraws the
        // record in multicast DNS. With a default of 60, a record's 0 becomes 60 and its 120
        // stays.
        const std::uint32_t ttl = record.ttl == 0 || defaultTtl == 0 ? defaultTtl : record.ttl;
        position = writeRecord(buffer, capacity, position, record, rclass, ttl, table);
        return position != nullptr;
    };
    if (!write(answer))
        return 0;
    for (std::size_t i = 0; i < additionalCount; ++i)
        if (!write(additional[i]))
            return 0;
    return std::size_t(position - buffer);
}

// Repeats the query's id and question, by which a plain DNS resolver matches a reply to its
// request. The question name is written first, so names in the records can point back to it. The
// answer gets TTL 10 whatever its own value; an additional record gets 10 only when its own is
// zero.
std::size_t mdnsBuildUnicast(unsigned char* buffer, std::size_t capacity, std::uint16_t queryId,
                             std::uint16_t queryType, const char* questionName, std::size_t questionLength,
                             const MdnsRecord& answer, const MdnsRecord* additional, std::size_t additionalCount) {
    if (capacity < 48)
        return 0;
    MdnsNameTable table;
    unsigned char* position = writeHeader(buffer, queryId, 1, static_cast<std::uint16_t>(additionalCount));
    position = mdnsWriteName(buffer, capacity, position, questionName, questionLength, table);
    if (!position || buffer + capacity - position < 4)
        return 0;
    position = put16(position, queryType);
    *position++ = 0x80;
    *position++ = 0x01;
    position = writeRecord(buffer, capacity, position, answer, kMdnsClassIn, 10, table);
    for (std::size_t i = 0; position && i < additionalCount; ++i)
        position = writeRecord(buffer, capacity, position, additional[i], kMdnsClassIn,
                               additional[i].ttl == 0 ? 10 : additional[i].ttl, table);
    return position ? std::size_t(position - buffer) : 0;
}

int mdnsAnswerMulticast(int socket, unsigned char* buffer, std::size_t capacity, const MdnsRecord* additional,
                        std::size_t additionalCount, std::uint16_t defaultClass, const MdnsRecord& answer,
                        std::uint32_t defaultTtl) {
    const std::size_t size =
        mdnsBuildMulticast(buffer, capacity, answer, additional, additionalCount, defaultClass, defaultTtl);
    if (size == 0)
        return -1;
    // The family of the socket's own address decides which multicast group is used; a family other
    // than IPv6 is treated as IPv4.
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0)
        return -1;
    sockaddr_storage destination{};
    socklen_t length = 0;
    if (own.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&destination);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(kMdnsPort);
        inet_pton(AF_INET6, "ff02::fb", &v6->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&destination);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(kMdnsPort);
        v4->sin_addr.s_addr = htonl(0xE00000FBu);
        length = sizeof(sockaddr_in);
    }
    return ::sendto(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&destination), length) < 0 ? -1 : 0;
}

int mdnsAnswerUnicast(int socket, const sockaddr* destination, socklen_t destinationLength, unsigned char* buffer,
                      std::size_t capacity, std::uint16_t queryId, std::uint16_t queryType, const char* questionName,
                      std::size_t questionLength, const MdnsRecord& answer, const MdnsRecord* additional,
                      std::size_t additionalCount) {
    const std::size_t size = mdnsBuildUnicast(buffer, capacity, queryId, queryType, questionName, questionLength,
                                              answer, additional, additionalCount);
    if (size == 0)
        return -1;
    return ::sendto(socket, buffer, size, 0, destination, destinationLength) < 0 ? -1 : 0;
}

// Hands questions to the handler until it returns false or a question cannot be used. A malformed
// name ends the scan, since the start of the next question is then unknown; questions before it
// have already been handled.
void mdnsScanQuestions(const unsigned char* data, std::size_t size, const MdnsQuestionHandler& handler) {
    if (size < 12)
        return;
    const auto read16 = [data](std::size_t offset) {
        return static_cast<std::uint16_t>(data[offset] << 8 | data[offset + 1]);
    };
    const std::uint16_t id = read16(0);
    const std::uint16_t flags = read16(2);
    const std::uint16_t questions = read16(4);
    std::size_t offset = 12;
    for (std::uint16_t q = 0; q < questions; ++q) {
        // Compared label by label, ignoring case, with the enumeration name.
        Label wanted[kMaxLabels];
        std::size_t wantedCount = 0;
        splitLabels(kEnumerationName, sizeof kEnumerationName - 1, wanted, wantedCount);
        std::size_t index = 0;
        bool equal = true;
        std::size_t end = offset;
        // The visitor returns true even after a mismatch, because walkName must reach the end of
        // the name to find the type and class behind it.
        const bool wellFormed = walkName(data, size, offset, end, [&](const char* label, std::size_t length) {
            if (index >= wantedCount || wanted[index].length != length)
                equal = false;
            else
                for (std::size_t i = 0; i < length && equal; ++i)
                    if (lower(label[i]) != lower(wanted[index].data[i]))
                        equal = false;
            ++index;
            return true;
        });
        if (!wellFormed)
            return;
        // The count check rejects a name that is only the beginning of the enumeration name, such
        // as "_services._dns-sd".
        const bool enumeration = equal && index == wantedCount;
        // Type and class must lie inside the message, like the name.
        if (end + 4 > size)
            return;
        MdnsQuestion question;
        question.queryId = id;
        question.type = read16(end);
        question.qclass = read16(end + 2);
        question.nameOffset = offset;
        // The length as stored in the message, where a pointer counts two bytes, not the length of
        // the text. mdnsExtractName gets the text from nameOffset.
        question.nameLength = end - offset;
        const std::uint16_t plainClass = question.qclass & static_cast<std::uint16_t>(~kMdnsUnicastBit);
        if (plainClass != kMdnsClassIn && plainClass != kMdnsClassAny)
            return;
        offset = end + 4;
        // Enumeration questions are passed on only from a message whose flags are zero; other
        // questions reach the handler whatever the flags.
        if (enumeration && flags != 0)
            continue;
        if (!handler(question))
            return;
    }
}

// Joins the labels with a dot behind each, as in "printer.local.". A malformed name gives an empty
// string, and so does the root name. Text beyond capacity is cut off, possibly within a label.
std::string mdnsExtractName(const unsigned char* data, std::size_t size, std::size_t offset, std::size_t capacity) {
    std::string text;
    std::size_t end = 0;
    const bool wellFormed = walkName(data, size, offset, end, [&](const char* label, std::size_t length) {
        text.append(label, length);
        text += '.';
        return true;
    });
    if (!wellFormed)
        return std::string();
    if (text.size() > capacity)
        text.resize(capacity);
    return text;
}

}  // namespace network
