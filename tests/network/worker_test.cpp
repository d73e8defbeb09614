/*
 * Runs a worker against a scripted server in Python and judges it mainly by the messages that
 * server has logged. WorkerRun starts the server in a given scenario, waits for its port file and
 * then starts the worker on the same folder. Most tests wait for the worker to exit with 0 before
 * they read the log, since the number of results is final then. The parameterized tests run each
 * scenario twice, with the job inside the worker process and in a child of it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/json_helpers.h"
#include "support/test_support.h"

namespace {

using network_test::ChildProcess;
using network_test::readFile;
using network_test::waitForFile;
using network_test::waitForText;

// The fake server and a worker harness pointed at it.
class WorkerRun {
public:
    WorkerRun(const std::string& scenario, const std::vector<std::string>& workerArgs, bool viaProxy = false,
              const std::string& name = "corvantis", const std::string& version = "2.3.2") {
        server_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{testing_support::systemPython(), NETWORK_TEST_SCRIPTS "/fake_dispatch_server.py",
                                     dir_.path(), scenario, name, version},
            dir_.file("server"));
        // Through the proxy the worker gets another port to connect to, which allows a connection
        // to be cut while the server itself keeps running.
        const std::string port = waitForFile(dir_.file(viaProxy ? "proxy_port" : "port"), 15000);
        EXPECT_FALSE(port.empty()) << server_->errors();
        std::vector<std::string> argv = {NETWORK_WORKER_HARNESS, "--host", "127.0.0.1:" + std::to_string(std::stoi(port)),
                                         "--root", dir_.path()};
        argv.insert(argv.end(), workerArgs.begin(), workerArgs.end());
        worker_ = std::make_unique<ChildProcess>(argv, dir_.file("worker"));
    }

    ChildProcess& worker() { return *worker_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // The messages the server received, in order.
    std::vector<Json::Value> messages() const {
        std::vector<Json::Value> out;
        // The log is read from disk on each call, so repeated calls see messages that have arrived
        // in the meantime.
        std::istringstream lines(readFile(dir_.file("log")));
        std::string line;
        while (std::getline(lines, line)) {
            Json::Value value;
            // Lines that do not parse are skipped, such as a last line that is still being
            // written.
            if (tryParseJson(line, value))
                out.push_back(value);
        }
        return out;
    }
    // Returns the whole log entries, not just the messages, so a test can also look at the
    // connection number stored beside "msg".
    std::vector<Json::Value> withMethod(const std::string& method) const {
        std::vector<Json::Value> out;
        for (const Json::Value& entry : messages())
            if (entry["msg"]["method"] == method)
                out.push_back(entry);
        return out;
    }
    std::string diagnostics() { return worker_->output() + worker_->errors() + server_->errors(); }

private:
    // Declared first and so destroyed last: the folder outlives the two processes that write into
    // it.
    testing_support::TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> worker_;
};

TEST(Worker, RefusesForeignServers) {
    // Each case has one wrong value, a foreign name with a good version or the right name with an
    // old version, so the two checks are tested apart.
    struct Case {
        const char* name;
        const char* version;
        const char* message;
    } cases[] = {{"x", "2.3.2", "Unsupported server name: x."},
                 {"corvantis", "2.0.9", "Unsupported server version: Only server version 2.1 or higher are supported."}};
    for (const Case& c : cases) {
        WorkerRun run("refuse", {"--inprocess"}, false, c.name, c.version);
        // The message is awaited in the error file instead of waiting for an exit. The log must
        // then hold no registration, because the worker has to refuse before it registers.
        EXPECT_TRUE(waitForText(run.file("worker.err"), c.message, 15000)) << run.diagnostics();
        EXPECT_TRUE(run.withMethod("registerWorker").empty());
    }
}

// The parameter is true for a job run inside the worker process and false for one run in a child
// process, which is what the worker does without the argument.
class WorkerModes : public testing::TestWithParam<bool> {
protected:
    std::vector<std::string> modeArgs() const {
        return GetParam() ? std::vector<std::string>{"--inprocess"} : std::vector<std::string>{};
    }
};

TEST_P(WorkerModes, RunsAnItemAndReportsOnIt) {
    WorkerRun run("run", modeArgs());
    ASSERT_EQ(run.worker().waitExit(30000), 0) << run.diagnostics();
    // At least one message of each kind is required, since their number depends on timing. The
    // result, in contrast, must be sent exactly once.
    for (const char* method : {"setProgress", "setStatus", "appendOutput", "appendResourceUsage"})
        EXPECT_FALSE(run.withMethod(method).empty()) << method << "\n" << run.diagnostics();
    const auto submits = run.withMethod("submit");
    ASSERT_EQ(submits.size(), 1u) << run.diagnostics();
    const Json::Value& result = submits[0]["msg"]["params"];
    EXPECT_TRUE(result["success"].asBool()) << writeJsonCompact(result);
    EXPECT_EQ(result["memory_usage"]["bytes"], 1000);
    // The worker may be gone before the server has written down its last message.
    for (int wait = 0; wait < 100 && run.withMethod("disconnect").empty(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(run.withMethod("disconnect").size(), 1u);
    EXPECT_TRUE(testing_support::pathExists(run.file("proj/markers")));

    // Reports come before the result; the registration names the worker and its state.
    const auto all = run.messages();
    // Here 0 means that no progress has been seen yet, so the first progress message is the one
    // kept. With a registration at 0, progress at 3 and 5 and the result at 9, the test compares 3
    // with 9.
    std::size_t submitAt = 0, progressAt = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i]["msg"]["method"] == "submit")
            submitAt = i;
        if (all[i]["msg"]["method"] == "setProgress" && progressAt == 0)
            progressAt = i;
    }
    EXPECT_LT(progressAt, submitAt);
    const Json::Value registration = run.withMethod("registerWorker").at(0)["msg"];
    EXPECT_EQ(registration["params"]["state"], "ready");
    EXPECT_EQ(registration["params"]["version"], "2.3.2");
    EXPECT_EQ(registration["client"]["version"], "2.3.2");
}

// An aborted item still ends with one result, marked as failed, and the worker itself exits
// normally.
TEST_P(WorkerModes, AbortStopsTheItem) {
    WorkerRun run("abort", modeArgs());
    ASSERT_EQ(run.worker().waitExit(30000), 0) << run.diagnostics();
    const auto submits = run.withMethod("submit");
    ASSERT_EQ(submits.size(), 1u) << run.diagnostics();
    const Json::Value& result = submits[0]["msg"]["params"];
    EXPECT_FALSE(result["success"].asBool());
    EXPECT_EQ(result["error"]["message"], "Aborted by user");
    EXPECT_EQ(result["error"]["type"], "generic-error");
}

// The server sends two items that must be refused, first one with script code and then one with a
// path leading out of the root. Each gets its own failed result, in that order, and the worker
// goes on after the first.
TEST_P(WorkerModes, RefusesScriptsAndPathsOutsideTheRoot) {
    WorkerRun run("refused", modeArgs());
    ASSERT_EQ(run.worker().waitExit(30000), 0) << run.diagnostics();
    const auto submits = run.withMethod("submit");
    ASSERT_EQ(submits.size(), 2u) << run.diagnostics();
    EXPECT_EQ(submits[0]["msg"]["params"]["error"]["type"], "generic-error");
    EXPECT_EQ(submits[0]["msg"]["params"]["error"]["message"], "Running script code is not allowed on this worker");
    EXPECT_EQ(submits[1]["msg"]["params"]["error"]["type"], "invalid-operation");
    EXPECT_EQ(submits[1]["msg"]["params"]["error"]["message"], "Invalid project path: ../x");
    EXPECT_FALSE(testing_support::pathExists(run.file("x")));
}

// The names replace the plain index in the test names, so a failure shows in which mode it
// happened.
INSTANTIATE_TEST_SUITE_P(InProcessAndChild, WorkerModes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "InProcess" : "Child"; });

TEST(Worker, KilledChildIsReportedAsTerminated) {
    WorkerRun run("kill", {});
    // The job leaves its process number in this file, which also shows that it has started.
    const std::string pid = waitForFile(run.file("proj/pid.0"), 20000);
    ASSERT_FALSE(pid.empty()) << run.diagnostics();
    // The number must differ from the worker's own. Otherwise the job would not be in a child, and
    // the signal below would end the worker under test.
    ASSERT_NE(std::stoi(pid), run.worker().pid());
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    // The loss of the child must not take the worker down: it still reports one failed result and
    // exits with 0.
    ASSERT_EQ(run.worker().waitExit(30000), 0) << run.diagnostics();
    const auto submits = run.withMethod("submit");
    ASSERT_EQ(submits.size(), 1u) << run.diagnostics();
    EXPECT_EQ(submits[0]["msg"]["params"]["error"]["type"], "process-terminated");
    EXPECT_EQ(submits[0]["msg"]["params"]["error"]["message"], "Unexpected process termination");
}

// Connects through the proxy, where the connection is cut during the item. The worker has to
// register again and deliver the result of the same item without starting over as a new worker.
TEST(Worker, ReconnectsInPlaceWhenTheConnectionIsCut) {
    WorkerRun run("reconnect", {"--inprocess"}, true);
    ASSERT_EQ(run.worker().waitExit(40000), 0) << run.diagnostics();
    EXPECT_NE(run.worker().output().find("trying to reconnect (attempt 1/100)"), std::string::npos)
        << run.diagnostics();
    const auto registrations = run.withMethod("registerWorker");
    ASSERT_EQ(registrations.size(), 2u) << run.diagnostics();
    // The second registration carries the identity given earlier and the state "inprogress", which
    // tells the server that the item is still being worked on.
    EXPECT_EQ(registrations[1]["msg"]["params"]["uuid"], "worker-uuid-1");
    EXPECT_EQ(registrations[1]["msg"]["params"]["state"], "inprogress");
    const auto submits = run.withMethod("submit");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_TRUE(submits[0]["msg"]["params"]["success"].asBool());
    // The number of the connection shows that the result came in after the cut and not over the
    // first connection.
    EXPECT_GE(submits[0]["conn"].asInt(), 2);
}

// A Python driver talks to the harness over its standard streams and sums up what it has read.
// Output printed by the job must not get in between the protocol lines.
TEST(Worker, ChildChannelCarriesOnlyProtocolLines) {
    testing_support::TempDir dir;
    const testing_support::CommandResult result = testing_support::runCommand(
        std::string(testing_support::systemPython()) + " " NETWORK_TEST_SCRIPTS "/stdio_driver.py " NETWORK_WORKER_HARNESS
        " " + dir.path());
    Json::Value summary;
    ASSERT_TRUE(tryParseJson(result.output, summary)) << result.output;
    EXPECT_EQ(summary["status"], 0) << summary["stderr"].asString();
    EXPECT_TRUE(summary["bad"].empty()) << writeJsonCompact(summary["bad"]);
    // Makes sure that enough lines were read, because an empty list of bad lines would prove
    // nothing if the child had stayed silent.
    EXPECT_GT(summary["lines"].asInt(), 3);
    EXPECT_TRUE(summary["submit"]["success"].asBool());
    // What the job printed on descriptor 1 went to standard error instead.
    EXPECT_NE(summary["stderr"].asString().find("plain text on descriptor 1"), std::string::npos);
}

}  // namespace
