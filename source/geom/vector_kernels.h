#pragma once

// Level-one operations on strided vectors of doubles. A vector is a pointer, a count n and a stride in
// elements; a negative stride walks the array from its far end (element i at offset (1 - n + i) * stride).
// The unit-stride multiply-add and dot product hand over to two-lane SSE2 kernels when the processor has
// SSE2 and both arrays are 8-byte aligned; their dot product may differ from the scalar one in the last bits.

namespace geom {

// y_i += alpha * x_i; nothing when n <= 0 or alpha == 0 (a NaN alpha is applied).
void vecAxpy(int n, const double* x, int incx, double* y, int incy, double alpha);
// y_i = x_i; nothing when n < 1.
void vecCopy(int n, const double* x, int incx, double* y, int incy);
// Sum of x_i * y_i; 0 when n < 1.
double vecDot(int n, const double* x, int incx, const double* y, int incy);
// x_i *= alpha; nothing when n <= 0 or incx < 1.
void vecScale(int n, double* x, int incx, double alpha);
// Exchanges x_i and y_i; nothing when n <= 0.
void vecSwap(int n, double* x, int incx, double* y, int incy);

// The unit-stride SSE2 kernels; both arrays must be 8-byte aligned.
void vecAxpySse2(int n, const double* x, double* y, double alpha);
double vecDotSse2(int n, const double* x, const double* y);

}  // namespace geom
