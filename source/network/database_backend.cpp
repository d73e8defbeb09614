/*
 * Turns a database URL into an open backend owned by a scheduler, and forwards statement calls to
 * whatever that backend created. openDatabase picks a factory from a mutex-guarded registry, hands
 * the new backend to the scheduler and opens it. A StatementHandle then takes a statement from the
 * scheduler's backend, so a handle made while the scheduler has no backend stays empty and its
 * calls do nothing.
 */
#include "network/database_backend.h"

#include <mutex>

#include "network/database_sqlite.h"
#include "network/scheduler.h"

namespace network {

namespace {

// Built on first use, as is the map below, so a registration made during static initialization of
// another source still finds both constructed.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, DatabaseBackendFactory>& registry() {
    static std::map<std::string, DatabaseBackendFactory> factories;
    return factories;
}

// Hands back a copy, so the factory runs after the registry lock is released and may itself
// register backends.
DatabaseBackendFactory findFactory(const std::string& key, bool& found) {
    std::lock_guard<std::mutex> guard(registryMutex());
    const auto entry = registry().find(key);
    found = entry != registry().end();
    return found ? entry->second : DatabaseBackendFactory();
}

}  // namespace

StatementHandle::StatementHandle(Scheduler& scheduler) : backend_(scheduler.backend()) {
    if (backend_)
        statement_ = backend_->createStatement();
}

StatementHandle::StatementHandle(DatabaseBackend* backend, std::unique_ptr<DatabaseBackend::Statement> statement)
    : backend_(backend), statement_(std::move(statement)) {}

StatementHandle::StatementHandle(StatementHandle&& other) noexcept
    : backend_(other.backend_), statement_(std::move(other.statement_)) {
    // The unique_ptr empties itself when moved from; the raw pointer has to be cleared by hand.
    other.backend_ = nullptr;
}

StatementHandle& StatementHandle::operator=(StatementHandle&& other) noexcept {
    std::swap(backend_, other.backend_);
    std::swap(statement_, other.statement_);
    return *this;
}

StatementHandle& StatementHandle::prepare(const std::string& sql) {
    if (statement_)
        statement_->prepare(sql);
    return *this;
}

StatementHandle& StatementHandle::bindText(int position, const std::string& value, bool isNull) {
    if (statement_)
        statement_->bindText(position, value, isNull);
    return *this;
}

StatementHandle& StatementHandle::bindInt(int position, std::int32_t value, bool isNull) {
    if (statement_)
        statement_->bindInt(position, value, isNull);
    return *this;
}

StatementHandle& StatementHandle::bindInt64(int position, std::int64_t value, bool isNull) {
    if (statement_)
        statement_->bindInt64(position, value, isNull);
    return *this;
}

StatementHandle& StatementHandle::bindDouble(int position, double value, bool isNull) {
    if (statement_)
        statement_->bindDouble(position, value, isNull);
    return *this;
}

StatementHandle& StatementHandle::bindBool(int position, bool value, bool isNull) {
    if (statement_)
        statement_->bindBool(position, value, isNull);
    return *this;
}

StatementHandle& StatementHandle::bindBlob(int position, const std::string& value, bool isNull) {
    if (statement_)
        statement_->bindBlob(position, value, isNull);
    return *this;
}

// False has two meanings here: the handle is empty, or the callback stopped the run.
bool StatementHandle::evaluate(const DatabaseBackend::RowCallback& callback) {
    return statement_ ? statement_->evaluate(callback) : false;
}

// Rows are keyed by column name, so two columns with one name collapse and the later wins: id = 3
// followed by id = 7 leaves only 7. An empty result can also mean an empty handle.
std::vector<DatabaseRow> StatementHandle::rows() {
    std::vector<DatabaseRow> result;
    if (!statement_)
        return result;
    statement_->evaluate([&result](int count, const std::vector<std::string>& values,
                                   const std::vector<std::string>& names) {
        DatabaseRow row;
        for (int i = 0; i < count; ++i)
            row[names[std::size_t(i)]] = values[std::size_t(i)];
        result.push_back(std::move(row));
        return false;
    });
    return result;
}

void registerDatabaseBackend(const std::string& key, DatabaseBackendFactory factory) {
    std::lock_guard<std::mutex> guard(registryMutex());
    registry()[key] = std::move(factory);
}

void openDatabase(Scheduler& scheduler, const std::string& url) {
    // Closing comes first, so a URL rejected below leaves the scheduler without a database.
    scheduler.closeDatabase();
    // The SQLite backend registers itself under "sqlite:"; the rest of the URL is a SQLite URI file name
    // without its scheme.
    std::string key;
    std::string location;
    if (url.compare(0, 7, "sqlite:") == 0) {
        key = "sqlite:";
        location = "file:" + url.substr(7);
    } else {
        const std::size_t colon = url.find(':');
        if (colon != std::string::npos) {
            key = url.substr(0, colon) + "://";
            if (url.compare(0, key.size(), key) != 0)
                key.clear();
            else
                location = url.substr(key.size());
        }
    }
    bool found = false;
    DatabaseBackendFactory factory = key.empty() ? DatabaseBackendFactory() : findFactory(key, found);
    // The built-in SQLite factory steps in only when nothing is registered under its key, so a
    // registration can replace it.
    if (!found && key == "sqlite:") {
        factory = [] { return std::make_unique<DatabaseBackendSqlite>(); };
        found = true;
    }
    if (!found)
        throw std::runtime_error("Unsupported database URL");
    // The backend belongs to the scheduler before it opens, so that a failed open is cleaned up by the next
    // close like an open one.
    std::unique_ptr<DatabaseBackend> made = factory();
    if (!made)
        throw std::runtime_error("Can't create database backend");
    DatabaseBackend* backend = scheduler.setBackend(std::move(made));
    backend->open(location);
}

}  // namespace network
