#pragma once

// Small dense linear algebra on caller-owned arrays of doubles in row-major order: Cholesky, Gaussian
// elimination, an LU solve, the singular value decomposition and the pseudo-inverse solve built on it.
// Nothing here throws; failures come back as false. Only decomposeDense allocates (a transposed copy for
// wide matrices).

// Cholesky factorisation of the symmetric n x n matrix A in place. upper = false forms L (L*L^T = A) in the
// lower triangle and leaves the strict upper triangle alone; upper = true forms U (U^T*U = A) in the upper
// triangle. False as soon as a pivot is not positive (the matrix is then partly overwritten).
bool choleskyFactor(double* A, int n, bool upper);

// As choleskyFactor, but false for a null matrix or n < 0 and true for n = 0.
bool choleskyFactorChecked(double* A, int n, bool upper);

// Solves A*x = b with the factor F of choleskyFactor. b (length n) is overwritten by the solution, which is
// also copied to x. False when n <= 0, a pointer is null or a diagonal entry of F is exactly zero; nothing is
// written then.
bool choleskySolve(const double* F, double* b, int n, bool upper, double* x);

// Factors A (overwritten by L) and solves A*x = b (b overwritten). False for a null pointer, n <= 0 or a
// matrix that is not positive definite, including a semi-definite one whose pivot is of rounding size
// (at most n * eps times the largest diagonal entry).
bool solveCholesky(double* A, double* b, double* x, int n);

// Gaussian elimination with partial pivoting; A is destroyed, b kept, x receives the solution. An unknown
// whose pivot ends exactly zero is set to 0 and the call returns false, so that a singular system is never
// mistaken for a solved one; a pivot that is zero to working precision (at most n * eps times the largest
// entry of A) or a solution that is not finite also returns false. True for n <= 0.
bool solveGauss(double* A, const double* b, double* x, int n);

// solveGauss with the row updates of each elimination step spread over the OpenMP team; the result does not
// depend on the number of threads.
bool solveGaussParallel(double* A, const double* b, double* x, int n);

// LU solve with implicit row scaling (Crout). work has room for n ints followed by n doubles
// (n * (sizeof(int) + sizeof(double)) bytes, no alignment needed). False for a null pointer or an all-zero
// row; a zero pivot is replaced by the machine epsilon so that the solve completes, and the call then
// returns false because the matrix is singular; so does a pivot that is zero to working precision.
bool solveLu(double* A, const double* b, double* x, int n, void* work);

// sqrt(a^2 + b^2) without intermediate overflow.
double hypotenuse(double a, double b);

// Singular value decomposition A = U*diag(w)*V^T of the m x n matrix a (row stride lda).
// - w receives the min(m, n) singular values, non-negative and in descending order.
// - uT (m x m, row stride lduT) receives U^T: row k is the k-th left singular vector, rows beyond min(m, n)
//   complete an orthonormal basis. vT (n x n, row stride ldvT) receives V^T likewise, its rows beyond
//   min(m, n) spanning the null space of a. Either may be null.
// - work has room for 2 * min(m, n) doubles.
// When m >= n, a is overwritten; otherwise a transposed copy is decomposed and a is left alone.
// Returns false when the iteration did not converge within 30 sweeps for some value (the values found so
// far are still sorted with their vectors) or when the arguments are invalid; true otherwise.
bool decomposeDense(double* a, int lda, int m, int n, double* w, double* uT, int lduT, double* vT, int ldvT,
                    double* work);

// x = V * diag(w)^+ * U^T * b from the output of decomposeDense: the minimum-norm least-squares solution for nb
// right-hand sides (b is m x nb with row stride ldb; for nb = 1, ldb is the element stride of b). Singular
// values at or below 2^-51 times the sum of all singular values count as zero. With b null, nb = m and b is
// the identity, so that x (n x m) becomes the pseudo-inverse. x has n rows of nb values, row stride ldx.
// work has room for nb doubles when nb > 1. False only for invalid arguments.
bool solveSvd(int m, int n, const double* w, const double* uT, int lduT, const double* vT, int ldvT,
              const double* b, int ldb, int nb, double* x, int ldx, double* work);

// For each row i < m: y_i += a[i] * x_i over n elements, x_i starting at x + i*dx and y_i at y + i*dy
// (dx = 0 reuses one vector for every row, dy = 0 accumulates every row into one vector).
void matrixAxpyRows(int m, int n, const double* x, int dx, const double* a, double* y, int dy);

// For each row i = 1 ... m-1 of y (row stride l): s = h * (x . y_i) over n elements; y_i[-1] = s * x[-1];
// y_i += s * x. Applies a stored Householder reflection to rows whose entry just before x is known to be zero.
void householderUpdateRows(int m, int n, const double* x, int l, double* y, double h);
