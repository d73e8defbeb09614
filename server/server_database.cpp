// The server program's seam to its persistence: the network library's store keeps the session (schema,
// loading after a restart, write-through of every change, logs and their clean-up); this file opens it with
// the program's messages and answers the program's size and clean-up requests.

#include "server/server_database.h"

#include <sqlite3.h>

#include <functional>
#include <stdexcept>

#include "network/database_backend.h"
#include "network/scheduler.h"
#include "network/server_database.h"

namespace network {

void openServerDatabase(Scheduler& scheduler, const std::string& url, bool clear) {
    if (!isValidTablePrefix(scheduler.tablePrefix()))
        throw std::runtime_error("Invalid table prefix: " + scheduler.tablePrefix());
    try {
        openAndLoad(scheduler, url, clear);
    } catch (const DatabaseBackend::error& error) {
        // Another server holds the file: say so, rather than pass on SQLite's busy code.
        DatabaseBackend* backend = scheduler.backend();
        if (backend && backend->kind() == DatabaseBackend::Sqlite &&
            (error.code == SQLITE_BUSY || error.code == SQLITE_LOCKED))
            throw std::runtime_error("Can't lock database");
        throw;
    }
}

void runInTransaction(Scheduler&, const std::function<void()>& body) {
    // The store writes each change in a transaction of its own, taken inside the model's locks; one held
    // around a model operation would order the locks the other way round.
    body();
}

std::uint64_t serverDatabaseSize(Scheduler& scheduler) {
    const std::int64_t size = databaseSize(scheduler);
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

void cleanupServerDatabase(Scheduler& scheduler, std::int32_t days) { cleanupDatabase(scheduler, days); }

bool isValidTablePrefix(const std::string& prefix) {
    for (char c : prefix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return prefix.size() <= 32;
}

}  // namespace network
