/*
 * Checks how a graph splits into biconnected parts, in which order they come out, and that the
 * split uses up the edges.
 */
#include "geom/undirected_graph.h"

#include <gtest/gtest.h>

// Vertex 2 joins two parts and appears in both. The doubled edge 2-3 adds no extra set, and the
// isolated vertex 4 gets its own.
TEST(UndirectedGraph, BiconnectedComponentsInSearchOrder) {
    UndirectedGraph g(5);
    for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 0}, {2, 3}, {2, 3}}) g.addEdge(a, b);
    std::vector<std::vector<int>> sets;
    g.biconnectedVertexSets(sets);
    EXPECT_EQ(sets, (std::vector<std::vector<int>>{{2, 3}, {0, 1, 2}, {4}}));
    for (int v = 0; v < 5; ++v) EXPECT_TRUE(g.neighbours(v).empty());
    std::vector<std::vector<std::pair<int, int>>> again;
    g.biconnectedComponents(again);
    EXPECT_TRUE(again.empty());

    // A path: every edge is a bridge of its own.
    UndirectedGraph path(3);
    path.addEdge(0, 1);
    path.addEdge(1, 2);
    std::vector<std::vector<std::pair<int, int>>> bridges;
    path.biconnectedComponents(bridges);
    ASSERT_EQ(bridges.size(), 2u);
    EXPECT_EQ(bridges[0], (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(bridges[1], (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_THROW(path.addEdge(0, 3), std::out_of_range);
}
