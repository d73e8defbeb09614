/*
 * Checks the helpers that turn task and log records into JSON and back, split and format
 * addresses, confine paths to a root, and mask or compare secrets. The tests share no state beyond
 * the small JSON parsing helper, so they can run in any order. In the record conversions a boolean
 * picks the layout: true for the current one, false for the one older peers use. Several checks
 * compare whole serialized texts, so renaming a key or writing out a default value breaks them.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>

#include "core/json_helpers.h"
#include "network/network_task.h"
#include "network/path_check.h"
#include "network/protocol_records.h"
#include "network/secrets.h"
#include "network/socket_utils.h"

namespace {

// The check is non-fatal: malformed text is reported along with its content, and the test carries
// on with whatever the value then holds.
Json::Value parse(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

TEST(NetworkRecords, StateNames) {
    EXPECT_EQ(network::stateName(1), Json::Value("inprogress"));
    EXPECT_TRUE(network::stateName(5).isNull());
    // The flag changes the display name of state 2 to "aborted" but leaves state 1 alone, as the
    // next check shows.
    EXPECT_EQ(network::stateDisplayName(2, true), Json::Value("aborted"));
    EXPECT_EQ(network::stateDisplayName(1, true), Json::Value("inprogress"));
    EXPECT_EQ(network::stateFromName(Json::Value("offline")), 4);
    // "aborted" exists only for display, so reading it back gives 0, as does a JSON number in
    // place of a name.
    EXPECT_EQ(network::stateFromName(Json::Value("aborted")), 0);
    EXPECT_EQ(network::stateFromName(Json::Value(3)), 0);
}

TEST(NetworkRecords, TaskRecordsInBothGenerations) {
    NetworkTask named;
    named.name = "Align";
    // Fields still at their defaults are left out, so a task with just a name serializes to one
    // key.
    EXPECT_EQ(writeJsonCompact(network::taskToJson(named)), "{\"name\":\"Align\"}");
    const NetworkTask back = network::taskFromJson(network::taskToJson(named), true);
    EXPECT_EQ(back.workitem_count, 0u);
    EXPECT_TRUE(back.targets.empty());

    NetworkTask full;
    full.name = "Depth";
    full.title = "Depth maps";
    full.params = parse("{\"quality\":2}");
    full.subtask_name = "filter";
    full.subtask_params = parse("{\"level\":1}");
    full.targets = {Json::Value(1), parse("[0,3]")};
    full.duration_ratio = 40;
    full.gpu_support = full.run_on_abort = full.continue_on_error = true;
    full.overlap_count = 2;
    NetworkTask copy = network::taskFromJson(network::taskToJson(full), true);
    EXPECT_EQ(copy.workitem_count, 2u);  // from the targets
    // Reading filled the count from the two targets, while the source task never set it. Clearing
    // it lets the two serialized texts be compared.
    copy.workitem_count = 0;
    EXPECT_EQ(writeJsonCompact(network::taskToJson(copy)), writeJsonCompact(network::taskToJson(full)));

    // Older peers: targets as chunks, replaced by frames when both are there; failures never stop a task.
    const NetworkTask chunks = network::taskFromJson(parse("{\"name\":\"T\",\"chunks\":[1,2,3]}"), false);
    EXPECT_EQ(chunks.workitem_count, 3u);
    EXPECT_TRUE(chunks.continue_on_error);
    const NetworkTask frames =
        network::taskFromJson(parse("{\"chunks\":[1,2,3],\"frames\":[[0,1]],\"supports_gpu\":true}"), false);
    // The single frame wins over the three chunks; the lists are not merged.
    EXPECT_EQ(frames.targets.size(), 1u);
    EXPECT_TRUE(frames.gpu_support);

    // In the older sub-task layout "name" lands in subtask_name and leaves the task's own name
    // empty, while "size" and "duration" map to the item count and duration ratio.
    const NetworkTask older = network::subtaskFromJson(parse("{\"name\":\"stage\",\"size\":4,\"duration\":25}"), false);
    EXPECT_TRUE(older.name.empty());
    EXPECT_EQ(older.subtask_name, "stage");
    EXPECT_EQ(older.workitem_count, 4u);
    EXPECT_EQ(older.duration_ratio, 25);

    // A count of the wrong type or below zero must throw rather than be converted to an unsigned
    // number.
    EXPECT_THROW(network::taskFromJson(parse("{\"workitem_count\":\"many\"}"), true), std::runtime_error);
    EXPECT_THROW(network::taskFromJson(parse("{\"workitem_count\":-3}"), true), std::runtime_error);
}

TEST(NetworkRecords, LogRecords) {
    network::MemoryUsage none;
    // Unset usage is written as null, and null reads back as unset with time 0.
    EXPECT_TRUE(network::memoryUsageToJson(none, true).isNull());
    const network::MemoryUsage back = network::memoryUsageFromJson(Json::Value(), true);
    EXPECT_TRUE(back.isNone());
    EXPECT_EQ(back.time, 0u);
    network::MemoryUsage some;
    some.bytes = 5;
    some.time = 7;
    EXPECT_EQ(writeJsonCompact(network::memoryUsageToJson(some, false)), "{\"bytes\":5,\"timestamp\":7}");

    network::ActivityLog empty;
    empty.next_revision = 9;
    EXPECT_EQ(writeJsonCompact(empty.toJson(true)), "{\"next_revision\":9}");

    network::ActivityLog log;
    log.output = {{0, "hello"}, {1, "oops"}};
    log.resource_usage = {{12.5, 3, 40}};
    auto error = std::make_shared<network::ErrorLog::Item>();
    error->time = 100;
    error->worker_id = 2;
    error->message = "failed";
    error->type = "io-error";
    log.errors = {error};
    log.next_revision = 3;
    const Json::Value current = log.toJson(true);
    const network::ActivityLog read = network::ActivityLog::fromJson(current);
    // Comparing JSON covers the nested error items by content; the structs hold them through
    // shared pointers.
    EXPECT_EQ(read.toJson(true), current);
    // The batch id was never set on the error, so it must still be -1 after the round trip.
    EXPECT_EQ(read.errors[0]->batch_id, -1);

    const Json::Value older = log.toJson(false);
    EXPECT_TRUE(older.isMember("log") && older.isMember("resources"));
    EXPECT_TRUE(older["resources"][0].isMember("ram_usage"));
    EXPECT_EQ(older["errors"][0]["node_id"], 2);
}

TEST(NetworkRecords, HostPortTexts) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {{"server", "server", 5840},       {"server:8080", "server", 8080}, {"[::1]:5840", "::1", 5840},
                 {"[::1]", "::1", 5840},           {"fe80::1", "fe80::1", 5840},   {"server:", "server", 0},
                 {"[2001:db8::1]:80", "2001:db8::1", 80}};
    for (const Case& c : cases) {
        std::string host;
        // The port goes in holding the default, which survives when the text names none. "server:"
        // ends in a colon with nothing after it and gives 0, and the unbracketed "fe80::1" is
        // taken whole as a host.
        int port = 5840;
        network::splitHostPort(c.text, host, port);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_EQ(network::formatHostPort("::1", 5840), "[::1]:5840");
    EXPECT_EQ(network::normalizeHostPort("[2001:db8::1]:80", 5840), "[2001:db8::1]:80");
    EXPECT_EQ(network::normalizeHostPort("server", 5840), "server:5840");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
    // The port is still zero here, so only the address is printed.
    EXPECT_EQ(network::formatAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7");
    v4.sin_port = htons(5840);
    EXPECT_EQ(network::formatAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "192.0.2.7:5840");
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5840);
    inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
    EXPECT_EQ(network::formatAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[2001:db8::7]:5840");

    // The number is the Linux value of ECONNRESET, so this expectation is tied to that platform.
    EXPECT_EQ(network::errnoMessage(ECONNRESET), "Connection reset by peer (104)");
    EXPECT_EQ(network::errnoMessage(100000).substr(0, 7), "Unknown");
    int family = 0;
    EXPECT_TRUE(network::resolveServiceAddress("0.0.0.0", 5840, &family));
    EXPECT_EQ(family, AF_INET);
    // The result is false for loopback and true for the wildcard address above; the family output
    // may be null.
    EXPECT_FALSE(network::resolveServiceAddress("127.0.0.1", 5840, nullptr));
    EXPECT_EQ(network::addressFamilyName(AF_INET6), "AF_INET6 (IPv6)");
    EXPECT_EQ(network::socketTypeName(2), "SOCK_DGRAM");
    // A protocol number without a known name falls back to its digits.
    EXPECT_EQ(network::protocolName(99), "99");

    std::set<unsigned> ids;
    network::readIdSet(parse("[3,1,3]"), ids);
    EXPECT_EQ(ids, (std::set<unsigned>{1, 3}));
    EXPECT_THROW(network::readIdSet(parse("[1,\"x\"]"), ids), std::runtime_error);
}

TEST(NetworkRecords, PathsStayInsideTheRoot) {
    struct Case {
        const char* path;
        bool safe;
    } relative[] = {{"projects/a.qlx", true}, {"a/./b", true}, {"../x", false},      {"a/../../x", false},
                    {"/etc/passwd", false},   {"", false},     {"\\\\host\\x", false}, {"C:/data", false},
                    {"a\\..\\b", false}};
    // "a/../../x" goes down one level and up two, so it ends above the root. "a\..\b" is refused
    // although it would resolve to "b" if backslashes were separators.
    for (const Case& c : relative)
        EXPECT_EQ(network::isSafeRelativePath(c.path), c.safe) << c.path;

    EXPECT_EQ(network::normalizePath("a//b/./c"), "a/b/c");
    EXPECT_EQ(network::normalizePath("a/b/../c"), "a/c");
    EXPECT_TRUE(network::isInsideRoot("/data/share/sub", "/data/share/"));
    EXPECT_TRUE(network::isInsideRoot("/data/share", "/data/share"));
    // A plain prefix match would accept this one; the match has to end at a path separator.
    EXPECT_FALSE(network::isInsideRoot("/data/shared", "/data/share"));
    EXPECT_FALSE(network::isInsideRoot("/data/share/../other", "/data/share"));
    // An empty root contains nothing, rather than everything.
    EXPECT_FALSE(network::isInsideRoot("/data/share", ""));
}

TEST(NetworkRecords, SecretsAreMaskedAndTokensCompared) {
    // The credentials sit three objects deep, so masking has to descend through nested parameters,
    // yet leave ordinary values such as "quality" readable.
    const std::string line =
        "{\"method\":\"run\",\"params\":{\"task\":{\"name\":\"Upload\",\"params\":{\"password\":\"hunter2\","
        "\"token\":\"abc\",\"username\":\"joe\",\"quality\":1}}}}\n";
    const std::string printed = network::printableMessage(line);
    EXPECT_EQ(printed.find("hunter2"), std::string::npos);
    EXPECT_EQ(printed.find("abc"), std::string::npos);
    EXPECT_EQ(printed.find("joe"), std::string::npos);
    EXPECT_NE(printed.find("\"quality\":1"), std::string::npos);
    // Text that does not parse is passed through, minus its trailing newline.
    EXPECT_EQ(network::printableMessage("not json\n"), "not json");

    EXPECT_TRUE(network::tokensEqual("s3cret", "s3cret"));
    EXPECT_FALSE(network::tokensEqual("s3cre", "s3cret"));
    EXPECT_FALSE(network::tokensEqual("s3creT", "s3cret"));
    // Two empty tokens do not match, so an unset token on both sides never counts as agreement.
    EXPECT_FALSE(network::tokensEqual("", ""));
}

}  // namespace
