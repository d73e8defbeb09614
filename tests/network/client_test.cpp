// The client side: info records and their merging, the control client against a websockets stand-in
// server, and the mDNS lookup against crafted replies and a python3-zeroconf responder.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/json_helpers.h"
#include "network/control_client.h"
#include "network/info_records.h"
#include "network/mdns_query.h"
#include "support/test_support.h"

namespace {

using network_test::ChildProcess;

Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

// Names are compared as a set, so a test can state exactly which members a record has, whatever
// their order or values.
std::set<std::string> keys(const Json::Value& object) {
    const auto names = object.getMemberNames();
    return std::set<std::string>(names.begin(), names.end());
}

// A part of -1 counts as not given: {2, 2, -1, -1} goes out as "2.2" in the request test below.
// These two versions stand on either side of the change in member names.
const VersionNumber kOld{2, 0, 5, -1};
const VersionNumber kCurrent{2, 1, 0, -1};

// Each record is written once for an older peer and once for a current one, since the peer's
// version decides which member names are used and which values are left out. Reading back then
// shows what survives the trip.
TEST(InfoRecords, KeyGenerationsAndReaders) {
    network::ServerVersion version{"", "2.2.0", ""};
    // The empty first and third strings produce no members at all, rather than members with empty
    // text.
    EXPECT_EQ(writeJsonCompact(network::writeServerVersion(version)), "{\"version\":\"2.2.0\"}");

    network::ServerInfo server;
    server.memorySize = 8;
    EXPECT_EQ(keys(network::writeServerInfo(server, kOld)), (std::set<std::string>{"ram_size", "scheduling_mode", "history"}));
    const Json::Value current = network::writeServerInfo(server, kCurrent);
    EXPECT_FALSE(current.isMember("ram_size") || current.isMember("history") || current.isMember("database_size"));
    // The size is an optional member: it was absent for the same peer a moment ago and appears
    // once a value is set.
    server.databaseSize = 5;
    EXPECT_TRUE(network::writeServerInfo(server, kCurrent).isMember("database_size"));
    // A version with nothing filled in is treated like an older peer, so an unidentified one gets
    // the older names.
    EXPECT_FALSE(network::peerSpeaksCurrentNames(VersionNumber()));

    network::TaskInfo task;
    task.title = "T";
    task.gpuSupport = true;
    task.targetsCompleted = 3;
    task.output = {{0, "x\n"}};
    const Json::Value older = network::writeTaskInfo(task, VersionNumber{2, 0, -1, -1});
    EXPECT_TRUE(older.isMember("supports_gpu") && older.isMember("items_done") && older.isMember("log"));
    EXPECT_FALSE(older.isMember("title") || older.isMember("targets_failed"));
    network::TaskInfo back;
    // The reader takes none of these values from the older names: the record holds GPU support and
    // 3 finished items, yet the checked fields of back keep their defaults.
    network::readTaskInfo(older, back);
    EXPECT_TRUE(back.title.empty() && !back.gpuSupport && back.targetsCompleted == 0 && back.output.empty());
    network::readTaskInfo(network::writeTaskInfo(task, kCurrent), back);
    EXPECT_EQ(back.title, "T");
    EXPECT_EQ(back.output.size(), 1u);

    network::BatchInfo batch;
    batch.username = "ann";
    batch.meta = json("{\"k\":1}");
    // The older record has no username member, so the name travels inside meta: {"k":1} becomes
    // {"k":1,"username":"ann"}.
    const Json::Value oldBatch = network::writeBatchInfo(batch, kOld, false);
    EXPECT_FALSE(oldBatch.isMember("username"));
    EXPECT_EQ(writeJsonCompact(oldBatch["meta"]), "{\"k\":1,\"username\":\"ann\"}");
    EXPECT_FALSE(network::writeBatchInfo(batch, kCurrent, false).isMember("last_error"));
    // Setting the worker id alone brings in the whole last_error object, with the time and message
    // still at their defaults.
    batch.lastErrorWorkerId = 3;
    EXPECT_EQ(keys(network::writeBatchInfo(batch, kCurrent, false)["last_error"]),
              (std::set<std::string>{"time", "worker_id", "message"}));

    network::BatchInfo held;
    held.tasks.resize(5);
    held.errorCountByType["b"] = 4;
    // Reading into a filled record treats its parts differently. The task list takes the incoming
    // length, 5 becoming 2, while the error counts are merged by key, so "b" keeps its 4 although
    // the text names only "a".
    network::readBatchInfo(json("{\"tasks\":[{},{}],\"error_count_by_type\":{\"a\":1}}"), held, true);
    EXPECT_EQ(held.tasks.size(), 2u);
    EXPECT_EQ(held.errorCountByType, (std::map<std::string, std::uint32_t>{{"a", 1}, {"b", 4}}));
    EXPECT_EQ(held.lastErrorWorkerId, network::kNoInfoId);
    // A member of the wrong type is an error and is not skipped like an absent one.
    EXPECT_THROW(network::readBatchInfo(json("{\"priority\":\"high\"}"), held, false), std::runtime_error);

    network::BatchList list;
    list.items.resize(1);
    list.items[0].batchId = 4;
    const Json::Value listJson = network::writeBatchList(list, kCurrent);
    // An item without task data is written without the member, and reading it back leaves an empty
    // task name instead of failing.
    EXPECT_FALSE(listJson["batches"][0].isMember("task"));
    network::BatchList listBack;
    network::readBatchList(listJson, listBack);
    EXPECT_EQ(listBack.items[0].batchId, 4u);
    EXPECT_TRUE(listBack.items[0].task.name.empty());

    network::WorkerInfo idle;
    const Json::Value idleJson = network::writeWorkerInfo(idle, kCurrent, false);
    // An idle worker has no batch, so the members about its current work are left out. The reader
    // must then come back to kNoInfoId and not to batch 0.
    for (const char* key : {"batch_id", "progress", "status", "task"})
        EXPECT_FALSE(idleJson.isMember(key)) << key;
    network::WorkerInfo idleBack;
    network::readWorkerInfo(idleJson, idleBack, false);
    EXPECT_EQ(idleBack.batchId, network::kNoInfoId);
    network::WorkerInfo busy;
    busy.batchId = 1;
    busy.status = "running";
    const Json::Value oldWorker = network::writeWorkerInfo(busy, VersionNumber{2, 0, -1, -1}, false);
    for (const char* key : {"ram_size", "cpu_enable", "time_connected", "status"})
        EXPECT_TRUE(oldWorker.isMember(key)) << key;
    for (const char* key : {"state", "aborted", "memory_size"})
        EXPECT_FALSE(oldWorker.isMember(key)) << key;
    EXPECT_EQ(oldWorker["status"], "pending");  // the worker state, not the task's status text

    network::WorkerList workers;
    workers.items.resize(1);
    // Both the name of the list and the names inside its items follow the version: 2.1.3 gives
    // "workers" with "worker_id", 2.0.0 gives "items" with "node_id" and "resources".
    EXPECT_EQ(keys(network::writeWorkerList(workers, VersionNumber{2, 1, 3, -1})["workers"][0]).count("worker_id"), 1u);
    const Json::Value oldList = network::writeWorkerList(workers, VersionNumber{2, 0, 0, -1});
    EXPECT_TRUE(oldList["items"][0].isMember("node_id") && oldList["items"][0].isMember("resources"));
}

TEST(InfoRecords, Merging) {
    network::WorkerList held;
    held.items.resize(2);
    held.items[0].workerId = 1;
    held.items[1].workerId = 2;
    network::WorkerList incoming;
    incoming.items.resize(2);
    incoming.items[0].workerId = 2;
    incoming.items[0].info.hostname = "new";
    incoming.items[1].workerId = 5;
    incoming.nextRevision = 8;
    // Workers are matched by id and not by position. Worker 2 is updated where it stands, worker 5
    // is appended, and worker 1 stays although the update does not mention it, so 2 + 2 entries
    // make 3.
    held.merge(incoming);
    ASSERT_EQ(held.items.size(), 3u);
    EXPECT_EQ(held.items[1].info.hostname, "new");
    EXPECT_EQ(held.items[2].workerId, 5u);
    EXPECT_EQ(held.nextRevision, 8u);

    network::BatchInfo batch;
    batch.tasks.resize(3);
    batch.tasks[0].output = {{0, "a\n"}, {0, "b\n"}};
    network::BatchInfo update;
    update.path = "p";
    update.tasks.resize(1);
    update.tasks[0].output = {{0, "c\n"}, {0, "d\n"}};
    // Tasks are matched by position here, unlike workers. The update has one task, so the three
    // held ones shrink to one, but its output is added behind the held lines and does not replace
    // them.
    batch.merge(update);
    ASSERT_EQ(batch.tasks.size(), 1u);
    EXPECT_EQ(batch.path, "p");
    std::string lines;
    for (const auto& item : batch.tasks[0].output)
        lines += item.text;
    EXPECT_EQ(lines, "a\nb\nc\nd\n");
}

// The stand-in server of scripts/control_peer.py.
class Peer {
public:
    // Starts the script in the given mode and waits for the port it reports through a file. A
    // failure is recorded without throwing and leaves the port at 0, with the script's error
    // output in the test report.
    explicit Peer(const std::string& mode) {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{testing_support::systemPython(), NETWORK_TEST_SCRIPTS "/control_peer.py",
                                     dir_.file("port"), dir_.file("log"), mode},
            dir_.file("peer"));
        const std::string text = network_test::waitForFile(dir_.file("port"), 10000);
        // std::stoi throws on empty text, which is what a time-out returns.
        port_ = text.empty() ? 0 : std::stoi(text);
        EXPECT_NE(port_, 0) << process_->errors();
    }
    int port() const { return port_; }
    // Reads the log as it is at the moment of the call, one JSON message a line, so the caller has
    // to give the script time to write the last ones.
    std::vector<Json::Value> messages() const {
        std::vector<Json::Value> out;
        std::istringstream lines(network_test::readFile(dir_.file("log")));
        std::string line;
        while (std::getline(lines, line))
            out.push_back(json(line));
        return out;
    }

private:
    // Declared before process_ and therefore destroyed after it: the script is killed before the
    // directory with its files goes away.
    testing_support::TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// Turns a thrown runtime_error into its text, so that an expectation can compare the message.
// Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// A server that answers wrongly or not at all makes connect() throw with the reason, whereas a
// port that nobody listens on only makes it return false.
TEST(ControlClient, RefusesIncompatibleOrSilentServers) {
    {
        Peer peer("name");
        network::ControlClient client;
        client.setClientVersion({2, 2, 1, 0});
        EXPECT_EQ(failure([&] { client.connect("127.0.0.1", peer.port(), 5000); }), "Incompatible server name: x");
    }
    {
        Peer peer("version");
        network::ControlClient client;
        client.setClientVersion({2, 2, 1, 0});
        EXPECT_EQ(failure([&] { client.connect("127.0.0.1", peer.port(), 5000); }),
                  "Incompatible server version: 2.0");
    }
    {
        Peer peer("silent");
        network::ControlClient client;
        client.setClientVersion({2, 2, 1, 0});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([&] { client.connect("127.0.0.1", peer.port(), 1000); }),
                  "No reply for request: getServerVersion");
        // The lower bound shows that the 1000 ms limit was really waited out; 900 leaves room for
        // timer differences.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    }
    network::ControlClient unreachable;
    EXPECT_FALSE(unreachable.connect("127.0.0.1", 1, 1000));
    EXPECT_EQ(failure([&] { unreachable.request("x", Json::Value()); }), "Can't send request: x");
}

// Runs every request against one connection and afterwards compares the server's log with the
// table. Request ids count upwards, so the order of the table is part of what is tested, and a
// call that sends no message or two would shift all the later rows.
TEST(ControlClient, RequestsSendTheirShapes) {
    Peer peer("ok");
    network::ControlClient client;
    client.setClientVersion({2, 2, 1, 0});
    client.setAuthToken("s3cret");
    ASSERT_TRUE(client.connect("127.0.0.1", peer.port(), 5000));
    EXPECT_EQ(client.serverVersion().uuid, "server-uuid");

    NetworkTask task;
    task.name = "A";
    task.workitem_count = 2;
    network::ServerInfo server;
    network::WorkerInfo worker;
    network::BatchInfo batch;
    network::BatchList batches;
    network::WorkerList workers;
    // The name is expected only when the client has one. It stands at the end of the parameters
    // because the members are written in alphabetical order.
    const std::string user = client.userName().empty() ? "" : ",\"username\":\"" + client.userName() + "\"";
    // Each row holds a call, the method it has to send and the exact text of its parameters. The
    // rows also pin down details: force is sent only when true, batch ids are sorted with
    // duplicates removed, so {7, 3, 3} gives [3,7], and an unset version becomes empty text.
    struct Case {
        std::function<void()> call;
        const char* method;
        std::string params;  // empty: no "params" member
    } cases[] = {
        {[&] { EXPECT_EQ(client.requestCreateBatch("p", {task}, {2, 2, -1, -1}, {}, Json::Value()), 7u); },
         "createBatch",
         "{\"max_worker_version\":\"\",\"min_worker_version\":\"2.2\",\"path\":\"p\",\"tasks\":[{\"name\":\"A\","
         "\"workitem_count\":2}]" + user + "}"},
        {[&] { EXPECT_EQ(client.requestFindBatch("p"), 3); }, "findBatch", "{\"path\":\"p\"}"},
        {[&] { client.requestAbortBatch(5, false); }, "abortBatch", "{\"batch_id\":5}"},
        {[&] { client.requestAbortBatch(5, true); }, "abortBatch", "{\"batch_id\":5,\"force\":true}"},
        {[&] { client.requestAbortWorker(4); }, "abortWorker", "{\"worker_id\":4}"},
        {[&] { client.requestQuitWorker(4); }, "quitWorker", "{\"worker_id\":4}"},
        {[&] { client.requestTerminateWorker(4); }, "terminateWorker", "{\"worker_id\":4}"},
        {[&] { client.requestSetBatchPaused(5, false); }, "setBatchParams", "{\"batch_id\":5,\"paused\":false}"},
        {[&] { client.requestSetBatchPriority(5, -2); }, "setBatchParams", "{\"batch_id\":5,\"priority\":-2}"},
        {[&] { client.requestSetBatchWorkerLimit(5, 3); }, "setBatchParams", "{\"batch_id\":5,\"worker_limit\":3}"},
        {[&] { client.requestSetWorkerPaused(4, true); }, "setWorkerParams", "{\"paused\":true,\"worker_id\":4}"},
        {[&] { client.requestSetWorkerPriority(4, 2); }, "setWorkerParams", "{\"priority\":2,\"worker_id\":4}"},
        {[&] { client.requestSetWorkerCapability(4, 1); }, "setWorkerParams", "{\"capability\":1,\"worker_id\":4}"},
        {[&] { client.requestSetWorkerGpuMask(4, 4294967295u); }, "setWorkerParams",
         "{\"gpu_mask\":4294967295,\"worker_id\":4}"},
        {[&] { client.requestSetWorkerCpuEnabled(4, false); }, "setWorkerParams",
         "{\"cpu_enabled\":false,\"worker_id\":4}"},
        {[&] { client.requestSetSchedulingMode(1); }, "setServerParams", "{\"scheduling_mode\":1}"},
        {[&] { client.requestSetWorkerLimitPerNode(2); }, "setServerParams", "{\"worker_limit_per_node\":2}"},
        {[&] { client.requestCleanupDatabase(3); }, "cleanupDatabase", "{\"days\":3}"},
        {[&] { client.requestImportBatches(json("{\"batches\":[]}")); }, "importBatches", "{\"batches\":[]}"},
        {[&] { client.requestExportBatches({7, 3, 3}); }, "exportBatches", "{\"batch_ids\":[3,7]}"},
        {[&] { client.requestExportBatches({}); }, "exportBatches", "{\"batch_ids\":[]}"},
        {[&] {
             // The calls that fetch records also check a few values of the script's canned answer,
             // which shows that the reply reached the caller's record.
             client.requestServerInfo(1, 100, server);
             EXPECT_EQ(server.history.next_revision, 4u);
             EXPECT_EQ(server.failOnError.count("a"), 1u);
         },
         "getServerInfo", "{\"limit\":100,\"revision\":1}"},
        {[&] {
             client.requestWorkerInfo(2, 0, 10, worker);
             EXPECT_EQ(worker.taskName, "T");
             EXPECT_EQ(worker.state, network::StateInProgress);
         },
         "getWorkerInfo", "{\"limit\":10,\"revision\":0,\"worker_id\":2}"},
        {[&] {
             client.requestBatchInfo(7, 0, 10, batch);
             EXPECT_EQ(batch.tasks.size(), 2u);
             EXPECT_EQ(batch.nextRevision, 9u);
         },
         "getBatchInfo", "{\"batch_id\":7,\"limit\":10,\"revision\":0}"},
        {[&] {
             client.requestBatchList(0, batches);
             EXPECT_EQ(batches.items.at(0).batchId, 7u);
         },
         "getBatchList", "{\"revision\":0}"},
        {[&] {
             client.requestWorkerList(0, workers);
             EXPECT_EQ(workers.items.at(0).info.hostname, "h");
         },
         "getWorkerList", "{\"revision\":0}"},
        {[&] { EXPECT_EQ(client.requestServerVersion(5000).name, "corvantis"); }, "getServerVersion", ""},
        {[&] { EXPECT_EQ(failure([&] { client.request("failing", Json::Value()); }), "Request failed with error: it broke"); },
         "failing", ""},
        {[&] { EXPECT_EQ(failure([&] { client.request("nullResult", Json::Value()); }), "Request failed with error: "); },
         "nullResult", ""},
        {[&] { EXPECT_EQ(client.request("falseResult", Json::Value()), Json::Value(false)); }, "falseResult", ""},
        {[&] { EXPECT_NE(failure([&] { client.requestFindBatch("wrong"); }), "no error"); }, "findBatch",
         "{\"path\":\"wrong\"}"},
    };
    for (const Case& c : cases)
        c.call();
    client.disconnect();
    // The log is written by another process, which may still be busy with the last messages when
    // disconnect() returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<Json::Value> seen = peer.messages();
    // One message more than the table has rows, for the version request that connect() sends by
    // itself. The loop below indexes up to that count, so a shorter log has to end the test here.
    ASSERT_GE(seen.size(), std::size(cases) + 1);
    EXPECT_EQ(seen[0]["method"], "getServerVersion");
    EXPECT_EQ(seen[0]["_authorization"], "Bearer s3cret");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Json::Value& message = seen[i + 1];
        // The version request of connect() took id 1, so row 0 is expected with id 2 and at
        // seen[1].
        EXPECT_EQ(message["id"].asInt(), int(i) + 2) << i;
        EXPECT_EQ(message["method"], cases[i].method) << i;
        EXPECT_EQ(writeJsonCompact(message["client"]), "{\"version\":\"2.2.1.0\"}");
        // A null parameter value is left out of the message altogether, not sent as null.
        if (cases[i].params.empty())
            EXPECT_FALSE(message.isMember("params")) << cases[i].method;
        else
            EXPECT_EQ(writeJsonCompact(message["params"]), cases[i].params) << cases[i].method;
    }
}

// A reply to a query for the service: PTR answer, SRV and A additional records, with names compressed.
std::string reply(const std::string& service, int port, const std::string& address) {
    // The length is passed because the header contains zero bytes, at which a plain C string would
    // end.
    std::string out("\0\0\x84\0\0\0\0\x01\0\0\0\x02", 12);
    // Writes each label behind its length and closes with a zero byte: "host.local." becomes 4
    // host 5 local 0. The name must end in a dot, since stepping past that dot is what ends the
    // loop.
    const auto name = [](const std::string& dotted) {
        std::string encoded;
        std::size_t start = 0;
        while (start < dotted.size()) {
            const std::size_t dot = dotted.find('.', start);
            encoded += char(dot - start) + dotted.substr(start, dot - start);
            start = dot + 1;
        }
        return encoded + '\0';
    };
    // Appends one record to out. The data length takes two bytes, high byte first, as DNS
    // prescribes.
    const auto record = [&](const std::string& owner, int type, const std::string& data) {
        out += owner;
        out += char(0) + std::string(1, char(type)) + std::string("\0\x01\0\0\x11\x94", 6);
        out += char(data.size() >> 8) + std::string(1, char(data.size() & 0xFF)) + data;
    };
    const std::size_t serviceAt = out.size();
    // A compressed name is a two-byte pointer with the top two bits set and the offset in the
    // rest. The service name follows the 12-byte header, so the pointer is C0 0C.
    const std::string pointer = std::string(1, char(0xC0 | (serviceAt >> 8))) + char(serviceAt & 0xFF);
    record(name(service), 12, "\x04inst" + pointer);
    // The owner repeats the data of the PTR record, which is how a reader gets from the service to
    // its instance. After two zero fields comes the port, high byte first: 5840 is 22 * 256 + 208.
    record("\x04inst" + pointer, 33, std::string("\0\0\0\0", 4) + char(port >> 8) + char(port & 0xFF) + name("host.local."));
    // The address is taken as given, so a caller can also build a record of the wrong size.
    record(name("host.local."), 1, address);
    return out;
}

TEST(MdnsQuery, QueriesAndHostileReplies) {
    const std::string service = "_corvantis-proc._tcp.local.";
    const std::string query = network::buildMdnsQuery("a.b.", true);
    // The literal is split because a hex escape swallows every hex digit after it, and both "a"
    // and "b" are such digits.
    EXPECT_EQ(query, std::string("\0\0\0\0\0\x01\0\0\0\0\0\0\x01" "a\x01" "b\0\0\x0c\x80\x01", 21));
    // A DNS label holds at most 63 bytes, so 64 cannot be encoded and give an empty query.
    EXPECT_TRUE(network::buildMdnsQuery(std::string(64, 'x') + ".local.", true).empty());

    std::string host;
    int port = 0;
    // The four address bytes C0 00 02 0A read as 192.0.2.10. The length is explicit because of the
    // zero byte among them.
    EXPECT_TRUE(network::resolveService(network::parseMdnsReply(reply(service, 5840, std::string("\xc0\x00\x02\x0a", 4))), service,
                                        host, port));
    EXPECT_EQ(host, "192.0.2.10");
    EXPECT_EQ(port, 5840);
    // Another service's answers, and an address of the wrong size, name no server.
    EXPECT_FALSE(network::resolveService(network::parseMdnsReply(reply("_other._tcp.local.", 1, "\x01\x02\x03\x04")),
                                         service, host, port));
    EXPECT_FALSE(network::resolveService(network::parseMdnsReply(reply(service, 5840, "\x01\x02\x03\x04\x05\x06")),
                                         service, host, port));

    // Malformed replies that have to be parsed to an end without naming a server. In the first,
    // the name at offset 12 is a pointer to offset 12, so a reader that follows pointers without a
    // limit would never return.
    struct Hostile {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"pointer to itself", std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c\0\x0c\0\x01\0\0\0\0\0\x02\xc0\x0c", 26)},
        {"label of 64 bytes", std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\x40", 13) + std::string(64, 'a') + '\0'},
        {"truncated record", reply(service, 5840, std::string("\xc0\x00\x02\x0a", 4)).substr(0, 60)},
        {"pointer past the end", std::string("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc3\xff", 14)},
        {"header only", std::string("\0\0\x84\0\xff\xff\xff\xff\xff\xff\xff\xff", 12)},
    };
    for (const Hostile& c : cases) {
        const auto records = network::parseMdnsReply(c.bytes);
        EXPECT_FALSE(network::resolveService(records, service, host, port)) << c.what;
        // Whatever could be read must still keep to the 255-byte limit that DNS sets for a name.
        for (const auto& record : records)
            EXPECT_LE(record.name.size(), 255u) << c.what;
    }
}

// The pipeline's status is that of its last grep, so a machine without the ip program counts as
// having no such interface and the test is skipped.
bool haveMulticastInterface() {
    return testing_support::runCommand("ip -o link show up | grep -v LOOPBACK | grep -q MULTICAST").exit_code == 0;
}

TEST(MdnsQuery, FindsZeroconfResponder) {
    if (!haveMulticastInterface())
        GTEST_SKIP() << "no multicast interface besides loopback";
    const auto start = std::chrono::steady_clock::now();
    // Nobody offers this service, so the query has to give up by itself. The bound of 4000 ms
    // leaves slack over the 1500 ms asked for.
    EXPECT_EQ(network::queryService("_corvantis-none._tcp.local.", false, 1500), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));

    // Declared before the responder, so the script's directory outlives the process that uses it.
    testing_support::TempDir dir;
    const std::string script =
        "import socket, sys, time\n"
        "from zeroconf import Zeroconf, ServiceInfo, IPVersion\n"
        "addr = [l for l in open('/proc/net/fib_trie')] and None\n"
        "import subprocess\n"
        "ip = subprocess.run(['sh', '-c', \"ip -4 -o addr show up scope global | awk '{print $4}' | cut -d/ -f1 | "
        "head -1\"], capture_output=True, text=True).stdout.strip()\n"
        "zc = Zeroconf(ip_version=IPVersion.V4Only)\n"
        "info = ServiceInfo('_corvantis-proc._tcp.local.', 'Test server._corvantis-proc._tcp.local.', port=5840,\n"
        "                   addresses=[socket.inet_aton(ip)], server='testhost.local.')\n"
        "zc.register_service(info)\n"
        "open(sys.argv[1], 'w').write(ip + '\\n')\n"
        "time.sleep(60)\n";
    testing_support::writeFileBytes(dir.file("responder.py"), script);
    ChildProcess responder({testing_support::systemPython(), dir.file("responder.py"), dir.file("ready")},
                           dir.file("responder"));
    // The script writes this file only after registering the service, so the query cannot run
    // ahead of the registration. The line holds the address it announced.
    const std::string ip = network_test::waitForFile(dir.file("ready"), 15000);
    ASSERT_FALSE(ip.empty()) << responder.errors();
    std::string found;
    // Multicast datagrams may get lost, so one unanswered query does not fail the test yet.
    for (int attempt = 0; attempt < 3 && found.empty(); ++attempt)
        found = network::queryService("_corvantis-proc._tcp.local.", false, 3000);
    std::string expected = ip;
    // waitForFile() returns the text with its line end, which the lookup result does not have.
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r'))
        expected.pop_back();
    EXPECT_EQ(found, expected + ":5840") << responder.errors();
}

}  // namespace
