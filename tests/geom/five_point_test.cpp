/*
 * Checks the five-point solver for the essential matrix on random two-view scenes with a known
 * motion. The scene builder supplies the same five points as rays and as image points, and the
 * helpers compare matrices whose scale and sign are arbitrary. Since the solver can return up to
 * ten candidates, the tests ask that each one satisfies the five point equations and that the best
 * one matches the true matrix. The remaining tests cover agreement of the two entry points, the
 * order of the solutions and output slots that must stay unwritten.
 */
#include "geom/five_point.h"

#include "geom/dense_solvers.h"
#include "geom/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

struct Scene {
    matrix3x3<double> R;
    vector3<double> t;
    vector3<double> rays1[5], rays2[5];
    vector2<double> points1[5], points2[5];
};

Scene makeScene(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    Scene s;
    rotationVectorToMatrix(vector3<double>{0.2 * d(rng), 0.2 * d(rng), 0.2 * d(rng)}, s.R);
    s.t = {d(rng), 0.3 * d(rng), 0.2 * d(rng)};
    for (int i = 0; i < 5; ++i) {
        // Depths run from 3 to 7 and the motion is small, so the points lie in front of both
        // cameras and the divisions by z below are well defined.
        const vector3<double> P{2 * d(rng), 2 * d(rng), 5 + 2 * d(rng)};
        const vector3<double> Q = s.R * P + s.t;
        // Ray lengths vary by a factor of 0.5 to 1.5 because the epipolar equation is homogeneous:
        // scaling a ray must not change the solutions.
        s.rays1[i] = P * (0.5 + std::fabs(d(rng)));
        s.rays2[i] = Q * (0.5 + std::fabs(d(rng)));
        s.points1[i] = {P.x / P.z, P.y / P.z};
        s.points2[i] = {Q.x / Q.z, Q.y / Q.z};
    }
    return s;
}

// Divides by the root of the summed squares; the matrix must not be all zero.
matrix3x3<double> normalised(const matrix3x3<double>& E) {
    double n = 0.0;
    for (double v : E.m) n += v * v;
    n = std::sqrt(n);
    matrix3x3<double> r = E;
    for (double& v : r.m) v /= n;
    return r;
}

// E and -E describe the same solution, so both signs are tried and the smaller of the two largest
// entry differences counts. For b = -a, minus is 0 and so is the result.
double distanceUpToSign(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    const matrix3x3<double> na = normalised(a), nb = normalised(b);
    double plus = 0.0, minus = 0.0;
    for (int i = 0; i < 9; ++i) {
        plus = std::max(plus, std::fabs(na.m[i] - nb.m[i]));
        minus = std::max(minus, std::fabs(na.m[i] + nb.m[i]));
    }
    return std::min(plus, minus);
}

TEST(FivePoint, RecoversTheTrueEssentialMatrix) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 30; ++trial) {
        const Scene s = makeScene(rng);
        const matrix3x3<double> truth = crossProductMatrix(s.t) * s.R;

        matrix3x3<double> E[10];
        const int count = geom::essentialFivePointRays(E, s.rays1, s.rays2);
        ASSERT_GE(count, 1);
        ASSERT_LE(count, 10);
        double best = 1e9;
        for (int k = 0; k < count; ++k) {
            best = std::min(best, distanceUpToSign(E[k], truth));
            const matrix3x3<double> n = normalised(E[k]);
            for (int i = 0; i < 5; ++i) {
                // Dividing by both ray lengths makes one tolerance fit rays of any scale.
                const double r = s.rays2[i].dot(n * s.rays1[i]) / (s.rays1[i].norm() * s.rays2[i].norm());
                EXPECT_NEAR(r, 0.0, 1e-9) << trial << " " << k;
            }
        }
        // Elimination without pivoting loses a few digits on some scenes.
        EXPECT_LT(best, 1e-6) << trial;
    }
}

TEST(FivePoint, ImagePointsAndRaysGiveTheSameSolutions) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 10; ++trial) {
        const Scene s = makeScene(rng);
        vector3<double> r1[5], r2[5];
        for (int i = 0; i < 5; ++i) {
            r1[i] = {s.points1[i].x, s.points1[i].y, 1.0};
            r2[i] = {s.points2[i].x, s.points2[i].y, 1.0};
        }
        matrix3x3<double> a[10], b[10];
        const int na = geom::essentialFivePoint(a, s.points1, s.points2);
        const int nb = geom::essentialFivePointRays(b, r1, r2);
        ASSERT_EQ(na, nb);
        // The comparison is exact: a point (x, y) has to go through the same arithmetic as the ray
        // (x, y, 1).
        for (int k = 0; k < na; ++k) EXPECT_EQ(a[k], b[k]) << trial << " " << k;

        const matrix3x3<double> truth = crossProductMatrix(s.t) * s.R;
        double best = 1e9;
        for (int k = 0; k < na; ++k) best = std::min(best, distanceUpToSign(a[k], truth));
        EXPECT_LT(best, 1e-6);
    }
}

// The null space basis X, Y, Z, W is orthonormal, so a solution x X + y Y + z Z + W has the component 1
// along W and z along Z.
TEST(FivePoint, SolutionsComeInAscendingOrderOfZ) {
    std::mt19937 rng(8);
    int checked = 0;
    for (int trial = 0; trial < 10; ++trial) {
        const Scene s = makeScene(rng);
        matrix3x3<double> E[10];
        const int count = geom::essentialFivePointRays(E, s.rays1, s.rays2);
        // A single solution has no order to check. The counter below makes sure that some trial
        // did have two or more.
        if (count < 2) continue;
        double C[45];
        // Row i holds the products of the two rays in row-major order, so its dot product with the
        // nine entries of E is rays2 * E * rays1. The solutions therefore lie in the null space of
        // C.
        for (int i = 0; i < 5; ++i)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) C[9 * i + 3 * r + c] = s.rays2[i][r] * s.rays1[i][c];
        double w[9], vT[81], work[64];
        // Five equations in nine unknowns leave four null space rows, 5 to 8 of vT. Z is row 7,
        // starting at 63, and W is row 8, starting at 72.
        decomposeDense(C, 9, 5, 9, w, nullptr, 5, vT, 9, work);
        double previous = -1e300;
        for (int k = 0; k < count; ++k) {
            double alongW = 0.0, alongZ = 0.0;
            for (int i = 0; i < 9; ++i) {
                alongW += E[k].m[i] * vT[72 + i];
                alongZ += E[k].m[i] * vT[63 + i];
            }
            EXPECT_NEAR(alongW, 1.0, 1e-9);
            EXPECT_GT(alongZ, previous);
            previous = alongZ;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(FivePoint, NoRealRootLeavesTheOutputUntouched) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    bool found = false;
    // Unrelated random points need not have a real solution, so scenes are drawn until one yields
    // none.
    for (int attempt = 0; attempt < 2000 && !found; ++attempt) {
        vector2<double> p1[5], p2[5];
        for (int i = 0; i < 5; ++i) {
            p1[i] = {d(rng), d(rng)};
            p2[i] = {d(rng), d(rng)};
        }
        matrix3x3<double> E[10];
        // The marker shows which slots were written: those from count upwards must still hold it.
        for (auto& m : E) m.m[0] = 123.0;
        const int count = geom::essentialFivePoint(E, p1, p2);
        EXPECT_LE(count, 10);
        if (count == 0) {
            found = true;
            for (auto& m : E) EXPECT_EQ(m.m[0], 123.0);
        } else {
            for (int k = count; k < 10; ++k) EXPECT_EQ(E[k].m[0], 123.0);
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
