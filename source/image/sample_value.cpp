/*
 * Reads or writes one sample whose element type is known only at run time, with double as the
 * common form. Each switch turns the type code into an instance of load or store, which does the
 * conversion.
 */
#include "image/sample_value.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

template <class T> double load(const void* p) {
    T v;
    // Copied bytewise because p is untyped and need not be aligned for T.
    std::memcpy(&v, p, sizeof(T));
    if constexpr (std::is_same_v<T, half>)
        return double(float(v));
    else
        return double(v);
}

// Narrow integer types are clamped first and then rounded with halves away from zero: in uint8,
// 300 stores 255, 2.5 stores 3 and -4 stores 0. Half goes through float.
template <class T> void store(void* p, double v) {
    T out;
    if constexpr (std::is_same_v<T, half>)
        out = half(float(v));
    else if constexpr (std::is_integral_v<T>)
        out = T(std::llround(std::clamp(v, double(std::numeric_limits<T>::lowest()), double(std::numeric_limits<T>::max()))));
    else
        out = T(v);
    std::memcpy(p, &out, sizeof(T));
}

}  // namespace

double sampleAsDouble(const void* p, DataType type) {
    switch (type) {
    case DT_INT8: return load<int8_t>(p);
    case DT_UINT8: return load<uint8_t>(p);
    case DT_INT16: return load<int16_t>(p);
    case DT_UINT16: return load<uint16_t>(p);
    case DT_FLOAT16: return load<half>(p);
    case DT_INT32: return load<int32_t>(p);
    case DT_UINT32: return load<uint32_t>(p);
    case DT_FLOAT32: return load<float>(p);
    case DT_INT64: return load<int64_t>(p);
    case DT_UINT64: return load<uint64_t>(p);
    case DT_FLOAT64: return load<double>(p);
    // No return follows, so this call has to leave by an exception.
    default: throwUnsupportedDataType(type);
    }
}

// p must have room for one element of `type`; an unsupported type is rejected before anything is
// written.
void storeSampleFromDouble(void* p, DataType type, double value) {
    switch (type) {
    case DT_INT8: store<int8_t>(p, value); break;
    case DT_UINT8: store<uint8_t>(p, value); break;
    case DT_INT16: store<int16_t>(p, value); break;
    case DT_UINT16: store<uint16_t>(p, value); break;
    case DT_FLOAT16: store<half>(p, value); break;
    case DT_INT32: store<int32_t>(p, value); break;
    case DT_UINT32: store<uint32_t>(p, value); break;
    case DT_FLOAT32: store<float>(p, value); break;
    case DT_INT64: store<int64_t>(p, value); break;
    case DT_UINT64: store<uint64_t>(p, value); break;
    case DT_FLOAT64: store<double>(p, value); break;
    default: throwUnsupportedDataType(type);
    }
}
