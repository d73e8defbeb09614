// Projection, unprojection and their derivatives for every sensor type.

#include "camera/calibration.h"

#include "camera/rpc_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Maps points in camera coordinates to pixels and back, with one branch per sensor type in each
// direction. The frame family goes through normalised coordinates: an angle or perspective
// mapping, then distortion, affinity, additional terms, the principal point and the correction
// grid, while the other types apply the affinity straight to their own angles or ratios. The
// depth, residual and derivative methods are layers over these mappings, so a change to a
// projection formula has to be repeated in its inverse and in its derivative branch. RPC differs
// throughout: its points are ground points and its affinity has a fourth term. Methods report
// failure by returning false, and nothing here modifies the calibration.
constexpr int kPinhole = 0, kFrame = 1, kFisheye = 2, kEquidistant = 3, kSpherical = 4, kTransverseSpherical = 5,
              kCylindrical = 6, kTransverseCylindrical = 7, kRpc = 8, kOrthographic = 9, kEquisolid = 10;

// Depth is the camera z for these types, the height for RPC and the distance for the rest.
bool depthIsZ(int type) { return type == kPinhole || type == kFrame || type == kFisheye || type == kOrthographic; }

// The principal point offsets cx and cy are measured from the image centre, so these halves are
// added in each projection and subtracted in each inverse. Dividing as doubles keeps the half
// pixel of odd sizes: a width of 5 gives 2.5.
double halfWidth(const Calibration& c) { return static_cast<double>(c.width) / 2.0; }
double halfHeight(const Calibration& c) { return static_cast<double>(c.height) / 2.0; }

// The clamped squared radius and the factor that scales the tangential and prism terms beyond the limit.
void clampedRadius(const Calibration& c, double x, double y, double& r2, double& g) {
    // Inside the limit g is 1 and nothing changes. With a limit of 4, the point (3, 0) has r2 = 9,
    // so g becomes 4/9 and r2 becomes 4. A tangential term in x * x then stays at 9 * 4/9 = 4
    // instead of growing with the square of the radius.
    r2 = x * x + y * y;
    g = 1.0;
    if (r2 > c.radiusLimit) {
        g = c.radiusLimit / r2;
        r2 = c.radiusLimit;
    }
}

// Tangential plus prism terms of the distortion at (x, y), with the clamped radius.
vector2<double> decenteringTerms(const Calibration& c, double x, double y, double r2, double g) {
    // T and S are polynomials in the clamped r2 that scale the tangential and prism parts, and
    // both are 1 when their coefficients are zero. With only p1 = 0.01 set, the point (0.5, 0)
    // gets an x shift of 0.01 * 3 * 0.25 = 0.0075 and no y shift.
    const double T = 1.0 + c.p3 * r2 + c.p4 * r2 * r2;
    const double S = 1.0 + c.s3 * r2 + c.s4 * r2 * r2;
    return {(c.p1 * (3.0 * x * x + y * y) + 2.0 * c.p2 * x * y) * T * g + c.s1 * r2 * S * g,
            (c.p2 * (x * x + 3.0 * y * y) + 2.0 * c.p1 * x * y) * T * g + c.s2 * r2 * S * g};
}

double radialPolynomial(const Calibration& c, double r2) {
    // Horner form without the leading 1, which callers add themselves. With only k1 = 0.1 and r2 =
    // 0.25 the result is 0.025, a radial factor of 1.025.
    return r2 * (c.k1 + r2 * (c.k2 + r2 * (c.k3 + r2 * c.k4)));
}

// Normalised coordinates of the frame family (angle mapping for fisheyes); false when the type refuses P.
bool normalizedOf(int type, const vector3<double>& P, vector2<double>& n) {
    if (type == kFrame || type == kPinhole) {
        if (P.z <= 0.0) return false;
        n = {P.x / P.z, P.y / P.z};
        return true;
    }
    if (type == kFisheye && P.z <= 0.0) return false;
    // Here the distance from the centre follows the angle to the axis instead of its tangent. For
    // P = (1, 0, 1) the angle is pi/4, so theta / r gives x = 0.785 and the equisolid form 2
    // sin(theta / 2) gives 0.765, where a perspective image has 1. Because atan2 takes the sign of
    // z, angles beyond 90 degrees work for the types that accept them.
    const double r = std::sqrt(P.x * P.x + P.y * P.y);
    if (r > 0.0) {
        const double theta = std::atan2(r, P.z);
        const double a = type == kEquisolid ? 2.0 * std::sin(theta / 2.0) / r : theta / r;
        n = {P.x * a, P.y * a};
    } else {
        // On the axis both x and y are zero, so this yields the centre without dividing by r.
        n = {P.x, P.y};
    }
    return true;
}

// The pixel of a frame-family point from its normalised coordinates: distortion, affinity, Ebner, principal
// point and Fourier correction.
vector2<double> pixelOfNormalized(const Calibration& c, const vector2<double>& n) {
    const vector2<double> d = c.distortionEnabled ? distortNormalized(c, n) : n;
    // The order of steps matters. The additional terms are evaluated on the offset from the
    // principal point, in pixels, while the correction grid takes full pixel coordinates, so it
    // can only follow once the principal point has been added. projectWithDerivatives multiplies
    // its Jacobians in this same order.
    vector2<double> o((c.f + c.b1) * d.x + c.b2 * d.y, c.f * d.y);
    if (c.hasEbner()) o += evaluateAdditionalParameters(c.ebner(), o);
    vector2<double> px(halfWidth(c) + c.cx + o.x, halfHeight(c) + c.cy + o.y);
    if (c.hasCorrectionGrid()) px = c.corrections.apply(px);
    return px;
}

vector2<double> inverseAffinity(const Calibration& c, const vector2<double>& px) {
    // y comes first because the v equation holds no x term; its result is then used to remove the
    // b2 shear from u. With f = 1000, b1 = 10 and b2 = 5, an offset of (1015, 1000) gives y = 1
    // and x = (1015 - 5) / 1010 = 1.
    const double y = (px.y - halfHeight(c) - c.cy) / c.f;
    const double x = (px.x - halfWidth(c) - c.cx - c.b2 * y) / (c.f + c.b1);
    return {x, y};
}

// Normalised coordinates of a frame-family pixel: Fourier removed, inverse affinity, undistortion.
vector2<double> normalizedOfPixel(const Calibration& c, const vector2<double>& pixel) {
    const vector2<double> px = c.hasCorrectionGrid() ? c.corrections.invert(pixel) : pixel;
    const vector2<double> n = inverseAffinity(c, px);
    return c.distortionEnabled ? undistortNormalized(c, n) : n;
}

// (a, b) of an RPC pixel through the inverse of [[f + b1, b2], [b3, f]].
bool rpcImagePoint(const Calibration& c, const vector2<double>& pixel, vector2<double>& ab) {
    const double m00 = c.f + c.b1, m01 = c.b2, m10 = c.b3, m11 = c.f;
    // With b3 present neither row can be solved alone as in inverseAffinity, so the full 2x2
    // inverse is needed. A zero determinant returns false and leaves ab unset, so callers must
    // test the result.
    const double det = m00 * m11 - m01 * m10;
    if (det == 0.0) return false;
    const double du = pixel.x - halfWidth(c) - c.cx;
    const double dv = pixel.y - halfHeight(c) - c.cy;
    ab = {(m11 * du - m01 * dv) / det, (-m10 * du + m00 * dv) / det};
    return true;
}

vector3<double> normalizedOrZero(const vector3<double>& v) {
    const double n = v.norm();
    // A vector with almost no length has no usable direction, so zero is returned rather than the
    // result of dividing by nearly nothing.
    if (n < 1e-20) return {0.0, 0.0, 0.0};
    return v / n;
}

}  // namespace

vector2<double> distortNormalized(const Calibration& c, const vector2<double>& p) {
    double r2, g;
    clampedRadius(c, p.x, p.y, r2, g);
    const double radial = radialPolynomial(c, r2);
    const vector2<double> t = decenteringTerms(c, p.x, p.y, r2, g);
    return {p.x + p.x * radial + t.x, p.y + p.y * radial + t.y};
}

vector2<double> undistortNormalized(const Calibration& c, const vector2<double>& p) {
    // The distortion has no closed inverse, so this is a fixed-point iteration: evaluate the terms
    // at the current guess, then solve the distorted equation for a new one. With only k1 = 0.1
    // and p = (0.5, 0), the guesses for x run 0.5, 0.4878, 0.4884 and settle there.
    vector2<double> q = p;
    vector2<double> next = p;
    for (int evaluation = 1; evaluation <= 10; ++evaluation) {
        double r2, g;
        clampedRadius(c, q.x, q.y, r2, g);
        const double R = 1.0 + radialPolynomial(c, r2);
        const vector2<double> t = decenteringTerms(c, q.x, q.y, r2, g);
        next = {(p.x - t.x) / R, (p.y - t.y) / R};
        const double step = (next - q).squaredNorm();
        q = next;
        // At least five and at most ten evaluations run. The step is a squared length, so 1e-10
        // means a move below 1e-5 in normalised units. There is no success flag: a diverging
        // iteration hands back its last value, which is why unproject tests the result for
        // finiteness.
        if (evaluation >= 5 && step < 1e-10) break;
    }
    return next;
}

bool Calibration::project(const vector3<double>& P, vector2<double>& pixel) const {
    const double W2 = halfWidth(*this), H2 = halfHeight(*this);
    switch (type) {
        case kPinhole: {
            if (P.z <= 0.0) return false;
            const double x = P.x / P.z, y = P.y / P.z;
            pixel = {W2 + cx + (f + b1) * x + b2 * y, H2 + cy + f * y};
            return true;
        }
        case kFrame:
        case kFisheye:
        case kEquidistant:
        case kEquisolid: {
            // A refused point returns before the output is written, so pixel keeps its old value.
            vector2<double> n;
            if (!normalizedOf(type, P, n)) return false;
            pixel = pixelOfNormalized(*this, n);
            return true;
        }
        case kSpherical: {
            // Longitude runs from -pi to pi around the y axis, with zero along z, and latitude is
            // measured from the xz plane. With f = 1000 and no affinity terms, the point (1, 0, 0)
            // lands 1570.8 pixels right of the principal point.
            const double lon = std::atan2(P.x, P.z);
            const double lat = std::atan2(P.y, std::sqrt(P.x * P.x + P.z * P.z));
            pixel = {W2 + cx + (f + b1) * lon + b2 * lat, H2 + cy + f * lat};
            return true;
        }
        case kTransverseSpherical: {
            // The transverse form swaps the roles of the axes: b turns around the x axis and a is
            // the elevation out of the yz plane towards x.
            const double a = std::atan2(P.x, std::sqrt(P.y * P.y + P.z * P.z));
            const double b = std::atan2(P.y, P.z);
            pixel = {W2 + cx + (f + b1) * a + b2 * b, H2 + cy + f * b};
            return true;
        }
        case kCylindrical: {
            const double lon = std::atan2(P.x, P.z);
            // Only the horizontal direction is an angle here. The vertical one is the height on a
            // cylinder of radius 1 around the y axis, so it grows without bound towards that axis.
            const double t = P.y / std::sqrt(P.x * P.x + P.z * P.z);
            pixel = {W2 + cx + (f + b1) * lon + b2 * t, H2 + cy + f * t};
            return true;
        }
        case kTransverseCylindrical: {
            const double t = P.x / std::sqrt(P.y * P.y + P.z * P.z);
            const double b = std::atan2(P.y, P.z);
            pixel = {W2 + cx + (f + b1) * t + b2 * b, H2 + cy + f * b};
            return true;
        }
        case kRpc: {
            const vector2<double> ab = rpc().projectPoint(P);
            // This is the one type that uses b3, which lets the first image coordinate act on v as
            // well; rpcImagePoint inverts exactly this matrix.
            pixel = {W2 + cx + (f + b1) * ab.x + b2 * ab.y, H2 + cy + f * ab.y + b3 * ab.x};
            return true;
        }
        case kOrthographic:
            pixel = {W2 + cx + (f + b1) * P.x + b2 * P.y, H2 + cy + f * P.y};
            return true;
        default:
            return false;
    }
}

// The scale of the ray depends on the type and has to match the depth convention of
// projectWithDepth. Types whose depth is z return a ray with z = 1, and the angular and
// cylindrical types return one of unit length, so that ray * depth gives the point. For RPC the
// output is not a direction but a ground point.
bool Calibration::unproject(const vector2<double>& pixel, vector3<double>& ray) const {
    const double W2 = halfWidth(*this), H2 = halfHeight(*this);
    switch (type) {
        case kPinhole:
        case kOrthographic: {
            const vector2<double> n = inverseAffinity(*this, pixel);
            ray = {n.x, n.y, 1.0};
            return true;
        }
        case kFrame: {
            const vector2<double> n = normalizedOfPixel(*this, pixel);
            ray = {n.x, n.y, 1.0};
            // Undistortion that diverges (coefficients far beyond any lens) is a failure, not a ray.
            return std::isfinite(n.x) && std::isfinite(n.y);
        }
        case kFisheye:
        case kEquidistant:
        case kEquisolid: {
            const vector2<double> n = normalizedOfPixel(*this, pixel);
            if (!std::isfinite(n.x) || !std::isfinite(n.y)) return false;
            const double r = n.norm();
            double theta = r;
            if (type == kEquisolid) {
                // The equisolid radius is 2 sin(theta / 2), which reaches its maximum of 2 at
                // theta = pi. A larger radius belongs to no direction and would take asin outside
                // its domain.
                if (r > 2.0) return false;
                theta = 2.0 * std::asin(r / 2.0);
            }
            if (r == 0.0) {
                ray = {0.0, 0.0, 1.0};
            } else if (type == kFisheye) {
                // Turns the angle back into a slope so that z can be 1. For n = (0.785, 0) the
                // angle is pi/4 and its tangent 1, which gives the ray (1, 0, 1).
                const double s = std::tan(theta) / r;
                ray = {n.x * s, n.y * s, 1.0};
            } else {
                // Sine and cosine give a unit ray, which can also point sideways or backwards,
                // where a ray with z = 1 could not. The same n = (0.785, 0) gives (0.707, 0,
                // 0.707) for the equidistant type.
                const double s = std::sin(theta) / r;
                ray = {n.x * s, n.y * s, std::cos(theta)};
            }
            return true;
        }
        case kSpherical: {
            // Latitude is solved first, because the b2 * lat part of u must be known before the
            // longitude can be found.
            const double lat = (pixel.y - H2 - cy) / f;
            const double lon = (pixel.x - W2 - cx - b2 * lat) / (f + b1);
            ray = {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
            return true;
        }
        case kTransverseSpherical: {
            const double b = (pixel.y - H2 - cy) / f;
            const double a = (pixel.x - W2 - cx - b2 * b) / (f + b1);
            ray = {std::sin(a), std::cos(a) * std::sin(b), std::cos(a) * std::cos(b)};
            return true;
        }
        case kCylindrical: {
            const double t = (pixel.y - H2 - cy) / f;
            const double lon = (pixel.x - W2 - cx - b2 * t) / (f + b1);
            // The raw vector has length sqrt(1 + t * t), so it is scaled to unit length to make
            // depth a distance. For t = 0.75 the length is 1.25 and the y component becomes 0.6.
            ray = normalizedOrZero({std::sin(lon), t, std::cos(lon)});
            return true;
        }
        case kTransverseCylindrical: {
            const double b = (pixel.y - H2 - cy) / f;
            const double t = (pixel.x - W2 - cx - b2 * b) / (f + b1);
            ray = normalizedOrZero({t, std::sin(b), std::cos(b)});
            return true;
        }
        case kRpc: {
            vector2<double> ab;
            if (!rpcImagePoint(*this, pixel, ab)) return false;
            const RPCModel& model = rpc();
            // A pixel alone does not fix a height, so the point passed to the model starts from
            // the object offset, including its z.
            vector3<double> ground = model.objectOffset;
            if (!model.unproject(ab, ground)) return false;
            ray = ground;
            return true;
        }
        default:
            return false;
    }
}

bool Calibration::projectWithDepth(const vector3<double>& P, vector2<double>& pixel, double& depth) const {
    // Projecting into a local keeps both outputs untouched when the point is refused.
    vector2<double> px;
    if (!project(P, px)) return false;
    pixel = px;
    if (depthIsZ(type) || type == kRpc)
        depth = P.z;
    else
        depth = P.norm();
    return true;
}

bool Calibration::unprojectAtDepth(const vector2<double>& pixel, double depth, vector3<double>& P) const {
    if (type == kRpc) {
        vector2<double> ab;
        if (!rpcImagePoint(*this, pixel, ab)) return false;
        const RPCModel& model = rpc();
        // For RPC the depth argument is a height, so it goes into z as it is, next to the
        // horizontal offsets of the model.
        vector3<double> ground(model.objectOffset.x, model.objectOffset.y, depth);
        if (!model.unproject(ab, ground)) return false;
        P = ground;
        return true;
    }
    if (type == kOrthographic) {
        const vector2<double> n = inverseAffinity(*this, pixel);
        // Orthographic rays are parallel, so x and y must not be scaled by the depth as the ray
        // product below would do; depth only sets z.
        P = {n.x, n.y, depth};
        return true;
    }
    vector3<double> ray;
    if (!unproject(pixel, ray)) return false;
    P = ray * depth;
    return true;
}

bool Calibration::unprojectRayAtDepth(const vector2<double>& pixel, double depth, vector3<double>& P,
                                      vector3<double>& direction) const {
    if (type == kRpc) {
        vector2<double> ab;
        if (!rpcImagePoint(*this, pixel, ab)) return false;
        const RPCModel& model = rpc();
        vector3<double> ground(model.objectOffset.x, model.objectOffset.y, depth);
        // J holds two rows of three, the gradients of both image coordinates over the ground
        // point. Their cross product is perpendicular to both, which makes it the line of sight.
        // Rows (1, 0, 2) and (0, 1, 3) give (-2, -3, 1).
        double J[6];
        if (!model.unproject(ab, ground, J)) return false;
        // The ground displacement that keeps both image coordinates fixed, per unit of height.
        vector3<double> d = vector3<double>(J[0], J[1], J[2]).cross(vector3<double>(J[3], J[4], J[5]));
        // Dividing by z makes the direction the change of the point per unit of height. A
        // horizontal direction has no such scale and stays as it is.
        if (d.z != 0.0) d = d / d.z;
        P = ground;
        direction = d;
        return true;
    }
    if (type == kOrthographic) {
        const vector2<double> n = inverseAffinity(*this, pixel);
        P = {n.x, n.y, depth};
        direction = {0.0, 0.0, 1.0};
        return true;
    }
    vector3<double> ray;
    if (!unproject(pixel, ray)) return false;
    P = ray * depth;
    // As P is ray * depth, the ray is also the derivative of P with respect to depth.
    direction = ray;
    return true;
}

bool Calibration::residual(const vector3<double>& P, const vector3<double>& observation, vector3<double>& out) const {
    vector2<double> px;
    double depth;
    if (!projectWithDepth(P, px, depth)) return false;
    double du = px.x - observation.x;
    const double dv = px.y - observation.y;
    double dd = depth - observation.z;
    if (type == kSpherical) {
        // A full turn is 2 pi f pixels wide, so points on either side of the seam would otherwise
        // seem almost a whole image apart. With f = 1000 the turn is 6283.2 pixels, and a
        // difference of 6000 becomes -283.2.
        const double half = std::numbers::pi * f;
        if (du > half)
            du -= 2.0 * half;
        else if (du < -half)
            du += 2.0 * half;
    }
    // The depth difference is divided by the scale for the observed depth, not the computed one,
    // so the divisor does not depend on P and residualDerivatives can divide its depth row by the
    // same constant. A zero scale leaves the difference undivided.
    const double scale = pixelScale(observation.z);
    if (scale != 0.0) dd /= scale;
    out = {du, dv, dd};
    return true;
}

bool Calibration::error(const vector3<double>& P, const vector2<double>& pixel, vector2<double>& out) const {
    vector3<double> r;
    // The zero is only a placeholder depth; the third component it leads to is dropped.
    if (!residual(P, {pixel.x, pixel.y, 0.0}, r)) return false;
    out = {r.x, r.y};
    return true;
}

namespace {

// d(x, y) / d(X, Y, Z) of the frame family's normalised coordinates (2x3, row-major).
bool normalizedJacobian(int type, const vector3<double>& P, double* A) {
    const double X = P.x, Y = P.y, Z = P.z;
    if (type == kFrame || type == kPinhole) {
        // This divides by Z without a test, so callers must have refused points with z <= 0
        // beforehand, as the pinhole branch and normalizedOf do.
        A[0] = 1.0 / Z;
        A[1] = 0.0;
        A[2] = -X / (Z * Z);
        A[3] = 0.0;
        A[4] = 1.0 / Z;
        A[5] = -Y / (Z * Z);
        return true;
    }
    const double r = std::sqrt(X * X + Y * Y);
    if (r == 0.0) {
        // On the axis the mapping is 1/Z to first order; straight behind the camera it is singular.
        if (Z <= 0.0) return false;
        A[0] = 1.0 / Z;
        A[1] = A[2] = A[3] = A[5] = 0.0;
        A[4] = 1.0 / Z;
        return true;
    }
    const double theta = std::atan2(r, Z);
    const double q = r * r + Z * Z;
    // The mapping is x = X * a(r, Z), so its derivative needs those of theta with respect to r and
    // Z, with r depending on X and Y through X / r and Y / r. For an equidistant P = (1, 0, 1), a
    // = 0.785 and dadr = 0.5 - 0.785, so A[0] comes to 0.5 and A[2] to -0.5.
    const double dThetaDr = Z / q;
    const double dThetaDz = -r / q;
    double a, dadr, dadz;
    if (type == kEquisolid) {
        const double s = std::sin(theta / 2.0), co = std::cos(theta / 2.0);
        a = 2.0 * s / r;
        dadr = co * dThetaDr / r - 2.0 * s / (r * r);
        dadz = co * dThetaDz / r;
    } else {
        a = theta / r;
        dadr = dThetaDr / r - theta / (r * r);
        dadz = dThetaDz / r;
    }
    A[0] = a + X * dadr * X / r;
    A[1] = X * dadr * Y / r;
    A[2] = X * dadz;
    A[3] = Y * dadr * X / r;
    A[4] = a + Y * dadr * Y / r;
    A[5] = Y * dadz;
    return true;
}

// d(x', y') / d(x, y) of the distortion with the radial factor bounded below by 0.5 and the radius unclamped.
void distortionJacobian(const Calibration& c, double x, double y, double* D) {
    if (!c.distortionEnabled) {
        D[0] = 1.0;
        D[1] = 0.0;
        D[2] = 0.0;
        D[3] = 1.0;
        return;
    }
    const double r2 = x * x + y * y;
    const double R = std::max(1.0 + radialPolynomial(c, r2), 0.5);
    // Derivative of the radial polynomial with respect to r2. The factors 2x and 2y in the matrix
    // below come from r2 = x * x + y * y; the same rule applies to dT and dS.
    const double dRad = c.k1 + r2 * (2.0 * c.k2 + r2 * (3.0 * c.k3 + r2 * 4.0 * c.k4));
    const double T = 1.0 + c.p3 * r2 + c.p4 * r2 * r2;
    const double dT = c.p3 + 2.0 * c.p4 * r2;
    const double S = 1.0 + c.s3 * r2 + c.s4 * r2 * r2;
    const double dS = c.s3 + 2.0 * c.s4 * r2;
    const double tx = c.p1 * (3.0 * x * x + y * y) + 2.0 * c.p2 * x * y;
    const double ty = c.p2 * (x * x + 3.0 * y * y) + 2.0 * c.p1 * x * y;
    const double prismX = c.s1 * (S + r2 * dS);  // d(s1 r2 S)/d(r2)
    const double prismY = c.s2 * (S + r2 * dS);
    D[0] = R + x * dRad * 2.0 * x + (6.0 * c.p1 * x + 2.0 * c.p2 * y) * T + tx * dT * 2.0 * x + prismX * 2.0 * x;
    D[1] = x * dRad * 2.0 * y + (2.0 * c.p1 * y + 2.0 * c.p2 * x) * T + tx * dT * 2.0 * y + prismX * 2.0 * y;
    D[2] = y * dRad * 2.0 * x + (2.0 * c.p2 * x + 2.0 * c.p1 * y) * T + ty * dT * 2.0 * x + prismY * 2.0 * x;
    D[3] = R + y * dRad * 2.0 * y + (6.0 * c.p2 * y + 2.0 * c.p1 * x) * T + ty * dT * 2.0 * y + prismY * 2.0 * y;
}

// d(x', y') / d k for the twelve distortion coefficients K1..K4, P1..P4, S1..S4, at the clamped radius the
// value uses.
void distortionParameterDerivatives(const Calibration& c, double x, double y, vector2<double>* out) {
    double r2, g;
    clampedRadius(c, x, y, r2, g);
    const double r4 = r2 * r2;
    const double T = 1.0 + c.p3 * r2 + c.p4 * r4;
    const double S = 1.0 + c.s3 * r2 + c.s4 * r4;
    const double tx = c.p1 * (3.0 * x * x + y * y) + 2.0 * c.p2 * x * y;
    const double ty = c.p2 * (x * x + 3.0 * y * y) + 2.0 * c.p1 * x * y;
    // The order must match the parameter indices that start at K1, because the caller stores entry
    // k at K1 + k. The radial entries carry no g, since distortNormalized applies g only to the
    // tangential and prism terms.
    out[0] = {x * r2, y * r2};
    out[1] = {x * r4, y * r4};
    out[2] = {x * r4 * r2, y * r4 * r2};
    out[3] = {x * r4 * r4, y * r4 * r4};
    out[4] = {(3.0 * x * x + y * y) * T * g, 2.0 * x * y * T * g};
    out[5] = {2.0 * x * y * T * g, (x * x + 3.0 * y * y) * T * g};
    out[6] = {tx * r2 * g, ty * r2 * g};
    out[7] = {tx * r4 * g, ty * r4 * g};
    out[8] = {r2 * S * g, 0.0};
    out[9] = {0.0, r2 * S * g};
    out[10] = {c.s1 * r2 * r2 * g, c.s2 * r2 * r2 * g};
    out[11] = {c.s1 * r2 * r4 * g, c.s2 * r2 * r4 * g};
}

vector2<double> mul2(const double* M, const vector2<double>& v) { return {M[0] * v.x + M[1] * v.y, M[2] * v.x + M[3] * v.y}; }

void mul2x2(const double* A, const double* B, double* C) {
    // All four products are formed before C is written, so C may be the same array as A or B.
    const double c0 = A[0] * B[0] + A[1] * B[2], c1 = A[0] * B[1] + A[1] * B[3];
    const double c2 = A[2] * B[0] + A[3] * B[2], c3 = A[2] * B[1] + A[3] * B[3];
    C[0] = c0;
    C[1] = c1;
    C[2] = c2;
    C[3] = c3;
}

// C (2x3) = A (2x2) * B (2x3).
void mul2x2by2x3(const double* A, const double* B, double* C) {
    double out[6];
    for (int c = 0; c < 3; ++c) {
        out[c] = A[0] * B[c] + A[1] * B[3 + c];
        out[3 + c] = A[2] * B[c] + A[3] * B[3 + c];
    }
    std::copy(out, out + 6, C);
}

}  // namespace

bool Calibration::projectWithDerivatives(const vector3<double>& P, vector2<double>& pixel, double* J,
                                         vector2<double>* Jp) const {
    const std::size_t count = parameterDerivativeCount();
    // The caller's array needs room for parameterDerivativeCount() entries. All are cleared first,
    // so the branches below write only the parameters they differentiate; with distortion
    // disabled, for example, its twelve entries stay zero.
    if (Jp)
        for (std::size_t i = 0; i < count; ++i) Jp[i] = {0.0, 0.0};
    const double W2 = halfWidth(*this), H2 = halfHeight(*this);
    const double fx = f + b1;
    // Row-major derivative of the pixel offset with respect to the normalised coordinates. RPC
    // builds its own matrix because of b3.
    const double Kaff[4] = {fx, b2, 0.0, f};

    switch (type) {
        case kPinhole: {
            if (P.z <= 0.0) return false;
            const double x = P.x / P.z, y = P.y / P.z;
            double A[6];
            normalizedJacobian(kPinhole, P, A);
            mul2x2by2x3(Kaff, A, J);
            pixel = {W2 + cx + fx * x + b2 * y, H2 + cy + f * y};
            if (Jp) {
                Jp[F] = {x, y};
                Jp[Cx] = {1.0, 0.0};
                Jp[Cy] = {0.0, 1.0};
                Jp[B1] = {x, 0.0};
                Jp[B2] = {y, 0.0};
            }
            return true;
        }
        case kOrthographic: {
            J[0] = fx;
            J[1] = b2;
            J[2] = 0.0;
            J[3] = 0.0;
            J[4] = f;
            J[5] = 0.0;
            pixel = {W2 + cx + fx * P.x + b2 * P.y, H2 + cy + f * P.y};
            if (Jp) {
                Jp[F] = {P.x, P.y};
                Jp[Cx] = {1.0, 0.0};
                Jp[Cy] = {0.0, 1.0};
                Jp[B1] = {P.x, 0.0};
                Jp[B2] = {P.y, 0.0};
            }
            return true;
        }
        case kFrame:
        case kFisheye:
        case kEquidistant:
        case kEquisolid: {
            vector2<double> n;
            if (!normalizedOf(type, P, n)) return false;
            double A[6];
            if (!normalizedJacobian(type, P, A)) return false;
            const vector2<double> d = distortionEnabled ? distortNormalized(*this, n) : n;
            double Dd[4];
            distortionJacobian(*this, n.x, n.y, Dd);
            const vector2<double> o(fx * d.x + b2 * d.y, f * d.y);
            double E[4] = {1.0, 0.0, 0.0, 1.0};
            vector2<double> ebnerPairs[12];
            vector2<double> shifted = o;
            // The derivatives for the additional parameters are computed even when no such terms
            // are active, because they are stored in Jp either way. In that case E is set back to
            // the identity below, so it does not affect the chain.
            additionalParameterDerivatives(ebner(), o, E, ebnerPairs);
            if (hasEbner()) {
                shifted += evaluateAdditionalParameters(ebner(), o);
            } else {
                E[0] = 1.0;
                E[1] = 0.0;
                E[2] = 0.0;
                E[3] = 1.0;
            }
            vector2<double> px(W2 + cx + shifted.x, H2 + cy + shifted.y);
            double Fj[4] = {1.0, 0.0, 0.0, 1.0};
            if (hasCorrectionGrid()) {
                // The grid's Jacobian must be taken at the uncorrected pixel, so this call has to
                // come before apply overwrites px.
                corrections.jacobian(px, Fj, Jp ? Jp + kFourierDerivativeOffset : nullptr);
                px = corrections.apply(px);
            }
            double C[4];
            // The chain is built from the pixel end backwards: grid and additional terms in C,
            // then the affinity in CK, then the distortion in CKD, and last the mapping from the
            // 3D point. The partial products are kept because each parameter enters at a different
            // stage.
            mul2x2(Fj, E, C);
            double CK[4];
            mul2x2(C, Kaff, CK);
            double CKD[4];
            mul2x2(CK, Dd, CKD);
            mul2x2by2x3(CKD, A, J);
            pixel = px;
            if (Jp) {
                // Focal length and affinity act before the additional terms, so their derivatives
                // pass through C. The principal point is added after those terms, so only the
                // grid's Jacobian applies to it.
                Jp[F] = mul2(C, d);
                Jp[Cx] = mul2(Fj, {1.0, 0.0});
                Jp[Cy] = mul2(Fj, {0.0, 1.0});
                Jp[B1] = mul2(C, {d.x, 0.0});
                Jp[B2] = mul2(C, {d.y, 0.0});
                if (distortionEnabled) {
                    vector2<double> dk[12];
                    distortionParameterDerivatives(*this, n.x, n.y, dk);
                    for (int k = 0; k < 12; ++k) Jp[K1 + k] = mul2(CK, dk[k]);
                }
                // The additional terms are computed ahead of the grid, so their derivatives still
                // have to be carried through its Jacobian before they are stored.
                transformAdditionalDerivatives(ebnerPairs, 12, Fj);
                for (int k = 0; k < 12; ++k) Jp[kEbnerDerivativeOffset + k] = ebnerPairs[k];
            }
            return true;
        }
        case kSpherical: {
            const double X = P.x, Y = P.y, Z = P.z;
            const double q = X * X + Z * Z;
            const double rho = std::sqrt(q);
            const double lon = std::atan2(X, Z);
            const double lat = std::atan2(Y, rho);
            const double dLon[3] = {Z / q, 0.0, -X / q};
            // t is the squared distance to the point and rho its distance from the y axis.
            // Longitude does not depend on Y, hence the zero in the middle of dLon.
            const double t = Y * Y + q;
            const double dLat[3] = {-Y / t * X / rho, rho / t, -Y / t * Z / rho};
            for (int c = 0; c < 3; ++c) {
                J[c] = fx * dLon[c] + b2 * dLat[c];
                J[3 + c] = f * dLat[c];
            }
            pixel = {W2 + cx + fx * lon + b2 * lat, H2 + cy + f * lat};
            return true;
        }
        case kCylindrical: {
            const double X = P.x, Y = P.y, Z = P.z;
            const double q = X * X + Z * Z;
            const double rho = std::sqrt(q);
            const double lon = std::atan2(X, Z);
            const double t = Y / rho;
            const double dLon[3] = {Z / q, 0.0, -X / q};
            const double dT[3] = {-Y * X / (q * rho), 1.0 / rho, -Y * Z / (q * rho)};
            for (int c = 0; c < 3; ++c) {
                J[c] = fx * dLon[c] + b2 * dT[c];
                J[3 + c] = f * dT[c];
            }
            pixel = {W2 + cx + fx * lon + b2 * t, H2 + cy + f * t};
            return true;
        }
        case kRpc: {
            double Jr[6];
            const vector2<double> ab = rpc().projectPoint(P, Jr);
            const double M[4] = {fx, b2, b3, f};
            mul2x2by2x3(M, Jr, J);
            pixel = {W2 + cx + fx * ab.x + b2 * ab.y, H2 + cy + f * ab.y + b3 * ab.x};
            if (Jp) {
                Jp[F] = {ab.x, ab.y};
                Jp[Cx] = {1.0, 0.0};
                Jp[Cy] = {0.0, 1.0};
                Jp[B1] = {ab.x, 0.0};
                Jp[B2] = {ab.y, 0.0};
                Jp[B3] = {0.0, ab.x};
            }
            return true;
        }
        default:
            return false;
    }
}

bool Calibration::projectWithDepthDerivatives(const vector3<double>& P, vector2<double>& pixel, double& depth,
                                              double* D) const {
    double J[6];
    vector2<double> px;
    if (!projectWithDerivatives(P, px, J)) return false;
    pixel = px;
    // D is a row-major 3x3 matrix: the first two rows are the pixel derivatives and the third is
    // the gradient of the depth.
    D[0] = J[0];
    D[1] = J[1];
    D[2] = J[2];
    D[3] = J[3];
    D[4] = J[4];
    D[5] = J[5];
    if (depthIsZ(type) || type == kRpc) {
        depth = P.z;
        D[6] = 0.0;
        D[7] = 0.0;
        D[8] = 1.0;
    } else {
        depth = P.norm();
        // The gradient of a distance is the unit vector towards the point: (3, 0, 4) gives (0.6,
        // 0, 0.8). At the origin it is set to zero to avoid dividing by zero.
        const double inv = depth > 0.0 ? 1.0 / depth : 0.0;
        D[6] = P.x * inv;
        D[7] = P.y * inv;
        D[8] = P.z * inv;
    }
    return true;
}

bool Calibration::residualDerivatives(const vector3<double>& P, const vector3<double>& observation, double* D) const {
    vector2<double> px;
    double depth;
    double M[9];
    if (!projectWithDepthDerivatives(P, px, depth, M)) return false;
    // Only the depth row is scaled, matching residual. The observed pixel and the spherical wrap
    // merely shift the residual by constants, so they do not appear in its derivatives.
    const double scale = pixelScale(observation.z);
    if (scale != 0.0)
        for (int i = 6; i < 9; ++i) M[i] /= scale;
    std::copy(M, M + 9, D);
    return true;
}
