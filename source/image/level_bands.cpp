/*
 * Derives new rasters, or a diagnostic picture, from a one-channel float32 raster by sorting its
 * values into steps of equal height. The smoothing filter looks at a window of rows and keeps
 * their bands while it moves down; the other raster operations treat each pixel alone, and the
 * gradient picture compares a pixel with its right and lower neighbours. No-data pixels are tested
 * before any arithmetic result is stored.
 */
#include "image/level_bands.h"

#include "image/channel_layout.h"
#include "image/image_io.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <algorithm>
#include <vector>

namespace {

void requireFloat(const any_image& input) {
    if (input.channels != 1 || input.type != DT_FLOAT32)
        throw std::runtime_error("Level bands need a one-channel float32 raster");
}

// Replaces output before any pixel is read, so the caller must not pass the input itself as
// output.
void createLike(any_image& output, const any_image& input, DataType type) {
    output = any_image(input.width, input.height, 1, type);
    output.origin_x = input.origin_x;
    output.origin_y = input.origin_y;
}

float bandFactor(float step) { return step != 0 ? 1.0f / step : 1.0f; }

}  // namespace

void smoothWithinLevels(any_image& output, const any_image& input, int n, float step, float noData) {
    // This comes before the type check, so with such an n, 0 included, a raster of any type passes
    // through.
    if (n < 0 || n % 2 == 0) {
        output = input;
        return;
    }
    requireFloat(input);
    createLike(output, input, DT_FLOAT32);
    const int64_t W = int64_t(input.width), H = int64_t(input.height), r = n / 2;
    // For n = 5, sigma is 1.25 and the weights before scaling are 0.278, 0.726, 1, 0.726, 0.278,
    // with the sum 3.008. A 2D weight is the product of two of these.
    const double sigma = n / 4.0;
    std::vector<double> g(static_cast<size_t>(n));
    double sum = 0;
    for (int i = -int(r); i <= int(r); ++i) sum += g[size_t(i + r)] = std::exp(-double(i * i) / (2 * sigma * sigma));
    for (auto& x : g) x /= sum;
    const float k = bandFactor(step);
    // Band indices of the rows in the window, kept in a ring of n rows.
    std::vector<std::vector<float>> bands(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(W)));
    // Source row held in each slot, -1 for none. The window spans at most n rows, so y % n gives
    // each its own slot: for n = 5, row 7 replaces row 2 in slot 2 at y = 5, when the window is
    // rows 3 to 7.
    std::vector<int64_t> ringRow(static_cast<size_t>(n), -1);
    auto bandRow = [&](int64_t y) -> const std::vector<float>& {
        auto& slot = bands[size_t(y % n)];
        if (ringRow[size_t(y % n)] != y) {
            const float* in = static_cast<const float*>(input.rowAddress(uint64_t(y)));
            for (int64_t x = 0; x < W; ++x) slot[size_t(x)] = std::ceil(in[x] * k);
            ringRow[size_t(y % n)] = y;
        }
        return slot;
    };
    for (int64_t y = 0; y < H; ++y) {
        const float* in = static_cast<const float*>(input.rowAddress(uint64_t(y)));
        float* out = static_cast<float*>(output.rowAddress(uint64_t(y)));
        for (int64_t yy = std::max<int64_t>(0, y - r); yy <= std::min(H - 1, y + r); ++yy) bandRow(yy);
        for (int64_t x = 0; x < W; ++x) {
            if (in[x] == noData) {
                out[x] = noData;
                continue;
            }
            const float K = bands[size_t(y % n)][size_t(x)];
            double s = 0, total = 0;
            for (int64_t yy = std::max<int64_t>(0, y - r); yy <= std::min(H - 1, y + r); ++yy) {
                const float* row = static_cast<const float*>(input.rowAddress(uint64_t(yy)));
                const auto& brow = bands[size_t(yy % n)];
                for (int64_t xx = std::max<int64_t>(0, x - r); xx <= std::min(W - 1, x + r); ++xx) {
                    // With step 10, 21 (band 3) mixes with 19 (band 2) and 35 (band 4), but 19 and
                    // 35 do not mix. The centre pixel passes this test, so total is above zero,
                    // and dividing by it makes up for the weights left out here or beyond the
                    // raster's edge.
                    if (row[xx] == noData || std::fabs(brow[size_t(xx)] - K) > 1) continue;
                    const double w = g[size_t(yy - y + r)] * g[size_t(xx - x + r)];
                    s += w * row[xx];
                    total += w;
                }
            }
            out[x] = float(s / total);
        }
    }
}

void quantizeToLevelBands(any_image& output, const any_image& input, float step, float noData) {
    requireFloat(input);
    createLike(output, input, DT_FLOAT32);
    const float k = bandFactor(step);
    for (uint64_t y = 0; y < input.height; ++y) {
        const float* in = static_cast<const float*>(input.rowAddress(y));
        float* out = static_cast<float*>(output.rowAddress(y));
        for (uint64_t x = 0; x < input.width; ++x)
            out[x] = in[x] == noData ? noData : std::ceil(in[x] * k) * step + step / 2;
    }
}

void levelLabelMap(any_image& output, const any_image& input, float step, float base, float noData) {
    requireFloat(input);
    createLike(output, input, DT_UINT32);
    // Bands are rounded down here, so a value on a level belongs with those above it. With step 10
    // and base 100, 100 gives 2, 125 gives 4, and 95 and lower values give 1.
    const double B = std::floor(double(base) / step);
    for (uint64_t y = 0; y < input.height; ++y) {
        const float* in = static_cast<const float*>(input.rowAddress(y));
        uint32_t* out = static_cast<uint32_t*>(output.rowAddress(y));
        for (uint64_t x = 0; x < input.width; ++x) {
            if (in[x] == noData) {
                out[x] = 0;
                continue;
            }
            const double label = std::floor(double(in[x]) / step) - B + 2;
            // 0 is kept for no data. The upper limit comes before the conversion, since converting
            // a double beyond the uint32 range is undefined; a NaN fails the comparison and gives
            // 1.
            out[x] = label >= 1 ? uint32_t(std::min(label, 4294967295.0)) : 1u;
        }
    }
}

void saveGradientDirections(const any_image& input, const std::string& name, float referenceStep, float noData) {
    requireFloat(input);
    typed_image<uint8_t> image(input.width, input.height, 3);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    for (uint64_t y = 0; y < input.height; ++y)
        for (uint64_t x = 0; x < input.width * 3; ++x) image.row(y)[x] = 0;
    // Compared with the squared gradient, which saves the root: for step 10 the limit is 1.25, a
    // gradient of about 1.12 per pixel.
    const double threshold = double(referenceStep) * referenceStep * 0.25 * 0.05;
    for (uint64_t y = 1; y < input.height; ++y) {
        const float* above = static_cast<const float*>(input.rowAddress(y - 1));
        const float* row = static_cast<const float*>(input.rowAddress(y));
        for (uint64_t x = 0; x + 1 < input.width; ++x) {
            const float v = above[x], w = above[x + 1], s = row[x];
            if (v == noData || w == noData || s == noData || row[x + 1] == noData) continue;
            const double dx = double(w) - v, dy = double(s) - v;
            if (dx * dx + dy * dy <= threshold) continue;
            double t = std::atan2(dy, dx) / (2 * M_PI);
            t -= std::floor(t);
            int red, green;
            // Red and green are linear in t and meet where the quarters join: both 255 at 0.25,
            // 255 and 127 at 0.5, both 0 at 0.75. The constant blue keeps drawn pixels apart from
            // the black ones that were skipped.
            if (t < 0.25) {
                red = int(std::floor(4 * t * 255)), green = int(std::floor((2 * t + 0.5) * 255));
            } else if (t < 0.5) {
                red = 255, green = int(std::floor((1.5 - 2 * t) * 255));
            } else if (t < 0.75) {
                red = int(std::floor((3 - 4 * t) * 255)), green = int(std::floor((1.5 - 2 * t) * 255));
            } else {
                red = 0, green = int(std::floor((2 * t - 1.5) * 255));
            }
            uint8_t* px = image.row(y - 1) + x * 3;
            px[0] = uint8_t(std::clamp(red, 0, 255));
            px[1] = uint8_t(std::clamp(green, 0, 255));
            px[2] = 102;
        }
    }
    std::filesystem::create_directories("debug/contours");
    saveImage("debug/contours/grads_" + name + ".png", image);
}
