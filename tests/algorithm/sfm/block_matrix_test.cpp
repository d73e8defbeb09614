/*
 * Tests block-structured linear algebra from the bottom up: views and containers, small dense
 * kernels, then the CHOLMOD-backed solve and selected inverse. testMatrix builds one random system
 * twice, as a dense symmetric array and as a BlockSparseMatrix with junk below the diagonal.
 * Sparse results are compared with NumPy run on the dense copy, so a value read from the lower
 * triangle would show up as a mismatch. The other solver tests pin down which inputs throw and
 * which merely return false.
 */
#include "algorithm/sfm/block_kernels.h"
#include "algorithm/sfm/block_matrix.h"
#include "algorithm/sfm/cholmod_front_end.h"
#include "core/exceptions.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <random>

namespace {

TEST(BlockMatrix, ViewsAndContainers) {
    // Null data is accepted as long as the view has no elements; 0 x 5 qualifies, 2 x 3 does not.
    EXPECT_NO_THROW(MatrixRef(0, 5, nullptr));
    EXPECT_THROW(
        {
            try {
                MatrixRef(2, 3, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "MatrixRef: null data");
                // Rethrown so that the outer EXPECT_THROW still sees the exception type after the
                // text has been checked.
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(VectorRef(0, nullptr));
    EXPECT_THROW(VectorRef(1, nullptr), std::runtime_error);

    BlockVector v;
    v.resize({});
    EXPECT_EQ(v.length, 0u);
    EXPECT_EQ(v.data, nullptr);
    // Even with no blocks the offsets keep their leading zero, so there is one more offset than
    // there are blocks.
    EXPECT_EQ(v.offsets, std::vector<uint64_t>{0});
    v.resize({2, 0, 3});
    EXPECT_EQ(v.block(2).size, 3u);
    EXPECT_EQ(v.block(1).size, 0u);
    EXPECT_THROW(v.block(3), assertion_error);

    BlockSparseMatrix S;
    // Stored blocks are numbered row by row: (0,0) is 0, (0,2) is 1 and (2,2) is 2.
    S.build({2, 0, 3}, {2, 0, 3}, {1, 0, 1, 0, 0, 0, 0, 0, 1});
    uint64_t position = 0;
    EXPECT_EQ(S.block(0, 2, &position).rows, 2u);
    EXPECT_EQ(position, 1u);
    // An absent block of a group without parameters is an empty view; of a real size it has no data.
    const MatrixRef empty = S.block(1, 1, &position);
    EXPECT_EQ(position, BlockSparseMatrix::kNoPosition);
    EXPECT_EQ(empty.data, nullptr);
    // Block (2,0) is absent but would be 3 x 2, so making a view of it runs into the null data
    // check.
    EXPECT_THROW(S.block(2, 0), std::runtime_error);
    BlockSparseMatrix none;
    none.build({1, 1}, {1, 1}, {0, 0, 0, 0});
    EXPECT_EQ(none.rowPointers, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_TRUE(none.values.empty());
}

TEST(BlockKernels, ProductsCheckTheirShapes) {
    std::vector<double> a(12), b(6), y(18, 0.0);
    for (size_t i = 0; i < a.size(); ++i) a[i] = double(i + 1);
    for (size_t i = 0; i < b.size(); ++i) b[i] = double(i) - 2.5;
    // y starts at zero, so the added product can be compared directly; y[0] is 1 * -2.5 + 2 * -1.5
    // = -5.5.
    matrix_add_ABt(MatrixRef(6, 3, y.data()), MatrixRef(6, 2, a.data()), MatrixRef(3, 2, b.data()));
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(y[3 * r + c], a[2 * r] * b[2 * c] + a[2 * r + 1] * b[2 * c + 1]);
    const std::vector<double> before = y;
    try {
        // 3 x 6 has the same 18 elements as 6 x 3, so only a check of the shape, not of the size,
        // catches this. It has to come before the first write, since y must stay unchanged.
        matrix_add_ABt(MatrixRef(3, 6, y.data()), MatrixRef(6, 2, a.data()), MatrixRef(3, 2, b.data()));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "matrix_add_ABt: wrong dimensions");
    }
    EXPECT_EQ(y, before);
    double x[2] = {1, 2}, z[6] = {};
    EXPECT_THROW(vector_add_Ab(VectorRef(6, z), MatrixRef(2, 6, a.data()), VectorRef(2, x)), std::runtime_error);
}

TEST(BlockKernels, InversionFallsBackToATruncatedPseudoInverse) {
    // The ratio of largest to smallest diagonal entry is 1e12, above the limit of 1e10. The weak
    // direction therefore gets 0 instead of 1e12, and false reports that the result is not a full
    // inverse.
    double d[9] = {1, 0, 0, 0, 1e-12, 0, 0, 0, 1};
    EXPECT_FALSE(matrix_invert(MatrixRef(3, 3, d), 1e10));
    const double expected[9] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(d[i], expected[i], 1e-12) << i;

    double zero[4] = {0, 0, 0, 0};
    int dropped = 0;
    // Nothing in a zero matrix is worth keeping: both directions are dropped and counted, and the
    // result is zero rather than infinite.
    matrix_invert(MatrixRef(2, 2, zero), 1e10, &dropped);
    for (double e : zero) EXPECT_EQ(e, 0.0);
    EXPECT_EQ(dropped, 2);

    double m[4] = {4, 1, 1, 3};
    EXPECT_TRUE(matrix_invert(MatrixRef(2, 2, m), 1e10));
    // The determinant is 4 * 3 - 1 * 1 = 11, so the inverse is {3, -1, -1, 4} / 11.
    EXPECT_NEAR(m[0], 3.0 / 11, 1e-15);
    EXPECT_NEAR(m[1], -1.0 / 11, 1e-15);

    double big[25] = {};
    try {
        matrix_invert(MatrixRef(5, 5, big), 1e10);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "matrix_invert: wrong dimensions");
    }
}

// A random symmetric positive definite matrix in blocks of 3, 2, 4, 1 with the coupling of a chain plus one long
// link, stored as its upper block triangle; also below the diagonal, which must not matter.
BlockSparseMatrix testMatrix(std::vector<double>& dense, uint64_t& n) {
    const std::vector<uint64_t> sizes{3, 2, 4, 1};
    const std::vector<uint8_t> mask{1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1};
    n = 10;
    std::vector<uint64_t> start{0, 3, 5, 9, 10};
    std::mt19937 random(4);
    std::uniform_real_distribution<double> u(-1, 1);
    dense.assign(n * n, 0.0);
    for (int I = 0; I < 4; ++I)
        for (int J = I; J < 4; ++J) {
            if (!mask[4 * I + J]) continue;
            for (uint64_t a = start[I]; a < start[I + 1]; ++a)
                for (uint64_t b = start[J]; b < start[J + 1]; ++b) {
                    if (I == J && b < a) continue;
                    const double value = u(random);
                    dense[a * n + b] = dense[b * n + a] = value;
                }
        }
    // Replaces the diagonal drawn above with values from 5 to 7, against off-diagonal ones within
    // 1. This must happen before the blocks are copied from dense.
    for (uint64_t i = 0; i < n; ++i) dense[i * n + i] = 6.0 + u(random);
    std::vector<uint8_t> stored = mask;
    stored[4 * 2 + 1] = 1;  // a block below the diagonal, filled with rubbish
    BlockSparseMatrix S;
    S.build(sizes, sizes, stored);
    for (uint64_t I = 0; I < 4; ++I)
        for (uint64_t J = 0; J < 4; ++J) {
            if (!stored[4 * I + J]) continue;
            const MatrixRef block = S.block(I, J);
            // The view writes straight into the values of S. Blocks below the diagonal get 1e6 and
            // the lower half of diagonal blocks -7, so a solver that reads either gives a clearly
            // wrong answer.
            for (uint64_t a = 0; a < block.rows; ++a)
                for (uint64_t b = 0; b < block.cols; ++b)
                    block(a, b) = J < I ? 1e6 : (I == J && b < a ? -7.0 : dense[(start[I] + a) * n + start[J] + b]);
        }
    return S;
}

TEST(CholmodFrontEnd, SolvesAndInvertsSelectedBlocksLikeNumpy) {
    std::vector<double> dense;
    uint64_t n = 0;
    const BlockSparseMatrix S = testMatrix(dense, n);
    std::vector<double> b(n), x(n, 0.0);
    for (uint64_t i = 0; i < n; ++i) b[i] = double(i) - 3.0;
    CholmodContext context;
    startCholmodContext(context);
    ASSERT_TRUE(solveSparseCholesky(context, S, b.data(), x.data(), true));
    finishCholmodContext(context);

    // The coupled blocks of A's own partition, and the diagonal of another partition of the same unknowns.
    BlockSparseMatrix P;
    P.build({3, 2, 4, 1}, {3, 2, 4, 1}, {1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1});
    CholmodContext inverse;
    ASSERT_TRUE(sparseInverseBlocks(inverse, S, P, true));
    BlockSparseMatrix halves;
    // The split at unknown 5 falls on a block boundary of S (3 + 2), and each half joins two
    // groups that S couples. The requested entries thus lie within the pattern of the factor.
    halves.build({5, 5}, {5, 5}, {1, 0, 0, 1});
    ASSERT_TRUE(sparseInverseBlocks(inverse, S, halves, true));

    std::vector<double> data = dense;
    // The script sees the matrix in data[0..99] and the right-hand side in data[100..109]. It
    // returns 10 solution values followed by the 100 of the inverse.
    data.insert(data.end(), b.begin(), b.end());
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
A = np.array(data[:100]).reshape(10, 10)
out.extend(np.linalg.solve(A, np.array(data[100:110])))
out.extend(np.linalg.inv(A).ravel())
)",
                                                               data);
    ASSERT_EQ(ref.size(), 110u);
    for (uint64_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12);
    const double* inv = ref.data() + 10;
    // Visits only the stored blocks of M and finds their place in the full inverse through running
    // sums of the row sizes, which serve for columns too because both partitions are equal. Block
    // (1,1) of the halves starts at inv[55].
    auto compare = [&](const BlockSparseMatrix& M) {
        std::vector<uint64_t> start{0};
        for (uint64_t s : M.rowSizes) start.push_back(start.back() + s);
        for (uint64_t I = 0; I < M.blockRowCount(); ++I)
            for (uint64_t k = M.rowPointers[I]; k < M.rowPointers[I + 1]; ++k) {
                const uint64_t J = M.columnIndices[k];
                const MatrixRef block = M.block(I, J);
                for (uint64_t a = 0; a < block.rows; ++a)
                    for (uint64_t c = 0; c < block.cols; ++c)
                        EXPECT_NEAR(block(a, c), inv[(start[I] + a) * 10 + start[J] + c], 1e-12);
            }
    };
    compare(P);
    compare(halves);
}

TEST(CholmodFrontEnd, FailuresAndRefusals) {
    // Not positive definite: false, x untouched.
    BlockSparseMatrix S;
    S.build({2}, {2}, {1});
    // Read from its upper triangle this is {1, 3, 3, 1}, with determinant 1 - 9 = -8.
    S.values = {1.0, 3.0, 0.0, 1.0};
    std::vector<double> b{1.0, 1.0}, x{-5.0, -5.0};
    CholmodContext context;
    EXPECT_FALSE(solveSparseCholesky(context, S, b.data(), x.data(), true));
    EXPECT_EQ(x, (std::vector<double>{-5.0, -5.0}));
    // With the last argument false, the same system raises an exception instead of returning
    // false.
    EXPECT_THROW(solveSparseCholesky(context, S, b.data(), x.data(), false), std::runtime_error);
    // A value that is not finite is a failed factorisation, not an exception.
    S.values = {2.0, NAN, 0.0, 2.0};
    EXPECT_FALSE(solveSparseCholesky(context, S, b.data(), x.data(), true));
    // Sizes that do not add up, and a non-square diagonal block.
    BlockSparseMatrix odd;
    odd.build({2}, {3}, {1});
    EXPECT_THROW(solveSparseCholesky(context, odd, b.data(), x.data(), true), std::runtime_error);
    BlockSparseMatrix skew;
    // Rows and columns both add up to 3, but the first diagonal block is 2 x 1, so comparing
    // totals is not enough. As b and x hold only two values, the refusal must come before they are
    // used.
    skew.build({2, 1}, {1, 2}, {1, 1, 0, 1});
    try {
        solveSparseCholesky(context, skew, b.data(), x.data(), true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid input");
    }

    // A request outside the pattern of the factor is refused rather than answered with zero.
    BlockSparseMatrix chain;
    // Unknown 2 is coupled to neither of the others, so elimination creates no entry (0,2) in the
    // factor, and that is the one requested below.
    chain.build({1, 1, 1}, {1, 1, 1}, {1, 1, 0, 0, 1, 0, 0, 0, 1});
    chain.values = {4.0, 1.0, 4.0, 4.0};
    BlockSparseMatrix far;
    far.build({1, 1, 1}, {1, 1, 1}, {0, 0, 1, 0, 0, 0, 0, 0, 0});
    CholmodContext inverse;
    EXPECT_THROW(sparseInverseBlocks(inverse, chain, far, true), std::runtime_error);
}

TEST(CholmodFrontEnd, StatusesBecomeExceptions) {
    CholmodContext context;
    startCholmodContext(context);
    // Turns the outcome into text: the message of a runtime_error, a fixed word for bad_alloc,
    // whose own text depends on the standard library, and an empty string if nothing is thrown.
    auto message = [&](int status) -> std::string {
        try {
            checkCholmodStatus(context, status);
        } catch (const std::bad_alloc&) {
            return "bad_alloc";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message(-1), "Method not installed");
    EXPECT_EQ(message(-2), "bad_alloc");
    EXPECT_EQ(message(-3), "Problem too large");
    EXPECT_EQ(message(-4), "Invalid input");
    EXPECT_EQ(message(-5), "GPU fatal error");
    EXPECT_EQ(message(0), "");
    // Positive CHOLMOD statuses are warnings; 1 means not positive definite, which the solver
    // reports by returning false, so it must not throw here.
    EXPECT_EQ(message(1), "");
}

}  // namespace
