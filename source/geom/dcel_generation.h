#pragma once

#include <memory>
#include <vector>

#include "geom/dcel.h"

struct GeneratedDCEL {
    DCEL dcel;
    // One contour per input polyline, in input order: for a ring its side that bounds a face from outside.
    std::vector<uint64_t> polylineContours;
};

// A DCEL with faces from non-crossing valued polylines, open and closed, by a plane sweep. Faces lie on the
// counter-clockwise side of their half-edges (the mirror image of the traced DCELs): the counter-clockwise
// side of a ring is the outer contour of the face inside it, the clockwise side joins the face around it.
// Polylines without two distinct points (three for a ring) are refused with std::runtime_error; crossing
// or overlapping polylines are not looked for: the sweep refuses those it trips over, others give faces
// that do not mean anything, so callers pass non-crossing input.
GeneratedDCEL generateDCEL(const std::vector<std::shared_ptr<ValuedPolyline>>& polylines);
