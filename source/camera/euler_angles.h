#pragma once

// Orientation angle conventions. Camera orientations enter and leave the system as triples of angles in
// degrees; these functions convert them to and from camera-to-world rotation matrices (row-major, acting on
// column vectors), give the derivatives of the angles by the matrix, and turn the covariance of a rotation
// into standard deviations of the angles.

#include "geom/matrix.h"
#include "geom/vector.h"

enum EulerAngles : unsigned {
    EulerAnglesUndefined = 0,
    EulerAnglesYPR = 1,  // Rz(-yaw) Rx(pitch) Ry(roll)
    EulerAnglesOPK = 2,  // Rx(omega) Ry(phi) Rz(kappa)
    EulerAnglesPOK = 3,  // Ry(phi) Rx(omega) Rz(kappa)
    EulerAnglesANK = 4,  // Rz(alpha) Rx(nu) Rz(kappa)
};

matrix3x3<double> ypr2mat(double yaw, double pitch, double roll = 0.0);
matrix3x3<double> opk2mat(double omega, double phi, double kappa);
matrix3x3<double> pok2mat(double phi, double omega, double kappa);
matrix3x3<double> ank2mat(double alpha, double nu, double kappa);
// Throws std::runtime_error "Unsupported euler angles" for a convention outside 1..4.
matrix3x3<double> euler2mat(const vector3<double>& angles, unsigned convention);

// Yaw comes back in [0, 360); at the poles of the middle angle the last angle is 0 and the first absorbs it.
vector3<double> mat2ypr(const matrix3x3<double>& R);
vector3<double> mat2opk(const matrix3x3<double>& R);
vector3<double> mat2pok(const matrix3x3<double>& R);
vector3<double> mat2ank(const matrix3x3<double>& R);
vector3<double> mat2euler(const matrix3x3<double>& R, unsigned convention);

// The derivative of the angle triple (degrees) along the tangent dR of the matrix.
vector3<double> dmat2ypr(const matrix3x3<double>& R, const matrix3x3<double>& dR);
vector3<double> dmat2opk(const matrix3x3<double>& R, const matrix3x3<double>& dR);
vector3<double> dmat2pok(const matrix3x3<double>& R, const matrix3x3<double>& dR);
vector3<double> dmat2ank(const matrix3x3<double>& R, const matrix3x3<double>& dR);
vector3<double> dmat2euler(const matrix3x3<double>& R, const matrix3x3<double>& dR, unsigned convention);

// (heading in [0, 360), tilt of the camera axis from the world z axis), degrees.
vector2<double> mat2headingTilt(const matrix3x3<double>& R);

// Into [-180, 180); 180 maps to -180.
double wrapAngle(double degrees);
vector3<double> wrapAngles(const vector3<double>& degrees);

// Covariance propagation between a rotation vector applied on the camera side (R exp([theta]x)) and the
// parameters p of a parameterisation with derivatives dR/dp1..3.
matrix3x3<double> rotationToParamCovariance(const matrix3x3<double>& Q, const matrix3x3<double>& R,
                                            const matrix3x3<double> dR[3]);
matrix3x3<double> paramToRotationCovariance(const matrix3x3<double>& Q, const matrix3x3<double>& R,
                                            const matrix3x3<double> dR[3]);
// Q of a rotation vector between M and N (M exp([theta]x) N) as a perturbation after M N.
matrix3x3<double> rotationCovarianceBetween(const matrix3x3<double>& Q, const matrix3x3<double>& M,
                                            const matrix3x3<double>& N);
// G Q G^T with G = (B^T B)^-1 B^T A, A and B the 9x3 stacks of the three matrices each.
matrix3x3<double> propagateCovariance(const matrix3x3<double>& Q, const matrix3x3<double> A[3],
                                      const matrix3x3<double> B[3]);
// Square roots of the diagonal of a covariance in radians^2, in degrees.
vector3<double> angleDeviations(const matrix3x3<double>& Q);
vector3<double> yprAccuracy(const matrix3x3<double>& Q, const vector3<double>& angles);
vector3<double> opkAccuracy(const matrix3x3<double>& Q, const vector3<double>& angles);
