#pragma once

// Value distributions of images and tiled rasters: the value of a raster calculator expression over the
// admitted pixels, collected in the bounded-memory histogram builder.

#include <array>
#include <string>
#include <vector>

#include "core/histogram.h"
#include "core/raster_expression.h"
#include "image/any_image.h"

class ProgressCallback;

// Row-major 3x3: row i gives output channel i from R, G, B.
using ColorMatrix = std::array<double, 9>;
inline constexpr ColorMatrix kIdentityColorMatrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// What the histogram needs from a tiled raster; the raster formats implement it.
class RasterTileReader {
public:
    virtual ~RasterTileReader() = default;
    virtual int levelCount() const = 0;
    // Throws "Out of range level" for a level the raster does not have.
    virtual void levelSize(int level, uint64_t& width, uint64_t& height) const = 0;
    // The region's samples and an 8-bit one-channel mask of the same size (0 = no pixel), with the
    // raster's no-data value already applied to the mask.
    virtual void readRegion(int level, uint64_t x, uint64_t y, uint64_t width, uint64_t height, any_image& image,
                            any_image& mask) const = 0;
};

// One value per pixel admitted by the mask (an empty mask admits all): three-channel pixels go through the
// colour matrix (results clamped below at 0) and the expression in double precision; other pixels feed
// their own samples to the expression. Throws "Unsupported data type: " for an image without element type.
void addImage(HistogramBuilder& builder, const any_image& image, const any_image& mask, const ColorMatrix& matrix,
              const std::vector<ExpressionToken>& postfix);

// The default Histogram when the expression does not parse.
Histogram imageHistogram(const any_image& image, const any_image& mask, const ColorMatrix& matrix,
                         const std::string& expression);
// Reads a reduced level (level 2, or the last of one or two) in 256 x 256 tiles with progress.
Histogram rasterHistogram(const RasterTileReader& reader, const ColorMatrix& matrix, const std::string& expression,
                          const ProgressCallback& progress);
Histogram rasterHistogram(const RasterTileReader& reader, const std::string& expression,
                          const ProgressCallback& progress);
