#pragma once

// The one place where the server program reaches its stored session. Everything that needs the persistence
// layer (opening and locking the database, the schema, loading the stored state, its size, deleting old
// logs) goes through these functions, so that the program is wired to the store in one file.

#include <cstdint>
#include <functional>
#include <string>

#include "network/server_database.h"

namespace network {

class Scheduler;

// Opens the database of `url` for the scheduler and takes the lock that keeps a second server off it;
// `clear` drops the stored tables first. Throws std::runtime_error ("Unsupported database URL", "Can't lock
// database", a backend's error) when the database cannot be used.
void openServerDatabase(Scheduler& scheduler, const std::string& url, bool clear);
// Runs `body` (batch creation and import, result submission) as one transaction of the scheduler's
// database; without a database it just runs. A failure rolls the transaction back and is passed on.
void runInTransaction(Scheduler& scheduler, const std::function<void()>& body);
// The size in bytes of the stored tables; 0 without a database or when the backend cannot tell.
std::uint64_t serverDatabaseSize(Scheduler& scheduler);
// Deletes stored logs and errors older than `days` days.
void cleanupServerDatabase(Scheduler& scheduler, std::int32_t days);

// A table prefix may hold letters, digits and "_" only, since it becomes part of every table name.
bool isValidTablePrefix(const std::string& prefix);

}  // namespace network
