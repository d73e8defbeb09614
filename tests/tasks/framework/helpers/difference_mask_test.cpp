#include "tasks/framework/helpers/difference_mask.h"

#include <random>

#include <gtest/gtest.h>

namespace {

// A textured background (smooth noise), three channels.
typed_image<std::uint8_t> scene(std::uint64_t w, std::uint64_t h, unsigned seed) {
    typed_image<std::uint8_t> image(w, h, 3);
    std::mt19937 random(seed);
    for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                image.at(x, y, c) = static_cast<std::uint8_t>(100 + 30 * std::sin(0.05 * x + c) * std::cos(0.07 * y) +
                                                             static_cast<int>(random() % 5));
    return image;
}

std::uint64_t count(const typed_image<std::uint8_t>& mask, std::uint64_t x0, std::uint64_t y0, std::uint64_t x1,
                    std::uint64_t y1) {
    std::uint64_t n = 0;
    for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) n += mask.at(x, y, 0) == 255;
    return n;
}

}  // namespace

TEST(DifferenceMask, ForegroundAgainstABackgroundPhoto) {
    const auto background = scene(160, 120, 1);
    typed_image<std::uint8_t> same = background.clone();
    auto mask = differenceMask(same, background, 10, false);
    ASSERT_EQ(mask.width, 160u);
    EXPECT_EQ(count(mask, 0, 0, 160, 120), 0u);

    // The whole photo 20 brighter: the fitted offset takes it out.
    typed_image<std::uint8_t> brighter = background.clone();
    for (std::uint64_t y = 0; y < 120; ++y)
        for (std::uint64_t x = 0; x < 160; ++x)
            for (int c = 0; c < 3; ++c) brighter.at(x, y, c) = static_cast<std::uint8_t>(background.at(x, y, c) + 20);
    EXPECT_EQ(count(differenceMask(brighter, background, 10, true), 0, 0, 160, 120), 0u);

    // An object in front, and a speck too small to keep.
    typed_image<std::uint8_t> photo = background.clone();
    for (std::uint64_t y = 30; y < 90; ++y)
        for (std::uint64_t x = 40; x < 120; ++x)
            for (int c = 0; c < 3; ++c) photo.at(x, y, c) = 240;
    for (std::uint64_t y = 5; y < 7; ++y)
        for (std::uint64_t x = 5; x < 7; ++x)
            for (int c = 0; c < 3; ++c) photo.at(x, y, c) = 240;
    mask = differenceMask(photo, background, 10, true);
    EXPECT_GT(count(mask, 45, 35, 115, 85), 70u * 50u * 95 / 100);
    EXPECT_LT(count(mask, 0, 0, 160, 120) - count(mask, 35, 25, 125, 95), 50u);
    EXPECT_EQ(count(mask, 0, 0, 20, 20), 0u);

    // Sizes that differ give an empty mask, not an error.
    EXPECT_EQ(differenceMask(photo, scene(100, 120, 1), 10, true).width, 0u);
    EXPECT_EQ(differenceMask(typed_image<std::uint8_t>(), background, 10, true).width, 0u);
}

TEST(DifferenceMask, BackgroundColourStagesAndEdgeCases) {
    typed_image<std::uint8_t> photo(100, 80, 3);
    for (std::uint64_t y = 0; y < 80; ++y)
        for (std::uint64_t x = 0; x < 100; ++x) {
            const bool object = x >= 30 && x < 70 && y >= 20 && y < 60;
            photo.at(x, y, 0) = object ? 30 : 120;
            photo.at(x, y, 1) = object ? 30 : 60;
            photo.at(x, y, 2) = 200;
        }
    // Gains fitted per channel: the mask is the object.
    const auto mask = differenceMask(photo, std::vector<std::uint8_t>{100, 50, 200}, 10, true);
    EXPECT_GT(count(mask, 32, 22, 68, 58), 36u * 36u * 95 / 100);
    EXPECT_EQ(count(mask, 0, 0, 25, 80), 0u);
    // A zero channel of the colour leaves the photo's own values as the difference.
    const auto difference = colorDifference(photo, {100, 50, 0}, true);
    EXPECT_EQ(difference.at(0, 0, 2), 200);
    EXPECT_EQ(differenceMask(photo, std::vector<std::uint8_t>{}, 10, true).width, 0u);

    // One and two rows pass the median unchanged.
    typed_image<std::uint8_t> thin(5, 2, 1);
    for (std::uint64_t i = 0; i < 10; ++i) thin.at(i % 5, i / 5, 0) = static_cast<std::uint8_t>(i * 20);
    const auto filtered = medianFilter3x3(thin);
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(filtered.at(i % 5, i / 5, 0), i * 20);

    // A region with exactly half of its pixels above the tolerance stays off.
    typed_image<std::uint8_t> maxima(4, 1, 1);
    typed_image<std::int32_t> labels(4, 1, 1);
    const std::uint8_t m[4] = {50, 50, 0, 50};
    const std::int32_t l[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) {
        maxima.at(i, 0, 0) = m[i];
        labels.at(i, 0, 0) = l[i];
    }
    const auto votes = voteRegions(maxima, labels, 10);
    EXPECT_EQ(votes.at(0, 0, 0), 255);
    EXPECT_EQ(votes.at(2, 0, 0), 0);
    EXPECT_EQ(votes.at(3, 0, 0), 0);
}
