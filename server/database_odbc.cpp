/*
 * Connects the server's database interface to an ODBC driver manager that is opened with dlopen at
 * run time. Opening a backend binds the entry points into one process-wide table, allocates the
 * environment and connection handles, and derives from the reported DBMS name the kind that later
 * picks SQL dialects. Statements take over the connection handle and kind, keep copies of bound
 * values, and send their text when evaluated, passing rows to a callback as strings. One mutex
 * serialises statement allocation, execution and release across connections. A statement has to be
 * destroyed before its backend closes, because disconnecting ends the handle it came from.
 */
#include "server/database_odbc.h"

#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/osyncstream.h"

namespace network {

namespace {

// The driver manager's entry points, bound once per process.
struct OdbcLibrary {
    void* handle = nullptr;
    bool bound = false;
    decltype(&::SQLAllocHandle) allocHandle = nullptr;
    decltype(&::SQLColAttribute) colAttribute = nullptr;
    decltype(&::SQLDisconnect) disconnect = nullptr;
    decltype(&::SQLExecDirect) execDirect = nullptr;
    decltype(&::SQLFetch) fetch = nullptr;
    decltype(&::SQLFreeHandle) freeHandle = nullptr;
    decltype(&::SQLGetData) getData = nullptr;
    decltype(&::SQLGetDiagRec) getDiagRec = nullptr;
    decltype(&::SQLGetInfo) getInfo = nullptr;
    decltype(&::SQLNumResultCols) numResultCols = nullptr;
    decltype(&::SQLSetEnvAttr) setEnvAttr = nullptr;
    decltype(&::SQLDriverConnect) driverConnect = nullptr;
    decltype(&::SQLBindParameter) bindParameter = nullptr;
    decltype(&::SQLCloseCursor) closeCursor = nullptr;
};

// The pointers stay null until loadOdbcLibrary succeeds. Code that may run earlier tests a pointer
// or passes it through need(), which throws with the name of the symbol.
OdbcLibrary& library() {
    static OdbcLibrary instance;
    return instance;
}

// Taken by the statement constructor, the destructor and evaluate, but not while binding. It is
// not recursive, and evaluate holds it while the row callback runs, so a callback must not create,
// evaluate or destroy another ODBC statement on the same thread.
std::mutex& statementMutex() {
    static std::mutex mutex;
    return mutex;
}

template <class Pointer> Pointer need(Pointer pointer, const char* name) {
    if (!pointer)
        throw std::runtime_error(std::string("Undefined symbol: ") + name);
    return pointer;
}

// SQL_SUCCESS_WITH_INFO counts because the call did its work and merely left diagnostics.
// SQL_NO_DATA does not count, so callers that expect it test for it first.
bool succeeded(SQLRETURN code) { return code == SQL_SUCCESS || code == SQL_SUCCESS_WITH_INFO; }

// Fills a local table and assigns it to the shared one as a whole. A library that lacks a symbol
// therefore leaves the shared table untouched, and the next open() can try again.
bool loadOdbcLibrary() {
    OdbcLibrary& lib = library();
    if (lib.bound)
        return true;
    void* handle = dlopen("libodbc.so.1", RTLD_NOW);
    if (!handle)
        handle = dlopen("libodbc.so.2", RTLD_NOW);
    if (!handle)
        return false;
    OdbcLibrary bound;
    bound.handle = handle;
    const auto find = [handle](auto& pointer, const char* name) {
        pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(dlsym(handle, name));
        return pointer != nullptr;
    };
    const bool all = find(bound.allocHandle, "SQLAllocHandle") && find(bound.colAttribute, "SQLColAttribute") &&
                     find(bound.disconnect, "SQLDisconnect") && find(bound.execDirect, "SQLExecDirect") &&
                     find(bound.fetch, "SQLFetch") && find(bound.freeHandle, "SQLFreeHandle") &&
                     find(bound.getData, "SQLGetData") && find(bound.getDiagRec, "SQLGetDiagRec") &&
                     find(bound.getInfo, "SQLGetInfo") && find(bound.numResultCols, "SQLNumResultCols") &&
                     find(bound.setEnvAttr, "SQLSetEnvAttr") && find(bound.driverConnect, "SQLDriverConnect") &&
                     find(bound.bindParameter, "SQLBindParameter") && find(bound.closeCursor, "SQLCloseCursor");
    if (!all) {
        dlclose(handle);
        return false;
    }
    bound.bound = true;
    lib = bound;
    return true;
}

// Has to run right after the failing call, since the next ODBC call on the same handle discards
// its diagnostic records.
void printOdbcDiagnostics(SQLHANDLE handle, SQLSMALLINT type) {
    OdbcLibrary& lib = library();
    if (!lib.getDiagRec || !handle)
        return;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR message[512] = {};
        SQLSMALLINT length = 0;
        if (lib.getDiagRec(type, handle, record, state, &native, message, sizeof message, &length) != SQL_SUCCESS)
            break;
        // State 01004 reports truncated string data. The loop still advances, so the records
        // behind it are printed.
        if (std::strncmp(reinterpret_cast<char*>(state), "01004", 5) == 0)
            continue;
        char line[640];
        std::snprintf(line, sizeof line, "[%5.5s] %s (%d)", reinterpret_cast<char*>(state),
                      reinterpret_cast<char*>(message), int(native));
        osyncstream(std::cerr) << line << "\n";
    }
}

[[noreturn]] void throwOdbcError(SQLRETURN code, const std::string& message) {
    throw DatabaseBackend::error("ODBC error: " + message + " (" + std::to_string(code) + ")", code);
}

// Asks twice: first without a buffer to learn the length, then with a buffer of that size. The
// reported length leaves out the terminating zero, hence the extra byte.
std::string infoText(SQLHDBC connection, SQLUSMALLINT key) {
    OdbcLibrary& lib = library();
    SQLSMALLINT length = 0;
    SQLRETURN code = need(lib.getInfo, "SQLGetInfo")(connection, key, nullptr, 0, &length);
    if (!succeeded(code)) {
        printOdbcDiagnostics(connection, SQL_HANDLE_DBC);
        throwOdbcError(code, "Can't get connection information");
    }
    std::vector<char> text(std::size_t(length) + 1, '\0');
    code = lib.getInfo(connection, key, text.data(), SQLSMALLINT(text.size()), &length);
    if (!succeeded(code)) {
        printOdbcDiagnostics(connection, SQL_HANDLE_DBC);
        throwOdbcError(code, "Can't get connection information");
    }
    return std::string(text.data());
}

}  // namespace

std::string formatOdbcDouble(double value) {
    char text[40];
    // Raises the precision until the text reads back to the same value; 17 significant digits are
    // enough for a finite double. 0.1 stops at the first try because %g drops trailing zeros,
    // while 1.0 / 3 needs 16 digits. 1000000 leaves the loop as 1e+06 and is then rewritten as a
    // plain integer.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value)
            break;
    }
    // Plain notation for whole numbers that %g would write with an exponent.
    if (std::strchr(text, 'e') && value == double(static_cast<long long>(value)) && value > -1e15 && value < 1e15)
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return text;
}

// Copies the statement piece by piece and swaps type words on the way. CREATE TABLE t (id INTEGER,
// data BLOB) becomes CREATE TABLE t (id BIGINT, data BYTEA): behind the parenthesis id is word 0
// and INTEGER word 1, and the comma starts the count again for data and BLOB.
std::string translateDdl(const std::string& sql, int kind) {
    if (kind != DatabaseBackend::PostgreSql)
        return sql;
    const auto upper = [](std::string text) {
        for (char& c : text)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::size_t start = sql.find_first_not_of(" \t\r\n");
    // Compares exactly 12 characters after leading white space, so the two words must be separated
    // by a single space. CREATE TEMP TABLE, for example, comes back unchanged.
    if (start == std::string::npos || upper(sql.substr(start, 12)) != "CREATE TABLE")
        return sql;
    // Only the type of a column definition changes: the second word after "(" or "," at the first depth of
    // parentheses, so that a column named like a type keeps its name.
    std::string out;
    int depth = 0;
    // Index of the next word in the current column definition; -1 until the first parenthesis
    // opens, so that the table name is not counted.
    int position = -1;
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // Quoted names and literals pass as they are.
            const std::size_t end = sql.find(c, i + 1);
            // An unclosed quote takes the rest of the statement, so the loop still ends.
            const std::size_t stop = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, stop - i);
            i = stop;
            // A quoted column name counts as the first word, which makes the word behind it the
            // type.
            if (depth == 1 && position >= 0)
                ++position;
            continue;
        }
        // Commas at a deeper level, as in DECIMAL(10, 2), leave the count alone; a reset there
        // would make a later word look like a type.
        if (!isWord(c)) {
            if (c == '(' && ++depth == 1)
                position = 0;
            else if (c == ')')
                --depth;
            else if (c == ',' && depth == 1)
                position = 0;
            out += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < sql.size() && isWord(sql[end]))
            ++end;
        const std::string word = sql.substr(i, end - i);
        const std::string key = upper(word);
        const bool isType = depth == 1 && position == 1;
        if (depth == 1 && position >= 0)
            ++position;
        if (isType && key == "DOUBLE") {
            // Looks ahead so that an existing DOUBLE PRECISION does not gain a second PRECISION:
            // only DOUBLE is copied here, and a later pass copies the other word.
            std::size_t next = sql.find_first_not_of(" \t\r\n", end);
            const bool precision = next != std::string::npos && upper(sql.substr(next, 9)) == "PRECISION";
            out += precision ? word : "DOUBLE PRECISION";
        } else if (isType && key == "BLOB") {
            out += "BYTEA";
        } else if (isType && (key == "INTEGER" || key == "BOOLEAN" || key == "INT")) {
            out += "BIGINT";
        } else {
            out += word;
        }
        i = end;
    }
    return out;
}

// One statement handle with its text and parameters. Binding and prepare may come in either order,
// but both precede evaluate. The destructor body frees the handle before the members are
// destroyed, so the addresses given to the driver stay valid as long as the handle does.
class DatabaseBackendOdbc::StatementImpl : public DatabaseBackend::Statement {
public:
    StatementImpl(SQLHDBC connection, int kind) : connection_(connection), kind_(kind) {
        std::lock_guard<std::mutex> guard(statementMutex());
        SQLHANDLE handle = nullptr;
        if (library().allocHandle && connection)
            library().allocHandle(SQL_HANDLE_STMT, connection, &handle);
        statement_ = handle;
    }
    ~StatementImpl() override {
        std::lock_guard<std::mutex> guard(statementMutex());
        if (statement_ && library().freeHandle)
            library().freeHandle(SQL_HANDLE_STMT, statement_);
    }

    // The driver reads text and bytes when the statement runs; they are copied, so that a caller may bind a
    // temporary.
    void bindText(int position, const std::string& value, bool isNull) override {
        // A list does not move its elements as it grows, so addresses bound for earlier parameters
        // stay valid; a vector could move them. Binding a position again adds another copy, and
        // the old one stays until the statement is destroyed.
        texts_.push_back(value);
        const std::string& kept = texts_.back();
        // SQL_NTS makes the text end at its first zero byte. An empty string declares size 1,
        // because a driver may reject a VARCHAR parameter of size 0.
        bind(position, SQL_C_CHAR, SQL_VARCHAR, kept.empty() ? 1 : kept.size(), const_cast<char*>(kept.c_str()),
             isNull ? indicator(SQL_NULL_DATA) : indicator(SQL_NTS), "Can't bind text value");
    }
    void bindInt(int position, std::int32_t value, bool isNull) override {
        ints_.push_back(value);
        // A null indicator pointer tells ODBC that the value is not NULL; a fixed-size type needs
        // no length.
        bind(position, SQL_C_SLONG, SQL_INTEGER, 4, &ints_.back(), isNull ? indicator(SQL_NULL_DATA) : nullptr,
             "Can't bind integer value");
    }
    void bindInt64(int position, std::int64_t value, bool isNull) override {
        int64s_.push_back(value);
        bind(position, SQL_C_SBIGINT, SQL_BIGINT, 8, &int64s_.back(), isNull ? indicator(SQL_NULL_DATA) : nullptr,
             "Can't bind int64 value");
    }
    void bindDouble(int position, double value, bool isNull) override {
        doubles_.push_back(value);
        bind(position, SQL_C_DOUBLE, SQL_DOUBLE, 8, &doubles_.back(), isNull ? indicator(SQL_NULL_DATA) : nullptr,
             "Can't bind double value");
    }
    void bindBlob(int position, const std::string& value, bool isNull) override {
        texts_.push_back(value);
        const std::string& kept = texts_.back();
        // The indicator holds the exact byte count, so zero bytes inside the value are kept,
        // unlike in bindText.
        bind(position, SQL_C_BINARY, SQL_LONGVARBINARY, kept.size(), const_cast<char*>(kept.data()),
             indicator(isNull ? SQL_NULL_DATA : SQLLEN(kept.size())), "Can't bind blob value");
    }
    // Only stores the text. The driver first sees it in evaluate, so a syntax error is reported
    // there.
    void prepare(const std::string& sql) override { sql_ = translateDdl(sql, kind_); }
    bool evaluate(const DatabaseBackend::RowCallback& callback) override;

private:
    // The driver reads the indicator when the statement runs, so it needs a lasting address. Set
    // nodes do not move, and equal values share one: ten NULL parameters use a single
    // SQL_NULL_DATA entry. Removing const is possible because bind() declares its parameters as
    // input, which the driver does not write to.
    SQLLEN* indicator(SQLLEN value) { return const_cast<SQLLEN*>(&*indicators_.insert(value).first); }

    // Positions count from 1, as ODBC numbers parameter markers. The driver manager is given
    // addresses, not values, which is why callers pass pointers into the member containers.
    void bind(int position, SQLSMALLINT cType, SQLSMALLINT sqlType, std::size_t size, void* value, SQLLEN* length,
              const char* failure) {
        const SQLRETURN code = need(library().bindParameter, "SQLBindParameter")(
            statement_, SQLUSMALLINT(position), SQL_PARAM_INPUT, cType, sqlType, SQLULEN(size), 0, value, 0, length);
        if (!succeeded(code)) {
            printOdbcDiagnostics(statement_, SQL_HANDLE_STMT);
            throwOdbcError(code, failure);
        }
    }

    std::string readColumn(SQLUSMALLINT column, SQLLEN type);

    std::list<std::int32_t> ints_;
    std::list<std::int64_t> int64s_;
    std::list<double> doubles_;
    std::list<std::string> texts_;
    std::string sql_;
    SQLHDBC connection_;
    int kind_;
    SQLHSTMT statement_ = nullptr;
    std::set<SQLLEN> indicators_;
};

// Returns one column of the current row as text. SQL NULL and an empty string both come back
// empty, so the caller cannot tell them apart.
std::string DatabaseBackendOdbc::StatementImpl::readColumn(SQLUSMALLINT column, SQLLEN type) {
    OdbcLibrary& lib = library();
    const auto getData = need(lib.getData, "SQLGetData");
    const auto failed = [this]() {
        printOdbcDiagnostics(statement_, SQL_HANDLE_STMT);
        throw std::runtime_error("Can't get data");
    };
    const auto fixed = [&](SQLSMALLINT cType, void* value, SQLLEN size) {
        SQLLEN length = 0;
        if (!succeeded(getData(statement_, column, cType, value, size, &length)))
            failed();
        return length != SQL_NULL_DATA;
    };
    switch (type) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT: {
        SQLINTEGER value = 0;
        return fixed(SQL_C_SLONG, &value, sizeof value) ? std::to_string(value) : std::string();
    }
    case SQL_BIGINT: {
        SQLBIGINT value = 0;
        return fixed(SQL_C_SBIGINT, &value, sizeof value) ? std::to_string(value) : std::string();
    }
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_REAL: {
        double value = 0;
        return fixed(SQL_C_DOUBLE, &value, sizeof value) ? formatOdbcDouble(value) : std::string();
    }
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    // Exact decimals are read as text, since a detour through a double could lose digits.
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
        const bool binary = type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
        const SQLSMALLINT cType = binary ? SQL_C_BINARY : SQL_C_CHAR;
        // Read in pieces: drivers need not know a long value's length in advance.
        std::string value;
        char chunk[4096];
        // Successive SQLGetData calls continue where the last one stopped. A text of 10000 bytes
        // arrives as 4095, 4095 and 1810, because a character buffer gives up one byte to the
        // terminating zero; binary pieces use the full 4096.
        for (;;) {
            SQLLEN length = 0;
            const SQLRETURN code = getData(statement_, column, cType, chunk, sizeof chunk, &length);
            if (code == SQL_NO_DATA)
                break;
            if (!succeeded(code))
                failed();
            if (length == SQL_NULL_DATA)
                return std::string();
            const std::size_t room = binary ? sizeof chunk : sizeof chunk - 1;
            // The reported length is what was left before this call, not what was stored, so it is
            // capped at the room in the chunk. SQL_NO_TOTAL means that the driver cannot tell how
            // much is left.
            const std::size_t got = length == SQL_NO_TOTAL || std::size_t(length) > room ? room : std::size_t(length);
            value.append(chunk, got);
            // SQL_SUCCESS marks the last piece; SQL_SUCCESS_WITH_INFO means that the value was cut
            // and more follows.
            if (code == SQL_SUCCESS)
                break;
        }
        return value;
    }
    default:
        throw std::runtime_error("Unsupported column type: " + std::to_string(type));
    }
}

// Returns true when the statement ran to its end, with or without rows, and false when the
// callback stopped it by returning true. Errors leave as exceptions, and the guard then releases
// the mutex.
bool DatabaseBackendOdbc::StatementImpl::evaluate(const DatabaseBackend::RowCallback& callback) {
    std::lock_guard<std::mutex> guard(statementMutex());
    OdbcLibrary& lib = library();
    // A statement that ran before may still hold the cursor of its result.
    if (lib.closeCursor && statement_)
        lib.closeCursor(statement_);
    SQLRETURN code = need(lib.execDirect, "SQLExecDirect")(
        statement_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql_.c_str())), SQL_NTS);
    // ODBC 3 reports an UPDATE or DELETE that touched no rows this way, which is not an error.
    if (code == SQL_NO_DATA)
        return true;
    if (!succeeded(code)) {
        printOdbcDiagnostics(statement_, SQL_HANDLE_STMT);
        throwOdbcError(code, "Can't execute query");
    }
    SQLSMALLINT columns = 0;
    need(lib.numResultCols, "SQLNumResultCols")(statement_, &columns);
    // Statements such as INSERT or CREATE TABLE have no result set, and fetching from them would
    // fail.
    if (columns <= 0)
        return true;
    const std::size_t count = std::size_t(columns);
    std::vector<std::string> names(count), values(count);
    std::vector<SQLLEN> types(count);
    const auto colAttribute = need(lib.colAttribute, "SQLColAttribute");
    for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c) {
        SQLSMALLINT length = 0;
        code = colAttribute(statement_, c, SQL_DESC_NAME, nullptr, 0, &length, nullptr);
        std::vector<char> name(std::size_t(length) + 1, '\0');
        if (succeeded(code))
            code = colAttribute(statement_, c, SQL_DESC_NAME, name.data(), SQLSMALLINT(name.size()), &length, nullptr);
        SQLLEN type = 0;
        if (succeeded(code))
            code = colAttribute(statement_, c, SQL_DESC_CONCISE_TYPE, nullptr, 0, nullptr, &type);
        if (!succeeded(code)) {
            printOdbcDiagnostics(statement_, SQL_HANDLE_STMT);
            throwOdbcError(code, "Can't get column attribute");
        }
        names[c - 1] = name.data();
        types[c - 1] = type;
    }
    const auto fetch = need(lib.fetch, "SQLFetch");
    for (;;) {
        code = fetch(statement_);
        if (code == SQL_NO_DATA)
            return true;
        // A failed fetch is an error, not the end of the rows: the caller must not take a cut result as whole.
        if (!succeeded(code)) {
            printOdbcDiagnostics(statement_, SQL_HANDLE_STMT);
            throwOdbcError(code, "Can't fetch row");
        }
        // Columns are read in rising order, because a driver need not support SQLGetData in
        // another one.
        for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c)
            values[c - 1] = readColumn(c, types[c - 1]);
        if (callback && callback(columns, values, names)) {
            lib.closeCursor(statement_);
            return false;
        }
    }
}

DatabaseBackendOdbc::~DatabaseBackendOdbc() {
    try {
        close();
    } catch (const std::runtime_error& error) {
        osyncstream(std::cerr) << error.what() << "\n";
    }
}

int DatabaseBackendOdbc::kindOfName(const std::string& name) {
    if (name == "Microsoft SQL Server")
        return SqlServer;
    if (name == "MySQL")
        return MySql;
    if (name == "Oracle")
        return Oracle;
    if (name == "PostgreSQL")
        return PostgreSql;
    if (name == "SQLite")
        return Sqlite;
    return Other;
}

// Handles are stored in their members as soon as they exist, so after a failure in a later step
// close() or the destructor still frees them.
void DatabaseBackendOdbc::open(const std::string& connectionString) {
    if (!loadOdbcLibrary())
        throw std::runtime_error("Cant find libodbc.so library");
    close();
    OdbcLibrary& lib = library();
    SQLHANDLE environment = nullptr;
    if (!succeeded(lib.allocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        throw std::runtime_error("Cant create SQL handle");
    environment_ = environment;
    // The version must be set before a connection handle can be allocated. ODBC takes this integer
    // in the pointer argument itself, hence the cast.
    if (!succeeded(lib.setEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)))
        throw std::runtime_error("Cant set ODBC version");
    SQLHANDLE connection = nullptr;
    if (!succeeded(lib.allocHandle(SQL_HANDLE_DBC, environment, &connection)))
        throw std::runtime_error("Cant create DBC handle");
    connection_ = connection;
    // SQLDriverConnect takes a string that is not const, so it gets a zero-terminated copy. With
    // SQL_DRIVER_NOPROMPT no dialog asks for missing details, so the string must be complete.
    std::vector<char> text(connectionString.begin(), connectionString.end());
    text.push_back('\0');
    const SQLRETURN code = lib.driverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!succeeded(code)) {
        printOdbcDiagnostics(connection, SQL_HANDLE_DBC);
        throw std::runtime_error("Can't connect");
    }
    const std::string name = infoText(connection, SQL_DBMS_NAME);
    const std::string version = infoText(connection, SQL_DBMS_VER);
    if (!name.empty() || !version.empty())
        osyncstream(std::cout) << "Connected to " << name << " " << version << "\n";
    // Statements created from here on take this kind. An unknown DBMS name gives Other, for which
    // translateDdl changes nothing.
    kind_ = kindOfName(name);
}

// ODBC demands this order: disconnect, free the connection, free the environment. The members are
// set to null, so a second call does nothing.
void DatabaseBackendOdbc::close() {
    OdbcLibrary& lib = library();
    if (connection_) {
        if (lib.disconnect)
            lib.disconnect(connection_);
        if (lib.freeHandle)
            lib.freeHandle(SQL_HANDLE_DBC, connection_);
        connection_ = nullptr;
    }
    if (environment_) {
        if (lib.freeHandle)
            lib.freeHandle(SQL_HANDLE_ENV, environment_);
        environment_ = nullptr;
    }
}

void DatabaseBackendOdbc::run(const std::string& sql) {
    StatementImpl statement(connection_, kind_);
    statement.prepare(sql);
    statement.evaluate(nullptr);
}

// PostgreSQL and SQLite know a transaction by "BEGIN"; SQL Server by "BEGIN TRANSACTION".
void DatabaseBackendOdbc::begin() {
    // Transactions are controlled by plain SQL text, here and in commit and rollback, so the
    // driver manager itself is not told about them.
    run(kind_ == PostgreSql || kind_ == Sqlite ? "BEGIN" : kind_ == SqlServer ? "BEGIN TRANSACTION" : "START TRANSACTION");
}

void DatabaseBackendOdbc::commit() { run("COMMIT"); }
void DatabaseBackendOdbc::rollback() { run("ROLLBACK"); }

std::unique_ptr<DatabaseBackend::Statement> DatabaseBackendOdbc::createStatement() {
    return std::make_unique<StatementImpl>(connection_, kind_);
}

void registerOdbcBackend() {
    registerDatabaseBackend("odbc://", [] { return std::make_unique<DatabaseBackendOdbc>(); });
}

}  // namespace network
