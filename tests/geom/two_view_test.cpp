/*
 * Checks two-view geometry on synthetic pairs: building a fundamental matrix from cameras,
 * recovering cameras and focal lengths from it, and refining it against points. makePair()
 * supplies cameras, the exact matrix and matching points, which most of the tests use as ground
 * truth. Since a fundamental matrix is defined only up to scale, comparisons either normalise both
 * sides or use an error that ignores scale. The refinement tests start from a disturbed matrix and
 * also require that an empty selection of points fails and leaves the input alone. The last test
 * compares an analytic Jacobian with finite differences.
 */
#include "geom/two_view.h"

#include "geom/fundamental_matrix.h"
#include "geom/rotation.h"
#include "geom/solver_verbosity.h"
#include "geom/sparse_lm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

matrix3x3<double> calibration(double f, double cx = 0.0, double cy = 0.0) {
    matrix3x3<double> K = matrix3x3<double>::identity();
    K.m[0] = K.m[4] = f;
    K.m[2] = cx;
    K.m[5] = cy;
    return K;
}

// Closed-form inverse of calibration() with the same arguments: u maps to u / f - cx / f. With f =
// 700 and cx = 320, u = 1020 gives 1.
matrix3x3<double> inverseCalibration(double f, double cx = 0.0, double cy = 0.0) {
    matrix3x3<double> K = matrix3x3<double>::identity();
    K.m[0] = K.m[4] = 1.0 / f;
    K.m[2] = -cx / f;
    K.m[5] = -cy / f;
    return K;
}

// A point X in the first camera's frame is seen at K1 * X and K2 * (R * X + t). F satisfies x2^T *
// F * x1 = 0 for the exact images, and p1[i] matches p2[i].
struct Pair {
    matrix3x3<double> K1, K2, R, F;
    vector3<double> t;
    std::vector<vector2<double>> p1, p2;
};

// With n = 0 only the cameras and F are filled in. Noise draws come from the same generator as the
// points, so changing between zero and positive noise also changes the points after the first.
Pair makePair(double f1, double f2, int n, double noise, unsigned seed, double cx = 0.0, double cy = 0.0) {
    Pair s;
    s.K1 = calibration(f1, cx, cy);
    s.K2 = calibration(f2, cx, cy);
    rotationVectorToMatrix(vector3<double>{0.1, -0.25, 0.05}, s.R);
    s.t = {0.9, 0.3, 0.25};
    // F = K2^-T * [t]x * R * K1^-1, written with closed-form inverses so that the ground truth
    // needs no numerical inversion.
    s.F = inverseCalibration(f2, cx, cy).transposed() * crossProductMatrix(s.t) * s.R * inverseCalibration(f1, cx, cy);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // The distribution requires a positive deviation, so 1.0 stands in when noise is zero.
    std::normal_distribution<double> g(0.0, noise > 0 ? noise : 1.0);  // used only with noise
    for (int i = 0; i < n; ++i) {
        const vector3<double> P{2.5 * d(rng), 2.0 * d(rng), 7 + 2 * d(rng)};
        const vector3<double> a = s.K1 * P, b = s.K2 * (s.R * P + s.t);
        vector2<double> x1{a.x / a.z, a.y / a.z}, x2{b.x / b.z, b.y / b.z};
        if (noise > 0) {
            x1 += vector2<double>{g(rng), g(rng)};
            x2 += vector2<double>{g(rng), g(rng)};
        }
        s.p1.push_back(x1);
        s.p2.push_back(x2);
    }
    return s;
}

double distanceUpToScale(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    double na = 0, nb = 0, dot = 0;
    for (int i = 0; i < 9; ++i) {
        na += a.m[i] * a.m[i];
        nb += b.m[i] * b.m[i];
        dot += a.m[i] * b.m[i];
    }
    // Both matrices are brought to unit norm and b is flipped when it points the other way, so a
    // and -3 * a are at distance 0. Neither may be zero.
    const double sign = dot < 0 ? -1.0 : 1.0;
    double worst = 0.0;
    for (int i = 0; i < 9; ++i) worst = std::max(worst, std::fabs(a.m[i] / std::sqrt(na) - sign * b.m[i] / std::sqrt(nb)));
    return worst;
}

// Sum of squared first-order geometric (Sampson) distances, close to the gold-standard error for small noise.
double sampsonError(const matrix3x3<double>& F, const Pair& s) {
    double e = 0.0;
    for (std::size_t i = 0; i < s.p1.size(); ++i) {
        vector3<double> l2, l1;
        geom::epipolarLine(F, l2, s.p1[i].x, s.p1[i].y);
        geom::epipolarLineTransposed(F, l1, s.p2[i].x, s.p2[i].y);
        // This is x2^T * F * x1. Its square and the denominator both grow with the square of F's
        // scale, so matrices of different norm can be compared directly.
        const double r = s.p2[i].x * l2.x + s.p2[i].y * l2.y + l2.z;
        e += r * r / (l2.x * l2.x + l2.y * l2.y + l1.x * l1.x + l1.y * l1.y);
    }
    return e;
}

TEST(TwoView, FundamentalFromCamerasAndCanonicalPair) {
    const double P[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const double Q[12] = {0.9, -0.1, 0.2, 1.5, 0.05, 1.1, -0.3, -0.4, 0.1, 0.2, 0.95, 0.3};
    matrix3x3<double> F;
    geom::fundamentalFromCameras(F, P, Q);
    matrix3x3<double> M;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) M.m[3 * r + c] = Q[4 * r + c];
    // For cameras [I | 0] and [M | m] the textbook matrix is [m]x * M. The function returns its
    // negative, and the tight tolerance pins both that sign and the scale.
    const matrix3x3<double> expected = crossProductMatrix({Q[3], Q[7], Q[11]}) * M;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(F.m[i], -expected.m[i], 1e-15);

    matrix3x3<double> swapped;
    geom::fundamentalFromCameras(swapped, Q, P);
    EXPECT_LT(distanceUpToScale(swapped, F.transposed()), 1e-15);

    // The second canonical camera need not equal Q, because F fixes a pair only up to a projective
    // change of space. The test therefore goes back to F instead of comparing cameras.
    double P0[12], P1[12];
    geom::canonicalCameras(F, P0, P1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(P0[i], P[i]);
    matrix3x3<double> back;
    geom::fundamentalFromCameras(back, P0, P1);
    EXPECT_LT(distanceUpToScale(back, F), 1e-12);

    // e1 is the right null vector of F and e2 the left one. The norm check on e1 rules out a zero
    // vector, which would pass the product check.
    vector3<double> e1, e2;
    geom::fundamentalEpipoles(F, e1, e2);
    EXPECT_NEAR((F * e1).norm(), 0.0, 1e-14);
    EXPECT_NEAR((F.transposed() * e2).norm(), 0.0, 1e-14);
    EXPECT_NEAR(e1.norm(), 1.0, 1e-15);
}

TEST(TwoView, CalibratedCamerasFromFundamental) {
    const Pair s = makePair(700, 650, 30, 0.0, 1, 320, 240);
    double P1[12], P2[12];
    // F alone allows four combinations of rotation and translation sign. The matched points settle
    // which one puts the scene in front of both cameras.
    ASSERT_TRUE(geom::camerasFromFundamental(s.F, P1, P2, s.K1, s.K2, s.p1.data(), s.p2.data(), 30, nullptr));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(P1[4 * r + c], s.K1.m[3 * r + c], 1e-12);
        EXPECT_EQ(P1[4 * r + 3], 0.0);
    }
    // P2 = K2 [R | s t] with s > 0.
    const matrix3x3<double> KR = s.K2 * s.R;
    const vector3<double> Kt = s.K2 * s.t;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(P2[4 * r + c], KR.m[3 * r + c], 1e-9);
    // The length of the translation cannot be recovered, only its direction. The last row of K2 is
    // (0, 0, 1), so Kt.z is t.z = 0.25 and the scale is P2[11] / 0.25.
    const double scale = P2[11] / Kt.z;
    EXPECT_GT(scale, 0.0);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(P2[4 * r + 3], scale * Kt[r], 1e-9);
}

TEST(TwoView, FocalLengthsFromFundamental) {
    // No points are needed, and the principal points stay at the origin because the function takes
    // none. The factor -3 below shows that neither the scale nor the sign of F matters.
    const Pair s = makePair(800, 550, 0, 0.0, 2);
    for (double factor : {1.0, -3.0}) {
        matrix3x3<double> F = s.F;
        for (double& v : F.m) v *= factor;
        double f1 = 0, f2 = 0;
        ASSERT_TRUE(geom::focalLengthsFromFundamental(F, f1, f2));
        EXPECT_NEAR(f1, 800.0, 1e-6);
        EXPECT_NEAR(f2, 550.0, 1e-6);
    }
}

TEST(TwoView, FundamentalFromEpipoleAndAlgebraicRefinement) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    // The equations are 12 rows in 9 unknowns. Requiring F * e = 0 takes one degree of freedom
    // from each row of F and leaves 6, which matches the 6 * 12 scratch space.
    std::vector<double> rows(9 * 12), scratch(6 * 12);
    for (double& v : rows) v = d(rng);
    const vector3<double> e{0.3, -0.5, 1.2};
    matrix3x3<double> F;
    geom::fundamentalFromEpipole(rows.data(), scratch.data(), 12, e, F);
    EXPECT_NEAR((F * e).norm(), 0.0, 1e-14);
    double norm = 0.0;
    for (double v : F.m) norm += v * v;
    EXPECT_NEAR(norm, 1.0, 1e-14);

    const Pair s = makePair(1.0, 1.0, 40, 0.002, 4);
    matrix3x3<double> G = s.F;
    G.m[1] += 0.05;
    G.m[5] -= 0.03;
    const double before = geom::fundamentalAlgebraicError(G, s.p1.data(), s.p2.data(), 40, nullptr);
    ASSERT_TRUE(geom::refineFundamentalAlgebraic(G, s.p1.data(), s.p2.data(), 40, nullptr, 50, 1e-12));
    // The algebraic error scales with the square of the norm of F: compare at unit norm.
    double gn = 0.0;
    for (double v : G.m) gn += v * v;
    EXPECT_NEAR(gn, 1.0, 1e-12);
    const double after = geom::fundamentalAlgebraicError(G, s.p1.data(), s.p2.data(), 40, nullptr);
    double sn = 0.0;
    for (double v : s.F.m) sn += v * v;
    // G now holds the refined matrix, so the start is rebuilt to get its squared norm. Despite the
    // name it is not scaled to unit length; un does that when before is divided by it.
    matrix3x3<double> startUnit = s.F;
    startUnit.m[1] += 0.05;
    startUnit.m[5] -= 0.03;
    double un = 0.0;
    for (double v : startUnit.m) un += v * v;
    EXPECT_LT(after, before / un / 5);
    // The minimum over noisy points should not lie above the error of the true matrix at unit
    // norm. The factor leaves 0.01 percent for an unfinished descent.
    EXPECT_LE(after, geom::fundamentalAlgebraicError(s.F, s.p1.data(), s.p2.data(), 40, nullptr) / sn * 1.0001);
    const std::vector<uint8_t> none(40, 0);
    matrix3x3<double> keep = s.F;
    EXPECT_FALSE(geom::refineFundamentalAlgebraic(keep, s.p1.data(), s.p2.data(), 40, none.data(), 10, 1e-12));
    EXPECT_EQ(keep, s.F);
}

TEST(TwoView, GoldStandardRefinementLowersTheErrorAndTraces) {
    const Pair s = makePair(1.0, 1.0, 60, 0.001, 5);
    // A start a little off the truth.
    matrix3x3<double> start = s.F;
    start.m[0] += 0.01;
    start.m[4] -= 0.02;
    start.m[6] += 0.015;
    const double truthError = sampsonError(s.F, s);
    const double before = sampsonError(start, s);

    for (int level : {1, 2}) {
        matrix3x3<double> F = start;
        geom::setSolverVerbosity(level);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(geom::refineFundamentalGoldStandard(F, s.p1.data(), s.p2.data(), 60, nullptr, 30, 1e-12));
        const std::string out = testing::internal::GetCapturedStdout();
        // Verbosity outlives the call, so it goes back to 0 before the next level and the tests
        // that follow.
        geom::setSolverVerbosity(0);

        const double after = sampsonError(F, s);
        EXPECT_LT(after, before / 10);
        // The refined matrix may fit the noisy points better than the true one. The margin of 1
        // percent allows for Sampson distance being only an approximation of the geometric error.
        EXPECT_LT(after, truthError * 1.01);
        double norm = 0.0;
        for (double v : F.m) norm += v * v;
        EXPECT_NEAR(norm, 1.0, 1e-12);
        if (level == 1) {
            // Level 1 must print this single line and nothing else, hence a match of the whole
            // output. Level 2 prints a varying number of updates, so its parts are searched for
            // separately.
            EXPECT_TRUE(std::regex_match(out, std::regex("LM sparse: [x!-]+ [0-9.e-]+ -> [0-9.e-]+\n"))) << out;
        } else {
            EXPECT_TRUE(std::regex_search(out, std::regex("^LM start, error [0-9.e-]+ per point\n")));
            EXPECT_TRUE(std::regex_search(out, std::regex("\nLM update, error [0-9.e-]+ per point [0-9.e-]+ change\n")));
            EXPECT_TRUE(std::regex_search(out, std::regex("\nLM end, error [0-9.e-]+ per point\nLM sparse: [0-9.e-]+ -> "
                                                          "[0-9.e-]+\n$")))
                << out;
        }
    }

    const std::vector<uint8_t> none(60, 0);
    matrix3x3<double> keep = start;
    EXPECT_FALSE(geom::refineFundamentalGoldStandard(keep, s.p1.data(), s.p2.data(), 60, none.data(), 10, 1e-12));
    EXPECT_EQ(keep, start);
}

TEST(TwoView, CanonicalPairJacobianMatchesDifferences) {
    const double Pp[12] = {0.9, -0.1, 0.2, 1.5, 0.05, 1.1, -0.3, -0.4, 0.1, 0.2, 0.95, 0.3};
    const double pts[3] = {0.3, -0.2, 0.4};
    geom::SparseLmProblem p;
    p.pointCount = 1;
    double J[60];
    geom::canonicalPairJacobian(&p, Pp, pts, J);
    const double h = 1e-7;
    // Columns 0 to 11 are the entries of the second camera and 12 to 14 the point, each with four
    // outputs stored together. Column 13, row 2 is J[54] and belongs to pts[1].
    for (int c = 0; c < 15; ++c) {
        double a[12], b[12], x[3], y[3];
        for (int i = 0; i < 12; ++i) a[i] = b[i] = Pp[i];
        for (int i = 0; i < 3; ++i) x[i] = y[i] = pts[i];
        if (c < 12) {
            a[c] += h;
            b[c] -= h;
        } else {
            x[c - 12] += h;
            y[c - 12] -= h;
        }
        double fa[4], fb[4];
        geom::canonicalPairProjection(&p, a, x, fa);
        geom::canonicalPairProjection(&p, b, y, fb);
        // Central differences with h = 1e-7 have a rounding error of around 1e-9, well inside the
        // tolerance.
        for (int r = 0; r < 4; ++r) EXPECT_NEAR(J[4 * c + r], (fa[r] - fb[r]) / (2 * h), 1e-7) << c << " " << r;
    }
}

}  // namespace
