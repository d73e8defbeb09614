/*
 * Inverts square matrices of up to 4x4 in place, first by a direct formula and, if that fails or
 * the matrix is badly conditioned, by a pseudo-inverse from its singular values. True means a
 * direct inverse; with false the matrix still holds a usable pseudo-inverse.
 */
#include "algorithm/sfm/block_kernels.h"

#include "geom/dense_solvers.h"
#include "geom/matrix.h"

#include <cmath>
#include <string>

namespace block_kernels_detail {

void wrongDimensions(const char* kernel) { throw std::runtime_error(std::string(kernel) + ": wrong dimensions"); }

}  // namespace block_kernels_detail

bool matrix_invert(const MatrixRef& A, double conditionThreshold, int* dropped) {
    if (A.rows != A.cols || A.rows > 4) block_kernels_detail::wrongDimensions("matrix_invert");
    const int k = static_cast<int>(A.rows);
    if (dropped) *dropped = 0;
    if (k == 0) return true;
    double copy[16];
    for (int i = 0; i < k * k; ++i) copy[i] = A.data[i];

    bool inverted = false;
    switch (k) {
    case 1:
        if (copy[0] != 0.0) {
            A.data[0] = 1.0 / copy[0];
            inverted = true;
        }
        break;
    case 2: inverted = invertMatrix2x2(copy, A.data); break;
    case 3: {
        matrix3x3<double> m, inv;
        for (int i = 0; i < 9; ++i) m.m[i] = copy[i];
        inverted = invertMatrix3x3(m, inv);
        if (inverted)
            for (int i = 0; i < 9; ++i) A.data[i] = inv.m[i];
        break;
    }
    default: inverted = invertMatrix4x4(copy, A.data); break;
    }
    if (inverted) {
        double normA = 0.0, normInv = 0.0;
        for (int i = 0; i < k * k; ++i) {
            normA += copy[i] * copy[i];
            normInv += A.data[i] * A.data[i];
        }
        // Product of squared Frobenius norms as a condition estimate: diag(1, 0.001) gives about
        // 1e6 and passes only with a threshold above 1000. NaN fails too.
        if (normA * normInv < conditionThreshold * conditionThreshold) return true;
    }

    // Pseudo-inverse of the kept copy with the weak directions cut off.
    double a[16], w[4], uT[16], vT[16], work[16];
    for (int i = 0; i < k * k; ++i) a[i] = copy[i];
    decomposeDense(a, k, k, k, w, uT, k, vT, k, work);
    double total = 0.0;
    for (int i = 0; i < k; ++i) total += w[i];
    // The largest value w[0] is never cut.
    for (int i = k - 1; i >= 1; --i)
        if (conditionThreshold * w[i] < w[0]) w[i] = 0.0;
    // The total predates the cut, so removed directions count as dropped.
    if (dropped)
        for (int i = 0; i < k; ++i)
            if (!(w[i] > std::ldexp(total, -51))) ++*dropped;
    solveSvd(k, k, w, uT, k, vT, k, nullptr, k, k, A.data, k, work);
    return false;
}
