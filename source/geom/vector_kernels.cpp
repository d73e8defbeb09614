/*
 * Runs elementwise loops over strided double arrays, four elements per turn with the remainder
 * done singly, after an early return for an empty count. Multiply-add and dot product branch off
 * to SSE2 kernels when both strides are 1, the addresses allow it and the processor check passes.
 * Those kernels first step to a 16-byte boundary of y. Builds without SSE2 get scalar versions
 * under the same names.
 */
#include "geom/vector_kernels.h"

#include "core/system_info.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace geom {

namespace {

// Both the build and the running processor must offer SSE2. The static makes the processor query
// run once; later calls read the stored answer.
bool haveSse2() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
    static const bool present = (cpuFeatures() & CpuSse2) != 0;
    return present;
#else
    return false;
#endif
}

// bytes must be a power of two for the mask to work: address 24 passes for 8 (24 & 7 = 0) and
// fails for 16 (24 & 15 = 8).
bool aligned(const void* p, std::uintptr_t bytes) { return (reinterpret_cast<std::uintptr_t>(p) & (bytes - 1)) == 0; }

// Start offset of a strided walk: the far end for a negative stride.
long startOffset(int n, int inc) { return inc < 0 ? static_cast<long>(1 - n) * inc : 0; }

}  // namespace

void vecAxpy(int n, const double* x, int incx, double* y, int incy, double alpha) {
    // With alpha 0 the return also keeps a NaN or infinity in x from reaching y, which adding 0 *
    // x would not.
    if (n <= 0 || alpha == 0.0) return;
    if (incx == 1 && incy == 1) {
        // The kernel skips one double to reach a 16-byte boundary; from an address off by 4 it
        // would never get there, hence the test for 8.
        if (aligned(x, 8) && aligned(y, 8) && haveSse2()) {
            vecAxpySse2(n, x, y, alpha);
            return;
        }
        const int m = n & ~3;
        for (int i = 0; i < m; i += 4) {
            y[i] += alpha * x[i];
            y[i + 1] += alpha * x[i + 1];
            y[i + 2] += alpha * x[i + 2];
            y[i + 3] += alpha * x[i + 3];
        }
        for (int i = m; i < n; ++i) y[i] += alpha * x[i];
        return;
    }
    // With n = 4 and incx = -2 the start is (1 - 4) * -2 = 6, so the walk visits x[6], x[4], x[2],
    // x[0].
    const double* px = x + startOffset(n, incx);
    double* py = y + startOffset(n, incy);
    const int m = n & ~3;
    for (int i = 0; i < m; i += 4) {
        py[0] += alpha * px[0];
        py[incy] += alpha * px[incx];
        py[2 * incy] += alpha * px[2 * incx];
        py[3 * incy] += alpha * px[3 * incx];
        px += 4 * incx;
        py += 4 * incy;
    }
    for (int i = m; i < n; ++i) {
        *py += alpha * *px;
        px += incx;
        py += incy;
    }
}

void vecCopy(int n, const double* x, int incx, double* y, int incy) {
    if (n < 1) return;
    if (incx == 1 && incy == 1) {
        // memmove copes with overlapping arrays. The strided path copies in walking order, so an
        // overlap there can read elements already overwritten.
        std::memmove(y, x, static_cast<std::size_t>(n) * sizeof(double));
        return;
    }
    const double* px = x + startOffset(n, incx);
    double* py = y + startOffset(n, incy);
    const int m = n & ~3;
    for (int i = 0; i < m; i += 4) {
        py[0] = px[0];
        py[incy] = px[incx];
        py[2 * incy] = px[2 * incx];
        py[3 * incy] = px[3 * incx];
        px += 4 * incx;
        py += 4 * incy;
    }
    for (int i = m; i < n; ++i) {
        *py = *px;
        px += incx;
        py += incy;
    }
}

double vecDot(int n, const double* x, int incx, const double* y, int incy) {
    if (n < 1) return 0.0;
    if (incx == 1 && incy == 1 && aligned(x, 8) && aligned(y, 8) && haveSse2()) return vecDotSse2(n, x, y);
    const double* px = x + startOffset(n, incx);
    const double* py = y + startOffset(n, incy);
    double total = 0.0;
    const int m = n & ~3;
    for (int i = 0; i < m; i += 4) {
        // The four products are summed before they join total; regrouping them would change the
        // rounding in the last bits.
        total += ((px[0] * py[0] + px[incx] * py[incy]) + px[2 * incx] * py[2 * incy]) + px[3 * incx] * py[3 * incy];
        px += 4 * incx;
        py += 4 * incy;
    }
    for (int i = m; i < n; ++i) {
        total += *px * *py;
        px += incx;
        py += incy;
    }
    return total;
}

void vecScale(int n, double* x, int incx, double alpha) {
    // Zero alpha is no shortcut here as it is in vecAxpy: the product is formed, so a NaN element
    // stays NaN.
    if (n <= 0 || incx < 1) return;
    const int m = n & ~3;
    double* px = x;
    for (int i = 0; i < m; i += 4) {
        px[0] *= alpha;
        px[incx] *= alpha;
        px[2 * incx] *= alpha;
        px[3 * incx] *= alpha;
        px += 4 * incx;
    }
    for (int i = m; i < n; ++i) {
        *px *= alpha;
        px += incx;
    }
}

void vecSwap(int n, double* x, int incx, double* y, int incy) {
    if (n <= 0) return;
    double* px = x + startOffset(n, incx);
    double* py = y + startOffset(n, incy);
    const int m = n & ~3;
    for (int i = 0; i < m; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const double t = px[k * incx];
            px[k * incx] = py[k * incy];
            py[k * incy] = t;
        }
        px += 4 * incx;
        py += 4 * incy;
    }
    for (int i = m; i < n; ++i) {
        const double t = *px;
        *px = *py;
        *py = t;
        px += incx;
        py += incy;
    }
}

#if defined(__SSE2__)

void vecAxpySse2(int n, const double* x, double* y, double alpha) {
    if (n <= 0 || alpha == 0.0) return;
    // Can be taken before the peel because both pointers then move by one double and keep their
    // relation. Addresses 8 and 24 match: 8 ^ 24 = 16, whose low four bits are zero.
    const bool sameOffset = ((reinterpret_cast<std::uintptr_t>(x) ^ reinterpret_cast<std::uintptr_t>(y)) & 15) == 0;
    // Peel one element so that y (and with the same offset also x) is 16-byte aligned.
    if (!aligned(y, 16)) {
        *y += alpha * *x;
        ++x;
        ++y;
        --n;
    }
    const __m128d a = _mm_set1_pd(alpha);
    // With n = 16 and y off by 8, the peel leaves 15: one block of eight, then the tail steps of
    // 4, 2 and 1.
    int blocks = n >> 3;
    // _mm_load_pd requires a 16-byte aligned address, so x may use it just when it shares y's
    // offset; the other loop loads x unaligned.
    if (sameOffset) {
        for (; blocks > 0; --blocks, x += 8, y += 8) {
            _mm_store_pd(y, _mm_add_pd(_mm_load_pd(y), _mm_mul_pd(a, _mm_load_pd(x))));
            _mm_store_pd(y + 2, _mm_add_pd(_mm_load_pd(y + 2), _mm_mul_pd(a, _mm_load_pd(x + 2))));
            _mm_store_pd(y + 4, _mm_add_pd(_mm_load_pd(y + 4), _mm_mul_pd(a, _mm_load_pd(x + 4))));
            _mm_store_pd(y + 6, _mm_add_pd(_mm_load_pd(y + 6), _mm_mul_pd(a, _mm_load_pd(x + 6))));
        }
    } else {
        for (; blocks > 0; --blocks, x += 8, y += 8) {
            _mm_store_pd(y, _mm_add_pd(_mm_load_pd(y), _mm_mul_pd(a, _mm_loadu_pd(x))));
            _mm_store_pd(y + 2, _mm_add_pd(_mm_load_pd(y + 2), _mm_mul_pd(a, _mm_loadu_pd(x + 2))));
            _mm_store_pd(y + 4, _mm_add_pd(_mm_load_pd(y + 4), _mm_mul_pd(a, _mm_loadu_pd(x + 4))));
            _mm_store_pd(y + 6, _mm_add_pd(_mm_load_pd(y + 6), _mm_mul_pd(a, _mm_loadu_pd(x + 6))));
        }
    }
    const int rest = n & 7;
    if (rest & 4) {
        _mm_store_pd(y, _mm_add_pd(_mm_load_pd(y), _mm_mul_pd(a, _mm_loadu_pd(x))));
        _mm_store_pd(y + 2, _mm_add_pd(_mm_load_pd(y + 2), _mm_mul_pd(a, _mm_loadu_pd(x + 2))));
        x += 4;
        y += 4;
    }
    if (rest & 2) {
        _mm_store_pd(y, _mm_add_pd(_mm_load_pd(y), _mm_mul_pd(a, _mm_loadu_pd(x))));
        x += 2;
        y += 2;
    }
    if (rest & 1) *y += alpha * *x;
}

double vecDotSse2(int n, const double* x, const double* y) {
    if (n <= 0) return 0.0;
    // The peeled product waits here and joins the lanes at the end.
    double p0 = 0.0;
    if (!aligned(y, 16)) {
        p0 = *x * *y;
        ++x;
        ++y;
        --n;
    }
    __m128d s0 = _mm_setzero_pd(), s1 = _mm_setzero_pd(), s2 = _mm_setzero_pd(), s3 = _mm_setzero_pd();
    for (int blocks = n >> 3; blocks > 0; --blocks, x += 8, y += 8) {
        s0 = _mm_add_pd(s0, _mm_mul_pd(_mm_loadu_pd(x), _mm_load_pd(y)));
        s1 = _mm_add_pd(s1, _mm_mul_pd(_mm_loadu_pd(x + 2), _mm_load_pd(y + 2)));
        s2 = _mm_add_pd(s2, _mm_mul_pd(_mm_loadu_pd(x + 4), _mm_load_pd(y + 4)));
        s3 = _mm_add_pd(s3, _mm_mul_pd(_mm_loadu_pd(x + 6), _mm_load_pd(y + 6)));
    }
    __m128d h = _mm_add_pd(s0, s2);
    __m128d l = _mm_add_pd(s1, s3);
    const int rest = n & 7;
    // This step comes before h and l are joined because it still feeds both.
    if (rest & 4) {
        h = _mm_add_pd(h, _mm_mul_pd(_mm_loadu_pd(x), _mm_load_pd(y)));
        l = _mm_add_pd(l, _mm_mul_pd(_mm_loadu_pd(x + 2), _mm_load_pd(y + 2)));
        x += 4;
        y += 4;
    }
    h = _mm_add_pd(h, l);
    if (rest & 2) {
        h = _mm_add_pd(h, _mm_mul_pd(_mm_loadu_pd(x), _mm_load_pd(y)));
        x += 2;
        y += 2;
    }
    double lanes[2];
    _mm_storeu_pd(lanes, h);
    double result = lanes[1] + (lanes[0] + p0);
    if (rest & 1) result += *x * *y;
    return result;
}

#else

// This cannot recurse without end: when __SSE2__ is undefined haveSse2 returns false, so vecAxpy
// stays in its scalar loop.
void vecAxpySse2(int n, const double* x, double* y, double alpha) { vecAxpy(n, x, 1, y, 1, alpha); }

double vecDotSse2(int n, const double* x, const double* y) {
    double total = 0.0;
    for (int i = 0; i < n; ++i) total += x[i] * y[i];
    return total;
}

#endif

}  // namespace geom
