#pragma once

// Georeferencing of rasters in TIFF tags, as GeoTIFF defines it: a model pixel scale with one tie point for
// rasters aligned with the axes, or a full transformation matrix for rotated and sheared ones, plus the key
// set of the coordinate system; and two writers of whole GeoTIFF files.

#include <array>
#include <cstdint>
#include <ostream>

#include "crs/coordinate_system.h"
#include "geom/vector.h"
#include "image/any_image.h"
#include "image/formats/image_info.h"

// Pixel-to-world transform {a, b, c, d, e, f}: X = a col + b row + c, Y = d col + e row + f, (c, f) being the
// outer corner of the first pixel.
using GeoTransform = std::array<double, 6>;

// The raster spans the outer pixel corners (x0, y0) to (x1, y1). The raster type is 1 (pixel is area), 2 (pixel
// is point) or 0 (no raster type key). Entries of the same tags are replaced, others stay.
void writeGeoreferencingTags(ImageTagMap& tags, const CoordinateSystem& system, double x0, double y0, double x1,
                             double y1, std::uint64_t width, std::uint64_t height, std::int32_t rasterType);
void writeGeoTransformTags(ImageTagMap& tags, const CoordinateSystem& system, const GeoTransform& transform,
                           std::uint64_t width, std::uint64_t height, std::int32_t rasterType);
// False for an empty image; otherwise the TIFF writer's result. Large rasters are tiled.
bool writeGeoTiff(const any_image& image, std::ostream& out, const CoordinateSystem& system,
                  const GeoTransform& transform);
// A one-band 32-bit float elevation raster with its value range and no-data value; false for an empty image
// or one of another kind.
bool writeElevationGeoTiff(const any_image& image, std::ostream& out, const CoordinateSystem& system,
                           const vector2<double>& origin, const vector2<double>& corner, float noData);
