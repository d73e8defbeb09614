/*
 * Builds the JSON answers from the Batch, Worker and Scheduler objects. Two summaries are the
 * shared core: batchInfo and batchList add tasks to batchSummary, while workerInfo adds the log
 * and workerList the id and resource usage to workerSummary. A client that follows changes sends a
 * revision, which is handed on to the scheduler, batch or worker, and the lists and batch details
 * return the number for its next request in "next_revision". Nothing is kept here between calls.
 */
#include "server/server_records.h"

#include "network/batch.h"
#include "network/scheduler.h"
#include "network/secrets.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"

namespace network {

namespace {

// Starting from an object value makes an empty map come out as {} and not as null.
Json::Value countsByType(const std::map<std::string, std::uint64_t>& counts) {
    Json::Value out(Json::objectValue);
    for (const auto& [type, count] : counts)
        out[type] = Json::UInt64(count);
    return out;
}

// An invalid version becomes null; the key is still written by the callers.
Json::Value versionText(const VersionNumber& version) {
    return version.isValid() ? Json::Value(formatVersion(version, 4)) : Json::Value();
}

// Zero counts as "no time": the key is written with null and not left out, and the page's time()
// turns null into an empty cell.
void putTime(Json::Value& out, const char* key, std::int64_t seconds) {
    out[key] = seconds == 0 ? Json::Value() : Json::Value(Json::Int64(seconds));
}

// The record names the other side of the error: a worker's last error carries the batch, a batch's
// last error carries the worker. `current` therefore changes nothing when `ofWorker` is set.
// Without an error the result is null.
Json::Value lastErrorRecord(const std::shared_ptr<ErrorLog::Item>& error, bool current, bool ofWorker) {
    if (!error)
        return Json::Value();
    Json::Value out(Json::objectValue);
    out["time"] = Json::UInt64(error->time);
    if (ofWorker)
        out["batch_id"] = error->batch_id;
    else
        out[current ? "worker_id" : "node_id"] = error->worker_id;
    out["message"] = error->message;
    out["type"] = error->type;
    return out;
}

// The log members of current clients sit beside the record's own members.
void mergeMembers(Json::Value& out, const Json::Value& members) {
    // A member whose key is already in `out` replaces the value there.
    for (const std::string& key : members.getMemberNames())
        out[key] = members[key];
}

}  // namespace

// `snapshot` and `batch` must belong to the same batch. The three versions and the last error are
// asked from the batch itself, after the snapshot was taken, so they can be newer than the state
// and counts beside them.
Json::Value batchSummary(const BatchSnapshot& snapshot, Batch& batch, bool current) {
    Json::Value out(Json::objectValue);
    out["path"] = snapshot.path;
    out["uuid"] = snapshot.uuid;
    out["meta"] = snapshot.meta;
    out["username"] = snapshot.username;
    out["min_worker_version"] = versionText(batch.minWorkerVersion());
    out["max_worker_version"] = versionText(batch.maxWorkerVersion());
    out["worker_version"] = versionText(batch.workerVersion());
    out["state"] = stateDisplayName(snapshot.state, snapshot.aborted);
    out["aborted"] = snapshot.aborted;
    out["failed"] = snapshot.failed;
    out["paused"] = snapshot.paused;
    out["priority"] = snapshot.priority;
    // Only one of the two names is written, so a client of the wrong generation finds no limit at
    // all rather than a second copy.
    out[current ? "worker_limit" : "node_limit"] = snapshot.worker_limit;
    putTime(out, current ? "started_at" : "time_started", snapshot.started_at);
    putTime(out, current ? "finished_at" : "time_finished", snapshot.finished_at);
    out["error_count"] = Json::UInt64(snapshot.error_count);
    out["error_count_by_type"] = countsByType(snapshot.error_count_by_type);
    out["last_error"] = lastErrorRecord(batch.lastError(), current, false);
    return out;
}

// Serves both the single running task of batchList and the full task list of batchInfo, so a
// change to a key shows in both answers.
Json::Value taskEntry(const TaskSnapshot& task, bool current) {
    const TaskProgress& progress = task.progress;
    Json::Value out(Json::objectValue);
    out["name"] = task.name;
    out["title"] = task.title;
    out["params"] = maskSecrets(task.params);
    out["params_text"] = task.params_text;
    out["state"] = stateDisplayName(progress.state, progress.aborted);
    out["aborted"] = progress.aborted;
    out["failed"] = progress.failed;
    out[current ? "gpu_support" : "supports_gpu"] = task.gpu_support;
    out[current ? "elapsed_time" : "time_elapsed"] = progress.elapsed_time;
    out[current ? "remaining_time" : "time_left"] = progress.remaining_time;
    out["processing_time"] = progress.processing_time;
    out["progress"] = progress.progress;
    out[current ? "target_count" : "items_total"] = Json::UInt64(progress.target_count);
    out[current ? "targets_completed" : "items_done"] = Json::UInt64(progress.targets_completed);
    out["targets_failed"] = Json::UInt64(progress.targets_failed);
    out[current ? "workitems_inprogress" : "nodes_active"] = Json::UInt64(progress.assigned_count);
    out[current ? "workitems_waiting" : "nodes_waiting"] = Json::UInt64(progress.ready_count);
    out[current ? "workitems_completed" : "nodes_completed"] = Json::UInt64(progress.completed_item_count);
    out[current ? "workitems_failed" : "nodes_failed"] = Json::UInt64(progress.returned_item_count);
    // A task without output has no log member at all, not an empty array; readers must allow for
    // that, as the page's appendLog does.
    if (!task.output.empty())
        out[current ? "output" : "log"] = outputItemsToJson(task.output);
    if (!task.errors.empty()) {
        // The assignment returns the new member, so `errors` refers to the array inside `out` and
        // the appends fill it in place. Null entries are skipped.
        Json::Value& errors = out["errors"] = Json::Value(Json::arrayValue);
        for (const auto& error : task.errors)
            if (error)
                errors.append(errorItemToJson(*error, current));
    }
    return out;
}

Json::Value batchInfo(Batch& batch, std::uint64_t revision, std::int32_t limit, bool current) {
    // The state, the tasks with their logs and next_revision come from this one snapshot. A number
    // read separately could already count log lines that this answer lacks, and the client would
    // then never ask for them.
    const BatchSnapshot snapshot = batch.snapshotWithLogs(revision, limit);
    Json::Value out = batchSummary(snapshot, batch, current);
    Json::Value& tasks = out["tasks"] = Json::Value(Json::arrayValue);
    if (revision != ~std::uint64_t(0))
        for (const TaskSnapshot& task : snapshot.tasks)
            tasks.append(taskEntry(task, current));
    out["next_revision"] = Json::UInt64(snapshot.next_revision);
    return out;
}

Json::Value batchList(Scheduler& scheduler, std::uint64_t revision, bool current) {
    // The scheduler sets `next` while it collects the batches. The page sends it back as its next
    // revision and replaces only the batches that an answer contains.
    std::uint64_t next = 0;
    const auto batches = scheduler.batchList(revision, next);
    Json::Value out(Json::objectValue);
    Json::Value& items = out[current ? "batches" : "items"] = Json::Value(Json::arrayValue);
    for (const auto& batch : batches) {
        const BatchSnapshot snapshot = batch->snapshot();
        Json::Value entry = batchSummary(snapshot, *batch, current);
        // The summary holds no id, and the page files each entry under this one.
        entry["batch_id"] = batch->id();
        // The task that runs now: the first one not completed.
        for (const TaskSnapshot& task : snapshot.tasks)
            if (task.progress.state != StateCompleted) {
                // At most one task is added. For tasks that are completed, in progress and pending
                // it is the second; with all completed, or no tasks, the entry has no "task" key.
                entry["task"] = taskEntry(task, current);
                break;
            }
        items.append(entry);
    }
    out["next_revision"] = Json::UInt64(next);
    return out;
}

Json::Value workerSummary(Worker& worker, bool current) {
    Json::Value out(Json::objectValue);
    // Fetched once and held, so that the state, progress and task below describe the same workitem
    // even if the worker moves on to another in the meantime.
    const std::shared_ptr<Workitem> item = worker.workitem();
    out["uuid"] = worker.uuid();
    out["hostaddr"] = worker.hostaddr();
    out["hostname"] = worker.hostname();
    out["version"] = versionText(worker.version());
    // Removal is tested first: a removed worker that still holds a workitem shows as "offline",
    // yet its progress and task are written all the same.
    out["state"] = worker.isRemoved() ? "offline" : item ? "inprogress" : "ready";
    out["aborted"] = worker.aborted();
    out["paused"] = worker.paused();
    out["priority"] = worker.priority();
    out["capability"] = worker.capability();
    out[current ? "memory_size" : "ram_size"] = worker.memorySize();
    // Has to stay unsigned: the page compares the mask with 4294967295, all 32 bits set, which a
    // signed value would send as -1.
    out["gpu_mask"] = Json::UInt(worker.gpuMask());
    out[current ? "cpu_enabled" : "cpu_enable"] = worker.cpuEnabled();
    putTime(out, current ? "connected_at" : "time_connected", worker.connectedAt());
    putTime(out, current ? "disconnected_at" : "time_disconnected", worker.disconnectedAt());
    out["status"] = worker.statusText();
    if (item) {
        // A workitem can be without a batch; then only "batch_id" is left out.
        if (Batch* batch = item->batch())
            out["batch_id"] = batch->id();
        out["progress"] = item->progress();
        Json::Value task(Json::objectValue);
        task["name"] = item->taskName();
        task["params"] = maskSecrets(item->taskParams());
        out["task"] = task;
    }
    out["error_count"] = Json::UInt64(worker.errorCount());
    out["error_count_by_type"] = countsByType(worker.errorCountsByType());
    out["last_error"] = lastErrorRecord(worker.lastError(), current, true);
    return out;
}

Json::Value workerInfo(Worker& worker, std::uint64_t revision, std::int32_t limit, bool current) {
    Json::Value out = workerSummary(worker, current);
    const Json::Value log = worker.activitySince(revision, limit).toJson(current);
    // Current clients find the log's members beside the summary's, where an equal key would
    // replace the summary's value. Older ones get the log whole under "history", where no keys can
    // clash.
    if (current) {
        mergeMembers(out, log);
    } else {
        out["history"] = log;
    }
    return out;
}

Json::Value workerList(Scheduler& scheduler, std::uint64_t revision, bool current) {
    std::uint64_t next = 0;
    const auto workers = scheduler.workerList(revision, next);
    Json::Value out(Json::objectValue);
    Json::Value& items = out[current ? "workers" : "items"] = Json::Value(Json::arrayValue);
    for (const auto& worker : workers) {
        // The id and the resource usage are added here and not in workerSummary, so workerInfo
        // answers without them.
        Json::Value entry = workerSummary(*worker, current);
        entry[current ? "worker_id" : "node_id"] = worker->id();
        entry[current ? "resource_usage" : "resources"] = resourceSampleToJson(worker->resourceUsage(), current);
        items.append(entry);
    }
    out["next_revision"] = Json::UInt64(next);
    return out;
}

Json::Value serverInfo(Scheduler& scheduler, std::int64_t startedAt, std::uint64_t databaseSize,
                       std::uint64_t revision, std::int32_t limit, bool current, bool withName) {
    Json::Value out(Json::objectValue);
    const Json::Value log = scheduler.serverStatus(revision, limit).toJson(current);
    // Older clients get just these three members. The early return means that `startedAt`,
    // `databaseSize` and `withName` have no effect for them.
    if (!current) {
        out["ram_size"] = scheduler.memorySize();
        out["scheduling_mode"] = scheduler.schedulingMode();
        out["history"] = log;
        return out;
    }
    if (withName)
        out["name"] = "corvantis";
    out["version"] = formatVersion(scheduler.version(), 4);
    out["started_at"] = Json::Int64(startedAt);
    out["memory_size"] = scheduler.memorySize();
    out["scheduling_mode"] = scheduler.schedulingMode();
    // Zero is what serverDatabaseSize gives when there is no size to tell, so the member is left
    // out and the page then shows no database text.
    if (databaseSize != 0)
        out["database_size"] = Json::UInt64(databaseSize);
    out["worker_limit_per_node"] = scheduler.workerLimitPerNode();
    out["fail_on_error"] = stringSetToJson(scheduler.failOnError());
    out["pause_worker_on_error"] = stringSetToJson(scheduler.pauseWorkerOnError());
    // Merged last, so a log member would win over an equal key written above.
    mergeMembers(out, log);
    return out;
}

}  // namespace network
