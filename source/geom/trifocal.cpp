/*
 * Converts between three cameras and their trifocal tensor, moves the tensor to new image
 * coordinates and scores point triplets against it. The tensor is 27 doubles with slice i at T + 9
 * * i, its rows indexed by the second view and its columns by the third. Going back to cameras
 * runs through the epipoles, and inlier marking builds on that: cameras once per tensor, then a
 * triangulation and reprojection for each triplet.
 */
#include "geom/trifocal.h"

#include <algorithm>

#include "geom/dense_solvers.h"
#include "geom/matrix.h"
#include "geom/triangulation.h"

namespace geom {

namespace {

// Determinant of the 4 x 4 matrix with rows a, b (top) and c, d (bottom), by complementary 2 x 2 minors.
double determinantByMinors(const double* a, const double* b, const double* c, const double* d) {
    auto top = [&](int p, int q) { return a[p] * b[q] - a[q] * b[p]; };
    auto bottom = [&](int p, int q) { return c[p] * d[q] - c[q] * d[p]; };
    // Laplace expansion over column pairs: a term is negative when p + q is even, as for (0, 2)
    // and (1, 3).
    return top(0, 1) * bottom(2, 3) - top(0, 2) * bottom(1, 3) + top(0, 3) * bottom(1, 2) + top(1, 2) * bottom(0, 3) -
           top(1, 3) * bottom(0, 2) + top(2, 3) * bottom(0, 1);
}

// Last rows of U^T and V^T of a 3 x 3 matrix: its left and right null vectors.
void nullVectors(const double* M, double* left, double* right) {
    double a[9], w[3], uT[9], vT[9], work[6];
    std::copy(M, M + 9, a);
    decomposeDense(a, 3, 3, 3, w, uT, 3, vT, 3, work);
    if (left) std::copy(uT + 6, uT + 9, left);
    if (right) std::copy(vT + 6, vT + 9, right);
}

}  // namespace

void trifocalFromCameras(double* T, const double* P, const double* Pprime, const double* Psecond) {
    // Taking the two rows of P cyclically builds in the alternating sign: i = 1 uses rows 2 and 0,
    // not 0 and 2. With P = [I | 0] an entry reduces to P'[j][i] P''[k][3] - P'[j][3] P''[k][i].
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                T[9 * i + 3 * j + k] = determinantByMinors(P + 4 * ((i + 1) % 3), P + 4 * ((i + 2) % 3),
                                                           Pprime + 4 * j, Psecond + 4 * k);
}

// A slice's left null vector is orthogonal to e' and its right one to e'', so each epipole is the
// null vector of the three stacked as rows. Both come out with unit length and arbitrary sign.
void trifocalEpipoles(const double* T, double* e2, double* e3) {
    double lefts[9], rights[9];
    for (int i = 0; i < 3; ++i) nullVectors(T + 9 * i, lefts + 3 * i, rights + 3 * i);
    nullVectors(lefts, nullptr, e2);
    nullVectors(rights, nullptr, e3);
}

void camerasFromTrifocal(const double* T, double* P, double* Pprime, double* Psecond) {
    double e2[3], e3[3];
    trifocalEpipoles(T, e2, e3);
    // A tensor fixes the cameras only up to a common projective transformation, which leaves the
    // first one free to be [I | 0].
    const double identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::copy(identity, identity + 12, P);
    for (int i = 0; i < 3; ++i) {
        const double* S = T + 9 * i;
        // Column i of P': T_i e''.
        for (int r = 0; r < 3; ++r) Pprime[4 * r + i] = S[3 * r] * e3[0] + S[3 * r + 1] * e3[1] + S[3 * r + 2] * e3[2];
        // Column i of P'': (e'' e''^T - I) T_i^T e'.
        double v[3];
        for (int c = 0; c < 3; ++c) v[c] = S[c] * e2[0] + S[3 + c] * e2[1] + S[6 + c] * e2[2];
        const double along = e3[0] * v[0] + e3[1] * v[1] + e3[2] * v[2];
        // Relies on e'' having unit length: only then is this column orthogonal to e'' and does
        // the camera triple reproduce T.
        for (int r = 0; r < 3; ++r) Psecond[4 * r + i] = e3[r] * along - v[r];
    }
    for (int r = 0; r < 3; ++r) {
        Pprime[4 * r + 3] = e2[r];
        Psecond[4 * r + 3] = e3[r];
    }
}

void transformTrifocal(double* T, const double* H, const double* Hprime, const double* Hsecond) {
    matrix3x3<double> h, hPrime, hSecond, slices[3];
    std::copy(H, H + 9, h.m);
    std::copy(Hprime, Hprime + 9, hPrime.m);
    std::copy(Hsecond, Hsecond + 9, hSecond.m);
    // The slices are copied and transformed before T is written, because each output slice mixes
    // all three.
    for (int i = 0; i < 3; ++i) {
        std::copy(T + 9 * i, T + 9 * i + 9, slices[i].m);
        slices[i].postmultiply(hSecond, true);
        slices[i].premultiply(hPrime);
    }
    matrix3x3<double> inverse;
    if (!invertMatrix3x3(h, inverse)) inverse = matrix3x3<double>{};
    for (int i = 0; i < 3; ++i)
        for (int e = 0; e < 9; ++e) {
            double s = 0;
            // The first-view index is covariant and so takes the inverse of H, while the other two
            // indices take H' and H''.
            for (int r = 0; r < 3; ++r) s += inverse(r, i) * slices[r].m[e];
            T[9 * i + e] = s;
        }
}

// Returns the largest squared distance over the views, so a single bad view decides: 1, 9 and 4
// give 9.
double trifocalPointError(const double* P, const double* Pprime, const double* Psecond, const vector2<double>& x,
                          const vector2<double>& xprime, const vector2<double>& xsecond) {
    double X[4];
    triangulateLeastSquares3(X, P, Pprime, Psecond, x, xprime, xsecond);
    auto distance = [&](const double* C, const vector2<double>& m) {
        const double h0 = C[0] * X[0] + C[1] * X[1] + C[2] * X[2] + C[3] * X[3];
        const double h1 = C[4] * X[0] + C[5] * X[1] + C[6] * X[2] + C[7] * X[3];
        const double h2 = C[8] * X[0] + C[9] * X[1] + C[10] * X[2] + C[11] * X[3];
        const double dx = h0 / h2 - m.x;
        const double dy = h1 / h2 - m.y;
        return dx * dx + dy * dy;
    };
    auto larger = [](double a, double b) { return a > b ? a : b; };
    return larger(distance(Psecond, xsecond), larger(distance(Pprime, xprime), larger(distance(P, x), 0.0)));
}

// The mask is read before it is overwritten, so it must hold an earlier state on entry. The result
// counts flips: {1, 0, 5} with outcomes in, in, out becomes {1, 1, 0} and returns 2.
uint64_t updateTrifocalInliers(const double* T, const vector2<double>* points1, const vector2<double>* points2,
                               const vector2<double>* points3, uint64_t n, uint8_t* mask, double threshold) {
    if (n == 0) return 0;
    double P[12], Pprime[12], Psecond[12];
    camerasFromTrifocal(T, P, Pprime, Psecond);
    // Squared to match the error's units: a threshold of 2 accepts errors strictly below 4.
    const double bound = threshold * threshold;
    uint64_t changed = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool inlier = trifocalPointError(P, Pprime, Psecond, points1[i], points2[i], points3[i]) < bound;
        if (inlier != (mask[i] != 0)) ++changed;
        mask[i] = inlier ? 1 : 0;
    }
    return changed;
}

}  // namespace geom
