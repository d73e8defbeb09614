#pragma once

// Dense kernels on the solver's small blocks. Each checks the dimensions of its operands before it writes and
// throws std::runtime_error "<kernel>: wrong dimensions" on a mismatch. They are inline: the assembly calls them
// a few dozen times per observation. The common shapes (inner dimension 2 for pixel residuals, 1 to 3 for point
// groups) take unrolled paths with the results of the general loops.

#include "algorithm/sfm/block_matrix.h"

#include <stdexcept>

namespace block_kernels_detail {

[[noreturn]] void wrongDimensions(const char* kernel);

// Y (+|-|=) A B^T; K > 0 fixes the inner dimension at compile time, K = 0 reads it from A.
template <int K, int Mode>
inline void abtKernel(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    const uint64_t inner = K > 0 ? uint64_t(K) : A.cols;
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * inner;
        double* y = Y.data + r * Y.cols;
        for (uint64_t c = 0; c < B.rows; ++c) {
            const double* b = B.data + c * inner;
            double s = 0.0;
            for (uint64_t k = 0; k < inner; ++k) s += a[k] * b[k];
            if (Mode == 0) y[c] += s;
            else if (Mode == 1) y[c] -= s;
            else y[c] = s;
        }
    }
}

template <int Mode>
inline void abt(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    switch (A.cols) {
    case 1: abtKernel<1, Mode>(Y, A, B); return;
    case 2: abtKernel<2, Mode>(Y, A, B); return;
    case 3: abtKernel<3, Mode>(Y, A, B); return;
    case 4: abtKernel<4, Mode>(Y, A, B); return;
    default: abtKernel<0, Mode>(Y, A, B); return;
    }
}

inline bool abtShape(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    return A.cols == B.cols && Y.rows == A.rows && Y.cols == B.rows;
}

}  // namespace block_kernels_detail

// Y += A B^T
inline void matrix_add_ABt(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    if (!block_kernels_detail::abtShape(Y, A, B)) block_kernels_detail::wrongDimensions("matrix_add_ABt");
    block_kernels_detail::abt<0>(Y, A, B);
}

// Y += A B^T with every diagonal entry (r, r) of the product multiplied by factor before it is added: the
// damped diagonal blocks of the normal equations.
inline void matrix_add_ABt_damped(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B, double factor) {
    if (!block_kernels_detail::abtShape(Y, A, B)) block_kernels_detail::wrongDimensions("matrix_add_ABt");
    const uint64_t K = A.cols;
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * K;
        double* y = Y.data + r * Y.cols;
        for (uint64_t c = 0; c < B.rows; ++c) {
            const double* b = B.data + c * K;
            double s = 0.0;
            for (uint64_t k = 0; k < K; ++k) s += a[k] * b[k];
            y[c] += r == c ? s * factor : s;
        }
    }
}

// Y -= A B^T
inline void matrix_sub_ABt(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    if (!block_kernels_detail::abtShape(Y, A, B)) block_kernels_detail::wrongDimensions("matrix_sub_ABt");
    block_kernels_detail::abt<1>(Y, A, B);
}

// Y = A B^T
inline void matrix_mul_ABt(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    if (!block_kernels_detail::abtShape(Y, A, B)) block_kernels_detail::wrongDimensions("matrix_mul_ABt");
    block_kernels_detail::abt<2>(Y, A, B);
}

// Y += A^T B
inline void matrix_mul_AtB(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    if (!(A.rows == B.rows && Y.rows == A.cols && Y.cols == B.cols))
        block_kernels_detail::wrongDimensions("matrix_mul_AtB");
    for (uint64_t k = 0; k < A.rows; ++k) {
        const double* a = A.data + k * A.cols;
        const double* b = B.data + k * B.cols;
        for (uint64_t r = 0; r < A.cols; ++r) {
            const double ar = a[r];
            double* y = Y.data + r * Y.cols;
            for (uint64_t c = 0; c < B.cols; ++c) y[c] += ar * b[c];
        }
    }
}

// Y += A B
inline void matrix_add_AB(const MatrixRef& Y, const MatrixRef& A, const MatrixRef& B) {
    if (!(A.cols == B.rows && Y.rows == A.rows && Y.cols == B.cols))
        block_kernels_detail::wrongDimensions("matrix_add_AB");
    for (uint64_t r = 0; r < A.rows; ++r) {
        double* y = Y.data + r * Y.cols;
        for (uint64_t k = 0; k < A.cols; ++k) {
            const double a = A.data[r * A.cols + k];
            const double* b = B.data + k * B.cols;
            for (uint64_t c = 0; c < B.cols; ++c) y[c] += a * b[c];
        }
    }
}

// Y += A
inline void matrix_add(const MatrixRef& Y, const MatrixRef& A) {
    if (!(Y.rows == A.rows && Y.cols == A.cols)) block_kernels_detail::wrongDimensions("matrix_add");
    const uint64_t n = Y.rows * Y.cols;
    for (uint64_t i = 0; i < n; ++i) Y.data[i] += A.data[i];
}

// y += A x
inline void vector_add_Ab(const VectorRef& y, const MatrixRef& A, const VectorRef& x) {
    if (!(A.cols == x.size && A.rows == y.size)) block_kernels_detail::wrongDimensions("vector_add_Ab");
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * A.cols;
        double s = 0.0;
        for (uint64_t c = 0; c < A.cols; ++c) s += a[c] * x.data[c];
        y.data[r] += s;
    }
}

// y -= A x
inline void vector_sub_Ab(const VectorRef& y, const MatrixRef& A, const VectorRef& x) {
    if (!(A.cols == x.size && A.rows == y.size)) block_kernels_detail::wrongDimensions("vector_sub_Ab");
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * A.cols;
        double s = 0.0;
        for (uint64_t c = 0; c < A.cols; ++c) s += a[c] * x.data[c];
        y.data[r] -= s;
    }
}

// y -= A^T x
inline void vector_sub_Atb(const VectorRef& y, const MatrixRef& A, const VectorRef& x) {
    if (!(A.rows == x.size && A.cols == y.size)) block_kernels_detail::wrongDimensions("vector_sub_Atb");
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * A.cols;
        const double xr = x.data[r];
        for (uint64_t c = 0; c < A.cols; ++c) y.data[c] -= a[c] * xr;
    }
}

// y = A x
inline void vector_mul_Ab(const VectorRef& y, const MatrixRef& A, const VectorRef& x) {
    if (!(A.cols == x.size && A.rows == y.size)) block_kernels_detail::wrongDimensions("vector_mul_Ab");
    for (uint64_t r = 0; r < A.rows; ++r) {
        const double* a = A.data + r * A.cols;
        double s = 0.0;
        for (uint64_t c = 0; c < A.cols; ++c) s += a[c] * x.data[c];
        y.data[r] = s;
    }
}

// A = A^-1 in place for a square block of at most 4 rows (else "matrix_invert: wrong dimensions"). The
// closed-form inverse stands when it exists and the product of the Frobenius norms of A and its inverse is
// below conditionThreshold; otherwise A becomes the pseudo-inverse with every singular value s_i that
// conditionThreshold * s_i < s_0 dropped. Returns true when the closed form stood; dropped, when given,
// receives the number of directions the pseudo-inverse left out, so that callers can tell undetermined blocks.
bool matrix_invert(const MatrixRef& A, double conditionThreshold, int* dropped = nullptr);
