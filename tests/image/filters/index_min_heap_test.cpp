#include "image/filters/index_min_heap.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

TEST(IndexMinHeap, PopsInKeyOrderAndGrowsPastItsFirstRoom) {
    std::unique_ptr<IndexMinHeap> heap = IndexMinHeap::create();
    ASSERT_TRUE(heap);
    EXPECT_EQ(heap->pop(), -1);
    EXPECT_GE(heap->capacity(), 512u);
    std::mt19937 rng(4);
    std::vector<int32_t> keys(2000);
    for (int32_t i = 0; i < 2000; ++i) {
        keys[i] = int32_t(rng() % 700) - 300;
        ASSERT_EQ(heap->push(i, keys[i]), 0);
    }
    EXPECT_EQ(heap->size(), 2000u);
    int32_t previous = std::numeric_limits<int32_t>::min();
    std::vector<bool> seen(2000, false);
    for (int n = 0; n < 2000; ++n) {
        const int32_t index = heap->pop();
        ASSERT_GE(index, 0);
        ASSERT_FALSE(seen[index]);
        seen[index] = true;
        ASSERT_GE(keys[index], previous);
        previous = keys[index];
    }
    EXPECT_EQ(heap->pop(), -1);
    EXPECT_TRUE(heap->empty());
}

TEST(IndexMinHeap, EqualKeysFollowTheSiftRules) {
    std::unique_ptr<IndexMinHeap> heap = IndexMinHeap::create();
    // Equal keys never move above each other on the way up, so the first pushed is the root.
    for (int32_t i = 0; i < 5; ++i)
        ASSERT_EQ(heap->push(i, 7), 0);
    EXPECT_EQ(heap->pop(), 0);
    // The last entry (4) takes the root and stays: no child is strictly smaller.
    EXPECT_EQ(heap->pop(), 4);
}
