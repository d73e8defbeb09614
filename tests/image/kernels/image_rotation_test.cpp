/*
 * Checks clockwise quarter turns on a tiny picture whose pixels are letters, so that expected
 * results read as text. It also pins that channels and their roles move with the pixels, and which
 * angles give an empty image.
 */
#include "image/kernels/image_rotation.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Pixels as letters, read row by row.
template <class T> std::string letters(const typed_image<T>& image) {
    std::string s;
    for (uint64_t y = 0; y < image.height; ++y) {
        for (uint64_t x = 0; x < image.width; ++x)
            s += char(image.at(x, y, 0));
        // The slash closes every row, so the string shows the shape too: "da/eb/fc/" is three rows
        // of two.
        s += '/';
    }
    return s;
}

}  // namespace

TEST(ImageRotation, QuarterTurnsClockwise) {
    typed_image<uint8_t> image(3, 2, 2);
    const char* text = "abcdef";
    for (uint64_t i = 0; i < 6; ++i) {
        // Indexing from row 0 runs on into row 1, which relies on rows without padding: i = 3 is
        // 'd' at (0, 1).
        image.row(0)[2 * i] = uint8_t(text[i]);
        image.row(0)[2 * i + 1] = uint8_t(i);
    }
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
    EXPECT_EQ(letters(rotateImage(image, 90)), "da/eb/fc/");
    EXPECT_EQ(letters(rotateImage(image, 270)), "cf/be/ad/");
    EXPECT_EQ(letters(rotateImage(image, 180)), "fed/cba/");
    const typed_image<uint8_t> turned = rotateImage(image, 90);
    // 'a' moved from (0, 0) to (1, 0), and its second sample, 0, came along.
    EXPECT_EQ(turned.at(1, 0, 1), 0);  // the channels travel together
    EXPECT_EQ(turned.role(ChannelRole::A), 1);

    typed_image<uint8_t> back = image;
    for (int i = 0; i < 4; ++i)
        back = rotateImage(back, 90);
    EXPECT_EQ(letters(back), letters(image));
    EXPECT_EQ(back.role(ChannelRole::A), 1);
    EXPECT_EQ(back.width, 3u);

    // A zero angle returns the same pixel memory, not a copy.
    EXPECT_EQ(rotateImage(image, 0).data, image.data);
    // Angles are not reduced modulo 360: a full turn or a negative one gives an empty image.
    EXPECT_TRUE(rotateImage(image, 360).empty());
    EXPECT_TRUE(rotateImage(image, -90).empty());
    EXPECT_TRUE(rotateImage(typed_image<float>(0, 3, 1), 90).empty());
    typed_image<uint16_t> wide(4, 1, 1);
    EXPECT_EQ(rotateImage(wide, 270).height, 4u);
}
