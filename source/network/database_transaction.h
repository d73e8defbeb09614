#pragma once

// A group of database writes that lands whole or not at all: constructing begins it, `commit` commits, and
// leaving the scope without a commit rolls back. One transaction per scheduler at a time.
//
// A transaction opened on a thread that already holds one on the same scheduler joins it: its commit and
// rollback are the outer one's. The database lock is the innermost lock of the server: a transaction may be opened while model locks are
// held, but model operations (which take those locks) must not be called while one is open.

#include <mutex>

namespace network {

class Scheduler;

class DatabaseTransaction {
public:
    // Throws std::runtime_error "Can't begin transaction: Null database" for a null scheduler.
    explicit DatabaseTransaction(Scheduler* scheduler);
    ~DatabaseTransaction();
    DatabaseTransaction(const DatabaseTransaction&) = delete;
    DatabaseTransaction& operator=(const DatabaseTransaction&) = delete;

    void commit();

private:
    std::mutex* mutex_;
    Scheduler* scheduler_;
    bool committed_ = false;
    bool joined_ = false;
};

}  // namespace network
