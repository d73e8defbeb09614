/*
 * Builds the matrix that takes model points to view pixels and finds the pixel box of a drawn
 * selection. pixelMatrix chains the inverse camera matrix, the projection and the viewport; in the
 * perspective case its result still needs the division by w. bounds works from the shape's own
 * points and does not consult the mask.
 */
#include "document/view_records.h"

#include <algorithm>
#include <cmath>

namespace {

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> c;
    multiplyMatrix4x4(a.data(), b.data(), c.data());
    return c;
}

}  // namespace

matrix4x4<double> ViewCamera::viewMatrix() const {
    matrix4x4<double> inverse;
    if (!invertMatrix4x4(matrix.data(), inverse.data())) return matrix4x4<double>();
    return inverse;
}

matrix4x4<double> ViewCamera::pixelMatrix() const {
    matrix4x4<double> projection;
    const double w = right - left, h = top - bottom, d = far - near;
    if (perspective) {
        projection(0, 0) = 2 * near / w;
        projection(0, 2) = (right + left) / w;
        projection(1, 1) = 2 * near / h;
        projection(1, 2) = (top + bottom) / h;
        projection(2, 2) = -(far + near) / d;
        // With near 1 and far 100, z = -1 gives -1 / 1 = -1 and z = -100 gives 100 / 100 = 1.
        projection(2, 3) = -2 * far * near / d;
        projection(3, 2) = -1;
    } else {
        projection(0, 0) = 2 / w;
        projection(0, 3) = -(right + left) / w;
        projection(1, 1) = 2 / h;
        projection(1, 3) = -(top + bottom) / h;
        projection(2, 2) = -2 / d;
        projection(2, 3) = -(far + near) / d;
        projection(3, 3) = 1;
    }
    // [-1, 1] to [0, width] and [0, height]; the depth stays as it is.
    matrix4x4<double> viewport = matrix4x4<double>::identity();
    viewport(0, 0) = width / 2.0;
    viewport(0, 3) = width / 2.0;
    viewport(1, 1) = height / 2.0;
    viewport(1, 3) = height / 2.0;
    // The rightmost factor acts first: model to view, then projection, then pixels.
    return multiply(viewport, multiply(projection, viewMatrix()));
}

bbox2<double> SelectionArea::bounds() const {
    switch (kind) {
        case Rectangle:
            return bbox2<double>(first.x, first.y, second.x, second.y);
        case Circle: {
            // Centre (10, 10) and rim point (13, 14) give r = 5 and the box (5, 5, 15, 15).
            const double r = (second - first).norm();
            return bbox2<double>(first.x - r, first.y - r, first.x + r, first.y + r);
        }
        case FreeForm: {
            bbox2<double> box;
            for (const auto& p : polygon) box.add(p);
            return box;
        }
        default:
            return bbox2<double>();
    }
}
