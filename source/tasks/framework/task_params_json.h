#pragma once

// The JSON form of task parameter maps in network records, for a task given by name (the task's own
// parameter kinds decide how composite values are read). The document serialization provides the codec; it
// is installed at start-up, and network records cannot be made or run without it.

#include <memory>
#include <string>

#include <jsoncpp/json/value.h>

#include "core/param_map.h"

class TaskParamsJsonCodec {
public:
    virtual ~TaskParamsJsonCodec() = default;
    virtual Json::Value toJson(const std::string& taskName, const ParamMap& map) const = 0;
    // Members that do not convert to the task's parameter kinds are left out.
    virtual ParamMap fromJson(const std::string& taskName, const Json::Value& json) const = 0;
};

// Throws std::runtime_error when none is installed.
std::shared_ptr<const TaskParamsJsonCodec> taskParamsJsonCodec();
void setTaskParamsJsonCodec(std::shared_ptr<const TaskParamsJsonCodec> codec);
