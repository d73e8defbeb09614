#pragma once

// The worker side of the processing protocol: the worker's configuration and identity, the acceptance check
// of the server, registration, the reports a worker sends while a job runs, and the two command loops that
// run jobs in this process or in child copies of the program.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/progress_callback.h"
#include "core/version_number.h"
#include "network/job_params.h"
#include "network/message_connection.h"
#include "network/protocol_records.h"

namespace network {

class Process;

// {"success": ...} with "error", "memory_usage" and "tasks" when the job has them.
Json::Value makeJobResult(const JobParams& job, bool success);

class DispatchClient : public MessageConnection {
public:
    // Runs one job; may throw. Reads the root path, GPU mask and CPU flag from the client.
    using JobRunner = std::function<bool(DispatchClient* client, const std::shared_ptr<JobParams>& job,
                                         const ProgressCallback& progress)>;

    class StatusThread;

    // The progress callback handed to the job runner: reports through the status thread and stops the job
    // at its next check once aborted.
    class Progress : public ProgressCallback {
    public:
        explicit Progress(StatusThread* status) : status_(status) {}
        using ProgressCallback::status;
        void progress(double percent) const override;
        bool range(double start, double end) const override;
        void status(const char* text) const override;
        void checkAbort() const override;

        void reset();
        void abort() { aborted_ = true; }
        bool isAborted() const { return aborted_.load(); }

    private:
        StatusThread* status_;
        mutable std::mutex mutex_;
        mutable double start_ = 0;
        mutable double end_ = 100;
        std::atomic<bool> aborted_{false};
    };

    // Sends the job's progress and status about once a second, and a resource sample every pass.
    class StatusThread {
    public:
        explicit StatusThread(DispatchClient* client) : client_(client) {}
        ~StatusThread() { stop(); }
        void start();
        void stop();
        void reset();
        void setProgress(double progress);
        void setStatus(const std::string& text);
        void setFinished();

    private:
        void run();

        DispatchClient* client_;
        std::thread thread_;
        std::mutex mutex_;
        std::string status_;
        double progress_ = 0;
        bool finished_ = false;
        double lastSentProgress_ = 0;
        std::string lastSentStatus_;
        std::atomic<bool> stop_{false};
    };

    // Runs one job on its own thread and submits the result.
    class WorkerThread {
    public:
        WorkerThread(DispatchClient* client, Progress* progress, StatusThread* status)
            : client_(client), progress_(progress), status_(status) {}
        ~WorkerThread() { join(); }
        // A `refusal` (an error object) fails the job without running it.
        void start(const std::shared_ptr<JobParams>& job, const Json::Value& refusal);
        void join();
        void requestStop() { stop_ = true; }
        bool isRunning() const { return running_.load(); }

    private:
        void run();

        DispatchClient* client_;
        Progress* progress_;
        StatusThread* status_;
        std::shared_ptr<JobParams> job_;
        Json::Value refusal_;
        std::thread thread_;
        std::atomic<bool> stop_{false};
        std::atomic<bool> running_{false};
    };

    // Relays one child job process: answers its version check and registration, forwards its reports and
    // submits its result, or a failure when it ended without one.
    class ProcessThread {
    public:
        ProcessThread(DispatchClient* client, MessageConnection* child, Process* process)
            : client_(client), child_(child), process_(process) {}
        ~ProcessThread() { join(); }
        // `preset`, when not null, is submitted in place of running a child.
        void start(const Json::Value& preset);
        void join();
        void requestStop() { stop_ = true; }
        bool isRunning() const { return running_.load(); }
        bool childRegistered() const { return registered_.load(); }

    private:
        void run();

        DispatchClient* client_;
        MessageConnection* child_;
        Process* process_;
        Json::Value preset_;
        VersionNumber serverVersion_;
        std::string serverName_;
        std::thread thread_;
        std::atomic<bool> stop_{false};
        std::atomic<bool> running_{false};
        std::atomic<bool> registered_{false};
    };

    // Queues a child's standard error as output of type 1.
    class ErrorThread {
    public:
        ErrorThread(DispatchClient* client, Process* process) : client_(client), process_(process) {}
        ~ErrorThread() { join(); }
        void start();
        void join();
        // Ends the thread once the pipe has nothing more to give.
        void requestStop() { stop_ = true; }

    private:
        DispatchClient* client_;
        Process* process_;
        std::thread thread_;
        std::atomic<bool> stop_{false};
    };

    explicit DispatchClient(IOStream* stream = nullptr);
    ~DispatchClient() override;

    void setClientVersion(const VersionNumber& version) { clientVersion_ = version; }
    void setWorkerVersion(const VersionNumber& version) { workerVersion_ = version; }
    void setProgramPath(const std::string& path) { programPath_ = path; }
    void setChildArguments(const std::vector<std::string>& args) { childArguments_ = args; }
    void setPriority(int priority) { priority_ = priority; }
    void setCapability(int capability) { capability_ = capability; }
    void setReconnectAttempts(int attempts) { reconnectAttempts_ = attempts; }
    void setJobRunner(JobRunner runner) { jobRunner_ = std::move(runner); }
    // Jobs of the script task with inline code run only when this is set.
    void setAllowScripts(bool allow) { allowScripts_ = allow; }
    bool allowScripts() const { return allowScripts_.load(); }
    // A child job process that does not end this long after "abort" or "quit" is killed.
    void setChildGracePeriod(int milliseconds) { childGraceMs_ = milliseconds; }
    // How long registration, the version check and a submit wait for the server's reply.
    void setReplyTimeout(int milliseconds) { replyTimeoutMs_ = milliseconds; }

    // The storage root of this worker; jobs and the server's "setParams" stay inside it.
    void setRootPath(const std::string& path);
    std::string rootPath() const;
    void setGpuMask(std::uint32_t mask) { gpuMask_ = mask; }
    std::uint32_t gpuMask() const { return gpuMask_.load(); }
    void setCpuEnabled(bool enabled) { cpuEnabled_ = enabled; }
    bool cpuEnabled() const { return cpuEnabled_.load(); }

    std::string uuid() const;
    VersionNumber serverVersion() const;
    std::string serverName() const;
    bool isRegistered() const { return registered_.load(); }

    Json::Value clientInfo() const;
    bool getServerVersion(std::string& name, VersionNumber& version);
    void collectHostInfo();
    bool checkServer();
    bool registerWorker(int state);
    bool reRegister(int state);
    bool canReconnect() const;
    void closeConnection();
    bool isOpen() const;

    bool sendIfRegistered(const Json::Value& message);
    bool setProgress(double percent);
    bool setStatus(const std::string& text);
    void appendOutput(const std::string& text, int type);
    void flushResourceUsage();
    bool submit(const Json::Value& result, const VersionNumber& serverVersion);
    // Submits again each second until it goes through; false when `stop` was set first.
    bool submitUntilDone(const Json::Value& result, const VersionNumber& serverVersion, const std::atomic<bool>& stop);
    bool disconnect();
    void requestQuit() { quitRequested_ = true; }
    bool quitRequested() const { return quitRequested_.load(); }

    // Returns true when the connection is gone for good, false when told to quit.
    bool runJobs();
    bool runProcess();

    // Why a job may not run here, as the error it fails with; null when it may.
    Json::Value refuseJob(const Json::Value& runParams) const;

private:
    bool exchangeRegistration(Json::Value params);
    void applySettings(const Json::Value& params, bool withRootPath);
    std::shared_ptr<JobParams> parseRun(const Json::Value& params) const;
    int takeRequestId() { return nextRequestId_.fetch_add(1); }

    std::atomic<bool> registered_{false};
    std::atomic<int> nextRequestId_{1};
    mutable std::mutex stateMutex_;  // the texts and versions below
    std::string uuid_;
    VersionNumber clientVersion_;
    std::string programPath_;
    std::vector<std::string> childArguments_;
    std::string hostName_;
    VersionNumber workerVersion_;
    VersionNumber serverVersion_;
    std::string serverName_;
    int priority_ = 0;
    int capability_ = 3;
    double memorySize_ = 0;
    std::string rootPath_;
    std::string storageRoot_;
    std::atomic<std::uint32_t> gpuMask_{0xFFFFFFFFu};
    std::atomic<bool> cpuEnabled_{false};
    int reconnectAttempts_ = 100;
    std::atomic<bool> quitRequested_{false};
    std::atomic<bool> allowScripts_{false};
    int childGraceMs_ = 10000;
    int replyTimeoutMs_ = 60000;
    JobRunner jobRunner_;

    std::mutex queueMutex_;
    std::vector<OutputItem> outputQueue_;
    std::size_t outputQueueBytes_ = 0;
    std::vector<ResourceSample> resourceQueue_;
    bool outputSending_ = false;
    bool resourceSending_ = false;
};

}  // namespace network
