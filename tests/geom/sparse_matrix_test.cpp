/*
 * Tests a matrix stored as rows of value and column index, along with the solvers and the
 * least-squares builder that use it. Dense copies, a Python reader and scipy give independent
 * answers for products, the binary form and the solutions. spdMatrix supplies symmetric positive
 * definite systems from a seed, so that both Cholesky and conjugate gradients apply. Two call
 * orders matter: a CholmodSolver is factorized before it solves, and a least-squares problem gets
 * its values and fixed flags, then prepare, then its equations, then solve.
 */
#include "geom/sparse_least_squares.h"
#include "geom/sparse_matrix.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

namespace {

using geom::SparseEntry;
using geom::SparseMatrix;

// A random sparse SPD matrix of order n: a Laplacian-like pattern plus a dominant diagonal, rows unsorted.
SparseMatrix spdMatrix(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    // n must be at least 1, because n - 1 wraps around for zero.
    std::uniform_int_distribution<size_t> pick(0, n - 1);
    SparseMatrix A(n, n);
    for (size_t k = 0; k < 3 * n; ++k) {
        const size_t i = pick(random), j = pick(random);
        if (i == j) continue;
        const double w = u(random);
        // The four additions contribute w * (xi - xj)^2 to the quadratic form, which is never
        // negative. They rely on add summing into an entry that already exists.
        A.add(i, j, -w);
        A.add(j, i, -w);
        A.add(i, i, w);
        A.add(j, j, w);
    }
    // The pairs alone give rows that sum to zero and so a singular matrix. Adding at least 0.6 to
    // each diagonal entry lifts every eigenvalue to 0.6 or more.
    for (size_t i = 0; i < n; ++i) A.add(i, i, 0.5 + u(random));
    // Reverse the rows so that they reach CHOLMOD out of order unless the solver sorts them.
    for (size_t i = 0; i < n; ++i) std::reverse(A.row(i).entries.begin(), A.row(i).entries.end());
    return A;
}

std::vector<double> dense(const SparseMatrix& A) {
    std::vector<double> d(A.rows() * A.cols(), 0.0);
    // Summing, not assigning, keeps the dense copy right for rows that repeat a column.
    for (size_t i = 0; i < A.rows(); ++i)
        for (const SparseEntry& e : A.row(i).entries) d[i * A.cols() + e.index] += e.value;
    return d;
}

TEST(SparseMatrix, ProductsAndEntries) {
    SparseMatrix A(2, 3);
    // Adding zero where nothing is stored creates no entry, but an entry that cancels to zero, as
    // below, stays stored.
    A.add(0, 2, 0.0);
    EXPECT_EQ(A.nonZeros(), 0u);
    A.add(0, 2, 2.0);
    A.add(0, 2, -2.0);
    ASSERT_EQ(A.nonZeros(), 1u);
    EXPECT_EQ(A.row(0).entries[0].value, 0.0);
    A.add(1, 0, 3.0);
    A.add(0, 1, 1.5);
    // Row 5 is outside the two rows: the call must return quietly and leave the shape alone, so
    // the transpose still has 3 rows.
    A.add(5, 0, 1.0);
    SparseMatrix T;
    A.transposed(T);
    EXPECT_EQ(T.rows(), 3u);
    EXPECT_EQ(T.row(1).entries.size(), 1u);
    EXPECT_EQ(T.row(0).entries[0].index, 1u);

    // A^T A against the dense product; a column of A without entries gives an empty row.
    SparseMatrix B(3, 4);
    B.add(0, 0, 1.0);
    B.add(0, 2, 2.0);
    B.add(1, 2, -1.0);
    B.add(2, 0, 4.0);
    B.add(2, 2, 0.5);
    SparseMatrix Bt, N;
    B.transposed(Bt);
    // The product is called on the transpose with B as argument. N(0,0) = 1 + 16 = 17, N(0,2) = 2
    // + 2 = 4, and columns 1 and 3 of B are empty.
    Bt.multiplySquare(B, N);
    const std::vector<double> b = dense(B), n = dense(N);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) {
            double s = 0.0;
            for (size_t k = 0; k < 3; ++k) s += b[k * 4 + i] * b[k * 4 + j];
            EXPECT_DOUBLE_EQ(n[i * 4 + j], s);
        }
    EXPECT_TRUE(N.row(1).entries.empty());

    // The upper triangle alone multiplies like the full symmetric matrix; a repeated column is summed.
    SparseMatrix full = spdMatrix(6, 2), upper(6, 6);
    for (size_t i = 0; i < 6; ++i)
        for (const SparseEntry& e : full.row(i).entries)
            if (e.index >= i) upper.add(i, e.index, e.value);
    const std::vector<double> x{1, -2, 3, 0.5, 4, -1};
    std::vector<double> y1, y2;
    full.multiply(x, y1);
    upper.multiplySymmetric(x, y2);
    // The two products add their terms in different orders, so they agree only up to rounding.
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(y1[i], y2[i], 1e-12);
    const SparseEntry twice[2] = {{1.0, 1}, {2.0, 1}};
    SparseMatrix R(1, 2);
    R.setRow(0, twice, 2);
    EXPECT_EQ(R.row(0).count(), 2u);
    R.multiply({0.0, 1.0}, y1);
    EXPECT_EQ(y1[0], 3.0);
    // The matrix has one row, so row 1 is refused with false.
    EXPECT_FALSE(R.setRow(1, twice, 2));
}

TEST(SparseMatrix, BinaryFormReadsBackAndIsReadByPythonStruct) {
    SparseMatrix A = spdMatrix(7, 5);
    std::ostringstream out;
    ASSERT_TRUE(A.write(out));
    std::istringstream in(out.str());
    SparseMatrix B;
    ASSERT_TRUE(B.read(in));
    ASSERT_EQ(B.rows(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        ASSERT_EQ(B.row(i).count(), A.row(i).count());
        // Order and values must match exactly: the stream holds entries in stored order, here
        // unsorted, with each value as a full double.
        for (size_t k = 0; k < A.row(i).count(); ++k) {
            EXPECT_EQ(B.row(i).entries[k].index, A.row(i).entries[k].index);
            EXPECT_EQ(B.row(i).entries[k].value, A.row(i).entries[k].value);
        }
    }

    testing_support::TempDir dir;
    testing_support::writeFileBytes(dir.file("m.bin"), out.str());
    // The layout is two int32 for rows and columns, then for each row an int32 count and 12-byte
    // entries of int32 column and double value, without padding. The weights (r + 1) * (c + 1)
    // make a misplaced entry change the total, and the final assert rejects leftover bytes through
    // the exit code.
    testing_support::writeFileBytes(dir.file("read.py"), R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
rows, cols = struct.unpack_from('<ii', b, 0)
o = 8
total = 0.0
count = 0
for r in range(rows):
    (n,) = struct.unpack_from('<i', b, o); o += 4
    for k in range(n):
        c, v = struct.unpack_from('<id', b, o); o += 12
        total += (r + 1) * (c + 1) * v
        count += 1
assert o == len(b)
print(rows, cols, count, repr(total))
)");
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dir.file("read.py") + " " + dir.file("m.bin"));
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream fields(result.output);
    size_t rows = 0, cols = 0, count = 0;
    double total = 0.0;
    fields >> rows >> cols >> count >> total;
    double expected = 0.0;
    for (size_t i = 0; i < 7; ++i)
        for (const SparseEntry& e : A.row(i).entries) expected += double(i + 1) * double(e.index + 1) * e.value;
    EXPECT_EQ(rows, 7u);
    EXPECT_EQ(cols, 7u);
    EXPECT_EQ(count, A.nonZeros());
    EXPECT_NEAR(total, expected, 1e-12 * std::fabs(expected));
}

TEST(SparseMatrix, DamagedStreamsAreRefusedBeforeAllocating) {
    // Puts all integers before all doubles, so it can spell out at most one complete entry: {1, 2,
    // 1, 2} and one double mean 1 row, 2 columns, 1 entry, in column 2.
    auto stream = [](std::initializer_list<int32_t> ints, int doubles) {
        std::string bytes;
        for (int32_t v : ints) bytes.append(reinterpret_cast<const char*>(&v), 4);
        for (int i = 0; i < doubles; ++i) {
            const double d = 1.0;
            bytes.append(reinterpret_cast<const char*>(&d), 8);
        }
        return bytes;
    };
    // In the oversized cases the header promises far more than follows: a billion rows need at
    // least 4 bytes each, and a million entries need 12 MB where one entry is present. The
    // two-byte case passes its length because a zero byte would end the literal.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"column out of range", stream({1, 2, 1, 2}, 1)},
        {"negative column", stream({1, 2, 1, -1}, 1)},
        {"negative count", stream({2, 2, -1, 0}, 0)},
        {"negative rows", stream({-5, 2}, 0)},
        {"negative cols", stream({1, -2, 0}, 0)},
        {"rows past the end", stream({1000000000, 1000000000}, 0)},
        {"entries past the end", stream({1, 4, 1000000, 0}, 1)},
        {"short header", std::string("\x01\x00", 2)},
    };
    for (const auto& c : cases) {
        // The target already holds data, which shows that a refused stream does not replace the
        // previous contents.
        SparseMatrix m(1, 1);
        m.add(0, 0, 9.0);
        std::istringstream in(c.bytes);
        EXPECT_THROW(m.read(in), std::runtime_error) << c.what;
        EXPECT_EQ(m.rows(), 1u) << c.what;
        EXPECT_EQ(m.row(0).entries[0].value, 9.0) << c.what;
    }
}

TEST(SparseSolvers, AgreeWithScipy) {
    const size_t n = 40;
    SparseMatrix A = spdMatrix(n, 9);
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::sin(double(i));
    std::vector<double> xc(n, 0.0), xg(n, 0.0);
    ASSERT_TRUE(A.solveCholesky(xc, b, false));
    // The 0 ahead of the empty start vector does not mean zero steps; the result still has to
    // match scipy to 1e-9.
    A.solve_cg(xg, b, 0, {}, 1e-13);
    std::vector<double> data = dense(A);
    // Matrix and right-hand side travel as one flat array, 1600 numbers and then 40. The script
    // splits it at n * n with its own n, which must equal the one here.
    data.insert(data.end(), b.begin(), b.end());
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.linalg import spsolve, cg
n = 40
A = csr_matrix(np.array(data[:n * n]).reshape(n, n)); b = np.array(data[n * n:])
out.extend(spsolve(A, b))
x, info = cg(A, b, tol=1e-13, atol=0.0, maxiter=1000)
out.extend(x)
)",
                                                               data);
    // The script returns the direct solution first and the conjugate gradient one after it, hence
    // the offset n below.
    ASSERT_EQ(ref.size(), 2 * n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(xc[i], ref[i], 1e-10);
        EXPECT_NEAR(xg[i], ref[n + i], 1e-9);
    }
}

TEST(SparseSolvers, ConjugateGradientCases) {
    SparseMatrix A(2, 2);
    A.add(0, 0, 4.0);
    A.add(0, 1, 1.0);
    A.add(1, 0, 1.0);
    A.add(1, 1, 3.0);
    std::vector<double> x(2, 0.0);
    // The determinant is 4*3 - 1*1 = 11, so x = ((3 - 2) / 11, (8 - 1) / 11). For order 2, two
    // conjugate gradient steps are enough in exact arithmetic.
    A.solve_cg(x, {1.0, 2.0}, 2, {}, 1e-10);
    EXPECT_NEAR(x[0], 1.0 / 11, 1e-14);
    EXPECT_NEAR(x[1], 7.0 / 11, 1e-14);
    // A start that already solves the system, and b = 0: no division by p.q = 0.
    std::vector<double> y(2, 0.0);
    A.solve_cg(y, {1.0, 2.0}, 0, {1.0 / 11, 7.0 / 11}, 0.0);
    EXPECT_NEAR(y[0], 1.0 / 11, 1e-15);
    // The old contents of 5 must not leak into the result when no start vector is given.
    std::vector<double> z(2, 5.0);
    A.solve_cg(z, {0.0, 0.0}, 0, {}, 1e-10);
    EXPECT_EQ(z, (std::vector<double>{0.0, 0.0}));
    // A start vector of length 1 does not fit order 2 and throws.
    EXPECT_THROW(A.solve_cg(z, {0.0, 0.0}, 0, {1.0}, 1e-10), std::runtime_error);
}

TEST(SparseSolvers, FailuresLeaveTheSolutionAlone) {
    // The eigenvalues are 1 + 3 = 4 and 1 - 3 = -2, so no Cholesky factor exists.
    SparseMatrix indefinite(2, 2);
    indefinite.add(0, 0, 1.0);
    indefinite.add(0, 1, 3.0);
    indefinite.add(1, 0, 3.0);
    indefinite.add(1, 1, 1.0);
    std::vector<double> x{7.0, 7.0};
    EXPECT_FALSE(indefinite.solveCholesky(x, {1.0, 1.0}, false));
    EXPECT_EQ(x, (std::vector<double>{7.0, 7.0}));
    SparseMatrix notFinite(1, 1);
    notFinite.add(0, 0, NAN);
    EXPECT_FALSE(notFinite.solveCholesky(x, {1.0}, false));
    EXPECT_FALSE(SparseMatrix(2, 3).solveCholesky(x, {1.0, 1.0}, false));
    SparseMatrix A = spdMatrix(5, 1);
    geom::CholmodSolver solver(A);
    // Without a prior factorize, solve reports false.
    EXPECT_FALSE(solver.solve(x, std::vector<double>(5, 1.0)));
}

TEST(SparseSolvers, OneFactorisationSolvedFromManyThreads) {
    const size_t n = 300;
    SparseMatrix A = spdMatrix(n, 21);
    geom::CholmodSolver solver(A);
    ASSERT_TRUE(solver.factorize());
    std::vector<double> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = std::cos(0.1 * double(i));
    std::vector<double> reference(n);
    ASSERT_TRUE(solver.solve(reference, b));
    // Every result is allocated beforehand and each iteration writes just its own slot; the factor
    // and b are shared by all threads.
    std::vector<std::vector<double>> results(64, std::vector<double>(n));
    // int and not bool: vector<bool> packs neighbours into one word, and concurrent writes to them
    // would race.
    std::vector<int> ok(64, 0);
#pragma omp parallel for num_threads(8) schedule(dynamic, 1)
    for (int k = 0; k < 64; ++k) ok[k] = solver.solve(results[k], b);
    for (int k = 0; k < 64; ++k) {
        EXPECT_TRUE(ok[k]);
        // Bitwise equality: each solve must do the same arithmetic on the same factor, whichever
        // thread runs it.
        EXPECT_EQ(results[k], reference) << k;
    }
}

TEST(SparseLeastSquares, FixedVariablesMoveToTheRightHandSide) {
    // The arguments are the number of equations and the number of variables.
    geom::SparseLeastSquares problem(2, 2);
    problem.records[1].value = 3.0;
    problem.records[1].fixed = true;
    problem.prepare();
    SparseEntry sum[2] = {{1.0, 0}, {1.0, 1}};
    problem.addEquation(sum, 2, 5.0);
    SparseEntry difference[2] = {{1.0, 0}, {-1.0, 1}};
    problem.addEquation(difference, 2, 0.0);
    // With variable 1 fixed at 3, x0 + x1 = 5 becomes x0 = 2, and x0 - x1 = 0 becomes x0 = 3. The
    // least-squares answer is the mean, 2.5.
    EXPECT_EQ(problem.b, (std::vector<double>{2.0, 3.0}));
    ASSERT_TRUE(problem.solve());
    EXPECT_NEAR(problem.records[0].value, 2.5, 1e-14);
    EXPECT_EQ(problem.records[1].value, 3.0);
    SparseEntry extra[1] = {{1.0, 0}};
    // Both announced equations are used up, so a third one throws.
    EXPECT_THROW(problem.addEquation(extra, 1, 1.0), std::out_of_range);

    // A free variable in no equation leaves the normal matrix singular: false, values kept.
    geom::SparseLeastSquares loose(1, 2);
    loose.records[0].value = 4.0;
    loose.records[1].value = -1.0;
    loose.prepare();
    SparseEntry only[1] = {{2.0, 0}};
    // The normal matrix is [[4, 0], [0, 0]]. Variable 0 alone would come out as 1, yet it keeps 4
    // because the solve fails as a whole.
    loose.addEquation(only, 1, 2.0);
    EXPECT_FALSE(loose.solve());
    EXPECT_EQ(loose.records[0].value, 4.0);
    EXPECT_EQ(loose.records[1].value, -1.0);
}

}  // namespace
