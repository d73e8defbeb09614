#pragma once

// A task's work as an ordered list of regions of work items. The items of one region may run in parallel;
// regions run one after another, except that a region may start while up to its overlap count of earlier
// regions still run. A finished item may hand back sub-task records, which become new regions of the queue
// or a child queue linked to the item.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "network/network_task.h"
#include "network/protocol_records.h"

namespace network {

class Batch;
class Scheduler;
class Task;
class Workitem;

constexpr std::uint32_t NoId = 0xFFFFFFFFu;

// The most work items one region may hold; larger counts are refused before anything is sized.
constexpr std::uint64_t kMaxRegionItems = 1000000;

class JobQueue {
public:
    struct ParallelRegion {
        int state = StatePending;
        std::uint64_t size = 0;
        std::uint64_t overlap_count = 0;
        std::vector<Json::Value> targets;
        double duration_ratio = 100;
        std::string task_name;
        Json::Value task_params;
        std::string subtask_name;
        Json::Value subtask_params;
        bool gpu_support = false;
        bool run_on_abort = false;
        bool continue_on_error = false;
        std::vector<int> item_states;
        std::map<std::uint64_t, double> item_progress;
        std::uint64_t pending_count = 0;
        std::uint64_t completed_count = 0;
        std::uint64_t inprogress_count = 0;

        int itemState(std::uint64_t item) const;
        // The one way an item changes state; a mismatch or a bad index is reported and changes nothing.
        void setItemState(std::uint64_t item, int from, int to);
        double itemProgress(std::uint64_t item) const;
        void setItemProgress(std::uint64_t item, double percent);
        double progress() const;
        Json::Value toJson() const;
        // Throws std::runtime_error for a size above the cap or members of a wrong type.
        void fromJson(const Json::Value& value);
    };

    struct Parent {
        std::uint32_t queue_id = NoId;
        std::uint64_t region = 0;
        std::uint64_t item = 0;
    };

    struct Status {
        int state = StatePending;
        double progress = 0;
        std::uint64_t item_count = 0;
        std::uint64_t completed_count = 0;
    };

    // Change flags of the write-through.
    enum Change : int { ChangeState = 1, ChangeAborted = 2, ChangeMemoryUsage = 4, ChangeProcessingTime = 8 };

    // In-progress items of a queue being loaded: region index to item indices.
    using InProgressItems = std::map<std::uint64_t, std::set<std::uint64_t>>;

    // The one lock of all job queues.
    static std::mutex& lock();

    // Throws std::runtime_error when the record asks for more than kMaxRegionItems items.
    JobQueue(Task* task, const NetworkTask& record);

    std::vector<std::shared_ptr<Workitem>> takeReadyItems();
    std::vector<std::shared_ptr<JobQueue>> takeNewChildQueues();
    void removeReadyItem(std::uint64_t region, std::uint64_t item);
    void submitItem(std::uint64_t region, std::uint64_t item, bool success, const std::vector<NetworkTask>& subtasks,
                    double processingTime);
    void releaseItem(std::uint64_t region, std::uint64_t item);
    void abort(bool force);
    void finish();
    void setItemProgress(std::uint64_t region, std::uint64_t item, double percent);
    void resetItemProgress(std::uint64_t region, std::uint64_t item);
    double itemProgressOf(std::uint64_t region, std::uint64_t item);
    Status status();
    void updateMemoryUsage(const MemoryUsage& usage);
    double processingTime();
    MemoryUsage memoryUsage();
    double durationRatio() const { return duration_ratio_; }
    Task* task() const { return task_; }
    Batch* batch() const;
    std::string batchPath() const;
    bool shouldStop(const Workitem& item) const;
    std::string regionTaskName(std::uint64_t region);
    Json::Value regionTaskParams(std::uint64_t region);
    Json::Value itemTarget(std::uint64_t region, std::uint64_t item);
    std::string regionSubtaskName(std::uint64_t region);
    Json::Value regionSubtaskParams(std::uint64_t region);
    std::uint64_t regionSize(std::uint64_t region);
    bool regionContinueOnError(std::uint64_t region);

    Json::Value toJson();
    void fromJson(const Json::Value& value, const InProgressItems& inProgress);

    std::uint32_t id() const { return id_; }
    void setId(std::uint32_t id) { id_ = id; }
    const Parent& parent() const { return parent_; }
    void setParent(const Parent& parent) { parent_ = parent; }
    int state() const { return state_; }
    bool isAborted() const { return aborted_.load(); }
    bool isAbortForced() const { return abort_forced_.load(); }
    double progress() const { return progress_; }
    const std::string& taskName() const { return task_name_; }
    const Json::Value& taskParams() const { return task_params_; }
    const Json::Value& target() const { return target_; }
    std::size_t regionCount() const { return regions_.size(); }
    // For callers that hold the job-queue lock.
    const ParallelRegion* region(std::uint64_t index) const;
    std::uint64_t activeBegin() const { return active_begin_; }
    std::uint64_t activeCount() const { return active_count_; }

private:
    Scheduler* scheduler() const;
    bool checkRegion(std::uint64_t region, bool mustBeActive) const;
    void activateRegion(std::uint64_t region, bool reissue);
    void advance(bool reissue);
    // False when the region checks refused the item.
    bool completeItemApplied(std::uint64_t region, std::uint64_t item, bool success,
                             const std::vector<NetworkTask>& subtasks, double processingTime);
    double computeProgress();
    void saveChanges(int flags);

    std::uint32_t id_ = NoId;
    Task* task_;
    std::string task_name_;
    Json::Value task_params_;
    Json::Value target_;
    double duration_ratio_ = 100;
    Parent parent_;
    int state_ = StatePending;
    double progress_ = 0;
    double processing_time_ = 0;
    MemoryUsage memory_usage_;
    std::uint64_t active_begin_ = 0;
    std::uint64_t active_count_ = 0;
    // Read by the scheduler's abort propagation without the task lock.
    std::atomic<bool> aborted_{false};
    std::atomic<bool> abort_forced_{false};
    std::vector<std::shared_ptr<ParallelRegion>> regions_;
    std::vector<std::shared_ptr<Workitem>> ready_;
    std::vector<std::shared_ptr<JobQueue>> new_children_;
};

// The item count a task record asks for: its count, else its number of targets, else 1. Throws
// std::runtime_error "Too many work items: N" above kMaxRegionItems.
std::uint64_t checkedItemCount(const NetworkTask& record);

}  // namespace network
