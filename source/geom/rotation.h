#pragma once

// Rotations as rotation vectors (axis times angle in radians, right-handed) and as 3x3 matrices stored row
// by row acting on column vectors, with the exact derivative of the matrix by the vector.

#include "geom/matrix.h"
#include "geom/vector.h"

// R (9 doubles) from the rotation vector omega (3 doubles). When J is given it receives dR/domega_i for
// i = 0, 1, 2 as three consecutive row-major 3x3 blocks (element (r, c) of block i at 9i + 3r + c). Below an
// angle of 2^-52 R is the identity and the blocks are the generators [e_i]x.
void rotationVectorToMatrix(const double* omega, double* R, double* J = nullptr);
void rotationVectorToMatrix(const vector3<double>& omega, matrix3x3<double>& R, double* J = nullptr);

// The rotation vector of M (9 doubles), which need not be exactly orthogonal: M is first replaced by the
// nearest rotation (the orthogonal polar factor, with the sign of its weakest direction flipped when M
// mirrors), so that a scaled or slightly skewed rotation gives the vector of that rotation.
void rotationMatrixToVector(const double* M, double* omega);
vector3<double> rotationMatrixToVector(const matrix3x3<double>& M);

// [v]x with rows (0, -z, y), (z, 0, -x), (-y, x, 0), so that [v]x * w = v x w.
matrix3x3<double> crossProductMatrix(const vector3<double>& v);
