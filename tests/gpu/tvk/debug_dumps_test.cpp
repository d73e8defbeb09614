/*
 * Checks the debug picture dumps by writing images to disk and reading the pixels back with PIL,
 * so the files are judged by an independent decoder. Dump paths are relative, so the fixture moves
 * the process into a temporary folder for each test and back afterwards. The last test covers the
 * in-memory helpers that replace values, map labels to values and pick label colours.
 */
#include "gpu/tvk/debug_dumps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

using namespace tvk::debug;

// Runs a test inside a fresh working folder, where the dumps go.
class DebugDumpsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getcwd(old_dir_, sizeof(old_dir_)), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Leaves the temporary folder before dir_ is destroyed with the fixture, so the process is not
    // left in a folder that is gone.
    void TearDown() override { ASSERT_EQ(chdir(old_dir_), 0); }

    // What PIL makes of a written picture: mode, width, height, then the listed pixels' values.
    std::vector<double> openWithPil(const std::string& path, const std::vector<double>& pixels) {
        // The pixels argument holds x, y pairs. A grey pixel adds one number to the result and an
        // RGB pixel three, so offsets into it depend on the band count that comes first. The path
        // is absolute and does not rely on Python's working folder.
        const std::string script =
            "from PIL import Image\n"
            "im = Image.open(" +
            std::string("'") + dir_.path() + "/" + path +
            "')\n"
            "im.load()\n"
            "out += [len(im.getbands()), im.size[0], im.size[1]]\n"
            "for i in range(0, len(data), 2):\n"
            "    p = im.getpixel((int(data[i]), int(data[i + 1])))\n"
            "    out += list(p) if isinstance(p, tuple) else [p]\n";
        return testing_support::runPython(script, pixels);
    }

    testing_support::TempDir dir_;
    // A longer working path makes getcwd return null, and SetUp then fails before it changes
    // folder.
    char old_dir_[4096];
};

TEST_F(DebugDumpsTest, PathsCreateTheirFolders) {
    EXPECT_EQ(debugImagePath("weights", std::nullopt, "w.png"), "texture_renderer2/weights/w.png");
    EXPECT_EQ(debugImagePath("weights", 12u, "w.png"), "texture_renderer2/weights/12_w.png");
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so the index must be handled as
    // unsigned.
    EXPECT_EQ(debugImagePath("pages", "level0", 4000000000u, "p.tif"),
              "texture_renderer2/pages/level0/4000000000_p.tif");
    // No picture has been written yet: asking for the path is enough to create the folders.
    EXPECT_TRUE(testing_support::pathExists(dir_.path() + "/texture_renderer2/pages/level0"));
    // A file where a folder should be.
    testing_support::writeFileBytes(dir_.path() + "/texture_renderer2/blocked", "x");
    EXPECT_THROW(debugImagePath("blocked", std::nullopt, "b.png"), assertion_error);
}

TEST_F(DebugDumpsTest, PicturesOpenInPil) {
    // A float map: its "no value" shows as 0, zeros are red, the range is stretched to 0..255.
    any_image floats(4, 2, 1, DT_FLOAT32);
    // The largest valid value is 3, so 1 maps to 1 * 255 / 3 = 85 and 3 to 255. The float maximum
    // counts as "no value" and does not stretch the range.
    const float values[8] = {0.0f, 1.0f, 3.0f, std::numeric_limits<float>::max(), 2.0f, 2.0f, 2.0f, 2.0f};
    std::memcpy(floats.data, values, sizeof(values));
    ASSERT_TRUE(dumpFloatImage(debugImagePath("maps", std::nullopt, "float.png"), floats, true));
    EXPECT_EQ(openWithPil("texture_renderer2/maps/float.png", {0, 0, 1, 0, 2, 0, 3, 0}),
              (std::vector<double>{3, 4, 2, 255, 0, 0, 85, 85, 85, 255, 255, 255, 255, 0, 0}));

    // A half map without marks: grey.
    any_image halves(2, 1, 1, DT_FLOAT16);
    const uint16_t bits[2] = {0x3C00, 0x4000};  // 1 and 2
    std::memcpy(halves.data, bits, sizeof(bits));
    ASSERT_TRUE(dumpHalfImage(debugImagePath("maps", std::nullopt, "half.png"), halves, false));
    // One band instead of three. The range starts at the smallest value here, so 1 becomes 0 and 2
    // becomes 255.
    EXPECT_EQ(openWithPil("texture_renderer2/maps/half.png", {0, 0, 1, 0}), (std::vector<double>{1, 2, 1, 0, 255}));

    // Signed labels: -1 black, other negatives red, one label one colour wherever it lies.
    any_image labels(3, 2, 1, DT_INT32);
    const int32_t ids[6] = {-1, -7, 5, 9, 5, 0};
    std::memcpy(labels.data, ids, sizeof(ids));
    ASSERT_TRUE(dumpLabels(debugImagePath("labels", 3u, "l.png"), labels));
    // Pixels (2, 0) and (1, 1) both carry label 5. Its colour is not fixed by the test, so the two
    // are compared with each other. Three header numbers and four RGB pixels make 15.
    const std::vector<double> seen = openWithPil("texture_renderer2/labels/3_l.png", {0, 0, 1, 0, 2, 0, 1, 1});
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(std::vector<double>(seen.begin(), seen.begin() + 9), (std::vector<double>{3, 3, 2, 0, 0, 0, 255, 0, 0}));
    EXPECT_EQ(std::vector<double>(seen.begin() + 9, seen.begin() + 12),
              std::vector<double>(seen.begin() + 12, seen.end()));

    // Labels whose value falls below the ratio of their reference are painted black; labels below -1 are
    // refused there.
    EXPECT_THROW(dumpLabelsAboveRatio(debugImagePath("labels", std::nullopt, "r.png"), labels,
                                      std::vector<float>(10, 1.0f), std::vector<float>(10, 1.0f), 0.5f),
                 assertion_error);
    // Replaces the -7 that caused the refusal above. The largest label is now 9, which the
    // ten-entry lists still cover.
    static_cast<int32_t*>(labels.data)[1] = 9;
    // Label 5 has 1 / 4 = 0.25, below 0.5, and turns black; label 9 has 1 / 1 = 1 and keeps a
    // colour.
    ASSERT_TRUE(dumpLabelsAboveRatio(debugImagePath("labels", std::nullopt, "r.png"), labels,
                                     std::vector<float>(10, 1.0f), {0, 0, 0, 0, 0, 4, 0, 0, 0, 1}, 0.5f));
    const std::vector<double> ratio = openWithPil("texture_renderer2/labels/r.png", {2, 0, 0, 1});
    EXPECT_EQ(std::vector<double>(ratio.begin() + 3, ratio.begin() + 6), (std::vector<double>{0, 0, 0}));
    EXPECT_NE(ratio[6] + ratio[7] + ratio[8], 0.0);

    // An image without data gives false and leaves no file behind, though its path has been built.
    EXPECT_FALSE(dumpImage(debugImagePath("maps", std::nullopt, "empty.png"), any_image()));
    EXPECT_FALSE(testing_support::pathExists(dir_.path() + "/texture_renderer2/maps/empty.png"));
}

TEST_F(DebugDumpsTest, ValueHelpers) {
    any_image image(3, 1, 1, DT_FLOAT32);
    // NaN equals nothing, not even itself, so it has to come through the replacement unchanged and
    // is checked with isnan.
    const float values[3] = {std::nanf(""), 5.0f, 2.0f};
    std::memcpy(image.data, values, sizeof(values));
    const any_image replaced = replaceValue(image, 5.0f, -1.0f);
    const float* r = static_cast<const float*>(replaced.data);
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_EQ(r[1], -1.0f);
    EXPECT_EQ(r[2], 2.0f);

    any_image labels(2, 1, 1, DT_INT32);
    const int32_t none[2] = {-1, -1};
    std::memcpy(labels.data, none, sizeof(none));
    // Labels of -1 need no entry in the map: they are accepted even with an empty one and come out
    // as 0.
    const any_image zeros = labelsToValues(labels, {}, 0);
    EXPECT_EQ(static_cast<const float*>(zeros.data)[1], 0.0f);
    const int32_t ids[2] = {1, -1};
    std::memcpy(labels.data, ids, sizeof(ids));
    // Label 1 with key 1 is accepted when the last argument is 2. Below, key 2 is refused with
    // that same argument, and label 1 is refused when it is 1.
    EXPECT_EQ(static_cast<const float*>(labelsToValues(labels, {{1, 2.5f}}, 2).data)[0], 2.5f);
    EXPECT_THROW(labelsToValues(labels, {{2, 1.0f}}, 2), assertion_error);
    EXPECT_THROW(labelsToValues(labels, {}, 1), assertion_error);

    // Label colours draw their channels from 70..255 (or 0 for the top remainder).
    any_image many(64, 1, 1, DT_UINT32);
    for (uint32_t i = 0; i < 64; ++i) static_cast<uint32_t*>(many.data)[i] = i + 1000;
    const any_image colours = colorizeLabels(many, 0, 1);
    // Three channel bytes for each of the 64 pixels; a value from 1 to 69 fails the check.
    for (uint64_t i = 0; i < 64 * 3; ++i) {
        const uint8_t v = static_cast<const uint8_t*>(colours.data)[i];
        EXPECT_TRUE(v == 0 || v >= 70) << i;
    }
}

}  // namespace
