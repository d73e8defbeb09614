#pragma once

// Medians of small sample sets and rank selection in linear time, without sorting: the elements given are
// reordered in place. Integers compare by their signedness, floating types as floating point and float16 by
// its float value (the selected half is returned unchanged). NaNs are not ordered: they never trigger an
// exchange, so which value a set holding them yields is not fixed, but the selection always ends.

#include <cstdint>

#include "core/data_type.h"

namespace rank_detail {

template <class T> inline bool greater(T a, T b) {
    if constexpr (std::is_same_v<T, half>)
        return float(a) > float(b);
    else
        return a > b;
}

// Compare-exchange: afterwards the element at i is not greater than the one at j.
template <class T> inline void order(T* v, int i, int j) {
    if (greater(v[i], v[j])) {
        const T t = v[i];
        v[i] = v[j];
        v[j] = t;
    }
}

}  // namespace rank_detail

// The value of rank `rank` (0 = smallest) among the `count` elements first[0], first[stride], ...; the
// element at position `rank` holds it on return, those before it are not greater and those after it not
// smaller. Elements between the strided positions are never touched. A count of 0 returns 0.
template <class T> T selectRank(T* first, uint64_t count, uint64_t rank, uint64_t stride);

// The exact median of the first n' samples, n' the largest odd number not above n (for an even n the last
// sample is left out); 0 for n = 0.
template <class T> inline T medianOfSamples(T* v, uint64_t n) {
    using rank_detail::order;
    if (n == 0)
        return T(0);
    const uint64_t m = (n + 1) / 2;
    switch (m) {
    case 1:
        return v[0];
    case 2:
        order(v, 0, 1), order(v, 1, 2), order(v, 0, 1);
        return v[1];
    case 3:
        order(v, 0, 1), order(v, 3, 4), order(v, 0, 3), order(v, 1, 4), order(v, 1, 2), order(v, 2, 3),
            order(v, 1, 2);
        return v[2];
    case 4:
        order(v, 0, 5), order(v, 0, 3), order(v, 1, 6), order(v, 2, 4), order(v, 0, 1), order(v, 3, 5),
            order(v, 2, 6), order(v, 2, 3), order(v, 3, 6), order(v, 4, 5), order(v, 1, 4), order(v, 1, 3),
            order(v, 3, 4);
        return v[3];
    case 5:
        order(v, 1, 2), order(v, 4, 5), order(v, 7, 8), order(v, 0, 1), order(v, 3, 4), order(v, 6, 7),
            order(v, 1, 2), order(v, 4, 5), order(v, 7, 8), order(v, 0, 3), order(v, 5, 8), order(v, 4, 7),
            order(v, 3, 6), order(v, 1, 4), order(v, 2, 5), order(v, 4, 7), order(v, 4, 2), order(v, 6, 4),
            order(v, 4, 2);
        return v[4];
    default:
        return selectRank(v, 2 * m - 1, m - 1, 1);
    }
}
