/*
 * Shrinks an image by a whole factor, one output pixel per block. After the size and layout checks
 * it settles the thread count, then either hands odd factors to copyBlockCenters or averages a 2 x
 * 2 group per channel in double precision. Exceptions must not leave an OpenMP region, so the even
 * path stores them in a shared holder and rethrows after the threads have joined.
 */
#include "image/resampling/block_subsample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "geom/number_format.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// The mean of four samples as the element type.
template <class T> inline T fromMean(double v) {
    if constexpr (std::is_same_v<T, half>) {
        return half(float(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return T(v);
    } else {
        // Rounded to nearest with halves up: a block of four equal samples gives that sample back, also when
        // it is negative.
        const double u = std::floor(v + 0.5);
        constexpr double lo = double(std::numeric_limits<T>::lowest());
        // The maximum of a 64-bit type has no exact double and would round up to 2^64 or 2^63, so
        // that power is written out. Comparing with >= then catches every value whose cast would
        // be out of range.
        constexpr double hi = std::is_same_v<T, uint64_t>  ? 18446744073709551616.0
                              : std::is_same_v<T, int64_t> ? 9223372036854775808.0
                                                           : double(std::numeric_limits<T>::max());
        if (u < lo) return std::numeric_limits<T>::lowest();
        if (u >= hi) return std::numeric_limits<T>::max();
        return T(u);
    }
}

// Blocks of ceil(rows / threads) rows, dealt out round-robin to the running threads.
template <class F> void forThreadRows(uint64_t rows, int threads, F&& rowWork) {
    // The split follows the planned thread count, while the stride below uses the running count,
    // so a smaller team still covers all rows. Ten rows for 4 threads give 4 blocks of up to 3
    // rows; with 2 running, thread 0 does blocks 0 and 2.
    const uint64_t blockRows = geom::divCeilChecked(rows, uint64_t(threads));
    const uint64_t blocks = blockRows == 0 ? 0 : geom::divCeilChecked(rows, blockRows);
    const uint64_t t = uint64_t(omp_get_thread_num());
    const uint64_t n = uint64_t(omp_get_num_threads());
    for (uint64_t b = t; b < blocks; b += n)
        for (uint64_t y = b * blockRows; y < std::min(rows, (b + 1) * blockRows); ++y)
            if (!rowWork(y))
                return;
}

}  // namespace

template <class T>
void subsampleBlockCenters(const typed_image<T>& source, typed_image<T>& destination, uint64_t factor) {
    const uint64_t W = source.width, H = source.height, C = source.channels;
    const uint64_t W2 = geom::divCeilChecked(W, factor);
    const uint64_t H2 = geom::divCeilChecked(H, factor);
    if (destination.width != W2)
        throwAssertionError(9809809122LL, 1200);
    if (destination.height != H2)
        throwAssertionError(9809809123LL, 1201);
    if (!(source.layout() == destination.layout()))
        throwAssertionError(9809809124LL, 1202);
    if (W2 == 0 || H2 == 0 || C == 0)
        return;

    int m = omp_get_max_threads();
    // Inside an outer parallel region the threads are divided among its members: 16 threads and an
    // outer team of 4 leave 4 each, and never less than 1.
    if (omp_in_parallel())
        m = std::max(1, m / omp_get_num_threads());
    const int team = image_kernels::teamSize(W2 * H2 * C) == 1 ? 1 : m;
    // For an odd factor this is the exact centre, 2 for 5. For an even one it is the first of the
    // middle pair: 4 gives 1, and the pair is 1 and 2.
    const uint64_t c = (factor - 1) / 2;

    if (factor % 2 == 1) {
#pragma omp parallel num_threads(team)
        copyBlockCenters(source, destination, factor, W, H, W2, H2, C, c, uint64_t(team));
        return;
    }

    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(team)
    {
        // Each thread has its own sums, allocated once and reused for all its rows.
        std::vector<double> sums;
        try {
            sums.resize(C);
        } catch (...) {
            holder.capture(std::current_exception());
        }
        if (!holder.failed())
            forThreadRows(H2, team, [&](uint64_t y) {
                if (holder.failed())
                    return false;
                // Clamping can pick the same row twice: with factor 4 and H = 6, y = 1 asks for
                // rows 5 and 6 and reads row 5 both times. The sum therefore still has four
                // samples, and 0.25 stays the right weight.
                const T* rows[2] = {source.row(std::min(c + factor * y, H - 1)),
                                    source.row(std::min(c + factor * y + 1, H - 1))};
                T* out = destination.row(y);
                for (uint64_t x = 0; x < W2; ++x) {
                    std::fill(sums.begin(), sums.end(), 0.0);
                    const uint64_t columns[2] = {std::min(c + factor * x, W - 1), std::min(c + factor * x + 1, W - 1)};
                    for (const T* row : rows)
                        for (uint64_t q : columns)
                            for (uint64_t k = 0; k < C; ++k) sums[k] += image_kernels::toDouble(row[q * C + k]);
                    for (uint64_t k = 0; k < C; ++k) out[x * C + k] = fromMean<T>(sums[k] * 0.25);
                }
                return true;
            });
    }
    holder.rethrowIfFailed();
}

#define CORVANTIS_INSTANTIATE_BLOCKS(T) \
    template void subsampleBlockCenters<T>(const typed_image<T>&, typed_image<T>&, uint64_t);

CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE_BLOCKS)
#undef CORVANTIS_INSTANTIATE_BLOCKS
