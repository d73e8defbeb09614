#pragma once

// Camera projection matrices P = K * [R | -R * c] (3 x 4, row-major) and their parts: the calibration matrix K
// (3 x 3 upper triangular, not normalised), the rotation R (3 x 3) and the camera centre c. All arguments are
// plain arrays of doubles.

// P = K * [R | -R * c].
void composeProjectionMatrix(double* P, const double* K, const double* R, const double* c);

// Splits P into K, R (det R = +1) and c. A finite camera is factored by RQ; a camera at infinity (third row of
// the left block zero) gets K[2][2] = 1 with the translation in K's last column, R completed by the cross
// product of its first rows and c = 0. The signs make K's diagonal positive unless that would make det R
// negative, in which case R and K are both negated. A singular left block gives c = 0.
void decomposeProjectionMatrix(const double* P, double* K, double* R, double* c);

// Rebuilds P from its decomposition with K divided by K[2][2] (when that is not zero).
void normalizeProjectionMatrix(double* P);

// c = -M^-1 * p4 for P = [M | p4]; zero when M is singular.
void projectionCameraCentre(const double* P, double* c);

// Re-expresses the cameras in the frame of the first: P1 becomes K1 * [I | 0] and the others keep their
// orientation and position relative to it, lengths unchanged.
void toFirstCameraFrame(double* P1, double* P2);
void toFirstCameraFrame(double* P1, double* P2, double* P3);

// E = [t]x * R.
void essentialFromPose(double* E, const double* R, const double* t);

// A * P (A 3 x 3) and P * B (B 4 x 4), written to out or, when out is null, over P.
void leftMultiplyProjection(double* P, const double* A, double* out);
void rightMultiplyProjection(double* P, const double* B, double* out);
