/*
 * Converts the server, batch, task and worker records to JSON and back, and folds incremental
 * replies into records already held. A writer that takes a peer asks peerSpeaksCurrentNames once
 * which of two sets of key names to use; the readers look up the current set alone. The list
 * functions call the single-record ones with the optional part switched off, then add the id and
 * the current task or resource sample. The merge methods take over the incoming next revision
 * together with the data, so the two stay in step.
 */
#include "network/info_records.h"

#include "network/json_fields.h"

namespace network {

namespace {

// An empty map gives an empty object, not null; the writers below leave the key out altogether in
// that case.
Json::Value countsToJson(const std::map<std::string, std::uint32_t>& counts) {
    Json::Value out(Json::objectValue);
    for (const auto& [type, count] : counts)
        out[type] = Json::UInt(count);
    return out;
}

// Entries the reply does not name stay.
void readCounts(const Json::Value& value, std::map<std::string, std::uint32_t>& counts) {
    const Json::Value& object = jsonField(value, "error_count_by_type");
    // A reply without the key leaves the held counts as they are, while a value of another type
    // than object is an error.
    if (object.isNull())
        return;
    if (!object.isObject())
        throw std::runtime_error("Invalid value of key 'error_count_by_type'");
    // Counts are assigned, not added: held a=2, b=1 with a reply of a=5 ends as a=5, b=1. The
    // conversion gets the key of the whole field, so an error names that and not the entry.
    for (const std::string& name : object.getMemberNames())
        counts[name] = toUInt(object[name], "error_count_by_type");
}

// Inserts into the set without clearing it, so strings already in it stay. A missing list adds
// nothing; a list of another type throws before the set is touched.
void readStringSet(const Json::Value& value, const char* key, std::set<std::string>& out) {
    const Json::Value& list = jsonField(value, key);
    if (list.isNull())
        return;
    if (!list.isArray())
        throw std::runtime_error(std::string("Invalid value of key '") + key + "'");
    for (const Json::Value& element : list)
        out.insert(toString(element, key));
}

// Hands back a null value for a missing list. Callers need no test for it, since a null
// Json::Value has size 0 and iterates as empty. The result is a reference, so it must not outlive
// the value it was looked up in.
const Json::Value& arrayField(const Json::Value& value, const char* key) {
    const Json::Value& list = jsonField(value, key);
    if (!list.isNull() && !list.isArray())
        throw std::runtime_error(std::string("Invalid value of key '") + key + "'");
    return list;
}

// Entries of a held list replaced by id or appended; the first held entry of an id wins.
template <class Entry, class Id>
void mergeById(std::vector<Entry>& held, const std::vector<Entry>& incoming, Id Entry::*id) {
    // Maps an id to its position in the held list. Positions stay right during the merge because
    // entries are replaced in place or added at the end, never removed or moved.
    std::map<Id, std::size_t> index;
    // emplace ignores an id that is already in the map, which is what makes the first of several
    // held entries the one that gets replaced.
    for (std::size_t i = 0; i < held.size(); ++i)
        index.emplace(held[i].*id, i);
    // With held ids 3, 5 and incoming ids 5, 9, entry 5 is replaced where it stands and 9 is
    // appended, giving 3, 5, 9. Entry 3 keeps its old content, as absence from a reply does not
    // mean removal.
    for (const Entry& entry : incoming) {
        const auto found = index.find(entry.*id);
        if (found != index.end())
            held[found->second] = entry;
        else
            held.push_back(entry);
    }
}

// The "last_error" object, written only when the error names its batch or worker.
void writeLastError(Json::Value& out, std::uint64_t time, const char* idKey, std::uint32_t id,
                    const std::string& message, const std::string& type) {
    // kNoInfoId is the sign that there is no error to tell of. Time and message are not looked at,
    // so setting them without an id writes nothing.
    if (id == kNoInfoId)
        return;
    // The inner assignment returns the stored member, so the reference points into out and the
    // lines below fill it in place.
    Json::Value& last = out["last_error"] = Json::Value(Json::objectValue);
    last["time"] = Json::UInt64(time);
    last[idKey] = Json::UInt(id);
    last["message"] = message;
    // The type is optional and left out when empty, while time, id and message are written even
    // when zero or empty.
    if (!type.empty())
        last["type"] = type;
}

// Counterpart of writeLastError. It sets its four outputs on each call, so a reply without the
// object also wipes an error read earlier.
void readLastError(const Json::Value& value, std::uint64_t& time, const char* idKey, std::uint32_t& id,
                   std::string& message, std::string& type) {
    const Json::Value& last = jsonField(value, "last_error");
    time = readUInt64(last, "time");
    // A missing object must give kNoInfoId and not 0, because writeLastError would take 0 for an
    // id and write an error that never was.
    id = last.isNull() ? kNoInfoId : readUInt(last, idKey);
    message = readString(last, "message");
    type = readString(last, "type");
}

}  // namespace

// The one place that sets the border between the two key sets. The writers pass the peer itself on
// to nested records, so an object and its parts agree on the names.
bool peerSpeaksCurrentNames(const VersionNumber& peer) { return peer >= VersionNumber{2, 1, -1, -1}; }

// Takes no peer: these keys are the same for every reader. Empty name and uuid are left out, the
// version is always written.
Json::Value writeServerVersion(const ServerVersion& record) {
    Json::Value out(Json::objectValue);
    if (!record.name.empty())
        out["name"] = record.name;
    out["version"] = record.version;
    if (!record.uuid.empty())
        out["uuid"] = record.uuid;
    return out;
}

void readServerVersion(const Json::Value& value, ServerVersion& record) {
    record.name = readString(value, "name");
    record.version = readString(value, "version");
    record.uuid = readString(value, "uuid");
}

// Two quite different forms. Current peers get the history members at the top level beside the
// server's own; older peers get the memory size and the history as a nested object, with no name,
// version, start time or error settings.
Json::Value writeServerInfo(const ServerInfo& record, const VersionNumber& peer) {
    const bool current = peerSpeaksCurrentNames(peer);
    // The history object is the base on which the rest is laid, so it has to come first; assigning
    // it later would wipe the members already written.
    Json::Value out = current ? record.history.toJson(true) : Json::Value(Json::objectValue);
    if (current) {
        if (!record.name.empty())
            out["name"] = record.name;
        out["version"] = record.version;
        out["started_at"] = Json::UInt64(record.startedAt);
        out["memory_size"] = record.memorySize;
        // A size of 0 is not sent, so its absence and zero mean the same to the reader.
        if (record.databaseSize != 0)
            out["database_size"] = record.databaseSize;
        out["worker_limit_per_node"] = record.workerLimitPerNode;
        out["fail_on_error"] = stringSetToJson(record.failOnError);
        out["pause_worker_on_error"] = stringSetToJson(record.pauseWorkerOnError);
    } else {
        out["ram_size"] = record.memorySize;
        out["history"] = record.history.toJson(false);
    }
    // The one member that both forms share under the same key.
    out["scheduling_mode"] = record.schedulingMode;
    return out;
}

// Reads the current form. The two string sets are added to rather than replaced, so a fresh record
// is needed to get exactly what the reply lists.
void readServerInfo(const Json::Value& value, ServerInfo& record) {
    record.name = readString(value, "name");
    record.version = readString(value, "version");
    record.startedAt = readUInt64(value, "started_at");
    record.memorySize = readDouble(value, "memory_size");
    record.databaseSize = readDouble(value, "database_size");
    record.schedulingMode = std::int32_t(readUInt(value, "scheduling_mode"));
    record.workerLimitPerNode = std::int32_t(readUInt(value, "worker_limit_per_node"));
    readStringSet(value, "fail_on_error", record.failOnError);
    readStringSet(value, "pause_worker_on_error", record.pauseWorkerOnError);
    // The whole reply is passed, not a member of it, because writeServerInfo spreads the history
    // over the top level for current peers.
    record.history = ActivityLog::fromJson(value);
}

// The same record under two sets of keys. A new field needs a decision for both: a pair of names
// where they differ, or a place in the current-only branch if older peers have no key for it.
Json::Value writeTaskInfo(const TaskInfo& record, const VersionNumber& peer) {
    const bool current = peerSpeaksCurrentNames(peer);
    Json::Value out(Json::objectValue);
    out["name"] = record.name;
    out["params"] = record.params;
    if (current) {
        out["title"] = record.title;
        out["params_text"] = record.paramsText;
        out["state"] = stateName(record.state);
        out["aborted"] = record.aborted;
        out["failed"] = record.failed;
        out["targets_failed"] = record.targetsFailed;
    } else {
        // Older peers get one display text made from state and aborted flag together instead of
        // separate members; the failed flag and the number of failed targets are not sent to them.
        out["status"] = stateDisplayName(record.state, record.aborted);
    }
    out[current ? "gpu_support" : "supports_gpu"] = record.gpuSupport;
    out[current ? "elapsed_time" : "time_elapsed"] = record.elapsedTime;
    out[current ? "remaining_time" : "time_left"] = record.remainingTime;
    out["processing_time"] = record.processingTime;
    out["progress"] = record.progress;
    out[current ? "target_count" : "items_total"] = record.targetCount;
    out[current ? "targets_completed" : "items_done"] = record.targetsCompleted;
    out[current ? "workitems_inprogress" : "nodes_active"] = record.workitemsInprogress;
    out[current ? "workitems_waiting" : "nodes_waiting"] = record.workitemsWaiting;
    out[current ? "workitems_completed" : "nodes_completed"] = record.workitemsCompleted;
    out[current ? "workitems_failed" : "nodes_failed"] = record.workitemsFailed;
    out[current ? "output" : "log"] = outputItemsToJson(record.output);
    // Made an array before the loop, so a task without errors still sends an empty list and not
    // null.
    Json::Value& errors = out["errors"] = Json::Value(Json::arrayValue);
    for (const ErrorLog::Item& item : record.errors)
        errors.append(errorItemToJson(item, current));
    return out;
}

// Sets every field of the record, so one that was used before keeps nothing of its former task. A
// member of the wrong type throws midway, with the fields before it already changed.
void readTaskInfo(const Json::Value& value, TaskInfo& record) {
    record.name = readString(value, "name");
    record.title = readString(value, "title");
    // The parameters are kept as raw JSON of whatever type the sender used; nothing here checks
    // their form.
    record.params = jsonField(value, "params");
    record.paramsText = readString(value, "params_text");
    record.state = stateFromName(jsonField(value, "state"));
    record.aborted = readBool(value, "aborted");
    record.failed = readBool(value, "failed");
    record.gpuSupport = readBool(value, "gpu_support");
    record.progress = readDouble(value, "progress");
    record.elapsedTime = readDouble(value, "elapsed_time");
    record.remainingTime = readDouble(value, "remaining_time");
    record.processingTime = readDouble(value, "processing_time");
    record.targetCount = readInt(value, "target_count");
    record.targetsCompleted = readInt(value, "targets_completed");
    record.targetsFailed = readInt(value, "targets_failed");
    record.workitemsWaiting = readInt(value, "workitems_waiting");
    record.workitemsInprogress = readInt(value, "workitems_inprogress");
    record.workitemsCompleted = readInt(value, "workitems_completed");
    record.workitemsFailed = readInt(value, "workitems_failed");
    record.output = outputItemsFromJson(arrayField(value, "output"));
    // Errors are appended one by one below, so without this a record read twice would hold the
    // errors of both replies.
    record.errors.clear();
    for (const Json::Value& element : arrayField(value, "errors"))
        record.errors.push_back(errorItemFromJson(element));
}

// Serves both the single reply and the entries of a list; a list passes false for withTasks, which
// keeps the tasks out and leaves the revision to the list itself.
Json::Value writeBatchInfo(const BatchInfo& record, const VersionNumber& peer, bool withTasks) {
    const bool current = peerSpeaksCurrentNames(peer);
    Json::Value out(Json::objectValue);
    out["path"] = record.path;
    out["uuid"] = record.uuid;
    out["meta"] = record.meta;
    if (current) {
        out["username"] = record.username;
        out["min_worker_version"] = record.minWorkerVersion;
        out["max_worker_version"] = record.maxWorkerVersion;
        out["worker_version"] = record.workerVersion;
        out["state"] = stateName(record.state);
        out["aborted"] = record.aborted;
        out["failed"] = record.failed;
    } else {
        // Older peers find the user among the meta values.
        if (!out["meta"].isObject())
            out["meta"] = Json::Value(Json::objectValue);
        // Goes into the copy held by out and replaces a "username" that the meta values may carry;
        // record.meta itself is not changed.
        out["meta"]["username"] = record.username;
        out["node_version"] = record.workerVersion;
        out["status"] = stateDisplayName(record.state, record.aborted);
    }
    out["paused"] = record.paused;
    out["priority"] = record.priority;
    out[current ? "worker_limit" : "node_limit"] = record.workerLimit;
    out[current ? "started_at" : "time_started"] = Json::UInt64(record.startedAt);
    // 0 stands for a batch that has not finished, and the key is then absent rather than 0.
    if (record.finishedAt != 0)
        out[current ? "finished_at" : "time_finished"] = Json::UInt64(record.finishedAt);
    if (record.errorCount != 0)
        out["error_count"] = Json::UInt(record.errorCount);
    // A batch names the worker of its last error, so the id key follows the peer; a worker names a
    // batch, whose key is the same for both.
    writeLastError(out, record.lastErrorTime, current ? "worker_id" : "node_id", record.lastErrorWorkerId,
                   record.lastErrorMessage, record.lastErrorType);
    if (!record.errorCountByType.empty())
        out["error_count_by_type"] = countsToJson(record.errorCountByType);
    if (withTasks) {
        out["next_revision"] = Json::UInt64(record.nextRevision);
        Json::Value& tasks = out["tasks"] = Json::Value(Json::arrayValue);
        for (const TaskInfo& task : record.tasks)
            tasks.append(writeTaskInfo(task, peer));
    }
    return out;
}

// With withTasks false the tasks and the revision are left untouched. The counts by type are added
// into the map already there, unlike the other fields, which are overwritten.
void readBatchInfo(const Json::Value& value, BatchInfo& record, bool withTasks) {
    record.path = readString(value, "path");
    record.uuid = readString(value, "uuid");
    record.meta = jsonField(value, "meta");
    record.username = readString(value, "username");
    record.state = stateFromName(jsonField(value, "state"));
    record.aborted = readBool(value, "aborted");
    record.failed = readBool(value, "failed");
    record.paused = readBool(value, "paused");
    record.priority = readInt(value, "priority");
    record.workerLimit = readInt(value, "worker_limit");
    record.minWorkerVersion = readString(value, "min_worker_version");
    record.maxWorkerVersion = readString(value, "max_worker_version");
    record.workerVersion = readString(value, "worker_version");
    record.startedAt = readUInt64(value, "started_at");
    record.finishedAt = readUInt64(value, "finished_at");
    // The writer omits a count of 0, hence the explicit default.
    record.errorCount = readUInt(value, "error_count", 0);
    readLastError(value, record.lastErrorTime, "worker_id", record.lastErrorWorkerId, record.lastErrorMessage,
                  record.lastErrorType);
    readCounts(value, record.errorCountByType);
    if (withTasks) {
        // A missing "tasks" list counts as empty and so drops the tasks the record held.
        const Json::Value& tasks = arrayField(value, "tasks");
        record.tasks.resize(tasks.size());
        for (Json::ArrayIndex i = 0; i < tasks.size(); ++i) {
            TaskInfo task;
            readTaskInfo(tasks[i], task);
            record.tasks[i] = std::move(task);
        }
        record.nextRevision = readUInt64(value, "next_revision");
    }
}

void BatchInfo::merge(const BatchInfo& incoming) {
    // The held tasks have to be moved out first, since the assignment below replaces the whole
    // record, task list included.
    std::vector<TaskInfo> held = std::move(tasks);
    *this = incoming;
    // Tasks are paired by position, not by name. Incoming tasks beyond the held ones keep just
    // their own output, and held tasks beyond the incoming ones are dropped.
    for (std::size_t i = 0; i < tasks.size() && i < held.size(); ++i) {
        // Old output comes first: 3 held items and 2 incoming ones give 5 in that order. The
        // incoming reply must therefore carry new items alone, as merging the same reply twice
        // would double its output.
        std::vector<OutputItem> output = std::move(held[i].output);
        output.insert(output.end(), tasks[i].output.begin(), tasks[i].output.end());
        tasks[i].output = std::move(output);
    }
}

Json::Value writeBatchList(const BatchList& record, const VersionNumber& peer) {
    Json::Value out(Json::objectValue);
    Json::Value& list = out[peerSpeaksCurrentNames(peer) ? "batches" : "items"] = Json::Value(Json::arrayValue);
    for (const BatchList::Entry& entry : record.items) {
        Json::Value element = writeBatchInfo(entry.info, peer, false);
        element["batch_id"] = Json::UInt(entry.batchId);
        // An empty name means the batch has no current task, and the key is then left out.
        if (!entry.task.name.empty())
            element["task"] = writeTaskInfo(entry.task, peer);
        list.append(element);
    }
    out["next_revision"] = Json::UInt64(record.nextRevision);
    return out;
}

// Positions in the record follow the reply, so this replaces the list. To update a held list, read
// into another record and pass that to merge.
void readBatchList(const Json::Value& value, BatchList& record) {
    const Json::Value& list = arrayField(value, "batches");
    record.items.resize(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        BatchList::Entry& entry = record.items[i];
        readBatchInfo(list[i], entry.info, false);
        entry.batchId = readUInt(list[i], "batch_id");
        // "task" may be absent, so the entry's former task is reset before reading.
        entry.task = TaskInfo();
        readTaskInfo(jsonField(list[i], "task"), entry.task);
    }
    record.nextRevision = readUInt64(value, "next_revision");
}

// An entry is replaced whole, its task included; nothing of the old one is joined to it, in
// contrast to BatchInfo::merge.
void BatchList::merge(const BatchList& incoming) {
    mergeById(items, incoming.items, &Entry::batchId);
    nextRevision = incoming.nextRevision;
}

// Serves the single reply and the list entries, the latter without history. Current peers get the
// history spread over the top level, older ones as a nested member at the end.
Json::Value writeWorkerInfo(const WorkerInfo& record, const VersionNumber& peer, bool withHistory) {
    const bool current = peerSpeaksCurrentNames(peer);
    Json::Value out = withHistory && current ? record.history.toJson(true) : Json::Value(Json::objectValue);
    out["uuid"] = record.uuid;
    out["hostaddr"] = record.hostaddr;
    out["hostname"] = record.hostname;
    out["version"] = record.version;
    if (current) {
        out["state"] = stateName(record.state);
        out["aborted"] = record.aborted;
    } else {
        // For older peers "status" is the text of the worker's state; for current ones the same
        // key carries the record's own status text further down.
        out["status"] = stateDisplayName(record.state, record.aborted);
    }
    out["paused"] = record.paused;
    out["priority"] = record.priority;
    out["capability"] = record.capability;
    out[current ? "memory_size" : "ram_size"] = record.memorySize;
    out["gpu_mask"] = Json::UInt(record.gpuMask);
    out[current ? "cpu_enabled" : "cpu_enable"] = record.cpuEnabled;
    out[current ? "connected_at" : "time_connected"] = Json::UInt64(record.connectedAt);
    if (record.disconnectedAt != 0)
        out[current ? "disconnected_at" : "time_disconnected"] = Json::UInt64(record.disconnectedAt);
    // Batch, progress, status and task describe work under way and are written together or not at
    // all.
    if (record.batchId != kNoInfoId) {
        out["batch_id"] = Json::UInt(record.batchId);
        out["progress"] = record.progress;
        // The test for current matters: without it an older peer would find the state text written
        // above replaced by this one.
        if (current && !record.status.empty())
            out["status"] = record.status;
        // The first lookup creates "task" as null, and indexing it by name turns it into an
        // object.
        out["task"]["name"] = record.taskName;
        out["task"]["params"] = record.taskParams;
    }
    if (record.errorCount != 0)
        out["error_count"] = Json::UInt(record.errorCount);
    writeLastError(out, record.lastErrorTime, "batch_id", record.lastErrorBatchId, record.lastErrorMessage,
                   record.lastErrorType);
    if (!record.errorCountByType.empty())
        out["error_count_by_type"] = countsToJson(record.errorCountByType);
    if (withHistory && !current)
        out["history"] = record.history.toJson(false);
    return out;
}

void readWorkerInfo(const Json::Value& value, WorkerInfo& record, bool withHistory) {
    record.uuid = readString(value, "uuid");
    record.hostaddr = readString(value, "hostaddr");
    record.hostname = readString(value, "hostname");
    record.version = readString(value, "version");
    record.state = stateFromName(jsonField(value, "state"));
    record.aborted = readBool(value, "aborted");
    record.paused = readBool(value, "paused");
    record.cpuEnabled = readBool(value, "cpu_enabled");
    record.priority = readInt(value, "priority");
    record.capability = readInt(value, "capability");
    record.memorySize = readDouble(value, "memory_size");
    record.gpuMask = readUInt(value, "gpu_mask");
    record.connectedAt = readUInt64(value, "connected_at");
    record.disconnectedAt = readUInt64(value, "disconnected_at");
    // The key is missing for a worker without a batch, and 0 would be taken for a batch id, so the
    // default has to be the no-id mark.
    record.batchId = readUInt(value, "batch_id", kNoInfoId);
    record.progress = readDouble(value, "progress", 0.0);
    record.status = readString(value, "status");
    // Absent for a worker without a batch; the name and the parameters are then read from a null
    // value.
    const Json::Value& task = jsonField(value, "task");
    record.taskName = readString(task, "name");
    record.taskParams = jsonField(task, "params");
    record.errorCount = readUInt(value, "error_count", 0);
    readLastError(value, record.lastErrorTime, "batch_id", record.lastErrorBatchId, record.lastErrorMessage,
                  record.lastErrorType);
    readCounts(value, record.errorCountByType);
    // Taken from the whole reply, as in readServerInfo. Without the flag the history already in
    // the record stays.
    if (withHistory)
        record.history = ActivityLog::fromJson(value);
}

Json::Value writeWorkerList(const WorkerList& record, const VersionNumber& peer) {
    const bool current = peerSpeaksCurrentNames(peer);
    Json::Value out(Json::objectValue);
    Json::Value& list = out[current ? "workers" : "items"] = Json::Value(Json::arrayValue);
    for (const WorkerList::Entry& entry : record.items) {
        // List entries never carry the history. The id and the resource sample belong to the entry
        // and are added to the same object.
        Json::Value element = writeWorkerInfo(entry.info, peer, false);
        element[current ? "worker_id" : "node_id"] = Json::UInt(entry.workerId);
        element[current ? "resource_usage" : "resources"] = resourceSampleToJson(entry.resourceUsage, current);
        list.append(element);
    }
    out["next_revision"] = Json::UInt64(record.nextRevision);
    return out;
}

void readWorkerList(const Json::Value& value, WorkerList& record) {
    const Json::Value& list = arrayField(value, "workers");
    record.items.resize(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        WorkerList::Entry& entry = record.items[i];
        readWorkerInfo(list[i], entry.info, false);
        entry.workerId = readUInt(list[i], "worker_id");
        entry.resourceUsage = resourceSampleFromJson(jsonField(list[i], "resource_usage"));
    }
    record.nextRevision = readUInt64(value, "next_revision");
}

// Workers the reply does not mention stay in the list with their last known data.
void WorkerList::merge(const WorkerList& incoming) {
    mergeById(items, incoming.items, &Entry::workerId);
    nextRevision = incoming.nextRevision;
}

}  // namespace network
