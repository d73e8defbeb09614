// Loading the stored state into a scheduler after a restart. All rows are read and checked first; only a
// database that passes every check is turned into batches and workers, so a bad row stops the start with a
// message naming it and nothing has been added or written by then.

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "core/json_helpers.h"
#include "core/number_text.h"
#include "network/batch.h"
#include "network/scheduler.h"
#include "network/server_database.h"
#include "network/worker.h"

namespace network {

namespace {

using Rows = std::vector<DatabaseRow>;

// A column missing from the row reads as empty text, the same as one that holds nothing.
std::string column(const DatabaseRow& row, const char* name) {
    const auto found = row.find(name);
    return found == row.end() ? std::string() : found->second;
}

// Empty text counts as NULL, so an empty string and NULL can't be told apart by the loader.
bool isNull(const DatabaseRow& row, const char* name) { return column(row, name).empty(); }

// Names a row in a load error: the table and the row's id (or its position when the id is unusable).
class RowContext {
public:
    // Keeps a reference to the row, so the row has to outlive the context; in loadState the row
    // lists live until the function returns.
    RowContext(const char* table, const char* idColumn, const DatabaseRow& row, std::size_t position)
        : table_(table), row_(row) {
        const std::string id = column(row, idColumn);
        // Twenty characters are enough for any signed 64-bit number, so a longer id is junk and
        // stays out of the message. The result reads " (table tasks, row task_id 7)", or " (table
        // tasks, row #3)" for the third row when its id is unusable.
        where_ = std::string(" (table ") + table + ", row " +
                 (id.empty() || id.size() > 20 ? "#" + std::to_string(position + 1) : std::string(idColumn) + " " + id) +
                 ")";
    }

    [[noreturn]] void fail(const std::string& message) const { throw std::runtime_error(message + where_); }

    // A whole number in [minimum, maximum]; NULL gives `fallback` when one is allowed.
    std::int64_t integer(const char* name, std::int64_t minimum, std::int64_t maximum, const char* message) const {
        const std::string text = column(row_, name);
        // One leading minus and 1 to 19 digits pass. Empty text, "+3", " 5" and "12a" fail here,
        // before the number is parsed and compared with the range.
        std::size_t start = text.size() > 0 && text[0] == '-' ? 1 : 0;
        if (text.size() == start || text.size() > 19 + start ||
            text.find_first_not_of("0123456789", start) != std::string::npos)
            fail(message);
        const std::int64_t value = parseInt64(text);
        if (value < minimum || value > maximum)
            fail(message);
        return value;
    }
    std::int64_t optionalInteger(const char* name, std::int64_t minimum, std::int64_t maximum,
                                 const char* message) const {
        // NULL becomes 0 without a range check, so callers can't tell a stored 0 from NULL.
        return isNull(row_, name) ? 0 : integer(name, minimum, maximum, message);
    }
    // The upper limit is one below the largest 32-bit value, so id + 1 still fits. Negative ids
    // are refused, which keeps -1 free to mean "no task" or "no worker" in error items.
    std::int32_t id(const char* name, const char* message) const {
        return std::int32_t(integer(name, 0, std::numeric_limits<std::int32_t>::max() - 1, message));
    }
    double real(const char* name) const {
        // An infinity or NaN becomes 0 instead of failing the row, because JSON has no number for
        // either.
        const double value = parseDouble(column(row_, name));
        return std::isfinite(value) ? value : 0;
    }
    Json::Value object(const char* name, const char* message) const {
        Json::Value value;
        // The callers add named fields to the result, which jsoncpp doesn't allow on an array or a
        // plain number, so anything but an object is refused here.
        if (!tryParseJson(column(row_, name), value) || !value.isObject())
            fail(message);
        return value;
    }
    const DatabaseRow& row() const { return row_; }

private:
    const char* table_;
    const DatabaseRow& row_;
    std::string where_;
};

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
// Half of the 64-bit range, so that adding two such times can't overflow.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max() / 2;

// Puts a record at a stored index of an array, extending it with nulls.
void putAt(Json::Value& array, std::int64_t index, const Json::Value& record) {
    // A fresh Json::Value is null and becomes an array on first use. Writing index 2 into an empty
    // array gives [null, null, record], so rows may arrive in any order. A second record with the
    // same index replaces the first.
    if (!array.isArray())
        array = Json::Value(Json::arrayValue);
    array[Json::ArrayIndex(index)] = record;
}

// Names a work item by queue id, region index within the queue, and item index within the region.
struct HeldItem {
    std::uint32_t queue = 0;
    std::uint64_t region = 0;
    std::uint64_t item = 0;
};

// Carries a worker row from the checks to the creation of the worker. `held` has a meaning only
// when `holds` is true.
struct WorkerRow {
    DatabaseRow row;
    bool holds = false;
    HeldItem held;
};

}  // namespace

// Builds the state from the bottom up, because each record contains its children: regions are
// grouped by queue, queues by task and tasks by batch. Held items and error links are then matched
// against the maps filled on the way. After that, batches are imported, workers are created and
// given their items, and errors are attached to both. The id counters come last.
void loadState(Scheduler& scheduler, bool clear) {
    createSchema(scheduler, clear);
    // Without a backend there are no rows to read, so the scheduler is left empty.
    if (!scheduler.backend())
        return;
    // The queries name no order, so the loops below must not rely on one; places in the arrays
    // come from the stored index columns.
    const auto all = [&](const char* base) { return scheduler.query("SELECT * FROM " + tableName(scheduler, base)); };
    const Rows regionRows = all("regions");
    const Rows queueRows = all("queues");
    const Rows taskRows = all("tasks");
    const Rows workerRows = all("workers");
    const Rows batchRows = all("batches");
    const Rows errorRows = all("errors");

    // Stored indexes never exceed the number of rows of their table, which bounds the arrays built below.
    std::int32_t maxRegionId = 0;
    std::int32_t maxErrorId = 0;
    std::map<std::uint32_t, Json::Value> regionsByQueue;
    // Region sizes by queue id and region index, kept apart from the JSON records for checking the
    // items that workers held.
    std::map<std::uint32_t, std::vector<std::uint64_t>> regionSizes;
    for (std::size_t i = 0; i < regionRows.size(); ++i) {
        const RowContext row("regions", "region_id", regionRows[i], i);
        const std::int32_t regionId = row.id("region_id", "Invalid region id");
        const std::uint32_t queueId = std::uint32_t(row.id("queue_id", "Invalid queue id"));
        const std::int64_t index = row.integer("region_index", 0, std::int64_t(regionRows.size()) - 1,
                                               "Invalid region index");
        const int state = int(row.integer("region_state", 0, 4, "Invalid region state"));
        const std::int64_t size = row.integer("region_size", 0, std::int64_t(kMaxRegionItems), "Invalid region size");
        Json::Value record = row.object("region_data", "Can't parse region data");
        // The column values are written after the JSON text is parsed, so they win over fields of
        // the same name in region_data.
        record["state"] = stateName(state);
        record["size"] = Json::UInt64(size);
        record["duration_ratio"] = row.real("region_duration_ratio");
        std::vector<int> flags;
        try {
            // Runs such as "1:3 0" expand to 1, 1, 1, 0. More flags than the region has items are
            // refused.
            flags = decodeItemFlags(column(row.row(), "region_items"), std::uint64_t(size));
        } catch (const std::runtime_error& failure) {
            // The decoder knows nothing of tables, so its message is thrown again with the row
            // added.
            row.fail(failure.what());
        }
        // A region without flags gets no "items" field at all, rather than an empty array.
        if (!flags.empty()) {
            Json::Value& items = record["items"] = Json::Value(Json::arrayValue);
            for (int flag : flags)
                items.append(flag);
        }
        maxRegionId = std::max(maxRegionId, regionId);
        putAt(regionsByQueue[queueId], index, record);
        auto& sizes = regionSizes[queueId];
        // If index 2 comes first, the sizes become 0, 0, n. A gap keeps size 0, so no held item
        // can pass the check against it.
        if (sizes.size() <= std::size_t(index))
            sizes.resize(std::size_t(index) + 1, 0);
        sizes[std::size_t(index)] = std::uint64_t(size);
    }

    // Leads from a queue to its task. Held items need it because a worker row names the queue and
    // not the task, and its keys later raise the queue id counter.
    std::map<std::uint32_t, std::uint32_t> taskOfQueue;
    std::map<std::uint32_t, Json::Value> queuesByTask;
    for (std::size_t i = 0; i < queueRows.size(); ++i) {
        const RowContext row("queues", "queue_id", queueRows[i], i);
        const std::uint32_t queueId = std::uint32_t(row.id("queue_id", "Invalid queue id"));
        const std::uint32_t taskId = std::uint32_t(row.id("task_id", "Invalid task id"));
        const std::int64_t index =
            row.integer("queue_index", 0, std::int64_t(queueRows.size()) - 1, "Invalid queue index");
        const int state = int(row.integer("queue_state", 0, 4, "Invalid queue state"));
        Json::Value record = row.object("queue_data", "Can't parse queue data");
        record["queue_id"] = queueId;
        record["state"] = stateName(state);
        record["aborted"] = row.integer("queue_aborted", 0, 1, "Invalid queue flag") != 0;
        const double processing = row.real("queue_processing_time");
        if (processing != 0)
            record["processing_time"] = processing;
        // A parent queue id makes the region and item columns mandatory: NULL in either fails the
        // row.
        if (!isNull(row.row(), "queue_parent_queue_id")) {
            Json::Value& parent = record["parent"] = Json::Value(Json::objectValue);
            parent["queue_id"] = Json::UInt(row.id("queue_parent_queue_id", "Invalid parent queue id"));
            parent["region_id"] = Json::UInt(row.id("queue_parent_region_index", "Invalid parent region index"));
            parent["item_id"] = Json::UInt(row.id("queue_parent_item_index", "Invalid parent item index"));
        }
        if (!isNull(row.row(), "queue_memory_usage_bytes")) {
            Json::Value& memory = record["memory_usage"] = Json::Value(Json::objectValue);
            memory["bytes"] = Json::UInt64(std::uint64_t(parseInt64(column(row.row(), "queue_memory_usage_bytes"))));
            memory["time"] = Json::Int64(row.optionalInteger("queue_memory_usage_time", 0, kMaxTime,
                                                             "Invalid memory usage time"));
        }
        const auto regions = regionsByQueue.find(queueId);
        // A queue without region rows gets null here. Regions whose queue has no row are never
        // picked up.
        record["regions"] = regions == regionsByQueue.end() ? Json::Value() : regions->second;
        // Queue ids must be unique over all tasks, since taskOfQueue holds one task for each.
        if (taskOfQueue.count(queueId))
            row.fail("Duplicate queue id");
        taskOfQueue[queueId] = taskId;
        putAt(queuesByTask[taskId], index, record);
    }

    std::map<std::uint32_t, std::uint32_t> batchOfTask;
    // A task's position within its batch. The batch finds a task's work items by this index and
    // not by the task id.
    std::map<std::uint32_t, std::uint64_t> indexOfTask;
    std::map<std::uint32_t, Json::Value> tasksByBatch;
    std::uint32_t maxTaskId = 0;
    for (std::size_t i = 0; i < taskRows.size(); ++i) {
        const RowContext row("tasks", "task_id", taskRows[i], i);
        const std::uint32_t taskId = std::uint32_t(row.id("task_id", "Invalid task id"));
        const std::uint32_t batchId = std::uint32_t(row.id("batch_id", "Invalid batch id"));
        const std::int64_t index =
            row.integer("task_index", 0, std::int64_t(taskRows.size()) - 1, "Invalid task index");
        const int state = int(row.integer("task_state", 0, 4, "Invalid task state"));
        Json::Value record = row.object("task_data", "Can't parse task data");
        record["task_id"] = taskId;
        record["state"] = stateName(state);
        record["aborted"] = row.integer("task_aborted", 0, 1, "Invalid task flag") != 0;
        record["failed"] = row.integer("task_failed", 0, 1, "Invalid task flag") != 0;
        for (const char* count : {"target_count", "targets_completed", "targets_failed"}) {
            // The record field is the column name without its prefix: "target_count" is read from
            // "task_target_count". NULL counts as 0.
            const std::string name = std::string("task_") + count;
            record[count] = Json::UInt64(row.optionalInteger(name.c_str(), 0, std::int64_t(kMaxRegionItems) * 1000,
                                                             "Invalid task counts"));
        }
        const double processing = row.real("task_processing_time");
        if (processing != 0)
            record["processing_time"] = processing;
        const auto queues = queuesByTask.find(taskId);
        record["queues"] = queues == queuesByTask.end() ? Json::Value() : queues->second;
        // One past the highest stored queue index, gaps included: queues at 0 and 2 give 3, so a
        // new queue doesn't land on a stored one.
        record["next_queue_id"] = queues == queuesByTask.end() ? 0u : queues->second.size();
        batchOfTask[taskId] = batchId;
        indexOfTask[taskId] = std::uint64_t(index);
        maxTaskId = std::max(maxTaskId, taskId);
        putAt(tasksByBatch[batchId], index, record);
    }

    // Collected ahead of the batch records, because the worker checks below need to know which
    // batches exist.
    std::set<std::uint32_t> batchIds;
    for (std::size_t i = 0; i < batchRows.size(); ++i)
        batchIds.insert(std::uint32_t(RowContext("batches", "batch_id", batchRows[i], i).id("batch_id", "Invalid batch id")));

    // The item a connected worker held must name a loaded queue, task, batch, region and item.
    std::vector<WorkerRow> workers;
    std::set<std::int32_t> workerIds;
    // Held items by batch id, task index, queue id and region index. Each batch receives its own
    // part on import, before any worker exists to take the items.
    std::map<std::uint32_t, Batch::StoredTaskState> heldItems;
    for (std::size_t i = 0; i < workerRows.size(); ++i) {
        const RowContext row("workers", "worker_id", workerRows[i], i);
        WorkerRow worker{workerRows[i], false, HeldItem()};
        workerIds.insert(row.id("worker_id", "Invalid worker id"));
        const std::int64_t disconnected =
            row.optionalInteger("worker_disconnected_at", 0, kMaxTime, "Invalid disconnection time");
        // A worker with a disconnection time no longer owns its item, so the item columns of such
        // a row are ignored and the item is not reported as held.
        if (disconnected == 0 && !isNull(row.row(), "item_index")) {
            HeldItem& held = worker.held;
            held.queue = std::uint32_t(row.id("queue_id", "Invalid queue id"));
            held.region = std::uint64_t(row.id("region_index", "Invalid region index"));
            held.item = std::uint64_t(row.id("item_index", "Invalid item index"));
            // Follows the links one at a time, queue to task to batch, so that the message names
            // the first one that is broken. The lookups with [] below then can't create empty
            // entries.
            const auto task = taskOfQueue.find(held.queue);
            if (task == taskOfQueue.end())
                row.fail("Invalid queue id");
            if (!batchOfTask.count(task->second) || !indexOfTask.count(task->second))
                row.fail("Invalid task id");
            if (!batchIds.count(batchOfTask[task->second]))
                row.fail("Invalid batch id");
            const auto sizes = regionSizes.find(held.queue);
            // Indexes count from 0: a region of size 100 accepts items 0 to 99. The region is
            // tested before its size is read.
            if (sizes == regionSizes.end() || held.region >= sizes->second.size() ||
                held.item >= sizes->second[held.region])
                row.fail("Null workitem");
            worker.holds = true;
            heldItems[batchOfTask[task->second]][indexOfTask[task->second]][held.queue][held.region].insert(held.item);
        }
        workers.push_back(std::move(worker));
    }

    for (std::size_t i = 0; i < errorRows.size(); ++i) {
        const RowContext row("errors", "error_id", errorRows[i], i);
        maxErrorId = std::max(maxErrorId, row.id("error_id", "Invalid error id"));
        // A NULL link is allowed, but one that is present must name a stored task, or a stored
        // worker in the test below.
        if (!isNull(row.row(), "task_id") &&
            !batchOfTask.count(std::uint32_t(row.id("task_id", "Invalid task id"))))
            row.fail("Invalid task id");
        if (!isNull(row.row(), "worker_id") && !workerIds.count(row.id("worker_id", "Invalid worker id")))
            row.fail("Invalid worker id");
        // Called for its check alone; the value is read again when the error item is made.
        row.optionalInteger("error_time", 0, kMaxTime, "Invalid error time");
    }

    // Batch records, checked before the first one is made.
    std::vector<std::pair<Json::Value, std::uint32_t>> batches;
    for (std::size_t i = 0; i < batchRows.size(); ++i) {
        const RowContext row("batches", "batch_id", batchRows[i], i);
        const std::uint32_t batchId = std::uint32_t(row.id("batch_id", "Invalid batch id"));
        Json::Value record(Json::objectValue);
        // The version is that of the running scheduler, not a value from the row.
        record["version"] = formatVersion(scheduler.version(), 3);
        record["batch_id"] = batchId;
        record["uuid"] = column(row.row(), "batch_uuid");
        record["path"] = column(row.row(), "batch_path");
        record["username"] = column(row.row(), "batch_username");
        record["priority"] = Json::Int(row.optionalInteger("batch_priority", -kMaxInt, kMaxInt, "Invalid priority"));
        record["worker_limit"] =
            Json::Int(row.optionalInteger("batch_worker_limit", 0, kMaxInt, "Invalid worker limit"));
        record["started_at"] = Json::Int64(row.optionalInteger("batch_started_at", 0, kMaxTime, "Invalid start time"));
        record["finished_at"] =
            Json::Int64(row.optionalInteger("batch_finished_at", 0, kMaxTime, "Invalid finish time"));
        record["paused"] = row.integer("batch_paused", 0, 1, "Invalid batch flag") != 0;
        record["aborted"] = row.integer("batch_aborted", 0, 1, "Invalid batch flag") != 0;
        record["failed"] = row.integer("batch_failed", 0, 1, "Invalid batch flag") != 0;
        record["min_worker_version"] = column(row.row(), "batch_min_worker_version");
        record["max_worker_version"] = column(row.row(), "batch_max_worker_version");
        record["worker_version"] = column(row.row(), "batch_worker_version");
        const auto tasks = tasksByBatch.find(batchId);
        record["tasks"] = tasks == tasksByBatch.end() ? Json::Value() : tasks->second;
        // putAt fills unused places with null, so a null here is a missing task index: tasks
        // stored at 0 and 2 fail because of place 1.
        if (tasks != tasksByBatch.end())
            for (const Json::Value& task : tasks->second)
                if (!task.isObject())
                    row.fail("Invalid task index");
        // The meta text may be any JSON value, not just an object. With NULL the field is left
        // out.
        if (!isNull(row.row(), "batch_meta")) {
            Json::Value meta;
            if (!tryParseJson(column(row.row(), "batch_meta"), meta))
                row.fail("Can't parse batch meta");
            record["meta"] = meta;
        }
        batches.emplace_back(record, batchId);
    }

    for (const auto& [record, batchId] : batches) {
        try {
            // A batch whose items nobody held gets an empty entry from heldItems[batchId].
            scheduler.importBatch(record, heldItems[batchId], false);
        } catch (const std::runtime_error& failure) {
            throw std::runtime_error(std::string(failure.what()) + " (table batches, row batch_id " +
                                     std::to_string(batchId) + ")");
        }
    }

    // Workers come after the batches because their items are taken out of them. There is one entry
    // for each worker row in the same order, so `i` still gives the right position in a message.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const WorkerRow& stored = workers[i];
        const RowContext row("workers", "worker_id", stored.row, i);
        auto worker = std::make_shared<Worker>(&scheduler);
        worker->setUuid(column(stored.row, "worker_uuid"));
        worker->setHostname(column(stored.row, "worker_hostname"));
        worker->setHostaddr(column(stored.row, "worker_hostaddr"));
        VersionNumber version;
        // An unreadable version doesn't stop the load. It is replaced by the default value, which
        // also drops anything a failed parse left behind.
        if (!parseVersion(column(stored.row, "worker_version"), version))
            version = VersionNumber();
        worker->setVersion(version);
        VersionNumber client;
        if (!parseVersion(column(stored.row, "worker_client_version"), client))
            client = VersionNumber();
        worker->setClientVersion(client);
        worker->setMemorySize(row.real("worker_memory_size"));
        worker->setPaused(row.optionalInteger("worker_paused", 0, 1, "Invalid worker flag") != 0);
        worker->setAborted(row.optionalInteger("worker_aborted", 0, 1, "Invalid worker flag") != 0);
        worker->setCpuEnabled(row.optionalInteger("worker_cpu_enabled", 0, 1, "Invalid worker flag") != 0);
        worker->setPriority(std::int32_t(row.optionalInteger("worker_priority", -kMaxInt, kMaxInt, "Invalid priority")));
        worker->setCapability(
            std::int32_t(row.optionalInteger("worker_capability", 0, kMaxInt, "Invalid capability")));
        // The limit is that of an unsigned 32-bit number, 4294967295, so a mask with its top bit
        // set is accepted.
        worker->setGpuMask(std::uint32_t(
            row.optionalInteger("worker_gpu_mask", 0, std::numeric_limits<std::uint32_t>::max(), "Invalid GPU mask")));
        worker->setConnectedAt(row.optionalInteger("worker_connected_at", 0, kMaxTime, "Invalid connection time"));
        worker->setDisconnectedAt(
            row.optionalInteger("worker_disconnected_at", 0, kMaxTime, "Invalid disconnection time"));
        std::int64_t lastOnline = row.optionalInteger("worker_last_online_at", 0, kMaxTime, "Invalid contact time");
        // Without a stored contact time the worker counts as seen just now; a 0 would place its
        // last contact in 1970.
        worker->setLastOnlineAt(lastOnline == 0 ? std::int64_t(std::time(nullptr)) : lastOnline);
        if (stored.holds) {
            // These lookups can't miss, because `holds` is set only after the queue, task and
            // batch were found.
            const std::uint32_t taskId = taskOfQueue[stored.held.queue];
            const std::shared_ptr<Batch> batch = scheduler.getBatch(batchOfTask[taskId]);
            if (!batch)
                row.fail("Null batch");
            // The batch was told of this item on import and hands it over here, addressed by task
            // index.
            std::shared_ptr<Workitem> item =
                batch->takeWorkitem(indexOfTask[taskId], stored.held.queue, stored.held.region, stored.held.item);
            if (!item)
                row.fail("Null workitem");
            worker->setWorkitem(item);
        }
        // The stored id is kept, not a new one given, because the error rows refer to workers by
        // it.
        worker->setId(row.id("worker_id", "Invalid worker id"));
        scheduler.addWorker(worker);
    }

    // Errors come last because they are attached to batches and workers that must exist by now.
    // One shared item goes to both, so the two logs refer to the same error.
    for (std::size_t i = 0; i < errorRows.size(); ++i) {
        const RowContext row("errors", "error_id", errorRows[i], i);
        auto item = std::make_shared<ErrorLog::Item>();
        item->task_id = isNull(row.row(), "task_id") ? -1 : row.id("task_id", "Invalid task id");
        item->worker_id = isNull(row.row(), "worker_id") ? -1 : row.id("worker_id", "Invalid worker id");
        item->time = std::uint64_t(row.optionalInteger("error_time", 0, kMaxTime, "Invalid error time"));
        item->type = column(row.row(), "error_type");
        item->message = column(row.row(), "error_message");
        // A missing link is left out: an error without worker is recorded on its batch only, one without task
        // on its worker only.
        if (item->task_id != -1)
            item->batch_id = std::int32_t(batchOfTask[std::uint32_t(item->task_id)]);
        if (item->worker_id != -1)
            if (const std::shared_ptr<Worker> worker = scheduler.findWorker(item->worker_id))
                worker->addError(item);
        if (item->batch_id != -1)
            if (const std::shared_ptr<Batch> batch = scheduler.findBatch(std::uint32_t(item->batch_id)))
                batch->addError(item);
    }

    // Moves the counters up to the highest stored ids, so that ids handed out from now on don't
    // repeat them.
    scheduler.raiseRegionIdCounter(maxRegionId);
    scheduler.raiseErrorIdCounter(maxErrorId);
    scheduler.raiseTaskIdCounter(maxTaskId);
    for (const auto& [queueId, taskId] : taskOfQueue)
        scheduler.raiseQueueIdCounter(queueId);
    // Log rows themselves are not loaded, just their highest id. MAX over an empty table still
    // returns one row, with NULL, which reads as 0.
    for (const DatabaseRow& row : scheduler.query("SELECT MAX(log_id) AS max_id FROM " + tableName(scheduler, "logs")))
        scheduler.raiseLogIdCounter(parseInt(column(row, "max_id")));
    // Reached only when the whole load succeeded, so a refused database doesn't get the indexes.
    createLogIndexes(scheduler);
}

void openAndLoad(Scheduler& scheduler, const std::string& url, bool clear) {
    // The prefix becomes part of the statements, so a bad one is refused before the database is
    // opened. The lock comes before loadState because that may already create or clear tables,
    // which must not happen while another server uses them.
    checkTablePrefix(scheduler.tablePrefix());
    openDatabase(scheduler, url);
    lockDatabase(scheduler);
    loadState(scheduler, clear);
}

}  // namespace network
