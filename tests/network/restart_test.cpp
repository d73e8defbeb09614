// The test server with its state in a SQLite file, killed and restarted while twenty workers run a batch of
// a thousand items.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/json_helpers.h"
#include "network/server_database.h"
#include "network/tcp_stream.h"
#include "server_fixture.h"

namespace {

using network_test::ChildProcess;
using network_test::LineClient;
using network_test::ServerProcess;
using Clock = std::chrono::steady_clock;

// Text that does not parse is recorded as a test failure, but the caller still gets a value back
// and goes on with it.
Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

using network_test::waitFor;

// Whether the item a record line names ("task queue region item") is completed in the exported batch: its
// region is completed or flags it, its queue is gone (processed), or it waits for its own child queue.
bool recordedItemCompleted(const Json::Value& batch, const std::string& line) {
    std::istringstream words(line);
    unsigned task = 0, queue = 0, region = 0, item = 0;
    // The four numbers are separated by blanks: "2 5 0 17" is item 17 in region 0 of queue 5 of
    // task 2.
    words >> task >> queue >> region >> item;
    for (const Json::Value& t : batch["tasks"]) {
        if (t["task_id"].asUInt() != task)
            continue;
        // A completed task settles the question for all its items, so its queues need no search.
        if (t["state"] == "completed")
            return true;
        // This search goes through all queues of the task before the item's own queue is looked
        // up. An item waiting for its child queue may not be flagged in its region yet, and then
        // the child's parent entry is the only evidence that it was accepted.
        for (const Json::Value& q : t["queues"]) {
            const Json::Value& parent = q["parent"];
            if (parent.isObject() && parent["queue_id"].asUInt() == queue && parent["region_id"].asUInt() == region &&
                parent["item_id"].asUInt() == item)
                return true;
        }
        for (const Json::Value& q : t["queues"]) {
            if (q["queue_id"].asUInt() != queue)
                continue;
            // Region and item serve as array positions here. A position the export does not have
            // reads as null in jsoncpp, which is neither "completed" nor 1, so such an item counts
            // as not completed.
            const Json::Value& r = q["regions"][region];
            return r["state"] == "completed" || r["items"][item].asInt() == 1;
        }
        return true;
    }
    // A task that is absent from the exported batch counts as lost, whereas a missing queue in a
    // known task counts as processed.
    return false;
}

// Runs in three stages on one batch: a kill while nothing runs, where the export must come back
// unchanged; four kills under load, where the records file tells what must have survived; and an
// orderly stop, after which the database file itself is queried.
TEST(ServerRestart, KilledServerResumesFromItsDatabase) {
    testing_support::TempDir dir;
    const std::string root = dir.file("share");
    const std::string file = dir.file("state.db");
    ASSERT_EQ(testing_support::runCommand("mkdir -p " + root).exit_code, 0);
    // Kept in a variable because each restart passes the same arguments again, so that the new
    // process opens the same database and records file.
    std::vector<std::string> args = {"--resume-workers", "--worker-timeout", "2", "--records", dir.file("records"),
                                     "--database", network::makeSqliteUrl(file, "")};
    auto server = std::make_unique<ServerProcess>(args);
    const int port = server->port();
    // The first server chose its own port. The later ones must listen on that same port, since the
    // workers were given the address once on their command line and are not started again.
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(port));
    std::unique_ptr<LineClient> client;
    const auto openClient = [&] {
        // The port is announced before the accept thread listens on it.
        network_test::waitFor([&] { return network::TcpStream().connect("127.0.0.1", port, false); }, 10000);
        client = std::make_unique<LineClient>(port);
    };
    openClient();

    Json::Value params(Json::objectValue);
    params["path"] = "proj";
    // A gives 200 items, B 100 plus 3 for each of them when it splits, and C 400: 200 + 100 + 300
    // + 400 = 1000.
    params["tasks"] = json("[{\"name\":\"A\",\"workitem_count\":200,\"params\":{\"sleep_ms\":20}},"
                           "{\"name\":\"B\",\"workitem_count\":100,\"params\":{\"sleep_ms\":20,\"split\":3}},"
                           "{\"name\":\"C\",\"workitem_count\":400,\"params\":{\"sleep_ms\":20}}]");
    const std::string batch = std::to_string(client->call("createBatch", params)["batch_id"].asUInt());
    const Json::Value byId = json("{\"batch_id\":" + batch + "}");
    // These processes outlive each restart of the server and have to find their way back to it.
    std::vector<std::unique_ptr<ChildProcess>> workers;
    for (int i = 0; i < 20; ++i)
        workers.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{NETWORK_WORKER_HARNESS, "--host", server->address(), "--root", root, "--inprocess"},
            dir.file("worker" + std::to_string(i))));
    const auto setPaused = [&](bool paused) {
        client->call("setBatchParams", json("{\"batch_id\":" + batch + ",\"paused\":" + (paused ? "true}" : "false}")));
    };
    const auto completed = [&] {
        std::uint64_t sum = 0;
        const Json::Value status = client->call("getBatchStatus", byId);
        for (const Json::Value& task : status["tasks"])
            sum += task["targets_completed"].asUInt64();
        return sum;
    };
    // Pausing does not end the items already handed out, so the assigned counts have to fall to
    // zero before the state stands still.
    const auto idle = [&] {
        const Json::Value status = client->call("getBatchStatus", byId);
        for (const Json::Value& task : status["tasks"])
            if (task["assigned"].asUInt64() != 0)
                return false;
        return true;
    };
    std::string previousErrors;
    const auto restart = [&](int signal) {
        // The connection belongs to the process about to end, so it is dropped first. The error
        // text is copied because the old process object is replaced below.
        client.reset();
        previousErrors = server->process().errors();
        server->process().signal(signal);
        // The old process has to be gone before the new one takes over its port and its database
        // file.
        server->process().waitExit(10000);
        server = std::make_unique<ServerProcess>(args);
        // A failed assertion in a lambda leaves the lambda, not the test, so the callers check
        // again that the server is alive.
        ASSERT_EQ(server->port(), port) << server->process().errors();
        openClient();
    };

    // Paused with no item running: the records before and after a kill are the same.
    setPaused(false);
    // More than 100 completed items put the kill in the middle of the batch, with finished, open
    // and split work in the database.
    ASSERT_TRUE(waitFor([&] { return completed() > 100; }, 30000))
        << server->process().errors();
    setPaused(true);
    ASSERT_TRUE(waitFor(idle, 20000));
    const Json::Value before = client->call("exportBatches")["batches"];
    restart(SIGKILL);
    ASSERT_TRUE(server->process().alive()) << server->process().errors();
    EXPECT_EQ(writeJsonCompact(client->call("exportBatches")["batches"]), writeJsonCompact(before));

    // Kills at random moments: whatever was accepted before a kill is completed after the restart.
    setPaused(false);
    // The fixed seed gives the same series of pauses in each run. Each pause lies between 700 and
    // 2199 ms.
    std::mt19937 random(11);
    for (int kill = 0; kill < 4; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + random() % 1500));
        // Read before the kill, so each line in it was written by the server that is about to die.
        // Items accepted between this read and the signal are not checked.
        const std::string accepted = network_test::readFile(dir.file("records"));
        restart(SIGKILL);
        ASSERT_TRUE(server->process().alive()) << server->process().errors();
        const Json::Value exported = client->call("exportBatches")["batches"][0];
        std::istringstream lines(accepted);
        std::string line;
        // The loop reports each lost item by itself. The assertion after it then stops the test
        // once, with the errors of both servers.
        std::size_t lost = 0;
        while (std::getline(lines, line))
            if (!recordedItemCompleted(exported, line)) {
                ++lost;
                ADD_FAILURE() << "not completed after restart " << kill << ": " << line;
            }
        ASSERT_EQ(lost, 0u) << "before the restart:\n"
                            << previousErrors << "\nafter it:\n"
                            << server->process().errors();
    }
    // The batch was last set to running before the first of these kills and is not resumed again,
    // so reaching the end also shows that this setting survived the restarts.
    ASSERT_TRUE(waitFor([&] { return client->call("getBatchStatus", byId)["state"] == "completed"; }, 120000))
        << writeJsonCompact(client->call("getBatchStatus", byId));
    const Json::Value status = client->call("getBatchStatus", byId);
    EXPECT_FALSE(status["failed"].asBool());
    for (const Json::Value& task : status["tasks"])
        EXPECT_EQ(task["targets_completed"], task["target_count"]) << writeJsonCompact(task);
    // Every item ran at least once (an item running at a kill may run twice).
    EXPECT_EQ(network_test::missingSoakMarkers(root + "/proj/markers"), "") << network_test::readFile(dir.file("records"));

    client.reset();
    // Unlike the kills above this signal lets the server end by itself, with exit code 0 expected.
    // The queries below then read a file that the server no longer has open.
    server->process().signal(SIGTERM);
    EXPECT_EQ(server->process().waitExit(10000), 0);
    const auto sql = [&](const std::string& statement) {
        // The statement stands in double quotes for the shell, so it may hold single quotes but no
        // double quotes.
        return testing_support::runCommand("sqlite3 '" + file + "' \"" + statement + "\"").output;
    };
    EXPECT_EQ(sql("SELECT metadata_value FROM metadata WHERE metadata_name = 'db_version'"), "10002\n");
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    // SQLite prints one row for each broken reference, so no output at all is the good result.
    EXPECT_EQ(sql("PRAGMA foreign_key_check"), "");
    // A completed batch keeps its task rows, but its queues and regions must have been removed.
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM queues) + (SELECT COUNT(*) FROM regions)"), "0\n");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM tasks WHERE task_state = 2 AND task_targets_completed = task_target_count"),
              "3\n");
}

}  // namespace
