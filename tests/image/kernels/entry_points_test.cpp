// The per-type kernels as engines reach them through their any_image entry points: empty images, the
// element-type switch and the results callers rely on.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/kernels/masked_mean.h"
#include "image/kernels/mean_downsample.h"
#include "image/kernels/opaque_growth.h"
#include "image/kernels/pull_push.h"
#include "image/kernels/tone_mapping.h"

// Pins exact values and one exact error text, with images small enough to check by hand.
TEST(KernelEntryPoints, ResultsCallersRelyOn) {
    typed_image<uint8_t> row(3, 1, 1);
    row.at(0, 0, 0) = 10;
    row.at(1, 0, 0) = 20;
    row.at(2, 0, 0) = 30;
    // An odd width rounds up, 3 to 2. The first result is (10 + 20 + 10 + 20 + 2) / 4 = 15, with
    // the only row used twice; the last column is repeated as well, so 30 stays 30.
    const typed_image<uint8_t> half(mean2x2::downsampleHalf(any_image(row)));
    ASSERT_EQ(half.width, 2u);
    EXPECT_EQ(half.at(0, 0, 0), 15);
    EXPECT_EQ(half.at(1, 0, 0), 30);

    typed_image<uint8_t> v(1, 1, 1);
    v.at(0, 0, 0) = 100;
    // With both factors at 1 the result points at the source's own pixels, so writing to one would
    // change the other.
    EXPECT_EQ(adjustBrightnessContrast(any_image(v), 1, 1, 0.5).data, v.data);
    EXPECT_EQ(typed_image<uint8_t>(adjustBrightnessContrast(any_image(v), 2, 1, 0.5)).at(0, 0, 0), 200);
    // 3 * 100 = 300 is clamped to 255 and does not wrap to 44.
    EXPECT_EQ(typed_image<uint8_t>(adjustBrightnessContrast(any_image(v), 3, 1, 0.5)).at(0, 0, 0), 255);

    typed_image<float> f(1, 1, 1);
    f.at(0, 0, 0) = 0.5f;
    // 0.5 * 255 = 127.5 is stored as 127: the fraction is dropped.
    EXPECT_EQ(typed_image<uint8_t>(gammaEncodeToUint8(any_image(f), 1.0, 0.5)).at(0, 0, 0), 127);
    EXPECT_THAT([&] { gammaEncodeToUint8(any_image(v), 1.0, 0.5); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("Unsupported data type: 8u")));
    // An empty mask means that no pixel is masked out.
    EXPECT_EQ(maskedMean(any_image(v), typed_image<uint8_t>()), 100.0);
}

TEST(KernelEntryPoints, EmptyAndUntypedImages) {
    EXPECT_TRUE(mean2x2::downsampleHalf(any_image()).empty());
    EXPECT_TRUE(gammaEncodeToUint8(any_image(), 1.0, 0.5).empty());
    EXPECT_EQ(maskedMean(any_image(), typed_image<uint8_t>()), 0.0);
    // These calls work in place and return nothing to check; the test passes as long as they do
    // not throw.
    any_image empty;
    pullPushFill(empty);
    dilateAlpha(empty);
    any_image untyped(2, 2, 2, DT_UINT8);
    // The type is cleared after allocation, which gives an image that has pixels but no usable
    // type. It therefore gets past the empty-image exits and reaches the type switch.
    untyped.type = DT_UNDEFINED;
    const std::string expected = "Unsupported data type: ";
    EXPECT_THAT([&] { mean2x2::downsampleHalf(untyped); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(expected)));
    EXPECT_THAT([&] { pullPushFill(untyped); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(expected)));
    EXPECT_THAT([&] { dilateAlpha(untyped); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(expected)));
    // The factor is 2 because factors of 1 hand the source back unchanged.
    EXPECT_THAT([&] { adjustBrightnessContrast(untyped, 2, 1, 0.5); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(expected)));
    EXPECT_THAT([&] { maskedMean(untyped, typed_image<uint8_t>()); },
                testing::ThrowsMessage<std::runtime_error>(testing::StartsWith(expected)));
}
