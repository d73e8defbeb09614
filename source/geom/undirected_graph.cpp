/*
 * Splits a graph into biconnected components with a depth-first search on an explicit stack, over
 * neighbour sets in which both ends of an edge know each other. The search takes edges out of
 * those sets as it walks them, so a second run finds none. The vertex-set form runs the edge form
 * first and then gathers the end points. Results are appended, so whatever out already holds
 * stays.
 */
#include "geom/undirected_graph.h"

#include <algorithm>
#include <stdexcept>

// A negative n gives an empty graph; cast straight to size_t it would ask for a huge one.
UndirectedGraph::UndirectedGraph(int n) : adjacency_(size_t(std::max(n, 0))) {}

void UndirectedGraph::addEdge(int a, int b) {
    if (a < 0 || b < 0 || a >= vertexCount() || b >= vertexCount())
        throw std::out_of_range("Graph vertex out of range");
    adjacency_[size_t(a)].insert(b);
    adjacency_[size_t(b)].insert(a);
}

void UndirectedGraph::biconnectedComponents(std::vector<std::vector<std::pair<int, int>>>& out) {
    const size_t n = adjacency_.size();
    std::vector<int> disc(n, -1), low(n, -1);
    std::vector<std::pair<int, int>> edges;
    for (size_t r = 0; r < n; ++r) {
        if (disc[r] != -1) continue;
        disc[r] = low[r] = 0;
        int time = 1;
        std::vector<int> stack{int(r)};
        while (!stack.empty()) {
            const int u = stack.back();
            auto& adj = adjacency_[size_t(u)];
            if (!adj.empty()) {
                const int w = *adj.begin();
                adj.erase(adj.begin());
                // Removing the edge at the other end too means it is walked once, so the edge back
                // to the parent is never taken for a cycle.
                adjacency_[size_t(w)].erase(u);
                edges.emplace_back(u, w);
                if (disc[size_t(w)] == -1) {
                    disc[size_t(w)] = time++;
                    low[size_t(w)] = disc[size_t(u)];
                    stack.push_back(w);
                } else {
                    low[size_t(u)] = std::min(low[size_t(u)], disc[size_t(w)]);
                }
                continue;
            }
            stack.pop_back();
            if (stack.empty()) break;
            const int p = stack.back();
            // In the triangle 0, 1, 2 vertex 2 reaches 0, so low[2] is 0, not disc[1] = 1, and is
            // handed down to 1. On the path 0-1-2 low[2] stays 1 and edge (1, 2) is split off.
            if (low[size_t(u)] == disc[size_t(p)]) {
                std::vector<std::pair<int, int>> component;
                while (!edges.empty()) {
                    const auto [x, y] = edges.back();
                    if (std::min(disc[size_t(x)], disc[size_t(y)]) < disc[size_t(p)]) break;
                    component.push_back(edges.back());
                    edges.pop_back();
                }
                out.push_back(std::move(component));
            } else {
                low[size_t(p)] = std::min(low[size_t(p)], low[size_t(u)]);
            }
        }
        // A vertex whose single edge is a loop to itself gets no child, so its edge is still
        // waiting here.
        std::vector<std::pair<int, int>> rest(edges.rbegin(), edges.rend());
        edges.clear();
        if (!rest.empty()) out.push_back(std::move(rest));
    }
}

void UndirectedGraph::biconnectedVertexSets(std::vector<std::vector<int>>& out) {
    std::vector<std::vector<std::pair<int, int>>> components;
    biconnectedComponents(components);
    std::vector<bool> used(adjacency_.size(), false);
    for (const auto& c : components) {
        std::set<int> vertices;
        for (const auto& [a, b] : c) vertices.insert(a), vertices.insert(b);
        for (int v : vertices) used[size_t(v)] = true;
        out.emplace_back(vertices.begin(), vertices.end());
    }
    for (size_t v = 0; v < used.size(); ++v)
        if (!used[v]) out.push_back({int(v)});
}
