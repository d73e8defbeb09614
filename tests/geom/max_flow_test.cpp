/*
 * Checks the flow value and the cut side of each node that MaxFlowGraph reports, first on graphs
 * small enough to work out by hand and then on random ones solved independently by Boost and
 * networkx. A graph is built in a fixed order: node capacity at construction, then nodes, then
 * terminal weights and edges, then computeMaxFlow, after which segmentOf gives 0 for nodes the
 * source can still reach and 1 for the others. One RandomGraph description feeds the integer
 * graph, the float graph and both references, so all solve the same problem.
 */
#include "geom/max_flow.h"
#include "support/test_support.h"

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/boykov_kolmogorov_max_flow.hpp>
#include <gtest/gtest.h>

#include <random>

namespace {

using IntGraph = geom::MaxFlowGraph<int32_t, int32_t, int32_t>;
using FloatGraph = geom::MaxFlowGraph<float, float, float>;

TEST(MaxFlow, TerminalWeightsAndSmallCuts) {
    IntGraph g(2);
    g.addNodes(1);
    EXPECT_EQ(g.segmentOf(0), 1);
    // Of the 5 units from the source, 3 pass to the sink and 2 remain, so the node is on side 0.
    // The later call raises the totals to 6 and 7: the flow becomes 6, spare capacity is now
    // towards the sink, and the node changes to side 1.
    g.addTerminalWeights(0, 5, 3);
    EXPECT_EQ(g.computeMaxFlow(), 3);
    EXPECT_EQ(g.segmentOf(0), 0);
    g.addTerminalWeights(0, 1, 4);
    EXPECT_EQ(g.computeMaxFlow(), 6);
    EXPECT_EQ(g.segmentOf(0), 1);
    // Computing again without any change must return the same total, not add to it.
    EXPECT_EQ(g.computeMaxFlow(), 6);

    FloatGraph two(2);
    two.addNodes(1);
    two.addNodes(1);
    two.addTerminalWeights(0, 3, 0);
    two.addTerminalWeights(1, 0, 5);
    // The edge is the bottleneck: min(3, 2, 5) = 2. Node 0 keeps one unspent unit from the source,
    // while the full edge cuts off node 1.
    two.addEdge(0, 1, 2, 0);
    EXPECT_EQ(two.computeMaxFlow(), 2.0f);
    EXPECT_EQ(two.segmentOf(0), 0);
    EXPECT_EQ(two.segmentOf(1), 1);

    IntGraph equal(1);
    equal.addNodes(1);
    // Equal weights cancel completely, so the source no longer reaches the node and the tie goes
    // to side 1.
    equal.addTerminalWeights(0, 4, 4);
    EXPECT_EQ(equal.computeMaxFlow(), 4);
    EXPECT_EQ(equal.segmentOf(0), 1);

    IntGraph empty(3);
    EXPECT_EQ(empty.computeMaxFlow(), 0);
    empty.addNodes(3);
    // A reset drops the nodes, so numbering starts again at 0, but the capacity given at
    // construction remains.
    empty.reset();
    EXPECT_EQ(empty.addNodes(1), 0);
    EXPECT_EQ(empty.nodeCapacity(), 3);
}

TEST(MaxFlow, MisuseIsRefused) {
    IntGraph g(6);
    g.addNodes(6);
    // Gives node 0 four neighbours, the limit named in the message, so that the next edge from it
    // must be refused.
    for (uint32_t j = 1; j <= 4; ++j) g.addEdge(0, j, 1, 1);
    try {
        g.addEdge(0, 5, 1, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "To many arcs! MAX_ARCS_NUMBER=4");
    }
    g.addEdge(5, 1, 1, 1);  // node 5 was left unchanged by the refused edge
    // The six nodes asked for at construction are all in use.
    EXPECT_THROW(g.addNodes(1), std::runtime_error);
    EXPECT_THROW(g.addEdge(2, 2, 1, 1), std::invalid_argument);
    // Node 0 is full, and an edge takes a slot at both of its ends, so naming it second is refused
    // too.
    EXPECT_THROW(g.addEdge(1, 0, 1, 1), std::runtime_error);
    EXPECT_THROW(g.addEdge(2, 9, 1, 1), std::out_of_range);
    EXPECT_THROW(g.addTerminalWeights(6, 1, 1), std::out_of_range);
    EXPECT_THROW(g.segmentOf(7), std::out_of_range);
}

struct RandomGraph {
    int n = 0;
    std::vector<std::array<int, 2>> terminals;     // source, sink capacity per node
    std::vector<std::array<int, 4>> edges;         // i, j, capacity, reverse capacity
};

// Random graphs on a grid of at most four neighbours per node.
RandomGraph randomGraph(uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> cap(0, 20), coin(0, 3);
    RandomGraph r;
    const int w = 9, h = 7;
    r.n = w * h;
    for (int k = 0; k < r.n; ++k) {
        // Kind 0 gets a source weight, kind 1 a sink weight, and kinds 2 and 3 neither, so no node
        // has both.
        const int kind = coin(random);
        r.terminals.push_back({kind == 0 ? cap(random) : 0, kind == 1 ? cap(random) : 0});
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int i = y * w + x;
            // Linking only to the right and downwards names each neighbouring pair at most once
            // and keeps every node within four neighbours. With w = 9, the cell x = 2, y = 1 is
            // node 11 and may link to 12 and 20. Braced initialisers are evaluated from left to
            // right, so the two capacities are drawn in a fixed order.
            if (x + 1 < w && coin(random) != 0) r.edges.push_back({i, i + 1, cap(random), cap(random)});
            if (y + 1 < h && coin(random) != 0) r.edges.push_back({i, i + w, cap(random), cap(random)});
        }
    return r;
}

int boostFlow(const RandomGraph& r) {
    using Traits = boost::adjacency_list_traits<boost::vecS, boost::vecS, boost::directedS>;
    using Graph = boost::adjacency_list<
        boost::vecS, boost::vecS, boost::directedS,
        boost::property<boost::vertex_index_t, long,
                        boost::property<boost::vertex_color_t, boost::default_color_type,
                                        boost::property<boost::vertex_distance_t, long,
                                                        boost::property<boost::vertex_predecessor_t,
                                                                        Traits::edge_descriptor>>>>,
        boost::property<boost::edge_capacity_t, long,
                        boost::property<boost::edge_residual_capacity_t, long,
                                        boost::property<boost::edge_reverse_t, Traits::edge_descriptor>>>>;
    // The two extra vertices are the source, r.n, and the sink, r.n + 1, which MaxFlowGraph
    // expresses as terminal weights instead.
    Graph g(r.n + 2);
    auto capacity = get(boost::edge_capacity, g);
    auto reverse = get(boost::edge_reverse, g);
    // Boost's algorithm needs every edge paired with its reverse, linked in both directions, even
    // where the reverse capacity is 0.
    auto add = [&](int u, int v, long c, long back) {
        auto e = add_edge(u, v, g).first;
        auto b = add_edge(v, u, g).first;
        capacity[e] = c;
        capacity[b] = back;
        reverse[e] = b;
        reverse[b] = e;
    };
    const int s = r.n, t = r.n + 1;
    for (int k = 0; k < r.n; ++k) {
        if (r.terminals[k][0]) add(s, k, r.terminals[k][0], 0);
        if (r.terminals[k][1]) add(k, t, r.terminals[k][1], 0);
    }
    for (const auto& e : r.edges) add(e[0], e[1], e[2], e[3]);
    return static_cast<int>(boost::boykov_kolmogorov_max_flow(g, s, t));
}

TEST(MaxFlow, RandomGraphsAgreeWithNetworkxAndBoost) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        const RandomGraph r = randomGraph(seed);
        IntGraph g(r.n);
        // Capacities are whole numbers of at most 20, so the float sums are exact and can be
        // compared for equality.
        FloatGraph f(r.n);
        for (int k = 0; k < r.n; ++k) {
            g.addNodes(1);
            f.addNodes(1);
            g.addTerminalWeights(k, r.terminals[k][0], r.terminals[k][1]);
            f.addTerminalWeights(k, float(r.terminals[k][0]), float(r.terminals[k][1]));
        }
        for (const auto& e : r.edges) {
            g.addEdge(e[0], e[1], e[2], e[3]);
            f.addEdge(e[0], e[1], float(e[2]), float(e[3]));
        }
        const int flow = g.computeMaxFlow();
        EXPECT_EQ(f.computeMaxFlow(), float(flow));
        EXPECT_EQ(flow, boostFlow(r)) << seed;

        // Flattens the graph for the script: the node count, two weights per node, then four
        // numbers per edge. With 63 nodes the edges start at index 127.
        std::vector<double> data{double(r.n)};
        for (const auto& t : r.terminals) data.insert(data.end(), {double(t[0]), double(t[1])});
        for (const auto& e : r.edges) data.insert(data.end(), {double(e[0]), double(e[1]), double(e[2]), double(e[3])});
        // The script returns the flow value, then 0 or 1 for each node by searching from the
        // source along edges with spare capacity. That reachable set is the same for every maximum
        // flow, so sides can be compared node by node even when several minimum cuts exist.
        const std::vector<double> ref = testing_support::runPython(R"(
import networkx as nx
from networkx.algorithms.flow import edmonds_karp
n = int(data[0])
G = nx.DiGraph()
G.add_nodes_from(range(n)); G.add_nodes_from(['s', 't'])
def add(u, v, c):
    if c > 0:
        if G.has_edge(u, v): G[u][v]['capacity'] += c
        else: G.add_edge(u, v, capacity=c)
for k in range(n):
    add('s', k, data[1 + 2 * k]); add(k, 't', data[2 + 2 * k])
e = data[1 + 2 * n:]
for q in range(0, len(e), 4):
    add(int(e[q]), int(e[q + 1]), e[q + 2]); add(int(e[q + 1]), int(e[q]), e[q + 3])
value, _ = nx.maximum_flow(G, 's', 't')
R = edmonds_karp(G, 's', 't')
seen = {'s'}; stack = ['s']
while stack:
    u = stack.pop()
    for v in R[u]:
        if v not in seen and R[u][v]['capacity'] - R[u][v]['flow'] > 0:
            seen.add(v); stack.append(v)
out.append(value)
out.extend(0 if k in seen else 1 for k in range(n))
)",
                                                                   data);
        // Stops here if the script returned too few values, since the loop below indexes one entry
        // per node after the flow.
        ASSERT_EQ(ref.size(), size_t(r.n) + 1);
        EXPECT_EQ(flow, int(ref[0])) << seed;
        for (int k = 0; k < r.n; ++k) {
            EXPECT_EQ(g.segmentOf(k), int(ref[1 + k])) << "seed " << seed << " node " << k;
            EXPECT_EQ(f.segmentOf(k), int(ref[1 + k])) << "seed " << seed << " node " << k;
        }
    }
}

}  // namespace
