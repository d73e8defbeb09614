/*
 * Writes georeferenced TIFF images and the tags that place a raster in a coordinate system. The
 * two stream writers check the image, fill a fresh tag map and pass both to writeImageToStream,
 * whose result they return. Placement uses a tiepoint and pixel scale for axis-aligned rasters and
 * a full matrix for rotated or sheared ones, and either way writeKeys adds the coordinate system.
 */
#include "crs/geotiff_writer.h"

#include <cfloat>
#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "core/geo_keys.h"
#include "crs/geotiff_crs.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

namespace {

void writeKeys(ImageTagMap& tags, const CoordinateSystem& system, std::int32_t rasterType) {
    GeoKeys keys;
    // An invalid system contributes no keys; the raster type is written all the same.
    geoKeysFromCoordinateSystem(keys, system);
    // Set after the system's keys, so this value stands. A raster type of 0 writes no such key.
    if (rasterType != 0) keys.setInt(GeoKeys::GTRasterType, rasterType);
    writeGeoKeysToTags(keys, tags);
}

void setTiles(ImageTagMap& tags) {
    tags[ImageTag::TileWidth] = Variant(256);
    tags[ImageTag::TileHeight] = Variant(256);
}

}  // namespace

// Takes the outer edges of the raster. Width and height must not be zero, as both are divisors.
void writeGeoreferencingTags(ImageTagMap& tags, const CoordinateSystem& system, double x0, double y0, double x1,
                             double y1, std::uint64_t width, std::uint64_t height, std::int32_t rasterType) {
    const double sx = (x1 - x0) / static_cast<double>(width);
    // Positive when y0 is the upper edge: from 4000100 down to 4000000 over 50 rows gives 2.
    const double sy = (y0 - y1) / static_cast<double>(height);
    tags[ImageTag::ModelPixelScale] = Variant(std::vector<double>{sx, sy, 0.0});
    std::vector<double> tie{0.0, 0.0, 0.0, x0, y0, 0.0};
    // Raster position (0, 0) now means the centre of the first pixel, so the tiepoint moves half a
    // pixel inwards: with 2 m pixels, 500000 becomes 500001.
    if (rasterType == GeoKeys::RasterPixelIsPoint) {
        tie[3] = x0 + sx / 2.0;
        tie[4] = y0 - sy / 2.0;
    }
    tags[ImageTag::ModelTiepoint] = Variant(tie);
    writeKeys(tags, system, rasterType);
}

void writeGeoTransformTags(ImageTagMap& tags, const CoordinateSystem& system, const GeoTransform& t,
                           std::uint64_t width, std::uint64_t height, std::int32_t rasterType) {
    const double a = t[0], b = t[1], c = t[2], d = t[3], e = t[4], f = t[5];
    // Written as negated equality so that a NaN term also takes the matrix form.
    if (!(b == 0.0) || !(d == 0.0)) {
        double cx = c, fy = f;
        if (rasterType == GeoKeys::RasterPixelIsPoint) {
            cx = c + a / 2.0 + b / 2.0;
            fy = f + d / 2.0 + e / 2.0;
        }
        tags[ImageTag::ModelTransformation] =
            Variant(std::vector<double>{a, b, 0.0, cx, d, e, 0.0, fy, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
        writeKeys(tags, system, rasterType);
        return;
    }
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // The transform applied to (width, height) gives the far corner.
    writeGeoreferencingTags(tags, system, c, f, a * w + b * h + c, d * w + e * h + f, width, height, rasterType);
}

bool writeGeoTiff(const any_image& image, std::ostream& out, const CoordinateSystem& system, const GeoTransform& transform) {
    // Also protects the divisions by width and height; nothing has been written to the stream yet.
    if (image.width == 0 || image.height == 0 || image.channels == 0 || image.elem_size == 0) return false;
    ImageTagMap tags;
    writeGeoTransformTags(tags, system, transform, image.width, image.height, GeoKeys::RasterPixelIsArea);
    if (image.width >= 2048 && image.height >= 2048) setTiles(tags);
    return writeImageToStream(out, ImageFormatTIFF, image, tags);
}

bool writeElevationGeoTiff(const any_image& image, std::ostream& out, const CoordinateSystem& system,
                           const vector2<double>& origin, const vector2<double>& corner, float noData) {
    // The scan below reads rows as single floats, so other layouts are refused.
    if (image.empty() || image.type != DT_FLOAT32 || image.channels != 1) return false;
    ImageTagMap tags;
    writeGeoreferencingTags(tags, system, origin.x, origin.y, corner.x, corner.y, image.width, image.height,
                            GeoKeys::RasterPixelIsArea);
    // Start values are reversed so that the first valid sample replaces both.
    float lowest = FLT_MAX, highest = -FLT_MAX;
    for (std::uint64_t y = 0; y < image.height; ++y) {
        const float* row = static_cast<const float*>(image.rowAddress(y));
        for (std::uint64_t x = 0; x < image.width; ++x) {
            const float v = row[x];
            // NaN differs from the no-data value but orders with nothing.
            if (v == noData) continue;
            if (v < lowest) lowest = v;
            if (v > highest) highest = v;
        }
    }
    tags[ImageTag::SMinSampleValue] = Variant(lowest);
    tags[ImageTag::SMaxSampleValue] = Variant(highest);
    std::ostringstream text;
    // Keeps the decimal point a dot under any global locale.
    text.imbue(std::locale::classic());
    text << static_cast<double>(noData);
    tags[ImageTag::GdalNodata] = Variant(text.str());
    if (image.width > 2047 && image.height > 2047) setTiles(tags);
    return writeImageToStream(out, ImageFormatTIFF, image, tags);
}
