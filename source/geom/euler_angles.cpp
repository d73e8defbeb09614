/*
 * Builds elementary rotation matrices and reads three angles back out of a product of them. The
 * six decompositions share one scheme: one matrix element is plus or minus the sine of the middle
 * angle, which asin recovers. Off the poles, the other two angles come from atan2 on element pairs
 * that share the cosine of the middle angle as a factor. At a pole that factor vanishes, and the
 * remaining rotation is read from two other elements.
 */
#include "geom/euler_angles.h"

#include <cmath>

namespace {

constexpr double kHalfPi = 1.5707963267948966;

void sinCos(double angle, double& s, double& c) { ::sincos(angle, &s, &c); }

}  // namespace

matrix3x3<double> rotationMatrixX(double angle) {
    double s, c;
    sinCos(angle, s, c);
    // Only the non-zero elements are written, here and in the other two builders, so r has to
    // start out as all zeros.
    matrix3x3<double> r;
    r.m[0] = 1.0;
    r.m[4] = c;
    r.m[5] = -s;
    r.m[7] = s;
    r.m[8] = c;
    return r;
}

matrix3x3<double> rotationMatrixY(double angle) {
    double s, c;
    sinCos(angle, s, c);
    matrix3x3<double> r;
    r.m[0] = c;
    r.m[2] = s;
    r.m[4] = 1.0;
    r.m[6] = -s;
    r.m[8] = c;
    return r;
}

matrix3x3<double> rotationMatrixZ(double angle) {
    double s, c;
    sinCos(angle, s, c);
    matrix3x3<double> r;
    r.m[0] = c;
    r.m[1] = -s;
    r.m[3] = s;
    r.m[4] = c;
    r.m[8] = 1.0;
    return r;
}

// R(r, c) below is element 3r + c.
void anglesFromMatrixXYZ(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(2, 0);
    // The strict bounds keep asin inside its domain: an element that rounding has pushed to
    // 1.0000000000000002 goes to a pole branch instead of giving NaN.
    if (s > -1.0 && s < 1.0) {
        y = std::asin(-s);
        x = std::atan2(R(2, 1), R(2, 2));
        z = std::atan2(R(1, 0), R(0, 0));
    } else if (s >= 1.0) {
        y = -kHalfPi;
        x = 0.0;
        // With x = 0 and y = -pi/2, row 1 of Rz(z)*Ry(y) is (0, cos z, -sin z); at the other pole
        // its last entry is +sin z.
        z = std::atan2(-R(1, 2), R(1, 1));
    } else {
        y = kHalfPi;
        x = 0.0;
        z = std::atan2(R(1, 2), R(1, 1));
    }
}

void anglesFromMatrixXZY(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(1, 0);
    if (s > -1.0 && s < 1.0) {
        z = std::asin(s);
        x = std::atan2(-R(1, 2), R(1, 1));
        y = std::atan2(-R(2, 0), R(0, 0));
    } else if (s >= 1.0) {
        z = kHalfPi;
        x = 0.0;
        y = std::atan2(R(2, 1), R(2, 2));
    } else {
        z = -kHalfPi;
        x = 0.0;
        y = -std::atan2(R(2, 1), R(2, 2));
    }
}

void anglesFromMatrixYXZ(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(2, 1);
    if (s > -1.0 && s < 1.0) {
        x = std::asin(s);
        y = std::atan2(-R(2, 0), R(2, 2));
        z = std::atan2(-R(0, 1), R(1, 1));
    } else if (s >= 1.0) {
        x = kHalfPi;
        y = 0.0;
        z = std::atan2(R(0, 2), R(0, 0));
    } else {
        x = -kHalfPi;
        y = 0.0;
        z = -std::atan2(R(0, 2), R(0, 0));
    }
}

void anglesFromMatrixYZX(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(0, 1);
    if (s > -1.0 && s < 1.0) {
        z = std::asin(-s);
        // R(2, 1) = sin x * cos z and R(1, 1) = cos x * cos z; cos z is positive on this branch,
        // so atan2 finds the right quadrant.
        x = std::atan2(R(2, 1), R(1, 1));
        y = std::atan2(R(0, 2), R(0, 0));
    } else if (s >= 1.0) {
        z = -kHalfPi;
        y = 0.0;
        x = std::atan2(-R(2, 0), R(2, 2));
    } else {
        z = kHalfPi;
        y = 0.0;
        x = std::atan2(R(2, 0), R(2, 2));
    }
}

void anglesFromMatrixZXY(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(1, 2);
    if (s > -1.0 && s < 1.0) {
        x = std::asin(-s);
        y = std::atan2(R(0, 2), R(2, 2));
        z = std::atan2(R(1, 0), R(1, 1));
    } else if (s >= 1.0) {
        x = -kHalfPi;
        z = 0.0;
        y = std::atan2(-R(0, 1), R(0, 0));
    } else {
        x = kHalfPi;
        z = 0.0;
        y = -std::atan2(-R(0, 1), R(0, 0));
    }
}

void anglesFromMatrixZYX(const matrix3x3<double>& R, double& x, double& y, double& z) {
    const double s = R(0, 2);
    if (s > -1.0 && s < 1.0) {
        y = std::asin(s);
        x = std::atan2(-R(1, 2), R(2, 2));
        z = std::atan2(-R(0, 1), R(0, 0));
    } else if (s >= 1.0) {
        y = kHalfPi;
        z = 0.0;
        // Row 1 of Rx(x)*Ry(pi/2) is (sin x, cos x, 0); at y = -pi/2 its first entry is -sin x,
        // hence the negation there.
        x = std::atan2(R(1, 0), R(1, 1));
    } else {
        y = -kHalfPi;
        z = 0.0;
        x = -std::atan2(R(1, 0), R(1, 1));
    }
}
