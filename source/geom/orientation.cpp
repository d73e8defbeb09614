#include "geom/orientation.h"

#include <cmath>

#include <boost/multiprecision/cpp_int.hpp>

namespace {

// Below this size of the two products the floating-point error is no longer relative (subnormal results),
// so the filter leaves the decision to the exact evaluation.
constexpr double kFilterFloor = 0x1p-1000;
constexpr double kErrorFactor = 8 * 0x1p-52;

}  // namespace

int orientation(const vector2<double>& a, const vector2<double>& b, const vector2<double>& c) {
    if (c.x == a.x && c.y == a.y) return 0;
    if (c.x == b.x && c.y == b.y) return 0;
    const double abx = b.x - a.x;
    const double acy = c.y - a.y;
    const double aby = b.y - a.y;
    const double acx = c.x - a.x;
    const double d = abx * acy;
    const double e = aby * acx;
    const double magnitude = std::fabs(d) + std::fabs(e);
    if (magnitude >= kFilterFloor) {
        const double det = d - e;
        const double bound = magnitude * kErrorFactor;
        if (det > bound) return -1;
        if (det < -bound) return 1;
    }
    // A difference of doubles is zero only when they are equal, so a zero factor in each product means that
    // D is exactly zero; axis-parallel input, common in raster outlines, is settled here without the exact path.
    if ((abx == 0 || acy == 0) && (aby == 0 || acx == 0)) return 0;
    return orientationExact(a, b, c);
}

int orientationExact(const vector2<double>& a, const vector2<double>& b, const vector2<double>& c) {
    using boost::multiprecision::cpp_rational;
    // Conversion from a finite double is exact.
    const cpp_rational ax(a.x), ay(a.y), bx(b.x), by(b.y), cx(c.x), cy(c.y);
    const cpp_rational det = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
    const int sign = det.sign();
    return sign > 0 ? -1 : (sign < 0 ? 1 : 0);
}
