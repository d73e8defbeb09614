/*
 * Checks how float atlas pages are converted to a storage type and how accumulated colour sums are
 * merged into a page. Small images are built from literal values with floatImage and layoutOf,
 * passed to convertAtlasPage or mergeAtlasPage, and read back through the raw data pointer.
 * Conversion results are compared with numpy or with written-out limits. Merging is judged by the
 * page, the mask, the returned statistics and the line printed to stdout, which several tests
 * capture around the call.
 */
#include "gpu/tvk/page_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

using tvk::convertAtlasPage;
using tvk::mergeAtlasPage;

// Gives role k channel k for the first four channels, while count keeps the full number.
// layoutOf(5) therefore has count 5 with four roles set, which the five-channel refusal case uses.
ChannelLayout layoutOf(uint64_t channels) {
    ChannelLayout layout;
    layout.count = channels;
    for (uint64_t k = 0; k < channels && k < 4; ++k) layout.roles[k] = int64_t(k);
    return layout;
}

// Copies as many floats as the vector holds, not as many as the image needs, so values must not
// exceed w * h * c. Channels are interleaved: a 2 x 2 image of 2 channels takes 8 values, two per
// texel.
any_image floatImage(uint64_t w, uint64_t h, uint64_t c, const std::vector<float>& values) {
    any_image image(w, h, c, DT_FLOAT32);
    std::memcpy(image.data, values.data(), values.size() * sizeof(float));
    return image;
}

// An 8 x 8 page of samples, converted and checked against numpy's rounding with the same float32 arithmetic.
TEST(AtlasPageConversion, IntegerTypesRoundAndSaturateLikeNumpy) {
    // The values sit on rounding and range limits. 2.5 must give 3, not the even 2, and -0.3 gives
    // trunc(0.2) = 0. 0.49999997f + 0.5f is a tie in float32 that rounds to 1.0, so it gives 1,
    // where double arithmetic would give 0.
    std::vector<float> samples = {254.49f, 254.5f,   -0.3f,    300.0f,   0.0f,  -0.5f,  0.49999997f, 1.5f,
                                  2.5f,    65534.5f, 65535.4f, 70000.0f, 1e10f, -1e10f, 127.999f,    12345.678f};
    // Fills the page up to 64 samples with values from -100 to about 9145.6, so both clamping at
    // zero and saturation of uint8 occur among them.
    for (int i = 0; i < 48; ++i) samples.push_back(float(i * 1377 % 70001) / 7.0f - 100.0f);
    const uint64_t n = samples.size();
    ASSERT_EQ(n, 64u);
    const any_image square = floatImage(8, 8, 1, samples);
    const any_image u8 = convertAtlasPage(square, DT_UINT8, 8, 1, 0, layoutOf(1));
    const any_image u16 = convertAtlasPage(square, DT_UINT16, 8, 1, 0, layoutOf(1));
    // Widening float to double is exact, so the script gets the same float32 samples back when it
    // narrows them.
    std::vector<double> data(samples.begin(), samples.end());
    // Returns one flat list: n uint8 results first, then n uint16 results, hence the n + i index
    // below. Clipping comes before astype because an integer cast in numpy does not saturate.
    const std::vector<double> expected = testing_support::runPython(
        "import numpy as np\n"
        "s = np.array(data, dtype=np.float32)\n"
        "t = np.trunc(s + np.float32(0.5))\n"
        "out += list(np.clip(t, 0, 255).astype(np.uint8)) + list(np.clip(t, 0, 65535).astype(np.uint16))\n",
        data);
    ASSERT_EQ(expected.size(), 2 * n);
    for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(double(static_cast<const uint8_t*>(u8.data)[i]), expected[i]) << samples[i];
        EXPECT_EQ(double(static_cast<const uint16_t*>(u16.data)[i]), expected[n + i]) << samples[i];
    }
    EXPECT_EQ(u8.type, DT_UINT8);
    EXPECT_EQ(u8.stride, 8u);
}

TEST(AtlasPageConversion, EdgeSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 4294967296 is 2^32, one past the uint32 maximum, and must saturate. 4294967040 is the
    // largest float32 below 2^32; adding 0.5 leaves it unchanged because floats there are 256
    // apart.
    const std::vector<float> samples = {nan, 4294967296.0f, 1e20f, 4294967040.0f, -1.0f,  -0.0f,  1e-30f,   3.7f,
                                        nan, 0.5f,          1e38f, -1e38f,        255.0f, 256.0f, 65535.0f, 65536.0f};
    const any_image page = floatImage(4, 4, 1, samples);
    const any_image u32 = convertAtlasPage(page, DT_UINT32, 4, 1, 0, layoutOf(1));
    const auto* v32 = static_cast<const uint32_t*>(u32.data);
    EXPECT_EQ(v32[0], 0u);
    EXPECT_EQ(v32[1], 4294967295u);
    EXPECT_EQ(v32[2], 4294967295u);
    EXPECT_EQ(v32[3], 4294967040u);
    EXPECT_EQ(v32[4], 0u);
    EXPECT_EQ(v32[7], 4u);
    const any_image u8 = convertAtlasPage(page, DT_UINT8, 4, 1, 0, layoutOf(1));
    EXPECT_EQ(static_cast<const uint8_t*>(u8.data)[0], 0u);
    EXPECT_EQ(static_cast<const uint8_t*>(u8.data)[8], 0u);
    // float32 is copied bit for bit, NaN and negative zero included.
    const any_image f32 = convertAtlasPage(page, DT_FLOAT32, 4, 1, 0, layoutOf(1));
    // Compares bytes because a float comparison would fail on equal NaNs and would accept 0.0 in
    // place of -0.0.
    EXPECT_EQ(std::memcmp(f32.data, page.data, 16 * sizeof(float)), 0);

    // Roles come from the layout; those past the channel count are dropped.
    ChannelLayout rgb = layoutOf(3);
    // Three channels have indices 0 to 2, so a role pointing at channel 3 must come back as -1
    // while B keeps 2.
    rgb.roles[int(ChannelRole::A)] = 3;
    const any_image three =
        convertAtlasPage(floatImage(4, 4, 3, std::vector<float>(48, 1.0f)), DT_UINT16, 4, 2, 1, rgb);
    EXPECT_EQ(three.roles[int(ChannelRole::B)], 2);
    EXPECT_EQ(three.roles[int(ChannelRole::A)], -1);
    EXPECT_EQ(three.channels, 3u);
}

// Accumulation of a 2 x 2 page: texel 0 weight 2, texel 1 weight 0 (colour sums present), texel 2 weight 4,
// texel 3 weight 0.
struct MergeCase {
    // Colour channels of the page. The parts together hold one value more per texel, the weight,
    // which comes last.
    uint64_t channels;
    std::vector<any_image> parts;
};

std::vector<MergeCase> mergeCases() {
    std::vector<MergeCase> cases;
    // c = 3: one part of four channels, weight in channel 3.
    cases.push_back({3, {floatImage(2, 2, 4, {2, 4, 6, 2, 9, 9, 9, 0, 4, 8, 12, 4, 0, 0, 0, 0})}});
    // c = 4: colour in a four-channel part, weight in a one-channel part.
    cases.push_back(
        {4,
         {floatImage(2, 2, 4, {2, 4, 6, 8, 9, 9, 9, 9, 4, 8, 12, 16, 0, 0, 0, 0}), floatImage(2, 2, 1, {2, 0, 4, 0})}});
    // c = 2: two colours in a two-channel part, weight in a one-channel part.
    cases.push_back({2, {floatImage(2, 2, 2, {2, 4, 9, 9, 4, 8, 0, 0}), floatImage(2, 2, 1, {2, 0, 4, 0})}});
    // c = 1: colour and weight in one two-channel part.
    cases.push_back({1, {floatImage(2, 2, 2, {2, 2, 9, 0, 4, 4, 0, 0})}});
    return cases;
}

// Merges the same accumulation twice, so a result that overwrites the page can be told from one
// that adds to it. Channel 0 at texel 0 goes 0.5, 1.5, 2.5, since its sum 2 over weight 2 adds 1
// each time.
TEST(AtlasPageMerge, NormalisesAndAccumulatesWhereWeighted) {
    for (const MergeCase& c : mergeCases()) {
        const uint64_t nc = c.channels;
        any_image page(2, 2, nc, DT_FLOAT32);
        for (uint64_t i = 0; i < 4 * nc; ++i) static_cast<float*>(page.data)[i] = 0.5f;
        any_image mask(2, 2, 1, DT_UINT8);
        std::memset(mask.data, 0, 4);
        testing::internal::CaptureStdout();
        // Index 2 is the last valid one for 3 pages. The printed 50% is 2 weighted texels of 4,
        // and the average 3 is (2 + 4) / 2, taken over the weighted texels rather than all four.
        const tvk::MergeStatistics stats = mergeAtlasPage(page, mask, c.parts, 2, 3, 2, layoutOf(nc));
        mergeAtlasPage(page, mask, c.parts, 2, 3, 2, layoutOf(nc));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed,
                  "Merged atlas: 50% with 3 avg cur-freq sum weight\n"
                  "Merged atlas: 50% with 3 avg cur-freq sum weight\n")
            << nc;
        EXPECT_EQ(stats.covered, 2u);
        const float* v = static_cast<const float*>(page.data);
        const uint8_t* m = static_cast<const uint8_t*>(mask.data);
        for (uint64_t k = 0; k < nc; ++k) {
            // Sums over weight are 1, 2, 3, 4 for channels 0..3 at both weighted texels; merged twice.
            EXPECT_FLOAT_EQ(v[0 * nc + k], 0.5f + 2.0f * float(k + 1)) << nc << " " << k;
            EXPECT_FLOAT_EQ(v[1 * nc + k], 0.5f) << nc << " " << k;
            EXPECT_FLOAT_EQ(v[2 * nc + k], 0.5f + 2.0f * float(k + 1)) << nc << " " << k;
            EXPECT_FLOAT_EQ(v[3 * nc + k], 0.5f) << nc << " " << k;
        }
        // The mask is a flag and not a counter: it stays 1 after the second merge.
        EXPECT_EQ(std::vector<int>(m, m + 4), (std::vector<int>{1, 0, 1, 0})) << nc;
    }
}

TEST(AtlasPageMerge, EmptyAccumulationPrintsZeros) {
    any_image page(2, 2, 1, DT_FLOAT32);
    std::memset(page.data, 0, 16);
    any_image mask(2, 2, 1, DT_UINT8);
    // The fill value 7 differs from both 0 and 1, so it shows that an unweighted texel's mask
    // entry is not written at all. The colour sums of 5 must likewise be ignored, and the average
    // must print as 0 although no texel is covered.
    std::memset(mask.data, 7, 4);
    testing::internal::CaptureStdout();
    mergeAtlasPage(page, mask, {floatImage(2, 2, 2, {5, 0, 5, 0, 5, 0, 5, 0})}, 2, 1, 0, layoutOf(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Merged atlas: 0% with 0 avg cur-freq sum weight\n");
    EXPECT_EQ(static_cast<const uint8_t*>(mask.data)[3], 7);
    EXPECT_EQ(static_cast<const float*>(page.data)[3], 0.0f);
}

TEST(AtlasPageMerge, RefusesBadInputBeforeTouchingThePage) {
    // All samples are 1, weights included, so a merge that went ahead would mark the mask and be
    // noticed.
    const auto part = [](uint64_t c) { return floatImage(2, 2, c, std::vector<float>(4 * c, 1.0f)); };
    struct Bad {
        const char* what;
        uint64_t page_channels, layout_channels, page_size, page_count, page_index;
        std::vector<any_image> parts;
    };
    // The numbers follow the order of the fields in Bad: page channels, layout channels, page
    // size, page count, page index. In the first row, index 2 with 2 pages is just past the last
    // valid index 1.
    const std::vector<Bad> cases = {
        {"page index past the count", 1, 1, 2, 2, 2, {part(2)}},
        {"no pages", 1, 1, 2, 0, 0, {part(2)}},
        {"zero page size", 1, 1, 0, 1, 0, {part(2)}},
        {"channel mismatch", 3, 1, 2, 1, 0, {part(2)}},
        {"five channels", 5, 5, 2, 1, 0, {part(4), part(1)}},
        {"missing weight part", 4, 4, 2, 1, 0, {part(4)}},
        {"page not m x m", 1, 1, 4, 1, 0, {part(2)}},
    };
    for (const Bad& c : cases) {
        any_image page(2, 2, c.page_channels, DT_FLOAT32);
        std::memset(page.data, 0, 16 * c.page_channels);
        any_image mask(2, 2, 1, DT_UINT8);
        std::memset(mask.data, 0, 4);
        EXPECT_THROW(
            mergeAtlasPage(page, mask, c.parts, c.page_size, c.page_count, c.page_index, layoutOf(c.layout_channels)),
            assertion_error)
            << c.what;
        EXPECT_EQ(static_cast<const uint8_t*>(mask.data)[0], 0) << c.what;
    }

    // A negative or NaN weight is an assertion error and prints no statistics.
    for (float w : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        any_image page(2, 2, 1, DT_FLOAT32);
        std::memset(page.data, 0, 16);
        any_image mask(2, 2, 1, DT_UINT8);
        testing::internal::CaptureStdout();
        EXPECT_THROW(mergeAtlasPage(page, mask, {floatImage(2, 2, 2, {1, 0, 1, w, 1, 0, 1, 0})}, 2, 1, 0, layoutOf(1)),
                     assertion_error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
