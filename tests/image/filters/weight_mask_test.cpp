/*
 * Checks the halving of a one-channel weight tile with the binomial taps 1 2 1 or 1 4 6 4 1 in
 * each direction. Fine pixels outside the tile count as 0 and the divisor stays 16 or 256, so
 * weights fall off at the border. The result replaces the image passed in and carries a new origin
 * on the coarse grid. Exact values, a direct evaluation of the sum and refused inputs are covered.
 */
#include "image/filters/weight_mask.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "image/array_reference.h"

namespace {

template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

const int kTaps3[3] = {1, 2, 1};
const int kTaps5[5] = {1, 4, 6, 4, 1};

}  // namespace

TEST(WeightMask, SinglePixelTile) {
    any_image tile = imageOf<int16_t>(1, 1, 1, {32767});
    ASSERT_TRUE(reduceWeightMask<int16_t>(tile, 5));
    const typed_image<int16_t> r(tile);
    ASSERT_EQ(r.width, 2u);
    ASSERT_EQ(r.height, 2u);
    // The coarse pixel on the sample has weight 6 * 6 = 36, and 32767 * 36 / 256 = 4607.9 is
    // truncated to 4607. Its neighbours have weights 6 and 1, giving 767 and 127.
    EXPECT_EQ(r.at(0, 0, 0), 4607);
    EXPECT_EQ(r.at(1, 0, 0), 767);
    EXPECT_EQ(r.at(0, 1, 0), 767);
    EXPECT_EQ(r.at(1, 1, 0), 127);
    EXPECT_EQ(r.origin_x, 0);
}

// Every member against the definition: the binomial sum over the tile, zeros outside, over 16 or 256.
TEST(WeightMask, MatchesTheDefinitionForEveryType) {
    auto check = [](auto tag, int k, int64_t ox, int64_t oy) {
        using T = typename decltype(tag)::type;
        typed_image<T> tile(9, 7, 1);
        // Values stay at or below 30000 to fit int16. Even times 256 they stay below 2^24, so the
        // float sums are exact.
        for (uint64_t i = 0; i < 63; ++i) tile.row(0)[i] = T((i * 37) % 11 == 0 ? 0 : (i * 7919) % 30001);
        tile.origin_x = ox;
        tile.origin_y = oy;
        // The clone keeps the original samples for the expected sums, whatever the reduction does
        // with the tile's storage.
        const typed_image<T> fine(tile.clone());
        any_image reduced = tile;
        ASSERT_TRUE(reduceWeightMask<T>(reduced, k));
        const typed_image<T> r(reduced);
        const int F = (k - 1) / 2;
        const int* c = k == 3 ? kTaps3 : kTaps5;
        // The result covers the coarse pixels whose taps reach the tile. With ox = 5 and k = 3
        // these are 2 to 7: coarse 2 reaches fine 3 to 5, and coarse 7 reaches 13, the last tile
        // column. Division truncates towards zero, so ox = -3 gives X0 = -1.
        const int64_t X0 = (ox + 1 - F) / 2, Y0 = (oy + 1 - F) / 2;
        ASSERT_EQ(r.origin_x, X0);
        ASSERT_EQ(r.origin_y, Y0);
        ASSERT_EQ(int64_t(r.width), (ox + 9 + F + 1) / 2 - X0);
        ASSERT_EQ(int64_t(r.height), (oy + 7 + F + 1) / 2 - Y0);
        for (uint64_t j = 0; j < r.height; ++j)
            for (uint64_t i = 0; i < r.width; ++i) {
                double sum = 0;
                for (int dy = -F; dy <= F; ++dy)
                    for (int dx = -F; dx <= F; ++dx) {
                        // Coarse pixel X lies on fine pixel 2 * X. Subtracting the origin turns
                        // that into a position within the tile.
                        const int64_t u = 2 * (X0 + int64_t(i)) + dx - ox, v = 2 * (Y0 + int64_t(j)) + dy - oy;
                        if (u >= 0 && v >= 0 && u < 9 && v < 7)
                            sum += double(c[dx + F] * c[dy + F]) * double(fine.at(uint64_t(u), uint64_t(v), 0));
                    }
                const double expected = std::is_floating_point_v<T> ? sum / (k == 3 ? 16 : 256)
                                                                    : std::trunc(sum / (k == 3 ? 16 : 256));
                ASSERT_EQ(double(r.at(i, j, 0)), expected) << data_type_of_v<T> << " k " << k << " at " << i << "," << j;
            }
    };
    for (int k : {3, 5})
        for (int64_t ox : {0, 5, -3})
            for (int64_t oy : {0, 2}) {
                check(std::type_identity<int16_t>{}, k, ox, oy);
                check(std::type_identity<int32_t>{}, k, ox, oy);
                check(std::type_identity<int64_t>{}, k, ox, oy);
                check(std::type_identity<float>{}, k, ox, oy);
                check(std::type_identity<double>{}, k, ox, oy);
            }
}

TEST(WeightMask, InteriorKeepsConstantWeightAndBorderFallsOff) {
    any_image tile = imageOf<int32_t>(12, 12, 1, std::vector<int32_t>(144, 4096));
    ASSERT_TRUE(reduceWeightMask<int32_t>(tile, 5));
    const typed_image<int32_t> r(tile);
    EXPECT_EQ(r.at(3, 3, 0), 4096);
    // The coarse column on the tile's first column: horizontal taps 6, 4, 1 inside (11/16).
    EXPECT_EQ(r.at(0, 3, 0), 4096 * 11 / 16);

    any_image positioned = imageOf<float>(4, 1, 1, {1, 1, 1, 1});
    positioned.origin_x = 5;
    ASSERT_TRUE(reduceWeightMask<float>(positioned, 3));
    EXPECT_EQ(positioned.origin_x, 2);
    EXPECT_EQ(positioned.width, 3u);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    any_image withNaN = imageOf<float>(5, 1, 1, {1, 1, nan, 1, 1});
    ASSERT_TRUE(reduceWeightMask<float>(withNaN, 5));
    // Coarse pixel 1 is centred on fine column 2, the NaN.
    EXPECT_TRUE(std::isnan(typed_image<float>(withNaN).at(1, 0, 0)));
}

TEST(WeightMask, RefusesWhatItCannotReduce) {
    any_image two = imageOf<int16_t>(2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    const void* before = two.data;
    // A tile with more than one channel is reported by the return value and keeps its storage,
    // whereas a bad tap count or element type throws.
    EXPECT_FALSE(reduceWeightMask<int16_t>(two, 5));
    EXPECT_EQ(two.data, before);
    any_image one = imageOf<int16_t>(2, 2, 1, {1, 2, 3, 4});
    EXPECT_THROW(reduceWeightMask<int16_t>(one, 7), std::runtime_error);
    EXPECT_THROW(reduceWeightMask<int32_t>(one, 5), std::bad_cast);
    any_image empty(0, 0, 1, DT_INT16);
    EXPECT_FALSE(reduceWeightMask<int16_t>(empty, 5));
    // 64-bit weights near the limit: the sums do not wrap.
    any_image big = imageOf<int64_t>(3, 3, 1, std::vector<int64_t>(9, INT64_MAX / 2));
    ASSERT_TRUE(reduceWeightMask<int64_t>(big, 3));
    // Coarse pixel 1 has taps 1 and 2 inside in each direction, so 9/16 of the weight remains.
    // Splitting the value into quotient and remainder by 16 keeps this expression itself from
    // overflowing.
    EXPECT_EQ(typed_image<int64_t>(big).at(1, 1, 0), (INT64_MAX / 2) / 16 * 9 + ((INT64_MAX / 2) % 16) * 9 / 16);
}
