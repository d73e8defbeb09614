// The ODBC backend against a live database. The connection string comes from CORVANTIS_TEST_ODBC (the
// PostgreSQL script of this folder starts a database and runs these tests with it); without it they skip.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/database_odbc.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Gives each test its own connection and a database without odbc_probe. The helpers report SQL
// errors by exception, which fails the test.
class OdbcBackend : public testing::Test {
protected:
    void SetUp() override {
        const char* connection = std::getenv("CORVANTIS_TEST_ODBC");
        // The skip returns from SetUp before open, and the test body does not run.
        if (!connection || !*connection)
            GTEST_SKIP() << "CORVANTIS_TEST_ODBC names no database";
        backend.open(connection);
        // Dropped before a test, not after it, so a table left by an earlier or aborted run cannot
        // make CREATE TABLE fail.
        run("DROP TABLE IF EXISTS odbc_probe");
    }

    void run(const std::string& sql) {
        auto statement = backend.createStatement();
        statement->prepare(sql);
        statement->evaluate(nullptr);
    }

    // Collects the result through the row callback, which returns false to ask for the next row.
    // names is set from within that callback, so it stays untouched when the result has no rows.
    Rows rows(const std::string& sql, std::vector<std::string>* names = nullptr) {
        Rows out;
        auto statement = backend.createStatement();
        statement->prepare(sql);
        statement->evaluate([&](int count, const std::vector<std::string>& values, const std::vector<std::string>& columns) {
            out.push_back(std::vector<std::string>(values.begin(), values.begin() + count));
            if (names)
                *names = columns;
            return false;
        });
        return out;
    }

    network::DatabaseBackendOdbc backend;
};

}  // namespace

TEST_F(OdbcBackend, BindsAndReadsEveryKindOfValue) {
    EXPECT_EQ(backend.kind(), network::DatabaseBackend::PostgreSql);
    run("CREATE TABLE odbc_probe (t TEXT, i INTEGER, b BIGINT, d DOUBLE PRECISION, blob BYTEA, flag INTEGER, "
        "s SMALLINT, r REAL, n NUMERIC(10,2), c CHAR(3))");
    // The length is given because the data begins with a zero byte, where a plain C string would
    // end. The space after \xff also ends the hex escape, which would otherwise take in the b of
    // "binary".
    const std::string blob("\0\1\2\xff binary", 11);
    // Quotes and SQL inside a bound value must come back as plain text.
    const std::string text = "it's \"quoted\"; DROP TABLE odbc_probe; --";
    auto insert = backend.createStatement();
    // Parameters count from 1. The last four columns get literals, so they test only the reading
    // of their types.
    insert->prepare("INSERT INTO odbc_probe (t, i, b, d, blob, flag, s, r, n, c) VALUES (?, ?, ?, ?, ?, ?, 7, 1.5, 12.25, 'ab')");
    insert->bindText(1, text, false);
    insert->bindInt(2, -1, false);
    // Does not fit in 32 bits, so it shows that the value is neither bound nor read as an int.
    insert->bindInt64(3, 5000000000LL, false);
    insert->bindDouble(4, 0.5, false);
    insert->bindBlob(5, blob, false);
    insert->bindBool(6, true, false);
    EXPECT_TRUE(insert->evaluate(nullptr));
    // Nulls and an empty text arrive as empty strings.
    auto nulls = backend.createStatement();
    const std::string empty;
    nulls->prepare("INSERT INTO odbc_probe (t, i, b, d, blob, flag) VALUES (?, ?, ?, ?, ?, ?)");
    nulls->bindText(1, empty, false);
    nulls->bindInt(2, 0, true);
    nulls->bindInt64(3, 0, true);
    // d stays non-null because the query sorts by it: 0.5 puts the first row at got[0], and 1e6
    // puts this one at got[1].
    nulls->bindDouble(4, 1e6, false);
    // The flag decides, not the value: a real blob passed with true is stored as null.
    nulls->bindBlob(5, blob, true);
    nulls->bindBool(6, false, true);
    EXPECT_TRUE(nulls->evaluate(nullptr));

    std::vector<std::string> names;
    const Rows got = rows("SELECT t, i, b, d, blob, flag, s, r, n, c FROM odbc_probe ORDER BY d", &names);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(names, (std::vector<std::string>{"t", "i", "b", "d", "blob", "flag", "s", "r", "n", "c"}));
    // CHAR(3) pads "ab" with a space.
    EXPECT_EQ(got[0], (std::vector<std::string>{text, "-1", "5000000000", "0.5", blob, "1", "7", "1.5", "12.25", "ab "}));
    // The empty text and the nulls read alike, so a caller cannot tell them apart. 1e6 must come
    // out without an exponent.
    EXPECT_EQ(got[1], (std::vector<std::string>{"", "", "", "1000000", "", "", "", "", "", ""}));
}

TEST_F(OdbcBackend, SchemaInSqliteTermsHoldsWideValues) {
    // The server's tables are written with SQLite's type names; flags and masks are bound as integers.
    run("CREATE TABLE odbc_probe (id INTEGER NOT NULL PRIMARY KEY, mask INTEGER NOT NULL, paused BOOLEAN NOT NULL, "
        "memory DOUBLE, log BLOB, name VARCHAR(80))");
    auto insert = backend.createStatement();
    insert->prepare("INSERT INTO odbc_probe (id, mask, paused, memory, log, name) VALUES (?, ?, ?, ?, ?, ?)");
    const std::string log("z\0log", 5);
    // Callers bind temporaries: the value must not be read from a string that is gone.
    insert->bindText(6, std::string("db_version"), false);
    std::string("overwrites the freed characters");
    insert->bindInt(1, 1, false);
    // 2^32 - 1 is above 2147483647, the limit of PostgreSQL's INTEGER, so the mask column must
    // have been created wider than its SQL says.
    insert->bindInt64(2, 4294967295LL, false);
    insert->bindBool(3, true, false);
    // 2^34 + 0.5 needs more digits than a float holds, so both the column and the text form must
    // keep full double precision.
    insert->bindDouble(4, 17179869184.5, false);
    insert->bindBlob(5, log, false);
    EXPECT_TRUE(insert->evaluate(nullptr));
    EXPECT_EQ(rows("SELECT mask, paused, memory, log, name FROM odbc_probe"),
              (Rows{{"4294967295", "1", "17179869184.5", log, "db_version"}}));
}

TEST_F(OdbcBackend, StoppingEmptyResultsReRunsAndTransactions) {
    run("CREATE TABLE odbc_probe (i INTEGER)");
    run("INSERT INTO odbc_probe VALUES (1), (2), (3)");
    auto select = backend.createStatement();
    select->prepare("SELECT i FROM odbc_probe ORDER BY i");
    int seen = 0;
    // Returning true stops after the current row, and evaluate then reports false. A run to the
    // end reports true, also when there were no rows at all.
    EXPECT_FALSE(select->evaluate([&](int, const std::vector<std::string>&, const std::vector<std::string>&) {
        ++seen;
        return true;
    }));
    EXPECT_EQ(seen, 1);
    // The same statement runs again after it was stopped.
    seen = 0;
    EXPECT_TRUE(select->evaluate([&](int, const std::vector<std::string>&, const std::vector<std::string>&) {
        ++seen;
        return false;
    }));
    EXPECT_EQ(seen, 3);
    auto remove = backend.createStatement();
    remove->prepare("DELETE FROM odbc_probe WHERE i > 100");
    EXPECT_TRUE(remove->evaluate([](int, const std::vector<std::string>&, const std::vector<std::string>&) -> bool {
        ADD_FAILURE() << "no rows expected";
        return false;
    }));

    backend.begin();
    run("INSERT INTO odbc_probe VALUES (4)");
    backend.rollback();
    backend.begin();
    run("INSERT INTO odbc_probe VALUES (5)");
    backend.commit();
    // The table held 1, 2 and 3; 4 was rolled back and 5 committed. Hence four rows with a maximum
    // of 5, where a kept 4 would make five rows.
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM odbc_probe"), (Rows{{"4"}}));
    EXPECT_EQ(rows("SELECT MAX(i) FROM odbc_probe"), (Rows{{"5"}}));
}

TEST_F(OdbcBackend, FailuresAreErrorsThatCarryTheReturnCode) {
    auto bad = backend.createStatement();
    // Preparing outside the try block means that the error for a missing table has to come from
    // evaluate.
    bad->prepare("SELECT * FROM no_such_table");
    try {
        bad->evaluate(nullptr);
        FAIL() << "no error";
    } catch (const network::DatabaseBackend::error& error) {
        // -1 is ODBC's SQL_ERROR; it appears both in the text and in code.
        EXPECT_EQ(std::string(error.what()), "ODBC error: Can't execute query (-1)");
        EXPECT_EQ(error.code, -1);
    }
    // A date column is refused with an error, not turned into text. This also shows that the
    // connection still serves calls after a failed statement.
    EXPECT_THROW(rows("SELECT CURRENT_DATE"), std::runtime_error);
    network::DatabaseBackendOdbc other;
    EXPECT_THROW(other.open(""), std::runtime_error);
}
