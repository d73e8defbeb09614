/*
 * Forms Gram products of strided row-major arrays and solves two least-squares fits. Both Gram
 * routines read A - D through one element accessor, compute the upper triangle and mirror it. The
 * polynomial fit builds weighted normal equations with the column version and solves them by
 * singular value decomposition, while the line fit needs only running sums and a closed formula.
 */
#include "geom/least_squares.h"

#include "geom/dense_solvers.h"

#include <vector>

namespace {

// Element (k, j) of A - D.
struct Difference {
    const double* A;
    int ldA;
    const double* D;
    int ldD;
    // True when D has one value per element, false when it has one per row. A null D is tested
    // first, so the flag then has no effect.
    bool fullD;
    double operator()(int k, int j) const {
        const double a = A[static_cast<long>(k) * ldA + j];
        if (D == nullptr) return a;
        return a - (fullD ? D[static_cast<long>(k) * ldD + j] : D[static_cast<long>(k) * ldD]);
    }
};

}  // namespace

void gramMatrixOfColumns(const double* A, int ldA, double* out, int ldOut, const double* D, int ldD, double scale,
                         int n, int m, int dCols) {
    if (n <= 0) return;
    const Difference diff{A, ldA, D, ldD, dCols >= n};
    // Column i is gathered once because every j reuses it. out must not overlap A or D, since row
    // i is written before the later columns are read.
    std::vector<double> column(m > 0 ? m : 0);
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < m; ++k) column[k] = diff(k, i);
        for (int j = i; j < n; ++j) {
            // The four partial sums are joined in pairs, so rounding depends on this order. With m
            // = 6, rows 0 to 3 go to s0 to s3 and rows 4 and 5 both go to s0.
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int k = 0;
            for (; k + 4 <= m; k += 4) {
                s0 += column[k] * diff(k, j);
                s1 += column[k + 1] * diff(k + 1, j);
                s2 += column[k + 2] * diff(k + 2, j);
                s3 += column[k + 3] * diff(k + 3, j);
            }
            for (; k < m; ++k) s0 += column[k] * diff(k, j);
            out[static_cast<long>(i) * ldOut + j] = scale * ((s0 + s1) + (s2 + s3));
        }
        // Rows above i are already complete, so copying from them makes the result exactly
        // symmetric.
        for (int j = 0; j < i; ++j) out[static_cast<long>(i) * ldOut + j] = out[static_cast<long>(j) * ldOut + i];
    }
}

void gramMatrixOfRows(const double* A, int ldA, double* out, int ldOut, const double* D, int ldD, double scale, int n,
                      int m, int dCols) {
    if (m <= 0) return;
    const Difference diff{A, ldA, D, ldD, dCols >= n};
    std::vector<double> row(n > 0 ? n : 0);
    for (int i = 0; i < m; ++i) {
        for (int c = 0; c < n; ++c) row[c] = diff(i, c);
        for (int j = i; j < m; ++j) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            int c = 0;
            for (; c + 4 <= n; c += 4) {
                s0 += row[c] * diff(j, c);
                s1 += row[c + 1] * diff(j, c + 1);
                s2 += row[c + 2] * diff(j, c + 2);
                s3 += row[c + 3] * diff(j, c + 3);
            }
            for (; c < n; ++c) s0 += row[c] * diff(j, c);
            out[static_cast<long>(i) * ldOut + j] = scale * ((s0 + s1) + (s2 + s3));
        }
        for (int j = 0; j < i; ++j) out[static_cast<long>(i) * ldOut + j] = out[static_cast<long>(j) * ldOut + i];
    }
}

bool polynomialFit(const double* x, const double* y, const double* sigma, int count, double* coefficients,
                   int degree) {
    if (degree < 0 || x == nullptr || y == nullptr || coefficients == nullptr) return false;
    const int d = degree + 1;
    if (count < d) return false;

    std::vector<double> V(static_cast<std::size_t>(count) * d);
    std::vector<double> r(d, 0.0);
    for (int j = 0; j < count; ++j) {
        // The small addend keeps the weight finite for a zero sigma.
        const double w = sigma != nullptr ? 1.0 / (sigma[j] + 2.220446049250313e-16) : 1.0;
        double power = w;
        for (int k = 0; k < d; ++k) {
            V[static_cast<std::size_t>(j) * d + k] = power;
            power *= x[j];
        }
        // V already carries one factor w, so this second one gives the right side the same squared
        // weight as V^T V.
        for (int k = 0; k < d; ++k) r[k] += V[static_cast<std::size_t>(j) * d + k] * w * y[j];
    }

    std::vector<double> N(static_cast<std::size_t>(d) * d);
    gramMatrixOfColumns(V.data(), d, N.data(), d, nullptr, 0, 1.0, d, count, 0);
    std::vector<double> w(d), uT(static_cast<std::size_t>(d) * d), vT(static_cast<std::size_t>(d) * d), work(3 * d);
    decomposeDense(N.data(), d, d, d, w.data(), uT.data(), d, vT.data(), d, work.data());
    double sum = 0.0;
    for (double v : w) sum += v;
    // The last singular value is taken as the smallest. The negated test also rejects NaN, and
    // coefficients are written only after it passes.
    if (!(w[d - 1] > 4.440892098500626e-16 * sum)) return false;
    solveSvd(d, d, w.data(), uT.data(), d, vT.data(), d, r.data(), 1, 1, coefficients, 1, work.data());
    return true;
}

void lineFit(const std::vector<vector2<double>>& points, double& slope, double& intercept) {
    const double n = static_cast<double>(points.size());
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (const vector2<double>& p : points) {
        sx += p.x;
        sy += p.y;
        sxx += p.x * p.x;
        sxy += p.x * p.y;
    }
    // For (0, 1) and (1, 3) the determinant is 2 * 1 - 1 * 1 = 1, giving slope 6 - 4 = 2 and
    // intercept 4 - 3 = 1.
    const double inv = 1.0 / (n * sxx - sx * sx);
    slope = (n * sxy - sx * sy) * inv;
    intercept = (sy * sxx - sx * sxy) * inv;
}
