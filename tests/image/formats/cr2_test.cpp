/*
 * Checks the CR2 reader on small raw files that a Python script generates from JSON options.
 * Opening a file parses its structure and tags, while the sensor data is developed when scanlines
 * are read, so some broken files fail at opening and others only at the first scanline. The tests
 * cover the developed colours, the camera table and both kinds of failure.
 */
#include "image/formats/image_reader_cr2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "image/format_test_helpers.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::dataPath;

namespace {

// Each call writes the same photo.cr2, so a reader opened earlier in the same directory must be
// finished with its file.
std::string makeCr2(const TempDir& dir, const std::string& options) {
    const std::string path = dir.file("photo.cr2");
    testing_support::writeFileBytes(dir.file("options.json"), options);
    // The shell does not interpret quotes that come out of a command substitution, so the JSON
    // reaches the script unchanged as one argument.
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dataPath("image/formats/raw_files.py") + " cr2 " + path +
                                                    " \"$(cat " + dir.file("options.json") + ")\"");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return path;
}

// The reader keeps using the stream after open, when scanlines are read. Since file is declared
// before reader, it is constructed first and destroyed last.
struct OpenCr2 {
    explicit OpenCr2(const std::string& path) : file(path, std::ios::binary) { opened = reader.open(file, {}); }
    std::ifstream file;
    ImageReaderCR2 reader;
    bool opened = false;
};

// Averages the 5x5 pixels around (cx, cy) of a 16-bit RGB image. The centre must lie at least 2
// pixels from each edge, as the unsigned cy - 2 would wrap otherwise.
std::array<double, 3> meanColour(const any_image& image, uint64_t cx, uint64_t cy) {
    std::array<double, 3> sum{};
    int n = 0;
    for (uint64_t y = cy - 2; y <= cy + 2; ++y)
        for (uint64_t x = cx - 2; x <= cx + 2; ++x, ++n)
            for (int c = 0; c < 3; ++c)
                sum[c] += static_cast<const uint16_t*>(image.rowAddress(y))[x * 3 + c];
    for (double& s : sum)
        s /= n;
    return sum;
}

}  // namespace

TEST(Cr2, DevelopsSlicesWithTagsAndPlausibleColours) {
    TempDir dir;
    const std::string path = makeCr2(dir, "{}");
    std::ifstream probe(path, std::ios::binary);
    EXPECT_EQ(detectImageFormat(probe), ImageFormatCR2);

    OpenCr2 cr2(path);
    ASSERT_TRUE(cr2.opened);
    EXPECT_EQ(cr2.reader.info.width, 44u);
    EXPECT_EQ(cr2.reader.info.height, 32u);
    EXPECT_EQ(cr2.reader.info.type, DT_UINT16);
    EXPECT_EQ(cr2.reader.info.tags[ImageTag::Make].toString(), "Canon");
    EXPECT_NEAR(cr2.reader.info.tags[ImageTag::ExposureTime].toDouble(), 0.004, 1e-12);
    EXPECT_EQ(cr2.reader.info.tags[ImageTag::GPSLatitude].toDoubleArray(), (std::vector<double>{51, 30, 36}));
    EXPECT_EQ(cr2.reader.info.tags[ImageTag::GPSLatitudeRef].toString(), "N");
    const any_image image = readImage(&cr2.reader, ChannelLayout(), DT_UNDEFINED);
    ASSERT_EQ(image.width, 44u);
    // The picture's quadrants, shifted by the 4 masked columns: red, green, blue, grey.
    const auto red = meanColour(image, 20 - 4 - 6, 8);
    const auto green = meanColour(image, 24 + 6 - 4, 8);
    const auto blue = meanColour(image, 20 - 4 - 6, 24);
    const auto grey = meanColour(image, 24 + 6 - 4, 24);
    // Factors of 2 only ask which channel dominates, so the test does not depend on the exact
    // colour conversion.
    EXPECT_GT(red[0], 2 * red[1]);
    EXPECT_GT(green[1], 2 * green[0]);
    EXPECT_GT(blue[2], 2 * blue[1]);
    EXPECT_GT(grey[1], 0.2 * 65535);
    std::vector<uint16_t> row(44 * 3);
    // Rows run from 0 to 31, so 32 is the first one refused.
    EXPECT_FALSE(cr2.reader.readScanline(32, row.data()));

    // Without the slice tag the data is one slice of the sensor's width.
    OpenCr2 single(makeCr2(dir, "{\"slices\": [0, 0, 48], \"slice_tag\": false}"));
    ASSERT_TRUE(single.opened);
    const any_image one = readImage(&single.reader, ChannelLayout(), DT_UNDEFINED);
    EXPECT_EQ(one.width, 44u);
}

TEST(Cr2, CameraTableAndDefaults) {
    const ImageReaderCR2::CameraParameters* known = ImageReaderCR2::findCamera(0x80000213);
    ASSERT_TRUE(known);
    EXPECT_EQ(known->white, 3650);
    EXPECT_EQ(known->exposureShift, 0.25);
    // An unknown id gives null and not the default parameters, which are fetched separately.
    EXPECT_FALSE(ImageReaderCR2::findCamera(0x12345678));
    const auto& defaults = ImageReaderCR2::defaultCamera();
    EXPECT_EQ(defaults.pattern, 0x00010102u);
    EXPECT_EQ(defaults.black, 128);
    EXPECT_EQ(defaults.white, 4095);
    EXPECT_EQ(defaults.exposureShift, 0.0);
}

TEST(Cr2, CraftedFilesAreRefused) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* options;
        bool opens;
        const char* message;  // of the failed development, when it opens
    };
    // Two slices of 16 and a last one of 10 make 42 columns instead of the sensor's 48, and the
    // crop's right edge 60 lies beyond that sensor. Both are found on opening, whereas the levels
    // and the coded frame matter only for development.
    const Case cases[] = {
        {"big-endian", "{\"big_endian\": true}", false, nullptr},
        {"version 3.0", "{\"version\": [3, 0]}", false, nullptr},
        {"500 colour values", "{\"colour_count\": 500}", false, nullptr},
        {"slices that do not add up", "{\"slices\": [2, 16, 10]}", false, nullptr},
        {"crop outside the sensor", "{\"crop\": [4, 0, 60, 31]}", false, nullptr},
        {"a zero white-balance level", "{\"wb\": [2000, 0, 1024, 1500]}", true, "white-balance level is 0"},
        {"white level below the black level", "{\"channel_black\": [5000, 5000, 5000, 5000]}", true,
         "does not exceed the black level"},
        {"coded frame smaller than the sensor", "{\"frame_rows\": 20}", true, "smaller than the sensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenCr2 cr2(makeCr2(dir, c.options));
        ASSERT_EQ(cr2.opened, c.opens);
        if (!c.opens)
            continue;
        std::vector<uint16_t> row(cr2.reader.info.width * 3);
        // The reason for a failed development goes to stderr, so just this call is captured and
        // searched for the message.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cr2.reader.readScanline(0, row.data()));
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    }
    // The 582-value colour data gives the white balance from index 25.
    OpenCr2 short582(makeCr2(dir, "{\"colour_count\": 582}"));
    ASSERT_TRUE(short582.opened);
    EXPECT_FALSE(readImage(&short582.reader, ChannelLayout(), DT_UNDEFINED).empty());
}
