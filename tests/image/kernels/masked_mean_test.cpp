/*
 * Checks which samples enter the mean: the channel layout decides whether the fourth channel
 * counts, and the mask decides which pixels do.
 */
#include "image/kernels/masked_mean.h"

#include <stdexcept>

#include <gtest/gtest.h>

TEST(MaskedMean, LeavesOutAlphaAndMaskedPixels) {
    typed_image<uint8_t> rgba(3, 2, 4);
    for (uint64_t i = 0; i < 6; ++i) {
        uint8_t* p = rgba.row(0) + 4 * i;
        p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 255;
    }
    const typed_image<uint8_t> noMask;
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // Alpha is left out: (10 + 20 + 30) / 3 = 20.
    EXPECT_EQ(maskedMean(rgba, noMask), 20.0);
    EXPECT_EQ(maskedMean(any_image(rgba), noMask), 20.0);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBN));
    // The same samples under a layout without alpha give 315 / 4 = 78.75.
    EXPECT_EQ(maskedMean(rgba, noMask), 78.75);

    typed_image<uint8_t> mask(3, 2, 1);
    for (uint64_t i = 0; i < 6; ++i)
        mask.row(0)[i] = 0;
    // With no pixel admitted the mean is 0, not the result of dividing by zero.
    EXPECT_EQ(maskedMean(rgba, mask), 0.0);
    // This is the first channel of pixel (2, 1), the one pixel the mask admits next.
    rgba.row(1)[4 * 2] = 110;
    mask.at(2, 1, 0) = 1;
    EXPECT_EQ(maskedMean(rgba, mask), (110.0 + 20 + 30 + 255) / 4);

    typed_image<float> alphaOnly(2, 2, 1);
    alphaOnly.setLayout(ChannelLayout::fromFormat(ChannelLayout::Alpha));
    EXPECT_EQ(maskedMean(alphaOnly, noMask), 0.0);
    // An empty image gives 0 even though the mask's size does not match it.
    EXPECT_EQ(maskedMean(any_image(), mask), 0.0);
    typed_image<uint8_t> small(2, 2, 1);
    EXPECT_THROW(maskedMean(rgba, small), std::invalid_argument);
}
