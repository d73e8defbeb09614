#include "core/data_type.h"

#include <cfloat>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

struct Expected {
    int code;
    const char* name;
    const char* short_name;
    uint64_t size;
    bool is_integer;
    double min;
    double max;
};

TEST(DataType, TableOfAllCodes) {
    const Expected table[] = {
        {0, "undefined", "undefined", 0, false, 0, 0},
        {1, "int8", "8i", 1, true, -128, 127},
        {2, "uint8", "8u", 1, true, 0, 255},
        {3, "int16", "16i", 2, true, -32768, 32767},
        {4, "uint16", "16u", 2, true, 0, 65535},
        {5, "float16", "16f", 2, false, 5.96046448e-08, 65504},
        {6, "int32", "32i", 4, true, -2147483648.0, 2147483647.0},
        {7, "uint32", "32u", 4, true, 0, 4294967295.0},
        {8, "float32", "32f", 4, false, 1.1754943508222875e-38, 3.4028234663852886e+38},
        {9, "int64", "64i", 8, true, -9223372036854775808.0, 9223372036854775808.0},
        {10, "uint64", "64u", 8, true, 0, 1.8446744073709552e+19},
        {11, "float64", "64f", 8, false, 2.2250738585072014e-308, 1.7976931348623157e+308},
    };
    for (const Expected& row : table) {
        DataTypeInfo info(static_cast<DataType>(row.code));
        SCOPED_TRACE(row.name);
        EXPECT_EQ(info.type, row.code);
        EXPECT_STREQ(info.name, row.name);
        EXPECT_STREQ(info.short_name, row.short_name);
        EXPECT_EQ(info.size, row.size);
        EXPECT_EQ(info.is_integer, row.is_integer);
        EXPECT_EQ(info.min, row.min);
        EXPECT_EQ(info.max, row.max);
    }
    // float16's minimum is the smallest subnormal half, not the smallest normal one.
    EXPECT_EQ(DataTypeInfo(DT_FLOAT16).min, 5.96046448e-08);
    EXPECT_EQ(DataTypeInfo(DT_FLOAT32).min, FLT_MIN);
}

TEST(DataType, CodesOutsideTheTableThrow) {
    for (int code : {12, -1, 1000}) {
        try {
            DataTypeInfo info(static_cast<DataType>(code));
            FAIL() << code;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Incorrect data type (" + std::to_string(code) + ")");
        }
    }
}

TEST(DataType, UnsupportedTypeNamesTheShortName) {
    try {
        throwUnsupportedDataType(DT_FLOAT16);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported data type: 16f");
    }
    static_assert(data_type_of_v<half> == DT_FLOAT16);
    static_assert(data_type_of_v<uint64_t> == DT_UINT64);
}

}  // namespace
