/*
 * Derives the camera's distance, position and matrices from the stored fields on each call, so
 * nothing needs refreshing after a field changes. The distance follows from window height, mag and
 * fov; position, perspective pixel size and clip planes build on it. The columns of rot have to
 * stay perpendicular and of unit length, because the view matrix uses the transpose as the
 * inverse.
 */
#include "crs/gl_viewpoint.h"

#include <cfloat>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "crs/matrix_ops.h"

namespace {

constexpr double kRad = std::numbers::pi / 180.0;

vector3<double> column(const matrix3x3<double>& m, int c) {
    return {m(0, c), m(1, c), m(2, c)};
}

bool finiteNumber(double v) {
    return !std::isnan(v) && std::fabs(v) <= DBL_MAX;
}

}  // namespace

double GLViewpoint::cameraDistance() const {
    // An orthographic camera would give a tangent of 0, so a fixed divisor keeps the distance
    // finite. With the default fields the result is 50 / tan(15°), about 186.6.
    const double divisor = fov == 0.0 ? 0.2679491924311227 : std::tan(fov * kRad * 0.5);
    return (height * mag * 0.5) / divisor;
}

void GLViewpoint::setCameraDistance(double d) {
    setCameraDistance(d, fov);
}

void GLViewpoint::setCameraDistance(double d, double fieldOfView) {
    // Written as !(d > 0.0) so that NaN is refused too. The angle only serves to compute mag; fov
    // keeps its value.
    if (fieldOfView == 0.0 || !(d > 0.0)) return;
    mag = std::tan(fieldOfView * kRad * 0.5) * d / (height * 0.5);
}

vector3<double> GLViewpoint::axisX() const {
    return column(rot, 0);
}

vector3<double> GLViewpoint::axisY() const {
    return column(rot, 1);
}

vector3<double> GLViewpoint::center() const {
    return coo + column(rot, 2) * cameraDistance();
}

double GLViewpoint::pixelSize(const vector3<double>& point) const {
    if (fov == 0.0) return mag;
    // The dot product is negative in front of the camera, hence the minus. At coo its size is the
    // camera distance, which gives exactly mag.
    return (point - center()).dot(column(rot, 2)) * (-mag) / cameraDistance();
}

matrix4x4<double> GLViewpoint::viewMatrix() const {
    const matrix3x3<double> t = rot.transposed();
    const vector3<double> c = t * center();
    matrix4x4<double> m;
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m(r, k) = t(r, k);
    m(0, 3) = -c.x;
    m(1, 3) = -c.y;
    m(2, 3) = -c.z;
    m(3, 3) = 1.0;
    return m;
}

matrix4x4<double> GLViewpoint::projectionMatrix() const {
    const double d = cameraDistance();
    const double n = d / 100.0, f = 100.0 * d;
    matrix4x4<double> m;
    if (fov != 0.0) {
        const double half = fov * kRad * 0.5;
        const double c = std::cos(half) / std::sin(half);
        const double aspect = static_cast<double>(width) / static_cast<double>(height);
        m(0, 0) = c / aspect;
        m(1, 1) = c;
        m(2, 2) = (n + f) / (n - f);
        m(2, 3) = 2.0 * f * n / (n - f);
        // Makes w the depth in front of the camera, which also needs m(3, 3) at zero.
        m(3, 2) = -1.0;
        m(3, 3) = 0.0;
        return m;
    }
    const double r = 0.5 * width * mag, l = -r, t = 0.5 * height * mag, b = -t;
    m(0, 0) = 2.0 / (r - l);
    m(0, 3) = -(r + l) / (r - l);
    m(1, 1) = 2.0 / (t - b);
    m(1, 3) = -(t + b) / (t - b);
    m(2, 2) = -2.0 / (f - n);
    m(2, 3) = -(f + n) / (f - n);
    m(3, 3) = 1.0;
    return m;
}

void GLViewpoint::transform(const matrix4x4<double>& m) {
    const matrix4x4<double> w = crsmath::inv(m);
    matrix3x3<double> a = crsmath::upper3x3(w);
    // Strips the scale of the frame change so that rot stays a rotation; the scale goes into mag
    // below.
    for (int c = 0; c < 3; ++c) {
        const double len = std::sqrt(a(0, c) * a(0, c) + a(1, c) * a(1, c) + a(2, c) * a(2, c));
        if (len == 0.0) continue;
        for (int r = 0; r < 3; ++r) a(r, c) /= len;
    }
    rot = a * rot;
    coo = crsmath::apply(w, coo);
    double sum = 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) sum += m(r, c) * m(r, c);
    // Root mean square scale of m. If m scales by 1000, sum is 3000000, k is 1000 and a mag of 5
    // becomes 0.005.
    const double k = sum > 0.0 ? std::sqrt(sum / 3.0) : 0.0;
    mag = mag / k;
}

bool isFiniteRegion(const oriented_bbox3<double>& region) {
    for (int i = 0; i < 9; ++i)
        if (!finiteNumber(region.rotation[static_cast<std::size_t>(i)])) return false;
    for (int i = 0; i < 3; ++i)
        if (!finiteNumber(region.center[static_cast<std::size_t>(i)]) || !finiteNumber(region.size[static_cast<std::size_t>(i)]))
            return false;
    return true;
}

void checkRegion(const oriented_bbox3<double>& region) {
    if (!isFiniteRegion(region)) throw std::runtime_error("Infinite values in region are not allowed");
}
