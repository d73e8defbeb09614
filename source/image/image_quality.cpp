/*
 * Measures how widely the edges of a photo are blurred and returns the reciprocal of the median
 * width. The image is reduced to one float channel, edges are located on a smoothed copy, and the
 * ratio of gradient magnitudes at two scales gives a width for each accepted edge pixel. The
 * widths are binned by gradient direction so that the sharpest direction can be left out of the
 * final median.
 */
#include "image/image_quality.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/histogram.h"
#include "image/filters/canny_edges.h"
#include "image/filters/separable_filter.h"

namespace {

constexpr int kBins = 12;

void separable(const typed_image<float>& src, typed_image<float>& dst, const std::vector<float>& kx,
               const std::vector<float>& ky) {
    dst = typed_image<float>(src.width, src.height, 1);
    filterOddKernel(src.row(0), src.stride, dst.row(0), dst.stride, src.width, src.height, 1, kx.data(), kx.size(),
                    ky.data(), ky.size(), true);
}

// Sorts the caller's vector in place. An even count gives the upper middle value (index 2 of 4);
// an empty list gives 0, which the callers take as no samples.
float median(std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

typed_image<float> gradientMagnitude(const typed_image<float>& image, float sigma) {
    // The kernels reach four sigmas each way, rounded down: sigma 2.8 gives r = 11 and 23 taps.
    const int r = int(4.0f * sigma);
    std::vector<float> gauss(std::size_t(2 * r + 1)), deriv(std::size_t(2 * r + 1));
    const double s = sigma;
    double sum = 0.0;
    for (int i = -r; i <= r; ++i) sum += std::exp(-double(i * i) / (2 * s * s));
    for (int i = -r; i <= r; ++i) {
        const double g = std::exp(-double(i * i) / (2 * s * s));
        gauss[std::size_t(i + r)] = float(g / sum);
        deriv[std::size_t(i + r)] = i == 0 ? 0.0f : float(i * g / (s * s * s * 2.5066282746310002));
    }
    typed_image<float> gx, gy;
    separable(image, gx, deriv, gauss);
    separable(image, gy, gauss, deriv);
    typed_image<float> out(image.width, image.height, 1);
    for (uint64_t y = 0; y < image.height; ++y) {
        const float* a = gx.row(y);
        const float* b = gy.row(y);
        float* o = out.row(y);
        for (uint64_t x = 0; x < image.width; ++x) o[x] = std::sqrt(a[x] * a[x] + b[x] * b[x]);
    }
    return out;
}

float estimateImageQuality(const any_image& image, const any_image& mask) {
    if (image.empty()) return 0.0f;
    const bool useMask = !mask.empty();
    if (useMask && (mask.width != image.width || mask.height != image.height || mask.channels != 1))
        throw std::runtime_error("Wrong mask size");
    if (useMask && mask.type != DT_UINT8) throw std::runtime_error("Wrong mask size");
    const uint64_t w = image.width, h = image.height;
    const typed_image<float> P =
        typed_image<float>(image.convertTo(ChannelLayout::fromFormat(0), DT_FLOAT32, true));

    HistogramBuilder contrast;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) contrast.add(P.row(y)[x]);
    contrast.flush();
    const Histogram histogram(contrast);
    const float q02 = float(histogram.quantile(0.02));
    const float c = float(histogram.quantile(0.98)) - q02;
    // Both edge thresholds scale with the contrast: c = 0.3 gives k = 0.6, hence 0.024 and 0.24,
    // while c from 0.5 to 1 leaves them at 0.04 and 0.4.
    const float k = c < 0.5f ? 2.0f * c : (c <= 1.0f ? 1.0f : c);

    std::vector<float> gauss9(9);
    float sum = 0.0f;
    for (int i = -4; i <= 4; ++i) sum += gauss9[std::size_t(i + 4)] = std::exp(-float(i * i) / 8.0f);
    for (float& t : gauss9) t /= sum;
    typed_image<float> B;
    separable(P, B, gauss9, gauss9);

    typed_image<uint8_t> edges(w, h, 1);
    cannyEdges(B.row(0), B.stride, edges.row(0), edges.stride, w, h, 0.04f * k, 0.4f * k);

    const typed_image<float> G2 = gradientMagnitude(P, 2.0f);
    const typed_image<float> G28 = gradientMagnitude(P, 2.8f);
    // The mask limits the gradient maximum and the edge samples, but not the contrast or the edge
    // detection, which see the whole image.
    const auto admitted = [&](uint64_t x, uint64_t y) {
        return !useMask || static_cast<const uint8_t*>(mask.rowAddress(y))[x] != 0;
    };
    float largest = 0.0f;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            if (admitted(x, y)) largest = std::max(largest, G28.row(y)[x]);
    const float threshold = 0.05f * largest;

    std::vector<float> lists[kBins];
    const auto at = [&](int64_t x, int64_t y) {
        x = std::clamp<int64_t>(x, 0, int64_t(w) - 1);
        y = std::clamp<int64_t>(y, 0, int64_t(h) - 1);
        return P.row(uint64_t(y))[x];
    };
    const double pi = 3.14159265358979323846;
    const float r2max = 2.8f * 2.8f;
    for (uint64_t y = 0; y < h; ++y) {
        for (uint64_t x = 0; x < w; ++x) {
            if (!edges.row(y)[x]) continue;
            const float g28 = G28.row(y)[x];
            // The strict comparison also rejects a zero gradient in a flat image, where the
            // threshold is 0, so the division below never has a zero divisor.
            if (!(g28 > threshold) || !admitted(x, y)) continue;
            const float r = G2.row(y)[x] / g28;
            if (!(r > 1.0f && r < 1.4f)) continue;
            const int64_t ix = int64_t(x), iy = int64_t(y);
            const float a = at(ix - 1, iy - 1), g = at(ix, iy - 1), d = at(ix + 1, iy - 1);
            const float b = at(ix - 1, iy), e = at(ix + 1, iy);
            const float cc = at(ix - 1, iy + 1), hh = at(ix, iy + 1), f = at(ix + 1, iy + 1);
            const float gx = ((d + 2 * e + f) - (a + 2 * b + cc)) / 8;
            const float gy = ((cc + 2 * hh + f) - (a + 2 * g + d)) / 8;
            const double theta = std::atan2(double(gy), double(gx));
            // Maps -pi..pi to 0..12 in steps of 30 degrees: theta = 0 gives bin 6 and pi/2 gives
            // 9. The cap keeps the index inside the array.
            int bin = int(std::lround(6.0 * (theta / pi + 1.0)));
            if (bin > 10) bin = 11;
            const double rr = double(r) * double(r);
            // A step edge blurred by s has a peak gradient proportional to 1 / sqrt(s^2 +
            // sigma^2), so r^2 = (s^2 + 2.8^2) / (s^2 + 2^2), solved here for s. For r = 1.2 this
            // is sqrt(2.08 / 0.44), about 2.17 pixels. The ratio nears 1 for very wide blur and
            // 1.4 for a perfect step, hence the limits on r above.
            const double s = std::sqrt((double(r2max) - 4.0 * rr) / (rr - 1.0));
            lists[bin].push_back(float(s));
        }
    }
    float medians[kBins];
    for (int i = 0; i < kBins; ++i) {
        std::vector<float> copy = lists[i];
        medians[i] = median(copy);
    }
    int E = 0;
    float best = 0.0f;
    for (int i = 0; i < kBins; ++i)
        if (medians[i] != 0.0f && (best == 0.0f || medians[i] < best)) {
            best = medians[i];
            E = i;
        }
    // Moves the sharpest bin into the upper half so that the tests below reach it, its opposite
    // six bins lower, and the neighbours of both. With E = 2, Ep is 8 and bins 1 to 3 and 7 to 9
    // are dropped.
    const int Ep = E < 6 ? E + 6 : E;
    std::vector<float> used;
    for (int i = 0; i < kBins; ++i)
        if (std::abs(i - Ep) > 1 && std::abs(i - Ep + 6) > 1 && std::abs(i - Ep + 12) > 1)
            used.insert(used.end(), lists[i].begin(), lists[i].end());
    const float m = median(used);
    return m != 0.0f ? 1.0f / m : 0.0f;
}
