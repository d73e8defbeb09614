#pragma once

// The server database over an ODBC driver manager, loaded at run time, so that the server state can live in
// any database with an ODBC driver. The URL "odbc://" is followed by the connection string, which goes to
// the driver manager unchanged.

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "network/database_backend.h"

namespace network {

class DatabaseBackendOdbc : public DatabaseBackend {
public:
    class StatementImpl;

    DatabaseBackendOdbc() = default;
    ~DatabaseBackendOdbc() override;

    void open(const std::string& connection) override;
    void close() override;
    int kind() override { return kind_; }
    void begin() override;
    void commit() override;
    void rollback() override;
    std::unique_ptr<Statement> createStatement() override;

    // The kind number for a DBMS name as the driver reports it, compared exactly.
    static int kindOfName(const std::string& name);

private:
    void run(const std::string& sql);

    void* environment_ = nullptr;
    void* connection_ = nullptr;
    int kind_ = Other;
};

// The column types of a CREATE TABLE statement in the dialect of a database kind. The server's schema is
// written with SQLite's names; PostgreSQL knows no DOUBLE or BLOB, stores flags bound as integers in no
// BOOLEAN, and its INTEGER is too narrow for the unsigned and 64-bit values SQLite keeps in one. Other
// statements and kinds come back unchanged.
std::string translateDdl(const std::string& sql, int kind);

// Registers the backend under "odbc://".
void registerOdbcBackend();

// A double as the shortest text that reads back to the same value ("0.5", "1000000", "0.1").
std::string formatOdbcDouble(double value);

}  // namespace network
