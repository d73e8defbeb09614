/*
 * Checks three operations on float rasters split into value bands: smoothing that respects bands,
 * quantising with labelling, and a colour image of gradient directions. The first two return
 * results through any_image outputs, read back pixel by pixel. The last writes a PNG below the
 * working directory, which Python then decodes for comparison.
 */
#include "image/level_bands.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"

#include "vectorisation_fixtures.h"

namespace {

using namespace vectorisation_fixtures;


// Reads the row as float without checking the element type, so it must not be used on the label
// image.
float at(const any_image& img, uint64_t x, uint64_t y) { return static_cast<const float*>(img.rowAddress(y))[x]; }

}  // namespace

TEST(LevelBands, SmoothingMixesOnlyNeighbouringBands) {
    const float nd = -9999;
    // A spike two bands above its surroundings keeps its value; the surroundings do not feel it.
    std::vector<float> v(49, 1.2f);
    // Index 24 is the centre (3, 3) of the 7 x 7 raster; 3.4 lies in band 3 and 1.2 in band 1.
    v[24] = 3.4f;
    v[0] = nd;
    const auto in = floatTile(7, 7, v, 3, 4);
    any_image out;
    smoothWithinLevels(out, in, 5, 1.0f, nd);
    EXPECT_EQ(out.origin_x, 3);
    EXPECT_FLOAT_EQ(at(out, 3, 3), 3.4f);
    EXPECT_NEAR(at(out, 2, 3), 1.2f, 1e-6);
    EXPECT_EQ(at(out, 0, 0), nd);
    // Within one band the smoothing averages.
    v[24] = 1.9f;
    smoothWithinLevels(out, floatTile(7, 7, v), 5, 1.0f, nd);
    EXPECT_GT(at(out, 2, 3), 1.2f);
    EXPECT_LT(at(out, 3, 3), 1.9f);
    // An even size shares the input; size 1 copies it.
    smoothWithinLevels(out, in, 4, 1.0f, nd);
    EXPECT_EQ(out.data, in.data);
    smoothWithinLevels(out, in, 1, 1.0f, nd);
    EXPECT_NE(out.data, in.data);
    EXPECT_FLOAT_EQ(at(out, 3, 3), 3.4f);
}

TEST(LevelBands, QuantisedValuesAndLabels) {
    const auto in = floatTile(6, 1, {100, 95, 50, 125, 101, -1});
    any_image q, labels;
    quantizeToLevelBands(q, in, 10, -1);
    EXPECT_FLOAT_EQ(at(q, 0, 0), 105);
    EXPECT_FLOAT_EQ(at(q, 4, 0), 115);
    EXPECT_FLOAT_EQ(at(q, 5, 0), -1);
    levelLabelMap(labels, in, 10, 100, -1);
    const uint32_t* l = static_cast<const uint32_t*>(labels.rowAddress(0));
    // Label 0 marks no-data and 100 starts label 2: 125 gives floor(25 / 10) + 2 = 4. Values below
    // the base share label 1, however far below they are.
    const uint32_t expected[6] = {2, 1, 1, 4, 2, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(l[i], expected[i]) << i;
}

TEST(LevelBands, GradientDirectionsAsAColourWheel) {
    testing_support::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    // The PNG goes to a relative path, so the test moves into the temporary directory and returns
    // before any check can end it.
    std::filesystem::current_path(dir.path());
    // Values growing towards +x: direction 0 on the first row; the second row also rises towards +y.
    saveGradientDirections(floatTile(3, 3, {0, 10, 20, 0, 10, 20, 30, 40, 50}), "t", 1, -1);
    std::filesystem::current_path(cwd);
    const std::string script = "import cv2\nimg = cv2.imread('" + dir.file("debug/contours/grads_t.png") +
                               "', cv2.IMREAD_UNCHANGED)\nout.extend(int(v) for v in img[:, :, ::-1].ravel())\n";
    const std::vector<double> rgb = testing_support::runPython(script, {});
    // Rows of RGB triples, after the script reverses OpenCV's BGR order. Pixel (0, 0) has steps 10
    // in x and 0 in y, pixel (0, 1) has 10 and 30. The last column and row lack a right or lower
    // neighbour and stay black.
    const std::vector<double> expected{0, 127, 102, 0, 127, 102, 0, 0, 0,
                                       202, 228, 102, 202, 228, 102, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(rgb, expected);
}
