#pragma once

// Index quickselect: reorders an array of indices into a key array so that the first d entries refer to the d
// smallest keys, without moving or copying the keys. The split of a KD-tree node and the bisection of camera
// sets both rely on the exact pass of this routine (the pivot choice, the cursor rules and the narrowing
// below), so every caller goes through this one implementation.

#include <cstdint>
#include <utility>

namespace geom {

// After the call, index[d] refers to the d-th smallest key (counting from 0), every earlier entry to a key not
// greater than it and every later entry to a key not smaller. Each pass moves the larger of the middle and last
// keys to the end, takes the middle entry as the pivot at the front, partitions the rest with a left cursor
// that stops at a key not below the pivot and a right cursor that stops at a key not above it, puts the pivot
// where the cursors met and narrows to the side that holds d. With fewer than two entries, or d not below the
// count, nothing moves. Keys compared as NaN never stop a cursor early, so a NaN key may land anywhere, but
// the cursors stay inside the range and the selection always ends.
//
// Built for float and double keys with int32_t and uint32_t indices (any other pair works as well: the
// template is defined here).
template <class Key, class Index>
void selectSmallestIndices(const Key* keys, Index* index, uint64_t count, uint64_t d) {
    if (count < 2 || d >= count) return;
    int64_t lo = 0;
    int64_t hi = static_cast<int64_t>(count) - 1;
    const int64_t target = static_cast<int64_t>(d);
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (keys[index[mid]] > keys[index[hi]]) std::swap(index[mid], index[hi]);
        std::swap(index[lo], index[mid]);
        const Key pivot = keys[index[lo]];
        // The last entry is not below the pivot, so it stays right of the cut without being looked at.
        int64_t i = lo;
        int64_t j = hi;
        for (;;) {
            do {
                ++i;
            } while (i < hi && keys[index[i]] < pivot);
            do {
                --j;
            } while (j > lo && keys[index[j]] > pivot);
            if (i >= j) break;
            std::swap(index[i], index[j]);
        }
        std::swap(index[lo], index[j]);
        if (target < j)
            hi = j - 1;
        else if (target == j)
            return;
        else
            lo = j + 1;
    }
}

}  // namespace geom
