#pragma once

// Partitioning of weighted graphs into small, strongly linked groups for the hierarchical structure builder:
// GroupingGraph with groupBySpanningTree (a maximum spanning forest pruned to stars, stars grown under size
// limits), and CameraGrouping, which derives link weights between groups of cameras and merges groups.

#include "geom/weighted_graph.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

using VertexGroup = std::vector<uint64_t>;

class GroupingGraph {
public:
    // n vertices of weight 1, no edges.
    GroupingGraph(uint64_t n, bool verbose);
    // One vertex per group, weighing the number of its members.
    GroupingGraph(const std::vector<VertexGroup>& groups, bool verbose);

    // Undirected edge; a self-loop is ignored, a repeated pair kept as a parallel edge.
    void addEdge(uint64_t i, uint64_t j, int32_t weight);

    WeightedGraph<int32_t> graph;
    std::vector<int32_t> vertexWeights;
    bool verbose;
};

// Every vertex in exactly one group: the star groups (centre first, then leaves heaviest edge first) in the
// order they were founded, then the remaining vertices as singletons in ascending order. maxSize 0 means no
// limit; an edge joins when the joined size is at most maxSize or the smaller side at most minSize.
std::vector<VertexGroup> groupBySpanningTree(const GroupingGraph& graph, uint64_t maxSize, uint64_t minSize);

class CameraGrouping {
public:
    using PairWeights = std::map<std::pair<uint64_t, uint64_t>, int64_t>;
    using LinkWeights = std::map<std::pair<uint64_t, uint64_t>, int64_t>;

    // Starts with the n singleton groups. The caller enters every pair in both orders.
    CameraGrouping(uint64_t n, const PairWeights& weights, bool verbose);

    const std::vector<VertexGroup>& groups() const { return groups_; }
    // Link weight of two groups ga < gb: the sum of the ten largest non-zero pair weights between their members;
    // pairs without any get no entry.
    LinkWeights groupLinkWeights() const;
    LinkWeights symmetricGroupLinkWeights() const;
    std::vector<VertexGroup> clusterGroups(uint64_t maxSize, uint64_t minSize) const;
    // Each new group is the concatenation of the groups a super-group names.
    void mergeGroups(const std::vector<VertexGroup>& superGroups);

private:
    uint64_t n_;
    PairWeights weights_;
    std::vector<VertexGroup> groups_;
    bool verbose_;
};
