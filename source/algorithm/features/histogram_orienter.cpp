/*
 * Assigns gradient directions to feature points, replacing the set by one with a record for each
 * direction found. orient collects up to ten angles per point in parallel, each thread writing
 * only its own points' slots, then copies the records serially in input order. directions chooses
 * between two builds of one inlined routine, which fills a smoothed 36-bin histogram from a disc
 * around the point and interpolates its peaks.
 */
#include "algorithm/features/histogram_orienter.h"

#include <omp.h>

#include <cmath>
#include <vector>

#include "algorithm/features/fast_math.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/gaussian_pyramid.h"
#include "core/omp_toggle.h"

namespace {

constexpr int kBins = 36;
// This must match the out[10] parameters; it is also the number of angle slots that orient
// reserves per point.
constexpr int kMaxDirections = 10;
constexpr float kPi = 3.1415927f;

}  // namespace

namespace {

[[gnu::always_inline]] inline int directionsOf(const float* image, uint64_t width, uint64_t height, float x, float y,
                                               float size, float out[10]) {
    const float sigma = 1.5f * size;
    const int r = static_cast<int>(3.0f * sigma + 0.5f);
    // The cap of 20 fits the arrays of 41 entries. A size of 2.4 gives sigma 3.6 and radius 11,
    // while a size of 5 would give 23 and is cut to 20.
    const int n = r < 20 ? r : 20;
    const int64_t cx = static_cast<int64_t>(x), cy = static_cast<int64_t>(y);
    const int64_t w = static_cast<int64_t>(width), h = static_cast<int64_t>(height);
    // The disc and one more pixel for the differences must lie inside the level. A point too close
    // to the border gets no direction, and orient then drops it.
    if (!(n < cx && n < cy && cx + n + 1 < w && cy + n + 1 < h)) return 0;

    float g[41];
    const float factor = 1.0f / (2.0f * sigma * sigma);
    for (int i = -n; i <= n; ++i) g[i + 20] = static_cast<float>(std::exp(-double(float(i * i) * factor)));
    g[20] = 1.0f;

    float hist[kBins] = {};
    const int64_t stride = w;
    int bins[41];
    float amounts[41];
    for (int dy = -n; dy <= n; ++dy) {
        // The columns of this row inside the disc of radius n.
        int half = 0;
        while ((half + 1) * (half + 1) + dy * dy <= n * n) ++half;
        const float* row = image + (cy + dy) * stride + cx;
        const float gyWeight = g[dy + 20];
        const int count = 2 * half + 1;
#pragma omp simd
        for (int k = 0; k < count; ++k) {
            const int dx = k - half;
            const float* p = row + dx;
            const float gx = p[1] - p[-1];
            const float gy = p[-stride] - p[stride];
            const float m = std::sqrt(gx * gx + gy * gy);
            const float theta = feature_math::atan2f(gy, gx);
            // Bins are 10 degrees wide and centred on multiples of 10, with bin 0 at -180. Theta =
            // 0 gives 18.5 and so bin 18; theta = pi gives 36, which wraps to 0.
            int bin = static_cast<int>((theta + kPi) * 5.729578f + 0.5f);
            bin = bin >= kBins || bin < 0 ? 0 : bin;
            bins[k] = bin;
            amounts[k] = g[dx + 20] * gyWeight * m;
        }
        // The additions stay out of the vectorised loop because several columns may fall into the
        // same bin.
        for (int k = 0; k < count; ++k) hist[bins[k]] += amounts[k];
    }
    // Two circular 1-2-1 passes damp noise that would show up as extra peaks. Adding kBins - 1
    // instead of subtracting 1 keeps the remainder non-negative.
    for (int pass = 0; pass < 2; ++pass) {
        float smoothed[kBins];
        for (int b = 0; b < kBins; ++b)
            smoothed[b] = 0.25f * hist[(b + kBins - 1) % kBins] + 0.5f * hist[b] + 0.25f * hist[(b + 1) % kBins];
        for (int b = 0; b < kBins; ++b) hist[b] = smoothed[b];
    }
    float peak = hist[0];
    for (int b = 1; b < kBins; ++b)
        if (hist[b] > peak) peak = hist[b];
    const float threshold = 0.8f * peak;
    int found = 0;
    for (int b = 0; b < kBins && found < kMaxDirections; ++b) {
        const float v = hist[b];
        const float l = hist[(b + kBins - 1) % kBins], rr = hist[(b + 1) % kBins];
        // A peak must exceed both neighbours strictly, so a flat patch with an all-zero histogram
        // gives no direction. The scan stops at ten peaks in bin order, not by height.
        if (!(v > l && v > rr && v >= threshold)) continue;
        // The vertex of a parabola through three bins. The strict peak keeps the divisor negative
        // and the shift below half a bin: l = 4, v = 10, rr = 8 gives +0.25. For bin 18 that is
        // 18.25, or 2.5 degrees after the conversion below.
        float p = static_cast<float>(b) + 0.5f * (l - rr) / (l + rr - 2.0f * v);
        if (p < 0) p += kBins;
        if (p >= kBins) p -= kBins;
        out[found++] = p * 0.17453292f - kPi;
    }
    return found;
}

int directionsBaseline(const float* image, uint64_t width, uint64_t height, float x, float y, float size, float out[10]) {
    return directionsOf(image, width, height, x, y, size, out);
}

// Requires a processor with AVX2, as the routine is inlined here and compiled for it.
__attribute__((target("avx2"))) int directionsAvx2(const float* image, uint64_t width, uint64_t height, float x,
                                                   float y, float size, float out[10]) {
    return directionsOf(image, width, height, x, y, size, out);
}

}  // namespace

int HistogramOrienter::directions(const float* image, uint64_t width, uint64_t height, float x, float y, float size,
                                  float out[10], SampleForm form) {
    return form == SampleForm::Avx2 ? directionsAvx2(image, width, height, x, y, size, out)
                                    : directionsBaseline(image, width, height, x, y, size, out);
}

void HistogramOrienter::orient(const GaussianPyramid& pyramid, FeaturePoints& points) {
    const uint64_t n = points.size();
    std::vector<float> angles(n * kMaxDirections);
    std::vector<uint8_t> counts(n, 0);
    const KeyPoint* in = points.points();
    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
    const SampleForm form = sampleForm();
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const KeyPoint& p = in[k];
        const GaussianPyramid::Octave* found = pyramid.octaveOf(p.octave, p.intvl);
        // The count stays 0, so a point whose level is not in the pyramid disappears from the
        // result.
        if (found == nullptr) continue;
        const GaussianPyramid::Octave& octave = *found;
        counts[static_cast<size_t>(k)] = static_cast<uint8_t>(directions(octave.level(static_cast<uint64_t>(p.intvl)),
                                                                         octave.width, octave.height, p.x, p.y, p.size,
                                                                         angles.data() + k * kMaxDirections, form));
    }
    uint64_t total = 0;
    for (uint8_t c : counts) total += c;
    FeaturePoints result;
    result.copyHeader(points);
    // The counts are summed first so that the result is sized once. It has no descriptor values,
    // so orientation has to come before description.
    result.resize(total, 0);
    KeyPoint* out = result.points();
    uint64_t at = 0;
    for (uint64_t i = 0; i < n; ++i)
        for (int d = 0; d < counts[i]; ++d) {
            out[at] = in[i];
            // A point with two directions becomes two adjacent records that differ only in their
            // angle.
            out[at].angle = angles[i * kMaxDirections + static_cast<uint64_t>(d)];
            ++at;
        }
    points.swap(result);
}
