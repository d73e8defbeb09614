/*
 * Runs SQL on one SQLite connection that several threads share. Each bind, prepare and evaluate
 * call locks the backend's recursive mutex, and begin keeps an extra hold on it until the
 * transaction ends, so statements of other threads wait outside. Statements copy the connection
 * pointer at construction, so they are created after open and must be gone before close. SQLite
 * failures surface as DatabaseBackend::error with the library's result code.
 */
#include "network/database_sqlite.h"

#include <sqlite3.h>

#include <charconv>
#include <iostream>

#include "core/osyncstream.h"

namespace network {

namespace {

[[noreturn]] void fail(sqlite3* handle, const std::string& operation, int code) {
    std::string message = "SQLite error: " + operation + " (" + std::to_string(code) + ")";
    if (handle)
        message += std::string(": ") + sqlite3_errmsg(handle);
    throw DatabaseBackend::error(message, code);
}

}  // namespace

// Keeps a plain pointer to its owner, whose mutex even the destructor needs, so the backend must
// outlive its statements.
class DatabaseBackendSqlite::StatementImpl : public DatabaseBackend::Statement {
public:
    StatementImpl(DatabaseBackendSqlite* owner) : owner_(owner), handle_(owner->handle_) {}
    ~StatementImpl() override {
        if (statement_) {
            std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
            sqlite3_finalize(statement_);
        }
    }

    void bindText(int position, const std::string& value, bool isNull) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because the caller's string may be gone by
        // the time the statement runs.
        const int result = isNull ? sqlite3_bind_null(statement_, position)
                                  : sqlite3_bind_text(statement_, position, value.c_str(), -1, SQLITE_TRANSIENT);
        if (result != SQLITE_OK)
            fail(handle_, "Can't bind text value", result);
    }
    void bindInt(int position, std::int32_t value, bool isNull) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        const int result = isNull ? sqlite3_bind_null(statement_, position) : sqlite3_bind_int(statement_, position, value);
        if (result != SQLITE_OK)
            fail(handle_, "Can't bind integer value", result);
    }
    void bindInt64(int position, std::int64_t value, bool isNull) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        const int result =
            isNull ? sqlite3_bind_null(statement_, position) : sqlite3_bind_int64(statement_, position, value);
        if (result != SQLITE_OK)
            fail(handle_, "Can't bind int64 value", result);
    }
    void bindDouble(int position, double value, bool isNull) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        const int result =
            isNull ? sqlite3_bind_null(statement_, position) : sqlite3_bind_double(statement_, position, value);
        if (result != SQLITE_OK)
            fail(handle_, "Can't bind double value", result);
    }
    void bindBlob(int position, const std::string& value, bool isNull) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        const int result = isNull ? sqlite3_bind_null(statement_, position)
                                  : sqlite3_bind_blob64(statement_, position, value.data(), value.size(),
                                                        SQLITE_TRANSIENT);
        if (result != SQLITE_OK)
            fail(handle_, "Can't bind blob value", result);
    }
    void prepare(const std::string& sql) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        // The old statement has to be finalized before its pointer is overwritten, or it would
        // leak and keep the connection from closing.
        if (statement_) {
            sqlite3_finalize(statement_);
            statement_ = nullptr;
        }
        const int result = sqlite3_prepare_v2(handle_, sql.c_str(), int(sql.size()), &statement_, nullptr);
        if (result != SQLITE_OK)
            fail(handle_, "Can't prepare statement", result);
    }
    // Steps through the rows and passes each to the callback while the lock is held. The callback
    // may run other statements of this backend on the same thread, since the mutex is recursive;
    // other threads wait until the whole run ends. An early stop returns without a reset, leaving
    // the statement on its current row.
    bool evaluate(const RowCallback& callback) override {
        std::lock_guard<std::recursive_mutex> guard(owner_->mutex_);
        const int count = sqlite3_column_count(statement_);
        std::vector<std::string> names(std::size_t(count > 0 ? count : 0));
        for (int i = 0; i < count; ++i)
            if (const char* name = sqlite3_column_name(statement_, i))
                names[std::size_t(i)] = name;
        // One buffer serves every row, so a callback must copy what it wants to keep.
        std::vector<std::string> values(names.size());
        for (;;) {
            const int result = sqlite3_step(statement_);
            if (result == SQLITE_DONE) {
                const int reset = sqlite3_reset(statement_);
                if (reset != SQLITE_OK)
                    fail(handle_, "Can't reset statement", reset);
                return true;
            }
            if (result != SQLITE_ROW)
                fail(handle_, "Can't evaluate statement", result);
            for (int i = 0; i < count; ++i) {
                std::string& value = values[std::size_t(i)];
                // The type is asked for before any value is fetched, because fetching as text may
                // convert the column in place.
                const int type = sqlite3_column_type(statement_, i);
                if (type == SQLITE_FLOAT) {
                    // The library's own text keeps 15 digits; the shortest exact form reads back unchanged.
                    char digits[32];
                    // to_chars writes no terminating zero, so the end pointer gives the length:
                    // 0.1 yields the three characters 0.1. The shortest form of a double takes at
                    // most 24 characters and fits the buffer.
                    const auto end = std::to_chars(digits, digits + sizeof(digits), sqlite3_column_double(statement_, i));
                    value.assign(digits, end.ptr);
                } else if (type == SQLITE_BLOB) {
                    const void* bytes = sqlite3_column_blob(statement_, i);
                    const int size = sqlite3_column_bytes(statement_, i);
                    value.assign(bytes ? static_cast<const char*>(bytes) : "", bytes ? std::size_t(size) : 0);
                } else {
                    const unsigned char* text = sqlite3_column_text(statement_, i);
                    value = text ? reinterpret_cast<const char*>(text) : "";
                }
            }
            if (callback && callback(count, values, names))
                return false;
        }
    }

private:
    DatabaseBackendSqlite* owner_;
    sqlite3* handle_;
    sqlite3_stmt* statement_ = nullptr;
};

DatabaseBackendSqlite::~DatabaseBackendSqlite() {
    try {
        close();
    } catch (const std::runtime_error& failure) {
        osyncstream(std::cerr) << failure.what() << "\n";
    }
}

void DatabaseBackendSqlite::open(const std::string& location) {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (handle_)
        throw error("SQLite error: Database is already open (1)", 1);
    // Even a failed open normally sets handle_, so the handle stays stored for a later close to
    // release.
    const int result = sqlite3_open_v2(location.c_str(), &handle_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (result != SQLITE_OK)
        fail(handle_, "Can't open database", result);
    // Another connection to the file (a second program that looks in) makes a statement wait a while
    // rather than fail at once.
    sqlite3_busy_timeout(handle_, kBusyTimeout);
    const int keys = sqlite3_exec(handle_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (keys != SQLITE_OK)
        fail(handle_, "Can't execute statement", keys);
}

void DatabaseBackendSqlite::close() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!handle_)
        return;
    // SQLite refuses with a busy code while a statement is still unfinalized; handle_ then stays
    // set and close can be tried again.
    const int result = sqlite3_close(handle_);
    if (result != SQLITE_OK)
        fail(handle_, "Can't close database", result);
    handle_ = nullptr;
}

void DatabaseBackendSqlite::executeSimple(const char* sql) {
    StatementImpl statement(this);
    statement.prepare(sql);
    statement.evaluate(nullptr);
}

// The lock is taken directly, not through a guard, because on success it must outlast this call.
// Commit or rollback has to run on the same thread, since only the owner may unlock it.
void DatabaseBackendSqlite::begin() {
    mutex_.lock();
    try {
        executeSimple("BEGIN TRANSACTION");
    } catch (...) {
        mutex_.unlock();
        throw;
    }
    ++transaction_depth_;
}

// The guard brings the lock count from 1 to 2, the explicit unlock takes it back to 1 and the
// guard's end to 0. If the statement throws, the hold from begin remains, so the same thread can
// still roll back.
void DatabaseBackendSqlite::commit() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    executeSimple("COMMIT TRANSACTION");
    // The lock taken by begin is given back only once the transaction has ended.
    if (transaction_depth_ > 0) {
        --transaction_depth_;
        mutex_.unlock();
    }
}

void DatabaseBackendSqlite::rollback() {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Declared after the guard, so it is destroyed first, and it runs even when the statement
    // throws: the hold from begin is given back either way.
    struct Release {
        DatabaseBackendSqlite* self;
        ~Release() {
            if (self->transaction_depth_ > 0) {
                --self->transaction_depth_;
                self->mutex_.unlock();
            }
        }
    } release{this};
    executeSimple("ROLLBACK TRANSACTION");
}

std::unique_ptr<DatabaseBackend::Statement> DatabaseBackendSqlite::createStatement() {
    return std::make_unique<StatementImpl>(this);
}

}  // namespace network
