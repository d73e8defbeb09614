/*
 * Moves two matching image points by the least total squared distance that puts them on
 * corresponding epipolar lines, then triangulates the moved points linearly. Shifts and rotations
 * bring the problem to a form where one parameter t selects the pair of lines. The candidates for
 * t are the real roots of a degree-six polynomial plus the limit at infinity, and the cheapest one
 * is mapped back to image coordinates.
 */
#include "geom/optimal_triangulation.h"

#include "geom/matrix.h"
#include "geom/polynomial_roots.h"
#include "geom/triangulation.h"
#include "geom/two_view.h"

#include <cmath>
#include <limits>

namespace geom {

bool triangulateOptimal2(double* X, const double* P, const double* Pprime, const vector2<double>& x,
                         const vector2<double>& xprime) {
    matrix3x3<double> F;
    fundamentalFromCameras(F, P, Pprime);
    // Both measurements to the origin: F <- T'^T F T.
    matrix3x3<double> T = matrix3x3<double>::identity(), Tp = matrix3x3<double>::identity();
    T(0, 2) = x.x;
    T(1, 2) = x.y;
    Tp(0, 2) = xprime.x;
    Tp(1, 2) = xprime.y;
    F = Tp.transposed() * F * T;

    vector3<double> e, ep;
    fundamentalEpipoles(F, e, ep);
    const double ne = std::hypot(e.x, e.y), nep = std::hypot(ep.x, ep.y);
    // With the measurements at the origin, a zero length means that an epipole coincides with its
    // measurement and gives no direction to rotate by. The negated comparison also refuses NaN.
    if (!(ne > 0.0) || !(nep > 0.0)) return false;
    e = e / ne;
    ep = ep / nep;
    matrix3x3<double> R, Rp;
    // Because (e.x, e.y) has unit length, R is a rotation and takes the epipole to (1, 0, f); Rp
    // does the same in the second image.
    R.m[0] = e.x;
    R.m[1] = e.y;
    R.m[3] = -e.y;
    R.m[4] = e.x;
    R.m[8] = 1.0;
    Rp.m[0] = ep.x;
    Rp.m[1] = ep.y;
    Rp.m[3] = -ep.y;
    Rp.m[4] = ep.x;
    Rp.m[8] = 1.0;
    F = Rp * F * R.transposed();
    const double f = e.z, fp = ep.z;
    const double a = F(1, 1), b = F(1, 2), c = F(2, 1), d = F(2, 2);

    const double K = a * d - b * c;
    const double A2 = a * a + fp * fp * c * c, A1 = 2.0 * (a * b + fp * fp * c * d), A0 = b * b + fp * fp * d * d;
    const double f2 = f * f, f4 = f2 * f2;
    // Coefficients run from the constant term up to t^6. They are the numerator of the cost's
    // derivative, so its roots are the stationary points of cost.
    const double g[7] = {-K * b * d,
                         A0 * A0 - K * (a * d + b * c),
                         2.0 * A0 * A1 - K * (a * c + 2.0 * f2 * b * d),
                         A1 * A1 + 2.0 * A0 * A2 - 2.0 * f2 * K * (a * d + b * c),
                         2.0 * A1 * A2 - K * (2.0 * f2 * a * c + f4 * b * d),
                         A2 * A2 - f4 * K * (a * d + b * c),
                         -f4 * K * a * c};
    double roots[6];
    const int count = realPolynomialRoots(g, 7, roots);
    if (count <= 0) return false;
    auto cost = [&](double t) {
        const double l = c * t + d, m = a * t + b;
        return t * t / (1.0 + f2 * t * t) + l * l / (m * m + fp * fp * l * l);
    };
    double best = std::numeric_limits<double>::max(), tBest = 0.0;
    for (int k = 0; k < count; ++k) {
        const double s = cost(roots[k]);
        if (s < best) {
            best = s;
            tBest = roots[k];
        }
    }
    // The cost may be lowest as t grows without bound, which no root can represent. If f is 0 this
    // term is infinite and never wins.
    const double atInfinity = 1.0 / f2 + c * c / (a * a + fp * fp * c * c);
    vector3<double> l, lp;
    if (atInfinity < best) {
        // These are the lines of the other branch divided by t, in the limit of large t.
        l = {f, 0.0, -1.0};
        lp = {-fp * c, a, c};
    } else {
        const double t = tBest;
        l = {t * f, 1.0, -t};
        lp = {-fp * (c * t + d), a * t + b, c * t + d};
    }
    auto nearest = [](const vector3<double>& line) {
        // The foot of the perpendicular from the origin, in homogeneous form: line (3, 4, -5)
        // gives (15, 20, 25), the point (0.6, 0.8).
        return vector3<double>{-line.x * line.z, -line.y * line.z, line.x * line.x + line.y * line.y};
    };
    // The rotation is undone before the shift, the reverse of the order in which they were
    // applied.
    vector3<double> p = T * (R.transposed() * nearest(l));
    vector3<double> pp = Tp * (Rp.transposed() * nearest(lp));
    p = p / p.z;
    pp = pp / pp.z;
    return triangulateLinear2Homogeneous(X, P, Pprime, p, pp);
}

}  // namespace geom
