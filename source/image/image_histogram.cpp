/*
 * Reduces each admitted pixel to one number with a calculator expression and collects the numbers
 * in a HistogramBuilder. imageHistogram and rasterHistogram parse the expression once, pass pixels
 * to addImage, which picks the sample type for addTyped, and flush the builder before the
 * Histogram is made from it. The raster path does so tile by tile, holding the pixels of one tile
 * at a time.
 */
#include "image/image_histogram.h"

#include <algorithm>
#include <stdexcept>

#include "core/progress_callback.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

template <class T>
void addTyped(HistogramBuilder& builder, const any_image& image, const any_image& mask, const ColorMatrix& m,
              const std::vector<ExpressionToken>& postfix) {
    ExpressionProgram program(postfix, image.channels);
    const bool useMask = !mask.empty();
    // Checked before the first pixel, so a mismatched mask throws without adding part of the image
    // to the builder.
    if (useMask && (mask.type != DT_UINT8 || mask.channels != 1 || mask.width != image.width ||
                    mask.height != image.height))
        throw std::runtime_error("Wrong mask size");
    const uint64_t c = image.channels;
    for (uint64_t y = 0; y < image.height; ++y) {
        const T* row = static_cast<const T*>(image.rowAddress(y));
        const uint8_t* maskRow = useMask ? static_cast<const uint8_t*>(mask.rowAddress(y)) : nullptr;
        for (uint64_t x = 0; x < image.width; ++x) {
            if (maskRow && maskRow[x] == 0) continue;
            const T* p = row + x * c;
            double value;
            if (c == 3) {
                const double r = image_kernels::toDouble(p[0]);
                const double g = image_kernels::toDouble(p[1]);
                const double b = image_kernels::toDouble(p[2]);
                double rgb[3];
                // Negative results of the matrix are raised to 0 before the expression sees them,
                // not after.
                for (int i = 0; i < 3; ++i)
                    rgb[i] = std::max(0.0, m[3 * i] * r + m[3 * i + 1] * g + m[3 * i + 2] * b);
                value = program.evaluate<double>(rgb);
            } else {
                value = program.evaluate<T>(p);
            }
            builder.add(value);
        }
    }
}

}  // namespace

void addImage(HistogramBuilder& builder, const any_image& image, const any_image& mask, const ColorMatrix& matrix,
              const std::vector<ExpressionToken>& postfix) {
    // An empty image may have no element type, which the dispatch would answer with an exception.
    if (image.empty()) return;
    image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        addTyped<T>(builder, image, mask, matrix, postfix);
    });
}

Histogram imageHistogram(const any_image& image, const any_image& mask, const ColorMatrix& matrix,
                         const std::string& expression) {
    std::vector<ExpressionToken> postfix;
    if (!parseExpression(expression, postfix)) return Histogram();
    HistogramBuilder builder;
    addImage(builder, image, mask, matrix, postfix);
    builder.flush();
    return Histogram(builder);
}

Histogram rasterHistogram(const RasterTileReader& reader, const ColorMatrix& matrix, const std::string& expression,
                          const ProgressCallback& progress) {
    progress.status("Analyzing orthomosaic...");
    const int levels = reader.levelCount();
    // One level gives level 0, two give level 1, and three or more give level 2.
    const int level = (levels == 1 || levels == 2) ? levels - 1 : 2;
    uint64_t width = 0, height = 0;
    reader.levelSize(level, width, height);
    std::vector<ExpressionToken> postfix;
    if (!parseExpression(expression, postfix)) return Histogram();
    constexpr uint64_t kTile = 256;
    // Rounds up to count partial tiles: 600 x 300 needs 3 * 2 = 6, so progress ends at 100.
    const uint64_t total = ((width + kTile - 1) / kTile) * ((height + kTile - 1) / kTile);
    HistogramBuilder builder;
    uint64_t done = 0;
    for (uint64_t y = 0; y < height; y += kTile) {
        for (uint64_t x = 0; x < width; x += kTile) {
            any_image image, mask;
            // Tiles at the right and bottom are cut to the raster: at width 600 the tile at x =
            // 512 is 88 wide.
            reader.readRegion(level, x, y, std::min(kTile, width - x), std::min(kTile, height - y), image, mask);
            addImage(builder, image, mask, matrix, postfix);
            ++done;
            progress.progress(100.0 * double(done) / double(total));
        }
    }
    builder.flush();
    return Histogram(builder);
}

Histogram rasterHistogram(const RasterTileReader& reader, const std::string& expression,
                          const ProgressCallback& progress) {
    return rasterHistogram(reader, kIdentityColorMatrix, expression, progress);
}
