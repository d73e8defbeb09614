/*
 * Finds the sample of a given zero-based rank without sorting, by three-way partitioning around a
 * median of medians. Each round puts the median of each group of five into its first slot,
 * recurses on those slots with five times the stride to get the pivot, partitions the range and
 * keeps only the run that holds the rank. The work is done in place, so the caller's samples come
 * back reordered.
 */
#include "image/filters/rank_selection.h"

#include <utility>

namespace {

using rank_detail::greater;

template <class T> inline bool equal(T a, T b) {
    if constexpr (std::is_same_v<T, half>)
        return float(a) == float(b);
    else
        return a == b;
}

// Compare-exchange of strided positions i and j.
template <class T> inline void orderAt(T* base, uint64_t stride, uint64_t i, uint64_t j) {
    T& a = base[i * stride];
    T& b = base[j * stride];
    if (greater(a, b))
        std::swap(a, b);
}

}  // namespace

template <class T> T selectRank(T* first, uint64_t count, uint64_t rank, uint64_t stride) {
    if (count == 0)
        return T(0);
    T* start = first;
    for (;;) {
        if (count == 1)
            return start[0];
        auto at = [&](uint64_t i) -> T& { return start[i * stride]; };

        // Medians of groups of five (and of the tail) into each group's first slot.
        const uint64_t groups = count / 5;
        // The exchanges settle slot 0 only and do not sort the group: 5 4 3 2 1 ends as 3 2 1 4 5.
        for (uint64_t g = 0; g < groups; ++g) {
            T* group = start + g * 5 * stride;
            orderAt(group, stride, 1, 2), orderAt(group, stride, 3, 4), orderAt(group, stride, 0, 4);
            orderAt(group, stride, 1, 0), orderAt(group, stride, 0, 4), orderAt(group, stride, 2, 3);
            orderAt(group, stride, 2, 0), orderAt(group, stride, 0, 3);
        }
        const uint64_t tail = count % 5;
        T* tailStart = start + groups * 5 * stride;
        // A tail of 1 or 2 stays as it is, and a tail of 4 yields its lower median: 2 for 4 3 2 1.
        if (tail == 3) {
            orderAt(tailStart, stride, 0, 2), orderAt(tailStart, stride, 1, 0), orderAt(tailStart, stride, 0, 2);
        } else if (tail == 4) {
            orderAt(tailStart, stride, 2, 3), orderAt(tailStart, stride, 0, 2), orderAt(tailStart, stride, 1, 0);
            orderAt(tailStart, stride, 2, 3), orderAt(tailStart, stride, 0, 2);
        }
        const uint64_t leaders = groups + (tail ? 1 : 0);
        // For count = 12 the leaders sit at 0, 5 and 10, and rank 1 among them is the pivot.
        const T pivot = selectRank(start, leaders, (leaders - 1) / 2, stride * 5);

        // Three runs: less than the pivot, equal to it, greater.
        uint64_t less = 0, notGreater = 0;
        for (uint64_t i = 0; i < count; ++i) {
            // Copied because its slot may be overwritten before v is placed. With pivot 3, 3 5 3 1
            // becomes 3 3 5 1, then 1 3 3 5, with less = 1 and notGreater = 3.
            const T v = at(i);
            if (greater(pivot, v)) {
                at(i) = at(notGreater);
                at(notGreater) = at(less);
                at(less) = v;
                ++less;
                ++notGreater;
            } else if (equal(v, pivot)) {
                at(i) = at(notGreater);
                at(notGreater) = v;
                ++notGreater;
            }
        }
        if (rank == less)
            return pivot;
        if (rank < less) {
            count = less;
            continue;
        }
        // A NaN pivot equals nothing, not even itself: with no run to step over, stop rather than loop.
        if (rank < notGreater || notGreater == less)
            return pivot;
        // The rank is rebased to the greater run: in 1 3 3 5, rank 3 continues as rank 0 of the
        // lone 5.
        start += notGreater * stride;
        count -= notGreater;
        rank -= notGreater;
    }
}

template int8_t selectRank<int8_t>(int8_t*, uint64_t, uint64_t, uint64_t);
template uint8_t selectRank<uint8_t>(uint8_t*, uint64_t, uint64_t, uint64_t);
template int16_t selectRank<int16_t>(int16_t*, uint64_t, uint64_t, uint64_t);
template uint16_t selectRank<uint16_t>(uint16_t*, uint64_t, uint64_t, uint64_t);
template half selectRank<half>(half*, uint64_t, uint64_t, uint64_t);
template int32_t selectRank<int32_t>(int32_t*, uint64_t, uint64_t, uint64_t);
template uint32_t selectRank<uint32_t>(uint32_t*, uint64_t, uint64_t, uint64_t);
template float selectRank<float>(float*, uint64_t, uint64_t, uint64_t);
template int64_t selectRank<int64_t>(int64_t*, uint64_t, uint64_t, uint64_t);
template uint64_t selectRank<uint64_t>(uint64_t*, uint64_t, uint64_t, uint64_t);
template double selectRank<double>(double*, uint64_t, uint64_t, uint64_t);
