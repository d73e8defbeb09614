#pragma once

#include <cstdint>
#include <vector>

#include "geom/vector.h"
#include "image/any_image.h"

// Sides of a label tile that are edges of the whole raster (bit flags of labelBoundaryPolylines).
enum LabelTileSide : unsigned { SideRight = 1, SideBottom = 2, SideLeft = 4, SideTop = 8 };

// The boundaries between the regions of a one-channel label tile (uint32 or uint8 labels) as polylines in
// world coordinates (corner (j, i) maps to ((j + origin_x) * pixelSize.x + origin.x, likewise y)), without
// a subdivision. Positions beyond the tile carry `outsideLabel`; the tile's own border is drawn only along
// the sides flagged in `sides`, so that tiles read with a margin join up. Closed polylines repeat their
// first point.
void labelBoundaryPolylines(const any_image& labels, std::vector<std::vector<vector2<double>>>& polylines,
                            unsigned sides, const vector2<double>& origin, const vector2<double>& pixelSize,
                            uint32_t outsideLabel);
