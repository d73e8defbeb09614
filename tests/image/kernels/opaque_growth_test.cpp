#include "image/kernels/opaque_growth.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/omp_toggle.h"

namespace {

// A one-channel image from rows of '#' (value `on`) and '.' (0).
template <class T> typed_image<T> fromPicture(const std::vector<std::string>& rows, T on) {
    typed_image<T> image(rows[0].size(), rows.size(), 1);
    for (uint64_t y = 0; y < rows.size(); ++y)
        for (uint64_t x = 0; x < rows[0].size(); ++x)
            image.at(x, y, 0) = rows[y][x] == '#' ? on : T(0);
    return image;
}

template <class T> std::vector<std::string> picture(const typed_image<T>& image, uint64_t channel, T full) {
    std::vector<std::string> rows;
    for (uint64_t y = 0; y < image.height; ++y) {
        std::string row;
        for (uint64_t x = 0; x < image.width; ++x) {
            const T v = image.at(x, y, channel);
            row += v == full ? '#' : (v == T(0) ? '.' : '?');
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

TEST(DilateAlpha, GrowsTheLastChannelByOnePixel) {
    typed_image<int16_t> image = fromPicture<int16_t>({".......", "...#...", ".......", "#......", "......."}, 5);
    dilateAlpha(image);
    EXPECT_EQ(picture<int16_t>(image, 0, 32767),
              (std::vector<std::string>{"..###..", "..###..", "#####..", "##.....", "##....."}));

    // Gaps: two columns close, three keep their middle.
    typed_image<uint8_t> gaps = fromPicture<uint8_t>({"#..#...#"}, 1);
    dilateAlpha(gaps);
    EXPECT_EQ(picture<uint8_t>(gaps, 0, 255), (std::vector<std::string>{"#####.##"}));

    typed_image<float> rgba(3, 1, 4);
    const float samples[12] = {0.1f, 0.2f, 0.3f, 0.5f, 7, 8, 9, -0.0f, 1, 2, 3, std::nanf("")};
    std::copy(samples, samples + 12, rgba.row(0));
    dilateAlpha(rgba);
    EXPECT_EQ(rgba.at(0, 0, 3), 1.0f);
    EXPECT_EQ(rgba.at(1, 0, 3), 1.0f);
    EXPECT_EQ(rgba.at(2, 0, 3), 1.0f);  // NaN counts as set
    EXPECT_EQ(rgba.at(1, 0, 0), 7.0f);

    typed_image<float> lone(1, 1, 1);
    lone.at(0, 0, 0) = -0.0f;
    dilateAlpha(lone);
    EXPECT_TRUE(std::signbit(lone.at(0, 0, 0)));
    any_image asAny(fromPicture<uint16_t>({"#"}, 3));
    dilateAlpha(asAny);
    EXPECT_EQ(static_cast<uint16_t*>(asAny.data)[0], 65535);
}

TEST(PadOpaqueBorder, CopiesNeighboursInPreferenceOrder) {
    // Pixels (value, alpha): row 0 "A . B", row 1 ". . .", row 2 ". . C" where only the lower-right
    // diagonal of (1, 1) is C.
    typed_image<uint8_t> image(3, 3, 2);
    for (uint64_t i = 0; i < 18; ++i)
        image.row(0)[i] = 0;
    auto put = [&](uint64_t x, uint64_t y, uint8_t v, uint8_t a) {
        image.at(x, y, 0) = v;
        image.at(x, y, 1) = a;
    };
    put(0, 0, 10, 1);
    put(2, 0, 20, 1);
    put(2, 2, 30, 9);
    padOpaqueBorder(image);
    EXPECT_EQ(image.at(1, 0, 0), 20);  // between two opaque pixels: the right one
    EXPECT_EQ(image.at(1, 2, 0), 30);  // left of C
    EXPECT_EQ(image.at(1, 1, 0), 30);  // takes the pixel below, which took C in the row step
    EXPECT_EQ(image.at(0, 1, 0), 10);  // takes the pixel above
    // Opaque exactly where the 3 x 3 neighbourhood held an opaque pixel: all but the lower-left corner.
    for (uint64_t i = 0; i < 9; ++i)
        EXPECT_EQ(image.row(0)[2 * i + 1], i == 6 ? 0 : 255) << i;

    typed_image<float> far(5, 1, 2);
    const float row[10] = {4, 0.25f, 0, 0, 0, 0, 6, 0, 0, 0};
    std::copy(row, row + 10, far.row(0));
    padOpaqueBorder(far);
    EXPECT_EQ(far.at(0, 0, 1), 1.0f);
    EXPECT_EQ(far.at(1, 0, 0), 4.0f);
    EXPECT_EQ(far.at(2, 0, 0), 0.0f);
    EXPECT_EQ(far.at(3, 0, 0), 6.0f);  // a transparent pixel keeps its samples when nothing is near
    EXPECT_EQ(far.at(3, 0, 1), 0.0f);
}

TEST(BleedColors, TakesTheFirstUsableNeighbourAndKeepsAlphaZero) {
    typed_image<uint8_t> image(3, 3, 2);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
    const uint8_t samples[18] = {11, 1, 0, 0, 13, 1, 0, 0, 0, 0, 0, 0, 17, 1, 18, 1, 0, 0};
    std::copy(samples, samples + 18, image.row(0));
    bleedColorsIntoTransparent(image);
    EXPECT_EQ(image.at(1, 1, 0), 17);  // lower-left beats lower, left and everything above
    EXPECT_EQ(image.at(1, 1, 1), 0);
    EXPECT_EQ(image.at(1, 0, 0), 11);  // nothing below is usable: the left neighbour
    EXPECT_EQ(image.at(2, 2, 0), 18);
    EXPECT_EQ(image.at(0, 1, 0), 17);  // lower
    EXPECT_EQ(image.at(2, 1, 0), 18);  // lower-left

    typed_image<uint8_t> noAlpha(2, 1, 2);
    noAlpha.at(0, 0, 0) = 5;
    noAlpha.at(0, 0, 1) = 0;
    noAlpha.at(1, 0, 0) = 6;
    noAlpha.at(1, 0, 1) = 1;
    bleedColorsIntoTransparent(noAlpha);
    EXPECT_EQ(noAlpha.at(0, 0, 0), 5);

    typed_image<double> band(5, 1, 2);
    band.setLayout(ChannelLayout::fromFormat(ChannelLayout::GrayAlpha));
    const double values[10] = {1, 1, 2, 0, 3, 0, 4, 0, 5, std::nan("")};
    std::copy(values, values + 10, band.row(0));
    bleedColorsIntoTransparent(band);
    EXPECT_EQ(band.at(1, 0, 0), 1.0);
    EXPECT_EQ(band.at(2, 0, 0), 3.0);  // its neighbours were filled in this pass but are no sources
    EXPECT_EQ(band.at(3, 0, 0), 5.0);  // NaN alpha is usable
}

TEST(GrowMaskedImage, NearestValidNeighbourAndMaskReplacement) {
    typed_image<uint16_t> image(3, 3, 1);
    for (uint64_t i = 0; i < 9; ++i)
        image.row(0)[i] = uint16_t(100 + i);
    any_image mask(3, 3, 1, DT_UINT8);
    const uint8_t bytes[9] = {0, 0, 7, 0, 0, 3, 2, 0, 9};
    std::copy(bytes, bytes + 9, static_cast<uint8_t*>(mask.data));
    const void* before = mask.data;
    growMaskedImage(image, mask);
    EXPECT_NE(mask.data, before);
    const typed_image<uint8_t> m(mask);
    EXPECT_EQ(image.at(1, 1, 0), 105);  // the right neighbour (direct) beats the valid diagonals
    EXPECT_EQ(image.at(1, 0, 0), 102);  // right
    EXPECT_EQ(image.at(0, 1, 0), 106);  // below
    EXPECT_EQ(image.at(1, 2, 0), 108);  // right beats left
    EXPECT_EQ(image.at(0, 0, 0), 100);  // only a diagonal: lower-right (1, 1) was invalid, so nothing
    EXPECT_EQ(m.at(0, 0, 0), 0);
    EXPECT_EQ(m.at(1, 1, 0), 255);
    EXPECT_EQ(m.at(2, 0, 0), 7);

    // A second call grows from the pixels filled by the first.
    growMaskedImage(image, mask);
    EXPECT_EQ(image.at(0, 0, 0), 106);  // below beats right
    EXPECT_EQ(typed_image<uint8_t>(mask).at(0, 0, 0), 255);

    typed_image<int8_t> seven(2, 2, 7);
    any_image m7(2, 2, 1, DT_UINT8);
    try {
        growMaskedImage(seven, m7);
        FAIL();
    } catch (const assertion_error& e) {
        EXPECT_STREQ(e.what(), "Assertion \"926249017\" failed at line 1112");
    }
    typed_image<int8_t> single(1, 1, 7);
    growMaskedImage(single, m7);
    any_image floatMask(3, 3, 1, DT_FLOAT32);
    EXPECT_THROW(growMaskedImage(image, floatMask), std::bad_cast);
    any_image smallMask(2, 3, 1, DT_UINT8);
    EXPECT_THROW(growMaskedImage(image, smallMask), std::invalid_argument);
    OMPToggle serial(false);
    any_image again(3, 3, 1, DT_UINT8);
    std::copy(bytes, bytes + 9, static_cast<uint8_t*>(again.data));
    growMaskedImage(image, again);
    EXPECT_EQ(typed_image<uint8_t>(again).at(1, 1, 0), 255);
}
