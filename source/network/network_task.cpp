/*
 * Converts task records to JSON and back. taskToJson writes the current key names only, while the
 * two readers also accept the older layout when `currentNames` is false. Both readers finish by
 * filling in a missing work item count from the targets, so code that uses the record finds the
 * count in one place.
 */
#include "network/network_task.h"

#include "network/json_fields.h"

namespace network {

namespace {

// Anything but an array gives an empty list. Each target is copied as it stands, whatever its JSON
// type.
std::vector<Json::Value> readTargets(const Json::Value& value) {
    std::vector<Json::Value> targets;
    if (!value.isArray())
        return targets;
    targets.reserve(value.size());
    for (const Json::Value& target : value)
        targets.push_back(target);
    return targets;
}

}  // namespace

Json::Value taskToJson(const NetworkTask& task) {
    Json::Value out(Json::objectValue);
    if (!task.name.empty())
        out["name"] = task.name;
    if (!task.title.empty())
        out["title"] = task.title;
    if (!task.params.isNull())
        out["params"] = task.params;
    if (!task.params_text.empty())
        out["params_text"] = task.params_text;
    // The "subtask" object comes into being with the first assignment, so it is absent when both
    // name and parameters are empty.
    if (!task.subtask_name.empty())
        out["subtask"]["name"] = task.subtask_name;
    if (!task.subtask_params.isNull())
        out["subtask"]["params"] = task.subtask_params;
    if (!task.targets.empty()) {
        Json::Value& targets = out["targets"] = Json::Value(Json::arrayValue);
        for (const Json::Value& target : task.targets)
            targets.append(target);
    }
    // A count of 0 is left out, and the readers then derive it: a task with three targets and no
    // count comes back with 3.
    if (task.workitem_count != 0)
        out["workitem_count"] = Json::UInt64(task.workitem_count);
    // A NaN compares unequal to 0 and is written, as it stands.
    if (task.duration_ratio != 0)
        out["duration_ratio"] = task.duration_ratio;
    if (task.gpu_support)
        out["gpu_support"] = true;
    if (task.run_on_abort)
        out["run_on_abort"] = true;
    if (task.continue_on_error)
        out["continue_on_error"] = true;
    if (task.overlap_count != 0)
        out["overlap_count"] = Json::UInt64(task.overlap_count);
    return out;
}

// Reads a whole task. In the older layout, title, parameter text, ratio, overlap and sub-task are
// not looked up and keep their defaults.
NetworkTask taskFromJson(const Json::Value& value, bool currentNames) {
    NetworkTask task;
    task.name = readString(value, "name");
    task.params = jsonField(value, "params");
    task.gpu_support = readBool(value, currentNames ? "gpu_support" : "supports_gpu");
    if (currentNames) {
        task.title = readString(value, "title");
        task.params_text = readString(value, "params_text");
        task.targets = readTargets(jsonField(value, "targets"));
        task.workitem_count = readUInt64(value, "workitem_count");
        task.duration_ratio = readDouble(value, "duration_ratio");
        task.run_on_abort = readBool(value, "run_on_abort");
        task.continue_on_error = readBool(value, "continue_on_error");
        task.overlap_count = readUInt64(value, "overlap_count");
        const Json::Value& subtask = jsonField(value, "subtask");
        task.subtask_name = readString(subtask, "name");
        task.subtask_params = jsonField(subtask, "params");
    } else {
        if (value.isObject() && value.isMember("chunks"))
            task.targets = readTargets(value["chunks"]);
        // Read second, so "frames" replaces the list from "chunks" when a message has both.
        if (value.isObject() && value.isMember("frames"))
            task.targets = readTargets(value["frames"]);
        task.continue_on_error = true;
    }
    // A count that was given wins, even if it differs from the number of targets.
    if (task.workitem_count == 0)
        task.workitem_count = task.targets.size();
    return task;
}

// Differs from taskFromJson in more than key names: for older peers "name" and "params" fill the
// sub-task fields and leave the task's own name and parameters empty. Title and parameter text are
// not read in either layout.
NetworkTask subtaskFromJson(const Json::Value& value, bool currentNames) {
    NetworkTask task;
    if (currentNames) {
        task.name = readString(value, "name");
        task.params = jsonField(value, "params");
        if (value.isObject() && value.isMember("subtask")) {
            const Json::Value& subtask = value["subtask"];
            task.subtask_name = readString(subtask, "name");
            task.subtask_params = jsonField(subtask, "params");
        }
        task.overlap_count = readUInt64(value, "overlap_count");
        task.workitem_count = readUInt64(value, "workitem_count");
    } else {
        task.subtask_name = readString(value, "name");
        task.subtask_params = jsonField(value, "params");
        // The older key for the count is "size", as "duration" below is for the ratio.
        task.workitem_count = readUInt64(value, "size");
    }
    task.duration_ratio = readDouble(value, currentNames ? "duration_ratio" : "duration");
    task.gpu_support = readBool(value, currentNames ? "gpu_support" : "supports_gpu");
    task.run_on_abort = readBool(value, "run_on_abort");
    // Read in both layouts, whereas taskFromJson sets this flag to true for older peers. The
    // targets, too, have the same key here in both.
    task.continue_on_error = readBool(value, "continue_on_error");
    task.targets = readTargets(jsonField(value, "targets"));
    if (task.workitem_count == 0)
        task.workitem_count = task.targets.size();
    return task;
}

}  // namespace network
