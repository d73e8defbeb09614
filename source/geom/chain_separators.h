#pragma once

// Separators: for every chain of a chain network, a polyline from its start junction to its end junction
// through the free space of the face on its right, the shortest path through the strip of trapezoids that
// border the chain there. The two separators of a chain pair enclose the corridor in which that pair may
// be simplified without meeting any other boundary.

#include <cstdint>
#include <vector>

#include "geom/trapezoidal_map.h"

struct SeparatorPoint {
    double x = 0, y = 0;
    // While a separator is built, a map point id; in a finished separator the half-edge of the face that
    // leaves this vertex.
    uint64_t edge = 0;
    // The point lies on the chain's own side of the corridor.
    uint8_t onChain = 0;
};

// A trapezoid the corridor passes and the neighbour slot through which it leaves it.
struct CorridorStep {
    uint64_t trapezoid = TrapezoidalMap::NullTrapezoid;
    int slot = 0;
};

// The separator from map point a to map point b through the corridor.
void corridorSeparator(const TrapezoidalMap& map, const std::vector<CorridorStep>& corridor, uint64_t a, uint64_t b,
                       std::vector<SeparatorPoint>& out);
// Appends the shortest path from a to b through the steps [first, end) of the corridor, which all lead the
// same way (towards smaller x when leftward).
void funnelPath(const TrapezoidalMap& map, const std::vector<CorridorStep>& corridor, int64_t first, int64_t end,
                uint64_t a, uint64_t b, bool leftward, std::vector<SeparatorPoint>& out);
