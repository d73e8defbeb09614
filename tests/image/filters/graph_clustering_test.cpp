#include "image/filters/graph_clustering.h"

#include <gtest/gtest.h>

TEST(GraphClustering, DensityClustersFromCoreNodes) {
    struct Case {
        std::vector<std::vector<int32_t>> graph;
        int32_t minimum;
        std::vector<int32_t> labels;
    };
    const Case cases[] = {
        {{}, 3, {}},
        {{{1}, {0, 2}, {1}}, 3, {0, 1, 2}},                 // a chain without core nodes
        {{{1}, {0, 2}, {1}}, 0, {0, 0, 0}},                 // every node a core node
        {{{1, 2, 3}, {0}, {0}, {0}}, 3, {0, 0, 0, 0}},      // a star, centre first
        {{{3}, {3}, {3}, {0, 1, 2}}, 3, {0, 1, 2, 3}},      // the same star, centre last
        {{{}, {2}, {1}}, 1, {0, 1, 1}},                     // an isolated node
        // Two core pairs sharing a border node: it goes to the cluster grown first.
        {{{1, 2}, {0, 2}, {0}, {4, 2}, {3, 2}}, 2, {0, 0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        const GraphClusters r = clusterNeighbourGraph(c.graph, c.minimum);
        EXPECT_EQ(r.labels, c.labels);
        int32_t expectedCount = 0;
        for (int32_t l : c.labels) expectedCount = std::max(expectedCount, l + 1);
        EXPECT_EQ(r.clusterCount, expectedCount);
        int32_t total = 0;
        for (int32_t s : clusterSizes(r.labels, r.clusterCount)) total += s;
        EXPECT_EQ(total, int32_t(c.graph.size()));
    }
    EXPECT_EQ(clusterSizes({0, 2, 2, 1, 2}, 3), (std::vector<int32_t>{1, 1, 3}));
    EXPECT_THROW(clusterNeighbourGraph({{1}, {5}}, 1), std::runtime_error);
    EXPECT_THROW(clusterSizes({0, 3}, 3), std::runtime_error);
}
