#pragma once

// The database backend over the SQLite library, used for the server's state file and for the local job
// database of a project. Statements of several threads share the one connection; a transaction keeps the
// statements of other threads out until it ends, so that its rollback discards only its own rows.

#include <mutex>
#include <string>

#include "network/database_backend.h"

struct sqlite3;

namespace network {

class DatabaseBackendSqlite : public DatabaseBackend {
public:
    class StatementImpl;

    DatabaseBackendSqlite() = default;
    ~DatabaseBackendSqlite() override;
    DatabaseBackendSqlite(const DatabaseBackendSqlite&) = delete;
    DatabaseBackendSqlite& operator=(const DatabaseBackendSqlite&) = delete;

    // A SQLite URI file name ("file:...").
    void open(const std::string& location) override;
    void close() override;
    int kind() override { return Sqlite; }
    void begin() override;
    void commit() override;
    void rollback() override;
    std::unique_ptr<Statement> createStatement() override;

    // Milliseconds a statement waits for a database that another connection holds.
    static constexpr int kBusyTimeout = 5000;

private:
    friend class StatementImpl;
    void executeSimple(const char* sql);

    sqlite3* handle_ = nullptr;
    // Taken by every statement call, and held from begin to commit or rollback by the transaction's thread.
    std::recursive_mutex mutex_;
    int transaction_depth_ = 0;
};

}  // namespace network
