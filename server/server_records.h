#pragma once

// The JSON records with which the control server answers clients: batch and worker summaries, lists and
// details, the server's version and status. Each writer takes the peer's generation: `current` selects the
// key names of clients of version 2.1 and later, otherwise the older names are written.

#include <cstdint>
#include <memory>

#include <jsoncpp/json/value.h>

#include "core/version_number.h"

namespace network {

class Batch;
class Scheduler;
class Worker;
struct BatchSnapshot;
struct TaskSnapshot;

// Task parameters go to clients with their secret members masked; the worker still gets them in "run".
Json::Value batchSummary(const BatchSnapshot& snapshot, Batch& batch, bool current);
Json::Value taskEntry(const TaskSnapshot& task, bool current);
// "revision" at its largest leaves the task list empty (the summary alone).
Json::Value batchInfo(Batch& batch, std::uint64_t revision, std::int32_t limit, bool current);
Json::Value batchList(Scheduler& scheduler, std::uint64_t revision, bool current);
Json::Value workerSummary(Worker& worker, bool current);
Json::Value workerInfo(Worker& worker, std::uint64_t revision, std::int32_t limit, bool current);
Json::Value workerList(Scheduler& scheduler, std::uint64_t revision, bool current);

// Seconds since 1970 of the control server's start go into "started_at".
Json::Value serverInfo(Scheduler& scheduler, std::int64_t startedAt, std::uint64_t databaseSize,
                       std::uint64_t revision, std::int32_t limit, bool current, bool withName);

}  // namespace network
