#pragma once

// One task of a batch as the server runs it: the tree of job queues made from its record and from the
// sub-tasks its items hand back, the ready list from which workers are given its items, its counts, state,
// progress and time estimate, and the write-through of its changes.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/timer.h"
#include "network/job_queue.h"
#include "network/network_task.h"
#include "network/protocol_records.h"

namespace network {

class Batch;
class Scheduler;
class Workitem;

struct TaskProgress {
    int state = StatePending;
    bool aborted = false;
    bool failed = false;
    double progress = 0;
    std::uint64_t ready_count = 0;
    std::uint64_t assigned_count = 0;
    std::uint64_t completed_item_count = 0;
    std::uint64_t returned_item_count = 0;
    double elapsed_time = 0;
    double remaining_time = 0;
    double processing_time = 0;
    std::uint64_t target_count = 0;
    std::uint64_t targets_completed = 0;
    std::uint64_t targets_failed = 0;
};

class Task {
public:
    // Queue id to region index to item indices: the items workers held when the state was saved.
    using InProgressItems = std::map<std::uint32_t, JobQueue::InProgressItems>;

    enum Change : int { ChangeState = 1, ChangeAborted = 2, ChangeFailed = 4, ChangeTargetsCompleted = 8,
                        ChangeTargetsFailed = 16, ChangeProcessingTime = 32 };

    // The one lock of all tasks; taken after the batch lock and before the job-queue lock.
    static std::mutex& lock();

    // The main queue is made at once; throws std::runtime_error for a record with too many items.
    Task(Batch* batch, const NetworkTask& record);
    // An empty task, filled by readStatus.
    explicit Task(Batch* batch);

    std::shared_ptr<Workitem> nextWorkitem(int capability, std::int32_t limit);
    std::shared_ptr<Workitem> takeWorkitem(std::uint32_t queueId, std::uint64_t region, std::uint64_t item);
    void returnWorkitem(const Workitem& item);
    void submit(const Workitem& item, bool success, const std::vector<NetworkTask>& subtasks, const MemoryUsage& usage,
                double elapsed);
    void abort(bool force);
    void setItemProgress(const Workitem& item, double percent);

    TaskProgress progressSnapshot();
    Json::Value writeStatus();
    void readStatus(const Json::Value& record, const InProgressItems& inProgress);
    ActivityLog taskLog(std::uint64_t revision, std::int32_t limit);
    void setLogRevision(std::uint64_t revision);
    void releaseLogCheckpoints();

    int state() const { return state_.load(); }
    std::uint64_t assignedCount();
    std::uint64_t overlapCount() const { return record_.overlap_count; }
    const NetworkTask& record() const { return record_; }
    Batch* batch() const { return batch_; }
    std::uint32_t id() const { return id_; }
    void setId(std::uint32_t id) { id_ = id; }
    std::uint64_t index() const { return index_; }
    void setIndex(std::uint64_t index) { index_ = index; }
    // For callers that hold the task lock (tests, the database layer).
    const std::vector<std::shared_ptr<JobQueue>>& queues() const { return queues_; }
    std::uint32_t nextQueueId() const { return next_queue_id_; }
    JobQueue* parentQueue(const JobQueue& queue) const;

private:
    struct LogCheckpoint {
        std::uint64_t revision = 0;
        std::int32_t last_log_id = 0;
        std::int32_t last_error_id = 0;
    };

    Scheduler* scheduler() const;
    std::uint32_t takeQueueId();
    void enterQueue(std::size_t position, const std::shared_ptr<JobQueue>& queue);
    void appendReadyItems(std::vector<std::shared_ptr<Workitem>> items);
    void dropStoppedReadyItems(std::set<JobQueue*>& queues);
    void insertQueues(const std::vector<std::shared_ptr<JobQueue>>& queues, JobQueue* parent);
    void processQueues(const std::set<JobQueue*>& queues);
    void updateState(bool newTargetsFailed, int flags);
    void store(int flags);
    bool isMain(const JobQueue& queue) const { return queue.parent().queue_id == NoId; }
    JobQueue* mainQueue() const;
    void collectBelow(JobQueue* top, std::set<JobQueue*>& out) const;

    Batch* batch_;
    std::uint32_t id_ = NoId;
    std::uint64_t index_ = 0;
    NetworkTask record_;
    std::atomic<int> state_{StatePending};
    double progress_ = 0;
    std::uint64_t ready_count_ = 0;
    std::uint64_t assigned_count_ = 0;
    std::uint64_t completed_item_count_ = 0;
    std::uint64_t returned_item_count_ = 0;
    std::uint64_t target_count_ = 0;
    std::uint64_t targets_completed_ = 0;
    std::uint64_t targets_failed_ = 0;
    double estimated_total_time_ = 0;
    double processing_time_ = 0;
    Timer clock_;
    bool aborted_ = false;
    bool failed_ = false;
    std::vector<std::shared_ptr<JobQueue>> queues_;
    std::map<std::uint32_t, std::size_t> queue_positions_;
    std::uint32_t next_queue_id_ = 0;
    std::list<std::shared_ptr<Workitem>> ready_;
    std::vector<LogCheckpoint> checkpoints_;
    std::uint64_t log_revision_ = 0;
};

}  // namespace network
