/*
 * Labels nodes by a breadth-first search that follows the neighbour lists in their stored
 * direction. The label array doubles as the visited mark, with -1 for nodes not yet reached. Seeds
 * are tried in index order, so the numbering depends on node order.
 */
#include "image/filters/graph_clustering.h"

#include <deque>
#include <stdexcept>

GraphClusters clusterNeighbourGraph(const std::vector<std::vector<int32_t>>& graph, int32_t minimumNeighbours) {
    if (graph.size() > uint64_t(INT32_MAX))
        throw std::runtime_error("clusterNeighbourGraph: too many nodes");
    const int32_t nodes = int32_t(graph.size());
    for (const auto& neighbours : graph)
        for (int32_t q : neighbours)
            if (q < 0 || q >= nodes)
                throw std::runtime_error("clusterNeighbourGraph: neighbour index out of range");
    // Counts list entries, so duplicates and a node's own index count too.
    auto isCore = [&](int32_t i) { return int64_t(graph[uint64_t(i)].size()) >= int64_t(minimumNeighbours); };

    GraphClusters result;
    result.labels.assign(uint64_t(nodes), -1);
    for (int32_t j = 0; j < nodes; ++j) {
        if (result.labels[uint64_t(j)] != -1)
            continue;
        const int32_t n = result.clusterCount;
        // A seed that is not a core node stays alone. With lists {1}, {0, 2}, {1} and a minimum of
        // 2, node 0 forms cluster 0, then node 1 takes node 2 into cluster 1.
        result.labels[uint64_t(j)] = n;
        if (isCore(j)) {
            std::deque<int32_t> queue{j};
            while (!queue.empty()) {
                const int32_t p = queue.front();
                queue.pop_front();
                for (int32_t q : graph[uint64_t(p)]) {
                    if (result.labels[uint64_t(q)] != -1)
                        continue;
                    // Labelling before queueing keeps a node from being queued twice.
                    result.labels[uint64_t(q)] = n;
                    if (isCore(q))
                        queue.push_back(q);
                }
            }
        }
        ++result.clusterCount;
    }
    return result;
}

std::vector<int32_t> clusterSizes(const std::vector<int32_t>& labels, int32_t count) {
    std::vector<int32_t> sizes(uint64_t(std::max(count, 0)), 0);
    for (int32_t label : labels) {
        if (label < 0 || label >= count)
            throw std::runtime_error("clusterSizes: label out of range");
        ++sizes[uint64_t(label)];
    }
    return sizes;
}
