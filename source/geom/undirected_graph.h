#pragma once

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

// A small undirected graph over the vertices 0 ... n-1 with ordered adjacency sets.
class UndirectedGraph {
public:
    explicit UndirectedGraph(int n = 0);
    void addEdge(int a, int b);
    int vertexCount() const { return int(adjacency_.size()); }
    const std::set<int>& neighbours(int v) const { return adjacency_[std::size_t(v)]; }

    // Appends one edge list per biconnected component (bridges are components of one edge). Consumes the
    // edges: afterwards the graph has none. Neighbours are visited in increasing order, so the result is
    // deterministic.
    void biconnectedComponents(std::vector<std::vector<std::pair<int, int>>>& out);
    // The vertices of each component (ascending), then every vertex in no component as a singleton.
    void biconnectedVertexSets(std::vector<std::vector<int>>& out);

private:
    std::vector<std::set<int>> adjacency_;
};
