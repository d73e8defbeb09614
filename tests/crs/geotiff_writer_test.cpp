// Georeferencing tags and the GeoTIFF writers; files written here are read back by gdalinfo.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <tuple>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/geo_keys.h"
#include "crs/coordinate_system.h"
#include "crs/geotiff_crs.h"
#include "crs/geotiff_writer.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// An absent tag gives an empty vector, so a comparison fails with a readable message and does not
// add an empty entry to the map, as operator[] would.
std::vector<double> doublesOf(const ImageTagMap& tags, int code) {
    const auto it = tags.find(code);
    return it == tags.end() ? std::vector<double>() : it->second.toDoubleArray();
}

TEST(GeoreferencingTags, PixelScaleTiePointAndMatrix) {
    ImageTagMap tags;
    // The corners are given as left, top, right, bottom, followed by the raster size: 10 units
    // across 10 pixels make a pixel of 1, and pixel (0, 0) is tied to the top left corner (100,
    // 200).
    writeGeoreferencingTags(tags, CoordinateSystem(32633), 100, 200, 110, 190, 10, 10, 1);
    EXPECT_EQ(doublesOf(tags, ImageTag::ModelPixelScale), (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(doublesOf(tags, ImageTag::ModelTiepoint), (std::vector<double>{0, 0, 0, 100, 200, 0}));
    GeoKeys keys;
    ASSERT_TRUE(readGeoKeysFromTags(keys, tags));
    EXPECT_EQ(keys.rasterType(), 1);
    EXPECT_EQ(coordinateSystemFromGeoKeys(keys).code, 32633);
    // With raster type 2 the tie point means the centre of the first pixel, so it moves half a
    // pixel right and down, to (100.5, 199.5). The same map is written again, so old values have
    // to be replaced.
    writeGeoreferencingTags(tags, CoordinateSystem(32633), 100, 200, 110, 190, 10, 10, 2);
    EXPECT_EQ(doublesOf(tags, ImageTag::ModelTiepoint), (std::vector<double>{0, 0, 0, 100.5, 199.5, 0}));

    ImageTagMap rotated;
    // The six coefficients are two rows: x = t0 * column + t1 * row + t2, and y likewise from the
    // last three. They become the first two rows of a 4 by 4 matrix with an unused height column
    // between.
    writeGeoTransformTags(rotated, CoordinateSystem(4326), {1.0, 0.1, 10.0, 0.0, -1.0, 20.0}, 5, 5, 1);
    EXPECT_EQ(doublesOf(rotated, ImageTag::ModelTransformation),
              (std::vector<double>{1, 0.1, 0, 10, 0, -1, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_FALSE(rotated.count(ImageTag::ModelPixelScale));
    ImageTagMap aligned;
    // Without rotation terms the simpler pair of pixel scale and tie point is enough. The scale is
    // written positive, so the row step of -0.5 appears as 0.5.
    writeGeoTransformTags(aligned, CoordinateSystem(4326), {0.5, 0.0, 1000.0, 0.0, -0.5, 2000.0}, 200, 100, 1);
    EXPECT_FALSE(aligned.count(ImageTag::ModelTransformation));
    EXPECT_EQ(doublesOf(aligned, ImageTag::ModelPixelScale), (std::vector<double>{0.5, 0.5, 0}));
    EXPECT_EQ(doublesOf(aligned, ImageTag::ModelTiepoint), (std::vector<double>{0, 0, 0, 1000, 2000, 0}));

    // An invalid system still places the raster; only the raster type goes into the keys.
    ImageTagMap bare;
    writeGeoreferencingTags(bare, CoordinateSystem(), 0, 10, 10, 0, 10, 10, 1);
    GeoKeys only;
    ASSERT_TRUE(readGeoKeysFromTags(only, bare));
    ASSERT_EQ(only.keys.size(), 1u);
    EXPECT_EQ(only.rasterType(), 1);
}

// The tags of the first page of an encoded TIFF.
ImageTagMap tagsOfTiff(const std::string& bytes, ImageInfo& info) {
    // Gives the tags and, through info, the page data such as the tile width. With no page read,
    // info is reset so that values from an earlier call do not remain.
    std::istringstream in(bytes);
    std::vector<ImageInfo> infos;
    EXPECT_TRUE(readImageInfos(in, ImageFormatTIFF, infos));
    info = infos.empty() ? ImageInfo() : infos[0];
    return info.tags;
}

typed_image<float> elevation(std::initializer_list<float> values, uint64_t width) {
    // Values run row by row: six values at width 3 make two rows, and value 4 lands in column 1 of
    // row 1. The count must be a multiple of the width, or the last values would fall outside the
    // image.
    typed_image<float> image(width, values.size() / width, 1);
    uint64_t i = 0;
    for (float v : values) {
        image.at(i % width, i / width, 0) = v;
        ++i;
    }
    return image;
}

TEST(GeoTiffWriters, ElevationRangeNoDataAndTiles) {
    std::ostringstream out;
    // The range must pass over both the NaN and the no-data value; counting -32767 would make it
    // the minimum in place of 1.
    ASSERT_TRUE(writeElevationGeoTiff(elevation({1.0f, 5.0f, NAN, -32767.0f}, 2), out, CoordinateSystem(32633),
                                      {500000, 5000002}, {500002, 5000000}, -32767.0f));
    ImageInfo info;
    ImageTagMap tags = tagsOfTiff(out.str(), info);
    EXPECT_EQ(tags[ImageTag::SMinSampleValue].toDouble(), 1.0);
    EXPECT_EQ(tags[ImageTag::SMaxSampleValue].toDouble(), 5.0);
    EXPECT_EQ(tags[ImageTag::GdalNodata].toString(), "-32767");

    std::ostringstream all;
    // With nothing but no-data samples the range stays at its starting values, so the minimum is
    // FLT_MAX and the maximum -FLT_MAX, an inverted pair.
    ASSERT_TRUE(writeElevationGeoTiff(elevation({1e10f, 1e10f}, 2), all, CoordinateSystem(32633), {0, 1}, {2, 0}, 1e10f));
    tags = tagsOfTiff(all.str(), info);
    EXPECT_EQ(tags[ImageTag::SMinSampleValue].toDouble(), static_cast<double>(FLT_MAX));
    EXPECT_EQ(tags[ImageTag::SMaxSampleValue].toDouble(), -static_cast<double>(FLT_MAX));
    EXPECT_EQ(tags[ImageTag::GdalNodata].toString(), "1e+10");

    std::ostringstream none;
    // An image without data is refused by both writers through their return value.
    EXPECT_FALSE(writeElevationGeoTiff(any_image(), none, CoordinateSystem(32633), {0, 1}, {1, 0}, 0.0f));
    EXPECT_FALSE(writeGeoTiff(any_image(), none, CoordinateSystem(32633), {1, 0, 0, 0, -1, 0}));

    // The second raster has more pixels, 8384512 against 4194304, yet is not tiled, so the choice
    // does not rest on area alone: a width one short of 2048 is enough to keep strips. A tile
    // width of 0 means no tiles.
    for (const auto& [w, h, tiled] : {std::tuple<uint64_t, uint64_t, bool>{2048, 2048, true}, {2047, 4096, false}}) {
        typed_image<uint8_t> big(w, h, 1);
        std::memset(big.data, 7, w * h);
        std::ostringstream file;
        ASSERT_TRUE(writeGeoTiff(big, file, CoordinateSystem(32633), {1, 0, 0, 0, -1, 0}));
        tagsOfTiff(file.str(), info);
        EXPECT_EQ(info.tileWidth, tiled ? 256u : 0u) << w;
    }
}

CoordinateSystem withoutCodes(int registryCode) {
    CrsDefinition d = CoordinateSystem(registryCode).definition();
    CrsDefinition base = d.baseOrEmpty();
    // Without row, authority and code the writer cannot refer to the registry for these three
    // objects and has to write their values.
    for (CrsObject* o : {static_cast<CrsObject*>(&d), static_cast<CrsObject*>(&base), static_cast<CrsObject*>(&d.conversion)}) {
        o->row = -1;
        o->authority.clear();
        o->code = 0;
    }
    d.name = "Own " + d.name;
    base.name = "Own " + base.name;
    d.setBase(base);
    CoordinateSystem s;
    s.CrsDefinition::operator=(d);
    return s;
}

TEST(GeoTiffWriters, FilesReadByGdal) {
    ASSERT_TRUE(testing_support::haveTool("gdalinfo"));
    TempDir dir;
    std::ofstream list(dir.file("files.tsv"));
    // 17 significant digits let each double be read back from the text exactly, so the list adds
    // no rounding error to the comparison.
    list.precision(17);
    // One tab-separated line per file: path, expected system, the six transform coefficients,
    // no-data text and a test position. "-" stands for a file without a no-data value.
    auto record = [&](const std::string& name, const std::string& expected, const GeoTransform& t, const std::string& noData,
                      double lon, double lat) {
        list << dir.file(name) << '\t' << expected << '\t' << t[0] << ',' << t[1] << ',' << t[2] << ',' << t[3] << ','
             << t[4] << ',' << t[5] << '\t' << noData << '\t' << lon << '\t' << lat << '\n';
    };
    // The stream closes when the lambda ends, so a file is complete on disk before anything reads
    // it. A failed ASSERT leaves only the lambda, and the test goes on with the next file.
    auto save = [&](const std::string& name, auto write) {
        std::ofstream file(dir.file(name), std::ios::binary);
        ASSERT_TRUE(write(file)) << name;
    };

    typed_image<uint8_t> rgb(64, 32, 3);
    std::memset(rgb.data, 90, 64 * 32 * 3);
    const GeoTransform utm{0.5, 0.0, 500000.0, 0.0, -0.5, 5000000.0};
    save("rgb.tif", [&](std::ostream& o) { return writeGeoTiff(rgb, o, CoordinateSystem(32633), utm); });
    record("rgb.tif", "EPSG:32633", utm, "-", 15.2, 45.1);

    // Equal row and column terms turn the raster, so this file needs the full matrix where the
    // previous one gets a scale and a tie point.
    const GeoTransform turned{0.001, 0.0005, 10.0, 0.0005, -0.001, 50.0};
    save("rotated.tif", [&](std::ostream& o) { return writeGeoTiff(rgb, o, CoordinateSystem(4326), turned); });
    record("rotated.tif", "EPSG:4326", turned, "-", 10.5, 49.5);

    const typed_image<float> dem = elevation({10, 11, 12, -32767, 14, 15}, 3);
    save("feet.tif", [&](std::ostream& o) {
        return writeElevationGeoTiff(dem, o, CoordinateSystem(2227), {6000000, 2100000}, {6000300, 2099800}, -32767);
    });
    // The expected transform follows from the corners: 300 feet over 3 columns and 200 feet over 2
    // rows give pixels of 100 feet, with the row step negative.
    record("feet.tif", "EPSG:2227", {100, 0, 6000000, 0, -100, 2100000}, "-32767", -122.4, 37.7);

    // Systems without codes: every part written as values, false easting and northing in the system's unit.
    struct Own {
        int code;
        double lon, lat;
    };
    for (const Own& own : {Own{2227, -122.4, 37.7}, Own{2046, 15.5, -30.0}, Own{3031, 40.0, -75.0}, Own{28992, 5.5, 52.2},
                           Own{3035, 12.0, 50.0}, Own{29873, 115.8, 5.4}}) {
        const CoordinateSystem system = withoutCodes(own.code);
        const std::string name = "own" + std::to_string(own.code) + ".tif";
        save(name, [&](std::ostream& o) {
            return writeElevationGeoTiff(dem, o, system, {1000, 2000}, {1300, 1800}, 1e10f);
        });
        // The registry code serves as the expected system although the file was written without
        // it. 1e10 is exactly representable as a float, so its no-data text is expected as
        // 10000000000 without rounding.
        record(name, "EPSG:" + std::to_string(own.code), {100, 0, 1000, 0, -100, 2000}, "10000000000", own.lon, own.lat);

        // And back through our own reading of the keys.
        std::ifstream in(dir.file(name), std::ios::binary);
        std::vector<ImageInfo> infos;
        ASSERT_TRUE(readImageInfos(in, ImageFormatTIFF, infos));
        GeoKeys keys;
        ASSERT_TRUE(readGeoKeysFromTags(keys, infos[0].tags));
        const CoordinateSystem back = coordinateSystemFromGeoKeys(keys);
        // Exact equality is meant here: false easting and northing are written in the system's own
        // unit, and a detour through metres could change their last digits.
        EXPECT_EQ(back.conversion.parameters[4], system.conversion.parameters[4]) << own.code;
        EXPECT_EQ(back.conversion.parameters[5], system.conversion.parameters[5]) << own.code;
        EXPECT_EQ(back.unit.code, system.unit.code) << own.code;
    }

    save("compound.tif", [&](std::ostream& o) { return writeGeoTiff(rgb, o, CoordinateSystem("EPSG::32633+5773"), utm); });
    record("compound.tif", "EPSG:32633+5773", utm, "-", 15.2, 45.1);
    // The list must be closed before the script runs, or its last lines could still sit in the
    // stream's buffer and those files would go unchecked.
    list.close();

    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    testing_support::dataPath("crs/gdal_georef_check.py") + " " +
                                                    dir.file("files.tsv"));
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
