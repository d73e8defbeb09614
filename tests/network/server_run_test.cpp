// The model behind the test server, driven by worker harness processes on loopback.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/json_helpers.h"
#include "network/message_connection.h"
#include "network/tcp_stream.h"
#include "server_fixture.h"

namespace {

using network_test::ChildProcess;
using network_test::ServerProcess;
using Clock = std::chrono::steady_clock;

using Client = network_test::LineClient;

// Parse errors are recorded with the offending text and do not stop the test.
Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

// The number n goes into the name of the worker's output files, which lie beside the root folder.
// That path passes through the root, so the folder must exist before a worker is started.
std::unique_ptr<ChildProcess> startWorker(const ServerProcess& server, const std::string& root, int n) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{NETWORK_WORKER_HARNESS, "--host", server.address(), "--root", root, "--inprocess"},
        root + "/../worker" + std::to_string(n));
}

using network_test::waitFor;

// Kills a worker about every 1.5 seconds while the batch runs and puts a new one in its place. An
// item may then run more than once, but its result must be accepted once, which is why the records
// and the markers are checked separately.
TEST(ServerRun, ThousandItemsSurviveKilledWorkers) {
    testing_support::TempDir dir;
    const std::string root = dir.file("share");
    ASSERT_TRUE(testing_support::runCommand("mkdir -p " + root).exit_code == 0);
    ServerProcess server({"--resume-workers", "--worker-timeout", "2", "--records", dir.file("records")});
    Client client(server.port());

    Json::Value params(Json::objectValue);
    params["path"] = "proj";
    // With B split in three this makes 200 + 100 + 300 + 400 = 1000 items, the number expected in
    // the checks below.
    params["tasks"] = json("[{\"name\":\"A\",\"workitem_count\":200,\"params\":{\"sleep_ms\":20}},"
                           "{\"name\":\"B\",\"workitem_count\":100,\"params\":{\"sleep_ms\":20,\"split\":3}},"
                           "{\"name\":\"C\",\"workitem_count\":400,\"params\":{\"sleep_ms\":20}}]");
    const std::uint32_t batch = client.call("createBatch", params)["batch_id"].asUInt();

    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int i = 0; i < 20; ++i)
        workers.push_back(startWorker(server, root, i));
    // A new batch starts paused, so the items wait until the twenty workers have been launched.
    client.call("setBatchParams", json("{\"batch_id\":" + std::to_string(batch) + ",\"paused\":false}"));

    // A fixed seed makes the order of the victims repeatable, though not the item each one holds
    // when it dies.
    std::mt19937 random(7);
    // Replacements are numbered from 20 on, so they do not write over the output files of earlier
    // workers.
    int started = int(workers.size());
    int kills = 0;
    auto lastKill = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(90);
    Json::Value status;
    for (;;) {
        // Fetched before the exit test, so the checks after the loop see the status that ended it.
        // When the 90 seconds run out, the assertion prints that last status.
        status = client.call("getBatchStatus", json("{\"batch_id\":" + std::to_string(batch) + "}"));
        if (status["state"] == "completed" || Clock::now() > deadline)
            break;
        if (Clock::now() - lastKill > std::chrono::milliseconds(1500)) {
            const std::size_t victim = random() % workers.size();
            workers[victim]->signal(SIGKILL);
            // The new worker takes the slot of the old one, which keeps the number of workers at
            // twenty.
            workers[victim] = startWorker(server, root, started++);
            ++kills;
            lastKill = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status["state"], "completed") << writeJsonCompact(status);
    EXPECT_FALSE(status["failed"].asBool());
    // Needs at least three kills, so a batch that finished too early to be disturbed does not
    // pass.
    EXPECT_GT(kills, 2);
    for (const Json::Value& task : status["tasks"])
        EXPECT_EQ(task["targets_completed"], task["target_count"]) << writeJsonCompact(task);

    // Every item was accepted exactly once.
    std::istringstream records(network_test::readFile(dir.file("records")));
    std::set<std::string> keys;
    std::string line;
    std::size_t accepted = 0;
    while (std::getline(records, line)) {
        ++accepted;
        // A record line identifies its item, so a line that is already in the set means a second
        // accepted result for the same item.
        EXPECT_TRUE(keys.insert(line).second) << "accepted twice: " << line;
    }
    EXPECT_EQ(accepted, 1000u);
    // The server's own output is a second count of the same events and has to agree with the
    // records file.
    std::size_t finishedLines = 0;
    std::istringstream output(server.process().output());
    while (std::getline(output, line))
        if (line.find("] finished #") != std::string::npos)
            ++finishedLines;
    EXPECT_EQ(finishedLines, 1000u);

    // And every item ran at least once on the shared folder.
    EXPECT_EQ(network_test::missingSoakMarkers(root + "/proj/markers"), "");
}

// One of eight items is held by a worker that is stopped but not dead. Two other workers must
// finish the remaining seven, and the last one completes after the stopped worker is let go on.
TEST(ServerRun, StoppedWorkerDelaysOnlyItsOwnItem) {
    testing_support::TempDir dir;
    const std::string root = dir.file("share");
    ASSERT_TRUE(testing_support::runCommand("mkdir -p " + root).exit_code == 0);
    ServerProcess server({"--resume-workers"});
    Client client(server.port());
    Json::Value params(Json::objectValue);
    params["path"] = "proj";
    params["tasks"] = json("[{\"name\":\"Marker\",\"workitem_count\":8,\"params\":{\"sleep_ms\":1500}}]");
    const std::string batch = std::to_string(client.call("createBatch", params)["batch_id"].asUInt());

    auto stopped = startWorker(server, root, 0);
    // This worker has to be the only one registered, because the next wait looks at entry 0 of the
    // list.
    ASSERT_TRUE(waitFor([&] { return client.call("getWorkerList").size() == 1; }, 10000));
    client.call("setBatchParams", json("{\"batch_id\":" + batch + ",\"paused\":false}"));
    // The worker must hold an item before it is stopped. An item sleeps 1500 ms and the state is
    // polled every 100 ms, which leaves time to stop it in the middle.
    ASSERT_TRUE(waitFor([&] { return client.call("getWorkerList")[0]["state"] == "inprogress"; }, 10000));
    stopped->signal(SIGSTOP);

    std::vector<std::unique_ptr<ChildProcess>> others;
    for (int i = 1; i <= 2; ++i)
        others.push_back(startWorker(server, root, i));
    const auto status = [&] { return client.call("getBatchStatus", json("{\"batch_id\":" + batch + "}")); };
    // Seven is the eight items less the one held. Two workers need four rounds of 1.5 seconds for
    // them, so at least 6 seconds.
    ASSERT_TRUE(waitFor([&] { return status()["tasks"][0]["targets_completed"].asInt() == 7; }, 30000))
        << writeJsonCompact(status());
    // The server answers at once although a worker holds an item and no longer answers; the bound leaves room
    // for a machine busy with other tests.
    const auto before = Clock::now();
    EXPECT_EQ(status()["state"], "inprogress");
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));

    stopped->signal(SIGCONT);
    EXPECT_TRUE(waitFor([&] { return status()["state"] == "completed"; }, 20000)) << writeJsonCompact(status());
}

// Has Python's own json and uuid modules read the server's answers, so the formats are judged by a
// reader other than the code under test.
TEST(ServerRun, ExportsAndIdentitiesReadByPython) {
    testing_support::TempDir dir;
    ServerProcess server;
    Client client(server.port());
    Json::Value params(Json::objectValue);
    params["path"] = "proj";
    // The batch is never resumed, so it has to be exported as paused, and the worker below does no
    // more than register.
    params["tasks"] = json("[{\"name\":\"Marker\",\"workitem_count\":2}]");
    client.call("createBatch", params);
    auto worker = startWorker(server, dir.path(), 0);
    ASSERT_TRUE(waitFor([&] { return client.call("getWorkerList").size() == 1; }, 10000));

    Json::Value all(Json::objectValue);
    all["export"] = client.call("exportBatches");
    all["server"] = client.call("getServerInfo");
    all["workers"] = client.call("getWorkerList");
    testing_support::writeFileBytes(dir.file("export.json"), writeJsonCompact(all));
    // The script collects one batch, one server and one worker identity, which gives the count of
    // 3. For the flags, get returns None when a key is absent, so the list names just those
    // written out as false.
    const std::string script =
        "import json, uuid, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "batches = d['export']['batches']\n"
        "ids = [b['uuid'] for b in batches] + [d['server']['uuid']] + [w['uuid'] for w in d['workers']]\n"
        "ok = all(uuid.UUID(s).version == 4 and uuid.UUID(s).variant == uuid.RFC_4122 for s in ids)\n"
        "false = [k for b in batches for k in ('paused', 'aborted', 'failed') if b.get(k) is False]\n"
        "print(json.dumps({'versions': [b['version'] for b in batches], 'uuids_ok': ok, 'count': len(ids),\n"
        "                  'false_flags': false, 'paused': batches[0].get('paused')}))\n";
    testing_support::writeFileBytes(dir.file("check.py"), script);
    const testing_support::CommandResult result = testing_support::runCommand(
        std::string(testing_support::systemPython()) + " " + dir.file("check.py") + " " + dir.file("export.json"));
    const Json::Value checked = json(result.output);
    EXPECT_EQ(checked["versions"][0], "2.3.2");
    EXPECT_TRUE(checked["uuids_ok"].asBool());
    EXPECT_EQ(checked["count"], 3);
    // A flag that does not hold has to be left out of the export instead of being written as
    // false.
    EXPECT_TRUE(checked["false_flags"].empty());
    EXPECT_TRUE(checked["paused"].asBool());
}

}  // namespace
