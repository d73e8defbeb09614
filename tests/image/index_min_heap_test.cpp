/*
 * Pushes 3000 random keys into the heap and pops them all, checking that the keys come out in
 * non-decreasing order and that an empty heap answers -1.
 */
#include "image/index_min_heap.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

TEST(IndexMinHeap, PopsInKeyOrderAndGrows) {
    IndexMinHeap heap;
    EXPECT_EQ(heap.pop(), -1);
    std::mt19937 rng(2);
    std::vector<std::pair<int32_t, int32_t>> entries;
    for (int32_t i = 0; i < 3000; ++i) {  // beyond the first 512 entries
        // With 500 possible keys for 3000 entries, duplicates are certain; the order among equal
        // keys is left open.
        const int32_t key = int32_t(rng() % 500);
        entries.push_back({key, i});
        EXPECT_EQ(heap.push(i, key), 0);
    }
    std::vector<int32_t> keyOf(3000);
    for (auto [key, index] : entries) keyOf[uint64_t(index)] = key;
    int32_t previous = -1;
    for (int i = 0; i < 3000; ++i) {
        const int32_t index = heap.pop();
        ASSERT_GE(index, 0);
        EXPECT_GE(keyOf[uint64_t(index)], previous);
        previous = keyOf[uint64_t(index)];
    }
    EXPECT_TRUE(heap.empty());
}
