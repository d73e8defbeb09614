#include "geom/scanline_skip_list.h"

#include <memory>

#include <gtest/gtest.h>

namespace {

struct IntLess {
    bool less(int a, int b) const { return a < b; }
};

// Horizontal half-edges at heights 0 .. n-1 from x = 0 to 10, plus one that starts where the first ends.
DCEL horizontals(int n) {
    DCEL d;
    for (int i = 0; i < n; ++i) {
        auto p = std::make_shared<ValuedPolyline>();
        p->points = {{0, double(i)}, {10, double(i)}};
        d.addContour(p);
    }
    auto p = std::make_shared<ValuedPolyline>();
    p->points = {{10, 0}, {20, 5}};
    d.addContour(p);
    return d;
}

}  // namespace

TEST(SkipList, OrderedKeysAndShapes) {
    SkipList<int, IntLess> a, b;
    auto [pred, succ] = a.lowerBound(5);
    EXPECT_FALSE(pred->isElement);
    EXPECT_FALSE(succ);
    for (int k : {5, 1, 9, 3, 7, 2, 8, 4, 6, 0}) a.insert(k), b.insert(k);
    const int levels = a.levels();
    a.insert(4);  // present: nothing changes, no random number drawn
    b.insert(11);
    a.insert(11);
    EXPECT_EQ(a.levels(), b.levels());
    EXPECT_GE(a.levels(), levels);
    EXPECT_EQ(a.keys(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
    const auto found = a.lowerBound(10);
    EXPECT_EQ(found.first->key, 9);
    EXPECT_EQ(found.second->key, 11);
    EXPECT_FALSE(a.remove(10));
    for (int k = 0; k < 12; ++k) a.remove(k);
    EXPECT_TRUE(a.keys().empty());
    EXPECT_EQ(a.levels(), 1);
}

TEST(SkipList, HalfEdgesOrderedAlongTheSweepLine) {
    DCEL d = horizontals(4);
    SkipList<uint64_t, EdgesComparator> list(EdgesComparator{&d, 0});
    // The forward half-edges of the polylines are 0, 2, 4, 6 (heights 0 ... 3).
    for (uint64_t e : {4u, 0u, 6u, 2u}) list.insert(e);
    EXPECT_EQ(list.keys(), (std::vector<uint64_t>{0, 2, 4, 6}));
    EXPECT_TRUE(list.remove(4));
    EXPECT_EQ(list.keys(), (std::vector<uint64_t>{0, 2, 6}));
    // A half-edge that starts where a listed one ends cannot be ordered against it.
    list.comparator.sweepX = 10;
    EXPECT_THROW(list.insert(8), std::runtime_error);
}
