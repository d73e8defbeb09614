/*
 * Checks how typed_image is built, either as a view of an any_image or from a size. A view must
 * share the source's storage and carry over its roles and origin, a mismatched type must throw and
 * leave the source as it was, and a sized image must be tightly packed.
 */
#include <typeinfo>

#include <gtest/gtest.h>

#include "image/any_image.h"

// The typed view and the sized constructor as the per-type kernels rely on them.

TEST(TypedView, SharesPixelsRolesAndOriginWithoutCopying) {
    any_image rgba(3, 2, 4, DT_UINT8);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    rgba.origin_x = 5;
    const typed_image<uint8_t> view(rgba);
    EXPECT_EQ(view.data, rgba.data);
    // One reference is held by the source and one by the view.
    EXPECT_EQ(rgba.storage.useCount(), 2u);
    EXPECT_EQ(view.role(ChannelRole::A), 3);
    EXPECT_EQ(view.role(ChannelRole::I), -1);
    EXPECT_EQ(view.origin_x, 5);
    view.at(2, 1, 3) = 200;
    // Row 1, column 2, channel 3 of a 3-pixel-wide, 4-channel interleaved image is byte (1 * 3 +
    // 2) * 4 + 3 = 23.
    EXPECT_EQ(static_cast<uint8_t*>(rgba.data)[(1 * 3 + 2) * 4 + 3], 200);

    const typed_image<uint8_t> again(view);
    EXPECT_TRUE(again.typed);
    EXPECT_EQ(again.data, rgba.data);
}

TEST(TypedView, WrongTypeLeavesTheSourceUntouched) {
    any_image floats(4, 4, 1, DT_FLOAT32);
    EXPECT_THROW(typed_image<int16_t>{floats}, std::bad_cast);
    EXPECT_EQ(floats.storage.useCount(), 1u);
    EXPECT_EQ(floats.type, DT_FLOAT32);

    // A default-constructed image has no type to clash with, so the conversion succeeds and takes
    // the element size of the target.
    const typed_image<int64_t> fromUndefined{any_image()};
    EXPECT_TRUE(fromUndefined.empty());
    EXPECT_EQ(fromUndefined.elem_size, 8u);
    for (int r = 0; r < kChannelRoleCount; ++r)
        EXPECT_EQ(fromUndefined.roles[r], -1);
}

TEST(TypedView, SizedImagesAreCompactWithoutRoles) {
    const typed_image<uint16_t> image(5, 3, 2);
    EXPECT_EQ(image.stride, 10u);
    EXPECT_EQ(image.elem_size, 2u);
    // 5 x 3 x 2 samples of 2 bytes each.
    EXPECT_EQ(image.storage.size(), 60u);
    for (int r = 0; r < kChannelRoleCount; ++r)
        EXPECT_EQ(image.roles[r], -1);
    // The product 2^80 does not fit in 64 bits and would wrap to zero, so the size has to be
    // checked before allocating.
    EXPECT_THROW((typed_image<float>(uint64_t(1) << 40, uint64_t(1) << 40, 1)), std::bad_alloc);
    const typed_image<double> none(0, 7, 3);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.typed);
}
