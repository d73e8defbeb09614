#pragma once

// The JSON form of task parameter maps in network records and scripts, for a task given by name (the task's
// own parameter kinds decide how values are read back, since the JSON carries no kinds). A built-in codec
// serves until another one is installed.

#include <memory>
#include <string>

#include <jsoncpp/json/value.h>

#include "core/param_map.h"
#include "image/metadata/meta_data.h"

class TaskParamsJsonCodec {
public:
    virtual ~TaskParamsJsonCodec() = default;
    virtual Json::Value toJson(const std::string& taskName, const ParamMap& map) const = 0;
    // Members that do not convert to the task's parameter kinds are left out.
    virtual ParamMap fromJson(const std::string& taskName, const Json::Value& json) const = 0;
};

// The installed codec, else the built-in one.
std::shared_ptr<const TaskParamsJsonCodec> taskParamsJsonCodec();
void setTaskParamsJsonCodec(std::shared_ptr<const TaskParamsJsonCodec> codec);

// The built-in forms. A map encodes as an object in name order (null when empty); integer arrays as runs
// ([[1,3],7] for 1, 2, 3, 7). Decoding takes each member's kind from the task's default parameter set and
// skips, with a line on the standard output, a member that does not fit it.
Json::Value variantToJson(const Variant& value);
Json::Value encodeTaskParamsJson(const ParamMap& map);
ParamMap decodeTaskParamsJson(const std::string& taskName, const Json::Value& json);
Json::Value metaToJson(const MetaData& meta);
MetaData metaFromJson(const Json::Value& json);
