#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "geom/chain_separators.h"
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
    // Builds the separators of all chains, face by face (all threads when parallel, else one).
    void buildSeparators(bool parallel);
    void buildFaceSeparators(uint64_t face);
    // The chains along the face's contours, in the face's contour order.
    std::vector<uint64_t> faceChains(uint64_t face) const;
    // Douglas-Peucker on every pair, admitting a shortcut only inside the corridor between the pair's two
    // separators (buildSeparators must have run), so that no boundary comes to cross or touch another and
    // the pairs can be simplified concurrently. Each pair is simplified in the direction of the
    // lexicographically smaller of its two point sequences, so the result depends neither on the thread
    // count nor on record ids.
    void simplifyPreservingTopology(bool parallel, double tolerance);
    void simplifyChain(uint64_t k, uint64_t k1, double tolerance);

    DCEL& dcel;
    std::vector<int64_t> vertexJunction;
    std::vector<std::vector<uint64_t>> junctions;
    std::vector<Chain> chains;
    std::vector<std::vector<SeparatorPoint>> separators;
    uint64_t lockCount = 31;

private:
    std::mutex& vertexLock(uint64_t v);
    std::unique_ptr<std::mutex[]> locks_;
    bool listedAt(int64_t junction, uint64_t edge) const;
    void appendPair(uint64_t c, uint64_t p, uint64_t a, uint64_t d, int64_t from, int64_t to);
    std::vector<uint64_t> chainVertices(uint64_t k) const;
};
