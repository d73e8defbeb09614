#include "image/filters/region_selection.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"

namespace {

typed_image<uint8_t> grayPhoto() {
    // Left half 100, right half 200 with a square of 115 inside the left half.
    typed_image<uint8_t> p(40, 30, 1);
    for (uint64_t y = 0; y < 30; ++y)
        for (uint64_t x = 0; x < 40; ++x) p.at(x, y, 0) = x >= 20 ? 200 : (x >= 5 && x < 12 && y >= 8 && y < 15 ? 115 : 100);
    return p;
}

std::vector<uint8_t> rasterOf(const PolygonSet& polygons, int w, int h) {
    std::vector<uint8_t> r(size_t(w * h));
    rasterizePolygons(polygons, r.data(), uint64_t(w), w, h, 0);
    return r;
}

}  // namespace

TEST(RegionSelection, MagicWandSelectsSimilarColour) {
    SelTools tools;
    ASSERT_TRUE(tools.setImage(grayPhoto()));
    EXPECT_GT(tools.regionCount(), 0u);
    ASSERT_TRUE(tools.magicWand(2, 2));
    PolygonSet outline;
    ASSERT_TRUE(tools.contours(outline));
    const std::vector<uint8_t> mask = rasterOf(outline, 40, 30);
    // The fill covers the 100-valued left half; the square (difference 15 < 16) joins it; the right half
    // (difference 100) does not. Selected regions cover at least what the fill reached.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 18; ++x) EXPECT_EQ(mask[size_t(y * 40 + x)], 255) << x << "," << y;
    for (int y = 0; y < 30; ++y)
        for (int x = 23; x < 40; ++x) EXPECT_EQ(mask[size_t(y * 40 + x)], 0) << x << "," << y;

    // With tolerance 15 the square (difference exactly 15) is left out of the fill.
    SelTools strict;
    strict.setTolerance(15);
    ASSERT_TRUE(strict.setImage(grayPhoto()));
    ASSERT_TRUE(strict.magicWand(2, 2));
    ASSERT_TRUE(strict.contours(outline));
    EXPECT_EQ(rasterOf(outline, 40, 30)[size_t(11 * 40 + 8)], 0);

    // Tolerance 0 fills nothing but still reports success.
    strict.clearSelection();
    strict.setTolerance(0);
    EXPECT_TRUE(strict.magicWand(2, 2));
    ASSERT_TRUE(strict.contours(outline));
    EXPECT_TRUE(outline.empty());
    EXPECT_FALSE(strict.magicWand(-1, 2));
    EXPECT_FALSE(strict.magicWand(2, 30));
}

TEST(RegionSelection, FillIsFourConnectedAndStrict) {
    // A diagonal chain of zeros in a field of 50: only 4-connected pixels are reached.
    std::vector<uint8_t> distance(5 * 5, 50), mask(25, 9);
    distance[0] = distance[6] = distance[12] = 0;
    distance[1] = 15;
    distance[5] = 16;
    floodFillTolerance(distance.data(), 5, mask.data(), 5, 5, 0, 0, 16);
    EXPECT_EQ(mask[0], 1);
    EXPECT_EQ(mask[1], 1);  // 15 < 16
    EXPECT_EQ(mask[5], 0);  // 16 is not below 16
    EXPECT_EQ(mask[6], 1);  // reached through (1, 0)
    EXPECT_EQ(mask[12], 0); // only a diagonal neighbour of (1, 1)
    int32_t l, r;
    EXPECT_FALSE(fillRun(distance.data(), 5, 5, mask.data(), 4, 4, l, r, 16));
    std::vector<uint8_t> rgb = {10, 20, 30, 13, 25, 29};
    const uint8_t reference[3] = {10, 20, 30};
    std::vector<uint8_t> d(2);
    colorDistance(rgb.data(), 6, d.data(), 2, 2, 1, 3, reference);
    EXPECT_EQ(d, (std::vector<uint8_t>{0, 5}));
}

TEST(RegionSelection, BrushAccumulatesAndRefusals) {
    SelTools tools;
    ASSERT_TRUE(tools.setImage(grayPhoto()));
    ASSERT_TRUE(tools.select(30, 10));
    PolygonSet first;
    ASSERT_TRUE(tools.contours(first));
    EXPECT_FALSE(first.empty());
    ASSERT_TRUE(tools.select(30, 10));  // already selected: nothing changes
    PolygonSet again;
    ASSERT_TRUE(tools.contours(again));
    EXPECT_EQ(first, again);
    ASSERT_TRUE(tools.magicWand(2, 2));
    ASSERT_TRUE(tools.contours(again));
    const std::vector<uint8_t> both = rasterOf(again, 40, 30);
    EXPECT_EQ(both[size_t(10 * 40 + 30)], 255);  // the brush's region stays with the wand's
    EXPECT_EQ(both[size_t(2 * 40 + 2)], 255);
    ASSERT_TRUE(tools.deselect(30, 10));
    ASSERT_TRUE(tools.contours(again));
    EXPECT_EQ(rasterOf(again, 40, 30)[size_t(10 * 40 + 30)], 0);
    EXPECT_FALSE(tools.select(40, 0));
    EXPECT_TRUE(tools.clearSelection());

    SelTools empty;
    EXPECT_TRUE(empty.setImage(any_image()));
    EXPECT_FALSE(empty.select(0, 0));
    EXPECT_FALSE(empty.updateContours());
    EXPECT_FALSE(empty.clearSelection());
    EXPECT_THROW(empty.setImage(image_test::randomImage(4, 4, 4, DT_UINT8, 1)), std::runtime_error);
    SelTools other;
    EXPECT_THROW(other.setImage(image_test::randomImage(4, 4, 1, DT_UINT16, 1)), std::bad_cast);
}
