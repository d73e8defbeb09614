/*
 * Checks gamma encoding to 8 bits and brightness/contrast adjustment on tiny images whose results
 * can be worked out by hand. Samples go in through typed images, or through any_image where the
 * element type is found at run time, and come back as a new image read with at(). The channel
 * layout links the two groups: a channel with the alpha role must escape the tone curve and the
 * adjustment, and the role must survive into the result.
 */
#include "image/kernels/tone_mapping.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Values are interleaved, so their count must be a multiple of channels: eight values with 4
// channels give two pixels. Each value passes through float before T, which keeps fractions such
// as 0.5 and 0.25 exact.
template <class T> typed_image<T> oneRow(std::initializer_list<double> values, uint64_t channels) {
    typed_image<T> image(values.size() / channels, 1, channels);
    uint64_t i = 0;
    for (double v : values)
        image.row(0)[i++] = T(float(v));
    return image;
}

}  // namespace

TEST(GammaEncode, TableAlphaAndTypes) {
    typed_image<float> f = oneRow<float>({0.5, 1.0, 2.0, 0.0, -1.0, std::nan("")}, 1);
    const typed_image<uint8_t> g = gammaEncodeToUint8(f, 2.2, 0.5);
    // 0.5^(1/2.2) is about 0.7297, and times 255 that is 186.08, truncated to 186.
    EXPECT_EQ(g.at(0, 0, 0), 186);
    EXPECT_EQ(g.at(1, 0, 0), 254);
    EXPECT_EQ(g.at(2, 0, 0), 254);
    EXPECT_EQ(g.at(3, 0, 0), 0);
    EXPECT_EQ(g.at(4, 0, 0), 0);
    EXPECT_EQ(g.at(5, 0, 0), 0);
    EXPECT_EQ(gammaEncodeToUint8(f, 2.2, 0.25).at(0, 0, 0), 254);  // mid level 0.25 doubles the samples

    typed_image<double> rgba = oneRow<double>({0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.0, 1.0}, 4);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    const typed_image<uint8_t> d = gammaEncodeToUint8(rgba, 1.0, 0.5);
    EXPECT_EQ(d.at(0, 0, 0), 127);  // 255 * 256 / 512
    // Alpha is scaled by 255 directly, so a full alpha reaches 255 while a full colour sample
    // stops at 254.
    EXPECT_EQ(d.at(0, 0, 3), 127);  // alpha 0.5 -> 127.5 truncated
    EXPECT_EQ(d.at(1, 0, 2), 254);
    EXPECT_EQ(d.at(1, 0, 3), 255);
    EXPECT_EQ(d.role(ChannelRole::A), 3);

    const typed_image<half> h = oneRow<half>({0.5, 1.5}, 1);
    const typed_image<uint8_t> hg = gammaEncodeToUint8(h, 2.2, 0.5);
    EXPECT_EQ(hg.at(0, 0, 0), 186);
    EXPECT_EQ(hg.at(1, 0, 0), 254);
    EXPECT_TRUE(gammaEncodeToUint8(any_image(), 2.2, 0.5).empty());
    EXPECT_THROW(gammaEncodeToUint8(any_image(2, 2, 1, DT_UINT16), 2.2, 0.5), std::runtime_error);
}

TEST(BrightnessContrast, ClampsPerTypeAndKeepsAlpha) {
    typed_image<uint8_t> rgba(1, 1, 4);
    const uint8_t px[4] = {200, 10, 0, 77};
    std::copy(px, px + 4, rgba.row(0));
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // Factors of 1 change nothing whatever the mid level, so the result shares the input's buffer.
    EXPECT_EQ(adjustBrightnessContrast(rgba, 1, 1, 0.3).data, rgba.data);
    // A second factor of 0 collapses colours to the mid level: 0.5 * 255 = 127.5, truncated to
    // 127.
    const typed_image<uint8_t> grey = adjustBrightnessContrast(rgba, 1, 0, 0.5);
    EXPECT_EQ(grey.at(0, 0, 0), 127);
    EXPECT_EQ(grey.at(0, 0, 2), 127);
    EXPECT_EQ(grey.at(0, 0, 3), 77);
    EXPECT_EQ(grey.role(ChannelRole::A), 3);
    EXPECT_EQ(adjustBrightnessContrast(rgba, 2, 1, 0.5).at(0, 0, 0), 255);

    typed_image<int16_t> s16(1, 1, 1);
    s16.at(0, 0, 0) = -100;
    EXPECT_EQ(adjustBrightnessContrast(s16, 1, 0.5, 0).at(0, 0, 0), 0);
    const typed_image<float> f = oneRow<float>({0.25}, 1);
    // The first factor applies before the mid level is subtracted: (0.25 * 2 - 0.5) * 0.5 + 0.5 =
    // 0.5.
    EXPECT_EQ(adjustBrightnessContrast(f, 2, 0.5, 0.5).at(0, 0, 0), 0.5f);
    EXPECT_EQ(adjustBrightnessContrast(f, -2, 0.5, 0).at(0, 0, 0), 0.0f);
    const typed_image<double> d = oneRow<double>({0.25}, 1);
    // Double keeps the negative result that float clamps to 0.
    EXPECT_EQ(adjustBrightnessContrast(d, -2, 0.5, 0).at(0, 0, 0), -0.25);
    const typed_image<half> h = oneRow<half>({60000}, 1);
    EXPECT_EQ(float(adjustBrightnessContrast(h, 2, 1, 0).at(0, 0, 0)), 65504.0f);
    typed_image<uint64_t> u64(1, 1, 1);
    u64.at(0, 0, 0) = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(adjustBrightnessContrast(u64, 1.5, 1, 0).at(0, 0, 0), std::numeric_limits<uint64_t>::max());
    typed_image<int32_t> alpha0(1, 1, 2);
    alpha0.at(0, 0, 0) = 5;
    alpha0.at(0, 0, 1) = 6;
    // Alpha need not be the last channel: here channel 0 stays 5 and channel 1 becomes 6 * 3 = 18.
    alpha0.role(ChannelRole::A) = 0;
    const typed_image<int32_t> a0 = adjustBrightnessContrast(alpha0, 3, 1, 0);
    EXPECT_EQ(a0.at(0, 0, 0), 5);
    EXPECT_EQ(a0.at(0, 0, 1), 18);
    const any_image viaAny = adjustBrightnessContrast(any_image(alpha0), 3, 1, 0);
    EXPECT_EQ(static_cast<int32_t*>(viaAny.data)[1], 18);
    EXPECT_TRUE(adjustBrightnessContrast(typed_image<float>(), 2, 2, 2).empty());
}
