/*
 * Checks subsampleBlockCenters against a direct computation over eleven element types and factors
 * 1 to 6, then against fixed values for borders, rounding and integer extremes. An odd factor
 * copies the single middle sample of a block; an even one averages the four middle samples, with
 * coordinates clamped to the image. The helpers build an image from a value list and size the
 * destination by rounding up, so a test states just inputs and expected samples. The last test
 * allocates its own destinations, because it needs wrong sizes.
 */
#include "image/resampling/block_subsample.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "image/array_reference.h"
#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "geom/number_format.h"

namespace {

// Values go in from the start of the buffer without a bounds check, so the list must not be longer
// than w * h * c.
template <class T> typed_image<T> imageOf(uint64_t w, uint64_t h, uint64_t c, const std::vector<T>& values) {
    typed_image<T> image(w, h, c);
    for (uint64_t i = 0; i < values.size(); ++i) static_cast<T*>(image.data)[i] = values[i];
    return image;
}

template <class T> typed_image<T> subsample(const typed_image<T>& source, uint64_t f) {
    // Rounding up keeps a partial block at the right or lower border: 13 columns at factor 2 give
    // 7.
    typed_image<T> destination(geom::divCeilChecked(source.width, f), geom::divCeilChecked(source.height, f),
                               source.channels);
    destination.setLayout(source.layout());
    subsampleBlockCenters(source, destination, f);
    return destination;
}

template <class T> T mean4(const std::vector<T>& v) {
    return subsample(imageOf<T>(2, 2, 1, v), 2).at(0, 0, 0);
}

}  // namespace

// Every factor from 1 to 6 on every element type against the definition.
TEST(BlockSubsample, MatchesTheDefinition) {
    // The argument is a tag that carries the type alone, so one body serves every element type.
    auto check = [](auto tag) {
        using T = typename decltype(tag)::type;
        const typed_image<T> source(image_test::randomImage(13, 8, 3, data_type_of_v<T>, 5));
        for (uint64_t f = 1; f <= 6; ++f) {
            const typed_image<T> result = subsample(source, f);
            // Factor 3 gives 1, the exact middle. Factor 4 also gives 1, the first of the two
            // middle positions 1 and 2.
            const uint64_t c = (f - 1) / 2;
            for (uint64_t y = 0; y < result.height; ++y)
                for (uint64_t x = 0; x < result.width; ++x)
                    for (uint64_t k = 0; k < 3; ++k) {
                        if (f % 2) {
                            // Odd factors must copy without conversion, so the bytes are compared;
                            // this would also accept a NaN, which never equals itself.
                            ASSERT_EQ(0, std::memcmp(&result.at(x, y, k),
                                                     &source.at(std::min(c + f * x, 12ul), std::min(c + f * y, 7ul), k),
                                                     sizeof(T)));
                            continue;
                        }
                        double sum = 0;
                        for (uint64_t dy = 0; dy < 2; ++dy)
                            for (uint64_t dx = 0; dx < 2; ++dx) {
                                // Clamping repeats border samples rather than shrinking the mean,
                                // so the divisor stays 4 everywhere.
                                const T v = source.at(std::min(c + f * x + dx, 12ul), std::min(c + f * y + dy, 7ul), k);
                                if constexpr (std::is_same_v<T, half>)
                                    sum += double(float(v));
                                else
                                    sum += double(v);
                            }
                        const T got = result.at(x, y, k);
                        if constexpr (std::is_same_v<T, half>)
                            ASSERT_EQ(got.bits(), half(float(sum * 0.25)).bits());
                        else if constexpr (std::is_floating_point_v<T>)
                            ASSERT_EQ(got, T(sum * 0.25));
                        else if constexpr (sizeof(T) < 8) {
                            // Halves round upward, also below zero: a mean of -1.5 becomes
                            // floor(-1.0) = -1. Eight-byte integers are left to the next test,
                            // since a double carries 53 significant bits.
                            ASSERT_EQ(double(got), std::floor(sum * 0.25 + 0.5)) << "factor " << f;
                        }
                    }
        }
    };
    check(std::type_identity<int8_t>{});
    check(std::type_identity<uint8_t>{});
    check(std::type_identity<int16_t>{});
    check(std::type_identity<uint16_t>{});
    check(std::type_identity<half>{});
    check(std::type_identity<int32_t>{});
    check(std::type_identity<uint32_t>{});
    check(std::type_identity<float>{});
    check(std::type_identity<int64_t>{});
    check(std::type_identity<uint64_t>{});
    check(std::type_identity<double>{});
}

TEST(BlockSubsample, BordersRoundingAndSaturation) {
    const typed_image<uint8_t> src = imageOf<uint8_t>(5, 3, 1, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140});
    const typed_image<uint8_t> r = subsample(src, 2);
    ASSERT_EQ(r.width, 3u);
    ASSERT_EQ(r.height, 2u);
    // The third block starts at column 4, and column 5 clamps back to it, so both samples count
    // twice: 260 / 4 = 65.
    EXPECT_EQ(r.at(2, 0, 0), (40 + 40 + 90 + 90) / 4);
    EXPECT_EQ(r.at(0, 1, 0), (100 + 110 + 100 + 110) / 4);
    EXPECT_EQ(r.at(2, 1, 0), 140);
    // A factor larger than the image: one pixel.
    EXPECT_EQ(subsample(src, 7).at(0, 0, 0), src.at(3, 2, 0));  // c = 3: column min(3, 4), row min(3, 2)
    // Here c = 3: columns 3 and 4 exist, while rows 3 and 4 both clamp to row 2, giving 135.
    EXPECT_EQ(subsample(src, 8).at(0, 0, 0), (130 + 140 + 130 + 140) / 4);
    EXPECT_EQ(subsample(src, 10).at(0, 0, 0), 140);  // the last pixel four times

    // Negative means round to nearest like positive ones: four equal samples give the sample back.
    EXPECT_EQ(mean4<int8_t>({-1, -1, -2, -2}), -1);
    EXPECT_EQ(mean4<int8_t>({-1, -1, -1, -2}), -1);
    EXPECT_EQ(mean4<int8_t>({-3, -3, -3, -3}), -3);
    EXPECT_EQ(mean4<int8_t>({3, 3, 3, 3}), 3);
    // 1019 / 4 = 254.75 rounds up to 255, and the 0.25 of the next case rounds down to 0.
    EXPECT_EQ(mean4<uint8_t>({255, 255, 255, 254}), 255);
    EXPECT_EQ(mean4<uint8_t>({0, 0, 0, 1}), 0);
    // The sum of four such samples needs 66 bits, so a 64-bit accumulator would wrap, and a double
    // could not return the exact value.
    EXPECT_EQ(mean4<uint64_t>({UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}), UINT64_MAX);
    EXPECT_EQ(mean4<int64_t>({INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX}), INT64_MAX);
    EXPECT_EQ(mean4<int64_t>({INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN}), INT64_MIN);
}

TEST(BlockSubsample, RefusesWrongDestinationsAndRunsSerially) {
    const typed_image<float> src(image_test::randomImage(9, 7, 2, DT_FLOAT32, 2));
    // Returns the subject of the assertion that fired, or an empty text if the call went through.
    auto code = [&](typed_image<float> dst, uint64_t f) {
        try {
            subsampleBlockCenters(src, dst, f);
        } catch (const assertion_error& e) {
            return e.subject;
        }
        return std::string();
    };
    // A 9 x 7 x 2 source at factor 2 needs 5 x 4 x 2. The first image is wrong in both width and
    // height but must report the width code, which fixes the order of the checks.
    typed_image<float> wide(4, 3, 2), high(5, 3, 2), other(5, 4, 3), right(5, 4, 2);
    EXPECT_EQ(code(wide, 2), "9809809122");
    EXPECT_EQ(code(high, 2), "9809809123");
    EXPECT_EQ(code(other, 2), "9809809124");
    EXPECT_EQ(code(right, 0), "237281390023106");
    const typed_image<float> parallel = subsample(src, 4);
    // The factor 4 result has to be computed before this toggle, because the calls after it run
    // under it.
    OMPToggle off(false);
    EXPECT_TRUE(image_test::sameSamples(parallel, subsample(src, 4)));
    EXPECT_TRUE(image_test::sameSamples(src, subsample(src, 1)));
}
