#pragma once

// Conversion between the two forms of image masks: sets of closed polygons in pixel coordinates (pixel
// (x, y) covers [x, x + 1) x [y, y + 1); holes are polygons of the same set, meant by the even-odd rule)
// and 8-bit rasters of one byte per pixel. Traced outlines run along pixel edges, so rasterising them again
// reproduces the raster exactly.

#include <cstdint>
#include <vector>

#include "geom/vector.h"

using Polygon = std::vector<vector2<float>>;
using PolygonSet = std::vector<Polygon>;
using PolygonD = std::vector<vector2<double>>;
using PolygonSetD = std::vector<PolygonD>;

// Fills the width x height raster (rows `stride` bytes apart): pixels whose centre lies inside by the
// even-odd rule get (outside XOR 255), all others `outside` (its low 8 bits). Rows run in parallel.
void rasterizePolygons(const PolygonSet& polygons, uint8_t* mask, uint64_t stride, int32_t width, int32_t height,
                       int32_t outside);
void rasterizePolygons(const PolygonSetD& polygons, uint8_t* mask, uint64_t stride, int32_t width, int32_t height,
                       int32_t outside);

// Traces one boundary of a binarised mask (bit 0 = inside) from lattice point (i, j) with the inside on the
// right; the chain receives unit steps 0 = +x, 1 = +y, 2 = -x, 3 = -y. Marks bit 7 of the pixel right of
// every vertical edge walked. False when the point is not on a boundary.
bool traceBoundary(uint8_t* mask, uint64_t stride, int32_t width, int32_t height, int32_t i, int32_t j,
                   std::vector<int32_t>& chain);

// Replaces `polygons` by the boundaries of the pixels whose bytes differ from `background`: outer
// boundaries clockwise on screen, holes the other way, one vertex per unit step. The mask is binarised and
// marked in place.
void extractContours(uint8_t* mask, uint64_t stride, int32_t width, int32_t height, PolygonSet& polygons,
                     int32_t background);

// The smallest and largest coordinates of all vertices; for an empty set min is +FLT_MAX and max -FLT_MAX.
void polygonsBounds(const PolygonSet& polygons, vector2<float>& minimum, vector2<float>& maximum);
bool translatePolygons(PolygonSet& polygons, float dx, float dy);

// The union (operation 1) or difference A - B (operation 2) of two polygon sets, computed on a raster over
// the rectangle (x0, y0) .. (x1, y1), or, when that is empty, over the bounds of both sets widened by 10
// pixels. Any other operation returns A's outline. The result is simplified with tolerance 0.1. False, with
// `result` cleared, for an empty working rectangle; false, with `result` unchanged, when the rasters cannot
// be had.
bool combinePolygons(const PolygonSet& a, const PolygonSet& b, PolygonSet& result, int32_t operation, int32_t x0,
                     int32_t y0, int32_t x1, int32_t y1);
