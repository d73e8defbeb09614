#pragma once

// A planar area drawn with polygon shapes: included rings make up the area, excluded rings are cut out of
// it. Model crops, exports and duplications clip to it. Rings are closed polygons in the region's
// projection (the last point connects back to the first).

#include <vector>

#include "crs/ortho_projection.h"
#include "geom/bbox.h"
#include "geom/vector.h"

class ShapesRegion {
public:
    using Ring = std::vector<vector2<double>>;

    bool isEmpty() const { return includedRings.empty() && excludedRings.empty(); }
    // A ring with a missing or non-finite coordinate is dropped.
    void addRing(const Ring& ring, bool excluded);
    // Inside an included ring (or there are none) and in no excluded ring; even-odd rule.
    bool contains(const vector2<double>& point) const;
    // 0: the box (min x, min y, max x, max y) lies inside the region, 1: outside, 2: it crosses the boundary.
    int classify(const bbox2<double>& box) const;
    // The same test against one ring.
    static int classifyAgainstRing(const bbox2<double>& box, const Ring& ring, const bbox2<double>& ringBox);
    static bool pointInRing(const vector2<double>& point, const Ring& ring);

    OrthoProjection projection;
    std::vector<Ring> excludedRings;
    std::vector<Ring> includedRings;
    std::vector<bbox2<double>> excludedBoxes;
    std::vector<bbox2<double>> includedBoxes;
};
