#pragma once

// A camera graph (vertices are camera identifiers, edges camera pairs) split into groups that hold at most
// maxGroupSize vertices and, when larger than one vertex, touch at most maxExternal vertices outside
// themselves: a balanced k-way split from METIS, then recursive bisection of every part still over a
// limit. Engines load, per group, its own cameras and the outside cameras they are paired with.
//
// Edges name each unordered pair once, in one direction, never a vertex with itself; an end outside the
// vertex list counts only as an external vertex of the group holding the other end. Broken input fails
// with an assertion_error; nothing partial is returned.

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace graph_partition {
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
}

using GraphEdge = std::pair<std::uint64_t, std::uint64_t>;
using GraphEdge32 = std::pair<std::uint32_t, std::uint32_t>;

// Groups list vertices in the order of the vertex list.
void partitionGraph(const std::vector<std::uint64_t>& vertices, const std::vector<GraphEdge>& edges,
                    std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t maxGroupSize,
                    std::uint64_t maxExternal);
// The vertices 0 .. n - 1; every edge end must be below n.
void partitionGraphByCount(std::uint64_t n, const std::vector<GraphEdge>& edges,
                           std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t maxGroupSize,
                           std::uint64_t maxExternal);
void partitionGraph32(const std::vector<std::uint32_t>& vertices, const std::vector<GraphEdge32>& edges,
                      std::vector<std::vector<std::uint32_t>>& groups, std::uint64_t maxGroupSize,
                      std::uint64_t maxExternal);
// One label per vertex, from 0 to the final part count - 1.
void partitionGraphRecursive(const std::vector<std::uint64_t>& vertices, const std::vector<GraphEdge>& edges,
                             std::vector<std::uint64_t>& labels, std::uint64_t parts, std::uint64_t maxGroupSize,
                             std::uint64_t maxExternal);
