/*
 * Converts between rotation matrices and four conventions of Euler angles in degrees,
 * differentiates the angles and carries covariances from one rotation parametrisation to another.
 * Each matrix is a product of elementary rotations, and the inverse and derivative functions read
 * particular entries of that product, so a changed order or sign must be followed through all of
 * them. The euler2mat, mat2euler and dmat2euler functions choose by convention and throw for an
 * unknown one. The accuracy functions work in radians and convert to degrees at the end.
 */
#include "camera/euler_angles.h"

#include "geom/dense_matrix.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace {

constexpr double kToDegrees = 57.29577951308232;

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

matrix3x3<double> Rx(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{1, 0, 0, 0, c, -s, 0, s, c}};
}
matrix3x3<double> Ry(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{c, 0, s, 0, 1, 0, -s, 0, c}};
}
matrix3x3<double> Rz(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{c, -s, 0, s, c, 0, 0, 0, 1}};
}
// Derivatives of the elementary rotations by their angle.
matrix3x3<double> dRx(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{0, 0, 0, 0, -s, -c, 0, c, -s}};
}
matrix3x3<double> dRy(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{-s, 0, c, 0, 0, 0, -c, 0, -s}};
}
matrix3x3<double> dRz(double a) {
    const double c = std::cos(a), s = std::sin(a);
    return matrix3x3<double>{{-s, -c, 0, c, -s, 0, 0, 0, 0}};
}

// -a in degrees, brought into [0, 360).
double headingOf(double a) {
    const double d = a * kToDegrees;
    // Expects an angle as atan2 returns it, within half a turn of zero: pi / 2 gives 270 and -pi /
    // 2 gives 90.
    return a > 0.0 ? 360.0 - d : -d;
}

[[noreturn]] void unsupported() { throw std::runtime_error("Unsupported euler angles"); }

// The derivative of the rotation about axis k at angle zero; R * generator(k) is thus how R
// changes under a small turn applied on its right.
matrix3x3<double> generator(int k) {
    switch (k) {
        case 0: return matrix3x3<double>{{0, 0, 0, 0, 0, -1, 0, 1, 0}};
        case 1: return matrix3x3<double>{{0, 0, 1, 0, 0, 0, -1, 0, 0}};
        default: return matrix3x3<double>{{0, -1, 0, 1, 0, 0, 0, 0, 0}};
    }
}

// The 9x3 matrix whose column k is matrix k read row by row.
geom::DenseMatrix stack(const matrix3x3<double> m[3]) {
    // As columns of nine numbers, three matrices form the design matrix of a least-squares
    // problem, which propagateCovariance solves.
    geom::DenseMatrix out;
    out.resize(9, 3);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 9; ++i) out(i, k) = m[k].m[i];
    return out;
}

geom::DenseMatrix dense(const matrix3x3<double>& m) {
    geom::DenseMatrix out;
    out.resize(3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out(r, c) = m(r, c);
    return out;
}

}  // namespace

matrix3x3<double> ypr2mat(double yaw, double pitch, double roll) {
    // The minus sign makes yaw run clockwise seen from +z: a yaw of 90 turns the y axis onto +x.
    // The rightmost factor, roll, acts on a vector first.
    return Rz(-radians(yaw)) * Rx(radians(pitch)) * Ry(radians(roll));
}

matrix3x3<double> opk2mat(double omega, double phi, double kappa) {
    return Rx(radians(omega)) * Ry(radians(phi)) * Rz(radians(kappa));
}

matrix3x3<double> pok2mat(double phi, double omega, double kappa) {
    // Same three rotations as opk2mat with the outer two exchanged, so equal angles generally give
    // a different matrix.
    return Ry(radians(phi)) * Rx(radians(omega)) * Rz(radians(kappa));
}

matrix3x3<double> ank2mat(double alpha, double nu, double kappa) {
    return Rz(radians(alpha)) * Rx(radians(nu)) * Rz(radians(kappa));
}

// The convention also fixes what the components mean: a.x is omega for OPK but phi for POK.
matrix3x3<double> euler2mat(const vector3<double>& a, unsigned convention) {
    switch (convention) {
        case EulerAnglesYPR: return ypr2mat(a.x, a.y, a.z);
        case EulerAnglesOPK: return opk2mat(a.x, a.y, a.z);
        case EulerAnglesPOK: return pok2mat(a.x, a.y, a.z);
        case EulerAnglesANK: return ank2mat(a.x, a.y, a.z);
        default: unsupported();
    }
}

vector3<double> mat2ypr(const matrix3x3<double>& R) {
    const double r21 = R(2, 1);
    double pitch;
    // R(2, 1) is the sine of pitch. Rounding can carry it slightly past 1 or -1, where asin would
    // return NaN.
    if (r21 >= 1.0)
        pitch = std::numbers::pi / 2.0;
    else if (r21 <= -1.0)
        pitch = -std::numbers::pi / 2.0;
    else
        pitch = std::asin(r21);
    double roll, a;
    // Close to vertical, beyond about 89.19 degrees of pitch, yaw and roll turn about nearly the
    // same axis and the entries used in the other branch shrink towards zero. Roll is set to zero
    // and the whole turn goes into yaw.
    if (std::fabs(r21) > 0.9999) {
        roll = 0.0;
        a = std::atan2(R(1, 0), R(0, 0));
    } else {
        roll = std::atan2(-R(2, 0), R(2, 2));
        a = std::atan2(-R(0, 1), R(1, 1));
    }
    return {headingOf(a), pitch * kToDegrees, roll * kToDegrees};
}

vector3<double> mat2opk(const matrix3x3<double>& R) {
    const double phi = std::asin(R(0, 2));
    double omega, kappa;
    // All four entries read here carry the factor cos(phi). When it vanishes they say nothing
    // about the angles, so omega is fixed at zero and kappa is read from the entries that remain.
    if (std::fabs(R(0, 2)) < 1.0) {
        omega = std::atan2(-R(1, 2), R(2, 2));
        kappa = std::atan2(-R(0, 1), R(0, 0));
    } else {
        omega = 0.0;
        kappa = std::atan2(R(1, 0), R(1, 1));
    }
    return {omega * kToDegrees, phi * kToDegrees, kappa * kToDegrees};
}

vector3<double> mat2pok(const matrix3x3<double>& R) {
    const double omega = -std::asin(R(1, 2));
    double phi, kappa;
    // cos(omega) plays the part here that cos(phi) has in mat2opk, and in the degenerate case phi
    // is the angle fixed at zero.
    if (std::fabs(R(1, 2)) < 1.0) {
        phi = std::atan2(R(0, 2), R(2, 2));
        kappa = std::atan2(R(1, 0), R(1, 1));
    } else {
        phi = 0.0;
        kappa = std::atan2(-R(0, 1), R(0, 0));
    }
    return {phi * kToDegrees, omega * kToDegrees, kappa * kToDegrees};
}

vector3<double> mat2ank(const matrix3x3<double>& R) {
    // The third column holds sin(nu) times the sine and negated cosine of alpha. acos returns nu
    // between 0 and 180 degrees, so sin(nu) is not negative and the quadrants of alpha and kappa
    // come out right.
    const double alpha = std::atan2(R(0, 2), -R(1, 2));
    const double nu = std::acos(R(2, 2));
    const double kappa = std::atan2(R(2, 0), R(2, 1));
    return {alpha * kToDegrees, nu * kToDegrees, kappa * kToDegrees};
}

vector3<double> mat2euler(const matrix3x3<double>& R, unsigned convention) {
    switch (convention) {
        case EulerAnglesYPR: return mat2ypr(R);
        case EulerAnglesOPK: return mat2opk(R);
        case EulerAnglesPOK: return mat2pok(R);
        case EulerAnglesANK: return mat2ank(R);
        default: unsupported();
    }
}

vector3<double> dmat2ypr(const matrix3x3<double>& R, const matrix3x3<double>& d) {
    // Derivative of atan2(y, x), (x dy - y dx) / (x² + y²), with the sign turned because yaw is
    // the negated angle. The denominator is cos²(pitch), so this needs a pitch away from 90 and
    // -90 degrees.
    const double yaw = (R(1, 1) * d(0, 1) - R(0, 1) * d(1, 1)) / (R(0, 1) * R(0, 1) + R(1, 1) * R(1, 1));
    const double pitch = d(2, 1) / std::sqrt(1.0 - R(2, 1) * R(2, 1));
    const double roll = (R(2, 0) * d(2, 2) - R(2, 2) * d(2, 0)) / (R(2, 0) * R(2, 0) + R(2, 2) * R(2, 2));
    return vector3<double>(yaw, pitch, roll) * kToDegrees;
}

vector3<double> dmat2opk(const matrix3x3<double>& R, const matrix3x3<double>& d) {
    const double omega = (R(1, 2) * d(2, 2) - R(2, 2) * d(1, 2)) / (R(1, 2) * R(1, 2) + R(2, 2) * R(2, 2));
    // Derivative of asin, du / sqrt(1 - u²), which grows without bound as phi nears 90 or -90
    // degrees.
    const double phi = d(0, 2) / std::sqrt(1.0 - R(0, 2) * R(0, 2));
    const double kappa = (R(0, 1) * d(0, 0) - R(0, 0) * d(0, 1)) / (R(0, 0) * R(0, 0) + R(0, 1) * R(0, 1));
    return vector3<double>(omega, phi, kappa) * kToDegrees;
}

vector3<double> dmat2pok(const matrix3x3<double>& R, const matrix3x3<double>& d) {
    const double phi = (R(2, 2) * d(0, 2) - R(0, 2) * d(2, 2)) / (R(0, 2) * R(0, 2) + R(2, 2) * R(2, 2));
    const double omega = -d(1, 2) / std::sqrt(1.0 - R(1, 2) * R(1, 2));
    const double kappa = (R(1, 1) * d(1, 0) - R(1, 0) * d(1, 1)) / (R(1, 0) * R(1, 0) + R(1, 1) * R(1, 1));
    return vector3<double>(phi, omega, kappa) * kToDegrees;
}

vector3<double> dmat2ank(const matrix3x3<double>& R, const matrix3x3<double>& d) {
    const double alpha = (R(0, 2) * d(1, 2) - R(1, 2) * d(0, 2)) / (R(0, 2) * R(0, 2) + R(1, 2) * R(1, 2));
    // The derivative of acos brings the minus sign. All three rates divide by sin(nu) or its
    // square, so nu must stay away from 0 and 180 degrees.
    const double nu = -d(2, 2) / std::sqrt(1.0 - R(2, 2) * R(2, 2));
    const double kappa = (R(2, 1) * d(2, 0) - R(2, 0) * d(2, 1)) / (R(2, 0) * R(2, 0) + R(2, 1) * R(2, 1));
    return vector3<double>(alpha, nu, kappa) * kToDegrees;
}

// dR is the derivative of R by some parameter, and the result is the change of the angles in
// degrees per unit of that parameter.
vector3<double> dmat2euler(const matrix3x3<double>& R, const matrix3x3<double>& dR, unsigned convention) {
    switch (convention) {
        case EulerAnglesYPR: return dmat2ypr(R, dR);
        case EulerAnglesOPK: return dmat2opk(R, dR);
        case EulerAnglesPOK: return dmat2pok(R, dR);
        case EulerAnglesANK: return dmat2ank(R, dR);
        default: unsupported();
    }
}

vector2<double> mat2headingTilt(const matrix3x3<double>& R) {
    // Heading comes from where the x axis points in the horizontal plane, tilt from the angle
    // between the rotated z axis and the vertical.
    const double heading = headingOf(std::atan2(R(1, 0), R(0, 0)));
    double tilt;
    if (R(2, 2) >= 1.0)
        tilt = 0.0;
    else if (R(2, 2) <= -1.0)
        tilt = 180.0;
    else
        tilt = std::acos(R(2, 2)) * kToDegrees;
    return {heading, tilt};
}

double wrapAngle(double x) {
    double m = std::fmod(x + 180.0, 360.0);
    // fmod keeps the sign of its dividend. For x = -190 it gives -10, which becomes 350 and
    // finally 170; 180 itself maps to -180, so the range is [-180, 180).
    if (m < 0.0) m += 360.0;
    return m - 180.0;
}

vector3<double> wrapAngles(const vector3<double>& a) { return {wrapAngle(a.x), wrapAngle(a.y), wrapAngle(a.z)}; }

matrix3x3<double> propagateCovariance(const matrix3x3<double>& Q, const matrix3x3<double> A[3],
                                      const matrix3x3<double> B[3]) {
    const geom::DenseMatrix a = stack(A);
    const geom::DenseMatrix b = stack(B);
    const geom::DenseMatrix bt = geom::DenseMatrix::transposed(b);
    // Small changes x and y in the two parametrisations must move the matrix alike, a * x = b * y.
    // These are nine equations for three unknowns, solved by least squares as y = G * x, and the
    // covariance follows as G * Q * G^T. The columns of b must be independent, or bt * b has no
    // inverse.
    const geom::DenseMatrix G = geom::DenseMatrix::inverse(bt * b) * (bt * a);
    const geom::DenseMatrix C = G * dense(Q) * geom::DenseMatrix::transposed(G);
    matrix3x3<double> out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out(r, c) = C(r, c);
    return out;
}

matrix3x3<double> rotationToParamCovariance(const matrix3x3<double>& Q, const matrix3x3<double>& R,
                                            const matrix3x3<double> dR[3]) {
    // Q describes small turns in radians applied on the right of R, and dR holds the derivatives
    // by the angles in radians.
    const matrix3x3<double> A[3] = {R * generator(0), R * generator(1), R * generator(2)};
    return propagateCovariance(Q, A, dR);
}

matrix3x3<double> paramToRotationCovariance(const matrix3x3<double>& Q, const matrix3x3<double>& R,
                                            const matrix3x3<double> dR[3]) {
    // The reverse of rotationToParamCovariance: the angle derivatives are now the source and the
    // small turns the target.
    const matrix3x3<double> B[3] = {R * generator(0), R * generator(1), R * generator(2)};
    return propagateCovariance(Q, dR, B);
}

matrix3x3<double> rotationCovarianceBetween(const matrix3x3<double>& Q, const matrix3x3<double>& M,
                                            const matrix3x3<double>& N) {
    const matrix3x3<double> MN = M * N;
    // A small turn between M and N is re-expressed as one on the right of M * N. For rotation
    // matrices this gives N^T * Q * N, so N = identity leaves Q unchanged.
    const matrix3x3<double> A[3] = {M * generator(0) * N, M * generator(1) * N, M * generator(2) * N};
    const matrix3x3<double> B[3] = {MN * generator(0), MN * generator(1), MN * generator(2)};
    return propagateCovariance(Q, A, B);
}

vector3<double> angleDeviations(const matrix3x3<double>& Q) {
    // The diagonal holds variances in square radians: 0.0001 becomes 0.01 rad, about 0.573
    // degrees.
    return vector3<double>(std::sqrt(Q(0, 0)), std::sqrt(Q(1, 1)), std::sqrt(Q(2, 2))) * kToDegrees;
}

vector3<double> yprAccuracy(const matrix3x3<double>& Q, const vector3<double>& angles) {
    const double y = -radians(angles.x), p = radians(angles.y), r = radians(angles.z);
    const matrix3x3<double> R = Rz(y) * Rx(p) * Ry(r);
    // Yaw enters negated.
    matrix3x3<double> dYaw = dRz(y) * Rx(p) * Ry(r);
    // y is minus yaw, so by the chain rule the derivative by yaw is the negated derivative by y.
    for (double& v : dYaw.m) v = -v;
    const matrix3x3<double> dR[3] = {dYaw, Rz(y) * dRx(p) * Ry(r), Rz(y) * Rx(p) * dRy(r)};
    return angleDeviations(rotationToParamCovariance(Q, R, dR));
}

vector3<double> opkAccuracy(const matrix3x3<double>& Q, const vector3<double>& angles) {
    const double o = radians(angles.x), p = radians(angles.y), k = radians(angles.z);
    const matrix3x3<double> R = Rx(o) * Ry(p) * Rz(k);
    // In each product only the factor holding that angle is differentiated. The factor order must
    // match R, since rotationToParamCovariance compares these matrices with turns of R.
    const matrix3x3<double> dR[3] = {dRx(o) * Ry(p) * Rz(k), Rx(o) * dRy(p) * Rz(k), Rx(o) * Ry(p) * dRz(k)};
    return angleDeviations(rotationToParamCovariance(Q, R, dR));
}
