#pragma once

// Slope, aspect and hillshading of elevation models, and the colouring of DEM tiles by elevation, slope
// or aspect under a palette. A DEM is a one-channel float32 raster with a no-data value.

#include <cstdint>
#include <vector>

#include "core/palette.h"
#include "geom/vector.h"
#include "image/any_image.h"

// Slope in [0, pi/2) and aspect in [0, 2 pi) (radians) of cell (x, y) from its 3 x 3 neighbourhood; cells
// outside the image and cells equal to `nodata` are left out. Rows grow downwards, so the y gradient is
// positive when the elevation rises towards the bottom of the image. `cellSize` is in elevation units.
void slopeAspect(int64_t x, int64_t y, const typed_image<float>& dem, const vector2<double>& cellSize,
                 vector2<double>& slopeAndAspect, float nodata);

// The Lambert factor in [0, 1] for a light at the zenith angle and (mathematical) azimuth, in radians.
double hillshadeFactor(const vector2<double>& slopeAndAspect, double zenith, double azimuth);

struct ElevationColorizer {
    enum Mode { ByElevation = 0, BySlope = 1, ByAspect = 2 };

    bool hillshadeEnabled = false;
    // Compass degrees, clockwise from north.
    double hillshadeAzimuth = 315.0;
    // Degrees above the horizon.
    double hillshadeAltitude = 45.0;
    Palette palette;
    int mode = ByElevation;

    // The packed RGB colour of one cell with the value `value` in the range min..max; `table` is the
    // palette's 256-entry table. Throws "Hillshade: Unsupported mode" for a mode other than 0, 1, 2.
    uint32_t colorCell(int64_t x, int64_t y, const typed_image<float>& dem, const vector2<double>& cellSize,
                       const std::vector<vector3<float>>& table, float value, double min, double max,
                       float nodata) const;
    // An 8-bit RGBA tile: no-data cells transparent black, every other cell opaque.
    typed_image<uint8_t> colorizeRgba(const typed_image<float>& dem, const vector2<double>& cellSize, double min,
                                      double max, float nodata) const;
    // An 8-bit RGB tile with a separate one-channel mask (255 data, 0 no-data); both are reused when they
    // already have the right type and shape.
    void colorizeRgbMask(const typed_image<float>& dem, const vector2<double>& cellSize, any_image& rgb,
                         any_image& mask, double min, double max, float nodata) const;
};
