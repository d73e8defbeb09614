/*
 * Runs one task as a list of job queues, handing out workitems and taking their results back.
 * Items that queues release collect in one ready list, from which nextWorkitem or takeWorkitem
 * assigns them; submit or returnWorkitem gives them back. A result can make an item spawn child
 * queues, and a finished child queue completes the item that made it, so completion climbs from
 * child to parent. After most changes updateState derives state, progress and target counts from
 * the queues and counters, and passes changed values to the scheduler's database. One mutex guards
 * this shared state.
 */
#include "network/task.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/osyncstream.h"
#include "network/batch.h"
#include "network/json_fields.h"
#include "network/scheduler.h"
#include "network/workitem.h"

namespace network {

// One mutex serves every Task object, so work on different tasks is serialized too. It is not
// recursive: helpers such as updateState, processQueues and insertQueues rely on the caller
// holding it, and a method that locks must not call another that does.
std::mutex& Task::lock() {
    static std::mutex mutex;
    return mutex;
}

Task::Task(Batch* batch) : batch_(batch) {}

Task::Task(Batch* batch, const NetworkTask& record) : batch_(batch), record_(record) {
    NetworkTask main = record;
    // Only the queue's copy gets ratio 100, which gives the main queue full weight in updateState;
    // record_ keeps the ratio it was given.
    main.duration_ratio = 100;
    auto queue = std::make_shared<JobQueue>(this, main);
    const std::uint32_t id = takeQueueId();
    // The id must be set before enterQueue, which indexes queues by id.
    queue->setId(id);
    enterQueue(0, queue);
    appendReadyItems(queue->takeReadyItems());
    target_count_ = queue->status().item_count;
}

Scheduler* Task::scheduler() const { return batch_ ? batch_->scheduler() : nullptr; }

// With a scheduler, ids come from its counter. Without one, this only reads next_queue_id_;
// enterQueue moves that counter on once the queue is in the list, so each queue must be entered
// before the next id is taken.
std::uint32_t Task::takeQueueId() {
    Scheduler* owner = scheduler();
    return owner ? owner->takeQueueId() : next_queue_id_;
}

void Task::enterQueue(std::size_t position, const std::shared_ptr<JobQueue>& queue) {
    // The check comes before any change, so a duplicate id throws and leaves the list and index as
    // they were.
    if (queue_positions_.count(queue->id()))
        throw std::runtime_error("Duplicate element keys not allowed");
    queues_.insert(queues_.begin() + std::ptrdiff_t(position), queue);
    // An insertion shifts every later queue, so the whole id-to-position index is rebuilt.
    queue_positions_.clear();
    for (std::size_t i = 0; i < queues_.size(); ++i)
        queue_positions_[queues_[i]->id()] = i;
    // Keeps the counter above every id in use: entering id 7 while the counter is 3 moves it to 8.
    if (queue->id() != NoId && queue->id() >= next_queue_id_)
        next_queue_id_ = queue->id() + 1;
}

// Returns null once the task has completed, because updateState empties the list then.
JobQueue* Task::mainQueue() const {
    for (const auto& queue : queues_)
        if (isMain(*queue))
            return queue.get();
    return nullptr;
}

// Null means either that the queue has no parent or that the parent's id is not in the list; loops
// that climb the tree stop on both.
JobQueue* Task::parentQueue(const JobQueue& queue) const {
    const std::uint32_t parent = queue.parent().queue_id;
    if (parent == NoId)
        return nullptr;
    const auto found = queue_positions_.find(parent);
    return found == queue_positions_.end() ? nullptr : queues_[found->second].get();
}

// Climbs the parent links of each queue until it meets top or runs out of parents. The set is
// added to, not cleared.
void Task::collectBelow(JobQueue* top, std::set<JobQueue*>& out) const {
    // Added by hand because the loop compares only ancestors, so top would never match itself.
    out.insert(top);
    // Children stand after their parents, so one pass in list order finds every descendant.
    for (const auto& queue : queues_)
        for (JobQueue* up = parentQueue(*queue); up; up = parentQueue(*up))
            if (up == top) {
                out.insert(queue.get());
                break;
            }
}

void Task::appendReadyItems(std::vector<std::shared_ptr<Workitem>> items) {
    for (auto& item : items)
        ready_.push_back(std::move(item));
    ready_count_ = ready_.size();
}

std::uint64_t Task::assignedCount() {
    std::lock_guard<std::mutex> guard(lock());
    return assigned_count_;
}

// Hands out the first ready item that fits the worker. Bit 1 of capability accepts items without
// GPU support and bit 2 those with it, so 3 takes the front item and 2 skips ahead to the first
// GPU item. A limit of zero or less means no limit on assigned items.
std::shared_ptr<Workitem> Task::nextWorkitem(int capability, std::int32_t limit) {
    std::lock_guard<std::mutex> guard(lock());
    if (state_ == StateCompleted || (limit > 0 && assigned_count_ >= std::uint64_t(limit)))
        return nullptr;
    for (auto it = ready_.begin(); it != ready_.end(); ++it) {
        const bool gpu = (*it)->gpuSupport();
        if ((gpu && !(capability & 2)) || (!gpu && !(capability & 1)))
            continue;
        // The shared pointer is copied first because erase destroys the list's own reference.
        std::shared_ptr<Workitem> item = *it;
        ready_.erase(it);
        ready_count_ = ready_.size();
        // Counted before updateState, so the first assignment moves a pending task to in progress
        // and starts its clock.
        ++assigned_count_;
        updateState(false, 0);
        return item;
    }
    return nullptr;
}

// Assigns one particular item, named by queue id, region and item index, instead of the next
// suitable one. It returns null with a warning if the queue is unknown or the item is not ready,
// and it does not refresh the state.
std::shared_ptr<Workitem> Task::takeWorkitem(std::uint32_t queueId, std::uint64_t region, std::uint64_t item) {
    std::lock_guard<std::mutex> guard(lock());
    const auto found = queue_positions_.find(queueId);
    if (found != queue_positions_.end()) {
        JobQueue* queue = queues_[found->second].get();
        for (auto it = ready_.begin(); it != ready_.end(); ++it)
            if ((*it)->queue() == queue && (*it)->regionIndex() == region && (*it)->itemIndex() == item) {
                std::shared_ptr<Workitem> taken = *it;
                ready_.erase(it);
                ready_count_ = ready_.size();
                ++assigned_count_;
                return taken;
            }
    }
    osyncstream(std::cerr) << "Warning: workitem not found\n";
    return nullptr;
}

void Task::returnWorkitem(const Workitem& item) {
    std::lock_guard<std::mutex> guard(lock());
    // The counter is unsigned, so decrementing it at zero would wrap to a huge value and keep the
    // task in progress.
    if (assigned_count_ > 0)
        --assigned_count_;
    ++returned_item_count_;
    JobQueue* queue = item.queue();
    // An item that its queue no longer wants is released, which may finish the queue, so
    // processQueues must follow. Otherwise the item's progress is reset and a fresh Workitem goes
    // to the back of the ready list.
    if (queue->shouldStop(item)) {
        queue->releaseItem(item.regionIndex(), item.itemIndex());
        processQueues({queue});
    } else {
        queue->resetItemProgress(item.regionIndex(), item.itemIndex());
        ready_.push_back(
            std::make_shared<Workitem>(queue, item.regionIndex(), item.itemIndex(), item.gpuSupport(), item.runOnAbort()));
        ready_count_ = ready_.size();
    }
    updateState(false, 0);
}

// Records a result in a fixed order: counters, failure handling, the queue's own bookkeeping, then
// propagation through processQueues and finally updateState. Time spent on a failed item is not
// added to processing_time_, though the queue still receives it.
void Task::submit(const Workitem& item, bool success, const std::vector<NetworkTask>& subtasks,
                  const MemoryUsage& usage, double elapsed) {
    // Sub-task records are checked before anything changes: a refused one leaves the item where it was.
    for (const NetworkTask& record : subtasks)
        checkedItemCount(record);

    std::lock_guard<std::mutex> guard(lock());
    if (assigned_count_ > 0)
        --assigned_count_;
    if (success) {
        ++completed_item_count_;
        processing_time_ += elapsed;
    } else {
        ++returned_item_count_;
    }
    int flags = success && elapsed != 0 ? ChangeProcessingTime : 0;
    bool newTargetsFailed = false;
    std::set<JobQueue*> touched;
    JobQueue* queue = item.queue();
    if (!success) {
        // The failed flag is never cleared here, so only the first failure needs to be stored.
        if (!failed_) {
            failed_ = true;
            flags |= ChangeFailed;
        }
        // If the item's own region continues on error, nothing is aborted. The finished target
        // counts as failed only when this is the main queue and it has a single region.
        if (queue->regionContinueOnError(item.regionIndex())) {
            newTargetsFailed = isMain(*queue) && queue->regionCount() == 1;
        } else {
            JobQueue* top = queue;
            // Looks for the nearest ancestor region that tolerates errors. With main > A > B and a
            // failure in B, if the region of main that made A continues on error, the climb stops
            // with top at A, so A and B are aborted and main goes on. If no region tolerates it,
            // top ends at the root and the whole tree is aborted.
            while (JobQueue* parent = parentQueue(*top)) {
                if (parent->regionContinueOnError(top->parent().region)) {
                    newTargetsFailed = isMain(*parent) && parent->regionCount() == 1;
                    break;
                }
                top = parent;
            }
            collectBelow(top, touched);
            for (JobQueue* aborted : touched)
                aborted->abort(false);
            // Ready items of aborted queues must leave the list here, or workers could still be
            // given them.
            dropStoppedReadyItems(touched);
        }
    }
    if (!usage.isNone())
        queue->updateMemoryUsage(usage);
    queue->submitItem(item.regionIndex(), item.itemIndex(), success, subtasks, elapsed);
    // The submitting queue is added even when nothing was aborted, since its result may have
    // released items, made child queues or completed it.
    touched.insert(queue);
    processQueues(touched);
    updateState(newTargetsFailed, flags);
}

// Does nothing on a completed task. A repeated call stores no new flag but still reaches the
// queues, so a later call can pass a different force value. While items remain assigned, the task
// stays in progress until they come back.
void Task::abort(bool force) {
    std::lock_guard<std::mutex> guard(lock());
    if (state_ == StateCompleted)
        return;
    int flags = 0;
    if (!aborted_) {
        aborted_ = true;
        flags |= ChangeAborted;
    }
    std::set<JobQueue*> touched;
    for (const auto& queue : queues_) {
        queue->abort(force);
        touched.insert(queue.get());
    }
    dropStoppedReadyItems(touched);
    processQueues(touched);
    updateState(false, flags);
}

void Task::setItemProgress(const Workitem& item, double percent) {
    std::lock_guard<std::mutex> guard(lock());
    item.queue()->setItemProgress(item.regionIndex(), item.itemIndex(), percent);
    updateState(false, 0);
}

void Task::dropStoppedReadyItems(std::set<JobQueue*>& touched) {
    for (auto it = ready_.begin(); it != ready_.end();) {
        JobQueue* queue = (*it)->queue();
        if (queue->shouldStop(**it)) {
            // The indexes are copied out because erase may destroy the Workitem before releaseItem
            // needs them.
            const std::uint64_t region = (*it)->regionIndex();
            const std::uint64_t item = (*it)->itemIndex();
            it = ready_.erase(it);
            queue->releaseItem(region, item);
            touched.insert(queue);
        } else {
            ++it;
        }
    }
    ready_count_ = ready_.size();
}

void Task::insertQueues(const std::vector<std::shared_ptr<JobQueue>>& added, JobQueue* parent) {
    if (added.empty())
        return;
    // New queues go directly after their parent, in the order given: with the parent at position
    // 2, three children land at 3, 4 and 5. This keeps parents ahead of children. If the parent is
    // not in the list, they go to the end.
    std::size_t position = queues_.size();
    for (std::size_t i = 0; i < queues_.size(); ++i)
        if (queues_[i].get() == parent)
            position = i + 1;
    for (const auto& queue : added) {
        queue->setId(takeQueueId());
        enterQueue(position, queue);
        // The database gets the same position as the list, so both keep the same order.
        if (Scheduler* owner = scheduler())
            owner->dbInsertQueueAt(id_, position, *queue);
        ++position;
    }
    for (const auto& queue : added)
        appendReadyItems(queue->takeReadyItems());
}

// Collects what each touched queue has released, then climbs for as long as queues are complete.
// Finished queues are only noted during the loop and removed afterwards, so the raw pointers in
// touched stay valid while it runs.
void Task::processQueues(const std::set<JobQueue*>& touched) {
    std::set<std::uint32_t> finished;
    for (JobQueue* start : touched) {
        if (finished.count(start->id()))
            continue;
        JobQueue* queue = start;
        appendReadyItems(queue->takeReadyItems());
        insertQueues(queue->takeNewChildQueues(), queue);
        while (queue->state() == StateCompleted) {
            JobQueue* parent = parentQueue(*queue);
            // A completed queue without a parent is not removed here; it stays so that updateState
            // can still read its final status.
            if (!parent)
                break;
            // The item that made the finished child queue is done now.
            parent->submitItem(queue->parent().region, queue->parent().item, true, {}, queue->processingTime());
            finished.insert(queue->id());
            appendReadyItems(parent->takeReadyItems());
            insertQueues(parent->takeNewChildQueues(), parent);
            queue = parent;
        }
    }
    if (finished.empty())
        return;
    std::vector<std::size_t> positions;
    for (std::uint32_t id : finished) {
        const auto found = queue_positions_.find(id);
        if (found != queue_positions_.end())
            positions.push_back(found->second);
    }
    // Highest position first, so removing one queue does not shift those still to be removed: with
    // 1 and 3 finished, 3 goes first and 1 is still correct.
    std::sort(positions.rbegin(), positions.rend());
    for (std::size_t position : positions) {
        if (Scheduler* owner = scheduler())
            owner->dbDeleteQueue(id_, queues_[position]->id(), position);
        queues_.erase(queues_.begin() + std::ptrdiff_t(position));
    }
    queue_positions_.clear();
    for (std::size_t i = 0; i < queues_.size(); ++i)
        queue_positions_[queues_[i]->id()] = i;
}

// Completed is final: later calls return at once, which also keeps the last target counts from
// being overwritten after the queues are gone.
void Task::updateState(bool newTargetsFailed, int flags) {
    if (state_ == StateCompleted)
        return;
    double progress = 0;
    for (const auto& queue : queues_) {
        const int state = queue->state();
        // Each queue adds its progress weighted by its duration ratio: one with ratio 50 at 40
        // percent adds 20. Completed queues count as 100 and those neither completed nor in
        // progress as 0.
        const double share = state == StateInProgress ? queue->progress() : state == StateCompleted ? 100 : 0;
        progress += queue->durationRatio() / 100.0 * share;
    }
    // Read before the completion branch clears the queues, since the target counts below need the
    // final values.
    JobQueue::Status main;
    if (JobQueue* queue = mainQueue())
        main = queue->status();

    int next;
    // A task that has been in progress does not fall back to pending (a reloaded one has no count of its
    // completed items, only its state).
    if (!ready_.empty())
        next = assigned_count_ == 0 && completed_item_count_ == 0 && state_ == StatePending ? StatePending
                                                                                            : StateInProgress;
    else if (assigned_count_ > 0)
        next = StateInProgress;
    else
        next = StateCompleted;
    // Reached when nothing is ready and nothing is assigned. Queues are told to finish before they
    // are dropped, and their stored rows are deleted as well.
    if (next == StateCompleted) {
        if (clock_.isRunning())
            clock_.stop();
        for (const auto& queue : queues_)
            queue->finish();
        queues_.clear();
        queue_positions_.clear();
        next_queue_id_ = 0;
        if (id_ != NoId)
            if (Scheduler* owner = scheduler())
                owner->dbDeleteTaskQueues(id_);
        ready_.clear();
        ready_count_ = 0;
    } else if (next == StateInProgress && state_ == StatePending && !clock_.isRunning()) {
        clock_.start();
    }
    const double elapsed = clock_.elapsed();
    progress_ = progress;
    // Scales elapsed time to 100 percent: 30 elapsed at progress 25 gives an estimate of 120. Zero
    // progress gives 0 instead of a division by zero.
    estimated_total_time_ = progress > 0 ? elapsed * 100.0 / progress : 0;
    if (!std::isfinite(estimated_total_time_))
        estimated_total_time_ = 0;
    if (next != state_) {
        state_ = next;
        flags |= ChangeState;
    }
    target_count_ = main.item_count;
    if (targets_completed_ != main.completed_count) {
        // Targets completed since the last update count as failed when the caller says so: going
        // from 3 to 4 with newTargetsFailed adds one to targets_failed_.
        if (main.completed_count > targets_completed_ && newTargetsFailed) {
            targets_failed_ += main.completed_count - targets_completed_;
            flags |= ChangeTargetsFailed;
        }
        targets_completed_ = main.completed_count;
        flags |= ChangeTargetsCompleted;
    }
    store(flags);
}

// Writes nothing when no flag is set, or while the task has no id to store it under.
void Task::store(int flags) {
    if (flags == 0 || id_ == NoId)
        return;
    if (Scheduler* owner = scheduler())
        owner->dbUpdateTask(id_, TaskValues{state_, aborted_, failed_, targets_completed_, targets_failed_, processing_time_}, flags);
}

TaskProgress Task::progressSnapshot() {
    std::lock_guard<std::mutex> guard(lock());
    TaskProgress snapshot;
    snapshot.state = state_;
    snapshot.aborted = aborted_;
    snapshot.failed = failed_;
    snapshot.progress = progress_;
    snapshot.ready_count = ready_count_;
    snapshot.assigned_count = assigned_count_;
    snapshot.completed_item_count = completed_item_count_;
    snapshot.returned_item_count = returned_item_count_;
    snapshot.elapsed_time = clock_.elapsed();
    // The estimate dates from the last updateState while the elapsed time is current, so the
    // difference can drop below zero and is then clamped to 0.
    snapshot.remaining_time = state_ == StateCompleted ? 0 : estimated_total_time_ - snapshot.elapsed_time;
    if (snapshot.remaining_time < 0)
        snapshot.remaining_time = 0;
    snapshot.processing_time = processing_time_;
    snapshot.target_count = target_count_;
    snapshot.targets_completed = targets_completed_;
    snapshot.targets_failed = targets_failed_;
    return snapshot;
}

Json::Value Task::writeStatus() {
    std::lock_guard<std::mutex> guard(lock());
    Json::Value out = taskToJson(record_);
    out["task_id"] = id_;
    out["state"] = stateName(state_);
    out["aborted"] = aborted_;
    out["failed"] = failed_;
    out["target_count"] = Json::UInt64(target_count_);
    out["targets_completed"] = Json::UInt64(targets_completed_);
    out["targets_failed"] = Json::UInt64(targets_failed_);
    if (processing_time_ != 0)
        out["processing_time"] = processing_time_;
    Json::Value& list = out["queues"] = Json::Value(Json::arrayValue);
    for (const auto& queue : queues_)
        list.append(queue->toJson());
    out["next_queue_id"] = next_queue_id_;
    return out;
}

// Rebuilds the task from a stored record in stages: plain fields, the items in progress, the
// queues, and then the ready list. Each stage depends on the one before it.
void Task::readStatus(const Json::Value& record, const InProgressItems& stored) {
    std::lock_guard<std::mutex> guard(lock());
    record_ = taskFromJson(record, true);
    state_ = record.isObject() && record.isMember("state") ? stateFromName(record["state"]) : StatePending;
    aborted_ = readBool(record, "aborted");
    failed_ = readBool(record, "failed");
    target_count_ = readUInt64(record, "target_count");
    targets_completed_ = readUInt64(record, "targets_completed");
    targets_failed_ = readUInt64(record, "targets_failed");
    processing_time_ = readDouble(record, "processing_time");
    next_queue_id_ = std::max(next_queue_id_, readUInt(record, "next_queue_id"));

    InProgressItems inProgress = stored;
    const Json::Value& list = jsonField(record, "queues");
    std::vector<Json::Value> queueRecords;
    if (list.isArray())
        for (const Json::Value& element : list)
            queueRecords.push_back(element);
    for (const Json::Value& queueRecord : queueRecords) {
        const Json::Value& parent = jsonField(queueRecord, "parent");
        // The item that made a child queue counts as in progress in the parent. A child record
        // naming queue 0, region 1, item 4 adds item 4 under those keys. This pass must cover all
        // records before any queue is built, because fromJson receives the result.
        if (!parent.isNull())
            inProgress[readUInt(parent, "queue_id", NoId)][readUInt64(parent, "region_id")].insert(
                readUInt64(parent, "item_id"));
    }
    Scheduler* owner = scheduler();
    for (const Json::Value& queueRecord : queueRecords) {
        std::uint32_t id = readUInt(queueRecord, "queue_id", NoId);
        if (id == NoId)
            id = takeQueueId();
        else if (owner)
            owner->raiseQueueIdCounter(id);
        auto queue = std::make_shared<JobQueue>(this, NetworkTask());
        const auto found = inProgress.find(id);
        queue->fromJson(queueRecord, found == inProgress.end() ? JobQueue::InProgressItems() : found->second);
        queue->setId(id);
        // Appending keeps the stored order, in which writeStatus listed the queues.
        enterQueue(queues_.size(), queue);
    }
    // An item whose result is a child queue waits for that queue, not for a worker.
    for (const auto& queue : queues_)
        if (JobQueue* parent = parentQueue(*queue)) {
            // The queue lock is taken while the task lock is held; taking them in the opposite
            // order elsewhere could deadlock.
            std::lock_guard<std::mutex> queueGuard(JobQueue::lock());
            parent->removeReadyItem(queue->parent().region, queue->parent().item);
        }
    for (const auto& queue : queues_)
        appendReadyItems(queue->takeReadyItems());
    updateState(false, 0);
}

// Returns log entries from a given revision on. A checkpoint maps each revision to the last log
// and error ids it covers, and a new one is added only when those ids have changed.
ActivityLog Task::taskLog(std::uint64_t revision, std::int32_t limit) {
    std::lock_guard<std::mutex> guard(lock());
    ActivityLog log;
    Scheduler* owner = scheduler();
    const std::int32_t lastLog = owner ? owner->dbMaxLogId(std::int32_t(id_), -1) : 0;
    const std::int32_t lastError = owner ? owner->dbMaxErrorId(std::int32_t(id_), -1) : 0;
    if (checkpoints_.empty() || checkpoints_.back().last_log_id != lastLog ||
        checkpoints_.back().last_error_id != lastError)
        checkpoints_.push_back(LogCheckpoint{log_revision_++, lastLog, lastError});
    std::int32_t firstLog = 0, firstError = 0;
    // The last checkpoint older than the request sets the start. If revision 0 ended at log 5 and
    // revision 1 at log 9, asking for 1 starts at 6, and asking for 2 starts at 10. With no older
    // checkpoint, reading starts at 0.
    for (const LogCheckpoint& checkpoint : checkpoints_)
        if (checkpoint.revision < revision) {
            firstLog = checkpoint.last_log_id + 1;
            firstError = checkpoint.last_error_id + 1;
        }
    if (owner) {
        owner->dbReadLogs(std::int32_t(id_), -1, firstLog, lastLog, log.output, log.resource_usage, limit);
        owner->dbReadErrors(std::int32_t(id_), -1, firstError, lastError, log.errors, limit);
    }
    log.next_revision = log_revision_;
    for (auto& error : log.errors) {
        // Entries are held by shared pointer, so the ids are blanked on a copy; changing the
        // original would alter it for every other holder.
        auto copy = std::make_shared<ErrorLog::Item>(*error);
        copy->batch_id = -1;
        copy->task_id = -1;
        error = copy;
    }
    return log;
}

void Task::setLogRevision(std::uint64_t revision) {
    std::lock_guard<std::mutex> guard(lock());
    log_revision_ = revision;
}

// The revision counter is kept, but the id ranges are lost: a later request for a revision up to
// that counter starts again from id 0.
void Task::releaseLogCheckpoints() {
    std::lock_guard<std::mutex> guard(lock());
    checkpoints_.clear();
}

}  // namespace network
