#pragma once

// What the 3D view hands to the face selection of a model: its camera, expressed in the model's own
// coordinates, and the area the selection tool drew in view pixels.

#include <cstdint>
#include <vector>

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "image/any_image.h"

struct ViewCamera {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // View to model coordinates; the view looks along -z.
    matrix4x4<double> matrix = matrix4x4<double>::identity();
    double left = -1, right = 1, bottom = -1, top = 1, near = 1, far = 100;
    bool perspective = true;

    // Model to view coordinates: the inverse of the camera matrix (the zero matrix when it has none).
    matrix4x4<double> viewMatrix() const;
    // Model coordinates to (pixel x, pixel y, depth), the depth within [-1, 1] inside the frustum.
    matrix4x4<double> pixelMatrix() const;
};

struct SelectionArea {
    enum Kind : std::int32_t { Rectangle = 1, Circle = 2, FreeForm = 3 };

    std::int32_t kind = Rectangle;
    // The rectangle's corners, or the circle's centre and a point on its rim.
    vector2<double> first;
    vector2<double> second;
    std::vector<vector2<double>> polygon;
    // The free-form area rasterised in view pixels (8-bit, non-zero inside).
    any_image mask;

    // (x0, y0, x1, y1); the empty box for other kinds.
    bbox2<double> bounds() const;
};
