/*
 * Turns loosely typed JSON members into fixed C++ types for the network code, refusing what would
 * lose information in the integer reads. Each keyed read looks its member up through jsonField,
 * which yields null for an absent member or a non-object, and null then becomes the caller's
 * fallback. Other values go through type checks before the JSON library's own conversion runs, and
 * a value that passes none of them ends in invalidType, which throws with the key's name.
 */
#include "network/json_fields.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace network {

namespace {

// Marked noreturn so that the converters may end with this call and need no return value after it.
[[noreturn]] void invalidType(const char* what) {
    throw std::runtime_error(std::string("Invalid value of \"") + what + "\"");
}

// Integral doubles within [low, high] convert like integers; everything else is refused.
bool integralIn(double value, double low, double high) {
    // The finite test comes first because infinity equals its own floor. With bounds 0 and 10, 3.0
    // passes while 3.5 fails, as its floor is 3.
    return std::isfinite(value) && value == std::floor(value) && value >= low && value <= high;
}

}  // namespace

const Json::Value& jsonField(const Json::Value& object, const char* key) {
    // Static, so the returned reference stays valid after the call. A found member is instead
    // referenced inside the caller's object and lives only as long as that.
    static const Json::Value null;
    if (!object.isObject())
        return null;
    const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : null;
}

std::string toString(const Json::Value& value, const char* what) {
    if (value.isString())
        return value.asString();
    if (value.isNull())
        return std::string();
    if (value.isBool() || value.isNumeric())
        return value.asString();
    invalidType(what);
}

std::uint32_t toUInt(const Json::Value& value, const char* what) {
    if (value.isNull())
        return 0;
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isUInt())
        return value.asUInt();
    // Range is checked before the cast, since casting an out-of-range double is undefined:
    // 4294967296 throws here and does not wrap to 0.
    if (value.isDouble() && integralIn(value.asDouble(), 0, std::numeric_limits<std::uint32_t>::max()))
        return static_cast<std::uint32_t>(value.asDouble());
    invalidType(what);
}

std::uint64_t toUInt64(const Json::Value& value, const char* what) {
    if (value.isNull())
        return 0;
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isUInt64())
        return value.asUInt64();
    // 2^64 itself is not representable; the bound keeps the conversion defined.
    if (value.isDouble() && integralIn(value.asDouble(), 0, 18446744073709549568.0))
        return static_cast<std::uint64_t>(value.asDouble());
    invalidType(what);
}

std::string readString(const Json::Value& object, const char* key, const std::string& fallback) {
    const Json::Value& value = jsonField(object, key);
    // Null is tested here because toString would turn it into an empty string and lose the
    // fallback.
    return value.isNull() ? fallback : toString(value, key);
}

bool readBool(const Json::Value& object, const char* key, bool fallback) {
    const Json::Value& value = jsonField(object, key);
    if (value.isNull())
        return fallback;
    if (value.isBool())
        return value.asBool();
    // Any nonzero number counts as true, even 0.5; strings such as "true" are refused.
    if (value.isNumeric())
        return value.asDouble() != 0;
    invalidType(key);
}

std::int32_t readInt(const Json::Value& object, const char* key, std::int32_t fallback) {
    const Json::Value& value = jsonField(object, key);
    if (value.isNull())
        return fallback;
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isInt())
        return value.asInt();
    if (value.isDouble() && integralIn(value.asDouble(), std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(value.asDouble());
    invalidType(key);
}

std::uint32_t readUInt(const Json::Value& object, const char* key, std::uint32_t fallback) {
    const Json::Value& value = jsonField(object, key);
    return value.isNull() ? fallback : toUInt(value, key);
}

std::int64_t readInt64(const Json::Value& object, const char* key, std::int64_t fallback) {
    const Json::Value& value = jsonField(object, key);
    if (value.isNull())
        return fallback;
    if (value.isBool())
        return value.asBool() ? 1 : 0;
    if (value.isInt64())
        return value.asInt64();
    // The upper bound is 2^63 - 1024, the largest double below 2^63, which itself would not fit.
    if (value.isDouble() && integralIn(value.asDouble(), -9223372036854775808.0, 9223372036854774784.0))
        return static_cast<std::int64_t>(value.asDouble());
    invalidType(key);
}

std::uint64_t readUInt64(const Json::Value& object, const char* key, std::uint64_t fallback) {
    const Json::Value& value = jsonField(object, key);
    return value.isNull() ? fallback : toUInt64(value, key);
}

double readDouble(const Json::Value& object, const char* key, double fallback) {
    const Json::Value& value = jsonField(object, key);
    if (value.isNull())
        return fallback;
    // No range or integrality check applies; integers beyond 2^53 may be rounded.
    if (value.isNumeric() || value.isBool())
        return value.asDouble();
    invalidType(key);
}

}  // namespace network
