/*
 * Gives each thread at most one open transaction per scheduler. The constructor locks the
 * scheduler's database mutex and begins, unless this thread already holds a transaction there; the
 * destructor rolls back what was not committed and then unlocks. An object must be destroyed on
 * the thread that made it, because the held list is per thread.
 */
#include "network/database_transaction.h"

#include <algorithm>
#include <iostream>
#include <vector>
#include <stdexcept>

#include "core/osyncstream.h"
#include "network/scheduler.h"

namespace network {

namespace {

Scheduler* checked(Scheduler* scheduler) {
    if (!scheduler)
        throw std::runtime_error("Can't begin transaction: Null database");
    return scheduler;
}

// The schedulers whose transaction this thread holds.
thread_local std::vector<Scheduler*> held;

}  // namespace

DatabaseTransaction::DatabaseTransaction(Scheduler* scheduler)
    : mutex_(&checked(scheduler)->databaseMutex()), scheduler_(scheduler) {
    // Locking the non-recursive mutex twice on one thread would deadlock, so a nested transaction
    // only marks itself joined.
    if (std::find(held.begin(), held.end(), scheduler) != held.end()) {
        joined_ = true;
        return;
    }
    mutex_->lock();
    try {
        scheduler_->beginTransaction();
    } catch (...) {
        mutex_->unlock();
        throw;
    }
    held.push_back(scheduler);
}

DatabaseTransaction::~DatabaseTransaction() {
    if (joined_)
        return;
    held.erase(std::find(held.begin(), held.end(), scheduler_));
    if (!committed_) {
        try {
            scheduler_->rollbackTransaction();
        } catch (const std::exception& failure) {
            // Nothing can be passed on from here; the backend has ended the transaction either way.
            osyncstream(std::cerr) << failure.what() << "\n";
        }
    }
    mutex_->unlock();
}

void DatabaseTransaction::commit() {
    if (committed_ || joined_)
        return;
    // If this throws, committed_ stays false and the destructor rolls back.
    scheduler_->commitTransaction();
    committed_ = true;
}

}  // namespace network
