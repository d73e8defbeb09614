// A processing worker for the tests: the library's cluster worker with a stub job runner in place of the
// task framework. The same program serves as its own child job process ("--worker --dispatch stdio").
//
// Stub tasks (task name, parameters):
//   "Marker"  writes <root>/<path>/markers/<task>_<parent>_<index>.<pid>.<n>; "sleep_ms" (default 0) with
//             progress on the way, "split" adds sub-task records {"name": <split_task>, "workitem_count": split,
//             "params": {"parent": index}}, "print_fd1" writes straight to descriptor 1, "fail_type" fails
//             with that error type. Tasks of other names listed in "markers" behave the same.
//   "Sleep"   writes <root>/<path>/pid.<index> with its process id, then reports progress for "sleep_ms".
// Any other name fails as an unknown task would.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_system.h"
#include "core/output_interceptor.h"
#include "network/cluster_worker.h"
#include "network/json_fields.h"

namespace {

std::atomic<int> markerCounter{0};

void onSignal(int) {
    if (network::ClusterWorker* worker = network::ClusterWorker::instance())
        worker->stop();
}

void sleepWithProgress(int milliseconds, const ProgressCallback& progress) {
    const int steps = milliseconds / 20 + 1;
    for (int i = 0; i < steps; ++i) {
        progress.progress(100.0 * i / steps);
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds / steps));
    }
    progress.progress(100);
}

bool runStub(network::DispatchClient* client, const std::shared_ptr<network::JobParams>& job,
             const ProgressCallback& progress) {
    const std::string folder = client->rootPath() + "/" + job->path;
    const Json::Value& params = job->task_params;
    const int sleepMs = network::readInt(params, "sleep_ms");
    if (job->task_name == "Sleep") {
        filesystem::createDirectories(folder);
        std::ofstream(folder + "/pid." + std::to_string(job->workitem_index)) << getpid() << "\n";
        progress.status("sleeping");
        sleepWithProgress(sleepMs, progress);
        return true;
    }
    if (job->task_name != "Marker" && job->task_name != "A" && job->task_name != "B" && job->task_name != "B2" &&
        job->task_name != "C")
        throw std::runtime_error("Can't create task: " + job->task_name);

    progress.status("working on " + job->task_name);
    std::cout << "item " << job->workitem_index << " of " << job->task_name << std::endl;
    if (network::readBool(params, "print_fd1")) {
        std::printf("plain text on descriptor 1\n");
        std::fflush(stdout);
        const char raw[] = "{\"not\": \"a protocol line\"\n";
        (void)!::write(1, raw, sizeof raw - 1);
    }
    if (sleepMs > 0)
        sleepWithProgress(sleepMs, progress);
    progress.checkAbort();

    const Json::Value& parent = network::jsonField(params, "parent");
    const std::string name = job->task_name + "_" + (parent.isNull() ? std::string("-") : parent.asString()) + "_" +
                             std::to_string(job->workitem_index);
    filesystem::createDirectories(folder + "/markers");
    std::ofstream(folder + "/markers/" + name + "." + std::to_string(getpid()) + "." +
                  std::to_string(markerCounter.fetch_add(1)))
        << "done\n";

    const std::string failType = network::readString(params, "fail_type");
    if (!failType.empty()) {
        job->error = std::make_shared<network::ErrorLog::Item>();
        job->error->type = failType;
        job->error->message = "stub failure";
        return false;
    }
    const std::uint64_t split = network::readUInt64(params, "split");
    if (split > 0) {
        NetworkTask record;
        record.name = network::readString(params, "split_task", "B2");
        record.params["parent"] = Json::UInt64(job->workitem_index);
        record.workitem_count = split;
        record.duration_ratio = 100;
        job->tasks.push_back(record);
    }
    job->memory_usage.bytes = 1000 + job->workitem_index;
    job->memory_usage.time = 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> hosts;
    std::string root;
    std::string dispatch;
    bool inProcess = false;
    bool allowScripts = false;
    bool verbose = false;
    int attempts = 100;
    int grace = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--host")
            hosts.push_back(next());
        else if (arg == "--root")
            root = next();
        else if (arg == "--dispatch")
            dispatch = next();
        else if (arg == "--inprocess")
            inProcess = true;
        else if (arg == "--allow-scripts")
            allowScripts = true;
        else if (arg == "--verbose")
            verbose = true;
        else if (arg == "--reconnect-attempts")
            attempts = std::stoi(next());
        else if (arg == "--grace")
            grace = std::stoi(next());
    }
    const bool stdio = dispatch == "stdio";
    if (hosts.empty())
        hosts.push_back("127.0.0.1");

    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    try {
        network::ClusterWorker worker(stdio, stdio || inProcess);
        network::DispatchClient& client = worker.client();
        const VersionNumber version{2, 3, 2, -1};
        client.setWorkerVersion(version);
        client.setClientVersion(version);
        client.setVerbose(verbose);
        client.setProgramPath(filesystem::executablePath());
        client.setJobRunner(runStub);
        client.setRootPath(root);
        client.setAllowScripts(allowScripts);
        client.setReconnectAttempts(attempts);
        client.setCpuEnabled(true);
        if (grace >= 0)
            client.setChildGracePeriod(grace);
        std::vector<std::string> childArgs = {"--root", root};
        if (allowScripts)
            childArgs.push_back("--allow-scripts");
        client.setChildArguments(childArgs);
        // Console output reaches the server as the worker mode arranges it; a child job process prints
        // nothing of its own to the terminal.
        OutputInterceptor captureOut;
        OutputInterceptor captureErr;
        captureOut.intercept(std::cout, !stdio, false);
        captureErr.intercept(std::cerr, !stdio, false);
        captureOut.connect(&worker, &network::ClusterWorker::onStdout);
        captureErr.connect(&worker, &network::ClusterWorker::onStderr);
        const bool ok = worker.run(hosts);
        captureOut.disconnect(&worker);
        captureErr.disconnect(&worker);
        std::cout.flush();
        return ok ? 0 : 1;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return 1;
    }
}
