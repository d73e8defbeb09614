#pragma once

// A dense matrix of doubles in column-major storage (element (r, c) at data[c * stride + r]) whose storage
// is shared by copies: assignment is shallow and two matrices may alias the same elements; the storage goes
// with the last matrix that shares it.

#include <cstddef>

#include "core/shared_buffer.h"

namespace geom {

// A non-owning description of column-major elements.
struct DenseMatrixView {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t stride = 0;
    const double* data = nullptr;
};

class DenseMatrix {
public:
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t stride = 0;  // elements between the starts of two columns; rows after a resize
    double* data = nullptr;  // null for an empty matrix
    shared_buffer storage;

    double& operator()(std::size_t r, std::size_t c) { return data[c * stride + r]; }
    double operator()(std::size_t r, std::size_t c) const { return data[c * stride + r]; }

    // No effect when both dimensions are the current ones; otherwise new storage with undefined contents and
    // stride = rows, detached from whatever other matrices still share the old one.
    void resize(std::size_t newRows, std::size_t newCols);

    // A new matrix with element (c, r) = element (r, c) of m.
    static DenseMatrix transposed(const DenseMatrix& m);
    // A deep copy into new storage; an empty matrix when the view has no data.
    static DenseMatrix fromView(const DenseMatrixView& view);
    // The inverse by Gaussian elimination, one unit right-hand side at a time; an empty matrix when m is not
    // square or has no data. A singular input is not reported: zero pivots give zero components.
    static DenseMatrix inverse(const DenseMatrix& m);
};

// The product a * b; throws std::invalid_argument "wrong matrix dimensions" when a's column count differs
// from b's row count.
DenseMatrix operator*(const DenseMatrix& a, const DenseMatrix& b);

}  // namespace geom
