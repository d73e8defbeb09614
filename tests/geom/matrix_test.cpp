/*
 * Checks the small-matrix routines against identities they must satisfy: a matrix times its
 * inverse is the identity, factors multiply back to their input, and in-place updates equal the
 * product written out. Random inputs come from engines with fixed seeds, so a failure can be
 * repeated. Several tests pass the same object as input and output, because callers may rely on
 * that. Where a comparison is exact or has tolerance 0, a routine must reproduce the reference
 * arithmetic and not merely come close.
 */
#include "geom/matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

matrix3x3<double> randomMatrix(std::mt19937& rng) {
    std::uniform_real_distribution<double> d(-2.0, 2.0);
    matrix3x3<double> m;
    for (double& v : m.m) v = d(rng);
    return m;
}

void expectNear(const matrix3x3<double>& a, const matrix3x3<double>& b, double tol) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

TEST(SmallMatrix, Inverse2x2) {
    // The nines are markers: the determinant 1 * 4 - 2 * 2 is 0, and a refused inversion must
    // leave the output as it was.
    double out[4] = {9, 9, 9, 9};
    const double singular[4] = {1, 2, 2, 4};
    EXPECT_FALSE(invertMatrix2x2(singular, out));
    for (double v : out) EXPECT_EQ(v, 9.0);

    // The determinant is 4 * 6 - 7 * 2 = 10, so the inverse is {6, -7, -2, 4} / 10.
    const double m[4] = {4, 7, 2, 6};
    ASSERT_TRUE(invertMatrix2x2(m, out));
    EXPECT_NEAR(out[0], 0.6, 1e-15);
    EXPECT_NEAR(out[1], -0.7, 1e-15);
    EXPECT_NEAR(out[2], -0.2, 1e-15);
    EXPECT_NEAR(out[3], 0.4, 1e-15);
}

TEST(SmallMatrix, Inverse3x3And4x4GiveIdentityAndRefuseExactSingularity) {
    std::mt19937 rng(3);
    const matrix3x3<double> m = randomMatrix(rng);
    matrix3x3<double> inv;
    ASSERT_TRUE(invertMatrix3x3(m, inv));
    expectNear(m * inv, matrix3x3<double>::identity(), 1e-12);

    // Copying row 1 over row 2 makes the matrix exactly singular, so this checks refusal of a zero
    // determinant and not some threshold for nearly singular input.
    matrix3x3<double> equalRows = m;
    for (int c = 0; c < 3; ++c) equalRows(2, c) = equalRows(1, c);
    matrix3x3<double> untouched = matrix3x3<double>::identity();
    EXPECT_FALSE(invertMatrix3x3(equalRows, untouched));
    EXPECT_EQ(untouched, matrix3x3<double>::identity());

    std::uniform_real_distribution<double> d(-2.0, 2.0);
    double a[16], b[16], p[16];
    for (double& v : a) v = d(rng);
    ASSERT_TRUE(invertMatrix4x4(a, b));
    multiplyMatrix4x4(a, b, p);
    // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, hence the test on i % 5.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], i % 5 == 0 ? 1.0 : 0.0, 1e-12) << i;

    // The float versions get the same matrix but a tolerance of 1e-4, since a float carries only
    // about seven decimal digits.
    float af[16], bf[16], pf[16];
    for (int i = 0; i < 16; ++i) af[i] = static_cast<float>(a[i]);
    ASSERT_TRUE(invertMatrix4x4f(af, bf));
    multiplyMatrix4x4f(af, bf, pf);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(pf[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-4f) << i;

    // Pair 0 copies row 0 over row 1 and pair 1 copies row 2 over row 3, so singularity is tried
    // in the upper and in the lower half.
    for (int pair = 0; pair < 2; ++pair) {
        double s[16];
        for (int i = 0; i < 16; ++i) s[i] = a[i];
        for (int c = 0; c < 4; ++c) s[4 * (2 * pair + 1) + c] = s[4 * (2 * pair) + c];
        double keep[16] = {};
        EXPECT_FALSE(invertMatrix4x4(s, keep));
        for (double v : keep) EXPECT_EQ(v, 0.0);
    }
}

TEST(SmallMatrix, ProductsAndTransposesMayAlias) {
    std::mt19937 rng(5);
    matrix3x3<double> a = randomMatrix(rng);
    const matrix3x3<double> b = randomMatrix(rng);
    const matrix3x3<double> expected = a * b;
    // The output is also the left operand. Writing elements before all reads are done would spoil
    // later ones and differ from the product computed separately.
    multiplyMatrix3x3(a, b, a);
    EXPECT_EQ(a, expected);
    matrix3x3<double> t = a;
    transposeMatrix3x3(t, t);
    EXPECT_EQ(t(0, 2), a(2, 0));
    EXPECT_EQ(t(1, 0), a(0, 1));

    double m[16];
    // With m[i] = i, the transposed element at row r, column c is 4c + r. Index 11 is row 2,
    // column 3, so it becomes 14.
    for (int i = 0; i < 16; ++i) m[i] = i;
    transposeMatrix4x4(m, m);
    EXPECT_EQ(m[1], 4.0);
    EXPECT_EQ(m[4], 1.0);
    EXPECT_EQ(m[11], 14.0);

    matrix4x4f f;
    // The 5 is planted off the diagonal to show that setIdentity clears old contents as well as
    // writing the ones.
    f.m[3] = 5.0f;
    f.setIdentity();
    EXPECT_EQ(f.m[0], 1.0f);
    EXPECT_EQ(f.m[3], 0.0f);
    EXPECT_EQ(f.m[15], 1.0f);
}

TEST(SmallMatrix, InPlaceCompositions) {
    std::mt19937 rng(7);
    const matrix3x3<double> A = randomMatrix(rng);
    const matrix3x3<double> M0 = randomMatrix(rng);

    matrix3x3<double> M = M0;
    M.premultiply(A, false);
    expectNear(M, A * M0, 0.0);
    M = M0;
    M.premultiply(A, true);
    expectNear(M, A.transposed() * M0, 0.0);
    M = M0;
    M.postmultiply(A, true);
    expectNear(M, M0 * A.transposed(), 0.0);
    M = M0;
    // The argument is M itself, so it must be read in full before M is overwritten.
    M.premultiply(M, false);
    expectNear(M, M0 * M0, 0.0);

    M = M0;
    // Multiplying by a translation from the left adds 2 times row 2 to row 0 and -3 times row 2 to
    // row 1.
    M.premultiplyTranslation(2.0, -3.0);
    matrix3x3<double> T = matrix3x3<double>::identity();
    T(0, 2) = 2.0;
    T(1, 2) = -3.0;
    expectNear(M, T * M0, 1e-15);

    M = M0;
    M.premultiplyScale(2.0, 0.5);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(M(0, c), 2.0 * M0(0, c));
        EXPECT_EQ(M(1, c), 0.5 * M0(1, c));
        EXPECT_EQ(M(2, c), M0(2, c));
    }

    M = M0;
    M.premultiplyFlip(true, false);
    EXPECT_EQ(M(0, 1), -M0(0, 1));
    EXPECT_EQ(M(1, 1), M0(1, 1));

    M.setIdentity();
    // Starting from the identity leaves the rotation itself in M: sine at element 1 and minus sine
    // at element 3. The entries of expected not set here rely on a default-constructed matrix
    // being zero.
    M.premultiplyRotation(M_PI / 2);
    matrix3x3<double> expected;
    expected.m[1] = 1.0;
    expected.m[3] = -1.0;
    expected.m[8] = 1.0;
    expectNear(M, expected, 1e-16);
    EXPECT_NE(M(0, 0), 0.0);  // cos(pi/2) in doubles is not zero

    vector3<double> v{1.0, 2.0, 3.0}, out;
    // The flag selects the transpose when true and A itself when false. The second call writes
    // over its own input vector.
    A.mulVectorTransposed(v, out, true);
    const vector3<double> ref = A.transposed() * v;
    EXPECT_EQ(out, ref);
    A.mulVectorTransposed(v, v, false);
    EXPECT_EQ(v, (A * vector3<double>{1.0, 2.0, 3.0}));
}

TEST(SmallMatrix, RqDecomposition3x3) {
    matrix3x3<double> R, Q;
    ASSERT_TRUE(rqDecompose3x3(matrix3x3<double>::identity(), R, Q));
    // The identity factors into two copies of diag(-1, -1, 1), not into two identities. This pins
    // the sign convention that the random trials check below through the signs of R(2, 2) and R(1,
    // 1).
    matrix3x3<double> d;
    d.m[0] = -1;
    d.m[4] = -1;
    d.m[8] = 1;
    EXPECT_EQ(R, d);
    EXPECT_EQ(Q, d);

    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        const matrix3x3<double> M = randomMatrix(rng);
        ASSERT_TRUE(rqDecompose3x3(M, R, Q));
        expectNear(R * Q, M, 1e-14);
        expectNear(Q * Q.transposed(), matrix3x3<double>::identity(), 1e-14);
        // The entries below the diagonal must be exact zeros, not rounding leftovers, so callers
        // can treat R as triangular.
        EXPECT_EQ(R(1, 0), 0.0);
        EXPECT_EQ(R(2, 0), 0.0);
        EXPECT_EQ(R(2, 1), 0.0);
        EXPECT_GE(R(2, 2), 0.0);
        EXPECT_LE(R(1, 1), 0.0);
    }

    // A zero rotation pair needs no rotation: the result stays finite and exact.
    matrix3x3<double> upper;
    // Row 2 stays zero, so a rotation scaled by the length of a pair from that row would divide by
    // zero and spread NaN.
    upper.m[0] = 2;
    upper.m[1] = 1;
    upper.m[4] = 3;
    ASSERT_TRUE(rqDecompose3x3(upper, R, Q));
    for (double v : R.m) EXPECT_TRUE(std::isfinite(v));
    expectNear(R * Q, upper, 1e-15);
}

TEST(SmallMatrix, QrOf3x2AndRqOf2x3) {
    const double A[6] = {1, 2, 3, 4, 5, 6.5};
    double Q[6], R[4];
    ASSERT_TRUE(qrDecompose3x2(A, Q, R));
    EXPECT_EQ(R[2], 0.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(Q[2 * r] * R[c] + Q[2 * r + 1] * R[2 + c], A[2 * r + c], 1e-14);
    // This is the dot product of the two columns of Q, which must vanish for orthogonal columns.
    EXPECT_NEAR(Q[0] * Q[1] + Q[2] * Q[3] + Q[4] * Q[5], 0.0, 1e-15);

    // The rows of M are already orthonormal, so K must come out as exactly the identity and Q2 as
    // M.
    const double M[6] = {1, 0, 0, 0, 1, 0};
    double K[4], Q2[6];
    ASSERT_TRUE(rqDecompose2x3(M, K, Q2));
    EXPECT_EQ(K[0], 1.0);
    EXPECT_EQ(K[1], 0.0);
    EXPECT_EQ(K[2], 0.0);
    EXPECT_EQ(K[3], 1.0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Q2[i], M[i]);

    const double M2[6] = {3, -1, 2, 0.5, 4, 1};
    ASSERT_TRUE(rqDecompose2x3(M2, K, Q2));
    EXPECT_EQ(K[2], 0.0);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(K[2 * r] * Q2[c] + K[2 * r + 1] * Q2[3 + c], M2[3 * r + c], 1e-14);

    // A zero column still yields orthonormal factors that multiply back.
    const double Z[6] = {0, 1, 0, 2, 0, 2};
    // Column 0 has length 0, so dividing by it would give NaN, which the finiteness check catches.
    // Column 1 is (1, 2, 2), of length 3.
    ASSERT_TRUE(qrDecompose3x2(Z, Q, R));
    for (double v : Q) EXPECT_TRUE(std::isfinite(v));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_NEAR(Q[2 * r] * R[c] + Q[2 * r + 1] * R[2 + c], Z[2 * r + c], 1e-14);
}

}  // namespace
