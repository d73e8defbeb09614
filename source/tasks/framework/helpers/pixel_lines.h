#pragma once

// The pixels a straight segment between two pixel positions crosses, from the start pixel to the end pixel.
// The walk always runs from the end with the smaller major coordinate, so swapping the ends gives exactly
// the reversed list.

#include <cstdint>
#include <vector>

struct PixelPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PixelPoint& o) const { return x == o.x && y == o.y; }
};

using PointList = std::vector<PixelPoint>;

// Replaces the list's content by the path; a pixel equal to the one before it is not repeated.
void rasterizeLine(PointList& list, PixelPoint start, PixelPoint end);
PointList linePixels(PixelPoint start, PixelPoint end);
