/*
 * Checks histogram building at two depths: addImage appends the values it accepts to
 * builder.pending, where they can be compared exactly, while imageHistogram and rasterHistogram
 * run the whole path from expression text to bins. The raster test reads from an in-memory pyramid
 * whose log of regions shows which level was picked and how it was tiled. The first test shares
 * one builder, so reset has to come before a new set of values is compared.
 */
#include "image/image_histogram.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/progress_callback.h"

namespace {

// Sums the bins alone, so a masked sample shows up as a shortfall in the total.
double binnedTotal(const Histogram& h) {
    double total = 0;
    for (double c : h.counts) total += c;
    return total;
}

// A raster of `levels` levels, level k of size 600 >> k by 300 >> k, every sample 7, with the left
// column masked out; records the regions read.
class MemoryRaster : public RasterTileReader {
public:
    explicit MemoryRaster(int levels) : levels_(levels) {}
    int levelCount() const override { return levels_; }
    void levelSize(int level, uint64_t& width, uint64_t& height) const override {
        if (level < 0 || level >= levels_) throw std::runtime_error("Out of range level");
        width = 600 >> level;
        height = 300 >> level;
    }
    void readRegion(int level, uint64_t x, uint64_t y, uint64_t width, uint64_t height, any_image& image,
                    any_image& mask) const override {
        reads.push_back({level, int(x), int(y), int(width), int(height)});
        typed_image<float> samples(width, height, 1);
        typed_image<uint8_t> valid(width, height, 1);
        for (uint64_t r = 0; r < height; ++r)
            for (uint64_t c = 0; c < width; ++c) {
                samples.at(c, r, 0) = 7.0f;
                // Tests the raster column, not the column within the tile, so a tile starting at x
                // = 256 has no masked samples.
                valid.at(c, r, 0) = (x + c == 0) ? 0 : 255;
            }
        image = samples;
        mask = valid;
    }
    mutable std::vector<std::array<int, 5>> reads;

private:
    int levels_;
};

}  // namespace

TEST(ImageHistogram, ColourMatrixMaskAndChannels) {
    typed_image<uint8_t> rgb(4, 1, 3);
    const uint8_t px[] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    std::copy(px, px + 12, rgb.row(0));
    typed_image<uint8_t> mask(4, 1, 1);
    const uint8_t m[] = {1, 0, 1, 1};
    std::copy(m, m + 4, mask.row(0));

    HistogramBuilder builder;
    addImage(builder, rgb, mask, kIdentityColorMatrix, {{1, 0.0}});
    EXPECT_EQ(builder.pending, (std::vector<double>{10, 70, 100}));

    // Negative matrix results enter as 0; an empty mask admits every pixel.
    builder.reset();
    addImage(builder, rgb, any_image(), {-1, 0, 0, 0, 1, 0, 0, 0, 1}, {{1, 0.0}});
    EXPECT_EQ(builder.pending, (std::vector<double>{0, 0, 0, 0}));

    // Two channels go to the expression as stored.
    typed_image<int16_t> two(2, 1, 2);
    const int16_t v[] = {-5, 3, 8, -2};
    std::copy(v, v + 4, two.row(0));
    builder.reset();
    std::vector<ExpressionToken> postfix;
    ASSERT_TRUE(parseExpression("b1*b2", postfix));
    addImage(builder, two, any_image(), kIdentityColorMatrix, postfix);
    // -5 * 3 = -15 and 8 * -2 = -16: negative results stay, unlike those of the colour matrix
    // above.
    EXPECT_EQ(builder.pending, (std::vector<double>{-15, -16}));

    // A bad expression gives the default histogram; an untyped non-empty image is refused.
    const Histogram bad = imageHistogram(rgb, any_image(), kIdentityColorMatrix, "b1 +");
    EXPECT_TRUE(bad.counts.empty());
    EXPECT_EQ(imageHistogram(rgb, any_image(), kIdentityColorMatrix, "b2").counts.size(), 1000u);
    any_image untyped = rgb;
    untyped.type = DT_UNDEFINED;
    EXPECT_THROW(addImage(builder, untyped, any_image(), kIdentityColorMatrix, {{1, 0.0}}), std::runtime_error);
}

TEST(ImageHistogram, RasterLevelAndTiles) {
    ProgressCallback progress;
    const int levels[] = {1, 2, 5};
    // The levels measure 600x300, 300x150 and 150x75; with five on offer the choice stops at level
    // 2, not at the smallest.
    const int expectedLevel[] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        MemoryRaster raster(levels[i]);
        const Histogram h = rasterHistogram(raster, "b1", progress);
        ASSERT_FALSE(raster.reads.empty());
        EXPECT_EQ(raster.reads.front()[0], expectedLevel[i]);
        const uint64_t w = 600 >> expectedLevel[i], hgt = 300 >> expectedLevel[i];
        // The masked column costs one sample per row: at level 0, 600 * 300 - 300 = 179700.
        EXPECT_EQ(binnedTotal(h), double(w * hgt - hgt));
        // Rounded-up division counts partial tiles too: level 0 needs 3 * 2 = 6 reads, level 2
        // just 1.
        EXPECT_EQ(raster.reads.size(), ((w + 255) / 256) * ((hgt + 255) / 256));
    }
    MemoryRaster raster(1);
    EXPECT_TRUE(rasterHistogram(raster, "(", progress).counts.empty());
    // The expression is rejected before any pixel is read.
    EXPECT_TRUE(raster.reads.empty());
}
