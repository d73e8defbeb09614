/*
 * Sizes, copies, transposes, inverts and multiplies column-major matrices of doubles. An operation
 * builds its result in a new matrix, where resize sets dimensions, stride and data together before
 * the elements are filled in one by one. The operands are only read, so other matrices sharing
 * their storage see no change. The inverse hands scratch copies to solveGauss and collects one row
 * per solve.
 */
#include "geom/dense_matrix.h"

#include "geom/dense_solvers.h"

#include <new>
#include <stdexcept>
#include <vector>

namespace geom {

void DenseMatrix::resize(std::size_t newRows, std::size_t newCols) {
    if (newRows == rows && newCols == cols) return;
    std::size_t count;
    // Element count and byte size are both checked before any member changes, so this throw leaves
    // the matrix as it was.
    if (__builtin_mul_overflow(newRows, newCols, &count) || count > SIZE_MAX / sizeof(double)) throw std::bad_alloc();
    if (count == 0) {
        storage.release();
        data = nullptr;
    } else {
        storage = shared_buffer(count * sizeof(double));
        data = reinterpret_cast<double*>(storage.data());
    }
    rows = newRows;
    cols = newCols;
    stride = newRows;
}

DenseMatrix DenseMatrix::transposed(const DenseMatrix& m) {
    DenseMatrix t;
    t.resize(m.cols, m.rows);
    for (std::size_t r = 0; r < m.rows; ++r)
        for (std::size_t c = 0; c < m.cols; ++c) t(c, r) = m(r, c);
    return t;
}

DenseMatrix DenseMatrix::fromView(const DenseMatrixView& view) {
    DenseMatrix m;
    if (view.data == nullptr) return m;
    m.resize(view.rows, view.cols);
    for (std::size_t c = 0; c < view.cols; ++c)
        for (std::size_t r = 0; r < view.rows; ++r) m(r, c) = view.data[c * view.stride + r];
    return m;
}

DenseMatrix DenseMatrix::inverse(const DenseMatrix& m) {
    DenseMatrix inv;
    // The solver takes its size as an int, hence the upper limit.
    if (m.rows != m.cols || m.data == nullptr || m.rows > static_cast<std::size_t>(INT32_MAX)) return inv;
    const std::size_t n = m.rows;
    // Column by column into one block, which the row-major solver reads as the transpose: its solution for
    // the unit vector e_i is row i of the inverse.
    std::vector<double> block(n * n);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r < n; ++r) block[c * n + r] = m(r, c);
    inv.resize(n, n);
    std::vector<double> work(n * n), b(n, 0.0), x(n);
    for (std::size_t i = 0; i < n; ++i) {
        // solveGauss eliminates in place, so each unit vector needs a fresh copy; b is only read,
        // so resetting entry i is enough.
        work = block;
        b[i] = 1.0;
        solveGauss(work.data(), b.data(), x.data(), static_cast<int>(n));
        b[i] = 0.0;
        for (std::size_t j = 0; j < n; ++j) inv(i, j) = x[j];
    }
    return inv;
}

DenseMatrix operator*(const DenseMatrix& a, const DenseMatrix& b) {
    if (a.cols != b.rows) throw std::invalid_argument("wrong matrix dimensions");
    DenseMatrix c;
    c.resize(a.rows, b.cols);
    for (std::size_t j = 0; j < b.cols; ++j)
        for (std::size_t i = 0; i < a.rows; ++i) {
            double sum = 0.0;
            for (std::size_t k = 0; k < a.cols; ++k) sum += a(i, k) * b(k, j);
            c(i, j) = sum;
        }
    return c;
}

}  // namespace geom
