#pragma once

// The axis-aligned bounds of a rectangle turned by a 2 x 2 matrix about its centre: the frame of a film
// photo's fiducial marks mapped into the photo, for instance.

#include "geom/bbox.h"
#include "geom/vector.h"

#include <cmath>

namespace geom {

// `rotation` holds the matrix row by row (r00, r01, r10, r11); its columns are the directions of the
// rectangle's width and height. The result is the box of the four corners centre +- R (size / 2). A rectangle
// of zero width and height gives an empty box (minimum above maximum), as does a NaN in any input.
inline bbox2<double> rotatedRectBounds(const double rotation[4], const vector2<double>& centre,
                                       const vector2<double>& size) {
    bbox2<double> box;
    if (size.x == 0.0 && size.y == 0.0) return box;
    const double hx = size.x / 2, hy = size.y / 2;
    for (int i = 0; i < 4; ++i) {
        const double u = (i & 1) ? hx : -hx;
        const double v = (i & 2) ? hy : -hy;
        const vector2<double> p{centre.x + rotation[0] * u + rotation[1] * v, centre.y + rotation[2] * u + rotation[3] * v};
        if (std::isnan(p.x) || std::isnan(p.y)) return bbox2<double>();
        box.add(p);
    }
    return box;
}

}  // namespace geom
