/*
 * Refines corner positions to fractions of a pixel by looking for where the image gradient
 * vanishes, as it does at the saddle point of a checkerboard corner. For each corner the flattest
 * nearby pixel is found first, the area around it is magnified 100 times by cubic interpolation,
 * and the centroid of its flattest samples becomes the new position. Corners are shared out among
 * threads, each with its own scratch memory. A corner too near the border or in a flat area keeps
 * its position.
 */
#include "camera/lens_calibration/corner_refinement.h"

#include "core/parallel_exception_holder.h"

#include <omp.h>

#include <array>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int kSide = 400;  // magnified samples across the 4 x 4 pixel area

// Catmull-Rom weights tabulated in steps of 1/100. The tables have 101 entries because the
// mirrored lookup at k = 0 reads index 100; both values there are 0, so k = 0 gives weights (0, 1,
// 0, 0) and reproduces the pixel.
struct CubicWeights {
    std::array<float, 101> w0, w1;

    CubicWeights() {
        for (int k = 0; k <= 100; ++k) {
            const float t = static_cast<float>(k) / 100.0f;
            w0[k] = (2.0f * t * t - t - t * t * t) / 2.0f;
            w1[k] = (3.0f * t * t * t - 5.0f * t * t + 2.0f) / 2.0f;
        }
    }
    // The four weights at t = k / 100; the last two mirror the first two.
    void at(int k, float* w) const {
        w[0] = w0[k];
        w[1] = w1[k];
        w[2] = w1[100 - k];
        w[3] = w0[100 - k];
    }
};

void refineOne(vector2<double>& position, const typed_image<float>& image, const CubicWeights& weights, float* patch,
               float* gradient) {
    const long long W = static_cast<long long>(image.width), H = static_cast<long long>(image.height);
    // The search reaches 2 pixels each way in images narrower than 1000 pixels, otherwise 5.
    const long long g = image.width < 1000 ? 2 : 5;
    const long long c = static_cast<long long>(position.x + 0.5), r = static_cast<long long>(position.y + 0.5);
    // The central differences read one pixel beyond the window, so with g = 5 the column and row
    // must be at least 6.
    if (c - g <= 0 || c + g + 1 >= W || r - g <= 0 || r + g + 1 >= H) return;
    const auto I = [&image](long long x, long long y) { return static_cast<double>(image.row(y)[x]); };

    long long cm = c, rm = r;
    double least = std::numeric_limits<double>::infinity();
    for (long long y = r - g; y <= r + g; ++y)
        for (long long x = c - g; x <= c + g; ++x) {
            const double gx = (I(x + 1, y) - I(x - 1, y)) * 0.5, gy = (I(x, y + 1) - I(x, y - 1)) * 0.5;
            const double G = gx * gx + gy * gy;
            // Strictly less, so the first of equal gradients in row order wins; if no value
            // compares below infinity, the rounded start pixel stays.
            if (G < least) {
                least = G;
                cm = x;
                rm = y;
            }
        }
    // The cubic taps below reach from 3 pixels before to 3 pixels after the chosen pixel in both
    // directions.
    if (cm <= 2 || cm + 3 >= W || rm <= 2 || rm + 3 >= H) return;

    for (int jb = 0; jb < 4; ++jb)
        for (int jf = 0; jf < 100; ++jf) {
            float wy[4];
            weights.at(jf, wy);
            float* row = patch + (100 * jb + jf) * kSide;
            for (int kb = 0; kb < 4; ++kb) {
                // Down each of the four columns first, then across.
                float column[4];
                for (int q = 0; q < 4; ++q) {
                    // At t = 0 the second tap counts alone, so block kb starts at column cm + kb -
                    // 2 and patch index 200 falls exactly on cm.
                    const long long x = cm + kb - 3 + q;
                    float sum = 0.0f;
                    for (int p = 0; p < 4; ++p) sum += wy[p] * image.row(rm + jb - 3 + p)[x];
                    column[q] = sum;
                }
                for (int kf = 0; kf < 100; ++kf) {
                    float wx[4];
                    weights.at(kf, wx);
                    row[100 * kb + kf] = wx[0] * column[0] + wx[1] * column[1] + wx[2] * column[2] + wx[3] * column[3];
                }
            }
        }

    float largest = 0.0f, brightest = 0.0f;
    // Absolute values, since cubic interpolation can undershoot below zero. The maximum sets the
    // scale of the flatness test, so the test does not depend on the image's value range.
    for (int k = 0; k < kSide * kSide; ++k) brightest = std::max(brightest, std::abs(patch[k]));
    for (int j = 1; j < kSide - 1; ++j)
        for (int k = 1; k < kSide - 1; ++k) {
            const float dx = (patch[j * kSide + k + 1] - patch[j * kSide + k - 1]) * 0.5f;
            const float dy = (patch[(j + 1) * kSide + k] - patch[(j - 1) * kSide + k]) * 0.5f;
            const float D = dx * dx + dy * dy;
            // The outermost samples get no gradient and keep old scratch contents, so the later
            // loop must skip them too.
            gradient[j * kSide + k] = D;
            if (D > largest) largest = D;
        }
    // A flat patch has only the rounding of the interpolation for gradient: no corner to find there.
    if (!(largest > 1e-10f * brightest * brightest)) return;
    // The gradients are squared, so 1 % of the largest means a slope below one tenth of the
    // steepest.
    const float threshold = 0.01f * largest;
    long long n = 0, sumK = 0, sumJ = 0;
    for (int j = 1; j < kSide - 1; ++j)
        for (int k = 1; k < kSide - 1; ++k)
            if (gradient[j * kSide + k] < threshold) {
                ++n;
                sumK += k;
                sumJ += j;
            }
    if (n <= 0) return;
    // Undoes the magnification: a mean index of 230 gives cm - 2 + 2.30 = cm + 0.30.
    position.x = static_cast<double>(cm) - 2.0 + static_cast<double>(sumK) / (100.0 * static_cast<double>(n));
    position.y = static_cast<double>(rm) - 2.0 + static_cast<double>(sumJ) / (100.0 * static_cast<double>(n));
}

}  // namespace

// Positions are refined in place; each thread writes only its own range of them, while the image
// and the weight tables are only read.
void refineCornersSubpixel(std::vector<vector2<double>>& positions, const typed_image<float>& image) {
    if (positions.empty() || image.empty()) return;
    const CubicWeights weights;
    const int threads = omp_get_max_threads();
    // Two patches per possible thread, allocated once so that no corner allocates.
    const std::size_t perThread = 2 * static_cast<std::size_t>(kSide) * kSide;
    std::vector<float> scratch(perThread * static_cast<std::size_t>(threads));
    const long long n = static_cast<long long>(positions.size());
    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(threads)
    {
        // The team may be smaller than requested, so the split uses its actual size.
        const int t = omp_get_thread_num(), T = omp_get_num_threads();
        const long long base = n / T, extra = n % T;
        // The first extra threads take one corner more: 10 corners on 4 threads start at 0, 3, 6
        // and 8.
        const long long begin = t * base + std::min<long long>(t, extra);
        const long long end = begin + base + (t < extra ? 1 : 0);
        float* patch = scratch.data() + perThread * static_cast<std::size_t>(t);
        // An exception must not leave an OpenMP region, so it is held here and rethrown after the
        // threads have joined. The other threads stop at their next corner, and corners already
        // refined keep their new positions.
        try {
            for (long long i = begin; i < end && !holder.failed(); ++i)
                refineOne(positions[static_cast<std::size_t>(i)], image, weights, patch, patch + kSide * kSide);
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}
