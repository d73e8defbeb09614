/*
 * Checks two raster helpers on small inputs: rendering a depth map as a grey or coloured preview,
 * and turning a coverage raster into blending weights. The preview is compared with values worked
 * out by hand, the weights with SciPy's Euclidean distance transform run over the same mask in
 * Python.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "document/depth_preview.h"
#include "support/test_support.h"

TEST(DepthPreview, GreyAndHeatRampsOverTheRobustRange) {
    // 10 x 10: a hole at (0, 0), depths 1..99 elsewhere (fewer than 1000 pixels: the bound is the minimum).
    typed_image<float> depth(10, 10, 1);
    // The depth equals the pixel's index, so (x, y) holds 10 * y + x and the zero at (0, 0) stands
    // for a missing depth.
    for (std::uint64_t i = 0; i < 100; ++i) depth.at(i % 10, i / 10, 0) = float(i);
    const auto grey = renderDepthPreview(depth, 1, false);
    ASSERT_EQ(grey.channels, 1u);
    EXPECT_EQ(grey.at(0, 0, 0), 0);
    // The nearest depth lands on 0 as well, so in grey it looks the same as the hole.
    EXPECT_EQ(grey.at(1, 0, 0), 0);
    EXPECT_EQ(grey.at(9, 9, 0), 255);
    // Pixel (0, 5) has depth 50: (50 - 1) / (99 - 1) = 0.5, and 127.5 is cut to 127, not rounded.
    EXPECT_EQ(grey.at(0, 5, 0), static_cast<unsigned char>(255.0f * (49.0f / 98.0f)));
    // Inverse depth: the nearest pixel is the brightest.
    const auto near = renderDepthPreview(depth, 1, true);
    EXPECT_EQ(near.at(1, 0, 0), 255);
    EXPECT_EQ(near.at(9, 9, 0), 0);
    const auto colour = renderDepthPreview(depth, 3, false);
    ASSERT_EQ(colour.channels, 3u);
    EXPECT_TRUE(colour.has(ChannelRole::R));
    // Red far away, blue near, black without depth.
    EXPECT_GT(colour.at(9, 9, 0), 200);
    EXPECT_LT(colour.at(9, 9, 2), 60);
    EXPECT_GT(colour.at(1, 0, 2), 200);
    EXPECT_EQ(colour.at(0, 0, 0) + colour.at(0, 0, 1) + colour.at(0, 0, 2), 0);

    // A constant depth has no range: it renders at the bottom of the ramp, never as garbage.
    typed_image<float> flat(4, 4, 1);
    for (std::uint64_t i = 0; i < 16; ++i) flat.at(i % 4, i / 4, 0) = 7.5f;
    const auto constant = renderDepthPreview(flat, 1, false);
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(constant.at(i % 4, i / 4, 0), 0);
    // Input that cannot be rendered gives an empty image instead of an exception: null data, a
    // channel count of 2, an image without pixels.
    EXPECT_TRUE(renderDepthPreview(nullptr, 4, 4, 1, false).empty());
    EXPECT_TRUE(renderDepthPreview(depth, 2, false).empty());
    EXPECT_TRUE(renderDepthPreview(typed_image<float>(), 1, false).empty());
}

TEST(FeatherWeights, EqualCappedEuclideanDistancesToTheUncoveredPixels) {
    const std::uint64_t w = 120, h = 40;
    typed_image<float> coverage(w, h, 1);
    std::vector<double> mask;
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
            // Three uncovered shapes: a strip along the left edge, a block in the corner and a
            // single pixel inside the covered area.
            const bool covered = !(x < 3 || (x > 70 && y > 30) || (x == 40 && y == 20));
            coverage.at(x, y, 0) = covered ? 2.0f : 0.0f;
            // Values are pushed row by row, which matches both the reshape(40, 120) in the script
            // and the index y * w + x of the weights.
            mask.push_back(covered ? 1.0 : 0.0);
        }
    std::vector<float> weights(w * h);
    featherWeights(coverage, weights.data());
    // A covered pixel next to an uncovered one has distance 1 and weight 50 / 120 = 0.417; from a
    // distance of 2.4 the weight stays at 1.
    const auto expected = testing_support::runPython(
        "import numpy as np\n"
        "from scipy.ndimage import distance_transform_edt\n"
        "m = np.array(data).reshape(40, 120)\n"
        "d = np.minimum(distance_transform_edt(m), 1000.0)\n"
        "out.extend(np.clip(d * 50.0 / 120.0, 1e-6, 1.0).ravel())\n",
        mask);
    ASSERT_EQ(expected.size(), weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) ASSERT_NEAR(weights[i], expected[i], 1e-5) << i;
    // Pixel 0 is uncovered, so its distance is 0 and the weight stops at the lower bound instead
    // of reaching zero.
    EXPECT_FLOAT_EQ(weights[0], 0.000001f);
}
