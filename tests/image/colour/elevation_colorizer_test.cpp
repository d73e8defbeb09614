/*
 * Checks slope, aspect, hillshade and cell colouring of elevation grids, first on small grids with
 * known answers, then against GDAL's gdaldem on a generated terrain. Aspect is the downhill
 * direction in radians, counter-clockwise from the image's +x, with up as pi/2. colorCell turns
 * one cell into a packed colour, while the calls for RGBA and for RGB with a mask cover whole
 * grids and take their palette from the installed colour map services.
 */
#include "image/colour/elevation_colorizer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "image/colour/colour_map_services.h"
#include "support/test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A grey palette table and a shading that scales the channels; enough to see which cells were coloured
// and shaded.
class GreyMaps : public ColourMapServices {
public:
    std::vector<vector3<float>> paletteTable(const Palette&, bool) const override {
        std::vector<vector3<float>> t;
        // Red and green equal the table index, so a test can read from the red byte which entry
        // was picked.
        for (int i = 0; i < 256; ++i) t.push_back(vector3<float>(float(i), float(i), float(255 - i)));
        return t;
    }
    uint32_t shadeColor(uint8_t r, uint8_t g, uint8_t b, double f) const override {
        if (f == 1.0) return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
        return uint32_t(r * f) | uint32_t(g * f) << 8 | uint32_t(b * f) << 16;
    }
    uint32_t heatColor(int, double) const override { return 0; }
    uint32_t grayRamp(double) const override { return 0; }
};

typed_image<float> grid(uint64_t w, uint64_t h, const std::vector<float>& v) {
    typed_image<float> dem(w, h, 1);
    // The index runs on past the first row, which relies on rows that follow each other without
    // padding.
    for (uint64_t i = 0; i < w * h; ++i) dem.row(0)[i] = v[i];
    return dem;
}

}  // namespace

TEST(ElevationColorizer, SlopeAspectEdgeCases) {
    const float n = -9999.0f;
    vector2<double> sa;
    // With every neighbour missing there is nothing to take a slope from, and both angles are 0.
    slopeAspect(1, 1, grid(3, 3, {n, n, n, n, 5, n, n, n, n}), {1, 1}, sa, n);
    EXPECT_EQ(sa.x, 0.0);
    EXPECT_EQ(sa.y, 0.0);
    const typed_image<float> east = grid(3, 3, {0, 1, 2, 0, 1, 2, 0, 1, 2});
    // Column 0 has no cells to its left, yet the plane must keep its slope: it rises 1 per unit
    // cell, so atan(1) = pi/4. Downhill is towards -x, hence pi.
    slopeAspect(0, 1, east, {1, 1}, sa, n);
    EXPECT_DOUBLE_EQ(sa.x, kPi / 4);
    EXPECT_DOUBLE_EQ(sa.y, kPi);
    slopeAspect(1, 1, grid(3, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2}), {1, 1}, sa, n);
    EXPECT_DOUBLE_EQ(sa.y, kPi / 2);
    slopeAspect(1, 1, grid(3, 3, {2, 2, 2, 1, 1, 1, 0, 0, 0}), {1, 1}, sa, n);
    EXPECT_DOUBLE_EQ(sa.y, 3 * kPi / 2);
    // Light from straight above leaves cos(slope), and flat ground leaves cos(zenith). A steep
    // face turned away from a horizontal light would come out negative and is held at 0.
    EXPECT_DOUBLE_EQ(hillshadeFactor({0.3, 1.0}, 0.0, 2.0), std::cos(0.3));
    EXPECT_DOUBLE_EQ(hillshadeFactor({0.0, 0.0}, kPi / 4, 0.0), std::cos(kPi / 4));
    EXPECT_EQ(hillshadeFactor({kPi / 2 - 0.01, 0.0}, kPi / 2, kPi), 0.0);
}

TEST(ElevationColorizer, ModesAndNoData) {
    setColourMapServices(std::make_shared<GreyMaps>());
    const float n = -1.0f;
    const typed_image<float> dem = grid(3, 2, {0, 10, 20, n, 5, 15});
    const std::vector<vector3<float>> table = GreyMaps().paletteTable({}, true);
    ElevationColorizer colorizer;
    // Elevation is scaled to the table: 20 in the range 0 to 20 picks entry 255, and 10 gives
    // 127.5, cut to 127.
    EXPECT_EQ(colorizer.colorCell(2, 0, dem, {1, 1}, table, 20, 0, 20, n) & 0xff, 255u);
    EXPECT_EQ(colorizer.colorCell(1, 0, dem, {1, 1}, table, 10, 0, 20, n) & 0xff, 127u);
    colorizer.mode = ElevationColorizer::ByAspect;
    // A plane rising towards the bottom rows: aspect pi/2, a quarter of the table.
    const typed_image<float> south = grid(3, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2});
    // A quarter turn gives 0.25 * 255 = 63.75, cut to 63.
    EXPECT_EQ(colorizer.colorCell(1, 1, south, {1, 1}, table, 1, 0, 2, n) & 0xff, 63u);
    colorizer.mode = 3;
    try {
        colorizer.colorCell(1, 1, south, {1, 1}, table, 1, 0, 2, n);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hillshade: Unsupported mode");
    }
    colorizer.mode = ElevationColorizer::ByElevation;
    const typed_image<uint8_t> rgba = colorizer.colorizeRgba(dem, {1, 1}, 0, 20, n);
    ASSERT_EQ(rgba.channels, 4u);
    EXPECT_EQ(rgba.role(ChannelRole::A), 3);
    // Cell (0,1) holds the no-data value and stays zero in all four channels, alpha included,
    // which makes it transparent.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(rgba.at(0, 1, uint64_t(c)), 0);
    EXPECT_EQ(rgba.at(2, 0, 0), 255);
    EXPECT_EQ(rgba.at(2, 0, 3), 255);
    any_image rgb, mask;
    colorizer.hillshadeEnabled = true;
    colorizer.colorizeRgbMask(dem, {1, 1}, rgb, mask, 0, 20, n);
    const typed_image<uint8_t> m(mask), c(rgb);
    EXPECT_EQ(m.at(0, 1, 0), 0);
    EXPECT_EQ(m.at(1, 1, 0), 255);
    EXPECT_EQ(c.at(0, 1, 0), 0);
    EXPECT_LT(c.at(2, 0, 0), 255);  // shaded
    // Without services there is no palette table to colour from, so the next call must throw.
    setColourMapServices(nullptr);
    EXPECT_THROW(colorizer.colorizeRgba(dem, {1, 1}, 0, 20, n), std::logic_error);
}

TEST(ElevationColorizer, MatchesGdaldem) {
    // A DEM of smooth hills with 2 m by 3 m cells, written by GDAL; gdaldem's slope, aspect and hillshade
    // (azimuth 315, altitude 45) come back with it.
    const std::vector<double> out = testing_support::runPython(
        "import numpy as np, subprocess, tempfile, os\nfrom osgeo import gdal\n"
        "w, h = 24, 18\n"
        "y, x = np.mgrid[0:h, 0:w].astype(float)\n"
        "z = 40 * np.sin(x / 5.0) * np.cos(y / 4.0) + 0.7 * x - 0.3 * y\n"
        "d = tempfile.mkdtemp()\n"
        "src = os.path.join(d, 'dem.tif')\n"
        "ds = gdal.GetDriverByName('GTiff').Create(src, w, h, 1, gdal.GDT_Float32)\n"
        "ds.SetGeoTransform([1000, 2, 0, 5000, 0, -3]); ds.GetRasterBand(1).WriteArray(z); ds = None\n"
        "res = []\n"
        "for mode, extra in (('slope', []), ('aspect', []), ('hillshade', ['-az', '315', '-alt', '45'])):\n"
        "    dst = os.path.join(d, mode + '.tif')\n"
        "    subprocess.run(['gdaldem', mode, src, dst, '-q'] + extra, check=True)\n"
        "    res.append(gdal.Open(dst).ReadAsArray().astype(float))\n"
        "out.extend([w, h]); out.extend(z.astype(np.float32).reshape(-1).tolist())\n"
        "for r in res: out.extend(r.reshape(-1).tolist())\n",
        {});
    ASSERT_GT(out.size(), 2u);
    const uint64_t w = uint64_t(out[0]), h = uint64_t(out[1]);
    // The size comes first, then four layers of 24 * 18 = 432 values: elevation, slope, aspect and
    // hillshade, 1730 numbers in all.
    ASSERT_EQ(out.size(), 2 + 4 * w * h);
    std::vector<float> values(out.begin() + 2, out.begin() + 2 + long(w * h));
    const typed_image<float> dem = grid(w, h, values);
    const double* slope = out.data() + 2 + w * h;
    const double* aspect = slope + w * h;
    const double* shade = aspect + w * h;
    // Altitude is measured from the horizon, so the zenith angle is 90 - 45 = 45 degrees. Compass
    // 315 becomes 450 - 315 = 135 degrees counter-clockwise from +x.
    const double zenith = 45.0 * kPi / 180, azimuth = (450.0 - 315.0) * kPi / 180;
    // Border cells are left out, because gdaldem writes no-data there by default.
    for (uint64_t y = 1; y + 1 < h; ++y)
        for (uint64_t x = 1; x + 1 < w; ++x) {
            const uint64_t i = y * w + x;
            vector2<double> sa;
            slopeAspect(int64_t(x), int64_t(y), dem, {2, 3}, sa, -9999.0f);
            EXPECT_NEAR(sa.x * 180 / kPi, slope[i], 1e-4) << x << "," << y;
            // Ours counts counter-clockwise from the image's +x, the downhill compass bearing is 450 - ours.
            // gdaldem's aspect leaves the cell size out, as ours does for square cells.
            vector2<double> square;
            slopeAspect(int64_t(x), int64_t(y), dem, {2, 2}, square, -9999.0f);
            // Downhill to the west is pi here, and 450 - 180 = 270 is west on the compass; fmod
            // folds results of 360 and more back.
            const double compass = std::fmod(450.0 - square.y * 180 / kPi, 360.0);
            // Bearings wrap at north, so 359.9996 and 0.0001 must count as 0.0005 apart.
            double diff = std::abs(compass - aspect[i]);
            diff = std::min(diff, 360.0 - diff);
            EXPECT_LT(diff, 1e-3) << x << "," << y;
            // gdaldem spreads the factor over 1 to 255 and stores whole numbers, hence the
            // tolerance of 1.
            EXPECT_NEAR(1 + 254 * hillshadeFactor(sa, zenith, azimuth), shade[i], 1.0) << x << "," << y;
        }
}
