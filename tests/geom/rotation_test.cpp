/*
 * Exercises the conversion from a rotation vector (axis times angle) to a 3x3 matrix, its
 * derivative, and the way back. Most cases build a matrix with fromVector, pass it to
 * rotationMatrixToVector and compare the result with the vector they began with. Closed-form
 * values, central differences and scipy serve as independent references. The inputs concentrate on
 * the hard spots: angles near zero, half turns, and matrices that are scaled or mirrored. Random
 * axes come from fixed seeds, so the cases are repeatable.
 */
#include "geom/rotation.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

matrix3x3<double> fromVector(double x, double y, double z) {
    matrix3x3<double> R;
    rotationVectorToMatrix(vector3<double>{x, y, z}, R);
    return R;
}

TEST(Rotation, TinyVectorsGiveIdentityAndGenerators) {
    // The comparison is exact, so at 1e-17 the off-diagonal entries must be 0 and not the
    // first-order value of 1e-17.
    for (double len : {0.0, 1e-17}) {
        const double w[3] = {len, 0.0, len};
        double R[9], J[27];
        // A nonzero fill exposes derivative entries that the call leaves unwritten, including
        // those expected to be 0.
        for (double& v : J) v = 7.0;
        rotationVectorToMatrix(w, R, J);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(R[i], i % 4 == 0 ? 1.0 : 0.0);
        for (int i = 0; i < 27; ++i) {
            // J[9 * i + e] is the derivative of row-major entry e by vector component i. For i =
            // 0, entries 5 and 7 are R[1][2] and R[2][1], which change by -1 and +1 per unit of x;
            // 11 and 15 belong to y, 19 and 21 to z.
            double expected = 0.0;
            if (i == 5 || i == 15 || i == 19) expected = -1.0;
            if (i == 7 || i == 11 || i == 21) expected = 1.0;
            EXPECT_EQ(J[i], expected) << i;
        }
    }
}

TEST(Rotation, QuarterTurnAboutZ) {
    const matrix3x3<double> R = fromVector(0, 0, M_PI / 2);
    const double expected[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    // The cosine of the double nearest to pi/2 is about 6e-17, so the zeros cannot be compared
    // exactly.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R.m[i], expected[i], 1e-16);
    const vector3<double> v = R * vector3<double>{1, 0, 0};
    EXPECT_NEAR(v.y, 1.0, 1e-16);
}

TEST(Rotation, DerivativeMatchesFiniteDifferences) {
    const double w[3] = {0.3, -0.2, 0.5};
    double R[9], J[27];
    rotationVectorToMatrix(w, R, J);
    // With this step the truncation error is near 1e-12 and the rounding error near 1e-10, both
    // under the 1e-9 tolerance. A much smaller step would let rounding dominate.
    const double h = 1e-6;
    for (int i = 0; i < 3; ++i) {
        double wp[3] = {w[0], w[1], w[2]}, wm[3] = {w[0], w[1], w[2]};
        wp[i] += h;
        wm[i] -= h;
        double Rp[9], Rm[9];
        rotationVectorToMatrix(wp, Rp);
        rotationVectorToMatrix(wm, Rm);
        for (int e = 0; e < 9; ++e) EXPECT_NEAR(J[9 * i + e], (Rp[e] - Rm[e]) / (2 * h), 1e-9) << i << " " << e;
    }
}

TEST(Rotation, MatrixToVectorInvertsOnProperRotations) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        vector3<double> axis{d(rng), d(rng), d(rng)};
        axis = axis / axis.norm();
        // Angles run from 0.01 to 3.048. Staying below pi keeps the vector unique; beyond it the
        // shorter turn about the opposite axis would come back.
        const double angle = 0.01 + 3.1 * (trial / 50.0);
        const vector3<double> w = axis * angle;
        const matrix3x3<double> R = fromVector(w.x, w.y, w.z);
        const vector3<double> back = rotationMatrixToVector(R);
        EXPECT_NEAR(back.x, w.x, 1e-9);
        EXPECT_NEAR(back.y, w.y, 1e-9);
        EXPECT_NEAR(back.z, w.z, 1e-9);

        // A scaled rotation has the same orthogonal factor.
        matrix3x3<double> scaled = R;
        for (double& v : scaled.m) v *= 2.0;
        const vector3<double> s = rotationMatrixToVector(scaled);
        EXPECT_NEAR(s.x, w.x, 1e-9);
        EXPECT_NEAR(s.z, w.z, 1e-9);
    }
}

TEST(Rotation, SmallRotationsDoNotVanish) {
    // Angles from 1e-3 down to 1e-12 rad about random axes: the vector read back from the matrix is the one
    // it was built from, and agrees with scipy's.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<vector3<double>> vectors;
    std::vector<double> matrices;
    for (int e = 3; e <= 12; ++e) {
        vector3<double> axis{d(rng), d(rng), d(rng)};
        axis = axis / axis.norm();
        // The axis has unit length, so e alone sets the angle: e = 3 gives 1e-3 rad.
        vectors.push_back(axis * std::pow(10.0, -e));
        const matrix3x3<double> R = fromVector(vectors.back().x, vectors.back().y, vectors.back().z);
        matrices.insert(matrices.end(), R.m, R.m + 9);
    }
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
from scipy.spatial.transform import Rotation
for R in np.array(data).reshape(-1, 3, 3):
    out.extend(Rotation.from_matrix(R).as_rotvec())
)",
                                                               matrices);
    ASSERT_EQ(ref.size(), 3 * vectors.size());
    for (size_t k = 0; k < vectors.size(); ++k) {
        const vector3<double>& w = vectors[k];
        const vector3<double> back = rotationMatrixToVector(fromVector(w.x, w.y, w.z));
        // Entries of a matrix near the identity hold the angle to about 1e-16 absolute.
        const double tolerance = 1e-6 * w.norm() + 1e-15;
        // At 1e-12 rad the tolerance is about 1e-15, so returning a zero vector would still fail.
        EXPECT_NEAR(back.x, w.x, tolerance) << w.norm();
        EXPECT_NEAR(back.y, w.y, tolerance) << w.norm();
        EXPECT_NEAR(back.z, w.z, tolerance) << w.norm();
        EXPECT_NEAR(back.x, ref[3 * k], tolerance) << w.norm();
        EXPECT_NEAR(back.y, ref[3 * k + 1], tolerance) << w.norm();
        EXPECT_NEAR(back.z, ref[3 * k + 2], tolerance) << w.norm();
    }
}

TEST(Rotation, IdentityAndHalfTurns) {
    struct Case {
        matrix3x3<double> M;
        vector3<double> expected;
    };
    matrix3x3<double> twoI = matrix3x3<double>::identity();
    for (double& v : twoI.m) v *= 2.0;
    // Two components of pi / sqrt(2) give a vector of length pi, a half turn about a diagonal
    // axis.
    const double r = M_PI / std::sqrt(2.0);
    const Case cases[] = {
        {matrix3x3<double>::identity(), {0, 0, 0}},
        {twoI, {0, 0, 0}},
        {fromVector(M_PI, 0, 0), {M_PI, 0, 0}},
        {fromVector(0, M_PI, 0), {0, M_PI, 0}},
        {fromVector(r, r, 0), {r, r, 0}},
        {fromVector(0, r, -r), {0, r, -r}},  // the axis has no x component
        {fromVector(-r, 0, r), {-r, 0, r}},
    };
    for (const Case& c : cases) {
        const vector3<double> w = rotationMatrixToVector(c.M);
        // A half turn about k equals one about -k; rounding of the skew part may pick either.
        const double sign = w.dot(c.expected) < 0.0 ? -1.0 : 1.0;
        EXPECT_NEAR(sign * w.x, c.expected.x, 1e-7);
        EXPECT_NEAR(sign * w.y, c.expected.y, 1e-7);
        EXPECT_NEAR(sign * w.z, c.expected.z, 1e-7);
        const matrix3x3<double> back = fromVector(w.x, w.y, w.z);
        matrix3x3<double> orth = c.M;
        // Entries of a rotation never exceed 1, so this picks out the doubled identity, which is
        // halved before the comparison.
        if (orth.m[0] == 2.0)
            for (double& v : orth.m) v *= 0.5;
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(back.m[i], orth.m[i], 1e-7) << i;
    }
}

TEST(Rotation, MirroredInputGivesTheNearestRotation) {
    // A rotation with one axis mirrored: the result is a rotation close to it, never a bogus vector.
    matrix3x3<double> M = fromVector(0.2, 0.1, -0.3);
    matrix3x3<double> mirror = matrix3x3<double>::identity();
    mirror.m[8] = -0.001;  // nearly flattens z, then mirrors it
    M = M * mirror;
    const vector3<double> w = rotationMatrixToVector(M);
    const matrix3x3<double> R = fromVector(w.x, w.y, w.z);
    // A finite vector yields an orthogonal matrix, so this check catches NaN or infinity; the
    // three checks below tie the vector to the unmirrored rotation.
    const matrix3x3<double> RtR = R.transposed() * R;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(RtR.m[i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);
    EXPECT_NEAR(w.x, 0.2, 1e-3);
    EXPECT_NEAR(w.y, 0.1, 1e-3);
    EXPECT_NEAR(w.z, -0.3, 1e-3);
}

TEST(Rotation, CrossProductMatrix) {
    // (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3), exact in doubles.
    const vector3<double> r = crossProductMatrix({1, 2, 3}) * vector3<double>{4, 5, 6};
    EXPECT_EQ(r, (vector3<double>{-3, 6, -3}));
}

}  // namespace
