#include "image/formats/image_reader_tiff.h"

#include <gtest/gtest.h>

#include <fstream>

#include "image/format_test_helpers.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::dataPath;
using namespace format_test;

namespace {

std::string makeRaw(const TempDir& dir, const std::string& kind, const std::string& name, const std::string& options) {
    const std::string path = dir.file(name);
    testing_support::writeFileBytes(dir.file("options.json"), options);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dataPath("image/formats/raw_files.py") + " " + kind + " " + path +
                                                    " \"$(cat " + dir.file("options.json") + ")\"");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return path;
}

// The mean developed colour of a square around (x, y).
std::array<double, 3> meanColour(const any_image& image, uint64_t cx, uint64_t cy) {
    std::array<double, 3> sum{};
    int n = 0;
    for (uint64_t y = cy - 3; y <= cy + 3; ++y)
        for (uint64_t x = cx - 3; x <= cx + 3; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += static_cast<const uint16_t*>(image.rowAddress(y))[x * 3 + c];
    for (double& s : sum)
        s /= n;
    return sum;
}

any_image develop(const std::string& path) {
    ImageTagMap metadata;
    return readImage(path, ChannelLayout(), DT_UNDEFINED, 0, metadata);
}

void expectQuadrants(const any_image& image) {
    const uint64_t w = image.width, h = image.height;
    const auto red = meanColour(image, w / 4, h / 4);
    const auto green = meanColour(image, 3 * w / 4, h / 4);
    const auto blue = meanColour(image, w / 4, 3 * h / 4);
    const auto grey = meanColour(image, 3 * w / 4, 3 * h / 4);
    EXPECT_GT(red[0], 3 * red[1]);
    EXPECT_GT(red[0], 3 * red[2]);
    EXPECT_GT(green[1], 3 * green[0]);
    EXPECT_GT(green[1], 3 * green[2]);
    EXPECT_GT(blue[2], 3 * blue[0]);
    EXPECT_GT(blue[2], 3 * blue[1]);
    // A neutral patch stays neutral and mid-bright: linear 0.3 with half a stop of gain through the curve.
    EXPECT_NEAR(grey[0], grey[1], 0.03 * 65535);
    EXPECT_NEAR(grey[2], grey[1], 0.03 * 65535);
    EXPECT_NEAR(grey[1] / 65535, 0.65, 0.06);
}

}  // namespace

TEST(TiffDng, DevelopsToItsCropWithPlausibleColours) {
    TempDir dir;
    const std::string path = makeRaw(dir, "dng", "plain.dng",
                                     "{\"active_area\": [2, 4, 46, 60], \"crop_origin\": [2, 2], \"crop_size\": [50, 38]}");
    std::ifstream file(path, std::ios::binary);
    ImageReaderTIFF reader;
    ASSERT_TRUE(reader.open(file, {}));
    EXPECT_EQ(reader.info.width, 50u);
    EXPECT_EQ(reader.info.height, 38u);
    EXPECT_EQ(reader.info.channels, 3u);
    EXPECT_EQ(reader.info.type, DT_UINT16);
    EXPECT_EQ(reader.info.tileWidth, 0u);
    EXPECT_EQ(reader.dngInfo().version, 0x01040000u);
    EXPECT_EQ(reader.dngInfo().cfaPattern, 0x00010102u);
    const any_image developed = readImage(&reader, ChannelLayout(), DT_UNDEFINED);
    ASSERT_EQ(developed.width, 50u);
    // The crop starts at raw row 4 and column 6: quadrant edges move by that much.
    expectQuadrants(developed);

    // Lossless JPEG tiles develop to the same picture.
    const any_image tiled = develop(makeRaw(dir, "dng", "ljpeg.dng", "{\"compression\": \"ljpeg\", \"tile\": [32, 24]}"));
    ASSERT_EQ(tiled.width, 64u);
    expectQuadrants(tiled);
    // A DNG written by another TIFF writer (tifffile) from the same mosaic.
    const std::string script = "import sys\nsys.path.insert(0, '" + dataPath("image/formats") + "')\n" + R"(
import tifffile
import raw_files
raw = raw_files.mosaic(raw_files.scene(64, 48), [0, 1, 1, 2], 64, 4095)
matrix = []
for v in raw_files.XYZ_TO_SRGB:
    matrix += [int(round(v * 10000)), 10000]
tags = [(33421, 3, 2, (2, 2), True), (33422, 1, 4, (0, 1, 1, 2), True), (50706, 1, 4, (1, 4, 0, 0), True),
        (50714, 3, 1, (64,), True), (50717, 3, 1, (4095,), True), (50721, 10, 9, tuple(matrix), True),
        (50728, 5, 3, (1, 1, 1, 1, 1, 1), True)]
tifffile.imwrite(sys.argv[1], raw, photometric=32803, extratags=tags)
)";
    const auto made = runPython(dir, script, dir.file("tifffile.dng"));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const any_image other = develop(dir.file("tifffile.dng"));
    ASSERT_EQ(other.width, 64u);
    expectQuadrants(other);

    const any_image plainFull = develop(makeRaw(dir, "dng", "full.dng", "{}"));
    ASSERT_EQ(plainFull.width, 64u);
    for (uint64_t y = 0; y < 48; ++y)
        ASSERT_EQ(std::memcmp(plainFull.rowAddress(y), tiled.rowAddress(y), 64 * 3 * 2), 0) << y;
}

TEST(TiffDng, CraftedRawDataIsRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* options;
        const char* message;
    };
    const Case cases[] = {
        {"white level equal to the black level", "{\"black\": 4095, \"white\": 4095}", "does not exceed the black level"},
        {"white level below the black level", "{\"black\": 300, \"white\": 200}", "does not exceed the black level"},
        {"active area outside the image", "{\"active_area\": [0, 0, 100, 64]}", "active area"},
        {"pattern without green", "{\"pattern\": [0, 0, 2, 2]}", "colour filter pattern"},
        {"pattern codes past blue", "{\"pattern\": [0, 1, 1, 7]}", "colour filter pattern"},
        {"tile that decodes to the wrong size", "{\"compression\": \"ljpeg\", \"frame_rows\": 12}", "wrong size"},
        {"tile byte count past the file", "{\"compression\": \"ljpeg\", \"lying_count\": true}", "impossible size"},
        {"crop past the right edge", "{\"crop_origin\": [30, 0], \"crop_size\": [60, 48]}", "default crop lies outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        const any_image image = develop(makeRaw(dir, "dng", "bad.dng", c.options));
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(image.empty());
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// Files the fuzzer made: a default crop far outside its raw image, and a raw frame declared far larger than
// the file, each of which had a region read allocate a scanline of the declared width (gigabytes), and a crop
// origin beyond the 32-bit range (an undefined conversion before). All are refused when the directory is
// read, before any caller sizes a buffer by them.
TEST(TiffDng, ImpossibleGeometryIsRefusedAtOpen) {
    testing::internal::CaptureStderr();
    for (const char* name : {"dng_crop_beyond_image.dng", "dng_declared_size.dng", "dng_crop_out_of_range.dng"}) {
        std::ifstream in(dataPath(std::string("image/formats/fuzz/") + name), std::ios::binary);
        ASSERT_TRUE(in) << name;
        ImageReaderTIFF reader;
        EXPECT_FALSE(reader.open(in, {})) << name;
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("DNG error"), std::string::npos) << messages;
}
