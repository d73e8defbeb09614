#pragma once

// Element types of images, rasters, GPU buffers and typed arrays. The codes are stored in files and sent
// over the network: they never change.

#include <cstdint>

#include <Imath/half.h>

using half = Imath::half;

enum DataType : int32_t {
    DT_UNDEFINED = 0,
    DT_INT8 = 1,
    DT_UINT8 = 2,
    DT_INT16 = 3,
    DT_UINT16 = 4,
    DT_FLOAT16 = 5,
    DT_INT32 = 6,
    DT_UINT32 = 7,
    DT_FLOAT32 = 8,
    DT_INT64 = 9,
    DT_UINT64 = 10,
    DT_FLOAT64 = 11,
};

// The descriptor of one element type. For floating-point types `min` is the smallest positive value
// (subnormal for float16, normal for float32 and float64); the most negative value is -max.
struct DataTypeInfo {
    // Throws std::runtime_error "Incorrect data type (<code>)" for a code outside 0..11.
    explicit DataTypeInfo(DataType code);

    DataType type;
    uint64_t size;
    double min;
    double max;
    bool is_integer;
    const char* name;
    const char* short_name;
};

// Throws std::runtime_error "Unsupported data type: " followed by the type's short name; per-type
// dispatchers call it for every code they have no instance for.
[[noreturn]] void throwUnsupportedDataType(DataType type);

// The DataType of a C++ element type.
template <class T> struct data_type_of;
template <> struct data_type_of<int8_t> { static constexpr DataType value = DT_INT8; };
template <> struct data_type_of<uint8_t> { static constexpr DataType value = DT_UINT8; };
template <> struct data_type_of<int16_t> { static constexpr DataType value = DT_INT16; };
template <> struct data_type_of<uint16_t> { static constexpr DataType value = DT_UINT16; };
template <> struct data_type_of<half> { static constexpr DataType value = DT_FLOAT16; };
template <> struct data_type_of<int32_t> { static constexpr DataType value = DT_INT32; };
template <> struct data_type_of<uint32_t> { static constexpr DataType value = DT_UINT32; };
template <> struct data_type_of<float> { static constexpr DataType value = DT_FLOAT32; };
template <> struct data_type_of<int64_t> { static constexpr DataType value = DT_INT64; };
template <> struct data_type_of<uint64_t> { static constexpr DataType value = DT_UINT64; };
template <> struct data_type_of<double> { static constexpr DataType value = DT_FLOAT64; };

template <class T> inline constexpr DataType data_type_of_v = data_type_of<T>::value;

// Applies the macro M to each of the eleven element types, in code order; used to instantiate the per-type
// kernels once each.
#define CORVANTIS_FOR_EACH_ELEMENT_TYPE(M) \
    M(int8_t) M(uint8_t) M(int16_t) M(uint16_t) M(half) M(int32_t) M(uint32_t) M(float) M(int64_t) M(uint64_t) M(double)
