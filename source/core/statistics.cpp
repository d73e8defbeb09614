/*
 * Computes sums, extremes, rank-based percentiles and one-line text summaries of value vectors.
 * The summary builds on the minimum, maximum and percentile functions and adds a NaN count, while
 * a separate function lists the values themselves, shortened in the middle if there are too many.
 * Inputs are read only; percentile reorders a private copy. The templates are defined here and
 * instantiated at the end for a fixed list of element types, so a new type needs an entry there.
 */
#include "core/statistics.h"

#include "core/exceptions.h"

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <type_traits>

namespace {

// The standard trait is false for Imath::half, which therefore has to be named.
template <class T>
constexpr bool kFloating = std::is_floating_point_v<T> || std::is_same_v<T, Imath::half>;

// NaN is the one value that differs from itself. Integer types take the constant branch.
template <class T>
bool isNan(const T& value) {
    if constexpr (kFloating<T>)
        return !(value == value);
    else
        return false;
}

// Half values print as their float value; everything else through its own stream insertion (so 8-bit
// values appear as the character with that code).
template <class T>
void print(std::ostream& out, const T& value) {
    if constexpr (std::is_same_v<T, Imath::half>)
        out << static_cast<float>(value);
    else
        out << value;
}

}  // namespace

template <class T>
T vectorSum(const std::vector<T>& values) {
    T sum = T(0);
    // The addition may happen in a wider type and is cut back to T at each step, so small unsigned
    // types wrap: 200 + 100 gives 44 in 8 bits.
    for (const T& v : values) sum = static_cast<T>(sum + v);
    return sum;
}

template <class T>
T vectorMin(const std::vector<T>& values) {
    // An empty vector yields 0, which a caller cannot tell from a real minimum of 0.
    if (values.empty()) return T(0);
    T best = values.front();
    for (const T& v : values)
        if (v < best) best = v;
    return best;
}

template <class T>
T vectorMax(const std::vector<T>& values) {
    if (values.empty()) return T(0);
    T best = values.front();
    for (const T& v : values)
        if (v > best) best = v;
    return best;
}

template <class T>
T percentile(const std::vector<T>& values, int percent) {
    // The cast turns negative values into huge ones, so a single comparison rejects both ends: -1
    // becomes 4294967295.
    if (static_cast<unsigned>(percent) > 100u) throwAssertionError(234718497120046LL, 36);
    if (values.empty()) return T(0);
    std::vector<T> copy(values);
    const std::uint64_t n = copy.size();
    // The zero-based rank, rounded down, with no interpolation between neighbours. With 10 values,
    // 50 percent gives rank 5, the sixth smallest, and 100 percent gives 10, which is then lowered
    // to 9.
    std::uint64_t k = static_cast<std::uint64_t>(percent) * n / 100u;
    // 100 percent names the largest element, not the one past it.
    if (k >= n) k = n - 1;
    // NaNs do not order under less-than; put them behind all numbers so that the selection sees a
    // consistent order.
    const auto numbersEnd = std::partition(copy.begin(), copy.end(), [](const T& v) { return !isNan(v); });
    const std::uint64_t numbers = static_cast<std::uint64_t>(numbersEnd - copy.begin());
    // The rank counts NaNs as the largest values. With 6 numbers and 4 NaNs, 90 percent is rank 9
    // and returns NaN, while 50 percent is rank 5 and returns the largest number.
    if (k >= numbers) return copy[k];
    // Selection puts just the element of rank k in place, which costs less than a full sort. The
    // range stops before the NaNs, and k lies inside it after the test above.
    std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(k), numbersEnd);
    return copy[k];
}

// For an even count this is the upper of the two middle values, not their mean: 1, 2, 3, 4 gives
// rank 2, which is 3.
template <class T>
T median(const std::vector<T>& values) {
    return percentile(values, 50);
}

// An empty float vector prints as "0 values (min=0 10%=0 median=0 90%=0 max=0)". Each percentile
// call makes its own copy of the values.
template <class T>
std::string statisticsToString(const std::vector<T>& values) {
    const T minimum = vectorMin(values);
    const T p10 = percentile(values, 10);
    const T p50 = percentile(values, 50);
    const T p90 = percentile(values, 90);
    const T maximum = vectorMax(values);
    std::size_t nans = 0;
    for (const T& v : values)
        if (isNan(v)) ++nans;
    std::ostringstream out;
    out << values.size() << " values (min=";
    print(out, minimum);
    out << " 10%=";
    print(out, p10);
    out << " median=";
    print(out, p50);
    out << " 90%=";
    print(out, p90);
    out << " max=";
    print(out, maximum);
    if (nans != 0) out << " count(NaN)=" << nans;
    out << ")";
    return out.str();
}

// Copies the array into a vector first, so `values` must point to at least `count` readable
// elements.
template <class T>
std::string statisticsToString(const T* values, std::size_t count) {
    return statisticsToString(std::vector<T>(values, values + count));
}

template <class T>
std::string valuesToString(const std::vector<T>& values, std::size_t maxCount) {
    const std::size_t n = values.size();
    std::ostringstream out;
    out << n << " values: [";
    if (maxCount < n) {
        // An odd limit gives the extra place to the tail. Ten values with a limit of 5 show the
        // first 2, "..." and the last 3; a limit of 0 shows only "[...]".
        const std::size_t head = maxCount / 2;
        const std::size_t tail = maxCount - head;
        for (std::size_t i = 0; i < head; ++i) {
            print(out, values[i]);
            out << " ";
        }
        out << "...";
        for (std::size_t i = n - tail; i < n; ++i) {
            out << " ";
            print(out, values[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out << " ";
            print(out, values[i]);
        }
    }
    out << "]";
    return out.str();
}

#define CORVANTIS_STATISTICS_NUMERIC(T)                                         \
    template T vectorSum<T>(const std::vector<T>&);                             \
    template T vectorMin<T>(const std::vector<T>&);                             \
    template T vectorMax<T>(const std::vector<T>&);                             \
    template T percentile<T>(const std::vector<T>&, int);                       \
    template T median<T>(const std::vector<T>&);                                \
    template std::string statisticsToString<T>(const std::vector<T>&);          \
    template std::string statisticsToString<T>(const T*, std::size_t);          \
    template std::string valuesToString<T>(const std::vector<T>&, std::size_t);

// unsigned long and unsigned long long are distinct types even where their widths match, so both
// are listed. Strings get valuesToString alone, as the other templates need arithmetic values.
CORVANTIS_STATISTICS_NUMERIC(std::uint8_t)
CORVANTIS_STATISTICS_NUMERIC(std::uint16_t)
CORVANTIS_STATISTICS_NUMERIC(std::uint32_t)
CORVANTIS_STATISTICS_NUMERIC(std::int32_t)
CORVANTIS_STATISTICS_NUMERIC(unsigned long)
CORVANTIS_STATISTICS_NUMERIC(unsigned long long)
CORVANTIS_STATISTICS_NUMERIC(Imath::half)
CORVANTIS_STATISTICS_NUMERIC(float)
CORVANTIS_STATISTICS_NUMERIC(double)
template std::string valuesToString<std::string>(const std::vector<std::string>&, std::size_t);

#undef CORVANTIS_STATISTICS_NUMERIC
