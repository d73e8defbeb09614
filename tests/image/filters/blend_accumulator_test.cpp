/*
 * Checks blending by accumulation, first per pixel and then as a complete multi-band blend. Images
 * carry their weight in the last channel; accumulators sum colour times weight or keep the pixel
 * of highest weight, and normalisation divides the weight out again. Images are placed by their
 * origins, so only the overlap with the accumulator changes. The final test builds a band pyramid
 * for each of two tiles, blends them level by level and collapses the result from the coarsest
 * level down.
 */
#include "image/filters/blend_accumulator.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/resampling/image_fill.h"
#include "image/array_reference.h"

namespace {

// Values are given pixel by pixel with the channels of a pixel side by side. There must be no more
// of them than w * h * c, as the copy does not check.
template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// Accumulation adds to what is already there, so the samples must be cleared first.
template <class A> typed_image<A> zeroAccumulator(uint64_t w, uint64_t h, uint64_t c) {
    typed_image<A> acc(w, h, c);
    fillZero(acc, false);
    return acc;
}

}  // namespace

TEST(PixelRect, ClampsIntoBounds) {
    PixelRect r{-5, 2, 7, 20};
    // Rectangles are written as x begin, y begin, x end, y end, so here x is cut from -5..7 to
    // 0..4 and y from 2..20 to 2..10.
    r.clampTo({0, 0, 4, 10});
    EXPECT_EQ(r.x_begin, 0);
    EXPECT_EQ(r.x_end, 4);
    EXPECT_EQ(r.y_begin, 2);
    EXPECT_EQ(r.y_end, 10);
    PixelRect outside{20, 20, 30, 30};
    outside.clampTo({0, 0, 4, 10});
    EXPECT_TRUE(outside.empty());
}

TEST(BlendAccumulator, WeightedMeanOfInt16Images) {
    typed_image<int32_t> acc = zeroAccumulator<int32_t>(1, 1, 2);
    accumulateWeighted<int16_t, int32_t>(acc, imageOf<int16_t>(1, 1, 2, {100, 32767}));
    EXPECT_EQ(acc.at(0, 0, 0), 100 * 32767);
    EXPECT_EQ(acc.at(0, 0, 1), 32767);
    typed_image<int16_t> mean = normalizeAccumulator<int32_t, int16_t>(acc);
    EXPECT_EQ(mean.at(0, 0, 0), 100);
    // Normalisation sets the weight of a covered pixel to the full value of the output type, here
    // 32767.
    EXPECT_EQ(mean.at(0, 0, 1), 32767);

    typed_image<int32_t> two = zeroAccumulator<int32_t>(1, 1, 2);
    accumulateWeighted<int16_t, int32_t>(two, imageOf<int16_t>(1, 1, 2, {100, 1000}));
    accumulateWeighted<int16_t, int32_t>(two, imageOf<int16_t>(1, 1, 2, {51, 1000}));
    // Equal weights give (100 + 51) / 2 = 75.5, truncated to 75.
    EXPECT_EQ((normalizeAccumulator<int32_t, int16_t>(two).at(0, 0, 0)), 75);

    // Many bright images of full weight: the int32 sums saturate instead of wrapping into wrong colours.
    typed_image<int32_t> many = zeroAccumulator<int32_t>(1, 1, 2);
    for (int i = 0; i < 5; ++i) accumulateWeighted<int16_t, int32_t>(many, imageOf<int16_t>(1, 1, 2, {32767, 32767}));
    // One image adds 32767 * 32767 = 1073676289. Two still fit into int32, and the third would
    // overflow.
    EXPECT_EQ(many.at(0, 0, 0), INT32_MAX);
    EXPECT_GT((normalizeAccumulator<int32_t, int16_t>(many).at(0, 0, 0)), 0);

    // Full weights of the other pairs; a zero weight sum normalises to zeros.
    typed_image<int64_t> wide = zeroAccumulator<int64_t>(2, 1, 2);
    // The image covers only the first of the two pixels; the second keeps weight 0 and must not
    // cause a division by zero.
    accumulateWeighted<int64_t, int64_t>(wide, imageOf<int64_t>(1, 1, 2, {-7, 3}));
    const typed_image<int64_t> n64 = normalizeAccumulator<int64_t, int64_t>(wide);
    EXPECT_EQ(n64.at(0, 0, 0), -7);
    EXPECT_EQ(n64.at(0, 0, 1), INT64_MAX);
    EXPECT_EQ(n64.at(1, 0, 1), 0);
    typed_image<float> f = zeroAccumulator<float>(1, 1, 3);
    accumulateWeighted<float, float>(f, imageOf<float>(1, 1, 3, {0.5f, 2.0f, 0.25f}));
    const typed_image<float> nf = normalizeAccumulator<float, float>(f);
    EXPECT_EQ(nf.at(0, 0, 0), 0.5f);
    // For float the full weight is 1.
    EXPECT_EQ(nf.at(0, 0, 2), 1.0f);
}

TEST(BlendAccumulator, MaxWeightChoosesByWeightThenColourSum) {
    // Feeds the images in order into a fresh accumulator, so the first one always meets weight 0,
    // and returns the normalised pixel.
    auto run = [](bool preferLower, const std::vector<std::vector<int16_t>>& images) {
        typed_image<int32_t> acc = zeroAccumulator<int32_t>(1, 1, 4);
        for (const auto& v : images) accumulateMaxWeight<int16_t, int32_t>(acc, imageOf<int16_t>(1, 1, 4, v), preferLower);
        return normalizeAccumulator<int32_t, int16_t>(acc);
    };
    // At equal weight the colour sums decide: 10 + 10 + 10 = 30 against 5 + 20 + 0 = 25. The
    // second image wins when the lower sum is preferred and loses otherwise.
    EXPECT_EQ(run(true, {{10, 10, 10, 32767}, {5, 20, 0, 32767}}).at(0, 0, 1), 20);
    EXPECT_EQ(run(false, {{10, 10, 10, 32767}, {5, 20, 0, 32767}}).at(0, 0, 1), 10);
    EXPECT_EQ(run(true, {{10, 10, 10, 500}, {5, 20, 5, 500}}).at(0, 0, 1), 10);  // equal sums: first stays
    EXPECT_EQ(run(true, {{1, 1, 1, 500}, {9, 9, 9, 501}}).at(0, 0, 0), 9);       // higher weight always
    EXPECT_EQ(run(false, {{1, 1, 1, 501}, {9, 9, 9, 500}}).at(0, 0, 0), 1);      // lower weight never

    const float nan = std::numeric_limits<float>::quiet_NaN();
    typed_image<float> acc = zeroAccumulator<float>(1, 1, 2);
    accumulateMaxWeight<float, float>(acc, imageOf<float>(1, 1, 2, {3, 0.0f}), true);
    EXPECT_EQ(acc.at(0, 0, 1), 0.0f);  // weight 0 is skipped
    accumulateMaxWeight<float, float>(acc, imageOf<float>(1, 1, 2, {3, nan}), true);
    // A NaN weight is not equal to 0, so it is stored, but a later image with an ordinary weight
    // must be able to replace it.
    EXPECT_TRUE(std::isnan(acc.at(0, 0, 1)));
    accumulateMaxWeight<float, float>(acc, imageOf<float>(1, 1, 2, {4, 0.5f}), true);
    EXPECT_EQ(acc.at(0, 0, 1), 0.5f);
    // The chosen colour is stored multiplied by its weight, 4 * 0.5 = 2, so the same normalisation
    // serves both ways of accumulating.
    EXPECT_EQ(acc.at(0, 0, 0), 2.0f);
}

TEST(BlendAccumulator, OnlyTheOverlapChangesAndSerialMatchesParallel) {
    typed_image<int64_t> acc = zeroAccumulator<int64_t>(4, 3, 2);
    acc.origin_x = 10;
    acc.origin_y = 5;
    typed_image<int32_t> img = imageOf<int32_t>(3, 3, 2, std::vector<int32_t>(18, 2));
    img.origin_x = 12;
    img.origin_y = 6;
    accumulateWeighted<int32_t, int64_t>(acc, img);
    // The accumulator covers columns 10 to 13 and rows 5 to 7, the image columns 12 to 14 and rows
    // 6 to 8. They share columns 12 and 13 and rows 6 and 7, which are x >= 2 and y >= 1 locally.
    for (uint64_t y = 0; y < 3; ++y)
        for (uint64_t x = 0; x < 4; ++x)
            EXPECT_EQ(acc.at(x, y, 1), (x >= 2 && y >= 1) ? 2 : 0) << x << "," << y;
    accumulateWeighted<int32_t, int64_t>(acc, imageOf<int32_t>(3, 3, 3, std::vector<int32_t>(27, 2)));
    EXPECT_EQ(acc.at(3, 2, 1), 2);  // channel counts differ: nothing added

    typed_image<int64_t> big(image_test::randomImage(37, 29, 3, DT_INT64, 5));
    // Keeps every sample below a million in magnitude, so the quotients fit into int32.
    for (uint64_t i = 0; i < 37 * 29 * 3; ++i) big.row(0)[i] %= 1000000;
    const typed_image<int32_t> parallel = normalizeAccumulator<int64_t, int32_t>(big);
    EXPECT_EQ(parallel.origin_x, 0);
    EXPECT_TRUE(image_test::sameSamples(parallel, normalizeAccumulatorSerial<int64_t, int32_t>(big)));
    // img holds int32 samples, so asking for int16 must be refused rather than reinterpret the
    // memory.
    EXPECT_THROW((accumulateWeighted<int16_t, int32_t>(acc, img)), std::bad_cast);
}

// Multi-band blending of two overlapping tiles end to end: Gaussian pyramids by weighted reduction, band
// pyramids by subtracting expansions, weight pyramids from hard partition masks, accumulation and
// normalisation per level, and the collapse of the blended band pyramid.
#include "image/filters/laplacian_bands.h"
#include "image/filters/pyramid_downsample.h"
#include "image/filters/weight_mask.h"

namespace {

constexpr int kLevels = 4;
// 24 can be halved three times without remainder, which is what four levels need.
constexpr uint64_t kHeight = 24;

struct Tile {
    typed_image<int16_t> pixels;  // colour, alpha
    // Canvas column of the tile's first pixel.
    int64_t origin;
};

// One image's band pyramid, its alpha replaced by the weight pyramid of its partition (columns below `seam`
// for the left image, from `seam` on for the right one).
std::vector<any_image> bandPyramid(const Tile& tile, int64_t seam, bool left) {
    std::vector<any_image> levels;
    // Works on a copy, because the test compares the blend with the tile's own pixels afterwards.
    any_image level = tile.pixels.clone();
    level.origin_x = tile.origin;
    typed_image<uint8_t> valid(tile.pixels.width, kHeight, 1);
    typed_image<int16_t> partition(tile.pixels.width, kHeight, 1);
    for (uint64_t y = 0; y < kHeight; ++y)
        for (uint64_t x = 0; x < tile.pixels.width; ++x) {
            valid.at(x, y, 0) = 255;
            const int64_t gx = tile.origin + int64_t(x);
            // The two tiles use opposite sides of the same test, so each canvas column has full
            // weight in exactly one partition: column 79 in the left tile, column 80 in the right
            // with the seam at 80.
            partition.at(x, y, 0) = (gx < seam) == left ? 32767 : 0;
        }
    any_image weights = valid;
    weights.origin_x = tile.origin;
    any_image mask = partition;
    mask.origin_x = tile.origin;
    std::vector<any_image> masks;
    for (int l = 0; l < kLevels; ++l) {
        levels.push_back(level.clone());
        // Origins are set on the copies explicitly, since accumulation relies on them to place
        // each level.
        levels.back().origin_x = level.origin_x;
        levels.back().origin_y = level.origin_y;
        masks.push_back(mask.clone());
        masks.back().origin_x = mask.origin_x;
        if (l + 1 < kLevels) {
            // Level and validity weights shrink together, and the mask follows in step, so all
            // three match in size on the next round.
            downsampleHalfWeighted(level, weights, 5);
            reduceWeightMask<int16_t>(mask, 5);
        }
    }
    // Must run from fine to coarse: each subtraction needs the next level while it still holds the
    // reduced image, not its band. The last level is left whole as the base for the collapse.
    for (int l = 0; l + 1 < kLevels; ++l) subtractExpanded<int16_t>(levels[l], levels[l + 1]);
    for (int l = 0; l < kLevels; ++l) {
        // Relies on the typed image sharing its samples with levels[l]; the weights written below
        // would otherwise be lost.
        typed_image<int16_t> band(levels[l]);
        const typed_image<int16_t> w(masks[l]);
        EXPECT_EQ(band.width, w.width);
        EXPECT_EQ(band.origin_x, w.origin_x);
        // The weights go in after the subtraction, so they reach the accumulator unaltered.
        for (uint64_t y = 0; y < band.height; ++y)
            for (uint64_t x = 0; x < band.width; ++x) band.at(x, y, 1) = w.at(x, y, 0);
    }
    return levels;
}

// The blended level-0 row 12 of the canvas [0, width).
std::vector<int16_t> blend(const Tile& a, const Tile& b, uint64_t width, int64_t seam) {
    const std::vector<any_image> pa = bandPyramid(a, seam, true), pb = bandPyramid(b, seam, false);
    // Accumulators cover the canvas at every level.
    std::vector<any_image> accumulators;
    // Only the size and origin of this image matter, so its samples are not set. Reducing it like
    // the masks gives accumulators that fit the bands at each level.
    any_image canvas = typed_image<int16_t>(width, kHeight, 1);
    for (int l = 0; l < kLevels; ++l) {
        typed_image<int32_t> acc(canvas.width, canvas.height, 2);
        fillZero(acc, false);
        acc.origin_x = canvas.origin_x;
        acc.origin_y = canvas.origin_y;
        accumulators.push_back(acc);
        reduceWeightMask<int16_t>(canvas, 5);
    }
    std::vector<any_image> blended;
    for (int l = 0; l < kLevels; ++l) {
        accumulateWeighted<int16_t, int32_t>(accumulators[l], pa[l]);
        accumulateWeighted<int16_t, int32_t>(accumulators[l], pb[l]);
        // Reduced masks are no longer all-or-nothing near the seam, so both tiles contribute there
        // and the division by the summed weight makes a proper mean.
        blended.push_back(normalizeAccumulator<int32_t, int16_t>(accumulators[l]));
    }
    // Must run from coarse to fine, because each level needs the one below it already collapsed.
    for (int l = kLevels - 2; l >= 0; --l) addExpanded<int16_t>(blended[l], blended[l + 1]);
    const typed_image<int16_t> result(blended[0]);
    std::vector<int16_t> row;
    for (uint64_t x = 0; x < width; ++x) row.push_back(result.at(x, 12, 0));
    return row;
}

Tile makeTile(uint64_t width, int64_t origin, int base, int texture, uint32_t seed) {
    Tile t{typed_image<int16_t>(width, kHeight, 2), origin};
    std::mt19937 rng(seed);
    for (uint64_t y = 0; y < kHeight; ++y)
        for (uint64_t x = 0; x < width; ++x) {
            // Texture 0 gives a flat tile and also avoids a remainder by zero. The fixed seed
            // keeps the pattern the same in every run.
            t.pixels.at(x, y, 0) = int16_t(base + (texture ? int(rng() % uint32_t(texture)) : 0));
            t.pixels.at(x, y, 1) = 255;
        }
    return t;
}

}  // namespace

TEST(MultiBandBlend, ReproducesSingleImageRegionsAndSmoothsTheSeam) {
    const uint64_t width = 160;
    const int64_t seam = 80;
    // The tiles cover columns 0 to 95 and 64 to 159, so they overlap in 32 columns with the seam
    // in the middle.
    const Tile a = makeTile(96, 0, 1000, 500, 1), b = makeTile(96, 64, 3000, 500, 2);
    const std::vector<int16_t> textured = blend(a, b, width, seam);
    // Far from the seam one tile has all the weight, and the collapse adds back the same
    // expansions that were subtracted, so the pixels return exactly.
    for (uint64_t x = 0; x < 40; ++x) EXPECT_EQ(textured[x], a.pixels.at(x, 12, 0)) << "column " << x;
    for (uint64_t x = 120; x < width; ++x) EXPECT_EQ(textured[x], b.pixels.at(x - 64, 12, 0)) << "column " << x;

    // Flat tiles: the step of 2000 at the seam becomes a gradual ramp.
    const std::vector<int16_t> flat = blend(makeTile(96, 0, 1000, 0, 3), makeTile(96, 64, 3000, 0, 4), width, seam);
    EXPECT_EQ(flat.front(), 1000);
    EXPECT_EQ(flat.back(), 3000);
    int largestStep = 0;
    for (uint64_t x = 1; x < width; ++x) {
        EXPECT_GE(flat[x], 1000);
        EXPECT_LE(flat[x], 3000);
        // Rounding at the separate levels may let the ramp dip slightly, so a fall of up to 2 is
        // accepted.
        EXPECT_GE(flat[x] - flat[x - 1], -2) << "column " << x;
        largestStep = std::max(largestStep, flat[x] - flat[x - 1]);
    }
    // A hard cut would give a single step of 2000.
    EXPECT_LT(largestStep, 300);
}
