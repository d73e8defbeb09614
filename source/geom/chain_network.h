#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "geom/dcel.h"

// The boundaries of a DCEL cut into chains between junctions (vertices where boundaries branch or end).
// Chains come in pairs: chain 2k runs along one side of a boundary piece, chain 2k + 1 along the other
// side in the opposite direction; simplifying a pair rewrites both sides at once and never moves a
// junction.
class ChainNetwork {
public:
    static constexpr int64_t Unclassified = -7;
    static constexpr int64_t NotJunction = -6;

    struct Chain {
        uint64_t firstEdge;
        uint64_t lastEdge;
    };

    explicit ChainNetwork(DCEL& dcel);

    void buildChains();
    std::vector<vector2<double>> chainPolyline(uint64_t k) const;
    // Keeps the points of `after`, a subsequence of `before` = chainPolyline(k) with its first and last point.
    void replaceChain(uint64_t k, const std::vector<vector2<double>>& before, const std::vector<vector2<double>>& after);
    // Douglas-Peucker on every pair on its own; boundaries may come to cross.
    void simplifyIndependent(double tolerance);
    // Douglas-Peucker on every pair, admitting a shortcut only when it crosses and touches no other
    // boundary and no other boundary lies in the area it cuts off. Pairs are simplified one after the
    // other against the current state of all boundaries, so the result does not depend on the thread
    // count; `parallel` is accepted for the callers' sake.
    void simplifyPreservingTopology(bool parallel, double tolerance);

    DCEL& dcel;
    std::vector<int64_t> vertexJunction;
    std::vector<std::vector<uint64_t>> junctions;
    std::vector<Chain> chains;
    uint64_t lockCount = 31;

private:
    std::mutex& vertexLock(uint64_t v);
    std::unique_ptr<std::mutex[]> locks_;
    bool listedAt(int64_t junction, uint64_t edge) const;
    void appendPair(uint64_t c, uint64_t p, uint64_t a, uint64_t d, int64_t from, int64_t to);
    std::vector<uint64_t> chainVertices(uint64_t k) const;
};
