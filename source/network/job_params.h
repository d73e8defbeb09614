#pragma once

// One job as a worker receives it in a "run" command: shared between the worker's command loop, its job
// thread and the job runner, which may raise the memory figure and add sub-task records for the batch.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

#include "core/timer.h"
#include "network/error_log.h"
#include "network/network_task.h"
#include "network/protocol_records.h"

namespace network {

struct JobParams {
    std::string path;  // project path relative to the shared storage root
    Json::Value target;
    std::string task_name;
    Json::Value task_params;
    std::string subtask_name;
    std::uint64_t workitem_index = 0;
    std::uint64_t workitem_count = 0;
    Json::Value subtask_params;
    double processing_time = 0;  // seconds already spent on this work by earlier jobs
    MemoryUsage memory_usage;
    Timer timer;  // started when the job was made
    std::shared_ptr<ErrorLog::Item> error;
    std::vector<NetworkTask> tasks;  // sub-tasks the job adds to its batch
};

}  // namespace network
