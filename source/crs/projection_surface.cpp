/*
 * Two inverse mappings convert points between surface coordinates and the Cartesian frame. The
 * plane returns early without using the radius; the cylinder and sphere need a nonzero radius on
 * the way out, because arc lengths are divided by it to get angles.
 */
#include "crs/projection_surface.h"

#include <cmath>

namespace {
constexpr std::int32_t kPlanar = 0;
constexpr std::int32_t kCylindrical = 1;
constexpr std::int32_t kSpherical = 2;
}  // namespace

vector3<double> surfaceToCartesian(const vector3<double>& point, std::int32_t type, bool interior, double radius) {
    if (type == kPlanar) return point;
    double u = point.x, v = point.y, w = point.z;
    // Negating both u and w keeps the frame's handedness; the inverse negates them after its own
    // mapping.
    if (interior) {
        u = -u;
        w = -w;
    }
    const double r = radius + w;
    switch (type) {
        case kCylindrical:
            // With radius 2, the point (pi, 5, 1) has angle pi/2 and r = 3, giving (0, 3, 5).
            return {r * std::cos(u / radius), r * std::sin(u / radius), v};
        case kSpherical: {
            const double lat = v / radius, lon = u / radius;
            return {r * std::cos(lat) * std::cos(lon), r * std::cos(lat) * std::sin(lon), r * std::sin(lat)};
        }
        default:
            return {u, v, w};
    }
}

vector3<double> cartesianToSurface(const vector3<double>& point, std::int32_t type, bool interior, double radius) {
    if (type == kPlanar) return point;
    const double x = point.x, y = point.y, z = point.z;
    vector3<double> out = point;
    switch (type) {
        case kCylindrical:
            out = {radius * std::atan2(y, x), z, std::sqrt(x * x + y * y) - radius};
            break;
        case kSpherical: {
            const double h = std::sqrt(x * x + y * y);
            out = {radius * std::atan2(y, x), radius * std::atan2(z, h), std::sqrt(x * x + y * y + z * z) - radius};
            break;
        }
        default:
            break;
    }
    if (interior) {
        out.x = -out.x;
        out.z = -out.z;
    }
    return out;
}
