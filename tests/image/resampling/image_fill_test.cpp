/*
 * Overwrites random images with zero or a constant, with the parallel flag off and on, and checks
 * the samples afterwards, including those beside a narrowed view.
 */
#include "image/resampling/image_fill.h"

#include <gtest/gtest.h>

#include "image/array_reference.h"

TEST(ImageFill, ZeroesContiguousAndPaddedImages) {
    for (bool parallel : {false, true}) {
        any_image image = image_test::randomImage(9, 7, 3, DT_FLOAT64, 2);
        fillZero(image, parallel);
        for (uint64_t i = 0; i < 9 * 7 * 3; ++i) EXPECT_EQ(static_cast<double*>(image.data)[i], 0.0);
    }
    // A view of the left half: the rest of each row stays.
    any_image storage = image_test::randomImage(8, 4, 1, DT_UINT16, 3);
    // The view shares the storage, so a plain copy would be cleared with it; a clone keeps the old
    // values.
    const any_image before = storage.clone();
    any_image left = storage;
    // Rows stay 8 samples apart, which turns columns 4 to 7 into padding that must survive.
    left.width = 4;
    clear(left, false);
    typed_image<uint16_t> s(storage), b(before);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x) EXPECT_EQ(s.at(x, y, 0), x < 4 ? 0 : b.at(x, y, 0));
    any_image empty;
    fillZero(empty, true);
}

TEST(ImageFill, FillsInt32Images) {
    any_image image = image_test::randomImage(5, 3, 2, DT_INT32, 1);
    fill(image, -42, false);
    for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(static_cast<int32_t*>(image.data)[i], -42);
    fill(image, 7, true);
    for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(static_cast<int32_t*>(image.data)[i], 7);
    any_image floats = image_test::randomImage(2, 2, 1, DT_FLOAT32, 1);
    EXPECT_THROW(fill(floats, 1, false), std::bad_cast);
}
