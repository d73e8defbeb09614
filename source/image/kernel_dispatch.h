#pragma once

// Run-time choice of a kernel's element type: the `any_image` forms of the per-type kernels switch on the
// image's DataType and call the member for that type.
//
//     dispatchDataType(image.type, [&](auto tag) {
//         using T = typename decltype(tag)::type;
//         kernel(typed_image<T>(image));
//     });

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/data_type.h"

// Calls f with std::type_identity<T> for the element type of `type`. Undefined fails with "Unsupported
// data type: undefined", a code above 11 with "Incorrect data type (...)".
template <class F> decltype(auto) dispatchDataType(DataType type, F&& f) {
    switch (type) {
    case DT_INT8: return f(std::type_identity<int8_t>{});
    case DT_UINT8: return f(std::type_identity<uint8_t>{});
    case DT_INT16: return f(std::type_identity<int16_t>{});
    case DT_UINT16: return f(std::type_identity<uint16_t>{});
    case DT_FLOAT16: return f(std::type_identity<half>{});
    case DT_INT32: return f(std::type_identity<int32_t>{});
    case DT_UINT32: return f(std::type_identity<uint32_t>{});
    case DT_FLOAT32: return f(std::type_identity<float>{});
    case DT_INT64: return f(std::type_identity<int64_t>{});
    case DT_UINT64: return f(std::type_identity<uint64_t>{});
    case DT_FLOAT64: return f(std::type_identity<double>{});
    default: throwUnsupportedDataType(type);
    }
}

// The value that marks a sample as fully opaque or fully covered: the largest value of an integer type,
// 1 for the floating-point types.
template <class T> inline T fullValue() {
    if constexpr (std::is_integral_v<T>)
        return std::numeric_limits<T>::max();
    else
        return T(1.0f);
}

// A mask or alpha sample counts as set when it is not zero; for the floating-point types when it does not
// compare equal to 0, so -0 is unset and NaN is set.
template <class T> inline bool isSet(T v) {
    if constexpr (std::is_same_v<T, half>)
        return float(v) != 0.0f;
    else
        return v != T(0);
}

// A sample widened to double: exact up to 32 bits, 64-bit integers rounded to nearest, half through float.
template <class T> inline double toDouble(T v) {
    if constexpr (std::is_same_v<T, half>)
        return double(float(v));
    else
        return double(v);
}

// Integers: truncation toward zero, saturated at the type's limits (NaN gives 0), so that values outside
// the range never reach an undefined conversion. half: through the nearest float, then to the nearest
// half (ties to even, overflow to infinity). float: nearest float. double: as is.
template <class T> inline T truncateTo(double v) {
    if constexpr (std::is_same_v<T, half>) {
        return half(float(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return T(v);
    } else {
        if (std::isnan(v))
            return T(0);
        constexpr double lo = double(std::numeric_limits<T>::min());
        // 2^bits (unsigned) or 2^(bits-1) (signed): exactly representable, and the first value out of range.
        constexpr double hi = std::is_signed_v<T> ? -lo : 2.0 * (double(std::numeric_limits<T>::max() / 2) + 1.0);
        if (v <= lo)
            return std::numeric_limits<T>::min();
        if (v >= hi)
            return std::numeric_limits<T>::max();
        return T(v);
    }
}
