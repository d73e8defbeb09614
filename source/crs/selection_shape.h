#pragma once

// The outline of the selection tool in a view's 2-D coordinates: a rectangle, a circle or a free-form
// outline, which keeps a raster mask so that testing a point is one lookup.

#include <cstdint>
#include <vector>

#include "geom/bbox.h"
#include "geom/vector.h"
#include "image/any_image.h"

enum SelectionType : int32_t { SelectionNone = 0, SelectionRectangle = 1, SelectionCircle = 2, SelectionFreeForm = 3 };

class SelectionShape {
public:
    SelectionShape();

    void reset();
    void beginFreeForm();
    // The corners in the order given (press point, current point).
    void setRectangle(const vector2<double>& a, const vector2<double>& b);
    void setCircle(const vector2<double>& centre, double radius);
    // Appends to the outline; the mask stays as it was until updateMask.
    void addVertex(const vector2<double>& point);
    // A free-form outline (closed from the last vertex to the first) and its mask.
    void setPolygon(const std::vector<vector2<double>>& vertices);
    void updateMask();

    // Rectangle: the corners as stored (not sorted); circle: the centre plus and minus the radius;
    // free form: the vertices' extent; otherwise the empty box.
    bbox2<double> bounds() const;
    // Strictly inside the rectangle or circle; inside the free-form mask.
    bool contains(const vector2<double>& point) const;

    std::vector<vector2<double>> vertices;
    // Pixel (i, j) covers [i, i + 1) x [j, j + 1) of the shape's coordinates.
    typed_image<uint8_t> mask;
    vector2<double> first{0, 0};
    vector2<double> second{0, 0};
    int32_t mode = SelectionNone;
};
