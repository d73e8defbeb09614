// The schema of the server's state database, the write-through of the model's rows and the storage of logs
// and errors. Every value is bound as a statement parameter; the only text spliced into a statement is the
// checked table prefix and constants.

#include "network/server_database.h"

#include <zlib.h>

#include <ctime>
#include <functional>
#include <iostream>
#include <sstream>

#include "core/json_helpers.h"
#include "core/number_text.h"
#include "core/osyncstream.h"
#include "core/path_names.h"
#include "network/batch.h"
#include "network/database_transaction.h"
#include "network/scheduler.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"

namespace network {

namespace {

// A stored log text never inflates beyond this; a larger one is refused as damaged.
constexpr std::size_t kMaxLogText = std::size_t(64) << 20;

// The tables besides metadata, parents before children. A new table must also enter
// tableDefinitions, the drop list in createSchema and the name lists in databaseSize and
// cleanupDatabase.
const char* const kDataTables[] = {"batches", "tasks", "queues", "regions", "workers", "errors", "logs"};

// Whole seconds, the unit of log_time and error_time. cleanupDatabase compares both columns with a
// cutoff made from this clock.
std::int64_t now() { return std::int64_t(std::time(nullptr)); }

std::string versionText(const VersionNumber& version) { return formatVersion(version, 4); }

// Produces a raw deflate stream: the negative window size leaves out the zlib header and checksum.
// uncompressRaw must use the same -15, or it could not read the data.
std::string compressRaw(const std::string& text) {
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("Can't compress log");
    // deflateBound gives the largest size the output can reach with these settings, so a single
    // call with Z_FINISH is enough and no output loop is needed. The buffer is cut to the written
    // length afterwards.
    std::string out(deflateBound(&stream, uLong(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = uInt(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    // Ends the stream before the result is tested, so that its memory is freed on the failing path
    // too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("Can't compress log");
    out.resize(written);
    return out;
}

// Inflates in pieces of 64 KiB, because the row doesn't hold the original length. It throws for
// damaged, truncated or overlong data, and each of these paths ends the stream first. Bytes after
// the end of the deflate stream are ignored.
std::string uncompressRaw(const std::string& data) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        throw std::runtime_error("Can't uncompress log");
    std::string out;
    char chunk[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = sizeof(chunk);
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("Can't uncompress log: damaged data");
        }
        // avail_out is what inflate left unused, so the difference is what this round produced.
        // The last round usually fills only part of the chunk.
        out.append(chunk, sizeof(chunk) - stream.avail_out);
        // Tested after each chunk, so a small input that expands enormously stops at most one
        // chunk, 64 KiB, past the limit instead of filling the memory.
        if (out.size() > kMaxLogText) {
            inflateEnd(&stream);
            throw std::runtime_error("Can't uncompress log: text too long");
        }
        // Input used up with room left in the chunk means that inflate has nothing more to give,
        // yet the end mark was not seen. With a full chunk there may still be pending output, so
        // then the loop goes on.
        if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
            inflateEnd(&stream);
            throw std::runtime_error("Can't uncompress log: truncated data");
        }
    }
    inflateEnd(&stream);
    return out;
}

// The content and its compression code: compressed only when that is shorter.
std::pair<std::string, int> packLog(const std::string& text) {
    // An empty text gets code 0 and stays empty, which dbAppendLog stores as NULL.
    if (text.empty())
        return {std::string(), 0};
    std::string packed = compressRaw(text);
    // Short texts often grow by compression; those are kept as they are with code 0. The code must
    // be stored next to the content, since dbReadLogs relies on it alone to decide whether to
    // inflate.
    if (packed.size() < text.size())
        return {std::move(packed), 1};
    return {text, 0};
}

// True when the statement runs on this backend without error (a table that exists).
bool tableExists(Scheduler& scheduler, const std::string& table) {
    try {
        // Relies on the backend throwing std::runtime_error when the table can't be read. Other
        // exception types pass through to the caller.
        scheduler.execute("SELECT COUNT(*) FROM " + table);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Builds the owner condition, where -1 means that the id is not given. Task 7 with worker -1 gives
// "task_id = ?" and so matches rows of that task whatever their worker. With both at -1 it selects
// rows without an owner, which needs IS NULL because a comparison with NULL is never true.
std::string selection(std::int32_t taskId, std::int32_t workerId) {
    if (taskId != -1 && workerId != -1)
        return "task_id = ? AND worker_id = ?";
    if (taskId != -1)
        return "task_id = ?";
    if (workerId != -1)
        return "worker_id = ?";
    return "task_id IS NULL AND worker_id IS NULL";
}

// Binds in the order in which selection writes its placeholders; the two functions must change
// together. The result is the next free position: 3 with both ids, 2 with one and 1 with none.
int bindSelection(StatementHandle& statement, std::int32_t taskId, std::int32_t workerId) {
    int position = 1;
    if (taskId != -1)
        statement.bindInt(position++, taskId);
    if (workerId != -1)
        statement.bindInt(position++, workerId);
    return position;
}

// A negative limit becomes 0 rows. Passed on unchanged, SQLite would take it as no limit at all.
std::int32_t clampLimit(std::int32_t limit) { return limit < 0 ? 0 : limit > kMaxReadRows ? kMaxReadRows : limit; }

// The region's record without what has columns of its own.
Json::Value regionData(const JobQueue::ParallelRegion& region) {
    // State, ratio and items change later through dbUpdateRegion, which doesn't touch the JSON. A
    // copy left in there would go stale.
    Json::Value out = region.toJson();
    for (const char* key : {"state", "size", "duration_ratio", "items"})
        out.removeMember(key);
    return out;
}

// Rows gathered under the model locks and written afterwards, so that no model lock is taken while the
// database is held.
using Writes = std::vector<std::function<void()>>;

// Runs the writes in the order they were gathered, which foreign keys and index shifts depend on.
// A single write goes without a transaction of its own. If a write throws, the commit is not
// reached.
void runWrites(Scheduler& scheduler, const Writes& writes) {
    if (writes.empty() || !scheduler.backend())
        return;
    if (writes.size() == 1) {
        writes.front()();
        return;
    }
    DatabaseTransaction transaction(&scheduler);
    for (const auto& write : writes)
        write();
    transaction.commit();
}

// Copies what the row needs at once, since the region may change as soon as the caller lets go of
// its lock. The stored function holds only these copies and a reference to the scheduler, which
// must outlive it.
void collectRegion(Scheduler& scheduler, Writes& writes, std::uint32_t queueId, std::uint64_t index,
                   const JobQueue::ParallelRegion& region) {
    const std::string data = writeJsonCompact(regionData(region));
    const std::string items = encodeItemFlags(region);
    const int state = region.state;
    const std::uint64_t size = region.size;
    const double ratio = region.duration_ratio;
    const std::string table = tableName(scheduler, "regions");
    writes.push_back([&scheduler, table, queueId, index, data, items, state, size, ratio] {
        // The id is taken when the row is written and not when it is gathered, so writes that are
        // dropped use up no ids.
        const std::int32_t id = scheduler.takeRegionId();
        scheduler
            .prepareStatement("INSERT INTO " + table +
                              " (region_id, region_index, region_state, region_size, region_duration_ratio, "
                              "region_data, region_items, queue_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bindInt(1, id)
            .bindInt64(2, std::int64_t(index))
            .bindInt(3, state)
            .bindInt64(4, std::int64_t(size))
            .bindDouble(5, ratio)
            .bindText(6, data)
            .bindText(7, items, items.empty())
            .bindInt64(8, std::int64_t(queueId))
            .evaluate(nullptr);
    });
}

// The queue's position in its task; for callers that hold the task lock or own the task alone.
std::size_t queuePosition(const JobQueue& queue) {
    // A queue without a task counts as position 0.
    Task* task = queue.task();
    if (!task)
        return 0;
    const auto& queues = task->queues();
    for (std::size_t i = 0; i < queues.size(); ++i)
        if (queues[i].get() == &queue)
            return i;
    // A queue that is not in the list gets the position after the last one: with three queues the
    // result is 3, the index it has once it is appended.
    return queues.size();
}

// Gathers the queue's row and then one row per region. It takes the queue lock for the regions
// itself, so the caller must not hold that lock, though it may hold the task lock.
void collectQueue(Scheduler& scheduler, Writes& writes, JobQueue& queue, std::size_t index) {
    const Json::Value record = queue.toJson();
    Json::Value data(Json::objectValue);
    // Only these members go into queue_data; state, abort flag, parent and times have columns.
    // Absent members are left out rather than written as null.
    for (const char* key : {"duration_ratio", "target", "task_name", "task_params"})
        if (record.isMember(key))
            data[key] = record[key];
    const std::string dataText = writeJsonCompact(data);
    const int state = stateFromName(record["state"]);
    const bool aborted = record["aborted"].asBool();
    const std::uint32_t id = queue.id();
    const JobQueue::Parent parent = queue.parent();
    const double processing = queue.processingTime();
    const MemoryUsage memory = queue.memoryUsage();
    const std::uint32_t taskId = queue.task() ? queue.task()->id() : NoId;
    const std::string table = tableName(scheduler, "queues");
    writes.push_back([&scheduler, table, id, index, parent, state, dataText, aborted, processing, memory, taskId] {
        // True for a queue that no item of another queue has started. All three parent columns are
        // then NULL, so that NoId is not taken for a real queue.
        const bool orphan = parent.queue_id == NoId;
        scheduler
            .prepareStatement("INSERT INTO " + table +
                              " (queue_id, queue_index, queue_parent_queue_id, queue_parent_region_index, "
                              "queue_parent_item_index, queue_state, queue_data, queue_aborted, "
                              "queue_processing_time, queue_memory_usage_bytes, queue_memory_usage_time, task_id) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bindInt64(1, std::int64_t(id))
            .bindInt64(2, std::int64_t(index))
            .bindInt64(3, std::int64_t(parent.queue_id), orphan)
            .bindInt64(4, std::int64_t(parent.region), orphan)
            .bindInt64(5, std::int64_t(parent.item), orphan)
            .bindInt(6, state)
            .bindText(7, dataText)
            .bindBool(8, aborted)
            .bindDouble(9, processing)
            .bindInt64(10, std::int64_t(memory.bytes), memory.isNone())
            .bindInt64(11, std::int64_t(memory.time), memory.isNone())
            .bindInt64(12, std::int64_t(taskId))
            .evaluate(nullptr);
    });
    std::vector<JobQueue::ParallelRegion> regions;
    {
        // The regions are copied under the lock and turned into JSON and item flags after it is
        // released, which keeps the lock short for large queues.
        std::lock_guard<std::mutex> guard(JobQueue::lock());
        for (std::size_t i = 0; i < queue.regionCount(); ++i)
            regions.push_back(*queue.region(i));
    }
    // Follows the queue's own row, since each region row refers to it by foreign key.
    for (std::size_t i = 0; i < regions.size(); ++i)
        collectRegion(scheduler, writes, id, i, regions[i]);
}

// For callers that hold no task lock.
void collectTask(Scheduler& scheduler, Writes& writes, Task& task) {
    // Taken before the task lock below, so the numbers and the queue list come from two moments.
    // The task's row is gathered first because the queue rows refer to it.
    const TaskProgress status = task.progressSnapshot();
    const std::string data = writeJsonCompact(taskToJson(task.record()));
    const std::uint32_t id = task.id();
    const std::uint64_t index = task.index();
    const std::uint32_t batchId = task.batch() ? task.batch()->id() : NoId;
    const std::string table = tableName(scheduler, "tasks");
    writes.push_back([&scheduler, table, id, index, data, status, batchId] {
        scheduler
            .prepareStatement("INSERT INTO " + table +
                              " (task_id, task_index, task_data, task_state, task_aborted, task_failed, "
                              "task_target_count, task_targets_completed, task_targets_failed, "
                              "task_processing_time, batch_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bindInt64(1, std::int64_t(id))
            .bindInt64(2, std::int64_t(index))
            .bindText(3, data)
            .bindInt(4, status.state)
            .bindBool(5, status.aborted)
            .bindBool(6, status.failed)
            .bindInt64(7, std::int64_t(status.target_count))
            .bindInt64(8, std::int64_t(status.targets_completed))
            .bindInt64(9, std::int64_t(status.targets_failed))
            .bindDouble(10, status.processing_time)
            .bindInt64(11, std::int64_t(batchId))
            .evaluate(nullptr);
    });
    // Held while all queues are gathered. collectQueue takes the queue lock inside it, so the
    // order is task lock, then queue lock; code that takes them the other way round could deadlock
    // with this.
    std::lock_guard<std::mutex> guard(Task::lock());
    const std::vector<std::shared_ptr<JobQueue>> queues = task.queues();
    for (std::size_t i = 0; i < queues.size(); ++i)
        collectQueue(scheduler, writes, *queues[i], i);
}

// Gathers the batch row, then each task with its queues and regions, so every parent row comes
// before its children. Everything the row needs is copied into the stored function, and later
// changes to the batch don't alter it.
void collectBatch(Scheduler& scheduler, Writes& writes, Batch& batch) {
    const BatchSnapshot snapshot = batch.snapshot();
    const std::uint32_t id = batch.id();
    const std::int32_t priority = batch.priority();
    const std::int32_t limit = batch.workerLimit();
    const std::string minVersion = versionText(batch.minWorkerVersion());
    const std::string maxVersion = versionText(batch.maxWorkerVersion());
    const std::string pinned = versionText(batch.workerVersion());
    const std::string meta = writeJsonCompact(snapshot.meta);
    const std::string table = tableName(scheduler, "batches");
    writes.push_back([&scheduler, table, id, snapshot, meta, priority, limit, minVersion, maxVersion, pinned] {
        scheduler
            .prepareStatement("INSERT INTO " + table +
                              " (batch_id, batch_uuid, batch_path, batch_meta, batch_username, batch_priority, "
                              "batch_worker_limit, batch_started_at, batch_finished_at, batch_paused, batch_aborted, "
                              "batch_failed, batch_min_worker_version, batch_max_worker_version, "
                              "batch_worker_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bindInt64(1, std::int64_t(id))
            .bindText(2, snapshot.uuid)
            .bindText(3, snapshot.path)
            .bindText(4, meta, meta.empty())
            .bindText(5, snapshot.username, snapshot.username.empty())
            .bindInt(6, priority)
            .bindInt(7, limit)
            .bindInt64(8, snapshot.started_at)
            .bindInt64(9, snapshot.finished_at)
            .bindBool(10, snapshot.paused)
            .bindBool(11, snapshot.aborted)
            .bindBool(12, snapshot.failed)
            .bindText(13, minVersion)
            .bindText(14, maxVersion)
            .bindText(15, pinned)
            .evaluate(nullptr);
    });
    std::vector<std::shared_ptr<Task>> tasks;
    {
        // Only the list is copied under the batch lock. It is released before collectTask takes
        // the task lock, so the two are never held together here.
        std::lock_guard<std::mutex> guard(Batch::lock());
        tasks = batch.tasks();
    }
    for (const auto& task : tasks)
        collectTask(scheduler, writes, *task);
}

// One UPDATE of the flagged columns; `bind` binds value i (0-based, in flag order) at a position.
struct Assignment {
    std::string columns;  // "a = ?" or "a = ?, b = ?"
    // Must bind exactly as many values as columns has placeholders and move the position on by
    // that number. Otherwise every later value, and the row id at the end, would land in the wrong
    // place.
    std::function<void(StatementHandle&, int&)> bind;
};

// Joins the assignments into one statement, so all flagged columns change together. Two
// assignments for batch 4 give "UPDATE batches SET batch_paused = ?, batch_priority = ? WHERE
// batch_id = ?", with the values at positions 1 and 2 and the id 4 at position 3. No assignments
// means no statement, as an empty SET would be invalid SQL.
void runUpdate(Scheduler& scheduler, const char* base, const char* idColumn, std::int64_t id,
               const std::vector<Assignment>& assignments) {
    if (assignments.empty() || !scheduler.backend())
        return;
    std::string sql = "UPDATE " + tableName(scheduler, base) + " SET ";
    for (std::size_t i = 0; i < assignments.size(); ++i)
        sql += (i ? ", " : "") + assignments[i].columns;
    sql += std::string(" WHERE ") + idColumn + " = ?";
    StatementHandle statement = scheduler.prepareStatement(sql);
    int position = 1;
    for (const Assignment& assignment : assignments)
        assignment.bind(statement, position);
    // After the loop the position stands behind the last value, which is where the WHERE
    // placeholder is.
    statement.bindInt64(position, id);
    statement.evaluate(nullptr);
}

// The value is captured by copy, so the assignment may outlive the values it was made from. The
// column name goes into the SQL text and must be a constant.
Assignment setBool(const char* column, bool value) {
    return {std::string(column) + " = ?", [value](StatementHandle& s, int& p) { s.bindBool(p++, value); }};
}
// Also serves the 32-bit and enumerated columns. With isNull set, NULL is stored in place of the
// value.
Assignment setInt64(const char* column, std::int64_t value, bool isNull = false) {
    return {std::string(column) + " = ?", [value, isNull](StatementHandle& s, int& p) { s.bindInt64(p++, value, isNull); }};
}
Assignment setDouble(const char* column, double value) {
    return {std::string(column) + " = ?", [value](StatementHandle& s, int& p) { s.bindDouble(p++, value); }};
}
Assignment setText(const char* column, const std::string& value, bool isNull) {
    return {std::string(column) + " = ?", [value, isNull](StatementHandle& s, int& p) { s.bindText(p++, value, isNull); }};
}

}  // namespace

// Table names can't be bound as parameters, so the prefix is limited to ASCII letters, digits and
// the underscore before it enters a statement. "srv1_" passes and "srv-1" throws; an empty prefix
// passes and leaves the names bare.
void checkTablePrefix(const std::string& prefix) {
    for (char c : prefix)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            throw std::runtime_error("Invalid table prefix: " + prefix);
}

// Checks the prefix on each call, as it can be set at any time. The base name is not checked, so
// only constants may be passed.
std::string tableName(const Scheduler& scheduler, const char* base) {
    checkTablePrefix(scheduler.tablePrefix());
    return scheduler.tablePrefix() + base;
}

// Gives -1 when the version row is missing or has no value, which createSchema takes as a reason
// to build the tables. The metadata table itself must exist already.
std::int32_t readSchemaVersion(Scheduler& scheduler) {
    StatementHandle statement = scheduler.prepareStatement(
        "SELECT * FROM " + tableName(scheduler, "metadata") + " WHERE metadata_name = ?");
    statement.bindText(1, "db_version");
    const std::vector<DatabaseRow> rows = statement.rows();
    if (rows.empty())
        return -1;
    const auto value = rows.front().find("metadata_value");
    if (value == rows.front().end() || value->second.empty())
        return -1;
    return parseInt(value->second);
}

namespace {

// Parents come before the tables that refer to them, because a foreign key needs its target table
// to exist. The columns must match the names and the order of meaning in the insert and update
// statements of this file; a changed column also calls for a new kSchemaVersion, or old databases
// would be accepted.
std::vector<std::string> tableDefinitions(const Scheduler& scheduler) {
    const auto t = [&](const char* base) { return tableName(scheduler, base); };
    return {
        "CREATE TABLE IF NOT EXISTS " + t("batches") +
            " (batch_id INTEGER NOT NULL PRIMARY KEY, batch_uuid VARCHAR(80), batch_path TEXT, batch_meta TEXT, "
            "batch_username VARCHAR(254), batch_priority INTEGER NOT NULL, batch_worker_limit INTEGER NOT NULL, "
            "batch_started_at INTEGER, batch_finished_at INTEGER, batch_paused BOOLEAN NOT NULL, "
            "batch_aborted BOOLEAN NOT NULL, batch_failed BOOLEAN NOT NULL, batch_min_worker_version VARCHAR(80), "
            "batch_max_worker_version VARCHAR(80), batch_worker_version VARCHAR(80))",
        "CREATE TABLE IF NOT EXISTS " + t("tasks") +
            " (task_id INTEGER NOT NULL PRIMARY KEY, task_index INTEGER NOT NULL, task_data TEXT, task_state INTEGER, "
            "task_aborted BOOLEAN NOT NULL, task_failed BOOLEAN NOT NULL, task_target_count INTEGER, "
            "task_targets_completed INTEGER, task_targets_failed INTEGER, task_processing_time DOUBLE, "
            "batch_id INTEGER NOT NULL, FOREIGN KEY (batch_id) REFERENCES " + t("batches") + " (batch_id))",
        "CREATE TABLE IF NOT EXISTS " + t("queues") +
            " (queue_id INTEGER NOT NULL PRIMARY KEY, queue_index INTEGER NOT NULL, queue_parent_queue_id INTEGER, "
            "queue_parent_region_index INTEGER, queue_parent_item_index INTEGER, queue_state INTEGER, "
            "queue_data TEXT, queue_aborted BOOLEAN NOT NULL, queue_processing_time DOUBLE, "
            "queue_memory_usage_bytes BIGINT, queue_memory_usage_time INTEGER, task_id INTEGER NOT NULL, "
            "FOREIGN KEY (task_id) REFERENCES " + t("tasks") + " (task_id))",
        "CREATE TABLE IF NOT EXISTS " + t("regions") +
            " (region_id INTEGER NOT NULL PRIMARY KEY, region_index INTEGER NOT NULL, region_state INTEGER NOT NULL, "
            "region_size INTEGER NOT NULL, region_duration_ratio DOUBLE, region_data TEXT, region_items TEXT, "
            "queue_id INTEGER NOT NULL, FOREIGN KEY (queue_id) REFERENCES " + t("queues") + " (queue_id))",
        "CREATE TABLE IF NOT EXISTS " + t("workers") +
            " (worker_id INTEGER NOT NULL PRIMARY KEY, worker_uuid VARCHAR(80), worker_hostname VARCHAR(254), "
            "worker_hostaddr VARCHAR(80), worker_version VARCHAR(80), worker_client_version VARCHAR(80), "
            "worker_memory_size DOUBLE, worker_connected_at INTEGER, worker_disconnected_at INTEGER, "
            "worker_last_online_at INTEGER, worker_paused BOOLEAN NOT NULL, worker_aborted BOOLEAN NOT NULL, "
            "worker_priority INTEGER NOT NULL, worker_capability INTEGER NOT NULL, worker_gpu_mask INTEGER NOT NULL, "
            "worker_cpu_enabled INTEGER NOT NULL, queue_id INTEGER, region_index INTEGER, item_index INTEGER, "
            "FOREIGN KEY (queue_id) REFERENCES " + t("queues") + " (queue_id))",
        "CREATE TABLE IF NOT EXISTS " + t("errors") +
            " (error_id INTEGER NOT NULL PRIMARY KEY, task_id INTEGER, worker_id INTEGER, error_time INTEGER, "
            "error_type VARCHAR(80), error_message TEXT, FOREIGN KEY (worker_id) REFERENCES " + t("workers") +
            " (worker_id), FOREIGN KEY (task_id) REFERENCES " + t("tasks") + " (task_id))",
        "CREATE TABLE IF NOT EXISTS " + t("logs") +
            " (log_id INTEGER NOT NULL PRIMARY KEY, task_id INTEGER, worker_id INTEGER, log_time INTEGER, "
            "console_log_content BLOB, console_log_compression INTEGER, resource_log_content BLOB, "
            "resource_log_compression INTEGER, FOREIGN KEY (worker_id) REFERENCES " + t("workers") +
            " (worker_id), FOREIGN KEY (task_id) REFERENCES " + t("tasks") + " (task_id))",
    };
}

}  // namespace

// The owner columns come first and the id last, so the highest id of an owner and a descending
// range of its ids can be read from the index without sorting the rows.
void createLogIndexes(Scheduler& scheduler) {
    // An empty base name yields the checked prefix alone. Index names carry it as well, since two
    // servers with different prefixes may share one database: "srv_" gives "srv_logs_by_owner".
    const std::string prefix = tableName(scheduler, "");
    scheduler.execute("CREATE INDEX IF NOT EXISTS " + prefix + "logs_by_owner ON " + prefix +
                      "logs (task_id, worker_id, log_id)");
    scheduler.execute("CREATE INDEX IF NOT EXISTS " + prefix + "errors_by_owner ON " + prefix +
                      "errors (task_id, worker_id, error_id)");
}

// Ends in one of three ways: the tables are built anew, an existing schema of the right version is
// left as it is, or an exception stops the start. The check for tables of others comes before the
// first statement that changes anything.
void createSchema(Scheduler& scheduler, bool clear) {
    if (!scheduler.backend())
        return;
    const std::string metadata = tableName(scheduler, "metadata");
    if (!clear) {
        // Tables of these names without a version row belong to something else (or to a schema shared with
        // another program); rebuilding would drop their rows. An empty metadata table alone is what an
        // interrupted first start leaves.
        bool versionRow = false;
        bool otherRows = false;
        if (tableExists(scheduler, metadata)) {
            StatementHandle select =
                scheduler.prepareStatement("SELECT * FROM " + metadata + " WHERE metadata_name = ?");
            select.bindText(1, "db_version");
            versionRow = !select.rows().empty();
            // Looks for any row at all, since metadata that has rows but no version must come from
            // elsewhere.
            otherRows = !scheduler.query("SELECT * FROM " + metadata).empty();
        }
        bool foreign = false;
        // With a version row the tables are taken as the server's own and need no search.
        if (!versionRow) {
            foreign = otherRows;
            for (const char* base : kDataTables)
                foreign = foreign || tableExists(scheduler, tableName(scheduler, base));
        }
        if (foreign)
            throw std::runtime_error("Not a server database: it holds tables of the server schema but no version "
                                     "row; use --clear-database to rebuild it");
    }
    if (clear)
        scheduler.execute("DROP TABLE IF EXISTS " + metadata);
    // Created when absent, so that the version query below can run on a new database. It then
    // finds no row and gives -1.
    scheduler.execute("CREATE TABLE IF NOT EXISTS " + metadata +
                      " (metadata_name VARCHAR(254) NOT NULL PRIMARY KEY, metadata_value TEXT)");
    const std::int32_t version = readSchemaVersion(scheduler);
    if (version == -1 || clear) {
        DatabaseTransaction transaction(&scheduler);
        // The reverse of the creation order: a table that others still refer to can't be dropped
        // while foreign keys are enforced.
        for (const char* base : {"logs", "errors", "workers", "regions", "queues", "tasks", "batches"})
            scheduler.execute("DROP TABLE IF EXISTS " + tableName(scheduler, base));
        for (const std::string& definition : tableDefinitions(scheduler))
            scheduler.execute(definition);
        // Needs the logs and errors tables, so it follows their creation.
        createLogIndexes(scheduler);
        StatementHandle select =
            scheduler.prepareStatement("SELECT * FROM " + metadata + " WHERE metadata_name = ?");
        select.bindText(1, "db_version");
        const bool present = !select.rows().empty();
        // Both statements take the value first and the name second, which is why one pair of
        // bindings serves either. The column order of the INSERT is turned round for this.
        StatementHandle write = scheduler.prepareStatement(
            present ? "UPDATE " + metadata + " SET metadata_value = ? WHERE metadata_name = ?"
                    : "INSERT INTO " + metadata + " (metadata_value, metadata_name) VALUES (?, ?)");
        write.bindText(1, std::to_string(kSchemaVersion)).bindText(2, "db_version").evaluate(nullptr);
        transaction.commit();
        return;
    }
    // There is no upgrade path: a schema that is older or newer is refused and its rows are left
    // alone.
    if (version != kSchemaVersion) {
        osyncstream(std::cout) << "Current database schema is incompatible with this server version.\n"
                               << "Use --clear-database argument to clear database or --no-database to run server "
                                  "without database.\n";
        throw std::runtime_error("Invalid database schema version");
    }
}

// Servers that compete for one database must compute the same key, because a PostgreSQL advisory
// lock is known only by its number. The prefix is part of the text, so servers with different
// prefixes don't exclude each other.
std::int64_t databaseLockKey(const std::string& tablePrefix) {
    // The standard string hash of this library is the 64-bit MurmurHash the lock key is defined by.
    return static_cast<std::int64_t>(std::hash<std::string>{}(tablePrefix + "db_lock"));
}

// Keeps a second server away from the same tables for as long as this connection lasts, and throws
// when another one holds them. SQLite locks the whole file, while the other two lock a name or
// number derived from the table prefix.
void lockDatabase(Scheduler& scheduler) {
    DatabaseBackend* backend = scheduler.backend();
    if (!backend)
        return;
    const int kind = backend->kind();
    if (kind == DatabaseBackend::Sqlite) {
        // With no waiting time a file that is already locked fails at once instead of delaying the
        // start.
        scheduler.execute("PRAGMA busy_timeout = 0");
        scheduler.execute("PRAGMA locking_mode = EXCLUSIVE");
        // Every change is its own statement; with the default rollback journal each one waits for the disk
        // several times, which limits a server to a few dozen results a second. A write-ahead log synced at
        // checkpoints keeps every committed row through a crash of the program and the file consistent through
        // a crash of the machine. Under the exclusive lock it needs no shared memory, so it works on any file
        // system the rollback journal works on.
        scheduler.execute("PRAGMA journal_mode = WAL");
        scheduler.execute("PRAGMA synchronous = NORMAL");
        // The exclusive lock is taken now, without waiting (the timeout is 0 until here), and kept until the
        // connection closes: a second server on the file is refused at once at its start.
        scheduler.execute("BEGIN EXCLUSIVE");
        // In exclusive locking mode the end of a transaction does not release the file lock, so
        // this empty transaction is enough to take and keep it.
        scheduler.execute("COMMIT");
        // From here on a busy database is retried for up to five seconds before a statement fails.
        scheduler.execute("PRAGMA busy_timeout = 5000");
        return;
    }
    const std::string name = tableName(scheduler, "db_lock");
    std::string sql;
    if (kind == DatabaseBackend::MySql) {
        // The second argument is the time to wait, so the call returns at once. It gives 1 when
        // the lock was obtained and 0 when another session has it. The name holds only checked
        // characters, which allows it to stand inside the quotes.
        sql = "SELECT GET_LOCK('" + name + "', 0) AS value";
    } else if (kind == DatabaseBackend::PostgreSql) {
        sql = "SELECT pg_try_advisory_lock(" + std::to_string(databaseLockKey(scheduler.tablePrefix())) + ") AS value";
    } else {
        osyncstream(std::cout) << "Warning: Can't lock database\n";
        return;
    }
    // Stays 0 when the query gives no row or no such column, and that counts as not locked.
    int value = 0;
    for (const DatabaseRow& row : scheduler.query(sql)) {
        const auto found = row.find("value");
        if (found != row.end())
            value = parseInt(found->second);
    }
    if (value != 1)
        throw std::runtime_error("Can't lock database");
}

// Returns bytes, but not of the same things: the whole file for SQLite, the server's own tables
// for MySQL, and all ordinary tables of the current schema for PostgreSQL. Without a database, or
// for another kind, it is 0.
std::int64_t databaseSize(Scheduler& scheduler) {
    DatabaseBackend* backend = scheduler.backend();
    if (!backend)
        return 0;
    if (backend->kind() == DatabaseBackend::Sqlite) {
        std::int64_t pageSize = 0;
        std::int64_t pageCount = 0;
        for (const DatabaseRow& row : scheduler.query("PRAGMA page_size"))
            pageSize = parseInt64(row.count("page_size") ? row.at("page_size") : std::string());
        for (const DatabaseRow& row : scheduler.query("PRAGMA page_count"))
            pageCount = parseInt64(row.count("page_count") ? row.at("page_count") : std::string());
        // Free pages inside the file count too. With pages of 4096 bytes, 250 pages give
        // 1,024,000.
        return pageSize * pageCount;
    }
    if (backend->kind() == DatabaseBackend::MySql) {
        std::string sql = "SELECT data_length + index_length AS tablesize FROM information_schema.tables WHERE "
                          "table_schema = DATABASE() AND table_name IN (";
        const char* const names[] = {"batches", "tasks", "queues", "regions", "workers", "errors", "logs", "metadata"};
        // Writes one placeholder per name, "?, ?, ...", to match the eight bindings below. The
        // bound names are plain strings here, compared with a column, so they need not be spliced
        // in.
        for (std::size_t i = 0; i < 8; ++i)
            sql += std::string(i ? ", " : "") + "?";
        sql += ")";
        StatementHandle statement = scheduler.prepareStatement(sql);
        for (std::size_t i = 0; i < 8; ++i)
            statement.bindText(int(i + 1), tableName(scheduler, names[i]));
        std::int64_t total = 0;
        for (const DatabaseRow& row : statement.rows())
            total += parseInt64(row.count("tablesize") ? row.at("tablesize") : std::string());
        return total;
    }
    if (backend->kind() == DatabaseBackend::PostgreSql) {
        // pg_total_relation_size includes indexes and out-of-line data. COALESCE turns the NULL
        // sum of a schema without tables into 0.
        std::int64_t total = 0;
        for (const DatabaseRow& row :
             scheduler.query("SELECT CAST(COALESCE(SUM(pg_total_relation_size(c.oid)), 0) AS BIGINT) AS value FROM "
                             "pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' AND "
                             "n.nspname = current_schema()"))
            total += parseInt64(row.count("value") ? row.at("value") : std::string());
        return total;
    }
    return 0;
}

std::string makeSqliteUrl(const std::string& path, const std::string& options) {
    std::string url = filesystem::toFileUrl(path);
    if (url.compare(0, 5, "file:") == 0)
        url = "sqlite:" + url.substr(5);
    if (!options.empty())
        url += "?" + options;
    return url;
}

// Removes old log and error rows only; batches, tasks and workers are kept whatever their age.
// Rows whose time is NULL stay too, as the comparison is not true for them.
void cleanupDatabase(Scheduler& scheduler, std::int32_t days) {
    DatabaseBackend* backend = scheduler.backend();
    if (!backend)
        return;
    // A day has 86400 seconds, so 30 days put the cutoff 2,592,000 seconds back. Negative days
    // count as 0, which removes everything from before the current second. The product is computed
    // in 64 bits and can't overflow.
    const std::int64_t cutoff = now() - std::int64_t(days < 0 ? 0 : days) * 86400;
    scheduler.prepareStatement("DELETE FROM " + tableName(scheduler, "logs") + " WHERE log_time < ?")
        .bindInt64(1, cutoff)
        .evaluate(nullptr);
    scheduler.prepareStatement("DELETE FROM " + tableName(scheduler, "errors") + " WHERE error_time < ?")
        .bindInt64(1, cutoff)
        .evaluate(nullptr);
    if (backend->kind() == DatabaseBackend::Sqlite) {
        // Deleted rows only leave free pages behind; this rewrites the file without them. SQLite
        // refuses it inside a transaction, so none may be open when this function is called.
        scheduler.execute("VACUUM");
    } else if (backend->kind() == DatabaseBackend::MySql) {
        // Rebuilds the tables to give back the space of the deleted rows. Other backends get the
        // deletions alone.
        std::string sql = "OPTIMIZE TABLE ";
        const char* const names[] = {"batches", "tasks", "queues", "regions", "workers", "errors", "logs", "metadata"};
        for (std::size_t i = 0; i < 8; ++i)
            sql += std::string(i ? ", " : "") + tableName(scheduler, names[i]);
        scheduler.execute(sql);
    }
}

// Writes the items as runs of equal flags, 1 for completed and 0 for anything else. Items
// completed, completed, pending, completed give "1:2 0 1", where a run of one has no length. A
// completed region of 500 items is just "1:500", and one of size 0 gives an empty text.
std::string encodeItemFlags(const JobQueue::ParallelRegion& region) {
    std::string out;
    // No real flag is -1, so the first item always starts a run. The flush this causes writes
    // nothing, because the length is still 0.
    int run = -1;
    std::uint64_t length = 0;
    const auto flush = [&] {
        if (length == 0)
            return;
        if (!out.empty())
            out += ' ';
        out += char('0' + run);
        if (length != 1)
            out += ":" + std::to_string(length);
    };
    // Runs over the region's size and not over the state list. Items beyond a shorter list count
    // as not completed, and so do items still in progress, which makes the stored row treat them
    // as open work.
    for (std::uint64_t i = 0; i < region.size; ++i) {
        // Regions that are wholly pending or completed keep no per-item states.
        const int flag = region.item_states.empty() ? region.state == StateCompleted
                                                    : i < region.item_states.size() &&
                                                          region.item_states[i] == StateCompleted;
        if (flag != run) {
            flush();
            run = flag;
            length = 0;
        }
        ++length;
    }
    // The loop writes a run only when the next one begins, so the last run is still waiting here.
    flush();
    return out;
}

// The reverse of encodeItemFlags: "1:2 0" gives 1, 1, 0. The limit is the most items allowed, so
// "1:4" with a limit of 3 throws. Fewer items are accepted, and a caller that needs an exact count
// must compare the size of the result.
std::vector<int> decodeItemFlags(const std::string& text, std::uint64_t limit) {
    std::vector<int> flags;
    std::istringstream words(text);
    std::string word;
    const auto number = [](const std::string& digits, std::uint64_t& value) {
        // Twelve digits stay far below the 64-bit range, so the sum in the loop can't overflow.
        if (digits.empty() || digits.size() > 12)
            return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + std::uint64_t(c - '0');
        }
        return true;
    };
    while (words >> word) {
        // Without a colon the position is npos, substr then takes the whole word, and the length
        // keeps its default of 1.
        const std::size_t colon = word.find(':');
        std::uint64_t flag = 0;
        std::uint64_t length = 1;
        // The length is tested before the insertion, so a damaged text can't ask for a huge
        // vector. Since no step goes past the limit, the subtraction never wraps below zero.
        if (!number(word.substr(0, colon), flag) || flag > 1 ||
            (colon != std::string::npos && !number(word.substr(colon + 1), length)) || length > limit - flags.size())
            throw std::runtime_error("Invalid region items");
        flags.insert(flags.end(), std::size_t(length), int(flag));
    }
    return flags;
}

// Joins the items into lines that each begin with a mark, o for type 0 and e for the others. Type
// 0 "ab\ncd" followed by type 1 "ef\n" gives "oab", then "ocdef": text that continues an open line
// gets no mark and so takes the type of that line's start.
std::string formatConsoleLog(const std::vector<OutputItem>& items) {
    std::string out;
    for (const OutputItem& item : items) {
        std::string text;
        // Carriage returns are dropped anywhere in the text, so both kinds of line ends are stored
        // as one newline.
        for (char c : item.text)
            if (c != '\r')
                text += c;
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            const bool last = end == std::string::npos;
            const std::string part = text.substr(start, last ? std::string::npos : end - start);
            // The text ended with a newline, or was empty. Stopping here keeps a mark from being
            // written for a line that hasn't begun.
            if (last && part.empty())
                break;
            // A mark belongs only at the start of a line. An empty line is stored as the mark
            // alone, which tells it from no line at all.
            if (out.empty() || out.back() == '\n')
                out += item.type != 0 ? 'e' : 'o';
            out += part;
            if (last)
                break;
            out += '\n';
            start = end + 1;
        }
    }
    return out;
}

// Appends one item per stored line, so the original pieces are not restored: an item of three
// lines comes back as three. Each item ends with a newline, even if the last stored line had none.
void parseConsoleLog(const std::string& text, std::vector<OutputItem>& items) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // The first character is the mark and is cut off; any mark but e reads as type 0. Lines
        // without even a mark are skipped.
        if (end > start)
            items.push_back(OutputItem{text[start] == 'e' ? 1 : 0, text.substr(start + 1, end - start - 1) + "\n"});
        start = end + 1;
    }
}

// One line per sample with one decimal for each number, for example "100.5 cpu:12.3 ram:45.6".
// Finer differences are lost on storing.
std::string formatResourceLog(const std::vector<ResourceSample>& samples) {
    std::string out;
    char line[160];
    for (const ResourceSample& sample : samples) {
        std::snprintf(line, sizeof(line), "%.1f cpu:%.1f ram:%.1f\n", sample.time, sample.cpu_usage,
                      sample.memory_usage);
        out += line;
    }
    return out;
}

// Reads the time first and then pairs of key and value in any order. Unknown keys and words
// without a colon are passed over, and a missing key leaves the sample's initial value. Blank
// lines give no sample.
void parseResourceLog(const std::string& text, std::vector<ResourceSample>& samples) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string word;
        if (!(words >> word))
            continue;
        ResourceSample sample;
        sample.time = parseDouble(word);
        // Only NaN differs from itself, so this replaces a time that is not a number with 0.
        if (!(sample.time == sample.time))
            sample.time = 0;
        while (words >> word) {
            const std::size_t colon = word.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string key = word.substr(0, colon);
            if (key == "cpu")
                sample.cpu_usage = parseDouble(word.substr(colon + 1));
            else if (key == "ram")
                sample.memory_usage = parseDouble(word.substr(colon + 1));
        }
        samples.push_back(sample);
    }
}

// -- Write-through of the model --

void Scheduler::dbInsertBatch(Batch& batch) {
    if (!backend_)
        return;
    Writes writes;
    // Takes the batch, task and queue locks one after another inside, so the caller may hold none
    // of them.
    collectBatch(*this, writes, batch);
    // A batch lands whole: a crash in the middle must not reload it with fewer tasks.
    runWrites(*this, writes);
}

void Scheduler::dbInsertTask(Task& task) {
    if (!backend_)
        return;
    Writes writes;
    collectTask(*this, writes, task);
    runWrites(*this, writes);
}

void Scheduler::dbInsertQueue(const JobQueue& queue) {
    if (!backend_)
        return;
    Writes writes;
    // The position is looked up in the task's list without a lock, while the regions are copied
    // under the queue lock. A caller therefore holds the task lock, or owns the task, but not the
    // queue lock.
    collectQueue(*this, writes, const_cast<JobQueue&>(queue), queuePosition(queue));
    runWrites(*this, writes);
}

void Scheduler::dbInsertQueueAt(std::uint32_t taskId, std::size_t index, const JobQueue& queue) {
    if (!backend_)
        return;
    Writes writes;
    const std::string table = tableName(*this, "queues");
    // Must run before the new row is written, or that row would be moved as well. Inserting at 1
    // among the indexes 0, 1, 2 turns 1 and 2 into 2 and 3.
    writes.push_back([this, table, taskId, index] {
        prepareStatement("UPDATE " + table + " SET queue_index = queue_index + 1 WHERE task_id = ? AND queue_index >= ?")
            .bindInt64(1, std::int64_t(taskId))
            .bindInt64(2, std::int64_t(index))
            .evaluate(nullptr);
    });
    // The row's index comes from the queue's place in the task and not from the parameter. The
    // queue must therefore be in the list at that index before this call.
    collectQueue(*this, writes, const_cast<JobQueue&>(queue), queuePosition(queue));
    runWrites(*this, writes);
}

void Scheduler::dbInsertRegion(std::uint32_t queueId, std::uint64_t index, const JobQueue::ParallelRegion& region) {
    if (!backend_)
        return;
    Writes writes;
    collectRegion(*this, writes, queueId, index, region);
    runWrites(*this, writes);
}

void Scheduler::dbInsertRegionsAt(std::uint32_t queueId, std::uint64_t first,
                                  const std::vector<std::shared_ptr<JobQueue::ParallelRegion>>& regions) {
    // Without regions there is nothing to shift, so the statement is saved.
    if (!backend_ || regions.empty())
        return;
    Writes writes;
    const std::string table = tableName(*this, "regions");
    const std::int64_t shift = std::int64_t(regions.size());
    // Shifts by the number of new regions in one step: two regions inserted at 3 move the old row
    // 3 to 5 and leave 3 and 4 for the new ones. Both parts run in one transaction, so no reader
    // finds the gap.
    writes.push_back([this, table, queueId, first, shift] {
        prepareStatement("UPDATE " + table +
                         " SET region_index = region_index + ? WHERE queue_id = ? AND region_index >= ?")
            .bindInt64(1, shift)
            .bindInt64(2, std::int64_t(queueId))
            .bindInt64(3, std::int64_t(first))
            .evaluate(nullptr);
    });
    for (std::size_t i = 0; i < regions.size(); ++i)
        collectRegion(*this, writes, queueId, first + i, *regions[i]);
    runWrites(*this, writes);
}

// Finds the row by queue and index, as the model doesn't carry the region_id. Earlier insertions
// that shift indexes must have reached the database first, or the values land in another region's
// row. A missing row is not reported.
void Scheduler::dbUpdateRegion(std::uint32_t queueId, std::uint64_t index, const JobQueue::ParallelRegion& region) {
    if (!backend_)
        return;
    const std::string items = encodeItemFlags(region);
    prepareStatement("UPDATE " + tableName(*this, "regions") +
                     " SET region_items = ?, region_state = ?, region_duration_ratio = ? WHERE queue_id = ? AND "
                     "region_index = ?")
        .bindText(1, items, items.empty())
        .bindInt(2, region.state)
        .bindDouble(3, region.duration_ratio)
        .bindInt64(4, std::int64_t(queueId))
        .bindInt64(5, std::int64_t(index))
        .evaluate(nullptr);
}

namespace {

// Workers are cleared first, because their rows name the queue together with a region and an item
// that are about to vanish. It also frees the queue row for deletion, since worker rows refer to
// it by foreign key.
void deleteQueueRegions(Scheduler& scheduler, std::uint32_t queueId) {
    scheduler
        .prepareStatement("UPDATE " + tableName(scheduler, "workers") +
                          " SET queue_id = NULL, region_index = NULL, item_index = NULL WHERE queue_id = ?")
        .bindInt64(1, std::int64_t(queueId))
        .evaluate(nullptr);
    scheduler.prepareStatement("DELETE FROM " + tableName(scheduler, "regions") + " WHERE queue_id = ?")
        .bindInt64(1, std::int64_t(queueId))
        .evaluate(nullptr);
}

}  // namespace

void Scheduler::dbDeleteQueueRegions(std::uint32_t queueId) {
    if (!backend_)
        return;
    deleteQueueRegions(*this, queueId);
}

// Regions go by queue id but the queue row goes by task and index, so the three arguments must
// describe the same queue. Deleting index 1 of 0 to 3 then moves 2 and 3 down to 1 and 2. One
// transaction covers it all, so the indexes never show a hole.
void Scheduler::dbDeleteQueue(std::uint32_t taskId, std::uint32_t queueId, std::size_t index) {
    if (!backend_)
        return;
    const std::string table = tableName(*this, "queues");
    runWrites(*this, {[this, queueId] { deleteQueueRegions(*this, queueId); },
                      [this, table, taskId, index] {
                          prepareStatement("DELETE FROM " + table + " WHERE task_id = ? AND queue_index = ?")
                              .bindInt64(1, std::int64_t(taskId))
                              .bindInt64(2, std::int64_t(index))
                              .evaluate(nullptr);
                          // Closes the gap after the deletion; done earlier, the next queue would
                          // get the same index and be deleted with this one.
                          prepareStatement("UPDATE " + table +
                                           " SET queue_index = queue_index - 1 WHERE task_id = ? AND queue_index > ?")
                              .bindInt64(1, std::int64_t(taskId))
                              .bindInt64(2, std::int64_t(index))
                              .evaluate(nullptr);
                      }});
}

// Needs no index shift, since no queue of the task remains. The regions must be deleted before, as
// their rows refer to these.
void Scheduler::dbDeleteTaskQueues(std::uint32_t taskId) {
    if (!backend_)
        return;
    prepareStatement("DELETE FROM " + tableName(*this, "queues") + " WHERE task_id = ?")
        .bindInt64(1, std::int64_t(taskId))
        .evaluate(nullptr);
}

// Leaves out queue_id, region_index and item_index, so a new row has no current item. They are
// filled later by dbUpdateWorker with the flag for the work item.
void Scheduler::dbInsertWorker(Worker& worker) {
    if (!backend_)
        return;
    const std::string version = versionText(worker.version());
    const std::string client = versionText(worker.clientVersion());
    prepareStatement("INSERT INTO " + tableName(*this, "workers") +
                     " (worker_id, worker_uuid, worker_hostname, worker_hostaddr, worker_version, "
                     "worker_client_version, worker_memory_size, worker_paused, worker_aborted, worker_priority, "
                     "worker_capability, worker_gpu_mask, worker_cpu_enabled, worker_connected_at, "
                     "worker_disconnected_at, worker_last_online_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?)")
        .bindInt(1, worker.id())
        .bindText(2, worker.uuid())
        .bindText(3, worker.hostname())
        .bindText(4, worker.hostaddr())
        .bindText(5, version, version.empty())
        .bindText(6, client, client.empty())
        .bindDouble(7, worker.memorySize())
        .bindBool(8, worker.paused())
        .bindBool(9, worker.aborted())
        .bindInt(10, worker.priority())
        .bindInt(11, worker.capability())
        .bindInt64(12, std::int64_t(worker.gpuMask()))
        .bindInt(13, worker.cpuEnabled() ? 1 : 0)
        .bindInt64(14, worker.connectedAt())
        .bindInt64(15, worker.disconnectedAt())
        .bindInt64(16, worker.lastOnlineAt())
        .evaluate(nullptr);
}

// Collects one assignment per set flag and leaves the other columns as they are. Two callers that
// change different columns of a batch therefore don't overwrite each other's values.
void Scheduler::dbUpdateBatch(std::uint32_t batchId, const BatchValues& values, int flags) {
    std::vector<Assignment> set;
    if (flags & Batch::ChangePaused)
        set.push_back(setBool("batch_paused", values.paused));
    if (flags & Batch::ChangeAborted)
        set.push_back(setBool("batch_aborted", values.aborted));
    if (flags & Batch::ChangeFailed)
        set.push_back(setBool("batch_failed", values.failed));
    if (flags & Batch::ChangePriority)
        set.push_back(setInt64("batch_priority", values.priority));
    if (flags & Batch::ChangeWorkerLimit)
        set.push_back(setInt64("batch_worker_limit", values.worker_limit));
    if (flags & Batch::ChangeWorkerVersion) {
        // The text is made only when needed, and an empty one is stored as NULL.
        const std::string text = versionText(values.worker_version);
        set.push_back(setText("batch_worker_version", text, text.empty()));
    }
    if (flags & Batch::ChangeFinishedAt)
        set.push_back(setInt64("batch_finished_at", values.finished_at));
    runUpdate(*this, "batches", "batch_id", batchId, set);
}

// Counters are written as absolute values and not as increments, so repeating an update does no
// harm. When two updates for one task overlap, the one written last stays.
void Scheduler::dbUpdateTask(std::uint32_t taskId, const TaskValues& values, int flags) {
    std::vector<Assignment> set;
    if (flags & Task::ChangeState)
        set.push_back(setInt64("task_state", values.state));
    if (flags & Task::ChangeAborted)
        set.push_back(setBool("task_aborted", values.aborted));
    if (flags & Task::ChangeFailed)
        set.push_back(setBool("task_failed", values.failed));
    if (flags & Task::ChangeTargetsCompleted)
        set.push_back(setInt64("task_targets_completed", std::int64_t(values.targets_completed)));
    if (flags & Task::ChangeTargetsFailed)
        set.push_back(setInt64("task_targets_failed", std::int64_t(values.targets_failed)));
    if (flags & Task::ChangeProcessingTime)
        set.push_back(setDouble("task_processing_time", values.processing_time));
    runUpdate(*this, "tasks", "task_id", taskId, set);
}

void Scheduler::dbUpdateQueue(std::uint32_t queueId, const QueueValues& values, int flags) {
    std::vector<Assignment> set;
    if (flags & JobQueue::ChangeState)
        set.push_back(setInt64("queue_state", values.state));
    if (flags & JobQueue::ChangeAborted)
        set.push_back(setBool("queue_aborted", values.aborted));
    if (flags & JobQueue::ChangeMemoryUsage) {
        // One test decides for both columns, so a row never has a size without its time.
        const bool none = values.memory_usage.isNone();
        set.push_back(setInt64("queue_memory_usage_bytes", std::int64_t(values.memory_usage.bytes), none));
        set.push_back(setInt64("queue_memory_usage_time", std::int64_t(values.memory_usage.time), none));
    }
    if (flags & JobQueue::ChangeProcessingTime)
        set.push_back(setDouble("queue_processing_time", values.processing_time));
    runUpdate(*this, "queues", "queue_id", queueId, set);
}

void Scheduler::dbUpdateWorker(std::int32_t workerId, const WorkerValues& values, int flags) {
    std::vector<Assignment> set;
    if (flags & Worker::ChangePaused)
        set.push_back(setBool("worker_paused", values.paused));
    if (flags & Worker::ChangeAborted)
        set.push_back(setBool("worker_aborted", values.aborted));
    if (flags & Worker::ChangePriority)
        set.push_back(setInt64("worker_priority", values.priority));
    if (flags & Worker::ChangeCapability)
        set.push_back(setInt64("worker_capability", values.capability));
    if (flags & Worker::ChangeGpuMask)
        set.push_back(setInt64("worker_gpu_mask", std::int64_t(values.gpu_mask)));
    if (flags & Worker::ChangeCpuEnabled)
        set.push_back(setInt64("worker_cpu_enabled", values.cpu_enabled ? 1 : 0));
    if (flags & Worker::ChangeConnectedAt)
        set.push_back(setInt64("worker_connected_at", values.connected_at));
    if (flags & Worker::ChangeDisconnectedAt)
        set.push_back(setInt64("worker_disconnected_at", values.disconnected_at));
    if (flags & Worker::ChangeLastOnlineAt)
        set.push_back(setInt64("worker_last_online_at", values.last_online_at));
    // The three columns together name one item and change only as a group. A worker that has
    // finished its work gets NULL in all of them.
    if (flags & Worker::ChangeWorkitem) {
        const Workitem* item = values.workitem.get();
        // Without a queue the item can't be named in the database, so it is treated like no item.
        // The zeros below are placeholders that keep the null pointer from being followed.
        const bool none = !item || !item->queue();
        set.push_back(setInt64("queue_id", none ? 0 : std::int64_t(item->queue()->id()), none));
        set.push_back(setInt64("region_index", none ? 0 : std::int64_t(item->regionIndex()), none));
        set.push_back(setInt64("item_index", none ? 0 : std::int64_t(item->itemIndex()), none));
    }
    runUpdate(*this, "workers", "worker_id", workerId, set);
}

// -- Logs and errors --

void Scheduler::dbAppendLog(std::int32_t taskId, std::int32_t workerId, const std::vector<OutputItem>& output,
                            const std::vector<ResourceSample>& samples) {
    if (!backend_)
        return;
    // Both texts are packed before an id is taken, so a failing compression uses up none. If both
    // are empty, a row is still written, with NULL contents and the current time.
    const auto console = packLog(output.empty() ? std::string() : formatConsoleLog(output));
    const auto resources = packLog(samples.empty() ? std::string() : formatResourceLog(samples));
    const std::int32_t id = takeLogId();
    prepareStatement("INSERT INTO " + tableName(*this, "logs") +
                     " (log_id, task_id, worker_id, log_time, console_log_content, console_log_compression, "
                     "resource_log_content, resource_log_compression) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bindInt(1, id)
        .bindInt(2, taskId, taskId == -1)
        .bindInt(3, workerId, workerId == -1)
        .bindInt64(4, now())
        .bindBlob(5, console.first, console.first.empty())
        .bindInt(6, console.second)
        .bindBlob(7, resources.first, resources.first.empty())
        .bindInt(8, resources.second)
        .evaluate(nullptr);
}

void Scheduler::dbAppendError(const ErrorLog::Item& item) {
    if (!backend_)
        return;
    const std::int32_t id = takeErrorId();
    // An error without task or worker names none: -1 would break the foreign keys.
    prepareStatement("INSERT INTO " + tableName(*this, "errors") +
                     " (error_id, task_id, worker_id, error_time, error_type, error_message) VALUES (?, ?, ?, ?, ?, ?)")
        .bindInt(1, id)
        .bindInt(2, item.task_id, item.task_id < 0)
        .bindInt(3, item.worker_id, item.worker_id < 0)
        .bindInt64(4, std::int64_t(item.time))
        .bindText(5, item.type)
        .bindText(6, item.message)
        .evaluate(nullptr);
}

namespace {

// Gives 0 without a database. The column name goes into the text of the statement and must be a
// constant.
std::int32_t maxId(Scheduler& scheduler, const char* base, const char* column, std::int32_t taskId,
                   std::int32_t workerId) {
    if (!scheduler.backend())
        return 0;
    StatementHandle statement = scheduler.prepareStatement(std::string("SELECT MAX(") + column + ") FROM " +
                                                           tableName(scheduler, base) + " WHERE " +
                                                           selection(taskId, workerId));
    bindSelection(statement, taskId, workerId);
    std::int32_t result = 0;
    // Reads the value by its position, because the databases name an unnamed MAX column
    // differently.
    statement.evaluate([&result](int count, const std::vector<std::string>& values, const std::vector<std::string>&) {
        if (count > 0)
            result = parseInt(values[0]);
        return true;
    });
    return result;
}

// Sorts downwards so that the limit keeps the newest rows. With ids 1 to 10 and a limit of 3 it
// returns 10, 9, 8, and the callers walk the result backwards to get 8, 9, 10. Both ends of the
// range are included.
std::vector<DatabaseRow> readRange(Scheduler& scheduler, const char* base, const char* column, std::int32_t taskId,
                                   std::int32_t workerId, std::int32_t first, std::int32_t last, std::int32_t limit) {
    StatementHandle statement = scheduler.prepareStatement(
        "SELECT * FROM " + tableName(scheduler, base) + " WHERE " + selection(taskId, workerId) + " AND " + column +
        " >= ? AND " + column + " <= ? ORDER BY " + column + " DESC LIMIT ?");
    int position = bindSelection(statement, taskId, workerId);
    // Continues at the position after the owner ids, which depends on how many of those were
    // given.
    statement.bindInt(position, first);
    statement.bindInt(position + 1, last);
    statement.bindInt(position + 2, clampLimit(limit));
    return statement.rows();
}

// A column that the row doesn't have reads as an empty text instead of throwing.
std::string column(const DatabaseRow& row, const char* name) {
    const auto found = row.find(name);
    return found == row.end() ? std::string() : found->second;
}

}  // namespace

std::int32_t Scheduler::dbMaxLogId(std::int32_t taskId, std::int32_t workerId) {
    return maxId(*this, "logs", "log_id", taskId, workerId);
}

std::int32_t Scheduler::dbMaxErrorId(std::int32_t taskId, std::int32_t workerId) {
    return maxId(*this, "errors", "error_id", taskId, workerId);
}

void Scheduler::dbReadLogs(std::int32_t taskId, std::int32_t workerId, std::int32_t first, std::int32_t last,
                           std::vector<OutputItem>& output, std::vector<ResourceSample>& samples, std::int32_t limit) {
    if (!backend_)
        return;
    const std::vector<DatabaseRow> rows = readRange(*this, "logs", "log_id", taskId, workerId, first, last, limit);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        const std::string consoleCode = column(*row, "console_log_compression");
        const std::string resourceCode = column(*row, "resource_log_compression");
        const int console = parseInt(consoleCode);
        const int resources = parseInt(resourceCode);
        // A row with an unknown compression code is skipped, and the rest are still read. Damaged
        // compressed data, in contrast, makes uncompressRaw throw and ends the whole read.
        if ((console != 0 && console != 1) || (resources != 0 && resources != 1))
            continue;
        std::string consoleText = column(*row, "console_log_content");
        std::string resourceText = column(*row, "resource_log_content");
        if (console == 1)
            consoleText = uncompressRaw(consoleText);
        if (resources == 1)
            resourceText = uncompressRaw(resourceText);
        // Inflated texts were limited already; this holds texts stored without compression to the
        // same 64 MiB.
        if (consoleText.size() > kMaxLogText || resourceText.size() > kMaxLogText)
            throw std::runtime_error("Stored log too long: log_id " + column(*row, "log_id"));
        parseConsoleLog(consoleText, output);
        parseResourceLog(resourceText, samples);
    }
}

void Scheduler::dbReadErrors(std::int32_t taskId, std::int32_t workerId, std::int32_t first, std::int32_t last,
                             std::vector<std::shared_ptr<ErrorLog::Item>>& errors, std::int32_t limit) {
    if (!backend_)
        return;
    const std::vector<DatabaseRow> rows =
        readRange(*this, "errors", "error_id", taskId, workerId, first, last, limit);
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        auto item = std::make_shared<ErrorLog::Item>();
        // A negative stored time becomes 0, since the conversion to unsigned would turn it into a
        // huge number.
        item->time = std::uint64_t(std::max<std::int64_t>(0, parseInt64(column(*row, "error_time"))));
        const std::string worker = column(*row, "worker_id");
        const std::string task = column(*row, "task_id");
        // An empty text means that the column held no id. It becomes -1 again, the reverse of what
        // dbAppendError does on writing.
        item->worker_id = worker.empty() ? -1 : parseInt(worker);
        item->task_id = task.empty() ? -1 : parseInt(task);
        item->type = column(*row, "error_type");
        item->message = column(*row, "error_message");
        // The errors table has no batch column, so the batch of a stored error is not known from
        // its row.
        item->batch_id = -1;
        errors.push_back(item);
    }
}

}  // namespace network
