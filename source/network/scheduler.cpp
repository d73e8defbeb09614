/*
 * Keeps a server's batches and workers, hands work items to idle workers and takes the results
 * back. schedule() pairs workers with items by priority; submitResult() frees the worker and
 * passes the outcome to finishWorkitem(), which submits the item to its batch or returns it for
 * another try. maintain() removes workers past the timeout and moves finished batches and removed
 * workers from the active lists to a bounded history. mutex_ guards these lists and the node
 * counts. It is not recursive, so schedule() and maintain() must be called without it.
 */
#include "network/scheduler.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <iostream>

#include "core/number_text.h"
#include "core/osyncstream.h"
#include "core/system_info.h"
#include "network/batch.h"
#include "network/json_fields.h"
#include "network/path_check.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"

namespace network {

namespace {

// Zero passes on purpose: schedule() reads a per-node limit of 0 as no limit.
void checkLimit(std::int32_t limit) {
    if (limit < 0)
        throw std::runtime_error("Invalid worker limit");
}

}  // namespace

Scheduler::Scheduler() : uuid_(makeUuid()) {
    timeval now{};
    gettimeofday(&now, nullptr);
    start_seconds_ = now.tv_sec;
    start_microseconds_ = now.tv_usec;
}

Scheduler::~Scheduler() {
    // A destructor is noexcept by default, so an exception leaving it would end the process. A
    // failure to close the database is therefore only printed.
    try {
        closeDatabase();
    } catch (const std::exception& error) {
        osyncstream(std::cerr) << error.what() << "\n";
    }
}

// -- Options --------------------------------------------------------------------------------------------------

#define NETWORK_OPTION(type, getter, setter, field, check) \
    type Scheduler::getter() const {                       \
        std::lock_guard<std::mutex> guard(mutex_);         \
        return field;                                      \
    }                                                      \
    void Scheduler::setter(type value) {                   \
        check;                                             \
        std::lock_guard<std::mutex> guard(mutex_);         \
        field = value;                                     \
    }
// Each line below expands to a locked getter and setter. The last argument runs before the lock
// and the assignment, so a refused value leaves the old one in place; (void)0 means that every
// value is accepted.
NETWORK_OPTION(std::int32_t, schedulingMode, setSchedulingMode, scheduling_mode_, (void)0)
NETWORK_OPTION(std::int32_t, workerLimit, setWorkerLimit, default_worker_limit_, checkLimit(value))
NETWORK_OPTION(std::int32_t, workerLimitPerNode, setWorkerLimitPerNode, worker_limit_per_node_, checkLimit(value))
NETWORK_OPTION(bool, resumeWorkers, setResumeWorkers, resume_workers_, (void)0)
NETWORK_OPTION(std::int32_t, workerTimeout, setWorkerTimeout, worker_timeout_, (void)0)
#undef NETWORK_OPTION

std::set<std::string> Scheduler::failOnError() const {
    // The set is returned as a copy made under the lock, so the caller can go through it while
    // another thread replaces the original.
    std::lock_guard<std::mutex> guard(mutex_);
    return fail_on_error_;
}

void Scheduler::setFailOnError(const std::set<std::string>& types) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_on_error_ = types;
}

std::set<std::string> Scheduler::pauseWorkerOnError() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pause_worker_on_error_;
}

void Scheduler::setPauseWorkerOnError(const std::set<std::string>& types) {
    std::lock_guard<std::mutex> guard(mutex_);
    pause_worker_on_error_ = types;
}

bool Scheduler::isFailOnError(const std::string& type) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fail_on_error_.count(type) != 0;
}

bool Scheduler::isPauseWorkerOnError(const std::string& type) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pause_worker_on_error_.count(type) != 0;
}

std::uint32_t Scheduler::nextBatchId() const { return batches_.next_id; }
void Scheduler::setNextBatchId(std::uint32_t id) { batches_.next_id = id; }

bool Scheduler::readMemorySize() {
    ::MemoryUsage memory;
    // On failure memory_size_ keeps its previous value, and the caller learns of it from the
    // result.
    if (!processMemoryUsage(memory))
        return false;
    memory_size_ = memory.total;
    return true;
}

// -- Batches ----------------------------------------------------------------------------------------------

void Scheduler::trimHistory() {
    // Drops the oldest entries first and clears their checkpoints as they leave. The objects
    // themselves stay in batches_ and workers_, so a lookup by id still finds them. Callers hold
    // mutex_.
    while (finished_batches_.size() > kHistoryLength) {
        finished_batches_.front()->clearLogCheckpoints();
        finished_batches_.pop_front();
    }
    while (removed_workers_.size() > kHistoryLength) {
        removed_workers_.front()->clearActivityCheckpoints();
        removed_workers_.pop_front();
    }
}

std::shared_ptr<Batch> Scheduler::unfinishedBatchLocked(const std::string& path) const {
    // "a/b" and "a//b" name one project; two batches on it would write over each other.
    const std::string wanted = normalizePath(path);
    // A completed batch does not block its path, so the same project can be submitted again once
    // the earlier run is over.
    for (const auto& batch : active_batches_)
        if (normalizePath(batch->path()) == wanted && batch->state() != StateCompleted)
            return batch;
    return nullptr;
}

std::shared_ptr<Batch> Scheduler::createBatch(const std::string& path, const std::vector<NetworkTask>& tasks,
                                              const VersionNumber& minWorkerVersion,
                                              const VersionNumber& maxWorkerVersion, const std::string& username,
                                              const Json::Value& meta) {
    // Counted before anything is made: one request cannot make the server hold more than this.
    std::uint64_t total = 0;
    // The test sits inside the loop, so counting stops at the first task that passes the cap. The
    // number in the message is the sum up to that task, not that of the whole request.
    for (const NetworkTask& task : tasks) {
        total += checkedItemCount(task);
        if (total > kMaxRequestItems)
            throw std::runtime_error("Too many work items: " + std::to_string(total));
    }
    std::lock_guard<std::mutex> guard(mutex_);
    // The duplicate test and the insertion below share one lock; otherwise two requests for the
    // same path could both pass the test.
    if (unfinishedBatchLocked(path))
        throw std::runtime_error("Duplicate batch: " + path);
    auto batch = std::make_shared<Batch>(this, batches_.next_id, path);
    for (const NetworkTask& task : tasks)
        batch->addTask(task);
    batch->setMinWorkerVersion(minWorkerVersion);
    batch->setMaxWorkerVersion(maxWorkerVersion);
    batch->setUsername(username);
    batch->setMeta(meta);
    // The server's default limit is passed with false, while setBatchWorkerLimit() passes true for
    // a limit that was set explicitly.
    batch->setWorkerLimit(default_worker_limit_, false);
    batch->refreshState();
    batches_.add(batch->id(), batch);
    active_batches_.push_back(batch);
    // Runs with mutex_ held, so this call must not take that mutex itself. No item is assigned
    // here; the new batch waits for the next schedule() pass.
    dbInsertBatch(*batch);
    trimHistory();
    return batch;
}

std::shared_ptr<Batch> Scheduler::importBatch(const Json::Value& record,
                                              const std::map<std::uint64_t, Task::InProgressItems>& stored,
                                              bool store) {
    std::shared_ptr<Batch> batch;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::string path = readString(record, "path");
        if (unfinishedBatchLocked(path))
            throw std::runtime_error("Duplicate batch: " + path);
        // A record may bring its own id, which is kept if it is free. Without one the batch gets
        // the next id, as a newly created batch does.
        std::uint32_t id = readUInt(record, "batch_id", NoId);
        if (id == NoId)
            id = batches_.next_id;
        if (batches_.positions.count(id))
            throw std::runtime_error("Duplicate element keys not allowed");
        batch = std::make_shared<Batch>(this, id, path);
        batch->fromJson(record, stored, version_);
        batches_.add(id, batch);
        active_batches_.push_back(batch);
        // With store false the batch is registered in memory only and no row is inserted for it.
        if (store)
            dbInsertBatch(*batch);
        trimHistory();
    }
    // Called after the block has released mutex_, because schedule() locks it again and would
    // otherwise deadlock.
    schedule();
    return batch;
}

std::shared_ptr<Batch> Scheduler::findUnfinishedBatch(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    return unfinishedBatchLocked(path);
}

std::shared_ptr<Batch> Scheduler::findBatch(std::uint32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return batches_.find(id);
}

std::shared_ptr<Batch> Scheduler::getBatch(std::uint32_t id) {
    std::shared_ptr<Batch> batch = findBatch(id);
    if (!batch)
        throw std::runtime_error("Invalid batch id");
    return batch;
}

// Unfinished batches are returned on every call. A completed one is stamped with the current list
// revision the first time it is listed, and afterwards goes only to callers whose revision is not
// above that stamp. Example: at list revision 5 a batch is found completed, gets stamp 5, and the
// caller receives nextRevision 6. Asking again with 6 skips it, while another caller still at 5
// gets it once more.
std::vector<std::shared_ptr<Batch>> Scheduler::batchList(std::uint64_t revision, std::uint64_t& nextRevision) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::shared_ptr<Batch>> result;
    bool stamped = false;
    for (const auto& batch : batches_.elements) {
        if (batch->state() == StateCompleted) {
            if (batch->listRevision() == ~std::uint64_t(0)) {
                batch->setListRevision(batch_list_revision_);
                stamped = true;
            }
            if (batch->listRevision() < revision)
                continue;
        }
        result.push_back(batch);
    }
    // One step covers all batches stamped in this call, since they share the same revision.
    // Without the step, callers would keep receiving them.
    if (stamped)
        ++batch_list_revision_;
    nextRevision = batch_list_revision_;
    return result;
}

std::shared_ptr<Batch> Scheduler::singleBatch(const std::shared_ptr<Scheduler>& scheduler) {
    if (!scheduler)
        return nullptr;
    // Revision 0 filters nothing out, so finished batches count too: one running and one completed
    // batch give null.
    std::uint64_t next = 0;
    const auto list = scheduler->batchList(0, next);
    return list.size() == 1 ? list.front() : nullptr;
}

std::map<std::uint32_t, std::size_t> Scheduler::batchIds() {
    std::lock_guard<std::mutex> guard(mutex_);
    return batches_.positions;
}

void Scheduler::setBatchPaused(std::uint32_t id, bool paused) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::shared_ptr<Batch> batch = batches_.find(id);
        if (!batch)
            throw std::runtime_error("Invalid batch id");
        batch->setPaused(paused);
    }
    // Only lifting the pause can make items available to idle workers, so pausing needs no new
    // pass.
    if (!paused)
        schedule();
}

void Scheduler::setBatchPriority(std::uint32_t id, std::int32_t priority) { getBatch(id)->setPriority(priority); }

void Scheduler::setBatchWorkerLimit(std::uint32_t id, std::int32_t limit) {
    std::shared_ptr<Batch> batch = getBatch(id);
    // The batch is looked up before the limit is tested, so an unknown id is reported first. Both
    // errors occur before anything changes.
    checkLimit(limit);
    batch->setWorkerLimit(limit, true);
    schedule();
}

void Scheduler::abortBatch(std::uint32_t id, bool force) {
    // The order matters: the batch is marked first, then propagateAborts() stops workers whose
    // item is no longer wanted, and maintain() finally moves the batch to the history if it counts
    // as completed.
    getBatch(id)->abort(force);
    propagateAborts();
    maintain();
}

void Scheduler::clearBatches() {
    std::lock_guard<std::mutex> guard(mutex_);
    active_batches_.clear();
    finished_batches_.clear();
    batches_.clear();
    // Numbering starts again at 0, so an id handed out before this call may later name a different
    // batch.
    batches_.next_id = 0;
}

std::vector<std::shared_ptr<Batch>> Scheduler::finishedBatches() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::vector<std::shared_ptr<Batch>>(finished_batches_.begin(), finished_batches_.end());
}

// -- Workers ----------------------------------------------------------------------------------------------

void Scheduler::addWorker(const std::shared_ptr<Worker>& worker) {
    // Remembered before setId() overwrites the -1. A worker that arrives with an id keeps it and
    // is not inserted into the database again.
    const bool isNew = worker->id() == -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (isNew)
            worker->setId(workers_.next_id);
        workers_.add(worker->id(), worker);
        // A worker can be added in the removed state; it goes straight to the history and is never
        // considered by schedule().
        if (worker->isRemoved())
            removed_workers_.push_back(worker);
        else
            active_workers_.push_back(worker);
    }
    if (isNew)
        dbInsertWorker(*worker);
    schedule();
}

std::shared_ptr<Worker> Scheduler::findWorker(std::int32_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    return workers_.find(id);
}

std::shared_ptr<Worker> Scheduler::getWorker(std::int32_t id) {
    std::shared_ptr<Worker> worker = findWorker(id);
    if (!worker)
        throw std::runtime_error("Invalid worker id");
    return worker;
}

std::shared_ptr<Worker> Scheduler::findWorkerByUuid(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Searches the active list only, so a worker that maintain() has moved to the history is not
    // found by its uuid.
    for (const auto& worker : active_workers_)
        if (worker->uuid() == uuid)
            return worker;
    return nullptr;
}

std::vector<std::shared_ptr<Worker>> Scheduler::workerList(std::uint64_t revision, std::uint64_t& nextRevision) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::shared_ptr<Worker>> result;
    bool stamped = false;
    for (const auto& worker : workers_.elements) {
        if (worker->isRemoved()) {
            // Same scheme as batchList(), but the unstamped mark is -1 in a signed field. It has
            // to be replaced before the cast below, which would turn -1 into the largest unsigned
            // value and never filter the worker out.
            if (worker->listRevision() == -1) {
                worker->setListRevision(std::int64_t(worker_list_revision_));
                stamped = true;
            }
            if (std::uint64_t(worker->listRevision()) < revision)
                continue;
        }
        result.push_back(worker);
    }
    if (stamped)
        ++worker_list_revision_;
    nextRevision = worker_list_revision_;
    return result;
}

std::map<std::int32_t, std::size_t> Scheduler::workerIds() {
    std::lock_guard<std::mutex> guard(mutex_);
    return workers_.positions;
}

std::vector<std::shared_ptr<Worker>> Scheduler::workersByIds(const std::set<std::int32_t>& ids) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::size_t> positions;
    for (std::int32_t id : ids) {
        const auto found = workers_.positions.find(id);
        if (found != workers_.positions.end())
            positions.push_back(found->second);
    }
    // Sorting by position returns the workers in the order of workers_.elements, whatever their
    // ids. Unknown ids have been skipped without an error.
    std::sort(positions.begin(), positions.end());
    std::vector<std::shared_ptr<Worker>> result;
    for (std::size_t position : positions)
        result.push_back(workers_.elements[position]);
    return result;
}

void Scheduler::setWorkerPaused(std::int32_t id, bool paused) {
    getWorker(id)->setPaused(paused);
    if (!paused)
        schedule();
}

void Scheduler::setWorkerCapability(std::int32_t id, std::int32_t capability) {
    getWorker(id)->setCapability(capability);
    schedule();
}

void Scheduler::commandWorker(std::int32_t id, bool (Worker::*command)(), const char* failure) {
    std::shared_ptr<Worker> worker = getWorker(id);
    // Paused first, so that schedule() gives the worker nothing new once the command has ended its
    // current item. The pause remains even if the command fails and the exception is thrown.
    worker->setPaused(true);
    if (!((*worker).*command)())
        throw std::runtime_error(failure);
}

void Scheduler::abortWorker(std::int32_t id) { commandWorker(id, &Worker::abort, "Can't abort worker"); }
void Scheduler::quitWorker(std::int32_t id) { commandWorker(id, &Worker::quit, "Can't quit worker"); }
void Scheduler::terminateWorker(std::int32_t id) { commandWorker(id, &Worker::terminate, "Can't terminate worker"); }

void Scheduler::releaseNodeCount(const Worker& worker) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = node_counts_.find(worker.hostname());
    if (found == node_counts_.end())
        return;
    // The entry is erased instead of being lowered to 0, so the map holds only nodes with running
    // items and the unsigned count cannot wrap around. This method locks mutex_ itself, so callers
    // must not hold it.
    if (found->second < 2)
        node_counts_.erase(found);
    else
        --found->second;
}

void Scheduler::removeWorkers(const std::set<std::int32_t>& ids) {
    const auto workers = workersByIds(ids);
    for (const auto& worker : workers) {
        // Fetched before releaseWorkitem(), after which the worker no longer leads to the item;
        // the local pointer also keeps it alive until it is back in its batch.
        const std::shared_ptr<Workitem> item = worker->workitem();
        worker->releaseWorkitem();
        worker->markRemoved();
        if (item) {
            // The item no longer counts against its node: no result will come for it from this worker.
            releaseNodeCount(*worker);
            if (Batch* batch = item->batch())
                batch->returnWorkitem(*item);
        }
    }
    // Moves the workers marked above from the active list to the history. If none of the ids was
    // known there is nothing to move.
    if (!workers.empty())
        maintain();
}

void Scheduler::removeWorker(std::int32_t id) { removeWorkers({id}); }

std::vector<std::shared_ptr<Worker>> Scheduler::removedWorkers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::vector<std::shared_ptr<Worker>>(removed_workers_.begin(), removed_workers_.end());
}

std::uint64_t Scheduler::nodeCount(const std::string& node) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = node_counts_.find(node);
    return found == node_counts_.end() ? 0 : found->second;
}

// -- Assignment -------------------------------------------------------------------------------------------

bool Scheduler::isCompatible(const Worker& worker, const Workitem& item) {
    Batch* batch = item.batch();
    // The versions have to be equal; a newer worker does not qualify for a batch bound to an older
    // one.
    if (!batch || !(batch->workerVersion() == worker.version()))
        return false;
    const int capability = worker.capability();
    // Bit 2 of the capability admits items with GPU support and bit 1 the others. Capability 3
    // takes both kinds, capability 2 only GPU items.
    return item.gpuSupport() ? (capability & 2) != 0 : (capability & 1) != 0;
}

std::shared_ptr<Workitem> Scheduler::nextWorkitem(const VersionNumber& workerVersion, int capability) {
    struct Key {
        std::int64_t priority;
        std::uint64_t assigned;
        std::size_t position;
    };
    std::vector<Key> keys;
    // Priorities are negated so that an ascending sort puts the highest first, and widened to 64
    // bits because the smallest 32-bit value has no 32-bit negative. In mode 1 the batch with
    // fewer assigned items wins a tie: with equal priorities and 3 against 1 assigned, the second
    // goes first. In other modes that key is 0 and list order decides. The keys are rebuilt on
    // each call because assignments change the counts.
    for (std::size_t i = 0; i < active_batches_.size(); ++i)
        keys.push_back(Key{-std::int64_t(active_batches_[i]->priority()),
                           scheduling_mode_ == 1 ? active_batches_[i]->assignedCount() : 0, i});
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.priority != b.priority)
            return a.priority < b.priority;
        if (a.assigned != b.assigned)
            return a.assigned < b.assigned;
        return a.position < b.position;
    });
    // A batch with nothing for this version and capability does not block the rest; the search
    // goes on to the next in order.
    for (const Key& key : keys)
        if (std::shared_ptr<Workitem> item = active_batches_[key.position]->nextWorkitem(workerVersion, capability))
            return item;
    return nullptr;
}

void Scheduler::schedule() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Pairs of negated priority and list position: higher priorities come first, and equal ones
    // keep the order of active_workers_.
    std::vector<std::pair<std::int64_t, std::size_t>> order;
    for (std::size_t i = 0; i < active_workers_.size(); ++i)
        order.emplace_back(-std::int64_t(active_workers_[i]->priority()), i);
    std::sort(order.begin(), order.end());

    // An item already taken from its batch that a worker then refused to run. At most one exists
    // at a time, and it has to reach another worker or go back, or its batch would wait for a
    // result that never comes.
    std::shared_ptr<Workitem> carried;
    const auto giveBack = [](std::shared_ptr<Workitem>& item) {
        if (Batch* batch = item->batch())
            batch->returnWorkitem(*item);
        item.reset();
    };
    for (const auto& [priority, position] : order) {
        const std::shared_ptr<Worker>& worker = active_workers_[position];
        if (!worker->isIdle() || worker->paused() || worker->isRemoved() || !worker->isConnected())
            continue;
        const std::string node = worker->hostname();
        // Because the count is raised further down in the same pass, the limit also holds within
        // it: with limit 2 and one item running on a node, the first idle worker there brings it
        // to 2 and the next is skipped.
        if (worker_limit_per_node_ != 0) {
            const auto found = node_counts_.find(node);
            if (found != node_counts_.end() && found->second >= std::uint64_t(worker_limit_per_node_))
                continue;
        }
        std::shared_ptr<Workitem> item;
        if (carried) {
            // If this worker cannot take the carried item, the item goes back at once and the
            // worker gets its own choice from nextWorkitem(), so a mismatch does not leave it
            // idle.
            if (isCompatible(*worker, *carried))
                item.swap(carried);
            else
                giveBack(carried);
        }
        if (!item)
            item = nextWorkitem(worker->version(), worker->capability());
        if (!item)
            continue;
        // Only a successful run() starts the item and counts it against the node, so a refusal
        // leaves neither to be undone.
        if (worker->run(item)) {
            item->start();
            ++node_counts_[node];
        } else {
            // Kept for the next worker of this pass that can take it.
            carried = item;
        }
    }
    if (carried)
        giveBack(carried);
}

// -- Results, failures and maintenance ----------------------------------------------------------------------

void Scheduler::checkSubtasks(const std::vector<NetworkTask>& subtasks) {
    // Applies the cap of createBatch() to the tasks a worker sends along with a result, again
    // refusing at the first one that exceeds it.
    std::uint64_t total = 0;
    for (const NetworkTask& record : subtasks) {
        total += checkedItemCount(record);
        if (total > kMaxRequestItems)
            throw std::runtime_error("Too many work items: " + std::to_string(total));
    }
}

void Scheduler::submitResult(const std::shared_ptr<Worker>& worker, bool success,
                             const std::shared_ptr<ErrorLog::Item>& error, const std::vector<NetworkTask>& subtasks,
                             const MemoryUsage& usage) {
    // Refused before anything changes: the worker keeps its item and may submit again.
    checkSubtasks(subtasks);
    const std::shared_ptr<Workitem> item = worker->workitem();
    if (error) {
        dbAppendError(*error);
        worker->addError(error);
        // The pause is set while the worker still holds its item. After releaseWorkitem() a pass
        // on another thread could already give it the next one.
        if (isPauseWorkerOnError(error->type))
            worker->setPaused(true);
    }
    if (item) {
        std::vector<OutputItem> output;
        std::vector<ResourceSample> samples;
        {
            // Output and samples are guarded by the lock shared by the workers, not by mutex_.
            // They are copied so that the database write below runs without holding it.
            std::lock_guard<std::mutex> guard(Worker::lock());
            output = item->outputItems();
            samples = item->resourceSamples();
        }
        if (!output.empty() && item->task())
            dbAppendLog(std::int32_t(item->task()->id()), worker->id(), output, samples);
    }
    // Frees the worker and takes back the node count raised in schedule(). The local item pointer
    // stays valid for the steps that follow.
    worker->releaseWorkitem();
    releaseNodeCount(*worker);
    if (item) {
        printWorkitemResult(*worker, *item, success, error);
        finishWorkitem(item, success, error, subtasks, usage, item->elapsedTime());
    }
}

void Scheduler::finishWorkitem(const std::shared_ptr<Workitem>& item, bool success,
                               const std::shared_ptr<ErrorLog::Item>& error, const std::vector<NetworkTask>& subtasks,
                               const MemoryUsage& usage, double elapsed) {
    Batch* batch = item->batch();
    if (!batch)
        return;
    // There are three outcomes. A success is submitted. A failure whose error type is in the
    // fail-on-error set is submitted as failed, and other workers are told to stop where their
    // queue asks for it. Any other failure, including one without an error record, returns the
    // item to its batch to be handed out again.
    bool fatal = false;
    if (error) {
        batch->addError(error);
        fatal = isFailOnError(error->type);
    }
    if (success || fatal) {
        batch->submitWorkitem(*item, success, subtasks, usage, elapsed);
        if (fatal)
            propagateAborts();
    } else {
        batch->returnWorkitem(*item);
    }
    // This may have been the last open item, in which case the batch can leave the active list
    // now.
    if (batch->state() == StateCompleted)
        maintain();
}

void Scheduler::printWorkitemResult(const Worker& worker, const Workitem& item, bool success,
                                    const std::shared_ptr<ErrorLog::Item>& error) {
    Batch* batch = item.batch();
    // Failures go to the error stream. The line ends with the error's message or, if there is
    // none, a description of the item; -1 replaces the id of an item without a batch.
    osyncstream line(success ? std::cout : std::cerr);
    line << "[" << worker.hostname() << "] " << (success ? "finished" : "failed") << " #"
         << (batch ? std::int64_t(batch->id()) : -1) << " "
         << (error && !error->message.empty() ? error->message : describeWorkitem(item)) << "\n";
}

void Scheduler::propagateAborts() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& worker : active_workers_) {
        const std::shared_ptr<Workitem> item = worker->workitem();
        // Workers already aborted are skipped, so repeated calls do not send the command twice.
        // The item's own queue decides whether its work is still needed.
        if (item && !worker->aborted() && item->queue()->shouldStop(*item))
            worker->abort();
    }
}

void Scheduler::maintain() { maintain(std::int64_t(std::time(nullptr))); }

void Scheduler::maintain(std::int64_t now) {
    // Lost workers are only collected under the lock and dealt with after it, because
    // submitResult() and schedule() lock mutex_ themselves. With now 1000 and a timeout of 60 the
    // deadline is 940.
    std::vector<std::shared_ptr<Worker>> lost;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const std::int64_t deadline = now - worker_timeout_;
        for (const auto& worker : active_workers_)
            if (worker->removeIfOffline(deadline))
                lost.push_back(worker);
    }
    for (const auto& worker : lost) {
        const std::shared_ptr<Workitem> item = worker->workitem();
        if (!item)
            continue;
        MemoryUsage none;
        // Zero bytes is a real figure and differs from the default, for which isNone() is true.
        none.bytes = 0;
        none.time = 0;
        // A lost connection takes the same path as a failure reported by the worker: it is logged,
        // and the item returns to its batch unless "connection-lost" is among the types that fail
        // it.
        submitResult(worker, false, makeErrorItem(*worker, item, "connection-lost", "Connection closed"), {}, none);
        schedule();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    bool moved = false;
    // The lists are examined afresh under a new lock, since the calls above may have run
    // maintain() themselves and already moved entries. erase() returns the following iterator, so
    // only the other branch advances.
    for (auto it = active_batches_.begin(); it != active_batches_.end();) {
        if ((*it)->state() == StateCompleted) {
            finished_batches_.push_back(*it);
            it = active_batches_.erase(it);
            moved = true;
        } else {
            ++it;
        }
    }
    for (auto it = active_workers_.begin(); it != active_workers_.end();) {
        if ((*it)->isRemoved()) {
            removed_workers_.push_back(*it);
            it = active_workers_.erase(it);
            moved = true;
        } else {
            ++it;
        }
    }
    if (moved)
        trimHistory();
}

// -- The server's own activity ------------------------------------------------------------------------------

ResourceSample Scheduler::takeResourceSample() { return ResourceSample::take(currentTime()); }

void Scheduler::addResourceSample(const ResourceSample& sample) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The all-ones revision marks a sample that has not been reported yet; serverStatus() replaces
    // it. A capacity of 0 keeps every sample, otherwise the oldest are dropped.
    samples_.push_back(StampedSample{sample, ~std::uint64_t(0)});
    while (sample_capacity_ != 0 && samples_.size() > sample_capacity_)
        samples_.pop_front();
}

ResourceSample Scheduler::lastResourceSample() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Before the first sample the result is a default one with all values 0.
    return samples_.empty() ? ResourceSample() : samples_.back().sample;
}

std::size_t Scheduler::resourceSampleCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples_.size();
}

void Scheduler::appendConsoleOutput(const std::string& text, int type) {
    // The pair -1, -1 in place of task and worker marks the server's own output; serverStatus()
    // reads it back with the same pair.
    dbAppendLog(-1, -1, {OutputItem{type, text}}, {});
}

ActivityLog Scheduler::serverStatus(std::uint64_t revision, std::int32_t limit) {
    std::lock_guard<std::mutex> guard(mutex_);
    ActivityLog reply;
    const std::int32_t lastLog = dbMaxLogId(-1, -1);
    // Kept because stamping samples may raise status_revision_, while the console checkpoint below
    // has to carry the revision at which this call began.
    const std::uint64_t before = status_revision_;
    bool stamped = false;
    for (StampedSample& entry : samples_) {
        // New samples get the current revision and go to callers whose revision is not above it.
        // One increase then covers them all, so the next request with next_revision skips them.
        if (entry.revision == ~std::uint64_t(0)) {
            entry.revision = status_revision_;
            stamped = true;
        }
        if (entry.revision >= revision)
            reply.resource_usage.push_back(entry.sample);
    }
    if (stamped)
        ++status_revision_;
    // A checkpoint notes the last log id seen at a revision, and is added only when that id has
    // changed. The revision rises here only if the samples have not raised it already, so one call
    // adds at most 1.
    if (console_checkpoints_.empty() || console_checkpoints_.back().second != lastLog) {
        console_checkpoints_.emplace_back(before, lastLog);
        if (status_revision_ == before)
            ++status_revision_;
    }
    reply.next_revision = status_revision_;
    std::int32_t firstLog = 0;
    // The newest checkpoint older than the caller's revision tells which rows it already has.
    // Example: at revision 4 with last id 7, (4, 7) is stored and the reply says 5. A request with
    // 5 when the last id is 9 adds (5, 9); only 4 is below 5, so reading starts at 8 and covers 8
    // and 9.
    for (const auto& [checkpointRevision, logId] : console_checkpoints_)
        if (checkpointRevision < revision)
            firstLog = logId + 1;
    // The samples in the reply come from memory, so those read along with the log rows are
    // discarded.
    std::vector<ResourceSample> unused;
    dbReadLogs(-1, -1, firstLog, lastLog, reply.output, unused, limit);
    return reply;
}

}  // namespace network
