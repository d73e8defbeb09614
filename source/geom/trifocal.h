#pragma once

// The trifocal tensor of three views: T_i^jk at 9i + 3j + k (i for the first view, j the second, k the third),
// defined up to scale and never normalised. Slice T_i is the 3 x 3 matrix of values 9i ... 9i + 8, j as row.
// For cameras [I | 0], [A | a], [B | b] it is T_i^jk = A[j][i] * b[k] - a[j] * B[k][i]. Cameras are 3 x 4,
// row-major. Nothing here fails or throws.

#include <cstdint>

#include "geom/vector.h"

namespace geom {

// T from three cameras: each entry the 4 x 4 determinant of rows (i+1) mod 3 and (i+2) mod 3 of P, row j of P'
// and row k of P''.
void trifocalFromCameras(double* T, const double* P, const double* Pprime, const double* Psecond);

// The epipoles of the first camera's centre in views 2 and 3, unit length, signs as the decomposition gives.
void trifocalEpipoles(const double* T, double* e2, double* e3);

// Canonical cameras of T: P = [I | 0], P' = [T_0 e'' | T_1 e'' | T_2 e'' | e'],
// P'' = [(e'' e''^T - I) T_i^T e' for i = 0, 1, 2 | e''].
void camerasFromTrifocal(const double* T, double* P, double* Pprime, double* Psecond);

// The tensor of the same views after the image maps x -> H x, x' -> H' x', x'' -> H'' x''. A singular H gives
// the zero tensor.
void transformTrifocal(double* T, const double* H, const double* Hprime, const double* Hsecond);

// The largest squared image distance between the three points and the projections of their least-squares
// triangulation; never negative, and NaN distances never win.
double trifocalPointError(const double* P, const double* Pprime, const double* Psecond, const vector2<double>& x,
                          const vector2<double>& xprime, const vector2<double>& xsecond);

// Marks a triple when its error under the canonical cameras of T is strictly below threshold^2, unmarks it
// otherwise; returns the number of mask entries that changed.
uint64_t updateTrifocalInliers(const double* T, const vector2<double>* points1, const vector2<double>* points2,
                               const vector2<double>* points3, uint64_t n, uint8_t* mask, double threshold);

}  // namespace geom
