/*
 * Converts between latitude and longitude in degrees and plane coordinates for a set of map
 * projections, one class per projection. A constructor checks its arguments through the shared
 * helpers and reduces them to constants; forward and reverse then only read those members, so
 * their results depend on nothing but the arguments and the constructor's values. The conformal
 * kernels also return the convergence gamma in degrees and the point scale k from forward. Going
 * from ellipsoid to plane is closed-form or a fixed polynomial, while the way back to geodetic
 * latitude mostly needs a truncated series or a fixed number of iterations. Longitudes enter as a
 * difference from a central meridian.
 */
#include "crs/projection_kernels.h"

#include <GeographicLib/Constants.hpp>
#include <GeographicLib/Math.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace {

using GeographicLib::GeographicErr;

// Latitude offset in the half-angle forms tan(pi/4 + phi/2) and 2 (atan(...) - pi/4), which
// convert between a latitude and its isometric counterpart.
constexpr double kQuarterPi = std::numbers::pi / 4.0;

double degree() {
    static const double value = GeographicLib::Math::degree();
    return value;
}

// Must run before checkFlattening, which would reject an inverse flattening: 298.257 becomes about
// 0.0033528. Exactly 1 is left alone and then rejected, and NaN passes through for the check to
// catch.
double checkedFlattening(double f) {
    return f > 1.0 ? 1.0 / f : f;
}

// The condition is written positively and negated so that NaN, which fails every comparison, is
// rejected as well.
void checkRadius(double a) {
    if (!(std::isfinite(a) && a > 0.0)) throw GeographicErr("Major radius is not positive");
}
// A flattening below 1 keeps 1 - e2 = (1 - f)^2 above zero; the constructors divide by it or take
// its root.
void checkFlattening(double f) {
    if (!(std::isfinite(f) && f < 1.0)) throw GeographicErr("Minor radius is not positive");
}
void checkScale(double k) {
    if (!(std::isfinite(k) && k > 0.0)) throw GeographicErr("Scale is not positive");
}
// Both poles are accepted. NaN fails the comparison and throws.
void checkLatitude(double lat) {
    if (!(std::fabs(lat) <= 90.0)) throw GeographicErr("Standard latitude not in [-90d, 90d]");
}

// lon - lon0, brought once into (-180, 180].
double reducedDifference(double lon0, double lon) {
    // One turn is added or removed at most, so the result is in range only for a raw difference in
    // (-540, 540]. Example: lon0 = 170 and lon = -170 give d = -340, replaced by -170 - (170 -
    // 360) = 20. A difference of exactly -180 becomes 180.
    double d = lon - lon0;
    if (d > 180.0) {
        d = lon - (lon0 + 360.0);
    } else if (d <= -180.0) {
        d = lon - (lon0 - 360.0);
    }
    return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Lambert azimuthal equal area

LambertAzimuthalEqualAreaKernel::LambertAzimuthalEqualAreaKernel(double a, double f, double lat0) {
    f = checkedFlattening(f);
    checkRadius(a);
    checkFlattening(f);
    checkLatitude(lat0);
    a_ = a;
    // e2_ and e_ have to be set before the first call of q(), which reads both.
    e2_ = (2.0 - f) * f;
    e_ = std::sqrt(e2_);
    lat0_ = lat0;
    phi0_ = lat0 * degree();
    qp_ = q(1.0);
    q0_ = q(std::sin(phi0_));
    // beta0_ is the authalic latitude of the centre, and rq_ below is the radius of the sphere
    // with the same area as the ellipsoid. The oblique formulas work on that sphere.
    beta0_ = std::asin(q0_ / qp_);
    rq_ = a * std::sqrt(qp_ / 2.0);
    const double s0 = std::sin(phi0_);
    // d_ stretches x and shrinks y by the same factor, which keeps areas and makes the scale at
    // the centre equal in all directions. With lat0 at a pole both cosines go to zero and the
    // quotient means nothing; the polar branches use neither d_ nor beta0_.
    d_ = a * std::cos(phi0_) / (std::sqrt(1.0 - e2_ * s0 * s0) * rq_ * std::cos(beta0_));
    // The tolerance is in degrees: a centre at 89.999995 is treated as the pole itself.
    polar_ = std::fabs(std::fabs(lat0) - 90.0) < 1e-5;
}

// The authalic function q of the latitude. Written with atanh so that it tends to 2 sin(phi) as the
// eccentricity goes to zero: on a sphere the kernel becomes the spherical projection instead of 0/0.
double LambertAzimuthalEqualAreaKernel::q(double s) const {
    const double series = e_ == 0.0 ? s : std::atanh(e_ * s) / e_;
    return (1.0 - e2_) * (s / (1.0 - e2_ * s * s) + series);
}

// Latitude is turned into q, which is proportional to the area between the equator and the
// parallel. The polar case takes its radius straight from q, the oblique case goes through the
// authalic latitude.
void LambertAzimuthalEqualAreaKernel::forward(double lon0, double lat, double lon, double& x, double& y) const {
    const double dl = reducedDifference(lon0, lon) * degree();
    const double qv = q(std::sin(lat * degree()));
    if (polar_) {
        if (lat0_ > 0.0) {
            // At the pole itself qv equals qp_ up to rounding, and max keeps a tiny negative
            // difference from turning into NaN. With the north pole as centre the meridian lon0
            // runs towards negative y; with the south pole, towards positive y.
            const double rho = a_ * std::sqrt(std::max(qp_ - qv, 0.0));
            x = rho * std::sin(dl);
            y = -rho * std::cos(dl);
        } else {
            const double rho = a_ * std::sqrt(std::max(qp_ + qv, 0.0));
            x = rho * std::sin(dl);
            y = rho * std::cos(dl);
        }
        return;
    }
    // Rounding can push the ratio slightly past 1 at a pole, where asin would return NaN.
    const double beta = std::asin(std::clamp(qv / qp_, -1.0, 1.0));
    const double sb0 = std::sin(beta0_), cb0 = std::cos(beta0_);
    const double sb = std::sin(beta), cb = std::cos(beta);
    // The sum after the 1 is the cosine of the angular distance from the centre on the authalic
    // sphere. At the centre it is 1, so bq = rq_ * sqrt(2 / 2) = rq_.
    const double bq = rq_ * std::sqrt(2.0 / (1.0 + sb0 * sb + cb0 * cb * std::cos(dl)));
    x = bq * d_ * cb * std::sin(dl);
    y = (bq / d_) * (cb0 * sb - sb0 * cb * std::cos(dl));
}

void LambertAzimuthalEqualAreaKernel::reverse(double lon0, double x, double y, double& lat, double& lon) const {
    double betaP = 0.0, lambda = 0.0;
    if (polar_) {
        const double rho = std::sqrt(x * x + y * y);
        // Solves rho^2 = a^2 (qp - q) for q / qp, the sine of the authalic latitude. The southern
        // case has the same form with the sign turned, hence the negation below.
        betaP = std::asin(std::clamp(1.0 - rho * rho / (a_ * a_ * qp_), -1.0, 1.0));
        if (lat0_ > 0.0) {
            lambda = rho == 0.0 ? 0.0 : std::atan2(x, -y);
        } else {
            betaP = -betaP;
            lambda = rho == 0.0 ? 0.0 : std::atan2(x, y);
        }
    } else {
        // Undoes the d_ stretch of both axes, leaving the chord distance on the authalic sphere.
        const double rho = std::sqrt((x / d_) * (x / d_) + (d_ * y) * (d_ * y));
        if (rho < 1e-10 * a_) {
            // The projection centre (within a fraction of a millimetre): the general formulas divide by rho
            // there.
            lat = lat0_;
            lon = lon0;
            return;
        }
        // The angular distance from the centre, from the chord rho = 2 rq_ sin(ca / 2). The clamp
        // holds points beyond the rim of the map at 180 degrees.
        const double ca = 2.0 * std::asin(std::clamp(rho / (2.0 * rq_), -1.0, 1.0));
        const double sb0 = std::sin(beta0_), cb0 = std::cos(beta0_);
        betaP = std::asin(std::clamp(std::cos(ca) * sb0 + d_ * y * std::sin(ca) * cb0 / rho, -1.0, 1.0));
        lambda = std::atan2(x * std::sin(ca), d_ * rho * cb0 * std::cos(ca) - d_ * d_ * y * sb0 * std::sin(ca));
    }
    // Series from authalic to geodetic latitude, cut after e^6, shared by the polar and oblique
    // branches. On a sphere all corrections vanish and phi = betaP.
    const double e4 = e2_ * e2_, e6 = e4 * e2_;
    const double phi = betaP + (e2_ / 3.0 + 31.0 * e4 / 180.0 + 517.0 * e6 / 5040.0) * std::sin(2.0 * betaP) +
                       (23.0 * e4 / 360.0 + 251.0 * e6 / 3780.0) * std::sin(4.0 * betaP) +
                       (761.0 * e6 / 45360.0) * std::sin(6.0 * betaP);
    lat = phi / degree();
    // The longitude is not wrapped: lon0 = 170 with an offset of 20 gives 190.
    lon = lambda / degree() + lon0;
}

// ---------------------------------------------------------------------------------------------------------
// New Zealand Map Grid

namespace {

// Its own angle constants, as the grid's definition uses them.
constexpr double kNzRho = 57.295779513082195;
// Coefficients from the latitude difference to the isometric latitude difference. Entry n belongs
// to power n + 1 and there is no constant term, so the origin latitude maps to 0. kNzD is the
// opposite series; their leading terms are reciprocal, 0.6399175073 * 1.5627014243 being about 1.
constexpr double kNzA[10] = {0.6399175073, -0.1358797613, 0.063294409, -0.02526853, 0.0117879,
                             -0.0055161,   0.0026906,     -0.001333,   0.00067,     -0.00034};
// Complex polynomial from isometric latitude and longitude to the plane. Since it is a polynomial
// in one complex variable, the mapping is conformal.
const std::complex<double> kNzB[6] = {{0.7557853228, 0.0},        {0.249204646, 0.003371507},
                                      {-0.001541739, 0.041058560}, {-0.10162907, 0.01727609},
                                      {-0.26623489, -0.36249218},  {-0.6870983, -1.1651967}};
// Approximate inverse of kNzB, used only to start the iteration in reverse; the accuracy of the
// result comes from kNzB.
const std::complex<double> kNzC[6] = {{1.3231270439, 0.0},        {-0.577245789, -0.007809598},
                                      {0.508307513, -0.112208952}, {-0.15094762, 0.18200602},
                                      {1.01418179, 1.64497696},    {1.9660549, 2.5127645}};
constexpr double kNzD[9] = {1.5627014243, 0.5185406398, -0.03333098, -0.1052906, -0.0368594,
                            0.007317,     0.01220,      0.00394,     -0.0013};

}  // namespace

NewZealandMapGridKernel::NewZealandMapGridKernel(double a, double f, double lat0) {
    f = checkedFlattening(f);
    checkRadius(a);
    checkFlattening(f);
    a_ = a;
    f_ = f;
    lat0_ = lat0;
}

void NewZealandMapGridKernel::forward(double lat, double dlon, double& x, double& y, double& gamma,
                                      double& k) const {
    const double phi = lat / kNzRho;
    // The series takes the latitude difference in units of 10^5 seconds of arc: one degree is 3600
    // seconds, hence 0.036. reverse divides by the same factor.
    const double dphi = (lat - lat0_) * 0.036;
    double dpsi = 0.0;
    // Horner's scheme from the highest power down. Multiplying after each addition supplies the
    // extra power that the missing constant term calls for.
    for (int n = 9; n >= 0; --n) dpsi = (dpsi + kNzA[n]) * dphi;
    const std::complex<double> zeta(dpsi, dlon / kNzRho);
    // z = sum B_n zeta^n and its derivative dz = sum n B_n zeta^(n-1).
    std::complex<double> z(0.0, 0.0), dz(0.0, 0.0), power(1.0, 0.0);
    for (int n = 1; n <= 6; ++n) {
        // dz needs zeta^(n-1) and z needs zeta^n, so the derivative has to be added before power
        // is advanced.
        dz += static_cast<double>(n) * kNzB[n - 1] * power;
        power *= zeta;
        z += kNzB[n - 1] * power;
    }
    // The real part is the northing and the imaginary part the easting; reverse builds z in the
    // same order.
    y = a_ * z.real();
    x = a_ * z.imag();
    // The argument of the derivative is the local rotation and its modulus the local
    // magnification. k multiplies that modulus by a / (N cos(phi)), where N is the radius of
    // curvature in the prime vertical.
    gamma = std::atan2(-dz.imag(), dz.real()) / degree();
    const double e2 = (2.0 - f_) * f_;
    const double s = std::sin(phi);
    k = std::sqrt(1.0 - e2 * s * s) * std::abs(dz) / std::cos(phi);
}

void NewZealandMapGridKernel::reverse(double x, double y, double& lat, double& dlon) const {
    const std::complex<double> z(y / a_, x / a_);
    std::complex<double> zeta(0.0, 0.0);
    for (int n = 5; n >= 0; --n) zeta = (zeta + kNzC[n]) * z;
    // Two Newton steps on z(zeta) - z = 0. The update zeta - (p - z) / p' is rearranged to (z +
    // sum (n-1) B_n zeta^n) / p', so num starts at z and the n = 1 term drops out.
    for (int step = 0; step < 2; ++step) {
        std::complex<double> num = z, den(0.0, 0.0), power(1.0, 0.0);
        for (int n = 1; n <= 6; ++n) {
            den += static_cast<double>(n) * kNzB[n - 1] * power;
            power *= zeta;
            if (n >= 2) num += static_cast<double>(n - 1) * kNzB[n - 1] * power;
        }
        zeta = num / den;
    }
    const double dpsi = zeta.real(), dl = zeta.imag();
    double dphi = 0.0;
    for (int n = 8; n >= 0; --n) dphi = (dphi + kNzD[n]) * dpsi;
    lat = lat0_ + dphi / 0.036;
    dlon = dl * kNzRho;
}

// ---------------------------------------------------------------------------------------------------------
// Krovak (oblique conformal conic)

ObliqueConformalConicKernel::ObliqueConformalConicKernel(double a, double f, double latCentre,
                                                         double latPseudoParallel, double scale,
                                                         double coLatitudeConeAxis) {
    f = checkedFlattening(f);
    checkRadius(a);
    checkFlattening(f);
    checkScale(scale);
    checkLatitude(latCentre);
    a_ = a;
    const double e2 = (2.0 - f) * f;
    e_ = std::sqrt(e2);
    const double phiC = latCentre * degree();
    const double s = std::sin(phiC), c = std::cos(phiC);
    // Geometric mean of the two principal radii of curvature at latCentre, the radius of the
    // conformal sphere.
    const double aa = a * std::sqrt(1.0 - e2) / (1.0 - e2 * s * s);
    b_ = std::sqrt(1.0 + e2 * c * c * c * c / (1.0 - e2));
    const double g0 = std::asin(s / b_);
    // t0_ is chosen so that latCentre falls on latitude g0 of the sphere; forward and reverse both
    // depend on this constant.
    t0_ = std::tan(kQuarterPi + g0 / 2.0) * std::pow((1.0 + e_ * s) / (1.0 - e_ * s), e_ * b_ / 2.0) /
          std::pow(std::tan(kQuarterPi + phiC / 2.0), b_);
    phiP_ = latPseudoParallel * degree();
    n_ = std::sin(phiP_);
    // Radius on the map of the pseudo standard parallel. latPseudoParallel must not be 0: the cone
    // would have no finite radius, and reverse divides by n_.
    rho0_ = scale * aa / std::tan(phiP_);
    alphaC_ = coLatitudeConeAxis * degree();
}

void ObliqueConformalConicKernel::forward(double lon0, double lat, double lon, double& x, double& y,
                                          double& gamma, double& k) const {
    const double phi = lat * degree();
    const double dl = reducedDifference(lon0, lon) * degree();
    const double es = e_ * std::sin(phi);
    // Three stages: ellipsoid to conformal sphere (u, v), sphere to latitude t and longitude d
    // about the tilted cone axis, then polar coordinates r and theta on the cone.
    const double u = 2.0 * (std::atan(t0_ * std::pow(std::tan(kQuarterPi + phi / 2.0), b_) /
                                      std::pow((1.0 + es) / (1.0 - es), e_ * b_ / 2.0)) -
                            kQuarterPi);
    // The minus sign makes x grow westwards: a point east of lon0 has dl > 0, hence v, d, theta
    // and x below zero.
    const double v = -b_ * dl;
    const double sa = std::sin(alphaC_), ca = std::cos(alphaC_);
    const double t = std::asin(std::cos(u) * sa * std::cos(v) + std::sin(u) * ca);
    const double d = std::asin(std::cos(u) * std::sin(v) / std::cos(t));
    const double theta = n_ * d;
    const double r = rho0_ * std::pow(std::tan(kQuarterPi + phiP_ / 2.0), n_) /
                     std::pow(std::tan(kQuarterPi + t / 2.0), n_);
    x = r * std::sin(theta);
    y = r * std::cos(theta);
    const double ct = std::cos(t);
    // tl, rl, thl, xl and yl are the derivatives of t, r, theta, x and y by longitude. The
    // projection is conformal, so the step along the parallel alone yields both scale and
    // convergence. A change to the formulas above must be carried through this chain.
    const double tl = b_ * sa * std::cos(u) * std::sin(v) / ct;
    const double rl = -n_ * r * tl / ct;
    const double thl = n_ * (std::cos(u) / std::cos(d)) * (std::sin(v) * std::sin(t) * tl / (ct * ct) - b_ * std::cos(v) / ct);
    const double xl = std::sin(theta) * rl + r * std::cos(theta) * thl;
    const double yl = std::cos(theta) * rl - r * std::sin(theta) * thl;
    k = std::sqrt(xl * xl + yl * yl) * std::sqrt(1.0 - es * es) / (a_ * std::cos(phi));
    // The angle refers to the westing and southing axes. On the central meridian yl is 0 and xl
    // negative, which gives 180 degrees, not 0; callers that turn the axes must turn this angle
    // too.
    gamma = std::atan2(yl, xl) / degree();
}

void ObliqueConformalConicKernel::reverse(double lon0, double x, double y, double& lat, double& lon) const {
    const double r = std::sqrt(x * x + y * y);
    const double theta = std::atan2(x, y);
    // sin(phiP_) is the same value as n_, so this undoes theta = n_ * d.
    const double d = theta / std::sin(phiP_);
    const double t = 2.0 * (std::atan(std::pow(rho0_ / r, 1.0 / n_) * std::tan(kQuarterPi + phiP_ / 2.0)) - kQuarterPi);
    const double sa = std::sin(alphaC_), ca = std::cos(alphaC_);
    const double u = std::asin(ca * std::sin(t) - sa * std::cos(t) * std::cos(d));
    const double v = std::asin(std::cos(t) * std::sin(d) / std::cos(u));
    const double base = std::pow(t0_, -1.0 / b_) * std::pow(std::tan(kQuarterPi + u / 2.0), 1.0 / b_);
    // Fixed-point iteration for the geodetic latitude, started from the sphere latitude. The error
    // shrinks by roughly e^2 per pass, under one hundredth for Earth-like ellipsoids, so three
    // passes are enough there.
    double phi = u;
    for (int i = 0; i < 3; ++i) {
        const double es = e_ * std::sin(phi);
        phi = 2.0 * (std::atan(base * std::pow((1.0 + es) / (1.0 - es), e_ / 2.0)) - kQuarterPi);
    }
    lat = phi / degree();
    lon = (lon0 * degree() - v / b_) / degree();
}

// ---------------------------------------------------------------------------------------------------------
// Hotine oblique Mercator

ObliqueMercatorKernel::ObliqueMercatorKernel(double a, double f, double scale, double latCentre, double azimuth) {
    f = checkedFlattening(f);
    checkRadius(a);
    checkFlattening(f);
    checkScale(scale);
    a_ = a;
    f_ = f;
    kc_ = scale;
    const double e2 = (2.0 - f) * f;
    e_ = std::sqrt(e2);
    phic_ = latCentre * degree();
    alphac_ = azimuth * degree();
    const double s = std::sin(phic_), c = std::cos(phic_);
    b_ = std::sqrt(1.0 + e2 * c * c * c * c / (1.0 - e2));
    ab_ = a * scale * std::sqrt(1.0 - e2) / (1.0 - e2 * s * s);
    d_ = b_ * std::sqrt(1.0 - e2) / (c * std::sqrt(1.0 - e2 * s * s));
    // In exact arithmetic d_ is at least 1 and equals 1 for a centre on the equator. Rounding may
    // leave it just below, where the root would be NaN, so ff then stays d_. Otherwise the sign of
    // the root follows the hemisphere of the centre.
    double ff = d_;
    if (d_ > 1.0) ff = phic_ > 0.0 ? d_ + std::sqrt(d_ * d_ - 1.0) : d_ - std::sqrt(d_ * d_ - 1.0);
    h_ = ff * std::pow(t(phic_), b_);
    g_ = (ff - 1.0 / ff) / 2.0;
    gamma0_ = std::asin(std::sin(alphac_) / d_);
    // Longitude of the natural origin relative to the centre, since lonc arrives only with each
    // call. For an azimuth of 90 degrees the product is exactly 1 or -1 in theory, and the clamp
    // stops rounding from taking it outside the domain of asin.
    lambda0_ = -std::asin(std::clamp(g_ * std::tan(gamma0_), -1.0, 1.0)) / b_;
}

// Exponential of minus the isometric latitude: 1 on the equator, falling towards 0 at the north
// pole.
double ObliqueMercatorKernel::t(double phi) const {
    const double es = e_ * std::sin(phi);
    return std::tan(kQuarterPi - phi / 2.0) / std::pow((1.0 - es) / (1.0 + es), e_ / 2.0);
}

void ObliqueMercatorKernel::forward(double lonc, double lat, double lon, double& u, double& v, double& gamma,
                                    double& k) const {
    const double phi = lat * degree();
    const double dl = reducedDifference(lonc, lon) * degree();
    const double q = h_ / std::pow(t(phi), b_);
    const double s = (q - 1.0 / q) / 2.0;
    const double tt = (q + 1.0 / q) / 2.0;
    const double vv = std::sin(b_ * (dl - lambda0_));
    const double w = std::cos(b_ * (dl - lambda0_));
    const double sg = std::sin(gamma0_), cg = std::cos(gamma0_);
    const double p = s * cg + vv * sg;
    const double ut = s * sg - vv * cg;
    // atan2 keeps the quadrant, so u continues past a quarter turn, where w becomes negative. u
    // counts from the natural origin, not from the projection centre.
    u = ab_ * std::atan2(p, w);
    // Numerator and denominator are both multiplied by tt, which saves forming ut / tt. v is 0 on
    // the initial line, where ut = 0.
    v = (ab_ / 2.0) * std::log((tt - ut) / (tt + ut));
    const double es = e_ * std::sin(phi);
    // The usual form has cos(u / ab_) over w; writing the cosine as w / sqrt(w^2 + p^2) cancels w,
    // so the formula holds at w = 0 as well.
    k = b_ * ab_ * std::sqrt(1.0 - es * es) / (a_ * std::cos(phi) * std::sqrt(w * w + p * p));
    // Measured against the skew (u, v) axes. At the natural origin s = vv = 0 and tt = w = 1, so
    // gamma equals gamma0_ there.
    gamma = -std::atan2(s * ut - tt * tt * sg, tt * cg * w) / degree();
}

void ObliqueMercatorKernel::reverse(double lonc, double u, double v, double& lat, double& lon) const {
    const double q = std::exp(-v / ab_);
    const double s = (q - 1.0 / q) / 2.0;
    const double tt = (q + 1.0 / q) / 2.0;
    const double vv = std::sin(u / ab_);
    const double sg = std::sin(gamma0_), cg = std::cos(gamma0_);
    const double up = (vv * cg + s * sg) / tt;
    const double tp = std::pow(h_ / std::sqrt((1.0 + up) / (1.0 - up)), 1.0 / b_);
    // Conformal latitude, turned into geodetic latitude by the series below, which is cut after
    // e^8 and needs no iteration.
    const double chi = std::numbers::pi / 2.0 - 2.0 * std::atan(tp);
    const double e2 = e_ * e_, e4 = e2 * e2, e6 = e4 * e2, e8 = e6 * e2;
    const double phi = chi + (e2 / 2.0 + 5.0 * e4 / 24.0 + e6 / 12.0 + 13.0 * e8 / 360.0) * std::sin(2.0 * chi) +
                       (7.0 * e4 / 48.0 + 29.0 * e6 / 240.0 + 811.0 * e8 / 11520.0) * std::sin(4.0 * chi) +
                       (7.0 * e6 / 120.0 + 81.0 * e8 / 1120.0) * std::sin(6.0 * chi) +
                       (4279.0 * e8 / 161280.0) * std::sin(8.0 * chi);
    const double lambda = lambda0_ - std::atan2(s * cg - vv * sg, std::cos(u / ab_)) / b_;
    lat = phi / degree();
    lon = lambda / degree() + lonc;
    // Wraps by one turn into [-180, 180): 180.5 becomes -179.5 and 180 becomes -180.
    if (lon >= 180.0) {
        lon -= 360.0;
    } else if (lon < -180.0) {
        lon += 360.0;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Oblique stereographic

ObliqueStereographicKernel::ObliqueStereographicKernel(double a, double f, double scale, double lat0) {
    f = checkedFlattening(f);
    checkRadius(a);
    checkFlattening(f);
    checkScale(scale);
    a_ = a;
    f_ = f;
    k0_ = scale;
    const double e2 = (2.0 - f) * f;
    e_ = std::sqrt(e2);
    const double phi0 = lat0 * degree();
    const double s = std::sin(phi0), c = std::cos(phi0);
    r_ = a * std::sqrt(1.0 - e2) / (1.0 - e2 * s * s);
    n_ = std::sqrt(1.0 + e2 * c * c * c * c / (1.0 - e2));
    const double w1 = std::pow((1.0 + s) / (1.0 - s), n_) * std::pow((1.0 - e_ * s) / (1.0 + e_ * s), n_ * e_);
    const double s1 = (w1 - 1.0) / (w1 + 1.0);
    // cc_ fixes the sphere latitude of the origin. As w1 = (1 + s1) / (1 - s1), the product w2
    // reduces to (n_ + s) / (n_ - s), and so sin(chi0_) = s / n_.
    cc_ = (n_ + s) * (1.0 - s1) / ((n_ - s) * (1.0 + s1));
    const double w2 = cc_ * w1;
    chi0_ = std::asin((w2 - 1.0) / (w2 + 1.0));
}

void ObliqueStereographicKernel::forward(double lon0, double lat, double lon, double& x, double& y, double& gamma,
                                         double& k) const {
    const double phi = lat * degree();
    const double l0 = lon0 * degree();
    const double big = n_ * (lon * degree() - l0) + l0;
    const double sp = std::sin(phi);
    // The same expression as w1 in the constructor times cc_, so latitude lat0 yields chi = chi0_
    // and lands on y = 0 at the central meridian. The two must be changed together.
    const double w = cc_ * std::pow((1.0 + sp) / (1.0 - sp), n_) * std::pow((1.0 - e_ * sp) / (1.0 + e_ * sp), e_ * n_);
    const double chi = std::asin((w - 1.0) / (w + 1.0));
    const double delta = big - l0;
    const double sc = std::sin(chi), cch = std::cos(chi), sc0 = std::sin(chi0_), cc0 = std::cos(chi0_);
    // One plus the cosine of the angular distance from the origin. At the origin bs = 2 and hs =
    // r_ * k0_, and k below reduces to k0_.
    const double bs = 1.0 + sc * sc0 + cch * cc0 * std::cos(delta);
    const double hs = 2.0 * r_ * k0_ / bs;
    x = hs * cch * std::sin(delta);
    const double i = sc * cc0 - cch * sc0 * std::cos(delta);
    y = hs * i;
    const double es = e_ * sp;
    k = hs * n_ * cch * std::sqrt(1.0 - es * es) / (a_ * std::cos(phi));
    const double sd = std::sin(delta);
    // The arguments are the derivatives of y and x by longitude with their common positive factor
    // left out. On the central meridian sd = 0 and gamma = 0.
    gamma = std::atan2((bs * sc0 + i * cc0) * sd, bs * std::cos(delta) + cch * cc0 * sd * sd) / degree();
}

void ObliqueStereographicKernel::reverse(double lon0, double x, double y, double& lat, double& lon) const {
    const double l0 = lon0 * degree();
    const double rk = r_ * k0_;
    const double g = 2.0 * rk * std::tan(kQuarterPi - chi0_ / 2.0);
    const double h = 4.0 * rk * std::tan(chi0_) + g;
    // i and j split the longitude difference on the sphere, which is j + 2 i. Both are 0 for x =
    // 0, where chi follows from y alone.
    const double i = std::atan(x / (h + y));
    const double j = std::atan(x / (g - y)) - i;
    const double chi = chi0_ + 2.0 * std::atan((y - x * std::tan(j / 2.0)) / (2.0 * rk));
    const double big = j + 2.0 * i + l0;
    const double lambda = (big - l0) / n_ + l0;
    const double sc = std::sin(chi);
    // Isometric latitude on the ellipsoid, from solving forward's expression for w after removing
    // cc_ and the exponent n_.
    const double psi = std::log((1.0 + sc) / (cc_ * (1.0 - sc))) / (2.0 * n_);
    double phi = 2.0 * std::atan(std::exp(psi)) - std::numbers::pi / 2.0;
    const double e2 = e_ * e_;
    // Newton steps on the isometric latitude, started from its spherical solution. The factor
    // after the difference is the inverse of d(psi)/d(phi). The count is fixed and there is no
    // convergence test.
    for (int step = 0; step < 5; ++step) {
        const double es = e_ * std::sin(phi);
        const double psiPhi = std::log(std::tan(kQuarterPi + phi / 2.0) * std::pow((1.0 - es) / (1.0 + es), e_ / 2.0));
        phi = phi - (psiPhi - psi) * std::cos(phi) * (1.0 - e2 * std::sin(phi) * std::sin(phi)) / (1.0 - e2);
    }
    lat = phi / degree();
    lon = lambda / degree();
}

// ---------------------------------------------------------------------------------------------------------
// Pseudo-Mercator

PseudoMercatorKernel::PseudoMercatorKernel(double a) {
    checkRadius(a);
    a_ = a;
}

void PseudoMercatorKernel::forward(double lon0, double lat, double lon, double& x, double& y, double& gamma,
                                   double& k) const {
    using GeographicLib::Math;
    // AngDiff returns lon - lon0 the short way round, so 170 to -170 gives 20 and not -340.
    const double d = Math::AngDiff(Math::AngNormalize(lon0), Math::AngNormalize(lon));
    const double phi = lat * degree();
    x = a_ * d * degree();
    y = a_ * std::log(std::tan(kQuarterPi + phi / 2.0));
    gamma = 0.0;
    // Scale of the spherical formula, exactly 2 at latitude 60. The geodetic latitude is used as
    // if it were spherical, so on an ellipsoid this is a nominal value.
    k = 1.0 / std::cos(phi);
}

void PseudoMercatorKernel::reverse(double lon0, double x, double y, double& lat, double& lon, double& gamma,
                                   double& k) const {
    using GeographicLib::Math;
    const double phi = 2.0 * (std::atan(std::exp(y / a_)) - kQuarterPi);
    lat = phi / degree();
    // The sum is normalised again because adding the offset can cross the 180 degree meridian.
    lon = Math::AngNormalize(Math::AngNormalize(lon0) + x / a_ / degree());
    gamma = 0.0;
    k = 1.0 / std::cos(phi);
}
