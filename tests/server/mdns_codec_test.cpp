/*
 * Checks the mDNS code at two levels: the bytes the codec writes and reads, and the replies the
 * responder logic sends. Helpers assemble messages by hand from integers and labels, so the
 * expected bytes do not depend on the code under test. The codec tests compare whole buffers or
 * feed hand-made queries to the question scan. The responder tests use real UDP over loopback: a
 * query is scanned, answerQuestion sends its reply from one socket, and the test reads it from
 * another and picks out the answer type and address.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/mdns_codec.h"
#include "server/mdns_server.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes ints because expressions such as flags >> 8 have type int, and a list of unsigned char
// would reject them as narrowing. A value keeps just its low 8 bits.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Writes a length byte, then the characters: "local" becomes 5 and five letters. The length is not
// checked here; DNS allows at most 63, and a byte from 0xc0 up would read as a compression
// pointer.
void appendLabel(Bytes& out, const std::string& label) {
    out.push_back(static_cast<unsigned char>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
}

// Gives the address as the raw bytes of a sockaddr_in, the form mdnsBuildService takes. Port and
// address are in network byte order.
std::vector<unsigned char> ipv4Address(const char* text, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &address.sin_addr);
    const auto* raw = reinterpret_cast<const unsigned char*>(&address);
    return std::vector<unsigned char>(raw, raw + sizeof address);
}

// The 100-byte announcement of the service of node1 on 192.168.1.10, port 5840.
Bytes expectedAnnouncement() {
    // Flags 0x8400 mark an authoritative response; the counts are no question, one answer and two
    // additional records. The header fills bytes 0 to 11, so the service name starts at 12 and
    // pointers to it read c0 0c.
    Bytes out = bytesOf({0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 2});
    appendLabel(out, "_corvantis-proc");
    appendLabel(out, "_tcp");
    appendLabel(out, "local");
    out.push_back(0);
    // PTR record: type 12, class 1, TTL 60 and 8 bytes of data, which are the 6-byte label node1
    // and a 2-byte pointer. The data starts at offset 50.
    for (int b : {0x00, 0x0c, 0x00, 0x01, 0, 0, 0, 0x3c, 0x00, 0x08}) out.push_back(static_cast<unsigned char>(b));
    appendLabel(out, "node1");
    // c0 0c completes the instance name with the service name at 12. c0 32 is already the owner
    // name of the SRV record: it points to 50, where the instance name begins.
    for (int b : {0xc0, 0x0c, 0xc0, 0x32}) out.push_back(static_cast<unsigned char>(b));
    // SRV record: type 33 and 14 bytes of data, which are priority 0, weight 0, port 0x16d0 = 5840
    // and an 8-byte host name.
    for (int b : {0x00, 0x21, 0x80, 0x01, 0, 0, 0, 0x3c, 0x00, 0x0e, 0, 0, 0, 0, 0x16, 0xd0})
        out.push_back(static_cast<unsigned char>(b));
    appendLabel(out, "node1");
    // c0 21 points to "local" at 33 (12 + 16 + 5), and c0 4c names the A record by the host name
    // at 76. The address fills bytes 96 to 99. A byte added anywhere earlier would shift these
    // offsets.
    for (int b : {0xc0, 0x21, 0xc0, 0x4c, 0x00, 0x01, 0x80, 0x01, 0, 0, 0, 0x3c, 0x00, 0x04, 0xc0, 0xa8, 0x01, 0x0a})
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Leaves the filled service with the caller. The PTR is the answer and the extras follow in array
// order, SRV before A. A refused build returns size 0 and so gives an empty vector.
Bytes buildAnnouncement(std::uint16_t defaultClass, std::uint32_t ttl, network::MdnsService& service) {
    network::mdnsBuildService(service, "_corvantis-proc._tcp.local.", "node1", ipv4Address("192.168.1.10", 5840));
    network::MdnsRecord extra[] = {service.srv, service.a};
    Bytes buffer(2048);
    const std::size_t size =
        network::mdnsBuildMulticast(buffer.data(), buffer.size(), service.ptr, extra, 2, defaultClass, ttl);
    buffer.resize(size);
    return buffer;
}

// Writes the names one after another into one buffer with one shared table, so a later name can
// point back into an earlier one. ends receives the offset just past each name; the difference of
// two neighbours is the encoded length of the later name.
Bytes writeNames(const std::vector<std::string>& names, std::vector<std::size_t>* ends = nullptr) {
    Bytes buffer(512);
    network::MdnsNameTable table;
    unsigned char* position = buffer.data();
    for (const std::string& name : names) {
        position = network::mdnsWriteName(buffer.data(), buffer.size(), position, name.data(), name.size(), table);
        // EXPECT is used because the fatal ASSERT form needs a void function. The check that
        // follows returns before a null pointer can enter the offset arithmetic.
        EXPECT_NE(position, nullptr) << name;
        if (!position)
            return {};
        if (ends)
            ends->push_back(std::size_t(position - buffer.data()));
    }
    buffer.resize(std::size_t(position - buffer.data()));
    return buffer;
}

std::vector<network::MdnsQuestion> scan(const Bytes& message) {
    std::vector<network::MdnsQuestion> questions;
    // The questions hold offsets into the message, not text, so a caller that wants the names must
    // keep the message. Returning true asks for the next question.
    network::mdnsScanQuestions(message.data(), message.size(), [&](const network::MdnsQuestion& question) {
        questions.push_back(question);
        return true;
    });
    return questions;
}

Bytes queryHeader(std::uint16_t flags, std::uint16_t count) {
    // The high byte of the question count is fixed at 0, so count must stay below 256.
    return bytesOf({0x12, 0x34, flags >> 8, flags & 0xff, 0, count, 0, 0, 0, 0, 0, 0});
}

// Writes the name in full, without compression; tests that need pointers place them by hand.
void appendQuestion(Bytes& out, const std::string& dotted, std::uint16_t type, std::uint16_t qclass) {
    std::size_t start = 0;
    while (start < dotted.size()) {
        const std::size_t dot = dotted.find('.', start);
        // For the last label dot is npos, and the huge count dot - start is cut by substr to the
        // end of the string. "node1.local" gives node1, then start = 6 gives local. A trailing dot
        // leaves start at the size and adds no label.
        appendLabel(out, dotted.substr(start, dot - start));
        start = dot == std::string::npos ? dotted.size() : dot + 1;
    }
    out.push_back(0);
    for (int b : {type >> 8, type & 0xff, qclass >> 8, qclass & 0xff}) out.push_back(static_cast<unsigned char>(b));
}

}  // namespace

// The default class 0x8001 shows up on SRV and A, but the PTR is expected with plain class 1. The
// top bit tells caches to replace what they hold, and a service type's PTR name is shared by
// several hosts.
TEST(MdnsCodec, AnnouncementMatchesTheWireLayoutByteForByte) {
    network::MdnsService service;
    EXPECT_EQ(buildAnnouncement(0x8001, 60, service), expectedAnnouncement());
}

TEST(MdnsCodec, GoodbyeForcesTtlZeroAndTheDefaultClassOnEveryRecord) {
    network::MdnsService service;
    service.srv.ttl = 500;  // a record's own TTL does not survive a goodbye
    network::mdnsBuildService(service, "_corvantis-proc._tcp.local.", "node1", ipv4Address("192.168.1.10", 5840));
    network::MdnsRecord srv = service.srv;
    // Set again on a copy taken after the build, so 500 reaches mdnsBuildMulticast whatever the
    // build wrote into the record.
    srv.ttl = 500;
    network::MdnsRecord extra[] = {srv, service.a};
    Bytes buffer(2048);
    // The last two arguments are class 1 and TTL 0; in mDNS a TTL of 0 withdraws a record.
    buffer.resize(network::mdnsBuildMulticast(buffer.data(), buffer.size(), service.ptr, extra, 2, 1, 0));
    Bytes expected = expectedAnnouncement();
    for (std::size_t offset : {42u, 62u, 88u}) {  // class and TTL of PTR, SRV and A
        // The class takes two bytes and the TTL the next four, so offset + 5 is the low TTL byte,
        // 0x3c in the announcement. The three bytes above it are 0 already.
        expected[offset] = 0x00;
        expected[offset + 1] = 0x01;
        expected[offset + 5] = 0x00;
    }
    EXPECT_EQ(buffer, expected);
}

TEST(MdnsCodec, NameCompression) {
    // Trailing dot or not: the same bytes.
    EXPECT_EQ(writeNames({"a.b.local."}), writeNames({"a.b.local"}));
    // An equal name is one pointer; a name ending like an earlier one is its own labels and a pointer.
    std::vector<std::size_t> ends;
    // The names end at 9, 11 and 15: "x.local" takes 2 + 6 + 1 bytes, its repeat 2, and
    // "y.x.local" 2 + 2.
    const Bytes same = writeNames({"x.local", "x.local", "y.x.local"}, &ends);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[1] - ends[0], 2u);
    EXPECT_EQ(same[ends[0]], 0xc0);
    EXPECT_EQ(ends[2] - ends[1], 4u);  // "y" label (2 bytes) and a pointer
    // Only the leading labels of an earlier name: no pointer into it.
    ends.clear();
    // A pointer stands for the rest of a name up to its end, so pointing at "a.b.c" would add the
    // c. "a.b" is therefore written out as 2 + 2 + 1 bytes.
    const Bytes leading = writeNames({"a.b.c", "a.b"}, &ends);
    EXPECT_EQ(ends[1] - ends[0], 5u);
    EXPECT_EQ(leading.back(), 0);
    // The 17th label recorded takes the first one's place: later names no longer point to it.
    ends.clear();
    // The long name has 16 labels and takes 16 * 3 + 1 = 49 bytes; "m" is the 17th label. If l1
    // alone had been lost, the repeat would take 5 bytes, l1 and a pointer. Expecting 49 again
    // means that rewriting a label pushes out the next one needed.
    const Bytes many = writeNames({"l1.l2.l3.l4.l5.l6.l7.l8.l9.la.lb.lc.ld.le.lf.lg", "m", "l1.l2.l3.l4.l5.l6.l7.l8.l9.la.lb.lc.ld.le.lf.lg"}, &ends);
    EXPECT_EQ(ends[2] - ends[1], ends[0]) << "the repeated name has nothing left to point to";
}

TEST(MdnsCodec, RefusesNamesDnsCannotCarryAndBuffersTooSmall) {
    Bytes buffer(512);
    network::MdnsNameTable table;
    // One character over the DNS limit of 63.
    const std::string longLabel(64, 'h');
    EXPECT_EQ(network::mdnsWriteName(buffer.data(), buffer.size(), buffer.data(), longLabel.data(), longLabel.size(), table),
              nullptr);
    // An empty label would be written as a zero length byte, which ends a name on the wire.
    const std::string empty = "a..b";
    EXPECT_EQ(network::mdnsWriteName(buffer.data(), buffer.size(), buffer.data(), empty.data(), empty.size(), table),
              nullptr);
    network::MdnsService service;
    network::mdnsBuildService(service, "_corvantis-proc._tcp.local.", "node1", ipv4Address("192.168.1.10", 5840));
    network::MdnsRecord extra[] = {service.srv, service.a};
    // 47 bytes stop inside the TTL of the PTR (bytes 44 to 47), 99 lack the last address byte, and
    // 100 is an exact fit. A message that does not fit gives 0, not a partial size.
    EXPECT_EQ(network::mdnsBuildMulticast(buffer.data(), 47, service.ptr, extra, 2, 0x8001, 60), 0u);
    EXPECT_EQ(network::mdnsBuildMulticast(buffer.data(), 99, service.ptr, extra, 2, 0x8001, 60), 0u);
    EXPECT_EQ(network::mdnsBuildMulticast(buffer.data(), 100, service.ptr, extra, 2, 0x8001, 60), 100u);
}

TEST(MdnsCodec, UnicastReplyEchoesTheQuestionWithFixedClassAndTtl) {
    network::MdnsService service;
    network::mdnsBuildService(service, "_corvantis-proc._tcp.local.", "node1", ipv4Address("192.168.1.10", 5840));
    network::MdnsRecord answer = service.srv;
    // Class and TTL are set to values that must not appear in the answer record, which is checked
    // for class 1 and TTL 10.
    answer.rclass = 0x8001;
    answer.ttl = 4500;
    Bytes buffer(1024);
    const std::string& name = service.instance_name;
    const std::size_t size = network::mdnsBuildUnicast(buffer.data(), buffer.size(), 0xbeef, network::MdnsTypeSRV,
                                                       name.data(), name.size(), answer, nullptr, 0);
    ASSERT_GT(size, 12u);
    buffer.resize(size);
    EXPECT_EQ(buffer[0], 0xbe);
    EXPECT_EQ(buffer[1], 0xef);
    EXPECT_EQ(buffer[5], 1);  // one question
    const auto questions = scan(buffer);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].qclass, 0x8001);
    EXPECT_EQ(network::mdnsExtractName(buffer.data(), buffer.size(), questions[0].nameOffset), name);
    // The answer record follows the question: a pointer to the echoed name, then type, class 1 and TTL 10.
    const std::size_t record = 12 + questions[0].nameLength + 4;
    // nameLength counts the closing zero, and the 4 covers type and class. The instance name takes
    // 6 + 16 + 5 + 6 + 1 = 34 bytes, so the record starts at 12 + 34 + 4 = 50.
    EXPECT_EQ(buffer[record], 0xc0);
    EXPECT_EQ(Bytes(buffer.begin() + long(record) + 2, buffer.begin() + long(record) + 10),
              bytesOf({0x00, 0x21, 0x00, 0x01, 0, 0, 0, 10}));
}

TEST(MdnsCodec, QuestionScan) {
    // Questions are handed over in order with their class bits.
    Bytes two = queryHeader(0, 2);
    appendQuestion(two, "_corvantis-proc._tcp.local", network::MdnsTypePTR, 0x8001);
    appendQuestion(two, "node1.local", network::MdnsTypeA, 1);
    auto questions = scan(two);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].type, network::MdnsTypePTR);
    EXPECT_EQ(questions[0].qclass, 0x8001);
    EXPECT_EQ(network::mdnsExtractName(two.data(), two.size(), questions[1].nameOffset), "node1.local.");

    // An enumeration question (any letter case) in a message with flags is passed over; others are not.
    Bytes flagged = queryHeader(0x0100, 2);
    appendQuestion(flagged, "_SERVICES._dns-sd._UDP.local", network::MdnsTypePTR, 1);
    appendQuestion(flagged, "node1.local", network::MdnsTypeA, 1);
    questions = scan(flagged);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].type, network::MdnsTypeA);

    // A class other than IN or ANY ends the scan.
    Bytes chaos = queryHeader(0, 2);
    appendQuestion(chaos, "node1.local", network::MdnsTypeA, 3);
    // Valid by itself, so the empty result shows that the scan stopped at class 3 and did not just
    // skip that question.
    appendQuestion(chaos, "node1.local", network::MdnsTypeA, 1);
    EXPECT_TRUE(scan(chaos).empty());
}

TEST(MdnsCodec, MalformedMessagesYieldNoQuestion) {
    // The question's name is a pointer to a chain of `pointers` more pointers that ends at the label "x".
    const auto pointerChain = [](int pointers) {
        // With pointers = 2 the reader goes 12, 23, 21, 18: the question's own pointer, two
        // chained ones, then "x". Type and class stay at 14, behind the first pointer, where
        // reading must resume.
        Bytes message = queryHeader(0, 1);
        message.push_back(0xc0);
        message.push_back(0);  // filled in below
        for (int b : {0, 1, 0, 1}) message.push_back(static_cast<unsigned char>(b));
        std::size_t previous = message.size();
        appendLabel(message, "x");
        message.push_back(0);
        for (int i = 0; i < pointers; ++i) {
            const std::size_t here = message.size();
            message.push_back(0xc0);
            message.push_back(static_cast<unsigned char>(previous));
            previous = here;
        }
        // Patched last because the chain's end is known only now. With 16 links the last one sits
        // at 51, so one offset byte is enough.
        message[13] = static_cast<unsigned char>(previous);
        return message;
    };
    // The question's own pointer counts too: 15 more make 16 in a row, the longest chain accepted.
    EXPECT_EQ(scan(pointerChain(15)).size(), 1u);
    EXPECT_TRUE(scan(pointerChain(16)).empty()) << "a 17th pointer in a row is malformed";

    Bytes loop = queryHeader(0, 1);
    loop.push_back(0xc0);
    loop.push_back(12);  // points at itself
    for (int b : {0, 1, 0, 1}) loop.push_back(static_cast<unsigned char>(b));
    EXPECT_TRUE(scan(loop).empty());

    Bytes labels = queryHeader(0, 1);
    std::string name;
    // 65 one-letter labels take 131 bytes, well under the 255 DNS allows for a name, so it is the
    // number of labels that is refused.
    for (int i = 0; i < 65; ++i) name += "a.";
    appendQuestion(labels, name.substr(0, name.size() - 1), 1, 1);
    EXPECT_TRUE(scan(labels).empty());

    Bytes truncated = queryHeader(0, 1);
    appendQuestion(truncated, "node1.local", 1, 1);
    truncated.resize(truncated.size() - 2);  // class cut off
    EXPECT_TRUE(scan(truncated).empty());
    // Shorter than the 12-byte header.
    truncated.resize(8);
    EXPECT_TRUE(scan(truncated).empty());
    Bytes beyond = queryHeader(0, 1);
    beyond.push_back(0x20);  // a label longer than the message
    beyond.push_back('a');
    EXPECT_TRUE(scan(beyond).empty());
    EXPECT_EQ(network::mdnsExtractName(beyond.data(), beyond.size(), 12), "");
}

namespace {

// Asks the responder logic one question with the unicast bit and returns the reply (empty when none).
struct Asker {
    int out = ::socket(AF_INET, SOCK_DGRAM, 0);
    int in = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};

    // The port is left 0, so bind picks a free one, and getsockname then writes it into address.
    // answerQuestion is given that address as its destination, so this order matters.
    Asker() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(in, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(in, reinterpret_cast<sockaddr*>(&address), &length);
        // 200 ms. Without a timeout, recv would block forever on the questions that get no reply.
        timeval timeout{0, 200000};
        setsockopt(in, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Asker() {
        ::close(out);
        ::close(in);
    }

    // A null arrival stands for an unknown arrival interface and is passed with length 0. The
    // reply is sent during the scan, while message, which the question's offsets refer to, is
    // still alive.
    Bytes ask(network::MdnsService& service, const std::string& name, std::uint16_t type, const sockaddr_in* arrival) {
        Bytes message = queryHeader(0, 1);
        appendQuestion(message, name, type, 0x8001);
        Bytes reply;
        network::mdnsScanQuestions(message.data(), message.size(), [&](const network::MdnsQuestion& question) {
            Bytes send(1024);
            network::MdnsServer::answerQuestion(out, reinterpret_cast<sockaddr*>(&address), sizeof address,
                                                reinterpret_cast<const sockaddr*>(arrival),
                                                arrival ? sizeof(sockaddr_in) : 0, question, message.data(),
                                                message.size(), service, send.data(), send.size());
            return true;
        });
        reply.resize(2048);
        // A timeout returns -1 and becomes an empty reply.
        const ssize_t got = ::recv(in, reply.data(), reply.size(), 0);
        reply.resize(got > 0 ? std::size_t(got) : 0);
        return reply;
    }
};

// The type of the answer record and the A address among all records of a unicast reply.
std::pair<int, std::string> answerOf(const Bytes& reply) {
    if (reply.size() < 12)
        return {0, ""};
    // The echoed question is the first name of the reply, written in full.
    std::size_t offset = 12;
    // Steps over length byte and characters until the zero length. For "node1.local" the offset
    // goes 12, 18, 24; adding 1 + 4 for the zero, type and class puts the record at 29.
    while (reply[offset] != 0)
        offset += reply[offset] + 1u;
    offset += 1 + 4;
    // The answer's name must be a 2-byte pointer to the echoed question, which puts the type 2
    // bytes into the record.
    const int type = reply[offset + 2] << 8 | reply[offset + 3];
    // The last 4 bytes of a reply that ends with an A record are its address.
    std::string address;
    // Recognizes the A record by its data length, 0 and 4, just before the address. This works
    // only while that record comes last.
    if (reply.size() >= 14 && reply[reply.size() - 6] == 0 && reply[reply.size() - 5] == 4) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, reply.data() + reply.size() - 4, text, sizeof text);
        address = text;
    }
    return {type, address};
}

}  // namespace

TEST(MdnsResponder, AnswersByNameAndType) {
    Asker asker;
    network::MdnsService bound;
    network::mdnsBuildService(bound, "_corvantis-proc._tcp.local", "node1", ipv4Address("192.168.1.10", 5840));
    struct Case {
        const char* name;
        std::uint16_t type;
        int answer;
        const char* address;
    };
    // answer 0 means no reply. ANY gets the record that belongs to the name, an unheld type such
    // as TXT or AAAA gets silence, and "NODE1" does not match "node1". The enumeration reply
    // carries no address.
    const Case cases[] = {
        {"_services._dns-sd._udp.local", network::MdnsTypePTR, network::MdnsTypePTR, ""},
        {"_corvantis-proc._tcp.local", network::MdnsTypePTR, network::MdnsTypePTR, "192.168.1.10"},
        {"_corvantis-proc._tcp.local", network::MdnsTypeANY, network::MdnsTypePTR, "192.168.1.10"},
        {"node1._corvantis-proc._tcp.local", network::MdnsTypeSRV, network::MdnsTypeSRV, "192.168.1.10"},
        {"node1._corvantis-proc._tcp.local", network::MdnsTypeTXT, 0, ""},
        {"node1.local", network::MdnsTypeA, network::MdnsTypeA, "192.168.1.10"},
        {"node1.local", network::MdnsTypeANY, network::MdnsTypeA, "192.168.1.10"},
        {"node1.local", network::MdnsTypeAAAA, 0, ""},
        {"NODE1.local", network::MdnsTypeA, 0, ""},
        {"other.local", network::MdnsTypeA, 0, ""},
    };
    for (const Case& c : cases) {
        const auto [type, address] = answerOf(asker.ask(bound, c.name, c.type, nullptr));
        EXPECT_EQ(type, c.answer) << c.name << " " << c.type;
        if (c.answer) {
            EXPECT_EQ(address, c.address) << c.name << " " << c.type;
        }
    }

    // Bound to the wildcard address: the address records hold the address of the arrival interface, and
    // without one there is none to give.
    network::MdnsService wildcard;
    network::mdnsBuildService(wildcard, "_corvantis-proc._tcp.local.", "node1", ipv4Address("0.0.0.0", 5840));
    EXPECT_FALSE(network::mdnsServiceHasAddress(wildcard));
    sockaddr_in arrival{};
    arrival.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.7", &arrival.sin_addr);
    EXPECT_EQ(answerOf(asker.ask(wildcard, "_corvantis-proc._tcp.local", network::MdnsTypePTR, &arrival)).second,
              "10.0.0.7");
    EXPECT_EQ(answerOf(asker.ask(wildcard, "node1.local", network::MdnsTypeA, &arrival)),
              (std::pair<int, std::string>{network::MdnsTypeA, "10.0.0.7"}));
    // The name and type match, yet the reply is withheld because there is no address to put in it.
    EXPECT_EQ(answerOf(asker.ask(wildcard, "node1.local", network::MdnsTypeA, nullptr)).first, 0);
}
