/*
 * Runs one task as an ordered row of regions, each a number of items that may be worked on in
 * parallel. activateRegion turns pending items into Workitems in ready_, takeReadyItems hands them
 * out, submitItem or releaseItem brings them back, and advance closes finished regions at the
 * front and opens the next until the queue is complete. Sub-tasks returned with an item become
 * regions inserted after it or a child queue for takeNewChildQueues. One mutex guards all queues:
 * the public calls that change a queue take it, the inner steps expect it held. State is stored
 * through the scheduler and restored by fromJson.
 */
#include "network/job_queue.h"

#include <iostream>

#include "core/osyncstream.h"
#include "network/batch.h"
#include "network/json_fields.h"
#include "network/scheduler.h"
#include "network/task.h"
#include "network/workitem.h"

namespace network {

namespace {

// Calls with a bad index or an unexpected item state are reported here and then ignored; they do
// not throw.
void report(const char* line) { osyncstream(std::cerr) << line << "\n"; }

// A value that is not an array, null included, gives an empty list and no error.
std::vector<Json::Value> arrayValues(const Json::Value& value) {
    std::vector<Json::Value> values;
    if (value.isArray())
        for (const Json::Value& element : value)
            values.push_back(element);
    return values;
}

}  // namespace

// Never returns 0, so a region made from a record has at least one item. An explicit count wins
// over the targets: count 5 with 3 targets gives 5, count 0 with 3 targets gives 3, and neither
// gives 1. Too large a count throws.
std::uint64_t checkedItemCount(const NetworkTask& record) {
    std::uint64_t count = record.workitem_count;
    if (count == 0)
        count = record.targets.size();
    if (count == 0)
        count = 1;
    if (count > kMaxRegionItems)
        throw std::runtime_error("Too many work items: " + std::to_string(count));
    return count;
}

// -- Regions ------------------------------------------------------------------------------------------------

int JobQueue::ParallelRegion::itemState(std::uint64_t item) const {
    if (item < item_states.size())
        return item_states[item];
    // item_states stays empty until the first item changes, so an item in range without an entry
    // is pending.
    if (item < size)
        return StatePending;
    report("JobQueue: item index out of range");
    return StatePending;
}

// Moves an item from one state to another and keeps the three counters in step. The caller names
// the state it expects; on a mismatch nothing changes, so a result handed in twice is not counted
// twice.
void JobQueue::ParallelRegion::setItemState(std::uint64_t item, int from, int to) {
    // The per-item list is made on first need; until then the counters and the region state say
    // all there is.
    if (item_states.empty())
        item_states.assign(size, StatePending);
    if (item >= item_states.size()) {
        report("JobQueue: item index out of range");
        return;
    }
    if (item_states[item] != from) {
        report("JobQueue: item status mismatch");
        return;
    }
    item_states[item] = to;
    // Indexed by the state value itself, so this order has to follow the state numbers 0, 1 and 2.
    std::uint64_t* counters[] = {&pending_count, &inprogress_count, &completed_count};
    // The counters are unsigned, and the test for more than 0 keeps a wrong one from wrapping
    // round to a huge number.
    if (from >= 0 && from <= 2 && *counters[from] > 0)
        --*counters[from];
    if (to >= 0 && to <= 2)
        ++*counters[to];
    // The counters must add up to the size. With 4 items, 3 pending and 1 in progress, completing
    // one gives 3 + 0 + 1 = 4; any other sum makes the item list the authority and the counters
    // are rebuilt from it.
    if (pending_count + inprogress_count + completed_count != size) {
        report("TasqQueue: invalid item counts, trying to recover");
        pending_count = inprogress_count = completed_count = 0;
        for (int state : item_states)
            if (state >= 0 && state <= 2)
                ++*counters[state];
    }
    // A percentage belongs to one run of the item. Dropping it on each change lets a reissued item
    // start from 0 again.
    item_progress.erase(item);
}

double JobQueue::ParallelRegion::itemProgress(std::uint64_t item) const {
    const int state = itemState(item);
    if (state == StateCompleted)
        return 100;
    if (state != StateInProgress)
        return 0;
    const auto found = item_progress.find(item);
    return found == item_progress.end() ? 0 : found->second;
}

void JobQueue::ParallelRegion::setItemProgress(std::uint64_t item, double percent) {
    // Accepted for items in progress alone, so a late report cannot leave a percentage on an item
    // that was completed or released.
    if (itemState(item) != StateInProgress) {
        report("JobQueue: item status mismatch");
        return;
    }
    item_progress[item] = percent;
}

// Mean over all items in percent. With 4 items, one completed and one at 50, it is (100 + 50) / 4
// = 37.5. An empty region gives 0, which also avoids dividing by zero.
double JobQueue::ParallelRegion::progress() const {
    if (size == 0)
        return 0;
    double sum = 100.0 * double(completed_count);
    for (const auto& [item, percent] : item_progress)
        if (item < item_states.size() && item_states[item] == StateInProgress)
            sum += percent;
    return sum / double(size);
}

// The stored form. Members with their default value are left out to keep it short.
Json::Value JobQueue::ParallelRegion::toJson() const {
    Json::Value out(Json::objectValue);
    out["state"] = stateName(state);
    out["size"] = Json::UInt64(size);
    out["duration_ratio"] = duration_ratio;
    out["gpu_support"] = gpu_support;
    if (run_on_abort)
        out["run_on_abort"] = true;
    if (continue_on_error)
        out["continue_on_error"] = true;
    if (!task_name.empty())
        out["task_name"] = task_name;
    if (!task_params.isNull())
        out["task_params"] = task_params;
    if (!subtask_name.empty())
        out["subtask_name"] = subtask_name;
    if (!subtask_params.isNull())
        out["subtask_params"] = subtask_params;
    if (overlap_count != 0)
        out["overlap_count"] = Json::UInt64(overlap_count);
    if (!targets.empty()) {
        Json::Value& list = out["targets"] = Json::Value(Json::arrayValue);
        for (const Json::Value& target : targets)
            list.append(target);
    }
    // Without a list the region's state and size describe it fully. Items in progress are written
    // as 0 like pending ones; which of them were out is given to JobQueue::fromJson separately.
    if (!item_states.empty()) {
        Json::Value& items = out["items"] = Json::Value(Json::arrayValue);
        for (int itemState : item_states)
            items.append(itemState == StateCompleted ? 1 : 0);
    }
    return out;
}

void JobQueue::ParallelRegion::fromJson(const Json::Value& value) {
    duration_ratio = readDouble(value, "duration_ratio");
    gpu_support = readBool(value, "gpu_support");
    run_on_abort = readBool(value, "run_on_abort");
    continue_on_error = readBool(value, "continue_on_error");
    overlap_count = readUInt64(value, "overlap_count");
    task_name = readString(value, "task_name");
    task_params = jsonField(value, "task_params");
    subtask_name = readString(value, "subtask_name");
    subtask_params = jsonField(value, "subtask_params");
    targets = arrayValues(jsonField(value, "targets"));
    state = StateInProgress;
    const Json::Value& items = jsonField(value, "items");
    const std::uint64_t itemCount = items.isArray() ? items.size() : 0;
    // A stored size wins; without one the number of item words is used.
    size = readUInt64(value, "size", itemCount);
    // Checked before the item list is allocated, so an absurd stored size throws and does not
    // claim the memory.
    if (size > kMaxRegionItems)
        throw std::runtime_error("Too many work items: " + std::to_string(size));
    int computed = state;
    if (itemCount > 0) {
        pending_count = inprogress_count = completed_count = 0;
        item_states.assign(size, StatePending);
        for (std::uint64_t i = 0; i < size; ++i) {
            // Items beyond the stored words count as pending, and words beyond the size are
            // ignored.
            const bool done = i < itemCount && items[Json::ArrayIndex(i)].isBool() && items[Json::ArrayIndex(i)].asBool();
            // Stored item words are 1 for completed; both forms are read.
            const bool doneNumber = i < itemCount && items[Json::ArrayIndex(i)].isIntegral() &&
                                    items[Json::ArrayIndex(i)].asLargestInt() == 1;
            if (done || doneNumber) {
                item_states[i] = StateCompleted;
                ++completed_count;
            } else {
                ++pending_count;
            }
        }
        // Words 1, 1, 0, 0 give in progress, all 1 gives completed, all 0 gives pending.
        computed = pending_count == 0 ? StateCompleted : completed_count == 0 ? StatePending : StateInProgress;
    }
    // A state written in the record takes precedence over the one worked out from the items.
    state = value.isObject() && value.isMember("state") ? stateFromName(value["state"]) : computed;
    // When all items share one state the list is not needed: it is dropped and the matching
    // counter gets the whole size.
    if (state == StatePending || state == StateCompleted) {
        item_states.clear();
        pending_count = inprogress_count = completed_count = 0;
        (state == StatePending ? pending_count : completed_count) = size;
    }
}

// -- Queue --------------------------------------------------------------------------------------------------

std::mutex& JobQueue::lock() {
    // One mutex for all queues, so a parent and its child can be changed in one step without any
    // order of locking. It is not recursive: a method that takes it must not be called from one
    // that holds it.
    static std::mutex mutex;
    return mutex;
}

// Starts with a single region built from the record and readies its items at once. The queue has
// no id yet, so nothing is stored here.
JobQueue::JobQueue(Task* task, const NetworkTask& record)
    : task_(task), task_name_(record.name), task_params_(record.params), duration_ratio_(record.duration_ratio) {
    memory_usage_.bytes = 0;
    memory_usage_.time = 0;
    const std::uint64_t count = checkedItemCount(record);
    auto region = std::make_shared<ParallelRegion>();
    region->size = count;
    region->pending_count = count;
    region->subtask_name = record.subtask_name;
    region->subtask_params = record.subtask_params;
    region->targets = record.targets;
    region->gpu_support = record.gpu_support;
    region->run_on_abort = record.run_on_abort;
    region->continue_on_error = record.continue_on_error;
    // A lone target becomes the target of the whole queue, and itemTarget falls back to it.
    // Emptying the region's list also matters in completeItemApplied, where a region with targets
    // of its own leads to a child queue.
    if (record.targets.size() == 1) {
        target_ = record.targets[0];
        region->targets.clear();
    }
    regions_.push_back(region);
    // The active regions are the active_count_ ones from active_begin_ on; those before are closed
    // and those after have not been opened.
    active_begin_ = 0;
    active_count_ = 1;
    activateRegion(0, false);
}

// Null when the queue has no task or the task no batch, so callers test the result before they
// store anything.
Scheduler* JobQueue::scheduler() const {
    Batch* owner = batch();
    return owner ? owner->scheduler() : nullptr;
}

Batch* JobQueue::batch() const { return task_ ? task_->batch() : nullptr; }

std::string JobQueue::batchPath() const {
    Batch* owner = batch();
    return owner ? owner->path() : std::string();
}

// Does nothing until the queue has an id. Callers pass the flags of what they changed. It mostly
// runs with the queue mutex held, so the scheduler's side must not call back into a method that
// takes it.
void JobQueue::saveChanges(int flags) {
    if (id_ == NoId || flags == 0)
        return;
    if (Scheduler* owner = scheduler())
        owner->dbUpdateQueue(id_, QueueValues{state_, aborted_.load(), memory_usage_, processing_time_}, flags);
}

// Calls that change an item or its progress ask for an active region. Plain lookups pass false and
// also work on closed or unopened ones.
bool JobQueue::checkRegion(std::uint64_t region, bool mustBeActive) const {
    if (region >= regions_.size()) {
        report("JobQueue: region index out of range");
        return false;
    }
    if (mustBeActive && (region < active_begin_ || region >= active_begin_ + active_count_)) {
        report("JobQueue: region is not active");
        return false;
    }
    return true;
}

// Takes no lock and returns a bare pointer that is valid while the queue keeps the region;
// finish() drops them all.
const JobQueue::ParallelRegion* JobQueue::region(std::uint64_t index) const {
    return index < regions_.size() ? regions_[index].get() : nullptr;
}

// Makes Workitems for the pending items of a region and, with reissue, also for those already in
// progress. That second kind serves a restored queue whose former Workitems are gone.
void JobQueue::activateRegion(std::uint64_t index, bool reissue) {
    if (index >= regions_.size())
        return;
    ParallelRegion& region = *regions_[index];
    // A forced abort stops run-on-abort regions too; handing their pending items out again would keep the
    // queue alive for good.
    const bool handsOut = !aborted_ || (region.run_on_abort && !abort_forced_);
    // The counters are asked first because a completed region has no item list, and itemState
    // would then call its items pending.
    if (!((handsOut && region.pending_count > 0) || (reissue && region.inprogress_count > 0)))
        return;
    region.state = StateInProgress;
    for (std::uint64_t i = 0; i < region.size; ++i) {
        const int state = region.itemState(i);
        if ((handsOut && state == StatePending) || (reissue && state == StateInProgress)) {
            ready_.push_back(std::make_shared<Workitem>(this, index, i, region.gpu_support, region.run_on_abort));
            // An item counts as in progress from the moment it is in ready_, not from when it is
            // taken. This is why further calls do not queue it a second time.
            if (state == StatePending)
                region.setItemState(i, StatePending, StateInProgress);
        }
    }
    if (!ready_.empty())
        state_ = StateInProgress;
}

// The motor of the queue, run after each change of an item. It closes what is finished at the
// front, opens what may run now and brings the progress up to date. Calling it without a change is
// harmless as long as reissue is false.
void JobQueue::advance(bool reissue) {
    while (active_begin_ < regions_.size()) {
        ParallelRegion& region = *regions_[active_begin_];
        // An abort stops ordinary regions, and a forced one stops run-on-abort regions too. A
        // stopped region still waits until its items in progress have come back.
        const bool stops = aborted_ && (abort_forced_ || !region.run_on_abort);
        bool done = false;
        if (region.state == StateCompleted)
            done = true;
        else if (stops && (region.state == StatePending || region.inprogress_count == 0))
            done = true;
        // A region with nothing left to hand out and nothing out is finished, whatever its state says (a
        // stored region of size 0 would otherwise hold up its queue for good).
        else if (!stops && region.pending_count == 0 && region.inprogress_count == 0)
            done = true;
        // Regions close strictly from the front: one that overlaps an unfinished predecessor stays
        // in the window even when its own items are all done.
        if (!done)
            break;
        if (region.state != StateCompleted) {
            region.state = StateCompleted;
            // The item list of a closed region is no longer needed, so its memory is freed.
            region.item_states.clear();
            region.item_progress.clear();
        }
        ++active_begin_;
        if (active_count_ > 0)
            --active_count_;
    }
    if (active_begin_ >= regions_.size()) {
        active_count_ = 0;
        // The state is stored once, on the first time the end is reached; later calls find it
        // completed.
        if (state_ != StateCompleted) {
            state_ = StateCompleted;
            saveChanges(ChangeState);
        }
        progress_ = 100;
        return;
    }
    // A region may join while at most overlap_count regions are active before it. With A active, B
    // (overlap 1) joins as 1 is not below 1, while C (overlap 1) waits since two are active; it
    // joins when A has closed. With none active the next region opens regardless.
    while (active_begin_ + active_count_ < regions_.size()) {
        const ParallelRegion& next = *regions_[active_begin_ + active_count_];
        if (active_count_ > 0 && next.overlap_count < active_count_)
            break;
        ++active_count_;
    }
    // All active regions are visited each time, which is how a released item, pending again, gets
    // a new Workitem.
    for (std::uint64_t j = active_begin_; j < active_begin_ + active_count_; ++j)
        activateRegion(j, reissue);
    computeProgress();
}

// Closed regions count with their full share, active ones with the part done. A closed region of
// share 20 and an active one of share 80 at 50 percent give 20 + 40 = 60.
double JobQueue::computeProgress() {
    double sum = 0;
    for (std::uint64_t i = 0; i < active_begin_ && i < regions_.size(); ++i)
        sum += regions_[i]->duration_ratio;
    for (std::uint64_t i = active_begin_; i < active_begin_ + active_count_ && i < regions_.size(); ++i)
        sum += regions_[i]->progress() * regions_[i]->duration_ratio / 100.0;
    progress_ = sum;
    return progress_;
}

std::vector<std::shared_ptr<Workitem>> JobQueue::takeReadyItems() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<std::shared_ptr<Workitem>> items;
    // The swap empties the list under the lock, so two callers cannot receive the same item.
    items.swap(ready_);
    return items;
}

std::vector<std::shared_ptr<JobQueue>> JobQueue::takeNewChildQueues() {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<std::shared_ptr<JobQueue>> queues;
    // Handed over once, like the ready items; from here on the caller holds the new queues.
    queues.swap(new_children_);
    return queues;
}

// Takes no lock, so it has to run with the mutex held. Just the entry in ready_ goes; the item
// stays in progress in its region.
void JobQueue::removeReadyItem(std::uint64_t region, std::uint64_t item) {
    for (auto it = ready_.begin(); it != ready_.end(); ++it)
        if ((*it)->regionIndex() == region && (*it)->itemIndex() == item) {
            ready_.erase(it);
            return;
        }
}

// Books a finished item and its sub-tasks; the mutex must be held. Without sub-tasks the item is
// simply completed. Returns false, with nothing changed, if the region is not active.
bool JobQueue::completeItemApplied(std::uint64_t region, std::uint64_t item, bool success,
                                   const std::vector<NetworkTask>& subtasks, double processingTime) {
    if (!checkRegion(region, true))
        return false;
    // Holds the region itself, so the reference below does not depend on what happens to the list
    // of regions.
    const std::shared_ptr<ParallelRegion> held = regions_[region];
    ParallelRegion& current = *held;
    // Sub-tasks can be inserted as regions only when nothing else depends on this place: the
    // region has one plain item, the queue is itself a child, and the next region does not
    // overlap. The last point also means no item is out from a later region, so shifting the later
    // indices confuses nobody. Otherwise the sub-tasks get a queue of their own.
    const bool childQueue =
        !subtasks.empty() && (current.size > 1 || current.continue_on_error || !current.targets.empty() ||
                              !current.task_name.empty() || parent_.queue_id == NoId ||
                              (region + 1 < regions_.size() && regions_[region + 1]->overlap_count != 0));
    if (childQueue) {
        // The item is not completed here; it stays in progress at 0 while the child queue does the
        // rest of its work.
        current.setItemProgress(item, 0);
        NetworkTask record;
        record.name = current.task_name.empty() ? task_name_ : current.task_name;
        record.params = current.task_name.empty() ? task_params_ : current.task_params;
        if (!current.targets.empty())
            record.targets.push_back(item < current.targets.size() ? current.targets[item] : Json::Value());
        else
            record.targets.push_back(target_);
        // The child's share of the whole: queue ratio 100, region ratio 50 and 5 items give 0.01 *
        // 100 * 50 / 5 = 10.
        record.duration_ratio = 0.01 * duration_ratio_ * current.duration_ratio / double(current.size);
        auto child = std::make_shared<JobQueue>(task_, record);
        // The parent link tells the child that it may insert the sub-tasks itself when it
        // completes the item below, so this queue must have its id by now.
        child->parent_ = Parent{id_, region, item};
        // The abort flags are copied before the child advances, or it would hand out items that
        // the abort has already ruled out.
        child->aborted_ = aborted_.load();
        child->abort_forced_ = abort_forced_.load();
        // The constructor readied the child's own item, but that work has just been done. The item
        // is dropped from the list and completed at once in the next step.
        child->ready_.clear();
        child->completeItemApplied(0, 0, success, subtasks, processingTime);
        new_children_.push_back(child);
    } else {
        current.setItemState(item, StateInProgress, StateCompleted);
        std::vector<std::shared_ptr<ParallelRegion>> inserted;
        double sum = 0;
        for (const NetworkTask& record : subtasks) {
            auto next = std::make_shared<ParallelRegion>();
            next->size = checkedItemCount(record);
            next->pending_count = next->size;
            // Sub-tasks share out the percentage of the region they come from: a region of 40 and
            // a sub-task of 25 percent give 10.
            next->duration_ratio = current.duration_ratio * record.duration_ratio / 100.0;
            next->task_name = record.name;
            next->task_params = record.params;
            next->subtask_name = record.subtask_name;
            next->subtask_params = record.subtask_params;
            next->targets = record.targets;
            next->overlap_count = record.overlap_count;
            next->gpu_support = record.gpu_support;
            next->run_on_abort = record.run_on_abort;
            next->continue_on_error = record.continue_on_error;
            inserted.push_back(next);
            sum += record.duration_ratio;
        }
        if (!inserted.empty()) {
            // Placed right behind the finished item's region, ahead of what was to follow, so the
            // sub-tasks run before the later regions.
            regions_.insert(regions_.begin() + std::ptrdiff_t(region + 1), inserted.begin(), inserted.end());
            // The region keeps what the sub-tasks leave: 40 with sub-tasks of 25 percent becomes
            // 30, and 30 + 10 is 40 again. Above 100 percent it keeps 0, not a negative share.
            current.duration_ratio *= sum > 100 ? 0 : 1 - sum / 100.0;
            if (id_ != NoId)
                if (Scheduler* owner = scheduler())
                    owner->dbInsertRegionsAt(id_, region + 1, inserted);
        }
        // Time of a failed run is not counted. In the other branch the child queue has booked it.
        if (success)
            processing_time_ += processingTime;
    }
    advance(false);
    return true;
}

void JobQueue::submitItem(std::uint64_t region, std::uint64_t item, bool success,
                          const std::vector<NetworkTask>& subtasks, double processingTime) {
    std::lock_guard<std::mutex> guard(lock());
    // A rejected result must not touch the stored record either.
    if (!completeItemApplied(region, item, success, subtasks, processingTime))
        return;
    // New regions go behind this one, so the index still names the region just worked on. It is
    // written after advance and thus with its newest state.
    if (id_ != NoId && region < regions_.size())
        if (Scheduler* owner = scheduler())
            owner->dbUpdateRegion(id_, region, *regions_[region]);
    // The processing time is part of the stored record, so that a restart reports the same figures.
    if (success && processingTime != 0)
        saveChanges(ChangeProcessingTime);
}

// Gives an item back undone. advance then readies it again, unless an abort stops its region,
// which may close at this point.
void JobQueue::releaseItem(std::uint64_t region, std::uint64_t item) {
    std::lock_guard<std::mutex> guard(lock());
    if (!checkRegion(region, true))
        return;
    regions_[region]->setItemState(item, StateInProgress, StatePending);
    advance(false);
}

void JobQueue::abort(bool force) {
    std::lock_guard<std::mutex> guard(lock());
    if (state_ == StateCompleted)
        return;
    // Set before aborted_, so that shouldStop, which reads both without the lock, does not see a
    // forced abort as a plain one. A plain abort can be followed by a forced one.
    if (force)
        abort_forced_ = true;
    if (!aborted_) {
        aborted_ = true;
        saveChanges(ChangeAborted);
    }
    // Worked through from a list of its own, because advance may add to ready_ while the loop
    // runs.
    std::vector<std::shared_ptr<Workitem>> taken;
    taken.swap(ready_);
    for (const auto& item : taken) {
        // Items nobody has taken yet are set back to pending so that their region can close. The
        // flags set above keep advance from readying them again.
        if (force || !item->runOnAbort()) {
            if (item->regionIndex() < regions_.size())
                regions_[item->regionIndex()]->setItemState(item->itemIndex(), StateInProgress, StatePending);
            advance(false);
        } else {
            ready_.push_back(item);
        }
    }
    // Also needed when nothing was ready: a queue with no items out ends here.
    advance(false);
}

// Ends the queue at once, whatever is still out. With the regions gone, later results and progress
// reports fail checkRegion and have no effect.
void JobQueue::finish() {
    std::lock_guard<std::mutex> guard(lock());
    if (state_ != StateCompleted) {
        state_ = StateCompleted;
        saveChanges(ChangeState);
    }
    if (!regions_.empty()) {
        regions_.clear();
        active_begin_ = active_count_ = 0;
        if (Scheduler* owner = scheduler())
            owner->dbDeleteQueueRegions(id_);
    }
    ready_.clear();
}

// Updates the figures in memory; progress is not stored.
void JobQueue::setItemProgress(std::uint64_t region, std::uint64_t item, double percent) {
    std::lock_guard<std::mutex> guard(lock());
    if (!checkRegion(region, true))
        return;
    regions_[region]->setItemProgress(item, percent);
    computeProgress();
}

// Takes no lock itself, as setItemProgress does and the mutex is not recursive.
void JobQueue::resetItemProgress(std::uint64_t region, std::uint64_t item) { setItemProgress(region, item, 0); }

double JobQueue::itemProgressOf(std::uint64_t region, std::uint64_t item) {
    std::lock_guard<std::mutex> guard(lock());
    if (!checkRegion(region, true))
        return 0;
    return regions_[region]->itemProgress(item);
}

JobQueue::Status JobQueue::status() {
    std::lock_guard<std::mutex> guard(lock());
    Status status;
    status.state = state_;
    status.progress = progress_;
    // Item counts are given just for a queue without a parent that has one region. Otherwise the
    // regions differ in kind, and the fields keep their defaults.
    if (regions_.size() == 1 && parent_.queue_id == NoId) {
        status.item_count = regions_[0]->size;
        status.completed_count = regions_[0]->completed_count;
    }
    return status;
}

void JobQueue::updateMemoryUsage(const MemoryUsage& usage) {
    std::lock_guard<std::mutex> guard(lock());
    // Keeps the peak: a record with more bytes replaces the old one whole, time included, and an
    // equal or smaller one is ignored and not stored.
    if (usage.bytes > memory_usage_.bytes) {
        memory_usage_ = usage;
        saveChanges(ChangeMemoryUsage);
    }
}

double JobQueue::processingTime() {
    std::lock_guard<std::mutex> guard(lock());
    return processing_time_;
}

MemoryUsage JobQueue::memoryUsage() {
    std::lock_guard<std::mutex> guard(lock());
    return memory_usage_;
}

// Reads the atomic flags and takes no lock, so it can be asked while another thread holds the
// mutex. Items marked to run on abort go on until the abort is forced.
bool JobQueue::shouldStop(const Workitem& item) const {
    if (!aborted_)
        return false;
    return abort_forced_ || !item.runOnAbort();
}

// A region made from a sub-task may carry a task name of its own; an empty one means the queue's.
std::string JobQueue::regionTaskName(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    if (!checkRegion(region, false) || regions_[region]->task_name.empty())
        return task_name_;
    return regions_[region]->task_name;
}

Json::Value JobQueue::regionTaskParams(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    // The name decides here too, not the parameters: a region with its own name returns its own
    // parameters even if they are null, so the pair always belongs together.
    if (!checkRegion(region, false) || regions_[region]->task_name.empty())
        return task_params_;
    return regions_[region]->task_params;
}

Json::Value JobQueue::itemTarget(std::uint64_t region, std::uint64_t item) {
    std::lock_guard<std::mutex> guard(lock());
    // Items without a target of their own share the queue's, which is where the constructor puts a
    // single target.
    if (!checkRegion(region, false) || item >= regions_[region]->targets.size())
        return target_;
    return regions_[region]->targets[item];
}

std::string JobQueue::regionSubtaskName(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    return checkRegion(region, false) ? regions_[region]->subtask_name : std::string();
}

Json::Value JobQueue::regionSubtaskParams(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    return checkRegion(region, false) ? regions_[region]->subtask_params : Json::Value();
}

std::uint64_t JobQueue::regionSize(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    // An unknown region counts as one item, not none.
    return checkRegion(region, false) ? regions_[region]->size : 1;
}

bool JobQueue::regionContinueOnError(std::uint64_t region) {
    std::lock_guard<std::mutex> guard(lock());
    return checkRegion(region, false) && regions_[region]->continue_on_error;
}

// The stored form of the whole queue, taken under the lock so that its parts fit together. Ready
// items are not listed, and neither is whether an abort was forced.
Json::Value JobQueue::toJson() {
    std::lock_guard<std::mutex> guard(lock());
    Json::Value out(Json::objectValue);
    out["queue_id"] = id_;
    if (parent_.queue_id != NoId) {
        out["parent"]["queue_id"] = parent_.queue_id;
        out["parent"]["region_id"] = Json::UInt64(parent_.region);
        out["parent"]["item_id"] = Json::UInt64(parent_.item);
    }
    out["state"] = stateName(state_);
    out["aborted"] = aborted_.load();
    out["duration_ratio"] = duration_ratio_;
    if (!target_.isNull())
        out["target"] = target_;
    if (processing_time_ != 0)
        out["processing_time"] = processing_time_;
    if (!task_name_.empty())
        out["task_name"] = task_name_;
    if (!task_params_.isNull())
        out["task_params"] = task_params_;
    if (!memory_usage_.isNone())
        out["memory_usage"] = memoryUsageToJson(memory_usage_, true);
    if (!regions_.empty()) {
        Json::Value& list = out["regions"] = Json::Value(Json::arrayValue);
        for (const auto& region : regions_)
            list.append(region->toJson());
    }
    return out;
}

// Restores a queue from its stored form and the items that were out at that time. It takes no
// lock, so it belongs before the queue is shared with other threads.
void JobQueue::fromJson(const Json::Value& value, const InProgressItems& inProgress) {
    const Json::Value& parent = jsonField(value, "parent");
    if (!parent.isNull())
        parent_ = Parent{readUInt(parent, "queue_id", NoId), readUInt64(parent, "region_id"),
                         readUInt64(parent, "item_id")};
    state_ = value.isObject() && value.isMember("state") ? stateFromName(value["state"]) : StatePending;
    aborted_ = readBool(value, "aborted");
    // Without a stored ratio the queue counts in full, as 100 percent.
    duration_ratio_ = readDouble(value, "duration_ratio", 100);
    target_ = jsonField(value, "target");
    processing_time_ = readDouble(value, "processing_time");
    memory_usage_ = memoryUsageFromJson(jsonField(value, "memory_usage"), true);
    task_name_ = readString(value, "task_name");
    task_params_ = jsonField(value, "task_params");
    // Drops Workitems readied earlier, for instance by the constructor, since they refer to
    // regions about to be replaced.
    ready_.clear();
    // Built apart and swapped in at the end, so a region that throws while being read leaves the
    // old regions in place.
    std::vector<std::shared_ptr<ParallelRegion>> regions;
    const Json::Value& list = jsonField(value, "regions");
    if (list.isArray())
        for (const Json::Value& element : list) {
            auto region = std::make_shared<ParallelRegion>();
            region->fromJson(element);
            regions.push_back(region);
        }
    regions_.swap(regions);
    active_begin_ = 0;
    active_count_ = regions_.empty() ? 0 : 1;
    // The stored words do not tell items in progress from pending ones, so they are marked here
    // before anything is handed out.
    for (const auto& [region, items] : inProgress)
        if (region < regions_.size())
            for (std::uint64_t item : items)
                regions_[region]->setItemState(item, StatePending, StateInProgress);
    // Skips the regions stored as completed and then readies both pending items and those marked
    // above. A queue without regions becomes completed in this step.
    advance(true);
}

}  // namespace network
