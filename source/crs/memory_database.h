#pragma once

// SQLite databases whose file is a byte buffer owned by the caller: GeoPackage data received as bytes, or
// built in memory to be stored as bytes. A small virtual file system registered under the name "memvfs"
// serves the one main database file from the buffer. The file name is a one-time ticket, written in
// lower-case hexadecimal, that stands for the buffer from the call until SQLite opens the file.
//
// Journals, write-ahead logs and shared memory cannot be made: writers switch the journal off first
// ("PRAGMA journal_mode = off;"). After the connection is closed the buffer holds exactly the bytes of the
// database file.

#include <string>
#include <vector>

struct sqlite3;

// The growable byte image of a database file.
using MemoryBuffer = std::vector<unsigned char>;

// The per-file object of the memory file system: SQLite's file base, then the caller's buffer.
struct MemoryFile;

// Registers the file system on first use, then opens a read-write connection on the buffer (created when
// empty). Returns SQLite's result code; the connection output is what SQLite leaves there, which the
// caller closes also on failure. The buffer must outlive the connection.
int openMemoryDatabase(MemoryBuffer& buffer, sqlite3** connection);
