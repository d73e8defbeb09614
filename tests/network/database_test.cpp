// The server's state database on SQLite files: the backend, transactions, the schema, the write-through of
// the model, the stored logs, and loading after a restart. Stored rows are read back with the sqlite3
// program and with Python's sqlite3 and zlib modules.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/json_helpers.h"
#include "network/batch.h"
#include "network/database_sqlite.h"
#include "network/database_transaction.h"
#include "network/scheduler.h"
#include "network/server_database.h"
#include "network/task.h"
#include "network/worker.h"
#include "network/workitem.h"
#include "support/test_support.h"

namespace {

using network::Scheduler;
using testing_support::runCommand;

Json::Value json(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(tryParseJson(text, value)) << text;
    return value;
}

// Runs the sqlite3 program on the file. The SQL stands in double quotes on a shell command line,
// so it may use single quotes but no double quotes, dollar signs or backquotes.
std::string sqlite(const std::string& file, const std::string& sql) {
    const auto result = runCommand("sqlite3 '" + file + "' \"" + sql + "\"");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// The script goes through a file of its own, which spares it any shell quoting; it finds the
// database path in sys.argv[1].
std::string python(const std::string& file, const std::string& script) {
    testing_support::TempDir dir;
    testing_support::writeFileBytes(dir.file("s.py"), script);
    const auto result =
        runCommand(std::string(testing_support::systemPython()) + " " + dir.file("s.py") + " '" + file + "'");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

std::string url(const std::string& file) { return network::makeSqliteUrl(file, ""); }

// Opens and loads without the exclusive lock a server takes, so that the sqlite3 program can look in.
void openShared(Scheduler& scheduler, const std::string& file) {
    network::openDatabase(scheduler, url(file));
    network::loadState(scheduler, false);
}

// A worker's session on one end of a socket pair; the commands it is sent are not read.
struct Peer {
    // The session is given a pointer to this server, so the server is declared first and destroyed
    // last.
    network::HttpServer server;
    int fds[2] = {-1, -1};
    std::unique_ptr<network::HttpServer::Session> session;
    Peer() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        session = std::make_unique<network::HttpServer::Session>(fds[0], &server, "10.0.0.1:4000");
    }
    ~Peer() { close(fds[1]); }
};

// Registers a worker that can take work at once: it has a version, a session and is not paused.
// Only a raw pointer to the session is passed on; the peer keeps ownership and must outlive the
// worker's use of it.
std::shared_ptr<network::Worker> addWorker(Scheduler& scheduler, Peer& peer) {
    auto worker = std::make_shared<network::Worker>(&scheduler);
    worker->setHostname("node");
    worker->setVersion({2, 3, 2, -1});
    worker->setClientVersion({2, 3, 2, -1});
    worker->setSession(peer.session.get());
    scheduler.addWorker(worker);
    scheduler.setWorkerPaused(worker->id(), false);
    return worker;
}

NetworkTask task(const std::string& name, std::uint64_t items) {
    NetworkTask record;
    record.name = name;
    record.workitem_count = items;
    return record;
}

// Every batch record of a scheduler, as an export gives them.
Json::Value exportAll(Scheduler& scheduler) {
    Json::Value out(Json::arrayValue);
    // Records are written for the scheduler's own version, so two exports are comparable when both
    // schedulers were given the same one.
    for (const auto& [id, position] : scheduler.batchIds())
        out.append(scheduler.getBatch(id)->toJson(scheduler.version()));
    return out;
}

// Walks one backend through its life: open, statements, a refused close, a proper close. The order
// matters, since the refused close needs the insert and select statements still alive.
TEST(DatabaseSqlite, BackendBehaviour) {
    testing_support::TempDir dir;
    network::DatabaseBackendSqlite backend;
    EXPECT_EQ(backend.kind(), 5);
    backend.open("file:" + dir.file("a.db"));
    try {
        // A second open must fail and leave the first connection usable, because the statements
        // below run on it.
        backend.open("file:" + dir.file("a.db"));
        ADD_FAILURE() << "second open";
    } catch (const network::DatabaseBackend::error& failure) {
        EXPECT_STREQ(failure.what(), "SQLite error: Database is already open (1)");
    }
    // The statement is destroyed when the lambda returns, so these helpers leave nothing behind
    // that could hold up the close.
    const auto run = [&](const std::string& sql) {
        auto statement = backend.createStatement();
        statement->prepare(sql);
        return statement->evaluate(nullptr);
    };
    run("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    run("CREATE TABLE c (id INTEGER, p INTEGER, t TEXT, b BLOB, FOREIGN KEY (p) REFERENCES p (id))");
    EXPECT_THROW(run("INSERT INTO c (id, p) VALUES (1, 99)"), network::DatabaseBackend::error);  // keys are on

    auto insert = backend.createStatement();
    insert->prepare("INSERT INTO c (id, t, b) VALUES (?, ?, ?)");
    // The length keeps the zero byte in the value. The same three bytes are bound as text and as a
    // blob to show the difference when they are read back.
    const std::string bytes("a\0b", 3);
    insert->bindInt(1, 1, false);
    insert->bindText(2, bytes, false);
    insert->bindBlob(3, bytes, false);
    EXPECT_TRUE(insert->evaluate(nullptr));
    insert->bindBool(1, true, false);
    // With true as its last argument the call binds NULL, whatever the text is.
    insert->bindText(2, "", true);
    EXPECT_TRUE(insert->evaluate(nullptr));  // runs again after the reset

    auto select = backend.createStatement();
    select->prepare("SELECT id, t, b FROM c ORDER BY rowid");
    std::vector<std::vector<std::string>> rows;
    // Returning false from the callback asks for the next row, which is how both rows arrive.
    // Returning true, as in the last query below, makes evaluate() itself return false.
    EXPECT_TRUE(select->evaluate([&](int count, const std::vector<std::string>& values, const std::vector<std::string>& names) {
        EXPECT_EQ(count, 3);
        EXPECT_EQ(names[1], "t");
        rows.push_back(values);
        return false;
    }));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "a");    // text stops at the zero byte
    EXPECT_EQ(rows[0][2], bytes);  // a blob is whole
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][1], "");     // NULL
    EXPECT_FALSE(select->evaluate([](int, const auto&, const auto&) { return true; }));
    try {
        // SQLite refuses to close a connection that still has prepared statements and answers with
        // SQLITE_BUSY, code 5.
        backend.close();
        ADD_FAILURE() << "close with live statements";
    } catch (const network::DatabaseBackend::error& failure) {
        EXPECT_EQ(failure.code, 5);
        EXPECT_NE(std::string(failure.what()).find("Can't close database"), std::string::npos);
    }
    // With both statements gone the same close succeeds.
    insert.reset();
    select.reset();
    backend.close();
    EXPECT_EQ(backend.kind(), 5);

    network::DatabaseBackendSqlite missing;
    try {
        missing.open("file:" + dir.file("no/such/dir/x.db"));
        ADD_FAILURE() << "opened";
    } catch (const network::DatabaseBackend::error& failure) {
        // Only the beginning is compared, since SQLite supplies the rest of the message. Code 14
        // is SQLITE_CANTOPEN: SQLite creates a missing file but no missing directories.
        EXPECT_EQ(std::string(failure.what()).rfind("SQLite error: Can't open database (14): ", 0), 0u) << failure.what();
    }
}

TEST(DatabaseSqlite, TransactionsKeepOtherThreadsRowsOut) {
    testing_support::TempDir dir;
    EXPECT_THROW(network::DatabaseTransaction(nullptr), std::runtime_error);
    {
        Scheduler none;  // without a database only the lock is taken
        network::DatabaseTransaction transaction(&none);
        // Committing twice is allowed, and the second call has no effect to wait for.
        transaction.commit();
        transaction.commit();
    }
    Scheduler scheduler;
    network::openDatabase(scheduler, url(dir.file("t.db")));
    scheduler.execute("CREATE TABLE r (v TEXT)");
    const auto insert = [&](const std::string& value) {
        scheduler.prepareStatement("INSERT INTO r (v) VALUES (?)").bindText(1, value).evaluate(nullptr);
    };
    // Declared outside the block because the thread can finish only once the transaction has
    // ended; joining it inside would wait for ever.
    std::thread other;
    {
        network::DatabaseTransaction transaction(&scheduler);
        insert("mine");
        // A statement of another thread waits for the transaction instead of landing inside it.
        other = std::thread([&] { insert("theirs"); });
        // Gives the other thread time to reach its insert while the transaction is still open.
        // Without the pause it might start only afterwards and prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    other.join();
    // The block ended without a commit, so "mine" was rolled back. Had the other thread's row
    // landed inside the transaction, it would have disappeared as well.
    EXPECT_EQ(sqlite(dir.file("t.db"), "SELECT v FROM r"), "theirs\n");
    {
        network::DatabaseTransaction outer(&scheduler);
        insert("a");
        network::DatabaseTransaction inner(&scheduler);  // joins the outer one
        insert("b");
        inner.commit();
        outer.commit();
    }
    // The row "theirs" from before, plus "a" and "b" from the nested pair.
    EXPECT_EQ(sqlite(dir.file("t.db"), "SELECT COUNT(*) FROM r"), "3\n");
}

// Covers what happens to a file on opening: an empty one gets the tables, one of another schema
// version or with foreign tables is refused, and the clear flag overrides both refusals.
TEST(DatabaseSchema, CreationPrefixAndRefusals) {
    testing_support::TempDir dir;
    {
        Scheduler scheduler;
        // Set before opening, since the tables are created with it, including the names inside
        // foreign keys and indexes.
        scheduler.setTablePrefix("a_");
        network::openAndLoad(scheduler, url(dir.file("p.db")), false);
    }
    EXPECT_EQ(sqlite(dir.file("p.db"), ".tables"),
              "a_batches   a_logs      a_queues    a_tasks   \na_errors    a_metadata  a_regions   a_workers \n");
    EXPECT_EQ(sqlite(dir.file("p.db"), "SELECT * FROM a_metadata"), "db_version|10002\n");
    EXPECT_NE(sqlite(dir.file("p.db"), ".schema a_errors").find("REFERENCES a_workers"), std::string::npos);
    EXPECT_NE(sqlite(dir.file("p.db"), ".indexes a_logs").find("a_logs_by_owner"), std::string::npos);
    {
        Scheduler scheduler;
        scheduler.setTablePrefix("a;b");
        EXPECT_THROW(network::openAndLoad(scheduler, url(dir.file("q.db")), false), std::runtime_error);
        // The prefix becomes part of SQL text, so one with a semicolon is refused, and that
        // happens before a file is created.
        EXPECT_FALSE(testing_support::pathExists(dir.file("q.db")));
    }

    // Each row prepares a file, opens it with or without clearing and names the expected error. An
    // empty stored version is accepted like a fresh database, while a batches table without
    // metadata counts as someone else's file.
    struct Case {
        const char* setup;
        bool clear;
        const char* error;  // empty: loads
    } cases[] = {
        {"CREATE TABLE metadata (metadata_name VARCHAR(254) PRIMARY KEY, metadata_value TEXT);"
         "INSERT INTO metadata VALUES ('db_version', '10001');",
         false, "Invalid database schema version"},
        {"CREATE TABLE metadata (metadata_name VARCHAR(254) PRIMARY KEY, metadata_value TEXT);"
         "INSERT INTO metadata VALUES ('db_version', '10001');",
         true, ""},
        {"CREATE TABLE metadata (metadata_name VARCHAR(254) PRIMARY KEY, metadata_value TEXT);"
         "INSERT INTO metadata VALUES ('db_version', '');",
         false, ""},
        {"CREATE TABLE batches (x TEXT); INSERT INTO batches VALUES ('precious');", false, "Not a server database"},
        {"CREATE TABLE batches (x TEXT); INSERT INTO batches VALUES ('precious');", true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = dir.file("s" + std::to_string(n++) + ".db");
        sqlite(file, c.setup);
        Scheduler scheduler;
        try {
            network::openAndLoad(scheduler, url(file), c.clear);
            // The database is closed before the sqlite3 program reads the file, since a server may
            // hold it under an exclusive lock.
            scheduler.closeDatabase();
            // Reaching this point is right only for rows that expect no error.
            EXPECT_STREQ(c.error, "") << c.setup;
            EXPECT_EQ(sqlite(file, "SELECT * FROM metadata"), "db_version|10002\n") << c.setup;
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.error), std::string::npos) << failure.what();
            // Every text contains the empty string, so the check above would pass for a row that
            // should have loaded; this one catches that.
            EXPECT_NE(c.error[0], '\0') << failure.what();
        }
    }
    // File s3 belongs to the fourth row, which was refused without the clear flag, so its data
    // must still be there.
    EXPECT_EQ(sqlite(dir.file("s3.db"), "SELECT x FROM batches"), "precious\n");

    {
        // A server without a database file keeps its state in memory.
        Scheduler memory;
        network::openAndLoad(memory, "sqlite::memory:", false);
        memory.createBatch("p", {task("A", 1)}, {}, {}, "", Json::Value());
        EXPECT_EQ(memory.query("SELECT COUNT(*) AS n FROM regions").at(0).at("n"), "1");
        EXPECT_GT(network::databaseSize(memory), 0);
        // A database consists of whole pages, and SQLite's page sizes are powers of two from 512
        // upwards.
        EXPECT_EQ(network::databaseSize(memory) % 512, 0);
    }
    EXPECT_EQ(network::makeSqliteUrl("/data/run#1.db", "nolock=1"), "sqlite:///data/run%231.db?nolock=1");
    EXPECT_EQ(network::makeSqliteUrl("jobs/job.db", ""), "sqlite:jobs/job.db");
}

TEST(DatabaseLogs, TextFormsAndItemRuns) {
    using network::OutputItem;
    // A stored line begins with "o" or "e" for its type, 0 or 1, and ends with a newline. Pieces
    // are joined until a newline comes, and the first piece decides the letter: "ab" of type 0 and
    // "c\n" of type 1 give "oabc\n". A carriage return before the newline is dropped.
    struct Case {
        std::vector<OutputItem> items;
        const char* stored;
    } cases[] = {
        {{{0, "abc\n"}}, "oabc\n"},
        {{{0, "ab"}, {1, "c\n"}}, "oabc\n"},
        {{{1, "a\r\nb\n"}}, "ea\neb\n"},
        {{{0, "x"}, {0, "y\n"}}, "oxy\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(network::formatConsoleLog(c.items), c.stored);
    std::vector<OutputItem> back;
    // The last line has no newline in the stored text and gets one on reading.
    network::parseConsoleLog("oxy\nelast", back);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].text, "xy\n");
    EXPECT_EQ(back[1].type, 1);
    EXPECT_EQ(back[1].text, "last\n");

    // The fields are time, memory and processor use, but the text puts cpu before ram. Each number
    // is rounded to one decimal, so 45.67 becomes 45.7.
    EXPECT_EQ(network::formatResourceLog({{1700000000.04, 45.67, 12.34}}), "1700000000.0 cpu:12.3 ram:45.7\n");
    std::vector<network::ResourceSample> samples;
    // The reader accepts the values in either order, ignores the unknown x and skips the blank
    // line. A time it cannot read becomes 0 and the sample is kept, hence two samples.
    network::parseResourceLog("  5.5   ram:3 cpu:2 x:1\n\nbad cpu:1\n", samples);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_DOUBLE_EQ(samples[0].memory_usage, 3);
    EXPECT_DOUBLE_EQ(samples[0].cpu_usage, 2);
    EXPECT_DOUBLE_EQ(samples[1].time, 0);

    network::JobQueue::ParallelRegion region;
    region.size = 6;
    region.state = network::StateInProgress;
    // Finished items, state 2, become flag 1 and the rest flag 0, so an item in progress is stored
    // as not done. Runs are written as flag:count, and a run of one without the count: three done,
    // two open, one done.
    region.item_states = {2, 2, 2, 0, 1, 2};
    EXPECT_EQ(network::encodeItemFlags(region), "1:3 0:2 1");
    // Without states for the single items the region's own state stands for all of them, here 100
    // pending ones.
    region.item_states.clear();
    region.size = 100;
    region.state = network::StatePending;
    EXPECT_EQ(network::encodeItemFlags(region), "0:100");
    region.size = 0;
    EXPECT_EQ(network::encodeItemFlags(region), "");
    // The second argument is the most items the text may describe. A run of length 0 is accepted
    // and adds nothing.
    EXPECT_EQ(network::decodeItemFlags("1:2 0:3 1:0", 10), (std::vector<int>{1, 1, 0, 0, 0}));
    // Refused are a negative count, a flag other than 0 and 1, a count that is no number, 11 items
    // where 10 are allowed, and a count too large for an int.
    for (const char* bad : {"1:-2", "2", "1:x", "1:11", "0:99999999999999"})
        EXPECT_THROW(network::decodeItemFlags(bad, 10), std::runtime_error) << bad;
}

TEST(DatabaseLogs, StoredRowsReadByPython) {
    testing_support::TempDir dir;
    const std::string file = dir.file("logs.db");
    Scheduler scheduler;
    openShared(scheduler, file);
    // An append without any content still takes a row, with NULL in both content columns, which
    // the script prints first.
    scheduler.dbAppendLog(-1, -1, {}, {});
    // Repetitive text that shrinks well, so this row is stored compressed, while the short "abc"
    // in the next one is stored as it is.
    std::string many;
    for (int i = 0; i < 100; ++i)
        many += "same line of output\n";
    scheduler.dbAppendLog(-1, -1, {{0, many}, {1, "oops\n"}}, {{10, 1, 2}});
    scheduler.dbAppendLog(-1, -1, {{0, "abc"}}, {});
    for (int i = 0; i < 50; ++i)
        scheduler.dbAppendLog(-1, -1, {{0, "line " + std::to_string(i) + "\n"}}, {});
    network::ErrorLog::Item error;
    error.time = 4102444800;  // 2100: past 32 bits
    error.type = "io";
    error.message = "no disk";
    scheduler.dbAppendError(error);

    // Python unpacks the rows independently of the server's own reader. The window size -15 stands
    // for raw deflate data without a header. The text has 101 lines, the 100 equal ones and the
    // error line.
    const std::string out = python(file,
        "import sqlite3, sys, zlib\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "rows = db.execute('SELECT log_id, console_log_content, console_log_compression, resource_log_content, "
        "resource_log_compression FROM logs ORDER BY log_id LIMIT 3').fetchall()\n"
        "print(rows[0][1:])\n"
        "text = zlib.decompress(rows[1][1], -15).decode()\n"
        "print(rows[1][2], len(text.splitlines()), text.splitlines()[0], text.splitlines()[-1])\n"
        "print(rows[1][3].decode() if rows[1][4] == 0 else 'compressed', rows[2][1], rows[2][2])\n"
        "print(db.execute('SELECT task_id, worker_id, error_time FROM errors').fetchall())\n");
    EXPECT_EQ(out,
              "(None, 0, None, 0)\n"
              "1 101 osame line of output eoops\n"
              "10.0 cpu:2.0 ram:1.0\n b'oabc' 0\n"
              "[(None, None, 4102444800)]\n");

    std::vector<network::OutputItem> items;
    std::vector<network::ResourceSample> samples;
    scheduler.dbReadLogs(-1, -1, 1, 100, items, samples, 10);
    ASSERT_EQ(items.size(), 10u);
    EXPECT_EQ(items.front().text, "line 40\n");
    EXPECT_EQ(items.back().text, "line 49\n");
    items.clear();
    scheduler.dbReadLogs(-1, -1, 1, 3, items, samples, -1);  // a negative limit reads nothing, not everything
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(scheduler.dbMaxLogId(-1, -1), 53);
    // An owner without any rows gives 0, which is below every stored id.
    EXPECT_EQ(scheduler.dbMaxLogId(7, -1), 0);
    std::vector<std::shared_ptr<network::ErrorLog::Item>> errors;
    scheduler.dbReadErrors(-1, -1, 0, 10, errors, 10);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]->time, 4102444800u);
    // The columns hold NULL for "no task", which is read back as -1.
    EXPECT_EQ(errors[0]->task_id, -1);

    // A stored row with an unknown code is skipped; damaged compressed data fails the read.
    sqlite(file, "UPDATE logs SET resource_log_compression = 2 WHERE log_id = 2");
    items.clear();
    scheduler.dbReadLogs(-1, -1, 1, 3, items, samples, 10);
    // Row 1 is empty and row 2 is skipped as a whole, console text included, although only its
    // resource code was changed. That leaves row 3, whose unfinished "abc" gets its newline on
    // reading.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].text, "abc\n");
    sqlite(file, "UPDATE logs SET console_log_content = X'0102030405', console_log_compression = 1 WHERE log_id = 3");
    EXPECT_THROW(scheduler.dbReadLogs(-1, -1, 3, 3, items, samples, 10), std::runtime_error);

    // A stored text that would inflate beyond any console log is refused, not unpacked.
    python(file,
        "import sqlite3, sys, zlib\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
        "bomb = c.compress(b'o' * (80 << 20)) + c.flush()\n"
        "db.execute('UPDATE logs SET console_log_content = ?, console_log_compression = 1 WHERE log_id = 4', (bomb,))\n"
        "db.execute('UPDATE logs SET log_time = 1000 WHERE log_id <= 10')\n"
        "db.commit()\n");
    EXPECT_THROW(scheduler.dbReadLogs(-1, -1, 4, 4, items, samples, 10), std::runtime_error);

    // Removes what is older than one day. The script above set the time of rows 1 to 10 far into
    // the past, so 53 - 10 = 43 remain.
    network::cleanupDatabase(scheduler, 1);
    EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM logs"), "43\n");
    EXPECT_EQ(sqlite(file, "SELECT COUNT(*) FROM errors"), "1\n");  // dated in the future
}

// A batch of two tasks with a hostile path and parameters, a worker and a few results, written through to a
// file; a second scheduler loads the file and reports the same batch.
TEST(DatabaseState, WriteThroughAndReload) {
    testing_support::TempDir dir;
    const std::string file = dir.file("state.db");
    const std::string hostile = "proj'); DROP TABLE batches;--\"x\"";
    Json::Value exported;
    {
        Scheduler scheduler;
        scheduler.setVersion({2, 3, 2, -1});
        openShared(scheduler, file);
        NetworkTask first = task("A", 5);
        first.params = json("{\"q\":\"'); DROP TABLE tasks;--\"}");
        const auto batch = scheduler.createBatch(hostile, {first, task("B", 3)}, {2, 3, -1, -1}, {}, "o'neil",
                                                 json("{\"k\":\"v\"}"));
        Peer peer;
        const auto worker = addWorker(scheduler, peer);
        // Releasing the batch gives the waiting worker its first item, which the loop's first
        // check relies on.
        scheduler.setBatchPaused(batch->id(), false);
        // Each round finishes the item in hand, then frees the worker and schedules, which hands
        // out the next one. After three rounds items 0 to 2 are done and the worker holds item 3.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(worker->workitem()) << i;
            worker->appendOutput({0, "item " + std::to_string(i) + "\n"});
            scheduler.submitResult(worker, true, nullptr, {}, network::MemoryUsage());
            worker->setIdle();
            scheduler.schedule();
        }
        auto error = std::make_shared<network::ErrorLog::Item>();
        error->worker_id = worker->id();
        error->message = "a failure";
        scheduler.dbAppendError(*error);
        // Pausing stops new work but does not take away the item the worker already has.
        scheduler.setBatchPaused(batch->id(), true);
        // The item the worker holds stays in progress; it is handed back to the worker after the load.
        ASSERT_TRUE(worker->workitem());
        // Taken before the session is detached, so that the export shows the batch while the
        // worker still holds its item.
        exported = exportAll(scheduler);
        worker->detachSession();
    }
    EXPECT_EQ(sqlite(file, "SELECT batch_path, batch_username FROM batches"), hostile + "|o'neil\n");
    // Task A has three items done and two open. Item 3, which is in progress, counts as open here;
    // that a worker holds it is recorded only in the worker's own row. Task B is untouched.
    EXPECT_EQ(sqlite(file, "SELECT region_items FROM regions ORDER BY region_id"), "1:3 0:2\n0:3\n");
    EXPECT_EQ(sqlite(file, "SELECT queue_id, region_index, item_index FROM workers"), "1|0|3\n");
    // The first scheduler went out of scope above, so what this one knows can only come from the
    // file.
    Scheduler loaded;
    loaded.setVersion({2, 3, 2, -1});
    openShared(loaded, file);
    // Comparing the compact texts checks every member of the batch records in one go.
    EXPECT_EQ(writeJsonCompact(exportAll(loaded)), writeJsonCompact(exported));
    const auto worker = loaded.getWorker(1);
    ASSERT_TRUE(worker->workitem());
    EXPECT_EQ(worker->workitem()->itemIndex(), 3u);
    // The count is rebuilt from the stored error row, which names the worker.
    EXPECT_EQ(worker->errorCount(), 1u);
    EXPECT_EQ(loaded.getBatch(1)->snapshot().error_count, 0u);  // the error named no task
    std::vector<network::OutputItem> output;
    std::vector<network::ResourceSample> samples;
    loaded.dbReadLogs(-1, 1, 0, 100, output, samples, 100);
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[2].text, "item 2\n");
    // New rows continue above the stored ids.
    loaded.dbAppendLog(-1, -1, {{0, "x\n"}}, {});
    // The three results left one log row each, so the new row gets id 4 and overwrites none of
    // them.
    EXPECT_EQ(sqlite(file, "SELECT MAX(log_id) FROM logs"), "4\n");
    EXPECT_EQ(sqlite(file, "PRAGMA integrity_check; PRAGMA foreign_key_check;"), "ok\n");
}

TEST(DatabaseState, FinishedBatchLeavesNoQueueRows) {
    testing_support::TempDir dir;
    const std::string file = dir.file("done.db");
    Scheduler scheduler;
    openShared(scheduler, file);
    NetworkTask split = task("S", 2);
    const auto batch = scheduler.createBatch("p", {split, task("T", 2)}, {}, {}, "", Json::Value());
    Peer peer;
    const auto worker = addWorker(scheduler, peer);
    scheduler.setBatchPaused(batch->id(), false);
    // The limit keeps a scheduler that never runs out of items from hanging the test. Six rounds
    // are needed: two items each for S, its sub-task S2 and T.
    for (int i = 0; i < 10 && worker->workitem(); ++i) {
        // The first item of S hands back a sub-task, which becomes a child queue.
        std::vector<NetworkTask> subtasks;
        if (i == 0)
            subtasks.push_back(task("S2", 2));
        scheduler.submitResult(worker, true, nullptr, subtasks, network::MemoryUsage());
        worker->setIdle();
        scheduler.schedule();
    }
    EXPECT_EQ(batch->state(), network::StateCompleted);
    // The second column is a comparison, so 1 means that all targets are completed. There are two
    // rows because the sub-task has no task row of its own.
    EXPECT_EQ(sqlite(file, "SELECT task_state, task_target_count = task_targets_completed FROM tasks"), "2|1\n2|1\n");
    // The two counts are added, so a leftover row in either table shows up.
    EXPECT_EQ(sqlite(file, "SELECT (SELECT COUNT(*) FROM queues) + (SELECT COUNT(*) FROM regions)"), "0\n");
    EXPECT_EQ(sqlite(file, "PRAGMA foreign_key_check"), "");
}

// Every case damages a copy of one good database in a single place. The load must name the table
// and the fault, leave the scheduler empty and leave the file as it was.
TEST(DatabaseState, HostileRowsStopTheLoadAndChangeNothing) {
    testing_support::TempDir dir;
    const std::string good = dir.file("good.db");
    {
        Scheduler scheduler;
        scheduler.setVersion({2, 3, 2, -1});
        network::openAndLoad(scheduler, url(good), false);
        scheduler.createBatch("p", {task("A", 4)}, {}, {}, "", Json::Value());
        Peer peer;
        // The worker is added only for its row, which the cases below point at a queue or an
        // error.
        addWorker(scheduler, peer)->detachSession();
    }
    // The good file has one batch, task, queue, region and worker, so the messages speak of row 1,
    // except for the error rows that a case inserts. Item 9 fails because the task has only 4
    // items.
    struct Case {
        const char* change;
        const char* message;
    } cases[] = {
        {"UPDATE tasks SET task_target_count = -5", "Invalid task counts (table tasks, row task_id 1)"},
        {"UPDATE tasks SET task_data = '{broken'", "Can't parse task data (table tasks, row task_id 1)"},
        {"UPDATE queues SET queue_data = '[1]'", "Can't parse queue data"},
        {"UPDATE regions SET region_items = '1:-3'", "Invalid region items (table regions, row region_id 1)"},
        {"UPDATE regions SET region_items = '0:4000000000'", "Invalid region items"},
        {"UPDATE regions SET region_size = 4000000000", "Invalid region size"},
        {"UPDATE regions SET region_index = 2000000000", "Invalid region index"},
        {"UPDATE batches SET batch_meta = '{'", "Can't parse batch meta (table batches, row batch_id 1)"},
        {"PRAGMA foreign_keys = OFF; UPDATE workers SET queue_id = 77, region_index = 0, item_index = 0",
         "Invalid queue id (table workers, row worker_id 1)"},
        {"UPDATE workers SET queue_id = 1, region_index = 0, item_index = 9", "Null workitem"},
        {"PRAGMA foreign_keys = OFF; INSERT INTO errors (error_id, task_id, worker_id) VALUES (5, 42, 1)",
         "Invalid task id (table errors, row error_id 5)"},
        {"PRAGMA foreign_keys = OFF; INSERT INTO errors (error_id, task_id, worker_id) VALUES (6, 1, 9)",
         "Invalid worker id (table errors, row error_id 6)"},
        {"UPDATE queues SET queue_index = -1", "Invalid queue index (table queues, row queue_id 1)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string file = dir.file("bad" + std::to_string(n++) + ".db");
        ASSERT_EQ(runCommand("cp '" + good + "' '" + file + "'").exit_code, 0);
        sqlite(file, c.change);
        // The copy for comparison is made after the damage, so any difference comes from the
        // attempt to load.
        ASSERT_EQ(runCommand("cp '" + file + "' '" + file + ".orig'").exit_code, 0);
        Scheduler scheduler;
        scheduler.setVersion({2, 3, 2, -1});
        try {
            network::openAndLoad(scheduler, url(file), false);
            ADD_FAILURE() << "loaded: " << c.change;
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.message), std::string::npos)
                << c.change << ": " << failure.what();
        }
        // Batches are read before some of the damaged tables matter, so a late failure must still
        // leave none of them in the scheduler.
        EXPECT_TRUE(scheduler.batchIds().empty()) << c.change;
        // Closed before the comparison, so that anything written at closing would be noticed as
        // well.
        scheduler.closeDatabase();
        EXPECT_EQ(runCommand("cmp '" + file + "' '" + file + ".orig'").exit_code, 0) << c.change;
    }
}

}  // namespace
