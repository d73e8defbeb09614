/*
 * Stores an undirected weighted graph as one neighbour list per vertex and picks a maximum-weight
 * spanning forest from it. addEdge enters each edge in the lists of both endpoints; edges() undoes
 * this doubling, and maximumSpanningForest walks the lists to grow its trees. Vertex numbers are
 * checked on entry against the size fixed at construction.
 */
#include "geom/weighted_graph.h"

#include <iostream>
#include <limits>

#include "core/exceptions.h"

template <class Weight>
WeightedGraph<Weight>::WeightedGraph(uint64_t vertexCount) : adjacency_(vertexCount) {}

template <class Weight>
void WeightedGraph<Weight>::checkVertex(uint64_t u) const {
    if (u >= adjacency_.size()) throwAssertionError("Invalid vertex index", __LINE__, u, adjacency_.size());
}

template <class Weight>
void WeightedGraph<Weight>::addEdge(uint64_t u, uint64_t v, Weight weight) {
    checkVertex(u);
    checkVertex(v);
    // Comes after the checks, so a self-loop on an invalid vertex still throws.
    if (u == v) return;
    adjacency_[u].push_back({weight, v});
    adjacency_[v].push_back({weight, u});
}

// Scans u's list, so the cost grows with its length. Only u is checked: a v outside the graph
// gives false instead of throwing.
template <class Weight>
bool WeightedGraph<Weight>::hasEdge(uint64_t u, uint64_t v) const {
    checkVertex(u);
    for (const Neighbour& entry : adjacency_[u])
        if (entry.vertex == v) return true;
    return false;
}

template <class Weight>
const std::vector<typename WeightedGraph<Weight>::Neighbour>& WeightedGraph<Weight>::neighbours(uint64_t u) const {
    checkVertex(u);
    return adjacency_[u];
}

template <class Weight>
std::vector<typename WeightedGraph<Weight>::Edge> WeightedGraph<Weight>::edges() const {
    std::vector<Edge> result;
    // Every edge is in two lists, and only the lower endpoint reports it. An edge between 3 and 1
    // is taken at i = 1 and skipped at i = 3.
    for (uint64_t i = 0; i < adjacency_.size(); ++i)
        for (const Neighbour& entry : adjacency_[i])
            if (entry.vertex > i) result.push_back({entry.weight, i, entry.vertex});
    return result;
}

template <class Weight>
std::vector<typename WeightedGraph<Weight>::Edge> maximumSpanningForest(const WeightedGraph<Weight>& graph,
                                                                        bool verbose) {
    using Edge = typename WeightedGraph<Weight>::Edge;
    const uint64_t n = graph.vertexCount();
    std::vector<Edge> forest;
    // Must come first: n - 1 would wrap around and visited[0] would not exist.
    if (n == 0) return forest;
    const Weight sentinel = std::numeric_limits<Weight>::lowest();
    std::vector<Weight> key(n, sentinel);
    std::vector<uint64_t> parent(n, 0);
    std::vector<char> visited(n, 0);
    forest.reserve(n - 1);

    // Offers u's edges to the vertices outside the forest. key holds the best weight found so far
    // and parent its near end; the strict comparison keeps the earlier parent on equal weights.
    auto relax = [&](uint64_t u) {
        for (const auto& entry : graph.neighbours(u))
            if (!visited[entry.vertex] && key[entry.vertex] < entry.weight) {
                key[entry.vertex] = entry.weight;
                parent[entry.vertex] = u;
            }
    };
    visited[0] = 1;
    relax(0);
    uint64_t roots = 1;
    uint64_t firstUnvisited = 1;  // every vertex below it is visited
    // Each pass visits exactly one vertex, so n - 1 passes finish the graph. With edges 0-1 (5),
    // 1-2 (7), 0-2 (3) and a lone vertex 3, the passes choose (5, 0, 1), then (7, 1, 2), then
    // start a second tree at 3.
    for (uint64_t pass = 1; pass < n; ++pass) {
        uint64_t chosen = n;
        Weight best = sentinel;
        for (uint64_t v = 0; v < n; ++v)
            if (!visited[v] && key[v] > best) {
                best = key[v];
                chosen = v;
            }
        // Nothing left is connected to the visited vertices. At least one vertex is still
        // unvisited in every pass, so the search below ends inside the array.
        if (chosen == n) {
            while (visited[firstUnvisited]) ++firstUnvisited;
            chosen = firstUnvisited;
            ++roots;
        } else {
            forest.push_back({key[chosen], parent[chosen], chosen});
        }
        visited[chosen] = 1;
        relax(chosen);
    }
    if (verbose) std::cout << roots << " roots found" << std::endl;
    return forest;
}

// The member bodies exist only in this source, so another weight type needs its own instantiations
// here to link.
template class WeightedGraph<int32_t>;
template class WeightedGraph<double>;
template std::vector<WeightedGraph<int32_t>::Edge> maximumSpanningForest(const WeightedGraph<int32_t>&, bool);
template std::vector<WeightedGraph<double>::Edge> maximumSpanningForest(const WeightedGraph<double>&, bool);
