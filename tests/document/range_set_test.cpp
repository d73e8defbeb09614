#include <gtest/gtest.h>

#include <random>
#include <set>

#include "document/range_set.h"

namespace {

using Set = RangeSet<unsigned long>;
using Ranges = std::vector<Set::Range>;

std::set<unsigned long> members(const Set& set) {
    std::set<unsigned long> result;
    for (const auto& range : set)
        for (unsigned long i = range.first; i < range.last; ++i) result.insert(i);
    return result;
}

// Sorted, non-empty and with a gap between neighbours.
void expectNormalised(const Set& set) {
    for (std::size_t i = 0; i < set.ranges().size(); ++i) {
        EXPECT_LT(set.ranges()[i].first, set.ranges()[i].last);
        if (i > 0) {
            EXPECT_LT(set.ranges()[i - 1].last, set.ranges()[i].first);
        }
    }
}

Set randomSet(std::mt19937& random, unsigned long n, std::set<unsigned long>& reference) {
    Set set;
    std::uniform_int_distribution<unsigned long> start(0, n), length(0, 6);
    for (int i = 0; i < 6; ++i) {
        const unsigned long a = start(random), b = a + length(random);
        set.add(a, b);
        for (unsigned long k = a; k < b; ++k) reference.insert(k);
    }
    return set;
}

}  // namespace

TEST(RangeSet, AddingRanges) {
    struct Case {
        Ranges initial;
        Set::Range added;
        Ranges expected;
    };
    const Case cases[] = {
        {{}, {5, 5}, {}},
        {{}, {7, 3}, {}},
        {{{3, 5}}, {5, 8}, {{3, 8}}},
        {{{3, 5}}, {8, 10}, {{3, 5}, {8, 10}}},
        {{{0, 2}, {6, 7}}, {4, 9}, {{0, 2}, {4, 9}}},
        {{{0, 2}, {6, 7}}, {1, 6}, {{0, 7}}},
        {{{4, 6}}, {0, 1}, {{0, 1}, {4, 6}}},
    };
    for (const Case& c : cases) {
        Set set(c.initial);
        set.add(c.added);
        EXPECT_EQ(set.ranges(), c.expected) << c.added.first << " " << c.added.last;
    }
}

TEST(RangeSet, OperationsAgreeWithSetArithmetic) {
    std::mt19937 random(7);
    const unsigned long n = 40;
    for (int round = 0; round < 300; ++round) {
        std::set<unsigned long> a, b;
        const Set sa = randomSet(random, n, a);
        const Set sb = randomSet(random, n, b);
        expectNormalised(sa);
        ASSERT_EQ(members(sa), a);

        Set united = sa;
        united.unite(sb);
        std::set<unsigned long> expected = a;
        expected.insert(b.begin(), b.end());
        EXPECT_EQ(members(united), expected);
        expectNormalised(united);

        Set difference = sa;
        difference.subtract(sb);
        expected.clear();
        for (unsigned long i : a)
            if (!b.count(i)) expected.insert(i);
        EXPECT_EQ(members(difference), expected);
        expectNormalised(difference);

        Set complement = sa;
        const unsigned long limit = round % 45;
        complement.complement(limit);
        expected.clear();
        for (unsigned long i = 0; i < limit; ++i)
            if (!a.count(i)) expected.insert(i);
        EXPECT_EQ(members(complement), expected);
        expectNormalised(complement);

        EXPECT_EQ(sa.count(), a.size());
        Set::Cursor cursor;
        for (unsigned long i = 0; i < n + 8; ++i) {
            EXPECT_EQ(sa.contains(i), a.count(i) != 0) << i;
            EXPECT_EQ(sa.contains(i, cursor), a.count(i) != 0) << i;
        }
        std::vector<std::uint8_t> mask(n + 8, 0);
        for (unsigned long i : a) mask[i] = 1;
        const auto fromMask = Set::fromMask(mask);
        if (a.empty()) {
            EXPECT_EQ(fromMask, nullptr);
        } else {
            ASSERT_NE(fromMask, nullptr);
            EXPECT_EQ(*fromMask, sa);
            EXPECT_EQ(fromMask->toMask(mask.size()), mask);
        }
    }
}

TEST(RangeSet, EdgesOfComplementAndMasks) {
    Set empty;
    empty.complement(5);
    EXPECT_EQ(empty.ranges(), (Ranges{{0, 5}}));
    empty.complement(5);
    EXPECT_TRUE(empty.empty());
    empty.complement(0);
    EXPECT_TRUE(empty.empty());

    const auto set = Set::fromMask({1, 1, 0, 1});
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->ranges(), (Ranges{{0, 2}, {3, 4}}));
    EXPECT_EQ(set->count(), 3u);
    EXPECT_FALSE(set->contains(2));
    EXPECT_TRUE(set->contains(3));

    Set whole({{0, 10}});
    whole.subtract(Set({{4, 6}}));
    EXPECT_EQ(whole.ranges(), (Ranges{{0, 4}, {6, 10}}));
    whole.subtract(Set({{0, 20}}));
    EXPECT_TRUE(whole.empty());
}
