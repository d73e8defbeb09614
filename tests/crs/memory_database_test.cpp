/*
 * Exercises a SQLite connection whose main database file is a MemoryBuffer. The tests change the
 * database through SQL, or call the file's method table directly, and then inspect the bytes and
 * the size of the buffer. The buffer must outlive its connection, and after closing it still holds
 * the complete database image, which is handed to other readers as a file or a copy. Journalling
 * has to be switched off on a connection before its first write through SQL.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sqlite3.h>

#include "crs/memory_database.h"
#include "support/test_support.h"

using testing_support::runCommand;
using testing_support::TempDir;

namespace {

// Runs the statements of the string in order and stops at the first failure. Only the result code
// is kept, not the message.
int exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Fetches SQLite's own file object so that its methods can be called without the pager in between.
// The connection owns the object, so it must not be used after closing; it stays null when the
// request fails, which the callers check.
sqlite3_file* mainFile(sqlite3* db) {
    sqlite3_file* file = nullptr;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    return file;
}

}  // namespace

TEST(MemoryDatabase, BuffersHoldWholeDatabaseFilesThatOtherReadersOpen) {
    MemoryBuffer buffer;
    sqlite3* db = nullptr;
    ASSERT_EQ(openMemoryDatabase(buffer, &db), SQLITE_OK);
    // Without a journal file system a write transaction needs the journal off.
    EXPECT_NE(exec(db, "CREATE TABLE refused (a INTEGER);"), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA journal_mode = off;"), SQLITE_OK);
    ASSERT_EQ(exec(db, "CREATE TABLE t (a INTEGER, b TEXT);"), SQLITE_OK);
    ASSERT_EQ(exec(db, "INSERT INTO t VALUES (1, 'one'), (2, 'it''s two');"), SQLITE_OK);

    // SQLite allocates this string and leaves it to the caller, hence the sqlite3_free below.
    char* name = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &name), SQLITE_OK);
    // Built with SQLite's own formatter, since the C library may print pointers differently.
    // Address and size must be read after the last write, because growth can move the buffer.
    char* expected =
        sqlite3_mprintf("mem(%p,%lld)", static_cast<const void*>(buffer.data()), static_cast<long long>(buffer.size()));
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(std::string(name).rfind("mem(", 0), 0u);
    sqlite3_free(expected);
    sqlite3_free(name);

    // A read that runs past the end gives the short-read code, the bytes that exist and zeros after them.
    sqlite3_file* file = mainFile(db);
    ASSERT_TRUE(file);
    unsigned char bytes[16];
    // The filler makes sure that zeros found afterwards were written by the read.
    std::memset(bytes, 0xAB, sizeof(bytes));
    EXPECT_EQ(file->pMethods->xRead(file, bytes, 16, static_cast<sqlite3_int64>(buffer.size()) - 8),
              SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::memcmp(bytes, buffer.data() + buffer.size() - 8, 8), 0);
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[15], 0);
    std::memset(bytes, 0xAB, sizeof(bytes));
    // Here the whole range lies past the end. SQLite relies on the unread part being zeroed even
    // though the call returns a short read.
    EXPECT_EQ(file->pMethods->xRead(file, bytes, 16, static_cast<sqlite3_int64>(buffer.size()) + 100),
              SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(bytes[0], 0);

    // Names are one-time tickets: neither the buffer's address nor a spent or made-up ticket opens a file.
    char address[32];
    // The address is written in hexadecimal, the form a name made directly from the pointer would
    // have.
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&buffer)));
    for (const std::string name : {std::string(address), std::string("1"), std::string("2"), std::string("zz")}) {
        // ATTACH opens its file through the same VFS as the main database, so these names reach
        // the code under test.
        const std::string attach = "ATTACH DATABASE '" + name + "' AS other;";
        EXPECT_NE(exec(db, attach.c_str()), SQLITE_OK) << name;
    }
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);

    // The bytes are a database file: the sqlite3 tool reads it, and so does a second connection on a copy.
    TempDir dir;
    testing_support::writeFileBytes(dir.file("image.db"), std::string(buffer.begin(), buffer.end()));
    ASSERT_TRUE(testing_support::haveTool("sqlite3"));
    EXPECT_EQ(runCommand("sqlite3 " + dir.file("image.db") + " 'SELECT a, b FROM t;'").output, "1|one\n2|it's two\n");
    MemoryBuffer copy = buffer;
    sqlite3* second = nullptr;
    ASSERT_EQ(openMemoryDatabase(copy, &second), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(second, "SELECT count(*) FROM t;", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
    // The statement has to go first; sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(statement);
    sqlite3_close(second);
}

TEST(MemoryDatabase, WritesGrowAndTruncationResizesTheBuffer) {
    MemoryBuffer buffer;
    sqlite3* db = nullptr;
    ASSERT_EQ(openMemoryDatabase(buffer, &db), SQLITE_OK);
    sqlite3_file* file = mainFile(db);
    ASSERT_TRUE(file);
    const unsigned char data[4] = {1, 2, 3, 4};
    // Writing 4 bytes at offset 10 of an empty buffer makes it 10 + 4 = 14 bytes long, with zeros
    // in the gap before the data.
    ASSERT_EQ(file->pMethods->xWrite(file, data, 4, 10), SQLITE_OK);
    ASSERT_EQ(buffer.size(), 14u);
    EXPECT_EQ(buffer[9], 0);
    EXPECT_EQ(buffer[10], 1);
    // Truncation sets the size in both directions: it grows the buffer from 14 to 20 here and cuts
    // it to 2 below.
    ASSERT_EQ(file->pMethods->xTruncate(file, 20), SQLITE_OK);
    EXPECT_EQ(buffer.size(), 20u);
    ASSERT_EQ(file->pMethods->xTruncate(file, 2), SQLITE_OK);
    EXPECT_EQ(buffer.size(), 2u);
    sqlite3_close(db);
}

TEST(MemoryDatabase, AGeoPackageBuiltInMemoryPassesPythonsIntegrityCheck) {
    MemoryBuffer buffer;
    sqlite3* db = nullptr;
    ASSERT_EQ(openMemoryDatabase(buffer, &db), SQLITE_OK);
    ASSERT_EQ(exec(db, "PRAGMA journal_mode = off; PRAGMA synchronous = off; PRAGMA locking_mode = exclusive;"
                       "PRAGMA application_id = 1196444487; PRAGMA user_version = 10300;"
                       "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL);"
                       "INSERT INTO gpkg_contents VALUES ('shapes', 'features');"
                       "CREATE TABLE shapes (fid INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                       " INSERT INTO shapes (label) SELECT printf('shape %d', i) FROM n;"),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    TempDir dir;
    testing_support::writeFileBytes(dir.file("shapes.gpkg"), std::string(buffer.begin(), buffer.end()));
    // The script loads the bytes into a separate in-memory database, so the check depends on
    // Python's SQLite and not on the buffer's file methods.
    testing_support::writeFileBytes(dir.file("check.py"), R"(
import sqlite3, sys
con = sqlite3.connect(':memory:')
con.deserialize(open(sys.argv[1], 'rb').read())
print(con.execute('PRAGMA integrity_check').fetchone()[0], con.execute('PRAGMA application_id').fetchone()[0],
      con.execute('SELECT count(*) FROM shapes').fetchone()[0])
)");
    const auto result = runCommand(std::string(testing_support::systemPython()) + " " + dir.file("check.py") + " " +
                                   dir.file("shapes.gpkg"));
    // The three values are the integrity result, the application id and the row count, in the
    // order the script prints them.
    EXPECT_EQ(result.output, "ok 1196444487 3000\n");
}
