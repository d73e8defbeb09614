#pragma once

// The server's state database: the schema and its version, the database lock and size, SQLite URLs, the
// text forms of stored console and resource logs, the cleanup of old logs, and the loading of the stored
// state into a scheduler. The row writes themselves are members of the scheduler.

#include <cstdint>
#include <string>
#include <vector>

#include "network/job_queue.h"
#include "network/protocol_records.h"

namespace network {

class Scheduler;

constexpr int kSchemaVersion = 10002;
// The most rows one log or error read delivers, whatever a client asks for.
constexpr std::int32_t kMaxReadRows = 10000;

// Table prefixes are spliced into statements, so only letters, digits and "_" pass; anything else throws
// std::runtime_error "Invalid table prefix: <prefix>".
void checkTablePrefix(const std::string& prefix);
// The prefixed table name; checks the prefix.
std::string tableName(const Scheduler& scheduler, const char* base);

// Makes sure the eight tables exist with the current version; `clear` rebuilds them empty. A database that
// holds tables of this schema but no version row is refused ("Not a server database") unless `clear` is set.
void createSchema(Scheduler& scheduler, bool clear);
// Status polls select logs and errors by task and worker; these indexes keep that from scanning the
// tables. They leave rows and version as they are.
void createLogIndexes(Scheduler& scheduler);
// -1 when there is no version row.
std::int32_t readSchemaVersion(Scheduler& scheduler);
void lockDatabase(Scheduler& scheduler);
// The lock name of a server's database ("db_lock" after the table prefix) as the signed 64-bit key of an
// advisory lock.
std::int64_t databaseLockKey(const std::string& tablePrefix);
std::int64_t databaseSize(Scheduler& scheduler);
std::string makeSqliteUrl(const std::string& path, const std::string& options);
// Deletes log and error rows older than `days` days.
void cleanupDatabase(Scheduler& scheduler, std::int32_t days);

// Fills an empty scheduler from its open database. Every row is checked before anything is added; a bad row
// throws std::runtime_error naming the table and the row, and leaves the database as it was.
void loadState(Scheduler& scheduler, bool clear);
// openDatabase, lockDatabase and loadState.
void openAndLoad(Scheduler& scheduler, const std::string& url, bool clear);

std::string formatConsoleLog(const std::vector<OutputItem>& items);
void parseConsoleLog(const std::string& text, std::vector<OutputItem>& items);
std::string formatResourceLog(const std::vector<ResourceSample>& samples);
void parseResourceLog(const std::string& text, std::vector<ResourceSample>& samples);
// One flag per item, 1 for completed, as runs "flag[:length]" separated by spaces.
std::string encodeItemFlags(const JobQueue::ParallelRegion& region);
// The flags of an items text; throws std::runtime_error "Invalid region items" for words that are not runs
// of 0 or 1, and for more than `limit` flags in all.
std::vector<int> decodeItemFlags(const std::string& text, std::uint64_t limit);

}  // namespace network
