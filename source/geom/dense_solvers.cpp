/*
 * Solves and factors dense systems held in caller-supplied row-major arrays, by singular values,
 * Cholesky, Gaussian elimination or LU. The singular value path runs from decomposeDense, which
 * turns a wide matrix into a tall one, through decomposeTall to solveSvd, which combines the
 * factors with right-hand sides. choleskyFactor must likewise run before choleskySolve, while
 * solveCholesky does both. Elimination and factoring overwrite their matrix, and no state survives
 * between calls. Success is returned as a bool, and a false result can still leave output arrays
 * written.
 */
#include "geom/dense_solvers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include <omp.h>

#include "geom/vector_kernels.h"

namespace {

constexpr double kEpsilon = 0x1p-52;

// The inner loops of the factorisations run on the level-one kernels.
inline double dot(int n, const double* x, int incx, const double* y, int incy) {
    return geom::vecDot(n, x, incx, y, incy);
}

inline double dot(int n, const double* x, const double* y) { return geom::vecDot(n, x, 1, y, 1); }

inline void axpy(int n, double alpha, const double* x, double* y) { geom::vecAxpy(n, x, 1, y, 1, alpha); }

inline void scaleVector(int n, double alpha, double* x) { geom::vecScale(n, x, 1, alpha); }

inline void swapRanges(int n, double* x, double* y) { geom::vecSwap(n, x, 1, y, 1); }

bool allFinite(const double* x, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// Applies the plane rotation (c, s) to two rows: x' = c*x + s*y, y' = c*y - s*x.
inline void rotateRows(int n, double* x, double* y, double c, double s) {
    for (int i = 0; i < n; ++i) {
        // Both old values are read first because each new value depends on both.
        const double xv = x[i];
        const double yv = y[i];
        x[i] = xv * c + yv * s;
        y[i] = yv * c - xv * s;
    }
}

// Only the first n entries of each row are written, so any padding up to ld keeps its contents.
void setIdentity(double* a, int n, int ld) {
    for (int i = 0; i < n; ++i) {
        double* row = a + static_cast<std::ptrdiff_t>(i) * ld;
        std::fill(row, row + n, 0.0);
        row[i] = 1.0;
    }
}

// Golub-Reinsch decomposition of a tall matrix (m >= n): a (m x n, stride lda) is overwritten with the
// Householder vectors, uT (m x m) and vT (n x n) receive the transposed singular vector matrices.
// The left reflection of step i is kept in column i of a (rows i...m-1), the right one in row i
// (columns i+1...n-1); each reflection's normalising factor is the product of its first stored entry and the
// diagonal or superdiagonal value it produced, so nothing else needs to be stored.
bool decomposeTall(double* a, int lda, int m, int n, double* w, double* uT, int lduT, double* vT, int ldvT,
                   double* work) {
    // The two work rows take 2n doubles in all, where n is the smaller dimension of the caller's
    // matrix.
    double* e = work;      // superdiagonal: e[i] couples columns i-1 and i; e[0] stays 0
    double* t = work + n;  // one row of column sums for the left reflections
    std::fill(w, w + n, 0.0);
    std::fill(e, e + n, 0.0);
    auto at = [&](int row, int col) -> double& { return a[static_cast<std::ptrdiff_t>(row) * lda + col]; };

    // Bidiagonalisation.
    for (int i = 0; i < n; ++i) {
        const int len = m - i;
        double scale = 0;
        // Dividing the column by its absolute sum keeps the squares below from overflowing or
        // vanishing. Column (3, 4) has scale 7 and becomes (3/7, 4/7), so s = 25/49, g = -5/7 and
        // w[i] = -5. A column of zeros gets no reflection and leaves w[i] at 0.
        for (int k = 0; k < len; ++k) scale += std::fabs(at(i + k, i));
        double g = 0;
        if (scale != 0) {
            double s = 0;
            for (int k = 0; k < len; ++k) {
                at(i + k, i) /= scale;
                s += at(i + k, i) * at(i + k, i);
            }
            const double f = at(i, i);
            // Giving g the sign opposite to f makes f - g add magnitudes instead of cancelling,
            // and makes h = g * (f - g) strictly negative, so it can be divided by.
            g = f >= 0 ? -std::sqrt(s) : std::sqrt(s);
            const double h = f * g - s;
            at(i, i) = f - g;
            const int rest = n - i - 1;
            if (rest > 0) {
                // Builds t as the sum of the remaining rows weighted by the vector, divides it by
                // h, then adds it back to each row with the same weights. This applies the
                // reflection to all remaining columns while walking memory by rows.
                std::fill(t, t + rest, 0.0);
                for (int k = 0; k < len; ++k) axpy(rest, at(i + k, i), &at(i + k, i + 1), t);
                scaleVector(rest, 1.0 / h, t);
                for (int k = 0; k < len; ++k) axpy(rest, at(i + k, i), t, &at(i + k, i + 1));
            }
            // Undoing the scale lets the factor be recovered later as at(i, i) * w[i]. In the (3,
            // 4) example the stored column is (8, 4), and 8 * -5 = -40 is h = -40/49 times 7
            // squared.
            for (int k = 0; k < len; ++k) at(i + k, i) *= scale;
        }
        w[i] = g * scale;

        if (i + 1 < n) {
            double* row = &at(i, i + 1);
            const int rlen = n - i - 1;
            scale = 0;
            for (int j = 0; j < rlen; ++j) scale += std::fabs(row[j]);
            g = 0;
            if (scale != 0) {
                scaleVector(rlen, 1.0 / scale, row);
                const double s = dot(rlen, row, row);
                const double f = row[0];
                g = f >= 0 ? -std::sqrt(s) : std::sqrt(s);
                const double h = f * g - s;
                row[0] = f - g;
                // The right reflection acts on one row at a time. Row i itself is skipped because
                // its outcome is already known: e[i + 1] followed by zeros.
                for (int k = i + 1; k < m; ++k) {
                    double* target = &at(k, i + 1);
                    axpy(rlen, dot(rlen, target, row) / h, row, target);
                }
                scaleVector(rlen, scale, row);
            }
            e[i + 1] = g * scale;
        }
    }

    // Right singular vectors, from the last reflection to the first: rows beyond the current one keep zeros
    // in the columns the reflection does not touch.
    if (vT) {
        setIdentity(vT, n, ldvT);
        for (int k = n - 2; k >= 0; --k) {
            const double* u = &at(k, k + 1);
            const double h = u[0] * e[k + 1];
            // A zero product marks a step whose row was all zeros, so no reflection was made and
            // the identity rows stay as they are.
            if (h == 0) continue;
            const int len = n - k - 1;
            for (int r = k + 1; r < n; ++r) {
                double* target = vT + static_cast<std::ptrdiff_t>(r) * ldvT + k + 1;
                axpy(len, dot(len, target, u) / h, u, target);
            }
        }
    }

    // Left singular vectors: the reflection is first copied into row k of uT, where the rows below it are
    // updated in place; row k itself is then completed.
    if (uT) {
        setIdentity(uT, m, lduT);
        for (int k = n - 1; k >= 0; --k) {
            double* row = uT + static_cast<std::ptrdiff_t>(k) * lduT;
            const double h = at(k, k) * w[k];
            if (h == 0) continue;
            for (int j = k; j < m; ++j) row[j] = at(j, k);
            const double hinv = 1.0 / h;
            // Rows k+1...m-1 must be updated while row k still holds the raw vector; the lines
            // after this one overwrite it with the finished row.
            householderUpdateRows(m - k, m - k - 1, row + k + 1, lduT, row + k + 1, hinv);
            // Row k was a unit vector, so its reflection is that unit vector plus row[k] / h times
            // the vector. With (8, 4) and h = -40, f is -0.2 and the row becomes (-0.6, -0.8);
            // times w = -5 it gives back the column (3, 4).
            const double f = row[k] * hinv;
            scaleVector(m - k - 1, f, row + k + 1);
            row[k] = 1.0 + row[k] * f;
        }
    }

    // Diagonalisation by implicit-shift QR.
    double norm = 0;
    // The largest sum of a diagonal entry and its neighbour sets the scale against which entries
    // count as zero in the splitting tests.
    for (int i = 0; i < n; ++i) norm = std::max(norm, std::fabs(w[i]) + std::fabs(e[i]));
    const double eps = kEpsilon * norm;
    bool converged = true;
    // Values are settled from the last to the first. Each sweep works on the block l...k, and k is
    // finished once that block has shrunk to a single entry.
    for (int k = n - 1; k >= 0 && converged; --k) {
        for (int sweep = 0;; ++sweep) {
            int l = k;
            bool cancel = true;
            // Searches upwards for the start of the block. A negligible e[l] separates it cleanly,
            // whereas a negligible w[l-1] needs e[l] rotated away first. Index 0 always ends the
            // search, so w[l-1] is never read below the array.
            for (; l >= 0; --l) {
                if (l == 0 || std::fabs(e[l]) <= eps) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[l - 1]) <= eps) break;
            }
            if (cancel) {
                // w[l-1] is negligible: chase e[l] out of the matrix with rotations from the left.
                double c = 0;
                double s = 1;
                const int nm = l - 1;
                for (int i = l; i <= k; ++i) {
                    const double f = s * e[i];
                    e[i] = c * e[i];
                    // Once the carried value no longer changes eps when added to it, the remaining
                    // rotations would have no effect. A value that passes is nonzero, so the
                    // division by h below is defined for finite input.
                    if (eps + std::fabs(f) == eps) break;
                    const double g = w[i];
                    const double h = hypotenuse(f, g);
                    w[i] = h;
                    c = g / h;
                    s = -f / h;
                    if (uT)
                        rotateRows(m, uT + static_cast<std::ptrdiff_t>(nm) * lduT,
                                   uT + static_cast<std::ptrdiff_t>(i) * lduT, c, s);
                }
            }
            // Read after the cancellation, which may have changed w[k].
            double z = w[k];
            if (l == k) {
                // Singular values are reported as non-negative, so the sign moves into the
                // matching row of vT and the product of the factors is unchanged.
                if (z < 0) {
                    w[k] = -z;
                    if (vT) scaleVector(n, -1.0, vT + static_cast<std::ptrdiff_t>(k) * ldvT);
                }
                break;
            }
            // Sweeps 0 to 29 may run for one value; needing another counts as failure. The outer
            // loop then stops, but the sort below still runs on what there is.
            if (sweep == 30) {
                converged = false;
                break;
            }
            // Shift from the bottom 2 x 2 minor.
            double x = w[l];
            const int nm = k - 1;
            double y = w[nm];
            double g = e[nm];
            double h = e[k];
            double f = 0.5 * (((g + z) / h) * ((g - z) / y) + y / h - h / y);
            g = hypotenuse(f, 1.0);
            // With the sign of f on g, the sum f + g in the next line cannot cancel to zero.
            if (f < 0) g = -g;
            f = x - (z / x) * z + (h / x) * (y / (f + g) - h);
            double c = 1;
            double s = 1;
            // Each step rotates rows j and j+1 of vT, which pushes an unwanted entry below the
            // diagonal, then rotates the same rows of uT to remove it, which pushes one to the
            // right of the superdiagonal for the next step to take up.
            for (int j = l; j < k; ++j) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = hypotenuse(f, h);
                e[j] = z;
                // When both inputs are zero the previous c and s are kept, which avoids 0 / 0 and
                // still applies a valid rotation.
                if (z != 0) {
                    c = f / z;
                    s = h / z;
                }
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y = y * c;
                if (vT)
                    rotateRows(n, vT + static_cast<std::ptrdiff_t>(j) * ldvT,
                               vT + static_cast<std::ptrdiff_t>(i) * ldvT, c, s);
                z = hypotenuse(f, h);
                w[j] = z;
                if (z != 0) {
                    c = f / z;
                    s = h / z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                if (uT)
                    rotateRows(m, uT + static_cast<std::ptrdiff_t>(j) * lduT,
                               uT + static_cast<std::ptrdiff_t>(i) * lduT, c, s);
            }
            // The first step stored the length of the shift vector in e[l], which is no matrix
            // entry; clearing it keeps the block separate from what lies above.
            e[l] = 0;
            e[k] = f;
            w[k] = x;
        }
    }

    // Descending order, vectors moving with their values.
    for (int i = 0; i < n; ++i) {
        // Picking the largest remaining value means at most one swap of vector rows per position.
        // The strict comparison leaves equal values where they are.
        int best = i;
        for (int j = i + 1; j < n; ++j)
            if (w[j] > w[best]) best = j;
        if (best == i) continue;
        std::swap(w[i], w[best]);
        if (vT)
            swapRanges(n, vT + static_cast<std::ptrdiff_t>(i) * ldvT, vT + static_cast<std::ptrdiff_t>(best) * ldvT);
        if (uT)
            swapRanges(m, uT + static_cast<std::ptrdiff_t>(i) * lduT, uT + static_cast<std::ptrdiff_t>(best) * lduT);
    }
    // Infinite or NaN input can pass the splitting tests without meaning anything.
    return converged && allFinite(w, n);
}

// A pivot at or below this is zero to working precision for the matrix's own scale: what is left of a
// column that elimination has cancelled. Ill-conditioned matrices keep pivots far above it.
double negligiblePivot(const double* A, int n) {
    double largest = 0;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n) * n;
    for (std::ptrdiff_t k = 0; k < count; ++k) largest = std::max(largest, std::fabs(A[k]));
    // For n = 3 and a largest entry of 4 the limit is 12 * 2^-52, about 2.7e-15.
    return static_cast<double>(n) * kEpsilon * largest;
}

// Gaussian elimination shared by the serial and the parallel form; `parallel` spreads the row updates of
// each column over the OpenMP team in fixed consecutive blocks, so the arithmetic is the same either way.
bool gaussEliminate(double* A, const double* b, double* x, int n, bool parallel) {
    if (!A || !b || !x) return false;
    if (n <= 0) return true;
    // The right-hand side is worked on in x, so b stays intact unless the two overlap, which
    // memmove permits.
    std::memmove(x, b, sizeof(double) * static_cast<size_t>(n));
    auto row = [&](int i) { return A + static_cast<std::ptrdiff_t>(i) * n; };
    // Must be taken before elimination starts to overwrite A.
    const double tiny = negligiblePivot(A, n);
    bool singular = false;
    for (int i = 0; i < n; ++i) {
        int pivot = i;
        double best = std::fabs(row(i)[i]);
        for (int r = i + 1; r < n; ++r) {
            const double v = std::fabs(row(r)[i]);
            // With >= the lowest of several equal candidates wins: column (2, -2) takes the second
            // row. Changing this changes the row order and so the rounding.
            if (v >= best) {
                best = v;
                pivot = r;
            }
        }
        if (pivot != i) {
            // Columns before i are not swapped because nothing reads them again. Entries below the
            // diagonal keep stale values rather than zeros, and back substitution uses only the
            // upper triangle.
            swapRanges(n - i, row(i) + i, row(pivot) + i);
            std::swap(x[i], x[pivot]);
        }
        const double p = row(i)[i];
        // The pivot is the largest entry left in the column, so zero here means nothing remains to
        // eliminate. Elimination goes on so that x is still filled, though the result is false.
        if (p == 0) {
            singular = true;
            continue;
        }
        if (std::fabs(p) <= tiny) singular = true;
        const double inverse = 1.0 / p;
        const int rest = n - i - 1;
        const double* source = row(i) + i + 1;
        const double xi = x[i];
        auto update = [&](int first, int count) {
            for (int j = first; j < first + count; ++j) {
                double* target = row(j);
                const double g = inverse * target[i];
                axpy(rest, -g, source, target + i + 1);
                x[j] -= g * xi;
            }
        };
        if (parallel && rest > 0) {
#pragma omp parallel
            {
                // The first `extra` threads take one row more. Ten rows on four threads give
                // blocks of 3, 3, 2 and 2 starting at offsets 0, 3, 6 and 8. Each thread writes
                // only its own rows and entries of x, and the region ends before the next pivot is
                // sought.
                const int threads = omp_get_num_threads();
                const int id = omp_get_thread_num();
                const int share = rest / threads;
                const int extra = rest % threads;
                const int first = i + 1 + id * share + std::min(id, extra);
                update(first, share + (id < extra ? 1 : 0));
            }
        } else {
            update(i + 1, rest);
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        const double* r = row(i);
        if (r[i] != 0)
            x[i] = (x[i] - dot(n - i - 1, r + i + 1, x + i + 1)) / r[i];
        else
            x[i] = 0;
    }
    return !singular && allFinite(x, n);
}

}  // namespace

// Factors A in place as L times its transpose, or as the transpose of U times U when upper is set,
// touching only that triangle. For rows (4, 2) and (2, 5) the lower form gives the root 2, then 2
// / 2 = 1, then sqrt(5 - 1) = 2. A failure at some pivot leaves the earlier part already
// overwritten.
bool choleskyFactor(double* A, int n, bool upper) {
    if (n <= 0) return true;
    if (!A) return false;
    auto row = [&](int i) { return A + static_cast<std::ptrdiff_t>(i) * n; };
    for (int i = 0; i < n; ++i) {
        double* ri = row(i);
        if (!upper) {
            const double p = ri[i] - dot(i, ri, ri);
            // Written as a negated comparison so that a NaN pivot fails as well.
            if (!(p > 0)) return false;
            const double root = std::sqrt(p);
            ri[i] = root;
            // Every row below needs its products with row i subtracted before the division by the
            // root, which turns the column into finished entries of L.
            for (int j = i + 1; j < n; ++j) row(j)[i] -= dot(i, row(j), ri);
            const double inverse = 1.0 / root;
            for (int j = i + 1; j < n; ++j) row(j)[i] *= inverse;
        } else {
            const double p = ri[i] - dot(i, A + i, n, A + i, n);
            if (!(p > 0)) return false;
            const double root = std::sqrt(p);
            ri[i] = root;
            const int rest = n - i - 1;
            // The upper form subtracts multiples of the finished rows above, so the work runs
            // along rows instead of down columns.
            for (int k = 0; k < i; ++k) axpy(rest, -row(k)[i], row(k) + i + 1, ri + i + 1);
            scaleVector(rest, 1.0 / root, ri + i + 1);
        }
    }
    return true;
}

// Stricter on arguments than choleskyFactor, which accepts a negative n, and a null matrix when n
// is 0.
bool choleskyFactorChecked(double* A, int n, bool upper) {
    if (!A || n < 0) return false;
    if (n == 0) return true;
    return choleskyFactor(A, n, upper);
}

// Uses b as its workspace, so b ends up holding the solution as well; x may be the same array.
// Zero diagonals are rejected before b is touched.
bool choleskySolve(const double* F, double* b, int n, bool upper, double* x) {
    if (n <= 0 || !F || !b || !x) return false;
    for (int i = 0; i < n; ++i)
        if (F[static_cast<std::ptrdiff_t>(i) * n + i] == 0) return false;
    auto row = [&](int i) { return F + static_cast<std::ptrdiff_t>(i) * n; };
    if (!upper) {
        // Forward substitution with L, then backward with its transpose, read down column i with
        // stride n. With L rows (2, 0) and (1, 2) and b = (8, 12), the first pass gives (4, 4) and
        // the second (1, 2).
        for (int i = 0; i < n; ++i) b[i] = (b[i] - dot(i, row(i), b)) / row(i)[i];
        for (int i = n - 1; i >= 0; --i)
            b[i] = (b[i] - dot(n - i - 1, row(i + 1) + i, n, b + i + 1, 1)) / row(i)[i];
    } else {
        for (int i = 0; i < n; ++i) b[i] = (b[i] - dot(i, F + i, n, b, 1)) / row(i)[i];
        for (int i = n - 1; i >= 0; --i) b[i] = (b[i] - dot(n - i - 1, row(i) + i + 1, b + i + 1)) / row(i)[i];
    }
    if (x != b) std::memcpy(x, b, sizeof(double) * static_cast<size_t>(n));
    return true;
}

bool solveCholesky(double* A, double* b, double* x, int n) {
    if (!A || n < 0) return false;
    double largest = 0;
    // The diagonal is measured now because factoring replaces it with square roots.
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(A[static_cast<std::ptrdiff_t>(i) * n + i]));
    if (!choleskyFactor(A, n, false)) return false;
    if (n == 0) return false;
    // A semi-definite matrix factors with a last pivot of rounding size; solving with it would only amplify
    // the rounding.
    const double tiny = static_cast<double>(n) * kEpsilon * largest;
    for (int i = 0; i < n; ++i) {
        const double d = A[static_cast<std::ptrdiff_t>(i) * n + i];
        // Squaring the root gives back the pivot, which is on the same scale as the original
        // diagonal.
        if (d * d <= tiny) return false;
    }
    return choleskySolve(A, b, n, false, x);
}

bool solveGauss(double* A, const double* b, double* x, int n) { return gaussEliminate(A, b, x, n, false); }

bool solveGaussParallel(double* A, const double* b, double* x, int n) { return gaussEliminate(A, b, x, n, true); }

bool solveLu(double* A, const double* b, double* x, int n, void* work) {
    if (!A || !b || !x || !work) return false;
    if (n <= 0) return true;
    // The work block holds n ints and then n doubles without padding, so both are accessed bytewise.
    unsigned char* permBytes = static_cast<unsigned char*>(work);
    // With 4-byte ints and n = 3 the doubles begin at byte 12, which is not a multiple of 8.
    unsigned char* scaleBytes = permBytes + sizeof(int) * static_cast<size_t>(n);
    auto setPerm = [&](int i, int v) { std::memcpy(permBytes + sizeof(int) * i, &v, sizeof v); };
    auto getPerm = [&](int i) {
        int v;
        std::memcpy(&v, permBytes + sizeof(int) * i, sizeof v);
        return v;
    };
    auto setScale = [&](int i, double v) { std::memcpy(scaleBytes + sizeof(double) * i, &v, sizeof v); };
    auto getScale = [&](int i) {
        double v;
        std::memcpy(&v, scaleBytes + sizeof(double) * i, sizeof v);
        return v;
    };
    auto at = [&](int r, int c) -> double& { return A[static_cast<std::ptrdiff_t>(r) * n + c]; };

    for (int i = 0; i < n; ++i) {
        double big = 0;
        for (int j = 0; j < n; ++j) big = std::max(big, std::fabs(at(i, j)));
        // A row of zeros has no scale and makes the matrix singular; this exit leaves both A and x
        // untouched.
        if (big == 0) return false;
        setScale(i, 1.0 / big);
    }
    std::memmove(x, b, sizeof(double) * static_cast<size_t>(n));
    const double tiny = negligiblePivot(A, n);

    bool singular = false;
    for (int j = 0; j < n; ++j) {
        // Entries above the diagonal come first, since the sums for the rows from j down use them.
        for (int i = 0; i < j; ++i) {
            double sum = at(i, j);
            for (int k = 0; k < i; ++k) sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
        }
        double big = 0;
        int pivot = j;
        for (int i = j; i < n; ++i) {
            double sum = at(i, j);
            for (int k = 0; k < j; ++k) sum -= at(i, k) * at(k, j);
            at(i, j) = sum;
            // Candidates are compared relative to the largest entry of their original row. A row
            // (10, 1000) scores 0.01 and a row (1, 1) scores 1, so the second becomes the pivot
            // despite its smaller entry.
            const double v = getScale(i) * std::fabs(sum);
            if (v >= big) {
                big = v;
                pivot = i;
            }
        }
        if (pivot != j) {
            // Whole rows move, including the multipliers already stored on the left, because x is
            // only permuted and reduced after the factorisation.
            swapRanges(n, &at(pivot, 0), &at(j, 0));
            const double s = getScale(pivot);
            setScale(pivot, getScale(j));
            setScale(j, s);
        }
        setPerm(j, pivot);
        if (at(j, j) == 0) {
            at(j, j) = kEpsilon;
            singular = true;
        } else if (std::fabs(at(j, j)) <= tiny) {
            singular = true;
        }
        const double p = at(j, j);
        for (int i = j + 1; i < n; ++i) at(i, j) /= p;
    }

    int firstNonZero = -1;
    for (int i = 0; i < n; ++i) {
        // Replays the recorded swaps in order. A pivot index is never smaller than i, so entries
        // of x already solved are not disturbed.
        const int ip = getPerm(i);
        double sum = x[ip];
        x[ip] = x[i];
        // Leading zeros of the permuted right-hand side contribute nothing, so the sums start at
        // the first nonzero entry. For (0, 0, 5) no product is formed at all. L has a unit
        // diagonal, so this pass needs no division.
        if (firstNonZero >= 0) {
            for (int k = firstNonZero; k < i; ++k) sum -= at(i, k) * x[k];
        } else if (sum != 0) {
            firstNonZero = i;
        }
        x[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = x[i];
        for (int k = i + 1; k < n; ++k) sum -= at(i, k) * x[k];
        x[i] = sum / at(i, i);
    }
    return !singular && allFinite(x, n);
}

// Dividing by the larger magnitude keeps the squares in range: for 3e200 and 4e200 the ratio is
// 0.75 and the result 4e200 * 1.25 = 5e200, although either square alone would overflow. Two zeros
// return early to avoid 0 / 0.
double hypotenuse(double a, double b) {
    const double absA = std::fabs(a);
    const double absB = std::fabs(b);
    if (absA > absB) {
        const double r = absB / absA;
        return absA * std::sqrt(1.0 + r * r);
    }
    if (absB == 0) return 0;
    const double r = absA / absB;
    return absB * std::sqrt(1.0 + r * r);
}

bool decomposeDense(double* a, int lda, int m, int n, double* w, double* uT, int lduT, double* vT, int ldvT,
                    double* work) {
    if (!a || m < 0 || n < 0 || lda < n) return false;
    const int r = std::min(m, n);
    if (uT && lduT < m) return false;
    if (vT && ldvT < n) return false;
    if (r > 0 && (!w || !work)) return false;
    if (m >= n) return decomposeTall(a, lda, m, n, w, uT, lduT, vT, ldvT, work);

    // Wide matrix: decompose the transpose, whose left and right factors are ours exchanged.
    std::vector<double> transposed;
    try {
        transposed.resize(static_cast<size_t>(m) * static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            transposed[static_cast<size_t>(j) * m + i] = a[static_cast<std::ptrdiff_t>(i) * lda + j];
    // A 2 x 3 input becomes 3 x 2 here, with vT (3 x 3) filled as the left factor and uT (2 x 2)
    // as the right. The caller's matrix is left unchanged in this case, unlike the tall one.
    return decomposeTall(transposed.data(), m, n, m, w, vT, ldvT, uT, lduT, work);
}

// Forms x as V times the inverted singular values times the transpose of U times b. Without b the
// identity is assumed and nb becomes m, so x receives the n x m pseudo-inverse.
bool solveSvd(int m, int n, const double* w, const double* uT, int lduT, const double* vT, int ldvT,
              const double* b, int ldb, int nb, double* x, int ldx, double* work) {
    if (m < 0 || n < 0 || !x) return false;
    const int r = std::min(m, n);
    if (r > 0 && (!w || !uT || !vT)) return false;
    if (!b) nb = m;
    if (nb <= 0 || n == 0) return nb >= 0;
    if (nb > 1 && !work) return false;

    // x is cleared before b is read and then accumulates one term per singular value, so the two
    // must not overlap.
    for (int j = 0; j < n; ++j) std::fill(x + static_cast<std::ptrdiff_t>(j) * ldx,
                                          x + static_cast<std::ptrdiff_t>(j) * ldx + nb, 0.0);
    double sum = 0;
    for (int i = 0; i < r; ++i) sum += w[i];
    const double threshold = 2 * kEpsilon * sum;
    for (int i = 0; i < r; ++i) {
        // Directions with negligible values are dropped instead of divided by. For w = (3, 1) the
        // limit is 4 * 2^-51, about 1.8e-15. The negated test also skips a NaN.
        if (!(w[i] > threshold)) continue;
        const double* u = uT + static_cast<std::ptrdiff_t>(i) * lduT;
        const double* v = vT + static_cast<std::ptrdiff_t>(i) * ldvT;
        if (nb == 1) {
            const double t = (b ? dot(m, u, 1, b, ldb) : u[0]) / w[i];
            for (int j = 0; j < n; ++j) x[static_cast<std::ptrdiff_t>(j) * ldx] += v[j] * t;
            continue;
        }
        if (b) {
            std::fill(work, work + nb, 0.0);
            // A stride of 0 for the output makes all m rows of b add into the single row work,
            // giving u times b.
            matrixAxpyRows(m, nb, b, ldb, u, work, 0);
            scaleVector(nb, 1.0 / w[i], work);
        } else {
            for (int c = 0; c < nb; ++c) work[c] = u[c] / w[i];
        }
        // Here the input stride is 0, so the same work row is added to each row j of x with weight
        // v[j].
        matrixAxpyRows(n, nb, work, 0, v, x, ldx);
    }
    return true;
}

// Adds a[i] times row i of x to row i of y. A zero stride reuses one row throughout: with a = (2,
// 3), x rows (1, 1) and (1, 2), and dy = 0, a cleared y ends as (5, 8).
void matrixAxpyRows(int m, int n, const double* x, int dx, const double* a, double* y, int dy) {
    for (int i = 0; i < m; ++i) {
        const double alpha = a[i];
        const double* xi = x + static_cast<std::ptrdiff_t>(i) * dx;
        double* yi = y + static_cast<std::ptrdiff_t>(i) * dy;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            yi[j] += alpha * xi[j];
            yi[j + 1] += alpha * xi[j + 1];
            yi[j + 2] += alpha * xi[j + 2];
            yi[j + 3] += alpha * xi[j + 3];
        }
        for (; j < n; ++j) yi[j] += alpha * xi[j];
    }
}

void householderUpdateRows(int m, int n, const double* x, int l, double* y, double h) {
    // Starts at 1 because in decomposeTall row 0 is the reflection vector itself, which must stay
    // intact while the rows below are updated.
    for (int i = 1; i < m; ++i) {
        double* yi = y + static_cast<std::ptrdiff_t>(i) * l;
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        int j = 0;
        for (; j + 4 <= n; j += 4) {
            s0 += x[j] * yi[j];
            s1 += x[j + 1] * yi[j + 1];
            s2 += x[j + 2] * yi[j + 2];
            s3 += x[j + 3] * yi[j + 3];
        }
        // The four partial sums are combined in a fixed order; regrouping them would change the
        // rounding of the result.
        double s = (s0 + s1) + (s2 + s3);
        for (; j < n; ++j) s += x[j] * yi[j];
        s *= h;
        // The entry before the row is assigned, not added to, and is left out of the sum, so it
        // must hold zero on entry. decomposeTall meets this by starting from the identity and
        // going from the last reflection to the first.
        yi[-1] = s * x[-1];
        int k = 0;
        for (; k + 4 <= n; k += 4) {
            yi[k] += s * x[k];
            yi[k + 1] += s * x[k + 1];
            yi[k + 2] += s * x[k + 2];
            yi[k + 3] += s * x[k + 3];
        }
        for (; k < n; ++k) yi[k] += s * x[k];
    }
}
