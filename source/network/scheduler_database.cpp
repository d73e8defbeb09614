// The scheduler's persistence members and statement helpers. Without an open database every operation here
// executes nothing: queries give no rows and counts and ids are 0, so the model runs the same with or without
// one. The rows themselves are written by the server database layer.

#include <iostream>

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

void Scheduler::dbInsertBatch(Batch&) {}
void Scheduler::dbInsertTask(Task&) {}
void Scheduler::dbInsertQueue(const JobQueue&) {}
void Scheduler::dbInsertQueueAt(std::uint32_t, std::size_t, const JobQueue&) {}
void Scheduler::dbInsertRegion(std::uint32_t, std::uint64_t, const JobQueue::ParallelRegion&) {}
void Scheduler::dbInsertRegionsAt(std::uint32_t, std::uint64_t,
                                  const std::vector<std::shared_ptr<JobQueue::ParallelRegion>>&) {}
void Scheduler::dbUpdateRegion(std::uint32_t, std::uint64_t, const JobQueue::ParallelRegion&) {}
void Scheduler::dbDeleteQueueRegions(std::uint32_t) {}
void Scheduler::dbDeleteQueue(std::uint32_t, std::uint32_t, std::size_t) {}
void Scheduler::dbDeleteTaskQueues(std::uint32_t) {}
void Scheduler::dbInsertWorker(Worker&) {}
void Scheduler::dbUpdateBatch(std::uint32_t, const BatchValues&, int) {}
void Scheduler::dbUpdateTask(std::uint32_t, const TaskValues&, int) {}
void Scheduler::dbUpdateQueue(std::uint32_t, const QueueValues&, int) {}
void Scheduler::dbUpdateWorker(std::int32_t, const WorkerValues&, int) {}
void Scheduler::dbAppendLog(std::int32_t, std::int32_t, const std::vector<OutputItem>&,
                            const std::vector<ResourceSample>&) {}
void Scheduler::dbAppendError(const ErrorLog::Item&) {}
std::int32_t Scheduler::dbMaxLogId(std::int32_t, std::int32_t) { return 0; }
std::int32_t Scheduler::dbMaxErrorId(std::int32_t, std::int32_t) { return 0; }
void Scheduler::dbReadLogs(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::vector<OutputItem>&,
                           std::vector<ResourceSample>&, std::int32_t) {}
void Scheduler::dbReadErrors(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                             std::vector<std::shared_ptr<ErrorLog::Item>>&, std::int32_t) {}

}  // namespace network
