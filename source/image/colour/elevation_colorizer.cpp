/*
 * Colours a DEM tile cell by cell through a palette table, optionally darkened by hillshading. The
 * two whole-tile methods fetch the table once, write zeros for no-data cells and pass the others
 * to colorCell, then unpack the colour it returns. colorCell asks slopeAspect for the local
 * surface when the mode or the shading needs it, reduces the chosen quantity to a table position
 * t, and hands the looked-up colour with the hillshade factor to the colour map services.
 */
#include "image/colour/elevation_colorizer.h"

#include <cmath>
#include <stdexcept>

#include "image/colour/colour_map_services.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Mean {
    double value;
    bool valid;
};

// Weights 1, 2, 1 over the valid values.
Mean weightedMean(float a, float b, float c, float nodata) {
    double sum = 0.0, weight = 0.0;
    // A missing value drops out together with its weight, so the rest still average correctly:
    // with a missing, b = 10 and c = 16 the mean is (20 + 16) / 3 = 12.
    if (a != nodata) sum += a, weight += 1;
    if (b != nodata) sum += 2.0 * b, weight += 2;
    if (c != nodata) sum += c, weight += 1;
    if (weight == 0.0) return {double(nodata), false};
    return {sum / weight, true};
}

// Elevation change per cell. The central difference spans two cells, hence the half: 10, 14, 20
// gives 5. With high missing, the one-sided difference gives 14 - 10 = 4. Fewer than two usable
// means count as flat.
double gradient(const Mean& low, const Mean& middle, const Mean& high) {
    if (low.valid && high.valid) return (high.value - low.value) * 0.5;
    if (low.valid && middle.valid) return middle.value - low.value;
    if (high.valid && middle.valid) return high.value - middle.value;
    return 0.0;
}

}  // namespace

void slopeAspect(int64_t x, int64_t y, const typed_image<float>& dem, const vector2<double>& cellSize,
                 vector2<double>& slopeAndAspect, float nodata) {
    // Positions outside the image read as no-data, so border cells need no separate handling.
    const auto at = [&](int64_t cx, int64_t cy) {
        if (cx < 0 || cy < 0 || cx >= int64_t(dem.width) || cy >= int64_t(dem.height)) return nodata;
        return dem.row(uint64_t(cy))[uint64_t(cx) * dem.channels];
    };
    const float nw = at(x - 1, y - 1), n = at(x, y - 1), ne = at(x + 1, y - 1);
    const float w = at(x - 1, y), c = at(x, y), e = at(x + 1, y);
    const float sw = at(x - 1, y + 1), s = at(x, y + 1), se = at(x + 1, y + 1);
    const Mean left = weightedMean(nw, w, sw, nodata), middle = weightedMean(n, c, s, nodata),
               right = weightedMean(ne, e, se, nodata);
    const Mean top = weightedMean(nw, n, ne, nodata), centre = weightedMean(w, c, e, nodata),
               bottom = weightedMean(sw, s, se, nodata);
    const double gx = gradient(left, middle, right) / cellSize.x;
    const double gy = gradient(top, centre, bottom) / cellSize.y;
    const double slope = std::atan(std::sqrt(gx * gx + gy * gy));
    double aspect;
    // A zero gx is handled apart because atan2(0, -0.0) is pi, while a flat cell must get aspect
    // 0.
    if (gx != 0.0 || std::isnan(gx)) {
        // The downhill direction with y pointing up: x is negated, whereas y keeps its sign
        // because rows grow downwards. Ground rising to the right (gx = 1, gy = 0) gives pi,
        // facing left. Negative angles then move up by a full turn.
        aspect = std::atan2(gy, -gx);
        if (aspect < 0) aspect += 2 * kPi;
    } else {
        aspect = gy > 0 ? kPi / 2 : (gy < 0 ? 3 * kPi / 2 : 0.0);
    }
    slopeAndAspect = vector2<double>(slope, aspect);
}

// The cosine of the angle between the light and the surface normal. A flat cell gets cos(zenith),
// about 0.707 for a light at 45 degrees; surfaces turned away from the light come out negative and
// are cut to 0.
double hillshadeFactor(const vector2<double>& slopeAndAspect, double zenith, double azimuth) {
    const double f = std::cos(zenith) * std::cos(slopeAndAspect.x) +
                     std::sin(zenith) * std::sin(slopeAndAspect.x) * std::cos(azimuth - slopeAndAspect.y);
    return f < 0 ? 0.0 : f;
}

uint32_t ElevationColorizer::colorCell(int64_t x, int64_t y, const typed_image<float>& dem,
                                       const vector2<double>& cellSize, const std::vector<vector3<float>>& table,
                                       float value, double min, double max, float nodata) const {
    vector2<double> sa(0, 0);
    if (hillshadeEnabled || mode == BySlope || mode == ByAspect) slopeAspect(x, y, dem, cellSize, sa, nodata);
    double t;
    // Elevation is not clamped here: the table lookup limits t, so values beyond min..max take an
    // end colour. Slope is a fraction of pi/2 (45 degrees gives 0.5) and aspect a fraction of the
    // full turn.
    if (mode == ByElevation)
        t = double(float(double(value) - min) / float(max - min));
    else if (mode == BySlope)
        t = std::min(1.0, std::abs(2 * sa.x / kPi));
    else if (mode == ByAspect)
        t = std::min(1.0, std::abs(sa.y / (2 * kPi)));
    else
        throw std::runtime_error("Hillshade: Unsupported mode");
    const vector3<float> colour = paletteTableColor(table, t);
    // Limits come before the cast, since converting an out-of-range float to uint8_t is undefined.
    const auto byte = [](float v) { return uint8_t(v <= 0 ? 0 : (v >= 255 ? 255 : v)); };
    const uint8_t r = byte(colour.x), g = byte(colour.y), b = byte(colour.z);
    if (!hillshadeEnabled) return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16);
    const double zenith = (90.0 - hillshadeAltitude) * kPi / 180.0;
    // From clockwise from north to counter-clockwise from east: 315 becomes 135 and 45 stays 45.
    // The two branches keep compass angles of 0 to 360 from turning negative.
    const double azimuth = (hillshadeAzimuth < 90.0 ? 90.0 - hillshadeAzimuth : 450.0 - hillshadeAzimuth) * kPi / 180.0;
    return colourMapServices()->shadeColor(r, g, b, hillshadeFactor(sa, zenith, azimuth));
}

typed_image<uint8_t> ElevationColorizer::colorizeRgba(const typed_image<float>& dem, const vector2<double>& cellSize,
                                                      double min, double max, float nodata) const {
    const std::vector<vector3<float>> table = colourMapServices()->paletteTable(palette, true);
    typed_image<uint8_t> out(dem.width, dem.height, 4);
    out.setLayout(ChannelLayout::fromFormat(3));
    for (uint64_t y = 0; y < dem.height; ++y) {
        const float* row = dem.row(y);
        uint8_t* o = out.row(y);
        for (uint64_t x = 0; x < dem.width; ++x, o += 4) {
            const float v = row[x * dem.channels];
            if (!(v == nodata)) {
                const uint32_t c = colorCell(int64_t(x), int64_t(y), dem, cellSize, table, v, min, max, nodata);
                o[0] = uint8_t(c), o[1] = uint8_t(c >> 8), o[2] = uint8_t(c >> 16), o[3] = 255;
            } else {
                o[0] = o[1] = o[2] = o[3] = 0;
            }
        }
    }
    return out;
}

void ElevationColorizer::colorizeRgbMask(const typed_image<float>& dem, const vector2<double>& cellSize, any_image& rgb,
                                         any_image& mask, double min, double max, float nodata) const {
    const std::vector<vector3<float>> table = colourMapServices()->paletteTable(palette, true);
    // An image that already fits keeps its buffer, and the loop below writes every pixel of it.
    if (!(rgb.type == DT_UINT8 && rgb.width == dem.width && rgb.height == dem.height && rgb.channels == 3))
        rgb.create(dem.width, dem.height, 3, DT_UINT8);
    rgb.setLayout(ChannelLayout::fromFormat(2));
    if (!(mask.type == DT_UINT8 && mask.width == dem.width && mask.height == dem.height && mask.channels == 1))
        mask.create(dem.width, dem.height, 1, DT_UINT8);
    for (uint64_t y = 0; y < dem.height; ++y) {
        const float* row = dem.row(y);
        uint8_t* o = static_cast<uint8_t*>(rgb.rowAddress(y));
        uint8_t* m = static_cast<uint8_t*>(mask.rowAddress(y));
        for (uint64_t x = 0; x < dem.width; ++x, o += 3) {
            const float v = row[x * dem.channels];
            if (!(v == nodata)) {
                const uint32_t c = colorCell(int64_t(x), int64_t(y), dem, cellSize, table, v, min, max, nodata);
                o[0] = uint8_t(c), o[1] = uint8_t(c >> 8), o[2] = uint8_t(c >> 16);
                m[x] = 255;
            } else {
                // Zeros must be written explicitly, since a reused buffer may still hold an
                // earlier tile.
                o[0] = o[1] = o[2] = 0;
                m[x] = 0;
            }
        }
    }
}
