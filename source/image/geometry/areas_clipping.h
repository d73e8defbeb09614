#pragma once

// Triangle and quadrilateral areas, and clipping of segments and polylines to axis-aligned rectangles.

#include <vector>

#include "geom/bbox.h"
#include "geom/vector.h"

namespace geometry {

double triangleArea(const vector3<double>& P, const vector3<double>& Q, const vector3<double>& R);
// The unsigned areas of the triangles (r, s, p) and (p, q, r) added: the area of a convex quadrilateral.
double quadrilateralArea(const vector2<double>& p, const vector2<double>& q, const vector2<double>& r,
                         const vector2<double>& s);
// Clips A-B to the rectangle in place: true when a piece of non-zero length is left, or the segment lay inside
// from the start; a rejected segment has both ends set to (0, 0).
bool clipSegmentToRect(vector2<double>& A, vector2<double>& B, const bbox2<double>& rect);
// The visible pieces of the polyline, consecutive visible segments joined into one piece.
std::vector<std::vector<vector2<double>>> clipPolylineToRect(const std::vector<vector2<double>>& P,
                                                             const bbox2<double>& rect, bool closed);

}  // namespace geometry
