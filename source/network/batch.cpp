/*
 * Hands out the work items of a batch to workers, takes their results back and derives the state
 * of the batch from its tasks. Tasks are served through a window that starts at first_active_task_
 * and spans active_task_count_ tasks; nextWorkitem searches only this window, and updateState
 * moves and widens it. Methods that change tasks therefore end with updateState. One static mutex
 * guards the batches, while enterTask, updateState and saveChanges take no lock themselves.
 * Changed fields go to the scheduler's database through saveChanges, and toJson and fromJson carry
 * a whole batch out and in.
 */
#include "network/batch.h"

#include <climits>
#include <ctime>

#include "core/number_text.h"
#include "network/json_fields.h"
#include "network/scheduler.h"
#include "network/workitem.h"

namespace network {

namespace {

// Empty text and text that does not parse both give a default VersionNumber, which the callers
// treat as "no version set". The reset drops whatever a failed parse may have left in the result.
VersionNumber parsedVersion(const std::string& text) {
    VersionNumber version;
    if (!text.empty() && !parseVersion(text, version))
        version = VersionNumber();
    return version;
}

}  // namespace

// Compares the highest version the worker could have with the lowest one the minimum allows, so
// open parts count in the worker's favour. A worker known only as 2.1 passes a minimum of 2.1.3,
// while 2.0 fails it.
bool versionAtLeast(const VersionNumber& worker, const VersionNumber& minimum) {
    return !(worker.upperBound() < minimum.lowerBound());
}

// The mirror case: the lowest version of the worker must not lie above the highest one the maximum
// allows. With a maximum of 2.1 and open lower parts, 2.1.9 passes and 2.2.0 does not.
bool versionAtMost(const VersionNumber& worker, const VersionNumber& maximum) {
    return !(maximum.upperBound() < worker.lowerBound());
}

// A std::mutex is not recursive: a method that holds it must not call another one that locks, such
// as state() or snapshot(), or the thread blocks on itself.
std::mutex& Batch::lock() {
    static std::mutex mutex;
    return mutex;
}

Batch::Batch(Scheduler* scheduler, std::uint32_t id, const std::string& path)
    : scheduler_(scheduler), id_(id), path_(path), uuid_(makeUuid()), started_at_(std::int64_t(std::time(nullptr))) {}

// Without a database id or a scheduler the batch lives in memory only and nothing is stored. All
// storable values are passed on each call, and flags, a sum of Change bits, names those that
// changed.
void Batch::saveChanges(int flags) {
    if (id_ == NoId || flags == 0 || !scheduler_)
        return;
    scheduler_->dbUpdateBatch(id_, BatchValues{paused_, aborted_, failed_, priority_, worker_limit_, worker_version_,
                                               finished_at_},
                              flags);
}

// Ids must be unique within the batch. The check comes before any change, so a rejected task
// leaves the list and the map as they were.
void Batch::enterTask(const std::shared_ptr<Task>& task) {
    if (task_positions_.count(task->id()))
        throw std::runtime_error("Duplicate element keys not allowed");
    // Taken before push_back, when the size still equals the index the task is about to get.
    task_positions_[task->id()] = tasks_.size();
    tasks_.push_back(task);
    // Keeps next_task_id_ above the highest id seen, in whatever order ids arrive: 4, 9, 7 leave
    // it at 10.
    if (task->id() != NoId && task->id() >= next_task_id_)
        next_task_id_ = task->id() + 1;
}

void Batch::addTask(const NetworkTask& record) {
    std::lock_guard<std::mutex> guard(lock());
    auto task = std::make_shared<Task>(this, record);
    task->setIndex(tasks_.size());
    // With a scheduler the ids come from its counter; a batch without one counts for itself, and
    // enterTask advances that counter.
    task->setId(scheduler_ ? scheduler_->takeTaskId() : next_task_id_);
    enterTask(task);
    // Lets the new task join the active window if its overlap allows, and turns a completed batch
    // back to in progress.
    updateState();
}

std::shared_ptr<ErrorLog::Item> Batch::lastError() {
    std::lock_guard<std::mutex> guard(lock());
    return last_error_;
}

// Each call raises the total, but only an item with a type enters the statistics by type, so those
// counts can add up to less than the total. A null item is counted too and clears the last error.
void Batch::addError(const std::shared_ptr<ErrorLog::Item>& item) {
    std::lock_guard<std::mutex> guard(lock());
    last_error_ = item;
    ++error_count_;
    if (item && !item->type.empty())
        ++error_count_by_type_[item->type];
}

// The value is copied into the result before the guard is released, so callers get a consistent
// copy and no reference into the guarded data. The field argument may be any expression, as
// taskCount shows.
#define NETWORK_LOCKED_GETTER(type, name, field)     \
    type Batch::name() {                             \
        std::lock_guard<std::mutex> guard(lock());   \
        return field;                                \
    }
NETWORK_LOCKED_GETTER(int, state, state_)
NETWORK_LOCKED_GETTER(std::int32_t, priority, priority_)
NETWORK_LOCKED_GETTER(std::int32_t, workerLimit, worker_limit_)
NETWORK_LOCKED_GETTER(VersionNumber, minWorkerVersion, min_worker_version_)
NETWORK_LOCKED_GETTER(VersionNumber, maxWorkerVersion, max_worker_version_)
NETWORK_LOCKED_GETTER(VersionNumber, workerVersion, worker_version_)
NETWORK_LOCKED_GETTER(bool, isAborted, aborted_)
NETWORK_LOCKED_GETTER(bool, isFailed, failed_)
NETWORK_LOCKED_GETTER(bool, isPaused, paused_)
NETWORK_LOCKED_GETTER(std::int64_t, startedAt, started_at_)
NETWORK_LOCKED_GETTER(std::int64_t, finishedAt, finished_at_)
NETWORK_LOCKED_GETTER(std::string, username, username_)
NETWORK_LOCKED_GETTER(Json::Value, meta, meta_)
NETWORK_LOCKED_GETTER(std::size_t, taskCount, tasks_.size())
#undef NETWORK_LOCKED_GETTER

void Batch::setMinWorkerVersion(const VersionNumber& version) {
    std::lock_guard<std::mutex> guard(lock());
    min_worker_version_ = version;
}

void Batch::setMaxWorkerVersion(const VersionNumber& version) {
    std::lock_guard<std::mutex> guard(lock());
    max_worker_version_ = version;
}

void Batch::setMeta(const Json::Value& meta) {
    std::lock_guard<std::mutex> guard(lock());
    meta_ = meta;
}

void Batch::setUsername(const std::string& username) {
    std::lock_guard<std::mutex> guard(lock());
    username_ = username;
}

void Batch::setPaused(bool paused) {
    {
        std::lock_guard<std::mutex> guard(lock());
        paused_ = paused;
    }
    saveChanges(ChangePaused);
}

void Batch::setPriority(std::int32_t priority) {
    std::lock_guard<std::mutex> guard(lock());
    priority_ = priority;
    saveChanges(ChangePriority);
}

void Batch::setWorkerLimit(std::int32_t limit, bool store) {
    std::lock_guard<std::mutex> guard(lock());
    worker_limit_ = limit;
    // Without store the new limit holds in memory only, and no change flag is raised for the
    // database.
    if (store)
        saveChanges(ChangeWorkerLimit);
}

void Batch::clearLogCheckpoints() {
    std::lock_guard<std::mutex> guard(lock());
    for (const auto& task : tasks_)
        task->releaseLogCheckpoints();
}

// Fetches one particular item by its position, without the pause, version and window checks of
// nextWorkitem. A position past the last task gives null.
std::shared_ptr<Workitem> Batch::takeWorkitem(std::uint64_t taskPosition, std::uint32_t queueId, std::uint64_t region,
                                              std::uint64_t item) {
    std::lock_guard<std::mutex> guard(lock());
    if (taskPosition >= tasks_.size())
        return nullptr;
    return tasks_[taskPosition]->takeWorkitem(queueId, region, item);
}

std::uint64_t Batch::assignedCount() {
    std::lock_guard<std::mutex> guard(lock());
    std::uint64_t count = 0;
    // Tasks outside the window are left out. The second bound keeps the index inside the list
    // whatever the window says.
    for (std::uint64_t i = first_active_task_; i < first_active_task_ + active_task_count_ && i < tasks_.size(); ++i)
        count += tasks_[i]->assignedCount();
    return count;
}

// Returns null when the batch is paused, the version does not fit or no active task has an item
// for this capability. The cheap checks come first, so an unsuitable worker never reaches the
// tasks.
std::shared_ptr<Workitem> Batch::nextWorkitem(const VersionNumber& workerVersion, int capability) {
    std::lock_guard<std::mutex> guard(lock());
    if (paused_)
        return nullptr;
    if (worker_version_.isValid() && !(worker_version_ == workerVersion))
        return nullptr;
    if (min_worker_version_.isValid() && !versionAtLeast(workerVersion, min_worker_version_))
        return nullptr;
    if (max_worker_version_.isValid() && !versionAtMost(workerVersion, max_worker_version_))
        return nullptr;
    std::shared_ptr<Workitem> item;
    // Goes from front to back and stops at the first item, so earlier tasks are served before the
    // later ones that overlap them.
    for (std::uint64_t i = first_active_task_; i < first_active_task_ + active_task_count_ && i < tasks_.size(); ++i)
        if ((item = tasks_[i]->nextWorkitem(capability, worker_limit_)))
            break;
    if (!item)
        return nullptr;
    // Reached only with an item in hand, so a worker that found nothing to do does not bind the
    // batch to its version.
    if (!worker_version_.isValid()) {
        // All items of one batch run on workers of one version.
        worker_version_ = workerVersion;
        saveChanges(ChangeWorkerVersion);
    }
    updateState();
    return item;
}

void Batch::returnWorkitem(const Workitem& item) {
    std::lock_guard<std::mutex> guard(lock());
    if (Task* task = item.task())
        task->returnWorkitem(item);
    updateState();
}

void Batch::submitWorkitem(const Workitem& item, bool success, const std::vector<NetworkTask>& subtasks,
                           const MemoryUsage& usage, double elapsed) {
    std::lock_guard<std::mutex> guard(lock());
    // The first failed item marks the batch for good, and later failures are not stored again. The
    // flag does not stop the batch: nextWorkitem does not look at it.
    if (!success && !failed_) {
        failed_ = true;
        saveChanges(ChangeFailed);
    }
    if (Task* task = item.task())
        task->submit(item, success, subtasks, usage, elapsed);
    updateState();
}

// A completed batch is left untouched and does not become aborted afterwards. The flag is stored
// once, but each call reaches the tasks, so a plain abort can be followed by a forced one.
void Batch::abort(bool force) {
    std::lock_guard<std::mutex> guard(lock());
    if (state_ == StateCompleted)
        return;
    if (!aborted_) {
        aborted_ = true;
        saveChanges(ChangeAborted);
    }
    for (const auto& task : tasks_)
        task->abort(force);
    updateState();
}

void Batch::refreshState() {
    std::lock_guard<std::mutex> guard(lock());
    updateState();
}

// Works in three steps: drop completed tasks from the front of the window, widen it at the back,
// then sum up the state. The order matters, because completed tasks at the front would otherwise
// hold back their successors.
void Batch::updateState() {
    bool inProgress = false, pending = false, completed = false;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        const int state = tasks_[i]->state();
        if (state == StateInProgress)
            inProgress = true;
        else if (state == StatePending)
            pending = true;
        else if (state == StateCompleted) {
            completed = true;
            // As i and first_active_task_ rise together, one pass skips a whole run of completed
            // tasks. With the window at 0, two tasks wide, and both completed, it ends at 2 with a
            // width of 0. A completed task behind an unfinished one stays in the window.
            if (i == first_active_task_) {
                ++first_active_task_;
                if (active_task_count_ > 0)
                    --active_task_count_;
            }
        }
    }
    // An empty window always takes the next task; after that a task joins only if its overlap
    // count reaches the number already active. With overlaps 0, 1, 1 the first two tasks become
    // active, and the third waits because 1 is less than 2.
    while (first_active_task_ + active_task_count_ < tasks_.size()) {
        if (active_task_count_ != 0 && tasks_[first_active_task_ + active_task_count_]->overlapCount() < active_task_count_)
            break;
        ++active_task_count_;
    }
    // A mix of completed and pending tasks counts as in progress even if no item is out at the
    // moment; only a batch with nothing started is pending.
    if (inProgress || pending) {
        state_ = inProgress || completed ? StateInProgress : StatePending;
        return;
    }
    // Stamped only once, so a batch loaded with a finish time keeps it.
    if (finished_at_ == 0) {
        finished_at_ = std::int64_t(std::time(nullptr));
        saveChanges(ChangeFinishedAt);
    }
    state_ = StateCompleted;
}

BatchSnapshot Batch::snapshot() {
    std::lock_guard<std::mutex> guard(lock());
    BatchSnapshot out;
    out.path = path_;
    out.uuid = uuid_;
    out.meta = meta_;
    out.username = username_;
    out.state = state_;
    out.aborted = aborted_;
    out.failed = failed_;
    out.paused = paused_;
    out.priority = priority_;
    out.worker_limit = worker_limit_;
    out.error_count = error_count_;
    out.error_count_by_type = error_count_by_type_;
    out.started_at = started_at_;
    out.finished_at = finished_at_;
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        TaskSnapshot task;
        const NetworkTask& record = tasks_[i]->record();
        task.name = record.name;
        task.title = record.title;
        task.params = record.params;
        task.params_text = record.params_text;
        task.gpu_support = record.gpu_support;
        task.progress = tasks_[i]->progressSnapshot();
        // Items of a task outside the window cannot be handed out by nextWorkitem, so they are not
        // reported as ready or assigned.
        if (i < first_active_task_ || i >= first_active_task_ + active_task_count_)
            task.progress.ready_count = task.progress.assigned_count = 0;
        out.tasks.push_back(std::move(task));
    }
    return out;
}

BatchSnapshot Batch::snapshotWithLogs(std::uint64_t revision, std::int32_t limit) {
    // Must come before the guard, since snapshot takes the same lock. Tasks may be added between
    // the two locks, which is why the loop below checks both sizes.
    BatchSnapshot out = snapshot();
    // A revision of all ones asks for the status without logs, and next_revision then stays 0.
    if (revision == ~std::uint64_t(0))
        return out;
    std::lock_guard<std::mutex> guard(lock());
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < tasks_.size() && i < out.tasks.size(); ++i) {
        ActivityLog log = tasks_[i]->taskLog(revision, limit);
        out.tasks[i].output = std::move(log.output);
        out.tasks[i].errors = std::move(log.errors);
        // The highest revision wins: tasks that report 5, 9 and 7 all continue from 9, which is
        // also what the caller gets for its next request.
        if (log.next_revision > next)
            next = log.next_revision;
    }
    // All tasks of the batch go on from one revision.
    for (const auto& task : tasks_)
        task->setLogRevision(next);
    out.next_revision = next;
    return out;
}

Json::Value Batch::toJson(const VersionNumber& version) {
    std::lock_guard<std::mutex> guard(lock());
    Json::Value out(Json::objectValue);
    // Three parts here, because fromJson compares this text with the same three-part form. The
    // worker versions below keep all four parts, as they are matched exactly.
    out["version"] = formatVersion(version, 3);
    out["batch_id"] = id_;
    out["path"] = path_;
    out["uuid"] = uuid_;
    out["username"] = username_;
    out["priority"] = priority_;
    // Written as unsigned: a limit of -1 becomes 4294967295, and fromJson casts it back to -1.
    out["worker_limit"] = Json::UInt(std::uint32_t(worker_limit_));
    if (!meta_.isNull())
        out["meta"] = meta_;
    // Zero stands for "not set" and is left out, as are false flags and invalid versions.
    if (started_at_ != 0)
        out["started_at"] = Json::UInt64(started_at_);
    if (finished_at_ != 0)
        out["finished_at"] = Json::UInt64(finished_at_);
    if (paused_)
        out["paused"] = true;
    if (aborted_)
        out["aborted"] = true;
    if (failed_)
        out["failed"] = true;
    if (min_worker_version_.isValid())
        out["min_worker_version"] = formatVersion(min_worker_version_, 4);
    if (max_worker_version_.isValid())
        out["max_worker_version"] = formatVersion(max_worker_version_, 4);
    if (worker_version_.isValid())
        out["worker_version"] = formatVersion(worker_version_, 4);
    Json::Value& tasks = out["tasks"] = Json::Value(Json::arrayValue);
    for (const auto& task : tasks_)
        tasks.append(task->writeStatus());
    return out;
}

// Fills a batch from the form toJson writes. It takes no lock, so the caller has to keep other
// threads away from the batch meanwhile.
void Batch::fromJson(const Json::Value& record, const StoredTaskState& stored, const VersionNumber& version) {
    const std::string given = readString(record, "version");
    // Equality is required, not just a compatible version, and it is checked before any field
    // changes.
    if (given != formatVersion(version, 3))
        throw std::runtime_error("Unsupported batch version: " + given);
    path_ = readString(record, "path");
    // A record without a uuid keeps the one made by the constructor.
    uuid_ = readString(record, "uuid", uuid_);
    username_ = readString(record, "username");
    meta_ = jsonField(record, "meta");
    priority_ = readInt(record, "priority");
    worker_limit_ = std::int32_t(readUInt(record, "worker_limit"));
    started_at_ = std::int64_t(readUInt64(record, "started_at"));
    finished_at_ = std::int64_t(readUInt64(record, "finished_at"));
    paused_ = readBool(record, "paused");
    aborted_ = readBool(record, "aborted");
    failed_ = readBool(record, "failed");
    min_worker_version_ = parsedVersion(readString(record, "min_worker_version"));
    max_worker_version_ = parsedVersion(readString(record, "max_worker_version"));
    worker_version_ = parsedVersion(readString(record, "worker_version"));
    const Json::Value& tasks = jsonField(record, "tasks");
    if (tasks.isArray())
        for (Json::ArrayIndex i = 0; i < tasks.size(); ++i) {
            // A task without an id gets a fresh one. A stored id raises the scheduler's counter
            // instead, so that ids taken later do not collide with it.
            std::uint32_t taskId = readUInt(tasks[i], "task_id", NoId);
            if (taskId == NoId)
                taskId = scheduler_ ? scheduler_->takeTaskId() : next_task_id_;
            else if (scheduler_)
                scheduler_->raiseTaskIdCounter(taskId);
            auto task = std::make_shared<Task>(this);
            task->setIndex(i);
            task->setId(taskId);
            // Looked up by position in the array, not by task id; a task without an entry starts
            // with no items held by workers.
            const auto found = stored.find(i);
            task->readStatus(tasks[i], found == stored.end() ? Task::InProgressItems() : found->second);
            enterTask(task);
        }
    // The active window is not part of the record, so it is rebuilt here from the task states.
    updateState();
}

}  // namespace network
