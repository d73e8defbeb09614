#pragma once

// Typed reads of JSON members that come from peers. A member that is missing or null gives the default; a
// member of a type that cannot be converted throws std::runtime_error naming the key, so that a hostile or
// broken message fails its own request instead of reaching the JSON library's assertions. Reading a member
// of something that is not an object gives the default too.

#include <cstdint>
#include <string>

#include <jsoncpp/json/value.h>

namespace network {

// The member, or a null value when `object` is not an object or lacks it.
const Json::Value& jsonField(const Json::Value& object, const char* key);

std::string readString(const Json::Value& object, const char* key, const std::string& fallback = std::string());
bool readBool(const Json::Value& object, const char* key, bool fallback = false);
std::int32_t readInt(const Json::Value& object, const char* key, std::int32_t fallback = 0);
std::uint32_t readUInt(const Json::Value& object, const char* key, std::uint32_t fallback = 0);
std::int64_t readInt64(const Json::Value& object, const char* key, std::int64_t fallback = 0);
std::uint64_t readUInt64(const Json::Value& object, const char* key, std::uint64_t fallback = 0);
double readDouble(const Json::Value& object, const char* key, double fallback = 0);

// The same conversions for a value on its own; `what` names it in the error message.
std::string toString(const Json::Value& value, const char* what);
std::uint32_t toUInt(const Json::Value& value, const char* what);
std::uint64_t toUInt64(const Json::Value& value, const char* what);

}  // namespace network
