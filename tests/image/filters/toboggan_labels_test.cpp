/*
 * Checks the labelling of a cost image in which pixels descend to lower neighbours and share the
 * label of the place where they end. Small hand-made costs fix the exact labels, and a random
 * image checks their range.
 */
#include "image/filters/toboggan_labels.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"

namespace {

template <class T> typed_image<T> costOf(uint64_t w, uint64_t h, const std::vector<T>& values) {
    typed_image<T> image(w, h, 1);
    for (uint64_t i = 0; i < values.size(); ++i) image.row(0)[i] = values[i];
    return image;
}

}  // namespace

TEST(TobogganLabels, DescentRegions) {
    struct Case {
        uint64_t w, h;
        std::vector<uint8_t> cost;
        uint64_t count;
        std::vector<int32_t> labels;
    };
    // Zero areas are numbered first, then the other minima in row order: in the 3x3 case the zeros
    // get 0 and 1, and the two corner 5s without a lower neighbour 2 and 3. Equal non-zero pixels
    // do not merge, so 7, 7, 7 gives three labels.
    const Case cases[] = {
        {3, 2, {0, 0, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, 0}},
        {3, 1, {7, 7, 7}, 3, {0, 1, 2}},
        {3, 1, {5, 3, 4}, 1, {0, 0, 0}},
        {4, 1, {2, 1, 1, 2}, 2, {0, 0, 1, 1}},
        {3, 3, {0, 5, 5, 5, 0, 5, 5, 5, 9}, 4, {0, 0, 2, 1, 1, 1, 3, 1, 1}},  // diagonal zero areas stay apart
        {4, 1, {3, 0, 0, 6}, 1, {0, 0, 0, 0}},                                 // chains ending in a zero area
    };
    for (const Case& c : cases) {
        std::vector<int32_t> labels;
        EXPECT_EQ(tobogganLabels(costOf<uint8_t>(c.w, c.h, c.cost), labels), c.count);
        EXPECT_EQ(labels, c.labels);
        std::vector<float> asFloat(c.cost.begin(), c.cost.end());
        std::vector<int32_t> floatLabels;
        // The same small whole costs as float, passed as any_image, must give identical labels.
        EXPECT_EQ(tobogganLabels(any_image(costOf<float>(c.w, c.h, asFloat)), floatLabels), c.count);
        EXPECT_EQ(floatLabels, c.labels);
    }
}

TEST(TobogganLabels, FloatCostsAndRefusals) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<int32_t> labels;
    // A NaN neighbour is never lower; the NaN pixel itself has no lower neighbour either.
    EXPECT_EQ(tobogganLabels(costOf<float>(3, 1, {2, nan, 1}), labels), 3u);
    EXPECT_EQ(labels, (std::vector<int32_t>{0, 1, 2}));
    // Every pixel of a large random image gets a label below the count.
    const typed_image<uint8_t> noise(image_test::randomImage(60, 40, 1, DT_UINT8, 3));
    const uint64_t count = tobogganLabels(noise, labels);
    ASSERT_EQ(labels.size(), 2400u);
    for (int32_t l : labels) ASSERT_TRUE(l >= 0 && uint64_t(l) < count);

    std::vector<int32_t> untouched = {5};
    // An empty image returns 0 and leaves the caller's labels alone.
    EXPECT_EQ(tobogganLabels(typed_image<uint8_t>(), untouched), 0u);
    EXPECT_EQ(untouched, std::vector<int32_t>{5});
    std::vector<uint8_t> storage(4 * 3, 1);
    // Rows of 3 samples with a stride of 4 leave a gap after each row, which the labelling
    // refuses.
    const typed_image<uint8_t> padded(storage.data(), 3, 3, 1, 4);
    try {
        tobogganLabels(padded, labels);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Non-continuous image");
    }
    EXPECT_THROW(tobogganLabels(image_test::randomImage(2, 2, 1, DT_INT16, 1), labels), std::runtime_error);
}
