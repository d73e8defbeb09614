#pragma once

// The corridor of one chain pair between its two separators, and the test whether a run of the chain's
// points may be replaced by one segment without leaving it. Staying inside the corridor keeps the new
// segment clear of every other boundary, so that chains can be simplified concurrently.

#include <cstdint>
#include <utility>
#include <vector>

#include "geom/chain_separators.h"
#include "geom/trapezoidal_map.h"
#include "geom/vector.h"

class ChainCorridor {
public:
    ChainCorridor(const std::vector<SeparatorPoint>& left, const std::vector<SeparatorPoint>& right,
                  const std::vector<vector2<double>>& chain);

    // Whether P[a] .. P[b] may become the one segment p = P[a] to q = P[b].
    bool canShortcut(const vector2<double>& p, const vector2<double>& q, uint64_t a, uint64_t b) const;
    // Walks the segment through the map; true when it stays inside the corridor. locP and locQ hold the
    // trapezoids of the ends found earlier (NullTrapezoid: not known, then filled in).
    bool traceSegment(const vector2<double>& p, const vector2<double>& q, uint64_t& locP, uint64_t& locQ,
                      std::vector<uint64_t>& out) const;

    uint8_t empty = 0;
    std::vector<uint8_t> pointPassable;
    // Bit 1: may be walked along on its lower side, bit 2: on its upper side.
    std::vector<uint8_t> segmentPassable;
    std::vector<uint8_t> trapezoidInside;
    std::vector<std::vector<uint64_t>> trapezoidSegments;
    std::vector<vector2<double>> points;
    std::vector<std::pair<uint64_t, uint64_t>> segmentLocations;
    uint64_t closed = 0;
    vector2<double> sectorA1, sectorA2, sectorB1, sectorB2;
    uint64_t ringPointCount = 0;
    TrapezoidalMap map;

private:
    bool locateEnd(const vector2<double>& e, bool isA, uint64_t first, uint64_t last, uint64_t& location,
                   std::vector<uint64_t>& visited, uint64_t& walkStart) const;
};

// Whether X lies outside the open sector swept counter-clockwise (y up) from ray P->A to ray P->B.
bool inClosedSector(const vector2<double>& P, const vector2<double>& A, const vector2<double>& B,
                    const vector2<double>& X);
