/*
 * Blurs an image by building a normalised one-dimensional Gaussian in float, converting the source
 * to float, filtering it with that one kernel in both directions and converting the result back to
 * the source's element type.
 */
#include "image/resampling/gaussian_smoothing.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "image/filters/separable_filter.h"

any_image smoothGaussian(const any_image& image, int32_t taps, double sigma) {
    // With sigma 1.1 the sum is 10.3, cut to 10, and the lowest bit makes it 11, so that the
    // kernel has a centre tap.
    if (taps == 0) taps = static_cast<int32_t>(8.0 * sigma + 1.5) | 1;
    if (taps <= 0 || (taps & 1) == 0) throw std::runtime_error("Invalid kernel size");
    if (image.empty()) return any_image();
    std::vector<float> kernel(static_cast<size_t>(taps));
    const int32_t r = taps / 2;
    double sum = 0;
    // The sum takes each weight after its rounding to float, as it is stored, so the division
    // below brings the total to 1 and flat areas keep their level.
    for (int32_t i = -r; i <= r; ++i) sum += kernel[static_cast<size_t>(i + r)] = static_cast<float>(std::exp(-double(i) * i / (2 * sigma * sigma)));
    for (float& k : kernel) k = static_cast<float>(k / sum);

    const ChannelLayout layout = image.layout();
    typed_image<float> values;
    values = image.convertTo(layout, DT_FLOAT32, false);
    typed_image<float> out(values.width, values.height, values.channels);
    filterOddKernel(static_cast<const float*>(values.data), values.stride, static_cast<float*>(out.data), out.stride,
                    values.width, values.height, values.channels, kernel.data(), kernel.size(), kernel.data(),
                    kernel.size(), true);
    out.setLayout(layout);
    if (image.type == DT_FLOAT32) return any_image(out);
    return out.convertTo(layout, image.type, false);
}
