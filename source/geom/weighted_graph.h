#pragma once

#include <cstdint>
#include <vector>

// Undirected graph over a fixed number of vertices with a weight on every edge. Built for int32_t and double
// weights.
template <class Weight>
class WeightedGraph {
public:
    struct Neighbour {
        Weight weight;
        uint64_t vertex;
    };

    struct Edge {
        Weight weight;
        uint64_t from;
        uint64_t to;
        bool operator==(const Edge&) const = default;
    };

    // Orderings of edges by weight alone.
    struct WeightLess {
        bool operator()(const Edge& a, const Edge& b) const { return a.weight < b.weight; }
    };
    struct WeightGreater {
        bool operator()(const Edge& a, const Edge& b) const { return a.weight > b.weight; }
    };

    explicit WeightedGraph(uint64_t vertexCount);

    uint64_t vertexCount() const { return adjacency_.size(); }

    // Adds the edge to both endpoints' lists; a self-loop is ignored and a repeated pair is kept twice.
    // Vertex numbers at or beyond the vertex count throw assertion_error.
    void addEdge(uint64_t u, uint64_t v, Weight weight);
    bool hasEdge(uint64_t u, uint64_t v) const;
    const std::vector<Neighbour>& neighbours(uint64_t u) const;

    // Every edge once as (weight, i, j) with i < j, ordered by i and then by i's list.
    std::vector<Edge> edges() const;

private:
    void checkVertex(uint64_t u) const;

    std::vector<std::vector<Neighbour>> adjacency_;  // insertion order kept
};

// Prim's algorithm maximising the weight, tree after tree: the chosen edges as (weight, parent, child) in the
// order they were chosen. A new tree starts at the lowest-numbered vertex not reached yet; an edge whose weight
// is the smallest value of its type never joins. verbose prints the number of trees (" roots found").
template <class Weight>
std::vector<typename WeightedGraph<Weight>::Edge> maximumSpanningForest(const WeightedGraph<Weight>& graph,
                                                                        bool verbose);

extern template class WeightedGraph<int32_t>;
extern template class WeightedGraph<double>;
