/*
 * Relates a flat board to the camera that sees it. The projection with its Jacobians is the core:
 * pose estimation takes a closed-form start from a homography, then calls the projection
 * repeatedly and gets its steps from the singular value solver. The focal length start needs no
 * pose or calibration, only a homography per view, and ends in the same solver. Rotations pass
 * between functions as rotation vectors and become row-major matrices where points are
 * transformed.
 */
#include "camera/lens_calibration/pattern_view_geometry.h"

#include "geom/dense_solvers.h"
#include "geom/planar_transform.h"
#include "geom/rotation.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The Calibration parameter index of each free flag.
constexpr int kFreeIndex[12] = {Calibration::Cx, Calibration::Cy, Calibration::B1, Calibration::B2,
                                Calibration::K1, Calibration::K2, Calibration::K3, Calibration::K4,
                                Calibration::P1, Calibration::P2, Calibration::P3, Calibration::P4};

vector3<double> apply(const double* R, const vector3<double>& P, const vector3<double>& T) {
    return {R[0] * P.x + R[1] * P.y + R[2] * P.z + T.x, R[3] * P.x + R[4] * P.y + R[5] * P.z + T.y,
            R[6] * P.x + R[7] * P.y + R[8] * P.z + T.z};
}

// Solves the symmetric n x n system A x = b through its singular values; false when it is too badly
// conditioned (smallest below `ratio` times the largest).
bool solveBySingularValues(std::vector<double> A, const std::vector<double>& b, int n, double ratio,
                           std::vector<double>& x) {
    // A comes by value, so the decomposition may work in its buffer without touching the caller's
    // matrix.
    std::vector<double> w(n), uT(n * n), vT(n * n), work(2 * n);
    if (!decomposeDense(A.data(), n, n, n, w.data(), uT.data(), n, vT.data(), n, work.data())) return false;
    // The singular values are taken to be in descending order. The negated comparisons also refuse
    // NaN, and w[0] > 0 refuses an all-zero matrix, for which 0 >= 0 would pass.
    if (!(w[n - 1] >= ratio * w[0]) || !(w[0] > 0.0)) return false;
    x.assign(n, 0.0);
    return solveSvd(n, n, w.data(), uT.data(), n, vT.data(), n, b.data(), 1, 1, x.data(), 1, nullptr);
}

}  // namespace

int patternIntrinsicColumns(const PatternFreeParameters& free) {
    return 1 + static_cast<int>(std::count(free.begin(), free.end(), true));
}

void projectPatternView(const PatternFreeParameters& free, const vector3<double>* points, vector2<double>* pixels,
                        std::size_t n, const vector3<double>& omega, const vector3<double>& T,
                        const Calibration& calibration, double* poseJ, double* intrinsicJ) {
    double R[9], dR[27];
    // dR holds three row-major 3 x 3 blocks, the derivatives of R by each component of omega, so
    // block k starts at 9k.
    rotationVectorToMatrix(&omega.x, R, dR);
    const int ni = patternIntrinsicColumns(free);
    std::vector<vector2<double>> pd(calibration.parameterDerivativeCount());
    for (std::size_t i = 0; i < n; ++i) {
        const vector3<double> Pc = apply(R, points[i], T);
        calibration.project(Pc, pixels[i]);
        if (!poseJ && !intrinsicJ) continue;
        vector2<double> px;
        double D[6];
        const bool valid = calibration.projectWithDerivatives(Pc, px, D, pd.data());
        if (poseJ) {
            double* u = poseJ + 12 * i;
            double* v = u + 6;
            // Zero rows add nothing to normal equations built from them, so a failed point does
            // not steer the fit, yet the later rows keep their places.
            if (!valid) {
                std::fill(u, u + 12, 0.0);
            } else {
                for (int k = 0; k < 3; ++k) {
                    const double* B = dR + 9 * k;
                    const vector3<double>& P = points[i];
                    // Chain rule: g is the derivative of Pc by omega's component k, and D is the 2
                    // x 3 derivative of the pixel by Pc.
                    const double g[3] = {B[0] * P.x + B[1] * P.y + B[2] * P.z, B[3] * P.x + B[4] * P.y + B[5] * P.z,
                                         B[6] * P.x + B[7] * P.y + B[8] * P.z};
                    u[k] = D[0] * g[0] + D[1] * g[1] + D[2] * g[2];
                    v[k] = D[3] * g[0] + D[4] * g[1] + D[5] * g[2];
                    // Pc moves one for one with T, so the translation columns are D itself.
                    u[3 + k] = D[k];
                    v[3 + k] = D[3 + k];
                }
            }
        }
        if (intrinsicJ) {
            // With only Cx and K1 free, ni is 3 and the columns are F, Cx, K1; point 2 then has
            // its u row at 12 and its v row at 15.
            double* u = intrinsicJ + 2 * ni * i;
            double* v = u + ni;
            if (!valid) {
                std::fill(u, u + 2 * ni, 0.0);
                continue;
            }
            u[0] = pd[Calibration::F].x;
            v[0] = pd[Calibration::F].y;
            int column = 1;
            for (int f = 0; f < 12; ++f)
                if (free[f]) {
                    u[column] = pd[kFreeIndex[f]].x;
                    v[column] = pd[kFreeIndex[f]].y;
                    ++column;
                }
        }
    }
}

bool estimatePatternPose(const PatternFreeParameters& free, const vector3<double>* points,
                         const vector2<double>* observed, std::size_t n, const Calibration& calibration,
                         vector3<double>& omega, vector3<double>& T) {
    std::vector<vector2<double>> normalised(n);
    for (std::size_t i = 0; i < n; ++i) {
        vector3<double> ray;
        // The division by ray.z follows, so one ray parallel to the image plane fails the whole
        // view.
        if (!calibration.unproject(observed[i], ray) || ray.z == 0.0) return false;
        normalised[i] = {ray.x / ray.z, ray.y / ray.z};
    }
    // The plane frame of the points.
    vector3<double> M;
    for (std::size_t i = 0; i < n; ++i) M += points[i];
    M = M / static_cast<double>(n);
    // The scatter of the points about their mean; for a flat board the direction of least scatter
    // is its normal.
    double C[9] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const vector3<double> d = points[i] - M;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) C[3 * r + c] += d[r] * d[c];
    }
    double w[3], uT[9], vT[9], work[6];
    matrix3x3<double> V = matrix3x3<double>::identity();
    if (decomposeDense(C, 3, 3, 3, w, uT, 3, vT, 3, work)) {
        // The rows of V are the singular vectors, the plane's normal last.
        for (int k = 0; k < 9; ++k) V[k] = vT[k];
    }
    // If the first two axes have no Z part, the board already lies at constant Z and its own axes
    // serve, leaving a mere shift by the mean.
    if (V(0, 2) * V(0, 2) + V(1, 2) * V(1, 2) < 1e-10) V = matrix3x3<double>::identity();
    const double detV = V(0, 0) * (V(1, 1) * V(2, 2) - V(1, 2) * V(2, 1)) -
                        V(0, 1) * (V(1, 0) * V(2, 2) - V(1, 2) * V(2, 0)) +
                        V(0, 2) * (V(1, 0) * V(2, 1) - V(1, 1) * V(2, 0));
    // Negating all nine entries flips the sign of a 3 x 3 determinant, which turns a reflection
    // into a rotation; R0 below needs that.
    if (detV < 0.0)
        for (double& e : V.m) e = -e;
    const matrix3x3<double>& Rp = V;
    // Puts the mean at the origin: with identity axes and mean (2, 1, 0), the board point (0, 0,
    // 0) becomes (-2, -1) in the plane.
    const vector3<double> Tp = -(Rp * M);
    std::vector<vector2<double>> plane(n);
    for (std::size_t i = 0; i < n; ++i) {
        const vector3<double> q = Rp * points[i] + Tp;
        plane[i] = {q.x, q.y};
    }
    matrix3x3<double> H;
    if (!geom::findHomography(H, plane.data(), normalised.data(), n, nullptr)) return false;
    const vector3<double> h1(H(0, 0), H(1, 0), H(2, 0)), h2(H(0, 1), H(1, 1), H(2, 1)), h3(H(0, 2), H(1, 2), H(2, 2));
    const vector3<double> r1 = h1 / h1.norm(), r2 = h2 / h2.norm(), r3 = r1.cross(r2);
    // Up to scale, the columns of H are two rotation columns and the translation. The rotation
    // columns should have length 1, so their mean length gives the scale: 0.4 and 0.6 double h3.
    const vector3<double> t = h3 * (2.0 / (h1.norm() + h2.norm()));
    matrix3x3<double> Rh;
    for (int r = 0; r < 3; ++r) {
        Rh(r, 0) = r1[r];
        Rh(r, 1) = r2[r];
        Rh(r, 2) = r3[r];
    }
    // Measured pixels seldom make r1 and r2 exactly perpendicular; going through a rotation vector
    // yields a true rotation matrix.
    rotationVectorToMatrix(rotationMatrixToVector(Rh), Rh);
    // Folds the plane frame into the pose: Rh (Rp P + Tp) + t = (Rh Rp) P + (Rh Tp + t).
    const matrix3x3<double> R0 = Rh * Rp;
    vector3<double> w0 = rotationMatrixToVector(R0);
    vector3<double> T0 = Rh * Tp + t;

    // Gauss-Newton on the reprojection error.
    std::vector<vector2<double>> projected(n);
    std::vector<double> J(12 * n);
    for (int iteration = 0; iteration < 20; ++iteration) {
        projectPatternView(free, points, projected.data(), n, w0, T0, calibration, J.data(), nullptr);
        std::vector<double> A(36, 0.0), g(6, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            // Observed minus projected, so the solved step is added to the pose.
            const double e[2] = {observed[i].x - projected[i].x, observed[i].y - projected[i].y};
            for (int row = 0; row < 2; ++row) {
                const double* Jr = J.data() + 12 * i + 6 * row;
                for (int a = 0; a < 6; ++a) {
                    g[a] += Jr[a] * e[row];
                    for (int b = 0; b < 6; ++b) A[6 * a + b] += Jr[a] * Jr[b];
                }
            }
        }
        std::vector<double> step;
        // A near-singular system ends the refinement with the pose reached so far, and the
        // function still returns true.
        if (!solveBySingularValues(A, g, 6, 1e-12, step)) break;
        double change = 0.0, size = 0.0;
        for (int k = 0; k < 3; ++k) {
            w0[k] += step[k];
            T0[k] += step[3 + k];
            change += step[k] * step[k] + step[3 + k] * step[3 + k];
            size += w0[k] * w0[k] + T0[k] * T0[k];
        }
        // Both sides are squared, so 1e-20 means a relative step of 1e-10; with size 100 the loop
        // ends at a step length of 1e-9. The floor of 1 keeps the limit from vanishing for small
        // poses.
        if (change <= 1e-20 * std::max(size, 1.0)) break;
    }
    omega = w0;
    T = T0;
    return true;
}

void initFocalLengths(const vector3<double>* points, const vector2<double>* observed, const std::size_t* counts,
                      std::size_t views, std::uint64_t width, std::uint64_t height, double* K) {
    const double cx = (static_cast<double>(width) - 1.0) / 2.0, cy = (static_cast<double>(height) - 1.0) / 2.0;
    std::vector<double> rows, rhs;
    std::size_t offset = 0;
    for (std::size_t view = 0; view < views; ++view) {
        const std::size_t n = counts[view];
        std::vector<vector2<double>> board(n);
        for (std::size_t i = 0; i < n; ++i) board[i] = {points[offset + i].x, points[offset + i].y};
        matrix3x3<double> H;
        const bool found = geom::findHomography(H, board.data(), observed + offset, n, nullptr);
        // Advanced before the skip, or the views after a failed one would read the wrong points.
        offset += n;
        if (!found) continue;
        for (int c = 0; c < 3; ++c) {
            // Moves the principal point to the origin, which leaves only the two focal lengths
            // unknown.
            H(0, c) -= cx * H(2, c);
            H(1, c) -= cy * H(2, c);
        }
        const auto unit = [](vector3<double> v) { return v / v.norm(); };
        const vector3<double> c1(H(0, 0), H(1, 0), H(2, 0)), c2(H(0, 1), H(1, 1), H(2, 1));
        const vector3<double> h1 = unit(c1), h2 = unit(c2), a = unit((c1 + c2) * 0.5), b = unit((c1 - c2) * 0.5);
        // With s = (1/fx^2, 1/fy^2), perpendicular board axes require h1.x h2.x s0 + h1.y h2.y s1
        // = -h1.z h2.z. The same must hold for their sum and difference, which says that the axes
        // are equally long. Unit vectors keep the weights of the views comparable.
        rows.insert(rows.end(), {h1.x * h2.x, h1.y * h2.y, a.x * b.x, a.y * b.y});
        rhs.insert(rhs.end(), {-h1.z * h2.z, -a.z * b.z});
    }
    // Least squares through the normal equations.
    std::vector<double> N(4, 0.0), r(2, 0.0);
    const std::size_t m = rhs.size();
    for (std::size_t k = 0; k < m; ++k) {
        const double* row = rows.data() + 2 * k;
        for (int i = 0; i < 2; ++i) {
            r[i] += row[i] * rhs[k];
            for (int j = 0; j < 2; ++j) N[2 * i + j] += row[i] * row[j];
        }
    }
    std::vector<double> s;
    double fx = 0.0, fy = 0.0;
    // A view facing the board squarely gives rows like (0, 0) and (0.5, -0.5) with right sides 0.
    // That fixes only s0 = s1, so N is singular and the solver refuses it.
    if (m > 0 && solveBySingularValues(N, r, 2, 1e-12, s) && s[0] != 0.0 && s[1] != 0.0) {
        // An s of 1e-6 gives a focal length of 1000. The absolute value keeps the root real if
        // noise makes s negative.
        fx = std::sqrt(std::abs(1.0 / s[0]));
        fy = std::sqrt(std::abs(1.0 / s[1]));
    }
    const double out[9] = {fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0};
    std::copy(out, out + 9, K);
}

void multiplyTransposedLeft(const double* A, std::size_t rows, std::size_t colsA, const double* B, std::size_t colsB,
                            double* out, std::size_t outStride) {
    for (std::size_t j = 0; j < colsA; ++j)
        for (std::size_t i = 0; i < colsB; ++i) {
            double sum = 0.0;
            for (std::size_t k = 0; k < rows; ++k) sum += A[k * colsA + j] * B[k * colsB + i];
            // Only colsB values of each output row are written, so the product can be placed as a
            // block in a larger matrix. The output must not overlap A or B, which are still being
            // read.
            out[j * outStride + i] = sum;
        }
}
