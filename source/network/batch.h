#pragma once

// One submission of processing work: a project path on the shared storage, its ordered tasks, the limits
// and versions that decide which workers may serve it, its flags and error statistics, and the status
// snapshots from which the server answers clients.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/error_log.h"
#include "network/network_task.h"
#include "network/protocol_records.h"
#include "network/task.h"

namespace network {

class Scheduler;
class Workitem;

struct TaskSnapshot {
    std::string name;
    std::string title;
    Json::Value params;
    std::string params_text;
    bool gpu_support = false;
    TaskProgress progress;
    std::vector<OutputItem> output;
    std::vector<std::shared_ptr<ErrorLog::Item>> errors;
};

struct BatchSnapshot {
    std::string path;
    std::string uuid;
    Json::Value meta;
    std::string username;
    int state = StatePending;
    bool aborted = false;
    bool failed = false;
    bool paused = true;
    std::int32_t priority = 0;
    std::int32_t worker_limit = 0;
    std::uint64_t error_count = 0;
    std::map<std::string, std::uint64_t> error_count_by_type;
    std::int64_t started_at = 0;
    std::int64_t finished_at = 0;
    std::vector<TaskSnapshot> tasks;
    std::uint64_t next_revision = 0;
};

class Batch {
public:
    enum Change : int { ChangePaused = 1, ChangeAborted = 2, ChangeFailed = 4, ChangePriority = 8,
                        ChangeWorkerLimit = 16, ChangeWorkerVersion = 32, ChangeFinishedAt = 64 };

    // Task position to the items that workers held in each of its queues.
    using StoredTaskState = std::map<std::uint64_t, Task::InProgressItems>;

    // The one lock of all batches; taken before the task lock.
    static std::mutex& lock();

    Batch(Scheduler* scheduler, std::uint32_t id, const std::string& path);

    void addTask(const NetworkTask& record);
    std::shared_ptr<ErrorLog::Item> lastError();
    void addError(const std::shared_ptr<ErrorLog::Item>& item);
    int state();
    std::int32_t priority();
    std::int32_t workerLimit();
    VersionNumber minWorkerVersion();
    VersionNumber maxWorkerVersion();
    VersionNumber workerVersion();
    void setMinWorkerVersion(const VersionNumber& version);
    void setMaxWorkerVersion(const VersionNumber& version);
    void setMeta(const Json::Value& meta);
    void setUsername(const std::string& username);
    // Under the scheduler mutex; no lock of its own.
    void setPaused(bool paused);
    bool isPaused();
    void setPriority(std::int32_t priority);
    void setWorkerLimit(std::int32_t limit, bool store);
    std::uint64_t listRevision() const { return list_revision_; }
    void setListRevision(std::uint64_t revision) { list_revision_ = revision; }
    void clearLogCheckpoints();
    std::shared_ptr<Workitem> takeWorkitem(std::uint64_t taskPosition, std::uint32_t queueId, std::uint64_t region,
                                           std::uint64_t item);
    BatchSnapshot snapshot();
    BatchSnapshot snapshotWithLogs(std::uint64_t revision, std::int32_t limit);

    // Assignment and results.
    std::uint64_t assignedCount();
    std::shared_ptr<Workitem> nextWorkitem(const VersionNumber& workerVersion, int capability);
    void returnWorkitem(const Workitem& item);
    void submitWorkitem(const Workitem& item, bool success, const std::vector<NetworkTask>& subtasks,
                        const MemoryUsage& usage, double elapsed);
    void abort(bool force);
    // Recomputes the state from the tasks (a batch without tasks is completed by it).
    void refreshState();

    Json::Value toJson(const VersionNumber& version);
    void fromJson(const Json::Value& record, const StoredTaskState& stored, const VersionNumber& version);

    Scheduler* scheduler() const { return scheduler_; }
    std::uint32_t id() const { return id_; }
    const std::string& path() const { return path_; }
    const std::string& uuid() const { return uuid_; }
    bool isAborted();
    bool isFailed();
    std::int64_t startedAt();
    std::int64_t finishedAt();
    std::string username();
    Json::Value meta();
    std::size_t taskCount();
    // For callers that hold the batch lock.
    const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }

private:
    void updateState();
    void saveChanges(int flags);
    void enterTask(const std::shared_ptr<Task>& task);

    Scheduler* scheduler_;
    std::uint32_t id_;
    std::string path_;
    std::string uuid_;
    int state_ = StatePending;
    VersionNumber min_worker_version_;
    VersionNumber max_worker_version_;
    VersionNumber worker_version_;
    std::string username_;
    Json::Value meta_;
    std::int32_t priority_ = 0;
    std::int32_t worker_limit_ = 0;
    std::int64_t started_at_ = 0;
    std::int64_t finished_at_ = 0;
    bool paused_ = true;
    bool aborted_ = false;
    bool failed_ = false;
    std::uint64_t first_active_task_ = 0;
    std::uint64_t active_task_count_ = 0;
    std::uint64_t list_revision_ = ~std::uint64_t(0);
    std::shared_ptr<ErrorLog::Item> last_error_;
    std::uint64_t error_count_ = 0;
    std::map<std::string, std::uint64_t> error_count_by_type_;
    std::vector<std::shared_ptr<Task>> tasks_;
    std::map<std::uint32_t, std::size_t> task_positions_;
    std::uint32_t next_task_id_ = 0;
};

// Whether a worker of `worker` version may serve a batch with these bounds (negative parts stand open).
bool versionAtLeast(const VersionNumber& worker, const VersionNumber& minimum);
bool versionAtMost(const VersionNumber& worker, const VersionNumber& maximum);

}  // namespace network
