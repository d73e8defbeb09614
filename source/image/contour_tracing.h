#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "geom/dcel.h"
#include "image/any_image.h"

// Per-pixel state of the contour tracer: the pixel's snapped value and level index, and the range of
// crossing vertices on the side that starts at this pixel.
struct ContourSample {
    uint8_t borderPending = 0;
    int64_t firstCrossing = -1;
    int64_t endCrossing = -1;
    int64_t centreVertex = -1;
    double value = -std::numeric_limits<double>::infinity();
    int64_t level = -2;

    // Places the vertices where the levels between this pixel and `other` cross the unit segment from
    // `position` (one unit towards +x when horizontal, else towards -y), in order from this pixel on.
    void addCrossings(const ContourSample& other, const vector2<double>& position, bool horizontal,
                      const std::vector<double>& levels, DCEL& dcel, double step);
    void print() const;
};

// Greatest k with v > levels[k], -1 when v is not above the first level.
int64_t levelIndex(const std::vector<double>& levels, double v);

// Traces one float32 tile (its origin_x/origin_y place it in the raster) into contour lines of the
// ascending levels and the regions between them; the regions carry the lower level of their band.
void traceContours(const any_image& raster, const std::vector<double>& levels, DCEL& dcel, double noData);
