#pragma once

// Density clustering of a graph given as one neighbour list per node: a node with at least a minimum number
// of neighbours is a core node; clusters grow breadth-first from core nodes through their neighbour lists,
// and other nodes join the cluster that reaches them first without extending it. Every node gets a cluster.

#include <cstdint>
#include <vector>

struct GraphClusters {
    std::vector<int32_t> labels;  // one cluster number per node, 0 .. clusterCount - 1
    int32_t clusterCount = 0;
};

// Clusters grow one at a time, completely, in the order of their first node's index. A neighbour index
// outside the graph throws std::runtime_error.
GraphClusters clusterNeighbourGraph(const std::vector<std::vector<int32_t>>& graph, int32_t minimumNeighbours);

// The number of nodes in each of `count` clusters; a label outside 0 .. count - 1 throws std::runtime_error.
std::vector<int32_t> clusterSizes(const std::vector<int32_t>& labels, int32_t count);
