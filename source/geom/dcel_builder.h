#pragma once

#include <vector>

#include "geom/dcel.h"

// One segment between two vertices of a DCEL under construction, with the value of the region on the
// right of each direction (y up).
struct DCELSegment {
    uint64_t a, b;
    double rightAB, rightBA;
};

// Builds the half-edges, contours and faces of `dcel` from its vertices and the segments, which must not
// cross and may meet only at vertices. Every edge that crosses the horizontal line through the leftmost
// vertex of a hole must do so at a vertex: the face around a hole is found along that line. Contours carry
// the value on their right; the one around everything gets InvalidValue and an empty face.
void buildDCELFromSegments(DCEL& dcel, const std::vector<DCELSegment>& segments);
