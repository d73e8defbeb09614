// The server program's seam to its persistence. The database opens through the backend registry of the
// network library ("sqlite:" and every registered scheme, "odbc://" among them), and the lock that keeps a
// second server off the same database is taken here.
//
// Until the library's own SQLite store is wired in, the program registers the small SQLite backend below
// under "sqlite:"; the stored session itself (schema, loading, log cleanup) is the store's work, and these
// functions are where it is called. Wiring the store means: openServerDatabase calls the store's
// open-lock-and-load, runInTransaction just runs its body (the store writes each change in a transaction of
// its own, taken inside the model's locks, so none may be open around a model operation), the size and the
// cleanup call the store's, and the SQLite backend and its registration below go.

#include "server/server_database.h"

#include <sqlite3.h>

#include <functional>
#include <iostream>
#include <stdexcept>

#include "core/osyncstream.h"
#include "network/database_backend.h"
#include "network/scheduler.h"

namespace network {

namespace {

class SqliteBackend : public DatabaseBackend {
public:
    ~SqliteBackend() override { close(); }

    void open(const std::string& location) override {
        close();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
        if (sqlite3_open_v2(location.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
            close();
            throw error("Can't open database: " + message, SQLITE_CANTOPEN);
        }
        sqlite3_busy_timeout(db_, 0);
    }
    void close() override {
        if (db_)
            sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    int kind() override { return Sqlite; }
    void begin() override { run("BEGIN"); }
    void commit() override { run("COMMIT"); }
    void rollback() override { run("ROLLBACK"); }
    std::unique_ptr<Statement> createStatement() override;

    sqlite3* handle() const { return db_; }

private:
    void run(const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "unknown error";
            sqlite3_free(message);
            throw error("SQLite error: " + text, sqlite3_errcode(db_));
        }
    }

    sqlite3* db_ = nullptr;
};

class SqliteStatement : public DatabaseBackend::Statement {
public:
    explicit SqliteStatement(sqlite3* db) : db_(db) {}
    ~SqliteStatement() override { sqlite3_finalize(statement_); }

    void prepare(const std::string& sql) override {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
        if (!db_ || sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &statement_, nullptr) != SQLITE_OK)
            fail("Can't prepare statement");
    }
    void bindText(int position, const std::string& value, bool isNull) override {
        check(isNull ? sqlite3_bind_null(need(), position)
                     : sqlite3_bind_text(need(), position, value.data(), int(value.size()), SQLITE_TRANSIENT));
    }
    void bindInt(int position, std::int32_t value, bool isNull) override {
        check(isNull ? sqlite3_bind_null(need(), position) : sqlite3_bind_int(need(), position, value));
    }
    void bindInt64(int position, std::int64_t value, bool isNull) override {
        check(isNull ? sqlite3_bind_null(need(), position) : sqlite3_bind_int64(need(), position, value));
    }
    void bindDouble(int position, double value, bool isNull) override {
        check(isNull ? sqlite3_bind_null(need(), position) : sqlite3_bind_double(need(), position, value));
    }
    void bindBlob(int position, const std::string& value, bool isNull) override {
        check(isNull ? sqlite3_bind_null(need(), position)
                     : sqlite3_bind_blob(need(), position, value.data(), int(value.size()), SQLITE_TRANSIENT));
    }
    bool evaluate(const DatabaseBackend::RowCallback& callback) override {
        sqlite3_stmt* statement = need();
        std::vector<std::string> values, names;
        for (;;) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_DONE)
                break;
            if (code != SQLITE_ROW) {
                sqlite3_reset(statement);
                fail("Can't execute query");
            }
            const int count = sqlite3_column_count(statement);
            values.assign(std::size_t(count), std::string());
            names.assign(std::size_t(count), std::string());
            for (int i = 0; i < count; ++i) {
                names[std::size_t(i)] = sqlite3_column_name(statement, i);
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
                if (bytes)
                    values[std::size_t(i)].assign(bytes, std::size_t(sqlite3_column_bytes(statement, i)));
            }
            if (callback && callback(count, values, names)) {
                sqlite3_reset(statement);
                return false;
            }
        }
        sqlite3_reset(statement);
        return true;
    }

private:
    sqlite3_stmt* need() {
        if (!statement_)
            throw DatabaseBackend::error("No statement prepared", SQLITE_MISUSE);
        return statement_;
    }
    void check(int code) {
        if (code != SQLITE_OK)
            fail("Can't bind value");
    }
    [[noreturn]] void fail(const char* what) {
        throw DatabaseBackend::error(std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"),
                                     db_ ? sqlite3_errcode(db_) : SQLITE_MISUSE);
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

std::unique_ptr<DatabaseBackend::Statement> SqliteBackend::createStatement() {
    return std::make_unique<SqliteStatement>(db_);
}

std::int64_t firstInteger(Scheduler& scheduler, const std::string& sql, bool& found) {
    std::int64_t value = 0;
    found = false;
    scheduler.execute(sql, [&](int count, const std::vector<std::string>& values, const std::vector<std::string>&) {
        if (count > 0 && !values[0].empty()) {
            value = std::stoll(values[0]);
            found = true;
        }
        return false;
    });
    return value;
}

void lockDatabase(Scheduler& scheduler) {
    DatabaseBackend* backend = scheduler.backend();
    const std::string name = scheduler.tablePrefix() + "db_lock";
    bool found = false;
    switch (backend->kind()) {
    case DatabaseBackend::Sqlite:
        // In exclusive locking mode the lock of the first exclusive transaction stays until the connection
        // closes.
        scheduler.execute("PRAGMA locking_mode = EXCLUSIVE");
        try {
            scheduler.execute("BEGIN EXCLUSIVE");
            scheduler.execute("COMMIT");
        } catch (const DatabaseBackend::error&) {
            throw std::runtime_error("Can't lock database");
        }
        return;
    case DatabaseBackend::PostgreSql:
        if (firstInteger(scheduler, "SELECT pg_try_advisory_lock(" + std::to_string(databaseLockKey(scheduler.tablePrefix())) +
                                        ") AS value",
                         found) != 1 || !found)
            throw std::runtime_error("Can't lock database");
        return;
    case DatabaseBackend::MySql:
        if (firstInteger(scheduler, "SELECT GET_LOCK('" + name + "', 0) AS value", found) != 1 || !found)
            throw std::runtime_error("Can't lock database");
        return;
    default:
        osyncstream(std::cout) << "Warning: Can't lock database\n";
        return;
    }
}

}  // namespace

void openServerDatabase(Scheduler& scheduler, const std::string& url, bool clear) {
    if (!isValidTablePrefix(scheduler.tablePrefix()))
        throw std::runtime_error("Invalid table prefix: " + scheduler.tablePrefix());
    registerDatabaseBackend("sqlite:", [] { return std::make_unique<SqliteBackend>(); });
    try {
        openDatabase(scheduler, url);
        lockDatabase(scheduler);
    } catch (const DatabaseBackend::error& error) {
        // Another server holds the file: say so, rather than pass on SQLite's busy code.
        DatabaseBackend* backend = scheduler.backend();
        if (backend && backend->kind() == DatabaseBackend::Sqlite &&
            (error.code == SQLITE_BUSY || error.code == SQLITE_LOCKED))
            throw std::runtime_error("Can't lock database");
        throw;
    }
    // The stored session (schema version, batches, workers) is loaded by the server store; `clear` is its
    // request to start from empty tables.
    (void)clear;
}

void runInTransaction(Scheduler& scheduler, const std::function<void()>& body) {
    std::lock_guard<std::mutex> guard(scheduler.databaseMutex());
    scheduler.beginTransaction();
    try {
        body();
    } catch (...) {
        try {
            scheduler.rollbackTransaction();
        } catch (const std::exception& error) {
            osyncstream(std::cerr) << "Error: " << error.what() << "\n";
        }
        throw;
    }
    scheduler.commitTransaction();
}

std::uint64_t serverDatabaseSize(Scheduler& scheduler) {
    DatabaseBackend* backend = scheduler.backend();
    if (!backend)
        return 0;
    std::lock_guard<std::mutex> guard(scheduler.databaseMutex());
    bool found = false;
    if (backend->kind() == DatabaseBackend::Sqlite) {
        const std::int64_t pages = firstInteger(scheduler, "PRAGMA page_count", found);
        const std::int64_t size = firstInteger(scheduler, "PRAGMA page_size", found);
        return pages > 0 && size > 0 ? std::uint64_t(pages * size) : 0;
    }
    if (backend->kind() == DatabaseBackend::PostgreSql) {
        const std::int64_t size = firstInteger(
            scheduler, "SELECT CAST(COALESCE(SUM(pg_total_relation_size(c.oid)), 0) AS BIGINT) AS value FROM pg_class c "
                       "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname = current_schema()",
            found);
        return size > 0 ? std::uint64_t(size) : 0;
    }
    return 0;
}

void cleanupServerDatabase(Scheduler& scheduler, std::int32_t days) {
    // Logs and errors are kept by the server store; without it nothing is stored that could age.
    (void)scheduler;
    (void)days;
}

std::int64_t databaseLockKey(const std::string& tablePrefix) {
    return static_cast<std::int64_t>(std::hash<std::string>{}(tablePrefix + "db_lock"));
}

bool isValidTablePrefix(const std::string& prefix) {
    for (char c : prefix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return prefix.size() <= 32;
}

}  // namespace network
