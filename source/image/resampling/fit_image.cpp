/*
 * Shrinks an image to fit a given box by averaging areas, keeping its proportions and never
 * enlarging it. fitImage works on a float copy, lets averageBox compute each output pixel from the
 * source rectangle it covers, and converts the result back to the original type. thumbnailImage
 * changes only layout and element type, not the size.
 */
#include "image/resampling/fit_image.h"

#include <algorithm>
#include <vector>

namespace {

// Sums the source rows [y0, y1) x columns [x0, x1) with fractional weights at the edges.
void averageBox(const any_image& source, double x0, double x1, double y0, double y1, float* out) {
    const uint64_t channels = source.channels;
    std::fill(out, out + channels, 0.0f);
    double total = 0;
    const uint64_t rowFirst = static_cast<uint64_t>(y0);
    // Adding 0.999999 before truncating acts as a ceiling: 2.5 gives 3 and 3.0 stays 3. The min
    // keeps rounding in y1 from reaching past the last row.
    const uint64_t rowEnd = std::min<uint64_t>(source.height, static_cast<uint64_t>(y1 + 0.999999));
    const uint64_t colFirst = static_cast<uint64_t>(x0);
    const uint64_t colEnd = std::min<uint64_t>(source.width, static_cast<uint64_t>(x1 + 0.999999));
    std::vector<double> sums(channels, 0.0);
    for (uint64_t y = rowFirst; y < rowEnd; ++y) {
        // The weight is the overlap of row y with the box: for 1.5 to 3.0, row 1 counts 0.5 and
        // row 2 counts 1.
        const double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        if (wy <= 0) continue;
        const float* row = static_cast<const float*>(source.rowAddress(y));
        for (uint64_t x = colFirst; x < colEnd; ++x) {
            const double w = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
            if (w <= 0) continue;
            for (uint64_t c = 0; c < channels; ++c) sums[c] += w * row[x * channels + c];
            total += w;
        }
    }
    // Dividing by the weight actually gathered makes this a mean, even where the box was clipped.
    if (total > 0)
        for (uint64_t c = 0; c < channels; ++c) out[c] = static_cast<float>(sums[c] / total);
}

}  // namespace

any_image fitImage(const any_image& image, uint64_t width, uint64_t height) {
    if (image.empty() || width == 0 || height == 0) return any_image();
    if (image.width <= width && image.height <= height) return image;
    // The smaller of the two ratios decides; integer arithmetic keeps the result reproducible.
    uint64_t w = width, h = height;
    // Cross-multiplying compares the proportions without division. A 400 x 200 image in a 100 x
    // 100 box gives 40000 > 20000, so the width stays 100 and the height becomes 50. The max keeps
    // very thin images at least one pixel thick.
    if (image.width * height > image.height * width)
        h = std::max<uint64_t>(1, image.height * width / image.width);
    else
        w = std::max<uint64_t>(1, image.width * height / image.height);
    const ChannelLayout layout = image.layout();
    // averageBox reads its rows as float, so the source must be converted first.
    const any_image source = image.convertTo(layout, DT_FLOAT32, false);
    any_image scaled(w, h, image.channels, DT_FLOAT32);
    scaled.setLayout(layout);
    const double sx = double(image.width) / double(w);
    const double sy = double(image.height) / double(h);
#pragma omp parallel for schedule(dynamic, 16)
    for (int64_t y = 0; y < static_cast<int64_t>(h); ++y) {
        float* row = static_cast<float*>(scaled.rowAddress(static_cast<uint64_t>(y)));
        for (uint64_t x = 0; x < w; ++x)
            averageBox(source, x * sx, (x + 1) * sx, y * sy, (y + 1) * sy, row + x * image.channels);
    }
    any_image result = scaled.convertTo(layout, image.type, false);
    result.origin_x = image.origin_x;
    result.origin_y = image.origin_y;
    return result;
}

any_image thumbnailImage(const any_image& image) {
    if (image.empty()) return any_image();
    return image.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
}
