/*
 * Multiplies float planes element by element and doubles a plane by linear interpolation.
 * Upsampling runs in two passes: source rows are widened into the even destination rows, then each
 * odd row is averaged from the finished even rows around it. The second pass reads what the first
 * wrote, so their order is fixed.
 */
#include "image/filters/linear_upsampling.h"

#include <omp.h>

namespace {

// Needs width of at least 1, because width - 1 would wrap at 0; both callers return early in that
// case. Samples 1, 3, 5 become 1, 2, 3, 4, 5.
void upsampleEvenRow(const float* s, float* d, uint64_t width) {
    for (uint64_t x = 0; x + 1 < width; ++x) {
        d[2 * x] = s[x];
        d[2 * x + 1] = (s[x] + s[x + 1]) * 0.5f;
    }
    d[2 * (width - 1)] = s[width - 1];
}

void upsampleOddRow(const float* above, const float* below, float* d, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i)
        d[i] = (above[i] + below[i]) * 0.5f;
}

// Rows [first, first + n) of a static split of `rows` rows among the threads of the current team.
void staticShare(uint64_t rows, uint64_t& first, uint64_t& n) {
    // Must run inside the parallel region it divides. Ten rows on four threads give base 2 and
    // extra 2: shares of 3, 3, 2, 2 starting at rows 0, 3, 6, 8. Threads beyond the row count get
    // n = 0.
    const uint64_t threads = uint64_t(omp_get_num_threads());
    const uint64_t t = uint64_t(omp_get_thread_num());
    const uint64_t base = rows / threads;
    const uint64_t extra = rows % threads;
    first = t * base + (t < extra ? t : extra);
    n = base + (t < extra ? 1 : 0);
}

}  // namespace

void multiplyRows(const float* a, uint64_t aStride, const float* b, uint64_t bStride, float* c, uint64_t cStride,
                  uint64_t rowLength, uint64_t rows) {
    for (uint64_t y = 0; y < rows; ++y) {
        const float* ra = a + y * aStride;
        const float* rb = b + y * bStride;
        float* rc = c + y * cStride;
        for (uint64_t x = 0; x < rowLength; ++x)
            rc[x] = ra[x] * rb[x];
    }
}

void upsample2xLinear(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                      uint64_t height) {
    if (width == 0 || height == 0)
        return;
    const uint64_t count = 2 * width - 1;
#pragma omp parallel
    {
        uint64_t first, n;
        staticShare(height, first, n);
        for (uint64_t y = first; y < first + n; ++y)
            upsampleEvenRow(src + y * srcStride, dst + 2 * y * dstStride, width);
    }
#pragma omp parallel
    {
        // The first region's closing barrier guarantees that all even rows are complete, including
        // those at the edge of another thread's share. A height of 1 leaves no odd rows.
        uint64_t first, n;
        staticShare(height - 1, first, n);
        for (uint64_t y = first; y < first + n; ++y)
            upsampleOddRow(dst + 2 * y * dstStride, dst + (2 * y + 2) * dstStride, dst + (2 * y + 1) * dstStride,
                           count);
    }
}

void upsample2xLinearSerial(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                            uint64_t height) {
    if (width == 0 || height == 0)
        return;
    for (uint64_t y = 0; y < height; ++y)
        upsampleEvenRow(src + y * srcStride, dst + 2 * y * dstStride, width);
    // Comparing y + 1 with height keeps the last even row from being paired with a row past the
    // end.
    for (uint64_t y = 0; y + 1 < height; ++y)
        upsampleOddRow(dst + 2 * y * dstStride, dst + (2 * y + 2) * dstStride, dst + (2 * y + 1) * dstStride,
                       2 * width - 1);
}
