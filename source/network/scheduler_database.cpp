// The scheduler's persistence members and statement helpers. Without an open database every operation here
// executes nothing: queries give no rows and counts and ids are 0, so the model runs the same with or without
// one. The rows themselves are written by the server database layer (server_database.cpp).

#include <iostream>
#include <limits>

#include "core/osyncstream.h"
#include "network/batch.h"
#include "network/scheduler.h"
#include "network/worker.h"

namespace network {

void Scheduler::raiseTaskIdCounter(std::uint32_t id) {
    std::int32_t current = next_task_id_.load();
    while (std::int64_t(id) >= std::int64_t(current) && !next_task_id_.compare_exchange_weak(current, std::int32_t(id + 1)))
        ;
}

void Scheduler::raiseQueueIdCounter(std::uint32_t id) {
    std::int32_t current = next_queue_id_.load();
    while (std::int64_t(id) >= std::int64_t(current) &&
           !next_queue_id_.compare_exchange_weak(current, std::int32_t(id + 1)))
        ;
}

namespace {

void raise(std::atomic<std::int32_t>& counter, std::int32_t id) {
    if (id == std::numeric_limits<std::int32_t>::max())
        return;
    std::int32_t current = counter.load();
    while (id >= current && !counter.compare_exchange_weak(current, id + 1))
        ;
}

}  // namespace

void Scheduler::raiseRegionIdCounter(std::int32_t id) { raise(next_region_id_, id); }
void Scheduler::raiseErrorIdCounter(std::int32_t id) { raise(next_error_id_, id); }
void Scheduler::raiseLogIdCounter(std::int32_t id) { raise(next_log_id_, id); }

DatabaseBackend* Scheduler::setBackend(std::unique_ptr<DatabaseBackend> backend) {
    closeDatabase();
    backend_ = std::move(backend);
    return backend_.get();
}

StatementHandle Scheduler::prepareStatement(const std::string& sql) {
    if (!backend_)
        return StatementHandle();
    StatementHandle handle(backend_.get(), backend_->createStatement());
    handle.prepare(sql);
    return handle;
}

bool Scheduler::execute(const std::string& sql, const DatabaseBackend::RowCallback& callback) {
    StatementHandle handle = prepareStatement(sql);
    if (handle.empty())
        return false;
    return handle.evaluate(callback);
}

std::vector<DatabaseRow> Scheduler::query(const std::string& sql) {
    StatementHandle handle = prepareStatement(sql);
    return handle.rows();
}

void Scheduler::beginTransaction() {
    if (backend_)
        backend_->begin();
}

void Scheduler::commitTransaction() {
    if (backend_)
        backend_->commit();
}

void Scheduler::rollbackTransaction() {
    if (backend_)
        backend_->rollback();
}

void Scheduler::closeDatabase() {
    if (!backend_)
        return;
    backend_->close();
    backend_.reset();
}

}  // namespace network
