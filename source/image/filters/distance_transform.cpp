/*
 * Turns a float image of site costs into distances in place, by handling all columns first and all
 * rows afterwards. The squared variant runs transformLine on each line, which builds the lower
 * envelope of parabolas rooted at the samples and then reads it off. The city-block variant needs
 * just a forward and a backward sweep per line. Both address one float per pixel, and the row
 * stage depends on finished columns, so the threads synchronise between the two.
 */
#include "image/filters/distance_transform.h"

#include <algorithm>
#include <limits>
#include <new>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/shared_buffer.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

// One line of n samples `step` floats apart, through the thread's scratch: f (n), z (n + 1), v (n).
void transformLine(float* line, uint64_t step, uint64_t n, float limit, float* f, float* z, uint32_t* v) {
    // The samples are copied because the last loop overwrites the line while it still needs the
    // original costs.
    for (uint64_t q = 0; q < n; ++q) f[q] = line[q * step];
    uint64_t k = 0;
    float lastBoundary = -1.0f;
    const float beyond = float(n + 1);
    for (uint64_t q = 0; q < n; ++q) {
        // Samples above the limit, and NaN, are not sites. In the row stage this also drops column
        // results above the limit.
        if (!(f[q] <= limit))
            continue;
        for (;;) {
            if (k == 0) {
                v[0] = uint32_t(q);
                z[0] = lastBoundary;
                z[1] = beyond;
                k = 1;
                break;
            }
            const uint32_t p = v[k - 1];
            const float difference = f[q] - f[p];
            const float quotient = difference / float(q - p);
            // The position where the parabolas of p and q meet; beyond it q is lower. For costs of
            // 0 at 0 and 3 it is 1.5, so samples 0 to 3 become 0 1 1 0.
            const float s = (quotient + float(q + p)) * 0.5f;
            if (s > z[k - 1]) {
                v[k] = uint32_t(q);
                z[k] = s;
                z[k + 1] = beyond;
                ++k;
                break;
            }
            // The new parabola undercuts the previous one over its whole interval, so that one is
            // removed and the next older one is tried. With costs 10 at 0 and 0 at 1 the crossing
            // is -4.5, and site 0 disappears.
            --k;
            lastBoundary = s;
        }
    }
    // A line without sites keeps its values.
    if (k == 0)
        return;
    // Boundaries increase along the envelope, so j only moves forward and the readout takes linear
    // time.
    uint64_t j = 0;
    for (uint64_t q = 0; q < n; ++q) {
        while (j + 1 < k && z[j + 1] < float(q)) ++j;
        const float d = float(int64_t(q) - int64_t(v[j]));
        line[q * step] = d * d + f[v[j]];
    }
}

}  // namespace

void squaredDistanceTransform(any_image& image, float limit) {
    if (!image.data || image.width == 0 || image.height == 0)
        return;
    const uint64_t width = image.width, height = image.height;
    // Site positions are kept in 32 bits.
    if (std::max(width, height) > uint64_t(std::numeric_limits<uint32_t>::max()) - 2)
        throw std::bad_alloc();
    const int team = image_kernels::teamSize(width * height);
    const uint64_t longest = std::max(width, height);
    // Bytes per thread: n floats for f, n + 1 for z and n 32-bit positions for v, 4 * (3 n + 1) in
    // total.
    const uint64_t region = 12 * longest + 4;
    if (region > std::numeric_limits<uint64_t>::max() / uint64_t(team))
        throw std::bad_alloc();
    scoped_buffer scratch(region * uint64_t(team));
    float* base = static_cast<float*>(image.data);
    const uint64_t stride = image.stride;

#pragma omp parallel num_threads(team)
    {
        const int t = omp_get_thread_num();
        // The runtime may grant fewer threads than requested, so the work is divided by the actual
        // number.
        const int n = omp_get_num_threads();
        uint8_t* mine = scratch.data() + region * uint64_t(t);
        float* f = reinterpret_cast<float*>(mine);
        float* z = f + longest;
        uint32_t* v = reinterpret_cast<uint32_t*>(z + longest + 1);
        uint64_t first, count;
        image_kernels::rowBlock(width, t, n, first, count);
        for (uint64_t x = first; x < first + count; ++x) transformLine(base + x, stride, height, limit, f, z, v);
#pragma omp barrier
        // The barrier above is essential: each row reads results from columns of every thread.
        image_kernels::rowBlock(height, t, n, first, count);
        for (uint64_t y = first; y < first + count; ++y)
            transformLine(base + y * stride, 1, width, limit, f, z, v);
#pragma omp barrier
    }
}

void cityBlockDistanceTransform(any_image& image) {
    if (!image.data || image.width == 0 || image.height == 0)
        return;
    const int64_t width = int64_t(image.width), height = int64_t(image.height);
    float* base = static_cast<float*>(image.data);
    const uint64_t stride = image.stride;
    const int team = image_kernels::teamSize(uint64_t(width) * uint64_t(height));
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t x = 0; x < width; ++x) {
        float* column = base + x;
        // The column 0 9 9 9 0 becomes 0 1 2 3 0 on the way down and 0 1 2 1 0 on the way up.
        for (int64_t y = 1; y < height; ++y)
            column[y * stride] = std::min(column[y * stride], column[(y - 1) * stride] + 1.0f);
        // The index must be signed: for a height of 1 it starts at -1 and the loop is skipped.
        for (int64_t y = height - 2; y >= 0; --y)
            column[y * stride] = std::min(column[y * stride], column[(y + 1) * stride] + 1.0f);
    }
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t y = 0; y < height; ++y) {
        float* row = base + y * stride;
        for (int64_t x = 1; x < width; ++x) row[x] = std::min(row[x], row[x - 1] + 1.0f);
        for (int64_t x = width - 2; x >= 0; --x) row[x] = std::min(row[x], row[x + 1] + 1.0f);
    }
}
