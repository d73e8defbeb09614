/*
 * Tests an undirected weighted graph and its maximum spanning forest, with integer and
 * floating-point weights. Small hand-made graphs pin down the edge order, the choice between equal
 * weights and the treatment of the lowest weight. Random graphs are then built in both weight
 * types and compared with the forests networkx finds for the same data. The root count printed in
 * verbose mode is checked too, so forests are computed under a capture of standard output.
 */
#include "geom/weighted_graph.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

using IntGraph = WeightedGraph<int32_t>;
using DoubleGraph = WeightedGraph<double>;

// Captures the output with or without verbose. GoogleTest allows one capture of standard output at
// a time, so a caller must not have its own open.
template <class Weight>
std::vector<typename WeightedGraph<Weight>::Edge> forestOf(const WeightedGraph<Weight>& graph, bool verbose,
                                                           std::string* printed = nullptr) {
    testing::internal::CaptureStdout();
    auto forest = maximumSpanningForest(graph, verbose);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return forest;
}

}  // namespace

TEST(WeightedGraph, EdgesAreListedOnceInAdjacencyOrder) {
    IntGraph graph(4);
    graph.addEdge(2, 0, 5);
    graph.addEdge(1, 1, 9);  // self-loop: ignored
    graph.addEdge(0, 3, 1);
    graph.addEdge(0, 2, 7);  // a second edge between the same pair is kept
    EXPECT_TRUE(graph.hasEdge(0, 2));
    EXPECT_TRUE(graph.hasEdge(2, 0));
    EXPECT_FALSE(graph.hasEdge(1, 1));
    EXPECT_FALSE(graph.hasEdge(1, 3));
    // The edge added as (2, 0) is listed from its lower end, and the edges of vertex 0 keep the
    // order in which they were added.
    EXPECT_EQ(graph.edges(), (std::vector<IntGraph::Edge>{{5, 0, 2}, {1, 0, 3}, {7, 0, 2}}));
    EXPECT_THROW(graph.addEdge(0, 4, 1), assertion_error);

    std::vector<IntGraph::Edge> sorted = graph.edges();
    std::stable_sort(sorted.begin(), sorted.end(), IntGraph::WeightGreater());
    EXPECT_EQ(sorted.front().weight, 7);
    // Only the weights are compared: 1 is less than 2 although the vertices of the first edge
    // would sort later.
    EXPECT_TRUE(IntGraph::WeightLess()({1, 3, 0}, {2, 0, 1}));
}

TEST(WeightedGraph, ForestFollowsTheTieAndSentinelRules) {
    std::string printed;
    EXPECT_TRUE(forestOf(IntGraph(0), true, &printed).empty());
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(forestOf(IntGraph(1), true, &printed).empty());
    EXPECT_EQ(printed, "1 roots found\n");

    // Equal keys go to the lowest vertex; between two equal edges into one vertex the first relaxed stays.
    IntGraph ties(4);
    ties.addEdge(0, 2, 5);
    ties.addEdge(0, 1, 5);
    ties.addEdge(1, 3, 4);
    ties.addEdge(2, 3, 4);
    // From root 0, vertices 1 and 2 both have key 5, so 1 joins first and offers 3 its edge of
    // weight 4. The equal offer from 2 is no improvement, so 3 stays below 1.
    EXPECT_EQ(forestOf(ties, false), (std::vector<IntGraph::Edge>{{5, 0, 1}, {5, 0, 2}, {4, 1, 3}}));

    // Two components, a parallel pair (the heavier wins) and an edge at the sentinel weight that never joins.
    const int32_t lowest = std::numeric_limits<int32_t>::min();
    IntGraph split(6);
    split.addEdge(0, 1, 2);
    split.addEdge(1, 0, 8);
    split.addEdge(3, 5, 1);
    split.addEdge(4, 3, 6);
    split.addEdge(1, 2, lowest);
    // Vertex 2 has nothing but the sentinel edge and becomes a tree of its own, which makes the
    // roots 0, 2 and 3.
    EXPECT_EQ(forestOf(split, true, &printed),
              (std::vector<IntGraph::Edge>{{8, 0, 1}, {6, 3, 4}, {1, 3, 5}}));
    EXPECT_EQ(printed, "3 roots found\n");

    DoubleGraph doubles(3);
    doubles.addEdge(0, 1, std::numeric_limits<double>::lowest());
    // Still above lowest(), about -1.8e308, so this edge joins while the other is dropped, leaving
    // roots 0 and 1.
    doubles.addEdge(1, 2, -1e300);
    EXPECT_EQ(forestOf(doubles, true, &printed), (std::vector<DoubleGraph::Edge>{{-1e300, 1, 2}}));
    EXPECT_EQ(printed, "2 roots found\n");
}

TEST(WeightedGraph, ForestMatchesNetworkx) {
    std::mt19937_64 rng(42);
    const int rounds = 6;
    std::vector<IntGraph> ints;
    std::vector<DoubleGraph> doubles;
    // Flat input for the script: the round count, then for each round n, the edge count and a
    // triple u, v, weight per edge.
    std::vector<double> data{double(rounds)};
    for (int round = 0; round < rounds; ++round) {
        const int n = 20 + round * 15;
        std::uniform_int_distribution<int> vertex(0, n - 1);
        std::set<std::pair<int, int>> pairs;
        const int edgeCount = n * (round % 2 ? 3 : 1);  // sparse rounds fall apart into several trees
        // Repeated pairs are dropped by the set, so the loop runs until enough distinct ones
        // exist. Round 1 needs 105 of the 595 possible pairs.
        while (int(pairs.size()) < edgeCount) {
            const int u = vertex(rng), v = vertex(rng);
            if (u != v) pairs.insert({std::min(u, v), std::max(u, v)});
        }
        // Distinct weights, so that the maximum forest is unique; the double graph uses fractions of them.
        std::vector<int> weights(pairs.size());
        // Starts at -300, so negative weights occur; a spanning forest has to take them where
        // nothing better connects.
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = int(i) * 7 - 300;
        std::shuffle(weights.begin(), weights.end(), rng);
        ints.emplace_back(n);
        doubles.emplace_back(n);
        data.insert(data.end(), {double(n), double(pairs.size())});
        size_t i = 0;
        for (const auto& [u, v] : pairs) {
            ints.back().addEdge(u, v, weights[i]);
            // The ends are swapped, which must not matter in an undirected graph. Division by 8 is
            // exact in binary, so the order of the weights is kept.
            doubles.back().addEdge(v, u, weights[i] / 8.0);
            data.insert(data.end(), {double(u), double(v), double(weights[i])});
            ++i;
        }
    }
    const std::vector<double> ref = testing_support::runPython(
        "import networkx as nx\n"
        "pos = 1\n"
        "for _ in range(int(data[0])):\n"
        "    n, m = int(data[pos]), int(data[pos + 1])\n"
        "    pos += 2\n"
        "    G = nx.Graph()\n"
        "    G.add_nodes_from(range(n))\n"
        "    for k in range(m):\n"
        "        G.add_edge(int(data[pos]), int(data[pos + 1]), weight=data[pos + 2])\n"
        "        pos += 3\n"
        "    T = nx.maximum_spanning_tree(G)\n"
        "    edges = sorted((min(a, b), max(a, b)) for a, b in T.edges())\n"
        "    out.extend([nx.number_connected_components(T), len(edges)])\n"
        "    for u, v in edges:\n"
        "        out.extend([u, v])\n",
        data);
    size_t pos = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_LT(pos + 1, ref.size());
        const int trees = int(ref[pos]);
        const int count = int(ref[pos + 1]);
        pos += 2;
        std::set<std::pair<uint64_t, uint64_t>> expected;
        // A reply that is too short ends the loop; the missing pairs then show up as a mismatch
        // below.
        for (int k = 0; k < count && pos + 1 < ref.size(); ++k, pos += 2)
            expected.insert({uint64_t(ref[pos]), uint64_t(ref[pos + 1])});

        std::string printed;
        std::set<std::pair<uint64_t, uint64_t>> fromInts, fromDoubles;
        // An edge may run from the higher vertex to the lower one, so its ends are ordered to
        // match the script's pairs.
        for (const auto& e : forestOf(ints[round], true, &printed))
            fromInts.insert({std::min(e.from, e.to), std::max(e.from, e.to)});
        // Each tree has one root, isolated vertices included, so the count equals the number of
        // components.
        EXPECT_EQ(printed, std::to_string(trees) + " roots found\n");
        for (const auto& e : forestOf(doubles[round], false))
            fromDoubles.insert({std::min(e.from, e.to), std::max(e.from, e.to)});
        EXPECT_EQ(fromInts, expected);
        EXPECT_EQ(fromDoubles, expected);
    }
}
