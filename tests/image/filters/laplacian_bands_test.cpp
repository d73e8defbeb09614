/*
 * Tests adding and subtracting an expanded coarse pyramid level in a finer tile. The last channel
 * is alpha, where zero marks a pixel without data, and tile origins place both levels on a shared
 * grid where coarse column x falls on fine column 2x. Small hand-made tiles give exact values, and
 * random tiles check that addition undoes subtraction and agrees with expanding first.
 */
#include "image/filters/laplacian_bands.h"

#include <random>

#include <gtest/gtest.h>

#include "image/filters/pyramid_expand.h"
#include "image/array_reference.h"

using image_test::sameSamples;

namespace {

// Values are given row by row with channels interleaved, and the linear copy relies on a new image
// having no row padding.
template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

// A tile with random colours and random validity (alpha 0 or 1 .. 100).
template <class T> typed_image<T> randomTile(uint64_t w, uint64_t h, uint64_t c, int64_t ox, int64_t oy, uint32_t seed) {
    typed_image<T> tile(image_test::randomImage(w, h, c, data_type_of_v<T>, seed));
    std::mt19937 rng(seed);
    // Overwrites the last channel so that about one pixel in four has no data; the colours keep
    // their values from randomImage.
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) tile.at(x, y, c - 1) = T(rng() % 4 == 0 ? 0 : 1 + rng() % 100);
    tile.origin_x = ox;
    tile.origin_y = oy;
    return tile;
}

}  // namespace

TEST(LaplacianBands, BandOfAThreeByThreeTile) {
    typed_image<int16_t> fine = imageOf<int16_t>(3, 3, 2, {9, 1, 9, 1, 9, 1, 9, 1, 100, 1, 9, 1, 9, 1, 9, 1, 9, 1});
    const typed_image<int16_t> coarse = imageOf<int16_t>(2, 2, 2, {1, 1, 2, 1, 4, 1, 7, 1});
    subtractExpanded<int16_t>(fine, coarse);
    // Row means (1 + 2) / 2 = 1 and (4 + 7) / 2 = 5, their mean 3.
    EXPECT_EQ(fine.at(1, 1, 0), 100 - 3);
    // The fine corner coincides with coarse sample (0, 0), so its value 1 is subtracted without
    // averaging.
    EXPECT_EQ(fine.at(0, 0, 0), 9 - 1);
    EXPECT_EQ(fine.at(1, 1, 1), 1);  // alpha untouched

    // A coarse tile at column 1 expands onto grid columns 2 to 4: of a fine tile of width 3 only column 2.
    typed_image<int32_t> band = imageOf<int32_t>(3, 1, 2, {10, 1, 10, 1, 10, 1});
    typed_image<int32_t> shifted = imageOf<int32_t>(2, 1, 2, {4, 1, 6, 1});
    shifted.origin_x = 1;
    subtractExpanded<int32_t>(band, shifted);
    EXPECT_EQ(band.at(0, 0, 0), 10);
    EXPECT_EQ(band.at(1, 0, 0), 10);
    // Coarse column 1 lands on fine column 2, giving 10 - 4 = 6; the sample 6 lands on column 4,
    // outside the tile.
    EXPECT_EQ(band.at(2, 0, 0), 6);
}

TEST(LaplacianBands, PixelsWithoutDataAndMismatchesStayUnchanged) {
    typed_image<float> fine = imageOf<float>(3, 1, 2, {5, 0, 5, 1, 5, 1});
    const typed_image<float> coarse = imageOf<float>(2, 1, 2, {1, 1, 0, 0});
    subtractExpanded<float>(fine, coarse);
    EXPECT_EQ(fine.at(0, 0, 0), 5.0f);  // fine alpha 0
    // The average runs over valid neighbours only: the coarse pixel with alpha 0 is left out, so 5
    // - 1 = 4.
    EXPECT_EQ(fine.at(1, 0, 0), 4.0f);  // one valid coarse neighbour
    EXPECT_EQ(fine.at(2, 0, 0), 5.0f);  // the expansion has no data there

    typed_image<int16_t> a = imageOf<int16_t>(2, 1, 3, {1, 2, 1, 3, 4, 1});
    const any_image before = a.clone();
    // A differing channel count, 3 against 2, makes both calls do nothing, whereas a differing
    // element type throws below.
    subtractExpanded<int16_t>(a, imageOf<int16_t>(1, 1, 2, {1, 1}));
    addExpanded<int16_t>(a, imageOf<int16_t>(1, 1, 2, {1, 1}));
    EXPECT_TRUE(sameSamples(before, a));
    EXPECT_THROW(subtractExpanded<int16_t>(a, imageOf<int32_t>(1, 1, 3, {1, 1, 1})), std::bad_cast);
}

TEST(LaplacianBands, IntegerBandsWrapAndRestoreExactly) {
    typed_image<int16_t> fine = imageOf<int16_t>(1, 1, 2, {30000, 1});
    subtractExpanded<int16_t>(fine, imageOf<int16_t>(1, 1, 2, {-30000, 1}));
    // 30000 + 30000 = 60000 does not fit in int16 and wraps to 60000 - 65536 = -5536.
    EXPECT_EQ(fine.at(0, 0, 0), -5536);

    auto roundTrip = [](auto tag, uint32_t seed) {
        using T = typename decltype(tag)::type;
        // The expanded coarse tile spans columns -4 to 10 and rows 4 to 14 and so covers the whole
        // fine tile, at columns -3 to 9 and rows 4 to 12.
        typed_image<T> level = randomTile<T>(13, 9, 3, -3, 4, seed);
        const typed_image<T> coarse = randomTile<T>(8, 6, 3, -2, 2, seed + 1);
        const any_image original = level.clone();
        subtractExpanded<T>(level, coarse);
        // Without this check the round trip would also pass if both calls did nothing.
        EXPECT_FALSE(sameSamples(original, level));
        addExpanded<T>(level, coarse);
        EXPECT_TRUE(sameSamples(original, level)) << "type " << data_type_of_v<T>;
    };
    roundTrip(std::type_identity<int16_t>{}, 1);
    roundTrip(std::type_identity<int32_t>{}, 2);
    roundTrip(std::type_identity<int64_t>{}, 3);
}

// The streaming addition equals adding the materialised expansion, for tiles placed anywhere.
TEST(LaplacianBands, StreamingAdditionMatchesTheExpandedTile) {
    // Entries are fine x, fine y, coarse x, coarse y. In the fourth, the coarse tile expands to
    // columns 8 to 18 and rows 6 to 14, so just a corner of the fine tile is touched.
    const int64_t origins[][4] = {{0, 0, 0, 0}, {-3, 4, -2, 2}, {5, 1, 1, 0}, {0, 0, 4, 3}, {2, 7, 0, 0}};
    for (const auto& o : origins) {
        typed_image<int32_t> streamed = randomTile<int32_t>(11, 10, 2, o[0], o[1], uint32_t(o[0] + 20));
        const typed_image<int32_t> coarse = randomTile<int32_t>(6, 5, 2, o[2], o[3], uint32_t(o[1] + 40));
        any_image materialised = streamed.clone();
        materialised.origin_x = streamed.origin_x;
        materialised.origin_y = streamed.origin_y;
        addExpanded<int32_t>(streamed, coarse);
        addOverlap<int32_t>(materialised, expandLevel<int32_t>(coarse));
        EXPECT_TRUE(sameSamples(materialised, streamed));
    }
    // A coarse tile of height 1 adds to one fine row only.
    typed_image<double> fine = imageOf<double>(1, 3, 2, {1, 1, 1, 1, 1, 1});
    addExpanded<double>(fine, imageOf<double>(1, 1, 2, {0.5, 1}));
    EXPECT_EQ(fine.at(0, 0, 0), 1.5);
    EXPECT_EQ(fine.at(0, 1, 0), 1.0);
}

TEST(LaplacianBands, PlainOverlapAndRowPlacement) {
    typed_image<float> a = imageOf<float>(2, 2, 1, {5, 5, 5, 5});
    typed_image<float> b = imageOf<float>(2, 2, 1, {1, 2, 3, 4});
    b.origin_x = 1;
    // No alpha is consulted here. Column 0 of b lies on column 1 of a, giving 5 - 1 = 4 and 5 - 3
    // = 2.
    subtractOverlapPlain<float>(a, b);
    EXPECT_EQ(a.at(0, 0, 0), 5.0f);
    EXPECT_EQ(a.at(1, 0, 0), 4.0f);
    EXPECT_EQ(a.at(1, 1, 0), 2.0f);

    typed_image<int64_t> tile = imageOf<int64_t>(3, 2, 2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
    tile.origin_x = 10;
    tile.origin_y = 20;
    const int64_t row[] = {100, 1, 200, 1, 300, 0};
    addRowAt<int64_t>(tile, row, 11, 21, 3);  // columns 11..13, the last one outside the tile
    EXPECT_EQ(tile.at(0, 1, 0), 1);
    EXPECT_EQ(tile.at(1, 1, 0), 101);
    EXPECT_EQ(tile.at(2, 1, 0), 201);
    addRowAt<int64_t>(tile, row, 11, 22, 3);  // below the tile
    // Covers columns 7 to 9 and ends just before the tile's first column, 10.
    addRowAt<int64_t>(tile, row, 7, 20, 3);   // left of it
    EXPECT_EQ(tile.at(0, 0, 0), 1);
}
