#pragma once

// The network form of one task of a batch, and of a sub-task that a finished job hands back to its batch.
// Submitters build these records, the server splits them into work items, and workers return new ones.

#include <cstdint>
#include <string>
#include <vector>

#include <jsoncpp/json/value.h>

struct NetworkTask {
    std::string name;
    std::string title;
    Json::Value params;
    std::string params_text;
    std::string subtask_name;
    Json::Value subtask_params;
    std::vector<Json::Value> targets;
    std::uint64_t workitem_count = 0;
    double duration_ratio = 0;
    bool gpu_support = false;
    bool run_on_abort = false;
    bool continue_on_error = false;
    std::uint64_t overlap_count = 0;
};

namespace network {

// Empty texts, null values, empty lists, zero counts and false flags are left out.
Json::Value taskToJson(const NetworkTask& task);
// `currentNames` selects the key names of peers of version 2.1 and later; older peers name targets "chunks"
// or "frames" and always continue on error. Members of a wrong type throw std::runtime_error.
NetworkTask taskFromJson(const Json::Value& value, bool currentNames);
// The form in which a job reports the sub-tasks it adds; older peers put the sub-task in "name"/"params".
NetworkTask subtaskFromJson(const Json::Value& value, bool currentNames);

}  // namespace network
