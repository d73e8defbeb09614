/*
 * Keeps the batches and workers of a server in id-indexed lists in memory and mirrors their
 * changes to an optional database. New rows take their ids from atomic counters, and the raise
 * members must lift these above ids already stored before new ones are taken, or primary keys
 * would collide. A change reaches its row as a value struct plus change flags, while inserts read
 * the model objects themselves. The model and the database have separate mutexes, and the counters
 * need neither.
 */
#pragma once

// The in-memory model of distributed processing: the registries of batches and workers, the options that
// steer assignment, the server's identity and resource history, the scheduling pass, the handling of
// results, failures and lost workers, and the members through which the model reaches its database.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"
#include "network/database_backend.h"
#include "network/error_log.h"
#include "network/job_queue.h"
#include "network/network_task.h"
#include "network/protocol_records.h"
#include "network/task.h"

namespace network {

// Forward declarations are enough here, because this header uses the three types only through
// references, shared pointers and a pointer to member. Code that calls their members must include
// batch.h, worker.h or workitem.h itself.
class Batch;
class Worker;
class Workitem;

// The values a row update takes; the change flags of the caller select the columns.
struct BatchValues {
    bool paused = false;
    bool aborted = false;
    bool failed = false;
    std::int32_t priority = 0;
    std::int32_t worker_limit = 0;
    // When the version formats to an empty text, the column is set to NULL.
    VersionNumber worker_version;
    std::int64_t finished_at = 0;
};

// A field without its flag is ignored, so a caller needs to fill only what it flags and the
// defaults never overwrite a stored value. The target count is absent because the row gets it
// once, when the task is inserted.
struct TaskValues {
    int state = StatePending;
    bool aborted = false;
    bool failed = false;
    std::uint64_t targets_completed = 0;
    std::uint64_t targets_failed = 0;
    double processing_time = 0;
};

struct QueueValues {
    int state = StatePending;
    bool aborted = false;
    // One flag covers both memory columns, bytes and time. They are written together, and both
    // become NULL when the usage is none.
    MemoryUsage memory_usage;
    double processing_time = 0;
};

struct WorkerValues {
    bool paused = false;
    bool aborted = false;
    std::int32_t priority = 0;
    std::int32_t capability = 0;
    // Widened to a signed 64-bit integer when stored, so that a mask with its highest bit set
    // doesn't turn negative.
    std::uint32_t gpu_mask = 0;
    bool cpu_enabled = false;
    std::int64_t connected_at = 0;
    std::int64_t disconnected_at = 0;
    std::int64_t last_online_at = 0;
    // A null pointer, or an item without a queue, sets the row's queue, region and item columns to
    // NULL.
    std::shared_ptr<Workitem> workitem;  // only with the current-item flag
};

// Elements in the order they were added, found by id; never erased one by one.
template <class Key, class Element> struct IdIndexedList {
    std::vector<std::shared_ptr<Element>> elements;
    // Maps an id to its index in elements. The indexes stay right only because elements are
    // appended and never removed singly; erasing one would shift all that follow it.
    std::map<Key, std::size_t> positions;
    // One above the highest id added so far, and 1 at the start.
    Key next_id = 1;

    // Ids may come in any order and with gaps: adding 5 to an empty list moves next_id to 6, and
    // adding 3 afterwards leaves it at 6. A duplicate id throws before anything is changed.
    void add(Key id, const std::shared_ptr<Element>& element) {
        if (positions.count(id))
            throw std::runtime_error("Duplicate element keys not allowed");
        positions[id] = elements.size();
        elements.push_back(element);
        if (id + 1 > next_id)
            next_id = id + 1;
    }
    // Gives null for an unknown id, so the caller must test the result. The lookup takes no lock;
    // concurrent use has to be guarded from outside.
    std::shared_ptr<Element> find(Key id) const {
        const auto found = positions.find(id);
        return found == positions.end() ? nullptr : elements[found->second];
    }
    // Leaves next_id as it is, so ids handed out before the clearing are not given to new
    // elements.
    void clear() {
        elements.clear();
        positions.clear();
    }
};

// Lookups hand out batches and workers as shared pointers. An object a caller got this way stays
// alive after the lists here have dropped it, so holding the pointer does not prove that the
// object is still registered.
class Scheduler {
public:
    // The most work items that one request (a batch, a submitted result) may add.
    static constexpr std::uint64_t kMaxRequestItems = kMaxRegionItems;
    static constexpr std::size_t kHistoryLength = 100;

    Scheduler();
    ~Scheduler();
    // A copy would share no counters with the original and would hand out the same ids a second
    // time for one database.
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // -- Persistence members and statement helpers --
    std::uint32_t takeTaskId() { return std::uint32_t(next_task_id_.fetch_add(1)); }
    // fetch_add returns the value before the step, so a new counter gives 1 first and two threads
    // never receive the same id. A taken id is not given back when the write that wanted it fails,
    // which leaves a gap.
    std::uint32_t takeQueueId() { return std::uint32_t(next_queue_id_.fetch_add(1)); }
    std::int32_t takeRegionId() { return next_region_id_.fetch_add(1); }
    std::int32_t takeErrorId() { return next_error_id_.fetch_add(1); }
    std::int32_t takeLogId() { return next_log_id_.fetch_add(1); }
    // Raises the counter above a stored id.
    void raiseTaskIdCounter(std::uint32_t id);
    // Raises only, never lowers: with the counter at 5 a stored id of 7 makes it 8, while with the
    // counter at 9 it stays 9. Other threads may take ids meanwhile, as the step is a
    // compare-and-exchange loop.
    void raiseQueueIdCounter(std::uint32_t id);
    void raiseRegionIdCounter(std::int32_t id);
    void raiseErrorIdCounter(std::int32_t id);
    void raiseLogIdCounter(std::int32_t id);
    // Reads the counter without reserving the value; another thread may take that id right after.
    std::int32_t nextTaskIdCounter() const { return next_task_id_.load(); }
    std::int32_t nextQueueIdCounter() const { return next_queue_id_.load(); }
    // The prefix is not checked here. tableName checks it on each use and throws for a character
    // that may not stand in a table name.
    void setTablePrefix(const std::string& prefix) { table_prefix_ = prefix; }
    const std::string& tablePrefix() const { return table_prefix_; }
    std::mutex& databaseMutex() { return database_mutex_; }
    // The scheduler keeps ownership. The pointer is null without a database and becomes invalid
    // when closeDatabase or setBackend drops the backend.
    DatabaseBackend* backend() const { return backend_.get(); }
    // Takes the backend over (closing and dropping one held before); returns it.
    DatabaseBackend* setBackend(std::unique_ptr<DatabaseBackend> backend);
    StatementHandle prepareStatement(const std::string& sql);
    // Returns false without a backend, else what evaluating the statement returns. Values can't be
    // bound this way, so texts with variable values go through prepareStatement instead.
    bool execute(const std::string& sql, const DatabaseBackend::RowCallback& callback = nullptr);
    std::vector<DatabaseRow> query(const std::string& sql);
    void beginTransaction();
    void commitTransaction();
    void rollbackTransaction();
    void closeDatabase();

    // Write-through of the model; without a database each does nothing.
    void dbInsertBatch(Batch& batch);
    // Writes the task with its queues and their regions in one transaction. It takes the task lock
    // itself, so the caller must not hold it.
    void dbInsertTask(Task& task);
    // Takes the row's index from the queue's place in its task, so the caller must hold the task
    // lock or own the task alone.
    void dbInsertQueue(const JobQueue& queue);
    // Makes room first by moving the rows from index on up by one; the queue must already stand at
    // that index in its task.
    void dbInsertQueueAt(std::uint32_t taskId, std::size_t index, const JobQueue& queue);
    void dbInsertRegion(std::uint32_t queueId, std::uint64_t index, const JobQueue::ParallelRegion& region);
    void dbInsertRegionsAt(std::uint32_t queueId, std::uint64_t first,
                           const std::vector<std::shared_ptr<JobQueue::ParallelRegion>>& regions);
    // Writes items, state and duration ratio only. Size and data keep the values of the insertion.
    void dbUpdateRegion(std::uint32_t queueId, std::uint64_t index, const JobQueue::ParallelRegion& region);
    // Also clears the current item of workers that refer to this queue.
    void dbDeleteQueueRegions(std::uint32_t queueId);
    void dbDeleteQueue(std::uint32_t taskId, std::uint32_t queueId, std::size_t index);
    // Deletes queue rows only. Their regions and the references from workers must be gone before,
    // or enforced foreign keys refuse the deletion.
    void dbDeleteTaskQueues(std::uint32_t taskId);
    void dbInsertWorker(Worker& worker);
    // The flags are the Change constants of Batch; for tasks, queues and workers they are those of
    // Task, JobQueue and Worker. Without a known flag no statement is run.
    void dbUpdateBatch(std::uint32_t batchId, const BatchValues& values, int flags);
    void dbUpdateTask(std::uint32_t taskId, const TaskValues& values, int flags);
    void dbUpdateQueue(std::uint32_t queueId, const QueueValues& values, int flags);
    void dbUpdateWorker(std::int32_t workerId, const WorkerValues& values, int flags);
    // An id of -1 means that the log has no such owner and is stored as NULL.
    void dbAppendLog(std::int32_t taskId, std::int32_t workerId, const std::vector<OutputItem>& output,
                     const std::vector<ResourceSample>& samples);
    void dbAppendError(const ErrorLog::Item& item);
    // Rows are chosen by owner: a task, a worker, both, or with -1 twice those that belong to
    // neither.
    std::int32_t dbMaxLogId(std::int32_t taskId, std::int32_t workerId);
    std::int32_t dbMaxErrorId(std::int32_t taskId, std::int32_t workerId);
    // Appends to the given vectors, oldest row first. When the range from first to last holds more
    // rows than the limit, the newest ones are read.
    void dbReadLogs(std::int32_t taskId, std::int32_t workerId, std::int32_t first, std::int32_t last,
                    std::vector<OutputItem>& output, std::vector<ResourceSample>& samples, std::int32_t limit);
    void dbReadErrors(std::int32_t taskId, std::int32_t workerId, std::int32_t first, std::int32_t last,
                      std::vector<std::shared_ptr<ErrorLog::Item>>& errors, std::int32_t limit);

    // -- Options and identity --
    std::int32_t schedulingMode() const;
    void setSchedulingMode(std::int32_t mode);
    // Limits are 0 (none) or positive; a negative one throws std::runtime_error "Invalid worker limit".
    std::int32_t workerLimit() const;
    void setWorkerLimit(std::int32_t limit);
    std::int32_t workerLimitPerNode() const;
    void setWorkerLimitPerNode(std::int32_t limit);
    bool resumeWorkers() const;
    void setResumeWorkers(bool resume);
    std::set<std::string> failOnError() const;
    void setFailOnError(const std::set<std::string>& types);
    std::set<std::string> pauseWorkerOnError() const;
    void setPauseWorkerOnError(const std::set<std::string>& types);
    bool isFailOnError(const std::string& type) const;
    bool isPauseWorkerOnError(const std::string& type) const;
    // Seconds a worker without a connection is kept before it is removed and its item given back.
    std::int32_t workerTimeout() const;
    void setWorkerTimeout(std::int32_t seconds);
    std::uint32_t nextBatchId() const;
    void setNextBatchId(std::uint32_t id);
    const VersionNumber& version() const { return version_; }
    void setVersion(const VersionNumber& version) { version_ = version; }
    const std::string& uuid() const { return uuid_; }
    bool readMemorySize();
    double memorySize() const { return double(memory_size_.load()); }
    std::int64_t startTime() const { return start_seconds_; }

    // -- Batches --
    std::shared_ptr<Batch> createBatch(const std::string& path, const std::vector<NetworkTask>& tasks,
                                       const VersionNumber& minWorkerVersion, const VersionNumber& maxWorkerVersion,
                                       const std::string& username, const Json::Value& meta);
    std::shared_ptr<Batch> importBatch(const Json::Value& record, const std::map<std::uint64_t, Task::InProgressItems>& stored,
                                       bool store);
    std::shared_ptr<Batch> findUnfinishedBatch(const std::string& path);
    std::shared_ptr<Batch> findBatch(std::uint32_t id);
    std::shared_ptr<Batch> getBatch(std::uint32_t id);
    std::vector<std::shared_ptr<Batch>> batchList(std::uint64_t revision, std::uint64_t& nextRevision);
    static std::shared_ptr<Batch> singleBatch(const std::shared_ptr<Scheduler>& scheduler);
    std::map<std::uint32_t, std::size_t> batchIds();
    void setBatchPaused(std::uint32_t id, bool paused);
    void setBatchPriority(std::uint32_t id, std::int32_t priority);
    void setBatchWorkerLimit(std::uint32_t id, std::int32_t limit);
    void abortBatch(std::uint32_t id, bool force);
    void clearBatches();
    std::vector<std::shared_ptr<Batch>> finishedBatches();

    // -- Workers --
    void addWorker(const std::shared_ptr<Worker>& worker);
    std::shared_ptr<Worker> findWorker(std::int32_t id);
    std::shared_ptr<Worker> getWorker(std::int32_t id);
    std::shared_ptr<Worker> findWorkerByUuid(const std::string& uuid);
    std::vector<std::shared_ptr<Worker>> workerList(std::uint64_t revision, std::uint64_t& nextRevision);
    std::map<std::int32_t, std::size_t> workerIds();
    std::vector<std::shared_ptr<Worker>> workersByIds(const std::set<std::int32_t>& ids);
    void setWorkerPaused(std::int32_t id, bool paused);
    void setWorkerCapability(std::int32_t id, std::int32_t capability);
    void abortWorker(std::int32_t id);
    void quitWorker(std::int32_t id);
    void terminateWorker(std::int32_t id);
    void removeWorkers(const std::set<std::int32_t>& ids);
    void removeWorker(std::int32_t id);
    std::vector<std::shared_ptr<Worker>> removedWorkers();
    std::uint64_t nodeCount(const std::string& node);

    // -- Assignment, results and maintenance --
    void schedule();
    std::shared_ptr<Workitem> nextWorkitem(const VersionNumber& workerVersion, int capability);
    static bool isCompatible(const Worker& worker, const Workitem& item);
    // Throws std::runtime_error for sub-task records that ask for more items than one request may add.
    static void checkSubtasks(const std::vector<NetworkTask>& subtasks);
    void submitResult(const std::shared_ptr<Worker>& worker, bool success,
                      const std::shared_ptr<ErrorLog::Item>& error, const std::vector<NetworkTask>& subtasks,
                      const MemoryUsage& usage);
    void finishWorkitem(const std::shared_ptr<Workitem>& item, bool success,
                        const std::shared_ptr<ErrorLog::Item>& error, const std::vector<NetworkTask>& subtasks,
                        const MemoryUsage& usage, double elapsed);
    void printWorkitemResult(const Worker& worker, const Workitem& item, bool success,
                             const std::shared_ptr<ErrorLog::Item>& error);
    void propagateAborts();
    void maintain();
    // The same pass at a given time in seconds since 1970.
    void maintain(std::int64_t now);

    // -- The server's own activity --
    ResourceSample takeResourceSample();
    void addResourceSample(const ResourceSample& sample);
    ResourceSample lastResourceSample();
    std::size_t resourceSampleCount();
    void appendConsoleOutput(const std::string& text, int type);
    ActivityLog serverStatus(std::uint64_t revision, std::int32_t limit);

private:
    struct StampedSample {
        ResourceSample sample;
        std::uint64_t revision;
    };

    void trimHistory();
    void releaseNodeCount(const Worker& worker);
    std::shared_ptr<Batch> unfinishedBatchLocked(const std::string& path) const;
    // The command is a pointer to a Worker member without arguments that returns bool, so one
    // function can serve several commands.
    void commandWorker(std::int32_t id, bool (Worker::*command)(), const char* failure);

    // Persistence members.
    std::atomic<std::int32_t> next_task_id_{1};
    // Atomic because the take members use the counters without a lock. They are signed although
    // task and queue ids are unsigned; raising those two therefore compares in 64 bits.
    std::atomic<std::int32_t> next_queue_id_{1};
    std::atomic<std::int32_t> next_region_id_{1};
    std::atomic<std::int32_t> next_error_id_{1};
    std::atomic<std::int32_t> next_log_id_{1};
    std::string table_prefix_;
    // Separate from mutex_, so that waiting for the database need not block readers of the model.
    std::mutex database_mutex_;
    std::unique_ptr<DatabaseBackend> backend_;

    VersionNumber version_;
    std::uint64_t worker_list_revision_ = 0;
    std::uint64_t batch_list_revision_ = 0;
    // Mutable so that const members can lock it.
    mutable std::mutex mutex_;
    // Atomic, since memorySize reads it without a lock.
    std::atomic<std::uint64_t> memory_size_{0};
    std::int32_t scheduling_mode_ = 2;
    std::set<std::string> fail_on_error_{"invalid-operation"};
    std::set<std::string> pause_worker_on_error_;
    std::int32_t default_worker_limit_ = 0;
    std::int32_t worker_limit_per_node_ = 0;
    bool resume_workers_ = false;
    std::int32_t worker_timeout_ = 120;
    std::string uuid_;
    std::int64_t start_seconds_ = 0;
    std::int64_t start_microseconds_ = 0;
    IdIndexedList<std::int32_t, Worker> workers_;
    // Shared pointers let one worker stand in several of these lists at once without being copied.
    std::vector<std::shared_ptr<Worker>> active_workers_;
    std::deque<std::shared_ptr<Worker>> removed_workers_;
    IdIndexedList<std::uint32_t, Batch> batches_;
    std::vector<std::shared_ptr<Batch>> active_batches_;
    std::deque<std::shared_ptr<Batch>> finished_batches_;
    std::map<std::string, std::uint64_t> node_counts_;
    std::deque<StampedSample> samples_;
    std::size_t sample_capacity_ = 1024;
    std::uint64_t status_revision_ = 0;
    std::vector<std::pair<std::uint64_t, std::int32_t>> console_checkpoints_;
};

}  // namespace network
