/*
 * Keeps one worker's state behind a mutex shared by every Worker, mirrors selected changes to the
 * owner's database rows, and talks to the worker's session. Commands are first built as JSON
 * without the lock, then sent while it is held. Because that mutex is not recursive, code that
 * holds it uses the fields and the Locked helpers directly; calling a locking accessor there would
 * deadlock. Activity is polled by revision: a call records a checkpoint of what exists, and a
 * later call uses it to return what came after.
 */
#include "network/worker.h"

#include <ctime>
#include <iostream>

#include "core/number_text.h"
#include "core/osyncstream.h"
#include "network/job_queue.h"
#include "network/json_fields.h"
#include "network/scheduler.h"
#include "network/workitem.h"

namespace network {

namespace {

std::int64_t now() { return std::int64_t(std::time(nullptr)); }

}  // namespace

// Texts of 5, 3 and 4 bytes with 6 bytes seen: the first item goes, 1 byte is left over, the
// second item is longer than that and loses its first byte, so 2 and 4 bytes remain. A count
// beyond the total leaves the list empty.
void dropSeenOutput(std::vector<OutputItem>& output, std::uint64_t seenBytes) {
    std::size_t drop = 0;
    while (drop < output.size() && seenBytes > 0 && output[drop].text.size() <= seenBytes) {
        seenBytes -= output[drop].text.size();
        ++drop;
    }
    output.erase(output.begin(), output.begin() + std::ptrdiff_t(drop));
    if (seenBytes > 0 && !output.empty())
        output.front().text.erase(0, std::size_t(seenBytes));
}

// Stops at the first sample that is not older, so the samples must be in ascending time. Times 1,
// 2, 3 with seenTime 2 leave 2 and 3.
void dropSeenSamples(std::vector<ResourceSample>& samples, double seenTime) {
    std::size_t drop = 0;
    while (drop < samples.size() && samples[drop].time < seenTime)
        ++drop;
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(drop));
}

std::mutex& Worker::lock() {
    // A function-local static is initialised once, on first use, even when several threads arrive
    // together.
    static std::mutex mutex;
    return mutex;
}

Worker::Worker(Scheduler* owner) : owner_(owner), uuid_(makeUuid()), connected_at_(now()) {}

std::string Worker::uuid() const {
    std::lock_guard<std::mutex> guard(lock());
    return uuid_;
}

void Worker::setUuid(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(lock());
    uuid_ = uuid;
}

// Getters return by value, so the copy is complete before the lock is released and no reference to
// a guarded field gets out. These setters store only and do not update the database row.
#define NETWORK_WORKER_FIELD(type, getter, setter, field)    \
    type Worker::getter() const {                            \
        std::lock_guard<std::mutex> guard(lock());           \
        return field;                                        \
    }                                                        \
    void Worker::setter(const type& value) {                 \
        std::lock_guard<std::mutex> guard(lock());           \
        field = value;                                       \
    }
NETWORK_WORKER_FIELD(std::string, hostname, setHostname, hostname_)
NETWORK_WORKER_FIELD(std::string, hostaddr, setHostaddr, hostaddr_)
NETWORK_WORKER_FIELD(VersionNumber, version, setVersion, version_)
NETWORK_WORKER_FIELD(VersionNumber, clientVersion, setClientVersion, client_version_)
NETWORK_WORKER_FIELD(std::string, statusText, setStatusText, status_text_)
#undef NETWORK_WORKER_FIELD

std::int64_t Worker::connectedAt() const {
    std::lock_guard<std::mutex> guard(lock());
    return connected_at_;
}

void Worker::setConnectedAt(std::int64_t time) {
    std::lock_guard<std::mutex> guard(lock());
    connected_at_ = time;
}

std::int64_t Worker::disconnectedAt() const {
    std::lock_guard<std::mutex> guard(lock());
    return disconnected_at_;
}

std::int64_t Worker::lastOnlineAt() const {
    std::lock_guard<std::mutex> guard(lock());
    return last_online_at_;
}

void Worker::setLastOnlineAt(std::int64_t time) {
    std::lock_guard<std::mutex> guard(lock());
    last_online_at_ = time;
}

bool Worker::isIdle() const {
    std::lock_guard<std::mutex> guard(lock());
    return idle_;
}

// Sets the flag alone; the current item stays as it is.
void Worker::setIdle() {
    std::lock_guard<std::mutex> guard(lock());
    idle_ = true;
}

HttpServer::Session* Worker::session() const {
    std::lock_guard<std::mutex> guard(lock());
    return session_;
}

// Goes through session() and therefore takes the worker lock. The answer is a snapshot that may
// change as soon as the lock is released.
bool Worker::isConnected() const { return session() != nullptr; }

std::shared_ptr<Workitem> Worker::workitem() const {
    std::lock_guard<std::mutex> guard(lock());
    return current_;
}

std::shared_ptr<ErrorLog::Item> Worker::lastError() const {
    std::lock_guard<std::mutex> guard(lock());
    return last_error_;
}

std::uint64_t Worker::errorCount() const {
    std::lock_guard<std::mutex> guard(lock());
    return error_count_;
}

std::map<std::string, std::uint64_t> Worker::errorCountsByType() const {
    std::lock_guard<std::mutex> guard(lock());
    return error_counts_;
}

ResourceSample Worker::resourceUsage() const {
    std::lock_guard<std::mutex> guard(lock());
    return resource_usage_;
}

// The revision counter is not reset. If it stands at 2, the next activitySince(2) records a
// checkpoint with revision 2, finds none below 2 and so reads the log from the start again.
void Worker::clearActivityCheckpoints() {
    std::lock_guard<std::mutex> guard(lock());
    checkpoints_.clear();
}

// The caller must hold the worker lock, because the time fields and the current item are plain
// members.
void Worker::notifyChanged(int flags) {
    // An id of -1 is the initial value, so changes made before an id is set write no row.
    if (flags == 0 || id_.load() == -1 || !owner_)
        return;
    WorkerValues values;
    values.paused = paused_.load();
    values.aborted = aborted_.load();
    values.priority = priority_.load();
    values.capability = capability_.load();
    values.gpu_mask = gpu_mask_.load();
    values.cpu_enabled = cpu_enabled_.load();
    values.connected_at = connected_at_;
    values.disconnected_at = disconnected_at_;
    values.last_online_at = last_online_at_;
    // The item is filled in only when it is part of the change; with the flag set and no current
    // item, a null item is passed on.
    if (flags & ChangeWorkitem)
        values.workitem = current_;
    owner_->dbUpdateWorker(id_.load(), values, flags);
}

// The setters with notification are called where no other thread changes the same field; the change and
// its row update still run under the worker lock, so that row updates follow the order of the changes.
#define NETWORK_WORKER_NOTIFY(type, setter, field, flag)     \
    void Worker::setter(type value) {                        \
        std::lock_guard<std::mutex> guard(lock());           \
        if (field.load() == value)                           \
            return;                                          \
        field = value;                                       \
        notifyChanged(flag);                                 \
    }
NETWORK_WORKER_NOTIFY(bool, setPaused, paused_, ChangePaused)
NETWORK_WORKER_NOTIFY(std::int32_t, setPriority, priority_, ChangePriority)
NETWORK_WORKER_NOTIFY(std::int32_t, setCapability, capability_, ChangeCapability)
NETWORK_WORKER_NOTIFY(std::uint32_t, setGpuMask, gpu_mask_, ChangeGpuMask)
NETWORK_WORKER_NOTIFY(bool, setCpuEnabled, cpu_enabled_, ChangeCpuEnabled)
#undef NETWORK_WORKER_NOTIFY

void Worker::setSession(HttpServer::Session* session) {
    std::lock_guard<std::mutex> guard(lock());
    // Detaching stamps the last contact, from which removeIfOffline measures. The current item is
    // kept, so losing the connection alone does not release the work.
    if (!session) {
        session_ = nullptr;
        last_online_at_ = now();
        notifyChanged(ChangeLastOnlineAt);
        return;
    }
    // A removed worker stays gone, and the first session of a worker stays its session.
    if (removed_.load() || session_)
        return;
    session_ = session;
    last_online_at_ = 0;
    hostaddr_ = session->name();
    notifyChanged(ChangeLastOnlineAt);
}

// A nonzero time also marks the worker as removed, which makes a later markRemoved do nothing and
// keep this time. Passing 0 does not bring a removed worker back.
void Worker::setDisconnectedAt(std::int64_t time) {
    std::lock_guard<std::mutex> guard(lock());
    disconnected_at_ = time;
    if (time != 0)
        removed_ = true;
}

// Sets the item and derives the idle flag from it without a row update, unlike run, which writes
// the change.
void Worker::setWorkitem(const std::shared_ptr<Workitem>& item) {
    std::lock_guard<std::mutex> guard(lock());
    current_ = item;
    idle_ = item == nullptr;
}

// Collects the changes into one row update: an item and a set abort mark give 0x200 | 0x002 =
// 0x202, and neither gives 0, which notifyChanged ignores. The idle flag is not touched here;
// setIdle sets it.
void Worker::releaseWorkitem() {
    std::lock_guard<std::mutex> guard(lock());
    int flags = 0;
    if (current_) {
        current_.reset();
        flags |= ChangeWorkitem;
    }
    status_text_.clear();
    // The exchange reads and clears the mark in one step, so the flag is raised only if the mark
    // was really set.
    if (aborted_.exchange(false))
        flags |= ChangeAborted;
    notifyChanged(flags);
}

// Output belongs to the current item; text that arrives while there is none is dropped.
void Worker::appendOutput(const OutputItem& item) {
    std::lock_guard<std::mutex> guard(lock());
    if (current_)
        current_->outputItems().push_back(item);
}

// The latest sample is kept on the worker even without an item, while the item's own history grows
// only during a run.
void Worker::setResourceUsage(const ResourceSample& sample) {
    std::lock_guard<std::mutex> guard(lock());
    resource_usage_ = sample;
    if (current_)
        current_->appendResourceSample(sample);
}

// A null entry still counts and replaces the last error. Entries without a type count only in the
// total, so the total can be larger than the sum of the counts by type.
void Worker::addError(const std::shared_ptr<ErrorLog::Item>& entry) {
    std::lock_guard<std::mutex> guard(lock());
    last_error_ = entry;
    ++error_count_;
    if (entry && !entry->type.empty())
        ++error_counts_[entry->type];
}

void Worker::markRemoved() {
    std::lock_guard<std::mutex> guard(lock());
    markRemovedLocked();
}

void Worker::markRemovedLocked() {
    // Only the first removal passes, so repeated calls neither move the disconnect time nor write
    // the row again.
    if (removed_.exchange(true))
        return;
    disconnected_at_ = now();
    notifyChanged(ChangeDisconnectedAt);
    osyncstream(std::cout) << "[" << hostaddr_ << "] worker removed\n";
}

// The check and the removal share one lock, so a session cannot attach between them. With a
// deadline of 1000, a last contact of 999 is removed and 1000 stays. A worker that never had a
// contact holds 0 and falls to any positive deadline.
bool Worker::removeIfOffline(std::int64_t deadline) {
    std::lock_guard<std::mutex> guard(lock());
    if (session_ || last_online_at_ >= deadline)
        return false;
    markRemovedLocked();
    return true;
}

// Takes the worker lock through clientVersion(), so callers must ask before they lock. A version
// equal to the threshold counts as current.
bool Worker::speaksCurrentNames() const {
    return !(clientVersion() < VersionNumber{2, 1, -1, -1});
}

Json::Value Worker::runCommand(const Workitem& item) const {
    const bool current = speaksCurrentNames();
    JobQueue* queue = item.queue();
    Json::Value task(Json::objectValue);
    task["name"] = item.taskName();
    const Json::Value taskParams = item.taskParams();
    if (!taskParams.isNull())
        task["params"] = taskParams;
    // Stays null until a first key is stored, which turns it into an object; the null checks below
    // then leave out an empty subtask.
    Json::Value subtask;
    const std::string subtaskName = item.subtaskName();
    const Json::Value subtaskParams = item.subtaskParams();
    if (!subtaskName.empty())
        subtask["name"] = subtaskName;
    if (!subtaskParams.isNull())
        subtask["params"] = subtaskParams;

    Json::Value params(Json::objectValue);
    params["path"] = item.path();
    const Json::Value target = item.target();
    const std::uint64_t count = item.itemCount();
    if (current) {
        if (!target.isNull())
            params["target"] = target;
        if (count != 0) {
            params["workitem_index"] = Json::UInt64(item.itemIndex());
            params["workitem_count"] = Json::UInt64(count);
        }
    } else {
        // Older workers know chunk and frame numbers only; a target of another shape is left out.
        try {
            // A target of [3, 7] becomes chunk 3 and frame 7, and a single 5 becomes chunk 5. The
            // chunk is stored before the frame is converted, so it stays when the frame conversion
            // throws.
            if (target.isArray()) {
                if (target.size() > 0)
                    params["chunk"] = Json::UInt64(toUInt64(target[0], "chunk"));
                if (target.size() > 1)
                    params["frame"] = Json::UInt64(toUInt64(target[1], "frame"));
            } else if (!target.isNull()) {
                params["chunk"] = Json::UInt64(toUInt64(target, "chunk"));
            }
        } catch (const std::exception&) {
        }
        // Older workers get the position inside the subtask, so a nonzero count creates a subtask
        // even when it has no name or parameters.
        if (count != 0) {
            subtask["index"] = Json::UInt64(item.itemIndex());
            subtask["size"] = Json::UInt64(count);
        }
    }
    const double processingTime = queue ? queue->processingTime() : 0;
    const MemoryUsage usage = queue ? queue->memoryUsage() : MemoryUsage();
    // The two formats nest differently: the current one puts the subtask inside the task and the
    // time and memory beside it, while the older one does the reverse.
    if (current) {
        if (!subtask.isNull())
            task["subtask"] = subtask;
        params["processing_time"] = processingTime;
        if (!usage.isNone())
            params["memory_usage"] = memoryUsageToJson(usage, true);
    } else {
        if (!subtask.isNull())
            params["subtask"] = subtask;
        task["elapsed"] = processingTime;
        if (!usage.isNone())
            task["ram_usage"] = memoryUsageToJson(usage, false);
    }
    // Assigning a Json::Value copies it, so the task must be complete before it is placed in the
    // parameters.
    params["task"] = task;
    Json::Value message(Json::objectValue);
    message["method"] = "run";
    message["params"] = params;
    return message;
}

// The caller holds the worker lock, which keeps the session pointer from being replaced during the
// send and gives commands a fixed order.
bool Worker::sendLocked(const Json::Value& message) {
    if (!session_)
        return false;
    // A send that fails or times out closes the session (the server core does that), so a worker that
    // stops reading is taken for lost rather than holding up the caller again.
    return session_->send(message);
}

// The item must not be null. The message is built first because runCommand takes the worker lock
// itself.
bool Worker::run(const std::shared_ptr<Workitem>& item) {
    const Json::Value message = runCommand(*item);
    std::lock_guard<std::mutex> guard(lock());
    // Stored before it is sent: after a crash the database names every item a worker may be running, so a
    // reloaded record never looks idle while its worker is busy.
    const std::shared_ptr<Workitem> previous = current_;
    current_ = item;
    notifyChanged(ChangeWorkitem);
    // When the message cannot be handed over, the previous item returns to both memory and the
    // row, and the idle flag keeps its old value.
    if (!sendLocked(message)) {
        current_ = previous;
        notifyChanged(ChangeWorkitem);
        return false;
    }
    idle_ = false;
    return true;
}

// Shared by the commands without parameters. Abort and quit mark a current item as aborted before
// sending, and the mark does not depend on the result of the send; terminate leaves it alone.
bool Worker::sendCommand(const char* method, bool marksAborted) {
    Json::Value message(Json::objectValue);
    message["method"] = method;
    std::lock_guard<std::mutex> guard(lock());
    if (marksAborted && current_)
        aborted_ = true;
    return sendLocked(message);
}

bool Worker::abort() { return sendCommand("abort", true); }
bool Worker::quit() { return sendCommand("quit", true); }
bool Worker::terminate() { return sendCommand("terminate", false); }

bool Worker::setParams(const Json::Value& params) {
    if (!params.isObject())
        throw std::runtime_error("Invalid worker parameters");
    // Checked before anything is sent, so that a bad value changes neither the worker nor the record.
    const std::uint32_t mask = readUInt(params, "gpu_mask", gpu_mask_.load());
    const bool cpu = readBool(params, "cpu_enabled", cpu_enabled_.load());
    Json::Value object(Json::objectValue);
    // Older workers know one key by another name: {"gpu_mask": 3, "cpu_enabled": true} is sent as
    // {"gpu_mask": 3, "cpu_enable": true}. Other keys pass through unchanged.
    if (speaksCurrentNames()) {
        object = params;
    } else {
        for (const std::string& key : params.getMemberNames())
            object[key == "cpu_enabled" ? "cpu_enable" : key] = params[key];
    }
    Json::Value message(Json::objectValue);
    message["method"] = "setParams";
    message["params"] = object;
    std::lock_guard<std::mutex> guard(lock());
    if (!sendLocked(message))
        return false;
    // Stored only after the message was handed over, so a failed send leaves the old settings. The
    // fields are assigned directly because setGpuMask and setCpuEnabled would take the held lock
    // again.
    gpu_mask_ = mask;
    cpu_enabled_ = cpu;
    return true;
}

bool Worker::setParam(const std::string& key, const Json::Value& value) {
    Json::Value params(Json::objectValue);
    params[key] = value;
    return setParams(params);
}

// Returns what was added after the checkpoints below `since`, plus the revision to pass next time.
// If the first call sees 10 bytes of live output, it stores revision 0 and returns 1; after growth
// to 15 bytes, a call with 1 cuts the first 10 and returns 5 bytes and revision 2.
ActivityLog Worker::activitySince(std::uint64_t since, std::int32_t limit) {
    std::lock_guard<std::mutex> guard(lock());
    std::vector<OutputItem> liveOutput;
    std::vector<ResourceSample> liveSamples;
    if (current_) {
        liveOutput = current_->outputItems();
        liveSamples = current_->resourceSamples();
    }
    const std::int32_t workerId = id_.load();
    // The highest ids are fixed before reading and also bound the reads below, so a row added
    // meanwhile is left for the next call. Without an owner only live data is returned.
    const std::int32_t lastLog = owner_ ? owner_->dbMaxLogId(-1, workerId) : 0;
    const std::int32_t lastError = owner_ ? owner_->dbMaxErrorId(-1, workerId) : 0;
    Checkpoint checkpoint;
    checkpoint.revision = activity_revision_;
    checkpoint.last_log_id = lastLog;
    checkpoint.last_error_id = lastError;
    for (const OutputItem& item : liveOutput)
        checkpoint.output_length += item.text.size();
    checkpoint.last_sample_time = liveSamples.empty() ? 0 : liveSamples.back().time;
    // A new checkpoint is stored only if something differs from the last one, so polling an
    // inactive worker neither grows the list nor advances the revision.
    if (checkpoints_.empty() || checkpoints_.back().last_log_id != checkpoint.last_log_id ||
        checkpoints_.back().last_error_id != checkpoint.last_error_id ||
        checkpoints_.back().output_length != checkpoint.output_length ||
        checkpoints_.back().last_sample_time != checkpoint.last_sample_time) {
        checkpoints_.push_back(checkpoint);
        ++activity_revision_;
    }
    std::int32_t firstLog = 0, firstError = 0;
    std::uint64_t seenLength = 0;
    double seenTime = 0;
    // Checkpoints are in ascending revision, so the last match is the newest one below `since`.
    // With `since` 0 none matches and reading starts from the beginning.
    for (const Checkpoint& earlier : checkpoints_)
        if (earlier.revision < since) {
            firstLog = earlier.last_log_id + 1;
            firstError = earlier.last_error_id + 1;
            seenLength = earlier.output_length;
            seenTime = earlier.last_sample_time;
        }
    ActivityLog log;
    log.next_revision = activity_revision_;
    if (owner_) {
        owner_->dbReadLogs(-1, workerId, firstLog, lastLog, log.output, log.resource_usage, limit);
        owner_->dbReadErrors(-1, workerId, firstError, lastError, log.errors, limit);
    }
    // Live data goes after the stored rows, because the seen bytes and samples are cut from the
    // front of the joined lists.
    log.output.insert(log.output.end(), liveOutput.begin(), liveOutput.end());
    log.resource_usage.insert(log.resource_usage.end(), liveSamples.begin(), liveSamples.end());
    if (seenLength != 0)
        dropSeenOutput(log.output, seenLength);
    if (seenTime != 0)
        dropSeenSamples(log.resource_usage, seenTime);
    // The entries are held by shared pointers, so the worker id is cleared on a copy; other
    // holders of the same entry keep theirs.
    for (auto& error : log.errors) {
        auto copy = std::make_shared<ErrorLog::Item>(*error);
        copy->worker_id = -1;
        error = copy;
    }
    return log;
}

}  // namespace network
