#pragma once

// Gram products on strided row-major arrays and two least-squares fits.

#include "geom/vector.h"

#include <vector>

// out (n x n, row stride ldOut) = scale * (A - D)^T (A - D) for the m x n row-major A (row stride ldA). D is
// null, a full m x n matrix (row stride ldD), or, when dCols is below n, one column whose value for row k is
// subtracted from every element of row k of A.
void gramMatrixOfColumns(const double* A, int ldA, double* out, int ldOut, const double* D, int ldD, double scale,
                         int n, int m, int dCols);

// out (m x m) = scale * (A - D)(A - D)^T, with A and D as above.
void gramMatrixOfRows(const double* A, int ldA, double* out, int ldOut, const double* D, int ldD, double scale, int n,
                      int m, int dCols);

// Weighted least-squares polynomial c0 + c1 x + ... + c_degree x^degree (weights 1 / (sigma + 2^-52), entering
// squared). False, coefficients untouched, for fewer samples than coefficients or a rank-deficient system.
bool polynomialFit(const double* x, const double* y, const double* sigma, int count, double* coefficients,
                   int degree);

// Least-squares line y = slope * x + intercept. Fewer than two distinct x give non-finite results.
void lineFit(const std::vector<vector2<double>>& points, double& slope, double& intercept);
