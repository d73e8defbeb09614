/*
 * Tests points and boxes against a region made of included and excluded rings, where having no
 * included ring means the whole plane. addRing files each ring with its bounding box under the
 * same index, which classify relies on to reject distant rings cheaply. contains answers for one
 * point; classify answers for a box with 0 for inside, 1 for outside and 2 for undecided, so that
 * a caller need test single points only for 2.
 */
#include "document/shapes_region.h"

#include <cmath>
#include <limits>

namespace {

double cross(const vector2<double>& a, const vector2<double>& b) {
    return a.x * b.y - a.y * b.x;
}

bool segmentsMeet(const vector2<double>& p, const vector2<double>& q, const vector2<double>& r,
                  const vector2<double>& s) {
    const vector2<double> pq = q - p, rs = s - r, pr = r - p;
    const double d = cross(pq, rs);
    if (d != 0) {
        // Fractions along pq and rs where the lines cross; both must lie in 0 to 1. For
        // (0,0)-(2,0) and (1,-1)-(1,1), d is 4 and both are 0.5.
        const double t = cross(pr, rs) / d;
        const double u = cross(pr, pq) / d;
        return t >= 0 && t <= 1 && u >= 0 && u <= 1;
    }
    if (cross(pq, pr) != 0) return false;
    const double along = pr.dot(pq);
    if (along >= 0 && along <= pq.squaredNorm()) return true;
    const double back = (p - r).dot(rs);
    return back >= 0 && back <= rs.squaredNorm();
}

}  // namespace

void ShapesRegion::addRing(const Ring& ring, bool excluded) {
    const double largest = std::numeric_limits<double>::max();
    bbox2<double> box;
    for (const vector2<double>& p : ring) {
        // Written as a negated "less than" so that NaN fails as well as infinity; one such point
        // drops the whole ring.
        if (!(std::fabs(p.x) < largest) || !(std::fabs(p.y) < largest)) return;
        box.add(p);
    }
    (excluded ? excludedRings : includedRings).push_back(ring);
    (excluded ? excludedBoxes : includedBoxes).push_back(box);
}

bool ShapesRegion::pointInRing(const vector2<double>& point, const Ring& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const vector2<double>& a = ring[i];
        const vector2<double>& b = ring[(i + 1) % n];
        // Counting an end level with the point as below makes a shared vertex count consistently,
        // and skips horizontal edges, so the division below never has a zero divisor.
        if ((a.y > point.y) == (b.y > point.y)) continue;
        const double x = a.x + (b.x - a.x) * (point.y - a.y) / (b.y - a.y);
        if (x > point.x) inside = !inside;
    }
    return inside;
}

bool ShapesRegion::contains(const vector2<double>& point) const {
    if (!includedRings.empty()) {
        bool any = false;
        for (const Ring& ring : includedRings) any = any || pointInRing(point, ring);
        if (!any) return false;
    }
    for (const Ring& ring : excludedRings)
        if (pointInRing(point, ring)) return false;
    return true;
}

int ShapesRegion::classifyAgainstRing(const bbox2<double>& box, const Ring& ring, const bbox2<double>& ringBox) {
    if (ring.empty()) return 1;
    if (box.x1 < ringBox.x0 || box.x0 > ringBox.x1 || box.y1 < ringBox.y0 || box.y0 > ringBox.y1) return 1;
    for (const vector2<double>& p : ring)
        if (p.x >= box.x0 && p.x <= box.x1 && p.y >= box.y0 && p.y <= box.y1) return 2;
    const vector2<double> corners[4] = {{box.x0, box.y0}, {box.x0, box.y1}, {box.x1, box.y1}, {box.x1, box.y0}};
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const vector2<double>& a = ring[i];
        const vector2<double>& b = ring[(i + 1) % n];
        if (std::max(a.x, b.x) < box.x0 || std::min(a.x, b.x) > box.x1 || std::max(a.y, b.y) < box.y0 ||
            std::min(a.y, b.y) > box.y1)
            continue;
        for (int side = 0; side < 4; ++side)
            if (segmentsMeet(a, b, corners[side], corners[(side + 1) % 4])) return 2;
    }
    // With no ring vertex in the box and no edge meeting its sides, the box lies wholly on one
    // side, so its center decides for all of it.
    return pointInRing(box.center(), ring) ? 0 : 1;
}

int ShapesRegion::classify(const bbox2<double>& box) const {
    int result = includedRings.empty() ? 0 : 1;
    for (std::size_t i = 0; i < includedRings.size(); ++i) {
        const int test = classifyAgainstRing(box, includedRings[i], includedBoxes[i]);
        if (test == 0) {
            result = 0;
            break;
        }
        if (test == 2) result = 2;
    }
    for (std::size_t i = 0; i < excludedRings.size(); ++i) {
        const int test = classifyAgainstRing(box, excludedRings[i], excludedBoxes[i]);
        // A box wholly within an excluded ring is outside whatever the included rings gave.
        if (test == 0) return 1;
        if (test == 2) result = 2;
    }
    return result;
}
