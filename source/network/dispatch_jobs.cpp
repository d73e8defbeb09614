/*
 * Runs jobs on a separate thread while the caller of runJobs keeps reading server commands. A run
 * command starts the WorkerThread, which calls the job runner and then submits the result. The
 * runner reports through Progress, which hands the values to StatusThread, and that thread sends
 * changes about once a second. An abort travels the other way, as a flag that surfaces as an
 * exception at the runner's next progress report. The previous job has to be joined before status
 * and progress are reset for the next one.
 */
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "core/exceptions.h"
#include "core/osyncstream.h"
#include "core/thread.h"
#include "network/dispatch_client.h"
#include "network/json_fields.h"

namespace network {

namespace {

// Sleeps up to `milliseconds` in short steps, ending early once `stop` is set.
void sleepUnless(const std::atomic<bool>& stop, int milliseconds) {
    // The last step is cut to what is left: 250 ms is slept as 100, 100 and 50. A stop is noticed
    // after one step at the latest.
    for (int waited = 0; waited < milliseconds && !stop.load(); waited += 100)
        sleepMilliseconds(milliseconds - waited < 100 ? milliseconds - waited : 100);
}

}  // namespace

// Retries about once a second until the server takes the result. At least one attempt is made even
// if stop is already set; false means the result was given up.
bool DispatchClient::submitUntilDone(const Json::Value& result, const VersionNumber& serverVersion,
                                     const std::atomic<bool>& stop) {
    while (!submit(result, serverVersion)) {
        if (stop.load())
            return false;
        sleepUnless(stop, 1000);
        // Checked again so that a stop during the pause does not lead to another attempt.
        if (stop.load())
            return false;
    }
    return true;
}

// -- Progress ---------------------------------------------------------------------------------------------

void DispatchClient::Progress::progress(double percent) const {
    // Maps the percentage of a stage onto the range set for it: with range 20 to 60, 50 percent is
    // reported as 40. Throws if the job was aborted.
    double start, end;
    {
        // Both ends are copied under one lock, so they come from the same range() call.
        std::lock_guard<std::mutex> guard(mutex_);
        start = start_;
        end = end_;
    }
    status_->setProgress(start + (end - start) * percent / 100.0);
    checkAbort();
}

bool DispatchClient::Progress::range(double start, double end) const {
    std::lock_guard<std::mutex> guard(mutex_);
    start_ = start;
    end_ = end;
    return true;
}

void DispatchClient::Progress::status(const char* text) const {
    const std::string line = text ? text : "";
    osyncstream(std::cout) << line << "\n";
    status_->setStatus(line);
}

// Aborting is cooperative: a runner that neither reports progress nor calls this runs to its end.
// The exception, unless the runner catches it, ends up in WorkerThread::run and becomes a failed
// result.
void DispatchClient::Progress::checkAbort() const {
    if (aborted_.load())
        throw aborted("Aborted by user");
}

// Also drops an abort meant for the previous job, which would otherwise stop the next one at its
// first report.
void DispatchClient::Progress::reset() {
    range(0, 100);
    aborted_ = false;
}

// -- StatusThread -----------------------------------------------------------------------------------------

void DispatchClient::StatusThread::start() {
    // Cleared before the thread exists, or run() could see an earlier stop and return at once.
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void DispatchClient::StatusThread::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Current and last sent values are made equal, so nothing goes out for a new job until it reports
// something other than 0 or an empty status.
void DispatchClient::StatusThread::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_ = 0;
    lastSentProgress_ = 0;
    status_.clear();
    lastSentStatus_.clear();
    finished_ = false;
}

void DispatchClient::StatusThread::setProgress(double progress) {
    std::lock_guard<std::mutex> guard(mutex_);
    progress_ = progress;
}

void DispatchClient::StatusThread::setStatus(const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    status_ = text;
}

// From here run() picks up no further values until reset(); the job thread calls this just before
// it submits the result.
void DispatchClient::StatusThread::setFinished() {
    std::lock_guard<std::mutex> guard(mutex_);
    finished_ = true;
}

// Sends the latest values only. If progress goes 10, 12, 15 between two passes, the server just
// gets 15.
void DispatchClient::StatusThread::run() {
    while (!stop_.load()) {
        // Sent outside the lock, so that a report of the job thread never waits for the network.
        bool sendProgress = false, sendStatus = false;
        double progress = 0;
        std::string status;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!finished_ && progress_ != lastSentProgress_) {
                sendProgress = true;
                progress = progress_;
            }
            if (!finished_ && status_ != lastSentStatus_) {
                sendStatus = true;
                status = status_;
            }
        }
        // The last sent value changes only after a successful send, so a failed one is tried again
        // on the next pass.
        if (sendProgress && client_->setProgress(progress)) {
            std::lock_guard<std::mutex> guard(mutex_);
            // Stores the copy that was sent, not progress_, which may have moved on during the
            // call; the difference triggers the next send.
            lastSentProgress_ = progress;
        }
        if (sendStatus && client_->setStatus(status)) {
            std::lock_guard<std::mutex> guard(mutex_);
            lastSentStatus_ = status;
        }
        client_->flushResourceUsage();
        sleepUnless(stop_, 1000);
    }
}

// -- WorkerThread -----------------------------------------------------------------------------------------

void DispatchClient::WorkerThread::start(const std::shared_ptr<JobParams>& job, const Json::Value& refusal) {
    // Assigning to a std::thread that is still joinable terminates the program, and the old thread
    // reads the members replaced below.
    join();
    job_ = job;
    refusal_ = refusal;
    stop_ = false;
    // Set before the thread starts, so that isRunning() cannot report an idle worker right after
    // start().
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void DispatchClient::WorkerThread::join() {
    if (thread_.joinable())
        thread_.join();
}

// A refusal, a missing job runner and an exception all end as an error in the job, so that each of
// them reaches the server as a failed result.
void DispatchClient::WorkerThread::run() {
    const auto started = std::chrono::steady_clock::now();
    bool success = false;
    const auto fail = [this](const std::string& type, const std::string& message) {
        auto item = std::make_shared<ErrorLog::Item>();
        item->type = type;
        item->message = message;
        job_->error = item;
    };
    // An exception that leaves a thread function terminates the process, hence the catch-all below
    // as well.
    try {
        if (!refusal_.isNull())
            fail(refusal_["type"].asString(), refusal_["message"].asString());
        else if (!client_->jobRunner_)
            throw std::runtime_error("No job runner");
        else
            success = client_->jobRunner_(client_, job_, *progress_);
    } catch (const std::exception& error) {
        fail("generic-error", error.what());
        success = false;
    } catch (...) {
        fail("generic-error", "Unexpected error");
        success = false;
    }
    status_->setFinished();

    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (elapsed < 0)
        elapsed = 0;
    if (success)
        osyncstream(std::cout) << "processing finished in " << elapsed << " sec\n";
    else
        osyncstream(std::cerr) << "processing failed in " << elapsed << " sec\n";

    client_->submitUntilDone(makeJobResult(*job_, success), client_->serverVersion(), stop_);
    // Cleared only after the submission has succeeded or been given up; runJobs waits for this
    // before it obeys a quit.
    running_ = false;
}

// -- The in-process command loop ----------------------------------------------------------------------------

std::shared_ptr<JobParams> DispatchClient::parseRun(const Json::Value& params) const {
    const Json::Value& path = jsonField(params, "path");
    const Json::Value& task = jsonField(params, "task");
    // Path and task are required, and null tells the caller that the command is malformed.
    if (path.isNull() || task.isNull() || !path.isString() || !task.isObject())
        return nullptr;
    auto job = std::make_shared<JobParams>();
    job->path = path.asString();
    job->target = params["target"];
    job->task_name = readString(task, "name");
    job->task_params = task["params"];
    if (task.isMember("subtask")) {
        const Json::Value& subtask = task["subtask"];
        job->subtask_name = readString(subtask, "name");
        job->subtask_params = jsonField(subtask, "params");
    }
    job->workitem_index = readUInt64(params, "workitem_index");
    job->workitem_count = readUInt64(params, "workitem_count");
    job->processing_time = readDouble(params, "processing_time");
    job->memory_usage = memoryUsageFromJson(params["memory_usage"], true);
    job->timer.start();
    return job;
}

// Returns false after a quit and true when the connection is lost for good.
bool DispatchClient::runJobs() {
    // Declared before the objects that keep pointers to it, so it is destroyed after them.
    StatusThread status(this);
    status.start();
    Progress progress(&status);
    progress.reset();
    WorkerThread worker(this, &progress, &status);
    const int attempts = reconnectAttempts_;
    int remaining = attempts;
    bool quit = false;
    bool result = false;
    quitRequested_ = false;

    for (;;) {
        const Json::Value command = receive(1000);
        if (command.isNull()) {
            if (isOpen()) {
                sleepMilliseconds(100);
            } else if (remaining < 1 || !canReconnect()) {
                // The abort ends the job, and the stop request ends the submission retries;
                // without the latter, the join below could wait forever for a server that is gone.
                progress.abort();
                worker.requestStop();
                result = true;
                break;
            } else {
                // Counted down before printing: with 3 attempts, the first line says 1/3. A
                // successful registration restores the full count.
                --remaining;
                closeConnection();
                osyncstream(std::cout) << "trying to reconnect (attempt " << attempts - remaining << "/" << attempts
                                       << ")\n";
                if (reRegister(worker.isRunning() ? StateInProgress : StateReady))
                    remaining = attempts;
                else
                    sleepMilliseconds(1000);
            }
        } else {
            // A malformed command yields an empty name, which matches no branch and is ignored.
            const std::string method = command.isObject() && command["method"].isString()
                                           ? command["method"].asString()
                                           : std::string();
            const Json::Value& params = jsonField(command, "params");
            if (method == "run") {
                if (!quit) {
                    // Waits until the previous job has also dealt with its result, since both jobs
                    // share status and progress.
                    worker.join();
                    std::shared_ptr<JobParams> job;
                    try {
                        job = parseRun(params);
                    } catch (const std::exception&) {
                        job = nullptr;
                    }
                    if (!job) {
                        osyncstream(std::cerr) << "Parse error\n";
                    } else {
                        status.reset();
                        progress.reset();
                        // A refused job goes through the job thread like any failure, so that the server
                        // gets its result and the item does not hang.
                        worker.start(job, refuseJob(params));
                    }
                }
            } else if (method == "abort") {
                progress.abort();
            } else if (method == "quit") {
                progress.abort();
                // Only noted here; the loop keeps receiving until the worker is done, so the
                // aborted job can still submit its result.
                quit = true;
            } else if (method == "terminate") {
                // The server wants this process gone at once, with nothing submitted.
                std::cout.flush();
                ::_exit(0);
            } else if (method == "setParams") {
                applySettings(params, true);
            }
        }
        if (quit && !worker.isRunning()) {
            result = false;
            break;
        }
        // Taken and cleared in one step, then handled like a quit command; the loop ends on a
        // later pass.
        if (quitRequested_.exchange(false)) {
            quit = true;
            progress.abort();
        }
    }
    // The status thread is stopped last, because the job thread uses it until it has finished.
    worker.join();
    status.stop();
    return result;
}

}  // namespace network
