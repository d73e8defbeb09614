/*
 * Checks dense SVD, Cholesky and Gaussian solvers and a few small kernels, mostly against numpy. A
 * test packs its matrices into one flat list, a Python script unpacks them and appends its results
 * to another, and a cursor reads those back in the same order, so packing, script and reads must
 * change together. Tolerances for solutions grow with the condition number, as rounding errors do.
 * Solvers may destroy the matrix they are given, so the tests hand them copies. Singular,
 * non-finite, null and empty inputs are judged by the returned flag.
 */
#include "geom/dense_solvers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "support/test_support.h"

namespace {

using testing_support::runPython;

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Row-major test matrix without padding: element (i, j) sits at a[i * n + j], so in a 2 x 3 matrix
// (1, 2) is a[5]. The column count n therefore doubles as the row stride passed to the solvers.
struct Matrix {
    int m = 0;
    int n = 0;
    std::vector<double> a;
    std::string name;
    Matrix() = default;
    Matrix(int rows, int cols, std::string label) : m(rows), n(cols), a(size_t(rows) * cols, 0.0), name(std::move(label)) {}
    double& operator()(int i, int j) { return a[size_t(i) * n + j]; }
    double operator()(int i, int j) const { return a[size_t(i) * n + j]; }
};

// Reads consecutive blocks from the flat list a Python reference returns.
struct Cursor {
    const std::vector<double>& v;
    size_t pos = 0;
    std::vector<double> take(size_t count) {
        EXPECT_LE(pos + count, v.size()) << "reference output too short";
        // A list that is too short has recorded a failure above, but the run goes on: the range is
        // clamped to what exists and the block is padded with zeros. With 5 values, pos 4 and
        // count 3 this gives the last value and two zeros, and pos becomes 7.
        std::vector<double> block(v.begin() + std::min(pos, v.size()), v.begin() + std::min(pos + count, v.size()));
        block.resize(count, 0.0);
        pos += count;
        return block;
    }
    double one() { return take(1)[0]; }
};

// Advances the caller's generator, which is shared along a case list, so inserting a case changes
// the random matrices that come after it.
Matrix randomMatrix(int m, int n, std::mt19937_64& rng, const std::string& name) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Matrix A(m, n, name);
    for (double& v : A.a) v = uniform(rng);
    return A;
}

// Product of two random reflections: an orthogonal matrix that is not close to the identity.
Matrix randomOrthogonal(int n, std::mt19937_64& rng) {
    Matrix Q(n, n, "Q");
    for (int i = 0; i < n; ++i) Q(i, i) = 1;
    std::normal_distribution<double> normal;
    for (int round = 0; round < 2; ++round) {
        std::vector<double> v(n);
        double norm2 = 0;
        for (double& x : v) {
            x = normal(rng);
            norm2 += x * x;
        }
        // Multiplies Q from the right by I - 2 v v^T / |v|^2, one row at a time; s is summed
        // before the row changes. With v = (1, 1) the row (1, 0) has s = 1 and becomes (0, -1).
        for (int i = 0; i < n; ++i) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += Q(i, k) * v[k];
            for (int k = 0; k < n; ++k) Q(i, k) -= 2 * s * v[k] / norm2;
        }
    }
    return Q;
}

// U * diag(values) * V^T with random orthogonal U and V.
Matrix withSpectrum(int m, int n, const std::vector<double>& values, std::mt19937_64& rng, const std::string& name) {
    const Matrix U = randomOrthogonal(m, rng);
    const Matrix V = randomOrthogonal(n, rng);
    Matrix A(m, n, name);
    // Adds one rank-one term per value. There may be at most min(m, n) values, because k picks a
    // column in both U and V; absent ones act as zero singular values.
    for (size_t k = 0; k < values.size(); ++k)
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) A(i, j) += U(i, int(k)) * values[k] * V(j, int(k));
    return A;
}

Matrix hilbert(int n) {
    Matrix H(n, n, "hilbert" + std::to_string(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) H(i, j) = 1.0 / (i + j + 1);
    return H;
}

// Falls from 1 to smallest by a constant factor. For count 6 and smallest 1e-12 the exponents are
// 0, 0.2, up to 1, a factor of 10^-2.4 per step. The count must be at least 2, since the divisor
// is count - 1.
std::vector<double> geometricValues(int count, double smallest) {
    std::vector<double> values(count);
    for (int i = 0; i < count; ++i) values[i] = std::pow(smallest, double(i) / (count - 1));
    return values;
}

// Forms B * B^T + n * I. The product has no negative eigenvalue, so the shift lifts them all to n
// or more, which makes the matrix positive definite and well conditioned.
Matrix symmetricPositive(int n, std::mt19937_64& rng) {
    const Matrix B = randomMatrix(n, n, rng, "B");
    Matrix A(n, n, "spd" + std::to_string(n));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = i == j ? n : 0.0;
            for (int k = 0; k < n; ++k) s += B(i, k) * B(j, k);
            A(i, j) = s;
        }
    return A;
}

// Writes the number of matrices, then for each one its rows, columns and elements row by row. A
// single 1 x 2 matrix holding 5 and 6 becomes {1, 1, 2, 5, 6}. Sizes travel as doubles, which
// kUnpack turns back into integers.
std::vector<double> pack(const std::vector<Matrix>& matrices) {
    std::vector<double> data{double(matrices.size())};
    for (const Matrix& A : matrices) {
        data.push_back(A.m);
        data.push_back(A.n);
        data.insert(data.end(), A.a.begin(), A.a.end());
    }
    return data;
}

// Prefix for the scripts below, which find the packed numbers in data and append their results to
// out. take advances a global position, so matrices() can be walked once; scripts that pair up two
// halves store it in a list first.
const char* kUnpack =
    "import numpy as np\n"
    "pos = 0\n"
    "def take(k):\n"
    "    global pos\n"
    "    v = data[pos:pos + k]\n"
    "    pos += k\n"
    "    return v\n"
    "def matrices():\n"
    "    for _ in range(int(take(1)[0])):\n"
    "        m, n = (int(v) for v in take(2))\n"
    "        yield np.array(take(m * n)).reshape(m, n)\n";

double maxAbs(const std::vector<double>& v) {
    double best = 0;
    for (double x : v) best = std::max(best, std::fabs(x));
    return best;
}

double maxDifference(const std::vector<double>& x, const std::vector<double>& y) {
    EXPECT_EQ(x.size(), y.size());
    double best = 0;
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) best = std::max(best, std::fabs(x[i] - y[i]));
    return best;
}

double rowDot(const double* x, const double* y, int n) {
    double s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

// Compares Q * Q^T with the identity and keeps the worst error. Q is n x n without padding; as it
// is square, orthonormal rows make its columns orthonormal too.
void expectOrthonormalRows(const std::vector<double>& Q, int n, const std::string& what) {
    double worst = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            worst = std::max(worst, std::fabs(rowDot(&Q[size_t(i) * n], &Q[size_t(j) * n], n) - (i == j ? 1 : 0)));
    EXPECT_LT(worst, 1e-13 * n) << what;
}

// Singular values in w, singular vectors as rows: uT is m x m and holds the left ones, vT is n x n
// and holds the right ones.
struct Svd {
    std::vector<double> w, uT, vT;
    bool ok = false;
};

Svd decompose(const Matrix& A) {
    Svd r;
    const int k = std::min(A.m, A.n);
    // A copy is passed because the decomposition may overwrite its input, as the tall case below
    // shows, while callers still need A for residuals.
    std::vector<double> a = A.a, work(2 * std::max(k, 1));
    r.w.assign(std::max(k, 1), 0.0);
    r.uT.assign(size_t(A.m) * A.m, 0.0);
    r.vT.assign(size_t(A.n) * A.n, 0.0);
    r.ok = decomposeDense(a.data(), A.n, A.m, A.n, r.w.data(), r.uT.data(), A.m, r.vT.data(), A.n, work.data());
    r.w.resize(k);
    return r;
}

// The fixed seed gives the same list on each call. The zero matrix has to stay last, because the
// pseudo-inverse test drops the last case.
std::vector<Matrix> svdCases() {
    std::mt19937_64 rng(20240611);
    std::vector<Matrix> cases;
    const int shapes[][2] = {{3, 3}, {5, 9}, {9, 5}, {12, 4}, {4, 12}, {20, 20}, {1, 1}, {1, 5}, {6, 1}, {40, 7}};
    for (auto& s : shapes)
        cases.push_back(randomMatrix(s[0], s[1], rng, "random" + std::to_string(s[0]) + "x" + std::to_string(s[1])));
    cases.push_back(hilbert(8));
    cases.push_back(withSpectrum(10, 6, geometricValues(6, 1e-12), rng, "graded10x6"));
    cases.push_back(withSpectrum(6, 10, geometricValues(6, 1e-12), rng, "graded6x10"));
    cases.push_back(withSpectrum(9, 9, {3, 3, 1, 1e-7, 1e-7, 0, 0, 0, 0}, rng, "repeated9x9"));
    // Rank 2 with integer factors: the trailing singular values are rounding noise.
    Matrix low(7, 5, "rank2_7x5");
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 5; ++j) low(i, j) = (i + 1) * (j - 2) + (i % 3) * (2 * j + 1);
    cases.push_back(low);
    cases.push_back(Matrix(3, 4, "zero3x4"));
    return cases;
}

}  // namespace

TEST(DenseSvd, MatchesNumpyOnRandomAndIllConditionedMatrices) {
    const std::vector<Matrix> cases = svdCases();
    // The script emits U transposed, so that left vectors are rows as in Svd::uT. The reads in the
    // loop follow its order: k values, then m * m, then n * n.
    const std::vector<double> ref = runPython(std::string(kUnpack) +
                                                  "for A in matrices():\n"
                                                  "    U, s, Vh = np.linalg.svd(A)\n"
                                                  "    out.extend(s); out.extend(U.T.ravel()); out.extend(Vh.ravel())\n",
                                              pack(cases));
    Cursor cursor{ref};
    for (const Matrix& A : cases) {
        SCOPED_TRACE(A.name);
        const int k = std::min(A.m, A.n);
        const std::vector<double> s = cursor.take(k);
        const std::vector<double> uRef = cursor.take(size_t(A.m) * A.m);
        const std::vector<double> vRef = cursor.take(size_t(A.n) * A.n);
        const Svd svd = decompose(A);
        ASSERT_TRUE(svd.ok);
        // The floor matters for the zero matrix: with top and gap both 0 the bound below would be
        // 0 / 0, a NaN that is not greater than 1e-6, and vectors without a fixed direction would
        // be compared. With 1e-300 the bound is infinite and they are skipped.
        const double top = std::max(s.empty() ? 0.0 : s[0], 1e-300);
        for (int i = 0; i < k; ++i) {
            EXPECT_GE(svd.w[i], 0.0);
            if (i > 0) {
                EXPECT_LE(svd.w[i], svd.w[i - 1]);
            }
            EXPECT_NEAR(svd.w[i], s[i], 1e-13 * top) << "value " << i;
        }
        expectOrthonormalRows(svd.uT, A.m, "U");
        expectOrthonormalRows(svd.vT, A.n, "V");
        // A = sum_k w_k u_k v_k^T, and the rows of V^T beyond the values span the null space.
        double residual = 0;
        for (int i = 0; i < A.m; ++i)
            for (int j = 0; j < A.n; ++j) {
                double sum = 0;
                for (int q = 0; q < k; ++q) sum += svd.uT[size_t(q) * A.m + i] * svd.w[q] * svd.vT[size_t(q) * A.n + j];
                residual = std::max(residual, std::fabs(sum - A(i, j)));
            }
        EXPECT_LT(residual, 1e-13 * std::max(top, 1.0));
        // Runs for wide matrices only: 5 x 9 has k = 5, so rows 5 to 8 of V^T must be orthogonal
        // to the rows of A. For square and tall ones k equals n.
        for (int q = k; q < A.n; ++q)
            for (int i = 0; i < A.m; ++i)
                EXPECT_LT(std::fabs(rowDot(&A.a[size_t(i) * A.n], &svd.vT[size_t(q) * A.n], A.n)), 1e-13 * std::max(top, 1.0));
        // Vectors of well separated values agree with numpy's up to sign.
        for (int q = 0; q < k; ++q) {
            // A rounding error of size eps * top turns a singular vector by about that size
            // divided by the distance to the nearest other value, so the gap decides how closely
            // two implementations can agree.
            double gap = std::numeric_limits<double>::infinity();
            if (q > 0) gap = std::min(gap, s[q - 1] - s[q]);
            if (q + 1 < k) gap = std::min(gap, s[q] - s[q + 1]);
            // In a non-square matrix the longer side has extra vectors that belong to the value 0,
            // so for the smallest value the distance to zero counts as a gap too.
            if (A.m != A.n && q == k - 1) gap = std::min(gap, s[q]);
            const double expected = 1e3 * kEps * top / gap;
            // For graded10x6 the smallest value 1e-12 gives 2.2e-13 / 1e-12 = 0.22 and is skipped;
            // the largest, with a gap near 1, is compared to within about 1.2e-12.
            if (expected > 1e-6) continue;
            EXPECT_NEAR(std::fabs(rowDot(&svd.uT[size_t(q) * A.m], &uRef[size_t(q) * A.m], A.m)), 1.0, expected + 1e-12)
                << "left vector " << q;
            EXPECT_NEAR(std::fabs(rowDot(&svd.vT[size_t(q) * A.n], &vRef[size_t(q) * A.n], A.n)), 1.0, expected + 1e-12)
                << "right vector " << q;
        }
    }
}

TEST(DenseSvd, ValuesAloneEqualTheFullRun) {
    for (const Matrix& A : svdCases()) {
        SCOPED_TRACE(A.name);
        const Svd full = decompose(A);
        const int k = std::min(A.m, A.n);
        std::vector<double> a = A.a, w(std::max(k, 1)), work(2 * std::max(k, 1));
        // Null vector outputs ask for the values alone. Equality is exact, so leaving out the
        // vectors must not alter the arithmetic behind the values.
        ASSERT_TRUE(decomposeDense(a.data(), A.n, A.m, A.n, w.data(), nullptr, 0, nullptr, 0, work.data()));
        for (int i = 0; i < k; ++i) EXPECT_EQ(w[i], full.w[i]);
    }
}

TEST(DenseSvd, WideInputIsKeptAndTallInputIsOverwritten) {
    std::vector<double> wide{1, 2, 3, 4, 5, 6};
    const std::vector<double> original = wide;
    std::vector<double> w(2), uT(4, -7), vT(9, -7), work(4);
    ASSERT_TRUE(decomposeDense(wide.data(), 3, 2, 3, w.data(), uT.data(), 2, vT.data(), 3, work.data()));
    EXPECT_EQ(wide, original);
    expectOrthonormalRows(uT, 2, "U of 2x3");
    expectOrthonormalRows(vT, 3, "V of 2x3");
    EXPECT_NEAR(w[0], 9.508032000695723, 1e-12);
    EXPECT_NEAR(w[1], 0.7728696356734838, 1e-12);

    // The transpose of the wide matrix, stored as 3 x 2. It is overwritten, unlike the wide one,
    // yet must give identical values, compared exactly.
    std::vector<double> tall{1, 4, 2, 5, 3, 6};
    std::vector<double> w2(2), uT2(9), vT2(4);
    ASSERT_TRUE(decomposeDense(tall.data(), 2, 3, 2, w2.data(), uT2.data(), 3, vT2.data(), 2, work.data()));
    EXPECT_NE(tall, (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(w2, w);
}

TEST(DenseSvd, NonFiniteInputIsReportedAsFailure) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        std::vector<double> a{1, 2, 3, bad, 5, 6, 7, 8, 10};
        std::vector<double> w(3), uT(9), vT(9), work(6);
        EXPECT_FALSE(decomposeDense(a.data(), 3, 3, 3, w.data(), uT.data(), 3, vT.data(), 3, work.data())) << bad;
    }
}

TEST(DenseSvd, PseudoInverseAndLeastSquaresMatchNumpy) {
    std::vector<Matrix> cases = svdCases();
    cases.pop_back();  // the zero matrix: its pseudo-inverse is zero, checked below without numpy
    std::mt19937_64 rng(7);
    std::vector<Matrix> rhs;
    for (const Matrix& A : cases) rhs.push_back(randomMatrix(A.m, 3, rng, "b"));
    std::vector<Matrix> all = cases;
    // Right-hand sides follow the matrices in the same order. The script pairs entry i with entry
    // i + half, so both lists must have equal length.
    all.insert(all.end(), rhs.begin(), rhs.end());
    // numpy's cutoff is made the same as ours: values above 2^-51 times their sum.
    const std::vector<double> ref = runPython(std::string(kUnpack) +
                                                  "ms = list(matrices())\n"
                                                  "half = len(ms) // 2\n"
                                                  "for A, B in zip(ms[:half], ms[half:]):\n"
                                                  "    s = np.linalg.svd(A, compute_uv=False)\n"
                                                  "    rcond = 2.0**-51 * s.sum() / s.max()\n"
                                                  "    P = np.linalg.pinv(A, rcond=rcond)\n"
                                                  "    out.extend(P.ravel()); out.extend((P @ B).ravel())\n"
                                                  "    out.append(s.max() / s[s > rcond * s.max()].min())\n",
                                              pack(all));
    Cursor cursor{ref};
    for (size_t c = 0; c < cases.size(); ++c) {
        const Matrix& A = cases[c];
        const Matrix& B = rhs[c];
        SCOPED_TRACE(A.name);
        const std::vector<double> pinvRef = cursor.take(size_t(A.n) * A.m);
        const std::vector<double> xRef = cursor.take(size_t(A.n) * 3);
        const double cond = cursor.one();
        // cond is the largest value over the smallest one kept. At about 1e12, as in the graded
        // cases, this allows 200 * 2.2e-16 * 1e12 = 0.044 relative to the largest reference entry;
        // a well conditioned matrix gets close to 1e-13.
        const double tol = 200 * kEps * cond;
        const Svd svd = decompose(A);
        std::vector<double> work(std::max(A.m, 3));

        // A null right-hand side stands for the identity, so the output is the n x m
        // pseudo-inverse with row stride m. The 99s expose entries that were not written.
        std::vector<double> pinv(size_t(A.n) * A.m, 99);
        ASSERT_TRUE(solveSvd(A.m, A.n, svd.w.data(), svd.uT.data(), A.m, svd.vT.data(), A.n, nullptr, 0, 0,
                             pinv.data(), A.m, work.data()));
        EXPECT_LE(maxDifference(pinv, pinvRef), tol * maxAbs(pinvRef));

        // Three right-hand sides in padded rows, and each one alone through the element stride.
        const int ldb = 4, ldx = 5;
        std::vector<double> b(size_t(A.m) * ldb, 0.0), x(size_t(A.n) * ldx, 99);
        for (int i = 0; i < A.m; ++i)
            for (int j = 0; j < 3; ++j) b[size_t(i) * ldb + j] = B(i, j);
        ASSERT_TRUE(solveSvd(A.m, A.n, svd.w.data(), svd.uT.data(), A.m, svd.vT.data(), A.n, b.data(), ldb, 3,
                             x.data(), ldx, work.data()));
        for (int j = 0; j < 3; ++j) {
            std::vector<double> got(A.n), want(A.n), single(size_t(A.n) * 2, 99);
            for (int i = 0; i < A.n; ++i) {
                got[i] = x[size_t(i) * ldx + j];
                want[i] = xRef[size_t(i) * 3 + j];
            }
            EXPECT_LE(maxDifference(got, want), tol * std::max(maxAbs(want), 1.0)) << "column " << j;
            // Column j starts at b + j and steps by ldb, so for j = 1 row 2 is read from b[9]. A
            // single column needs no work array.
            ASSERT_TRUE(solveSvd(A.m, A.n, svd.w.data(), svd.uT.data(), A.m, svd.vT.data(), A.n, b.data() + j, ldb, 1,
                                 single.data(), 2, nullptr));
            for (int i = 0; i < A.n; ++i) EXPECT_NEAR(single[size_t(i) * 2], got[i], 1e-12 * std::max(maxAbs(want), 1.0));
        }
    }

    const Svd zero = decompose(Matrix(3, 4, "zero"));
    std::vector<double> pinv(12, 5), work(3);
    ASSERT_TRUE(solveSvd(3, 4, zero.w.data(), zero.uT.data(), 3, zero.vT.data(), 4, nullptr, 0, 0, pinv.data(), 3,
                         work.data()));
    EXPECT_EQ(maxAbs(pinv), 0.0);
}

TEST(DenseSvd, ValuesAtOrBelowTheCutoffContributeNothing) {
    const std::vector<double> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<double> b{2, 3, 4};
    struct Case {
        std::vector<double> w;
        std::vector<double> x;
    };
    // The cutoff is 2^-51 (4.44e-16) times the sum of the values: 5e-16 passes it, 4e-16 does not.
    const Case cases[] = {{{1, 5e-16, 0}, {2, 6e15, 0}}, {{1, 4e-16, 0}, {2, 0, 0}}, {{0, 0, 0}, {0, 0, 0}}};
    // With identity bases x[i] is b[i] / w[i] for the values kept, as in 3 / 5e-16 = 6e15. In the
    // last case the cutoff is 0 and a value of 0 does not exceed it, so nothing is divided by
    // zero.
    for (const Case& c : cases) {
        std::vector<double> x(3, 9);
        ASSERT_TRUE(solveSvd(3, 3, c.w.data(), identity.data(), 3, identity.data(), 3, b.data(), 1, 1, x.data(), 1,
                             nullptr));
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(x[i], c.x[i]) << c.w[1] << " " << i;
    }
}

TEST(DenseCholesky, FactorsAndSolutionsMatchNumpy) {
    std::mt19937_64 rng(99);
    std::vector<Matrix> cases{symmetricPositive(1, rng), symmetricPositive(6, rng), symmetricPositive(40, rng),
                              hilbert(8)};
    std::vector<Matrix> all = cases;
    for (const Matrix& A : cases) all.push_back(randomMatrix(A.n, 1, rng, "b"));
    const std::vector<double> ref = runPython(std::string(kUnpack) +
                                                  "ms = list(matrices())\n"
                                                  "half = len(ms) // 2\n"
                                                  "for A, b in zip(ms[:half], ms[half:]):\n"
                                                  "    out.extend(np.linalg.cholesky(A).ravel())\n"
                                                  "    out.extend(np.linalg.solve(A, b).ravel())\n"
                                                  "    out.append(np.linalg.cond(A))\n",
                                              pack(all));
    Cursor cursor{ref};
    for (size_t c = 0; c < cases.size(); ++c) {
        const Matrix& A = cases[c];
        const int n = A.n;
        SCOPED_TRACE(A.name);
        const std::vector<double> L = cursor.take(size_t(n) * n);
        const std::vector<double> xRef = cursor.take(n);
        const double tol = 100 * kEps * cursor.one();

        // Lower form: L in the lower triangle, the strict upper triangle untouched.
        std::vector<double> lower = A.a;
        // The -1 marks entries the routine has to leave alone. They also differ from A, so a
        // factorization that read the wrong triangle would give a wrong L.
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) lower[size_t(i) * n + j] = -1;
        ASSERT_TRUE(choleskyFactor(lower.data(), n, false));
        std::vector<double> upper = A.a;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) upper[size_t(i) * n + j] = -1;
        ASSERT_TRUE(choleskyFactorChecked(upper.data(), n, true));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (j <= i) {
                    EXPECT_NEAR(lower[size_t(i) * n + j], L[size_t(i) * n + j], tol * maxAbs(L)) << i << "," << j;
                    // The upper form is the transpose of L, hence the swapped indices.
                    EXPECT_NEAR(upper[size_t(j) * n + i], L[size_t(i) * n + j], tol * maxAbs(L)) << i << "," << j;
                } else {
                    EXPECT_EQ(lower[size_t(i) * n + j], -1);
                    EXPECT_EQ(upper[size_t(j) * n + i], -1);
                }
            }

        const std::vector<double> b = all[cases.size() + c].a;
        std::vector<double> work = A.a, rhs = b, x(n);
        ASSERT_TRUE(solveCholesky(work.data(), rhs.data(), x.data(), n));
        EXPECT_LE(maxDifference(x, xRef), tol * maxAbs(xRef));
        // solveCholesky leaves the solution in rhs as well, so rhs is restored from b before the
        // next solve.
        EXPECT_EQ(rhs, x);
        rhs = b;
        // Reuses the factor from above, whose lower triangle still holds -1, so the substitution
        // must keep to the upper triangle.
        ASSERT_TRUE(choleskySolve(upper.data(), rhs.data(), n, true, x.data()));
        EXPECT_LE(maxDifference(x, xRef), tol * maxAbs(xRef));
    }
}

TEST(DenseCholesky, RejectsMatricesThatAreNotPositiveDefinite) {
    struct Case {
        std::vector<double> a;
        int n;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The finite 2 x 2 cases fail at the second pivot: 1 - 2 * 2 = -3 for the first, and 1 - 1 * 1
    // = 0 for the other, whose first factor row is 2, 1. NaN needs care in the pivot test: a check
    // for "pivot <= 0" would let it through, since comparisons with NaN are false.
    const Case bad[] = {{{0}, 1}, {{-1}, 1}, {{1, 2, 2, 1}, 2}, {{4, 2, 2, 1}, 2}, {{nan}, 1}, {{1, nan, nan, 5}, 2}};
    for (const Case& c : bad) {
        for (bool upper : {false, true}) {
            std::vector<double> a = c.a;
            EXPECT_FALSE(choleskyFactor(a.data(), c.n, upper)) << c.a[0] << " n=" << c.n << " upper=" << upper;
        }
        std::vector<double> a = c.a, b(c.n, 1), x(c.n);
        EXPECT_FALSE(solveCholesky(a.data(), b.data(), x.data(), c.n));
    }
    std::vector<double> four{4};
    ASSERT_TRUE(choleskyFactor(four.data(), 1, false));
    EXPECT_EQ(four[0], 2);

    double dummy = 1, b = 1, x = 0;
    // Empty systems are treated differently: factoring zero rows succeeds, while both solving
    // functions refuse n = 0. Null matrices and negative sizes are refused as well.
    EXPECT_FALSE(solveCholesky(&dummy, &b, &x, 0));
    EXPECT_FALSE(solveCholesky(nullptr, &b, &x, 1));
    EXPECT_FALSE(choleskyFactorChecked(nullptr, 1, false));
    EXPECT_FALSE(choleskyFactorChecked(&dummy, -1, false));
    EXPECT_TRUE(choleskyFactorChecked(&dummy, 0, false));
    // A zero on the factor's diagonal is refused before anything is written.
    const std::vector<double> factor{2, 0, 1, 0};
    std::vector<double> rhs{1, 1}, out{7, 7};
    EXPECT_FALSE(choleskySolve(factor.data(), rhs.data(), 2, false, out.data()));
    EXPECT_EQ(rhs, (std::vector<double>{1, 1}));
    EXPECT_EQ(out, (std::vector<double>{7, 7}));
    EXPECT_FALSE(choleskySolve(factor.data(), rhs.data(), 0, false, out.data()));
}

TEST(DenseGauss, SolutionsMatchNumpyAndTheParallelFormIsIdentical) {
    std::mt19937_64 rng(5);
    std::vector<Matrix> cases{randomMatrix(1, 1, rng, "1"), randomMatrix(8, 8, rng, "8"),
                              randomMatrix(50, 50, rng, "50"), randomMatrix(300, 300, rng, "300"), hilbert(10)};
    std::vector<Matrix> all = cases;
    for (const Matrix& A : cases) all.push_back(randomMatrix(A.n, 1, rng, "b"));
    const std::vector<double> ref = runPython(std::string(kUnpack) +
                                                  "ms = list(matrices())\n"
                                                  "half = len(ms) // 2\n"
                                                  "for A, b in zip(ms[:half], ms[half:]):\n"
                                                  "    out.extend(np.linalg.solve(A, b).ravel())\n"
                                                  "    out.append(np.linalg.cond(A))\n",
                                              pack(all));
    Cursor cursor{ref};
    // Remembered so that the thread count can be put back after each case; omp_set_num_threads
    // would otherwise affect later work too.
    const int threads = omp_get_max_threads();
    for (size_t c = 0; c < cases.size(); ++c) {
        const Matrix& A = cases[c];
        const int n = A.n;
        SCOPED_TRACE(A.name);
        const std::vector<double> xRef = cursor.take(n);
        const double tol = 100 * kEps * cursor.one();
        const std::vector<double> b = all[cases.size() + c].a;

        std::vector<double> a = A.a, x(n), lu = A.a, xLu(n);
        ASSERT_TRUE(solveGauss(a.data(), b.data(), x.data(), n));
        EXPECT_LE(maxDifference(x, xRef), tol * maxAbs(xRef));
        // Room for one int and one double per unknown, plus one byte for the shifted start.
        std::vector<unsigned char> work(size_t(n) * (sizeof(int) + sizeof(double)) + 1);
        ASSERT_TRUE(solveLu(lu.data(), b.data(), xLu.data(), n, work.data() + 1));  // deliberately misaligned
        EXPECT_LE(maxDifference(xLu, xRef), tol * maxAbs(xRef));

        // Equality is exact for both the solution and the eliminated matrix, so the way work is
        // split among threads must not change the result of any operation.
        for (int t : {1, threads}) {
            omp_set_num_threads(t);
            std::vector<double> ap = A.a, xp(n);
            ASSERT_TRUE(solveGaussParallel(ap.data(), b.data(), xp.data(), n));
            EXPECT_EQ(xp, x) << t << " threads";
            EXPECT_EQ(ap, a) << t << " threads";
        }
        omp_set_num_threads(threads);
    }
}

TEST(DenseGauss, SingularSystemsAreReported) {
    // Each matrix is singular for numpy as well; the unknown of an all-zero column comes back as 0.
    const std::vector<Matrix> cases = [] {
        Matrix repeated(3, 3, "repeated row");
        repeated.a = {1, 2, 3, 4, 5, 6, 1, 2, 3};
        Matrix zeroColumn(3, 3, "zero column");
        zeroColumn.a = {1, 0, 2, 3, 0, 1, 4, 0, 7};
        Matrix zero(2, 2, "zero");
        return std::vector<Matrix>{repeated, zeroColumn, zero};
    }();
    const std::vector<double> ref = runPython(std::string(kUnpack) +
                                                  "for A in matrices():\n"
                                                  "    try:\n"
                                                  "        np.linalg.solve(A, np.ones(A.shape[0]))\n"
                                                  "        out.append(0)\n"
                                                  "    except np.linalg.LinAlgError:\n"
                                                  "        out.append(1)\n",
                                              pack(cases));
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        EXPECT_EQ(ref[c], 1) << "numpy should find it singular too";
        const int n = cases[c].n;
        const std::vector<double> b(n, 1.0);
        std::vector<double> a = cases[c].a, x(n, 9);
        EXPECT_FALSE(solveGauss(a.data(), b.data(), x.data(), n));
        // Case 1 is the matrix with the zero column. The solver fills x even though it returns
        // false, so the initial 9 must be gone.
        if (c == 1) {
            EXPECT_EQ(x[1], 0);
        }
        a = cases[c].a;
        EXPECT_FALSE(solveGaussParallel(a.data(), b.data(), x.data(), n));
        a = cases[c].a;
        std::vector<unsigned char> work(size_t(n) * 12);
        EXPECT_FALSE(solveLu(a.data(), b.data(), x.data(), n, work.data()));
    }

    // Equal magnitudes: the lower row is the pivot, which decides what the singular system gives back.
    std::vector<double> a{1, 0, 1, 0};
    const std::vector<double> b{3, 5};
    std::vector<double> x(2);
    EXPECT_FALSE(solveGauss(a.data(), b.data(), x.data(), 2));
    // With row 1 as pivot x[0] is 5, and column 1 has no pivot, so x[1] is set to 0. Pivoting on
    // row 0 would have given 3.
    EXPECT_EQ(x, (std::vector<double>{5, 0}));

    double one = 1;
    // Here an empty system counts as solved, unlike in the Cholesky solvers.
    EXPECT_TRUE(solveGauss(&one, &one, &one, 0));
    EXPECT_FALSE(solveGauss(nullptr, &one, &one, 1));
    const std::vector<double> zeroRow{1, 2, 0, 0};
    std::vector<double> lu = zeroRow;
    std::vector<unsigned char> work(24);
    EXPECT_FALSE(solveLu(lu.data(), b.data(), x.data(), 2, work.data()));
}

// Elimination of these matrices leaves a pivot of rounding size, not an exact zero: numpy's rank says they
// are singular, so no solver may report a solution (which would be of order 1e15). An ill-conditioned but
// regular matrix (Hilbert, condition about 1e10) still solves.
TEST(DenseGauss, RoundingSizePivotsAreSingular) {
    const std::vector<Matrix> cases = [] {
        Matrix counting(3, 3, "counting");
        // The third row is twice the second minus the first, so the rank is 2.
        counting.a = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        Matrix scaled(3, 3, "scaled counting");
        // The entries are 1e-8 times smaller, so the test for a negligible pivot has to work at
        // this scale too.
        scaled.a = {1e-8, 2e-8, 3e-8, 4e-8, 5e-8, 6e-8, 7e-8, 8e-8, 9e-8};
        Matrix gram(3, 3, "semi-definite");  // B^T B with B = counting
        gram.a = {66, 78, 90, 78, 93, 108, 90, 108, 126};
        return std::vector<Matrix>{counting, scaled, gram};
    }();
    const std::vector<double> rank = runPython(std::string(kUnpack) +
                                                   "for A in matrices():\n"
                                                   "    out.append(np.linalg.matrix_rank(A))\n",
                                               pack(cases));
    ASSERT_EQ(rank.size(), cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        EXPECT_LT(rank[c], 3);
        const std::vector<double> b{1, 2, 4};
        std::vector<double> a = cases[c].a, x(3), rhs = b;
        EXPECT_FALSE(solveGauss(a.data(), b.data(), x.data(), 3));
        a = cases[c].a;
        EXPECT_FALSE(solveGaussParallel(a.data(), b.data(), x.data(), 3));
        a = cases[c].a;
        std::vector<unsigned char> work(3 * 12);
        EXPECT_FALSE(solveLu(a.data(), b.data(), x.data(), 3, work.data()));
        // Cholesky needs symmetric input, and only the third matrix is symmetric.
        if (c == 2) {
            a = cases[c].a;
            EXPECT_FALSE(solveCholesky(a.data(), rhs.data(), x.data(), 3));
        }
    }

    const int n = 8;
    std::vector<double> hilbert(n * n), b(n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            hilbert[i * n + j] = 1.0 / (i + j + 1);
            // b[i] is the sum of row i, so the exact solution is a vector of ones. With a
            // condition number near 1e10 an error of about 1e10 * 2.2e-16 = 2.2e-6 is to be
            // expected, which fits within 1e-5.
            b[i] += hilbert[i * n + j];
        }
    std::vector<double> a = hilbert, x(n), rhs = b;
    std::vector<unsigned char> work(n * 12);
    ASSERT_TRUE(solveGauss(a.data(), b.data(), x.data(), n));
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
    a = hilbert;
    ASSERT_TRUE(solveGaussParallel(a.data(), b.data(), x.data(), n));
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
    a = hilbert;
    ASSERT_TRUE(solveLu(a.data(), b.data(), x.data(), n, work.data()));
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
    a = hilbert;
    ASSERT_TRUE(solveCholesky(a.data(), rhs.data(), x.data(), n));
    for (double v : x) EXPECT_NEAR(v, 1.0, 1e-5);
}

TEST(DenseKernels, HypotenuseAvoidsOverflow) {
    struct Case {
        double a, b, expected;
    };
    // Squaring 1e300 directly would overflow to infinity and squaring 1e-300 would vanish to 0, so
    // the last two cases need a scaled computation. Signs must not matter.
    const Case cases[] = {{0, 0, 0},       {3, 4, 5},       {-3, 4, 5},       {4, -3, 5},
                          {0, -2, 2},      {-2, 0, 2},      {1e300, 1e300, 1e300 * std::sqrt(2.0)},
                          {1e-300, 1e-300, 1e-300 * std::sqrt(2.0)}};
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(hypotenuse(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(DenseKernels, RowHelpers) {
    // dx = 0 adds one vector, scaled per row, into every row of y.
    const std::vector<double> x{1, 2, 3, 4, 5};
    const std::vector<double> a{2, -1};
    std::vector<double> y(12, 1.0);
    // Row 0 becomes 1 + 2 * x and row 1 becomes 1 - x. Rows of y are 6 apart with 5 entries in
    // use, so the sixth entry of both stays 1.
    matrixAxpyRows(2, 5, x.data(), 0, a.data(), y.data(), 6);
    EXPECT_EQ(y, (std::vector<double>{3, 5, 7, 9, 11, 1, 0, -1, -2, -3, -4, 1}));

    // Row 0 is left alone, the entry before each later row is overwritten.
    std::vector<double> rows{10, 1, 2, 99, 0, 1, 99, 1, 1};
    // The vector (1, 2) is row 0 itself, so changing row 0 would spoil the later updates. Rows 1
    // and 2 gain s times the vector, as in (0, 1) + 1 * (1, 2) = (1, 3). The entry before them
    // becomes s times the 10 in front of the vector: 10 and 15.
    householderUpdateRows(3, 2, rows.data() + 1, 3, rows.data() + 1, 0.5);
    // Row 1: s = 0.5 * (1*0 + 2*1) = 1; row 2: s = 0.5 * (1 + 2) = 1.5.
    EXPECT_EQ(rows, (std::vector<double>{10, 1, 2, 10, 1, 3, 15, 2.5, 4}));
}
