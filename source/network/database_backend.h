#pragma once

// The only way from the server model to a database: an abstract backend with prepared statements, and the
// registry that turns a database URL into an open backend for a scheduler.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace network {

class Scheduler;

class DatabaseBackend {
public:
    enum Kind : int { Other = 0, SqlServer = 1, MySql = 2, Oracle = 3, PostgreSql = 4, Sqlite = 5 };

    class error : public std::runtime_error {
    public:
        error(const std::string& message, std::int32_t code) : std::runtime_error(message), code(code) {}
        std::int32_t code;
    };

    // Column count, values and names of one row; returning true stops the evaluation. NULL reads as "".
    using RowCallback = std::function<bool(int count, const std::vector<std::string>& values,
                                           const std::vector<std::string>& names)>;

    class Statement {
    public:
        virtual ~Statement() = default;
        // Positions count from 1; with isNull the parameter is SQL NULL and the value is ignored.
        virtual void bindText(int position, const std::string& value, bool isNull) = 0;
        virtual void bindInt(int position, std::int32_t value, bool isNull) = 0;
        virtual void bindInt64(int position, std::int64_t value, bool isNull) = 0;
        virtual void bindDouble(int position, double value, bool isNull) = 0;
        void bindBool(int position, bool value, bool isNull) { bindInt(position, value ? 1 : 0, isNull); }
        virtual void bindBlob(int position, const std::string& value, bool isNull) = 0;
        virtual void prepare(const std::string& sql) = 0;
        // False when the callback stopped it; true when every row was delivered (it can then run again).
        virtual bool evaluate(const RowCallback& callback) = 0;
    };

    virtual ~DatabaseBackend() = default;
    virtual void open(const std::string& location) = 0;
    virtual void close() = 0;
    virtual int kind() = 0;
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual std::unique_ptr<Statement> createStatement() = 0;
};

using DatabaseRow = std::map<std::string, std::string>;

// A backend and one of its statements; an empty handle does nothing.
class StatementHandle {
public:
    StatementHandle() = default;
    explicit StatementHandle(Scheduler& scheduler);
    StatementHandle(DatabaseBackend* backend, std::unique_ptr<DatabaseBackend::Statement> statement);
    StatementHandle(StatementHandle&& other) noexcept;
    StatementHandle& operator=(StatementHandle&& other) noexcept;
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;

    bool empty() const { return !statement_; }
    StatementHandle& prepare(const std::string& sql);
    StatementHandle& bindText(int position, const std::string& value, bool isNull = false);
    StatementHandle& bindInt(int position, std::int32_t value, bool isNull = false);
    StatementHandle& bindInt64(int position, std::int64_t value, bool isNull = false);
    StatementHandle& bindDouble(int position, double value, bool isNull = false);
    StatementHandle& bindBool(int position, bool value, bool isNull = false);
    StatementHandle& bindBlob(int position, const std::string& value, bool isNull = false);
    bool evaluate(const DatabaseBackend::RowCallback& callback);
    std::vector<DatabaseRow> rows();

private:
    DatabaseBackend* backend_ = nullptr;
    std::unique_ptr<DatabaseBackend::Statement> statement_;
};

using DatabaseBackendFactory = std::function<std::unique_ptr<DatabaseBackend>()>;

// The key is a scheme with its "://", as "odbc://"; a later registration under the same key replaces it.
void registerDatabaseBackend(const std::string& key, DatabaseBackendFactory factory);

// Closes what the scheduler had open, then opens the URL: "sqlite:" and a SQLite URI remainder, or a
// registered scheme. Throws "Unsupported database URL" for anything else.
void openDatabase(Scheduler& scheduler, const std::string& url);

}  // namespace network
