#pragma once

// Shared plumbing of the image kernels: choosing the per-type instance of a kernel from a DataType code, the
// size of the thread team a kernel's parallel region runs with, and the sample rules the per-type kernels
// share (set samples, full values, conversions of computed values back to an element type).

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <omp.h>

#include "core/data_type.h"
#include "core/omp_toggle.h"

namespace image_kernels {

// Tag that carries an element type into a generic lambda: `[&](auto tag) { using T = typename
// decltype(tag)::type; ... }`.
template <class T> using ElementTag = std::type_identity<T>;

// Calls `f` with the tag of the element type of `type`; every code without an element type goes to
// throwUnsupportedDataType.
template <class F> decltype(auto) dispatchAllTypes(DataType type, F&& f) {
    switch (type) {
    case DT_INT8: return f(ElementTag<int8_t>{});
    case DT_UINT8: return f(ElementTag<uint8_t>{});
    case DT_INT16: return f(ElementTag<int16_t>{});
    case DT_UINT16: return f(ElementTag<uint16_t>{});
    case DT_FLOAT16: return f(ElementTag<half>{});
    case DT_INT32: return f(ElementTag<int32_t>{});
    case DT_UINT32: return f(ElementTag<uint32_t>{});
    case DT_FLOAT32: return f(ElementTag<float>{});
    case DT_INT64: return f(ElementTag<int64_t>{});
    case DT_UINT64: return f(ElementTag<uint64_t>{});
    case DT_FLOAT64: return f(ElementTag<double>{});
    default: throwUnsupportedDataType(type);
    }
}

// Work below this many samples runs on the calling thread: waking a team costs more than it saves, and on a
// busy machine far more. Results never depend on the team size.
inline constexpr uint64_t kMinParallelWork = uint64_t(1) << 15;

// The team of a kernel's parallel region over `work` samples: the default team while this thread's OpenMP
// switch is on, the calling thread alone when it is off or the work is small (kernels that do not state
// their work get the team whenever the switch is on).
inline int teamSize(uint64_t work = kMinParallelWork) {
    return OMPToggle::use_omp_ && work >= kMinParallelWork ? omp_get_max_threads() : 1;
}

// The same for regions that run with the default team whatever the thread's switch says.
inline int defaultTeamSize(uint64_t work) {
    return work >= kMinParallelWork ? omp_get_max_threads() : 1;
}

// The first row and the row count of thread t of n when `rows` rows are split into contiguous blocks, the
// first rows % n threads taking one row more.
inline void rowBlock(uint64_t rows, int t, int n, uint64_t& first, uint64_t& count) {
    const uint64_t q = rows / uint64_t(n);
    const uint64_t r = rows % uint64_t(n);
    const uint64_t ut = uint64_t(t);
    count = q + (ut < r ? 1 : 0);
    first = ut * q + (ut < r ? ut : r);
}

// The value that marks a sample as fully opaque or fully covered: the largest value of an integer type,
// 1 for the floating-point types.
template <class T> inline T fullValue() {
    if constexpr (std::is_integral_v<T>)
        return std::numeric_limits<T>::max();
    else
        return T(1.0f);
}

// The full scale of an element type as the photometric kernels see it: 1 for the floating-point types, the
// largest value of the 8- to 32-bit integers, and 2^63 and 2^64 (as doubles) for the 64-bit ones.
template <class T> constexpr double fullScale() {
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, half>)
        return 1.0;
    else if constexpr (std::is_same_v<T, int64_t>)
        return 9223372036854775808.0;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return 18446744073709551616.0;
    else
        return double(std::numeric_limits<T>::max());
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

}  // namespace image_kernels
