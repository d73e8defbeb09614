/*
 * Checks a union-find structure over integer ids, from merging by rank to growing, copying and
 * rejecting bad ids. The first test is one running history: the root a later unite returns depends
 * on the ranks that earlier calls built up, so its steps cannot be reordered. The tests share no
 * state.
 */
#include "geom/disjoint_sets.h"

#include <string>

#include <gtest/gtest.h>

#include "core/exceptions.h"

TEST(DisjointSets, UnionByRankKeepsTheHigherRankedRoot) {
    DisjointSets sets(6);
    EXPECT_EQ(sets.setCount(), 6);
    EXPECT_EQ(sets.unite(3, 3), 3);
    EXPECT_EQ(sets.setCount(), 6);

    // Equal ranks: the first argument's root wins and its rank grows.
    EXPECT_EQ(sets.unite(1, 4), 1);
    EXPECT_EQ(sets.setSize(4), 2);
    // A singleton joins the rank-1 set under its root whatever the argument order.
    EXPECT_EQ(sets.unite(0, 4), 1);
    EXPECT_EQ(sets.unite(1, 5), 1);
    EXPECT_EQ(sets.setSize(0), 4);
    EXPECT_EQ(sets.find(5), 1);
    // Already one set: the common root comes back.
    EXPECT_EQ(sets.unite(5, 0), 1);
    // Two rank-1 trees: the first argument's root wins again.
    EXPECT_EQ(sets.unite(2, 3), 2);
    // Neither argument is a root: 3 leads to 2 and 0 leads to 1, both of rank 1. Root 2 wins with
    // two elements against four, so rank decides and not size.
    EXPECT_EQ(sets.unite(3, 0), 2);
    EXPECT_EQ(sets.setCount(), 1);
    EXPECT_EQ(sets.setSize(4), 6);
}

TEST(DisjointSets, SetsAreOrderedByRootId) {
    DisjointSets sets(5);
    EXPECT_EQ(sets.unite(2, 0), 2);
    EXPECT_EQ(sets.unite(3, 4), 3);
    // Root 2 puts {0, 2} after {1} although 0 is the smallest id.
    EXPECT_EQ(sets.sets(), (std::vector<std::vector<int>>{{1}, {0, 2}, {3, 4}}));
    EXPECT_EQ(DisjointSets().sets(), std::vector<std::vector<int>>{});

    // Copies are independent.
    DisjointSets copy = sets;
    copy.unite(1, 0);
    EXPECT_EQ(copy.setCount(), 2);
    EXPECT_EQ(sets.setCount(), 3);
}

TEST(DisjointSets, GrowAndReset) {
    DisjointSets sets;
    EXPECT_EQ(sets.elementCount(), 0);
    EXPECT_EQ(sets.setCount(), 0);
    EXPECT_EQ(sets.addElements(0), -1);
    EXPECT_EQ(sets.addElements(-3), -1);
    EXPECT_EQ(sets.elementCount(), 0);
    EXPECT_EQ(sets.addElement(), 0);
    // The result is the first new id: element 0 exists, so the three new ones are 1 to 3.
    EXPECT_EQ(sets.addElements(3), 1);
    EXPECT_EQ(sets.elementCount(), 4);
    sets.unite(0, 3);
    EXPECT_EQ(sets.setCount(), 3);
    sets.reset(6);
    EXPECT_EQ(sets.elementCount(), 6);
    EXPECT_EQ(sets.setCount(), 6);
    EXPECT_EQ(sets.setSize(3), 1);
}

TEST(DisjointSets, InvalidIdsThrowWithTheIdAndTheCount) {
    DisjointSets sets(5);
    struct Case {
        int id;
        const char* message;
    };
    // Five elements allow ids 0 to 4, so both cases lie just outside. The text also pins the
    // source line of the check, so moving that check changes these strings.
    const Case cases[] = {{5, "Assertion \"Invalid element id 5 5\" failed at line 32"},
                          {-1, "Assertion \"Invalid element id -1 5\" failed at line 32"}};
    for (const Case& c : cases) {
        try {
            sets.find(c.id);
            ADD_FAILURE() << "no exception for " << c.id;
        } catch (const memory_failure&) {
            ADD_FAILURE() << "a caller error is not a memory failure";
        } catch (const assertion_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.subject, "Invalid element id");
        }
    }
    EXPECT_THROW(sets.unite(0, 7), assertion_error);
    EXPECT_THROW(sets.setSize(-2), assertion_error);
    EXPECT_EQ(sets.setCount(), 5);
}
