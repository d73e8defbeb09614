/*
 * Copies rectangles with image_set and checks placement, the order and wording of its refusals,
 * and copies within one image. Arguments run from the destination and its corner through the size
 * to the source and its corner. Placement is judged on the whole underlying buffer: samples inside
 * the rectangle must match the source, and the rest must match a clone taken before, so stray
 * writes show up.
 */
#include "image/resampling/image_set.h"

#include <gtest/gtest.h>

#include "core/omp_toggle.h"
#include "image/array_reference.h"

using image_test::randomImage;

namespace {

// Returns the message of a runtime_error, or an empty text on success. Other exceptions, such as
// std::bad_cast, pass through to the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ImageSet, CopiesRectanglesBetweenDifferentlyStridedImages) {
    for (int t = 1; t <= 11; ++t) {
        const any_image source = randomImage(7, 6, 3, DataType(t), t);
        // The destination is a view with padded rows inside a larger buffer.
        any_image storage = randomImage(12, 9, 3, DataType(t), 50 + t);
        any_image destination = storage;
        destination.width = 8;
        destination.height = 8;
        const any_image before = storage.clone();
        // The rectangle ends at 5 + 3 = 8 and 6 + 2 = 8, exactly on the view's edges, while the
        // buffer goes on beyond them.
        image_set(destination, 5, 6, 3, 2, source, 4, 1);
        for (uint64_t y = 0; y < 9; ++y)
            for (uint64_t x = 0; x < 12; ++x)
                for (uint64_t c = 0; c < 3; ++c) {
                    const bool inside = x >= 5 && x < 8 && y >= 6 && y < 8;
                    const any_image& from = inside ? source : before;
                    // Storage cell (6, 7) must come from source cell (5, 2). The subtractions are
                    // unsigned and are evaluated just for cells inside the rectangle.
                    const uint64_t fx = inside ? x - 5 + 4 : x, fy = inside ? y - 6 + 1 : y;
                    const auto* expected = static_cast<const uint8_t*>(from.rowAddress(fy)) +
                                           (fx * 3 + c) * from.elem_size;
                    const auto* actual = static_cast<const uint8_t*>(storage.rowAddress(y)) +
                                         (x * 3 + c) * storage.elem_size;
                    ASSERT_EQ(0, std::memcmp(expected, actual, storage.elem_size))
                        << "type " << t << " at " << x << "," << y;
                }
    }
}

TEST(ImageSet, ChecksInOrderWithExactMessages) {
    typed_image<uint8_t> destination(4, 3, 2);
    const typed_image<uint8_t> source(5, 5, 2);
    const typed_image<uint8_t> gray(5, 5, 1);
    const typed_image<uint8_t> empty;
    EXPECT_EQ(failure([&] { image_set(destination, 0, 0, 1, 1, empty, 0, 0); }), "image_set: empty image");
    // The position 9,9 is invalid as well, so this message shows that channels are compared before
    // regions. The next call does the same for destination before source.
    EXPECT_EQ(failure([&] { image_set(destination, 9, 9, 1, 1, gray, 0, 0); }),
              "image_set: channel count mismatch: 2 != 1");
    EXPECT_EQ(failure([&] { image_set(destination, 2, 0, 3, 1, source, 9, 9); }),
              "image_set: invalid destination region: 3x1 at 2,0 in image 4x3");
    // UINT64_MAX + 2 wraps to 1, which would pass a plain comparison of x + width with the image
    // width.
    EXPECT_EQ(failure([&] { image_set(destination, UINT64_MAX, 0, 2, 1, source, 0, 0); }),
              "image_set: invalid destination region: 2x1 at 18446744073709551615,0 in image 4x3");
    EXPECT_EQ(failure([&] { image_set(destination, 0, 0, 2, 2, source, 4, 0); }),
              "image_set: invalid source region: 2x2 at 4,0 in image 5x5");
    EXPECT_EQ(failure([&] { image_set(destination, 0, 0, 1, 1, source, 0, UINT64_MAX); }),
              "image_set: invalid source region: 1x1 at 0,18446744073709551615 in image 5x5");
    // Borders touched exactly, and empty rectangles at the far edges, are valid.
    EXPECT_EQ(failure([&] { image_set(destination, 0, 0, 4, 3, source, 1, 2); }), "");
    EXPECT_EQ(failure([&] { image_set(destination, 4, 3, 0, 0, source, 5, 5); }), "");
    EXPECT_EQ(failure([&] { image_set(destination, 4, 0, 0, 2, source, 0, 0); }), "");
    any_image untyped;
    EXPECT_EQ(failure([&] { image_set(untyped, 0, 0, 1, 1, source, 0, 0); }), "image_set: empty image");
}

TEST(ImageSet, OverlappingRectanglesOfOneImageAndSerialRuns) {
    any_image image = randomImage(6, 8, 1, DT_INT32, 3);
    const any_image before = image.clone();
    // Shift a 4 x 6 block one row down and one column right inside the same image.
    image_set(image, 1, 1, 4, 6, image, 0, 0);
    typed_image<int32_t> after(image), original(before);
    for (uint64_t y = 1; y < 7; ++y)
        for (uint64_t x = 1; x < 5; ++x) EXPECT_EQ(after.at(x, y, 0), original.at(x - 1, y - 1, 0));
    image = before.clone();
    image_set(image, 0, 0, 4, 6, image, 1, 2);
    // The image was given a new buffer above, so the typed handle must be taken again.
    after = image;
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 4; ++x) EXPECT_EQ(after.at(x, y, 0), original.at(x + 1, y + 2, 0));

    const any_image source = randomImage(40, 30, 2, DT_FLOAT32, 4);
    any_image parallel(40, 30, 2, DT_FLOAT32), serial(40, 30, 2, DT_FLOAT32);
    image_set(parallel, 0, 0, 40, 30, source, 0, 0);
    {
        // The inner scope limits the toggle to the second copy.
        OMPToggle off(false);
        image_set(serial, 0, 0, 40, 30, source, 0, 0);
    }
    EXPECT_TRUE(image_test::sameSamples(parallel, serial));
    EXPECT_TRUE(image_test::sameSamples(source, serial));
    // A type mismatch is reported as std::bad_cast, which the message helper would not catch.
    EXPECT_THROW(image_set(parallel, 0, 0, 1, 1, randomImage(2, 2, 2, DT_INT32, 1), 0, 0), std::bad_cast);
}
