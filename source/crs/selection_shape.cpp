/*
 * Keeps one selection outline and answers its extent and whether a point lies in it. The mode
 * decides how the shared fields are read: first and second hold rectangle corners or a circle's
 * centre and a rim point, while free form uses the vertices for bounds and the raster mask for hit
 * tests. Points added one by one therefore count in bounds at once, but in contains after
 * updateMask has rebuilt the mask.
 */
#include "crs/selection_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "image/filters/polygon_masks.h"

namespace {

// Inverted on purpose: the first vertex compared with it replaces all four sides.
bbox2<double> emptyBox() {
    const double big = std::numeric_limits<double>::max();
    return bbox2<double>(big, big, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest());
}

}  // namespace

SelectionShape::SelectionShape() = default;

void SelectionShape::reset() {
    mode = SelectionNone;
    vertices.clear();
    mask = typed_image<uint8_t>();
}

void SelectionShape::beginFreeForm() {
    mode = SelectionFreeForm;
    vertices.clear();
    mask = typed_image<uint8_t>();
}

void SelectionShape::setRectangle(const vector2<double>& a, const vector2<double>& b) {
    mode = SelectionRectangle;
    first = a;
    second = b;
}

void SelectionShape::setCircle(const vector2<double>& centre, double radius) {
    mode = SelectionCircle;
    first = centre;
    // The radius survives as a distance between two points: centre (5, 5) with radius 3 stores (8,
    // 5).
    second = {centre.x + radius, centre.y};
}

void SelectionShape::addVertex(const vector2<double>& point) { vertices.push_back(point); }

void SelectionShape::setPolygon(const std::vector<vector2<double>>& outline) {
    mode = SelectionFreeForm;
    // updateMask passes the member itself, in which case there is nothing to copy.
    if (&outline != &vertices)
        vertices = outline;
    mask = typed_image<uint8_t>();
    Polygon ring;
    ring.reserve(vertices.size());
    // Starting at 0 keeps the coordinate origin inside the extent, so an outline spanning x 10 to
    // 20 gets 21 columns and contains can index the mask by coordinate.
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (const vector2<double>& v : vertices) {
        const vector2<float> p(float(v.x), float(v.y));
        ring.push_back(p);
        minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
    }
    const uint64_t width = uint64_t(maxX - minX) + 1, height = uint64_t(maxY - minY) + 1;
    // The rasterizer takes 32-bit sizes, so larger extents throw before the casts below.
    if (width > uint64_t(std::numeric_limits<int32_t>::max()) || height > uint64_t(std::numeric_limits<int32_t>::max()))
        throw std::bad_alloc();
    typed_image<uint8_t> raster(width, height, 1);
    rasterizePolygons(PolygonSet{ring}, raster.row(0), raster.stride, int32_t(width), int32_t(height), 0);
    mask = raster;
}

void SelectionShape::updateMask() { setPolygon(vertices); }

bbox2<double> SelectionShape::bounds() const {
    switch (mode) {
    case SelectionRectangle:
        return bbox2<double>(first.x, first.y, second.x, second.y);
    case SelectionCircle: {
        const double r = std::hypot(second.x - first.x, second.y - first.y);
        return bbox2<double>(first.x - r, first.y - r, first.x + r, first.y + r);
    }
    case SelectionFreeForm: {
        bbox2<double> box = emptyBox();
        for (const vector2<double>& v : vertices)
            box = bbox2<double>(std::min(box.x0, v.x), std::min(box.y0, v.y), std::max(box.x1, v.x), std::max(box.y1, v.y));
        return box;
    }
    default:
        return emptyBox();
    }
}

bool SelectionShape::contains(const vector2<double>& q) const {
    switch (mode) {
    case SelectionRectangle:
        return std::min(first.x, second.x) < q.x && q.x < std::max(first.x, second.x) &&
               std::min(first.y, second.y) < q.y && q.y < std::max(first.y, second.y);
    case SelectionCircle: {
        const double r2 = (second.x - first.x) * (second.x - first.x) + (second.y - first.y) * (second.y - first.y);
        const double d2 = (q.x - first.x) * (q.x - first.x) + (q.y - first.y) * (q.y - first.y);
        return r2 > d2;
    }
    case SelectionFreeForm:
        // Written as a negation so that NaN fails too; this has to come before the unsigned
        // conversions. Point (3.7, 2.2) then reads row 2, column 3.
        if (!(q.x >= 0 && q.y >= 0 && q.x < double(mask.width) && q.y < double(mask.height)))
            return false;
        return mask.row(uint64_t(q.y))[uint64_t(q.x)] != 0;
    default:
        return false;
    }
}
