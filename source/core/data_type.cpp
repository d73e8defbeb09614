/*
 * Describes the element types through one constant table indexed by the DataType code. The
 * DataTypeInfo constructor checks the code and copies its row, and throwUnsupportedDataType uses
 * that descriptor to name the type in its message.
 */
#include "core/data_type.h"

#include <cfloat>
#include <stdexcept>
#include <string>

namespace {

struct Row {
    uint64_t size;
    double min;
    double max;
    bool is_integer;
    const char* name;
    const char* short_name;
};

// The position of a row is its DataType code, so the order must match the enum: code 5 picks the
// float16 row.
const Row rows[] = {
    {0, 0.0, 0.0, false, "undefined", "undefined"},
    {1, -128.0, 127.0, true, "int8", "8i"},
    {1, 0.0, 255.0, true, "uint8", "8u"},
    {2, -32768.0, 32767.0, true, "int16", "16i"},
    {2, 0.0, 65535.0, true, "uint16", "16u"},
    {2, 5.96046448e-08, 65504.0, false, "float16", "16f"},
    {4, -2147483648.0, 2147483647.0, true, "int32", "32i"},
    {4, 0.0, 4294967295.0, true, "uint32", "32u"},
    {4, FLT_MIN, FLT_MAX, false, "float32", "32f"},
    // 2^63 and 2^64: the nearest doubles to the exact integer limits.
    {8, -9223372036854775808.0, 9223372036854775808.0, true, "int64", "64i"},
    {8, 0.0, 18446744073709551616.0, true, "uint64", "64u"},
    {8, DBL_MIN, DBL_MAX, false, "float64", "64f"},
};

}  // namespace

DataTypeInfo::DataTypeInfo(DataType code)
    : type(code), size(0), min(0.0), max(0.0), is_integer(false), name("undefined"), short_name("undefined") {
    const int32_t value = static_cast<int32_t>(code);
    // Must come before the lookup; 11 is the index of the last row, so a new type has to raise it.
    if (value < 0 || value > 11) throw std::runtime_error("Incorrect data type (" + std::to_string(value) + ")");
    const Row& row = rows[value];
    size = row.size;
    min = row.min;
    max = row.max;
    is_integer = row.is_integer;
    name = row.name;
    short_name = row.short_name;
}

void throwUnsupportedDataType(DataType type) {
    // For a code outside the table the constructor throws first, and the caller sees "Incorrect
    // data type" instead.
    throw std::runtime_error(std::string("Unsupported data type: ") + DataTypeInfo(type).short_name);
}
