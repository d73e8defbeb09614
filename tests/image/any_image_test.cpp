/*
 * Checks how images of a run-time element type and their typed views share, copy, replace and
 * refuse sample memory, and how channel layouts map roles to channel indexes. Copies and views
 * point at the same samples, while a clone gets its own. Many tests therefore write through one
 * object and read through another, or compare data pointers. Refused operations are checked twice
 * where it matters: for the exception, and for the target being left as it was. The layout tests
 * work on plain layout values first and then attach them to an image.
 */
#include "image/any_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/variant.h"

namespace {

// Turns a thrown message into a value that can be compared. Returning a text when nothing was
// thrown makes a missing exception show up as an ordinary mismatch. Exceptions not derived from
// std::exception pass through.
template <class F> std::string errorText(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// The complete state of a default-built image. Other tests use it to show that a result is fully
// reset, not merely without pixels.
void expectDefault(const any_image& image) {
    EXPECT_EQ(image.type, DT_UNDEFINED);
    EXPECT_FALSE(image.typed);
    EXPECT_EQ(image.elem_size, 0u);
    // The bitwise OR is zero only when each of the four values is zero.
    EXPECT_EQ(image.width | image.height | image.channels | image.stride, 0u);
    EXPECT_EQ(image.data, nullptr);
    EXPECT_TRUE(image.storage.empty());
    EXPECT_EQ(image.origin_x, 0);
    EXPECT_EQ(image.origin_y, 0);
    for (int64_t role : image.roles)
        EXPECT_EQ(role, -1);
    EXPECT_TRUE(image.empty());
}

// Create, share, clone and view for every element type.
template <class T> void checkElementType() {
    SCOPED_TRACE(DataTypeInfo(data_type_of_v<T>).name);
    const DataType type = data_type_of_v<T>;
    any_image image(5, 4, 3, type);
    EXPECT_EQ(image.elem_size, sizeof(T));
    // Stride counts elements, not bytes: 5 pixels of 3 channels give 15 for every T.
    EXPECT_EQ(image.stride, 15u);
    EXPECT_EQ(image.storage.size(), 5u * 4 * 3 * sizeof(T));
    EXPECT_EQ(image.data, image.storage.data());
    // Set before the clone so that the checks below can tell copied metadata from defaults (-1 and
    // 0).
    image.role(ChannelRole::B) = 0;
    image.origin_x = -7;
    image.origin_y = 9;

    typed_image<T> view(image);
    EXPECT_TRUE(view.typed);
    EXPECT_EQ(view.data, image.data);
    // The samples run from 0 to 59, which even int8_t and half hold exactly.
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t i = 0; i < 15; ++i)
            view.row(y)[i] = T(float(y * 15 + i));

    any_image copy(view);
    // The typed mark belongs to the view object and is not passed on to an untyped copy.
    EXPECT_FALSE(copy.typed);
    EXPECT_EQ(copy.data, image.data);
    // The three owners are image, view and copy. The count must be read before anything else
    // shares the storage.
    EXPECT_EQ(image.storage.useCount(), 3u);

    any_image deep = image.clone();
    EXPECT_NE(deep.data, image.data);
    EXPECT_FALSE(deep.typed);
    EXPECT_EQ(deep.role(ChannelRole::B), 0);
    EXPECT_EQ(deep.origin_x, -7);
    EXPECT_EQ(deep.origin_y, 9);
    EXPECT_EQ(std::memcmp(deep.data, image.data, image.storage.size()), 0);
    // This is the last sample, index 3 * 15 + 14 = 59. It changes from 59 to 1 in every type, so
    // the bytes must differ from the clone's if the clone is independent.
    view.at(4, 3, 2) = T(1.0f);
    EXPECT_NE(std::memcmp(deep.data, image.data, image.storage.size()), 0);

    const Variant pixel = image.pixelValue(4, 3);
    EXPECT_EQ(pixel.type(), Variant::arrayTypeOf(type));
    ASSERT_EQ(pixel.count(), 3u);
}

TEST(AnyImageTest, EveryElementTypeCreatesSharesClonesAndViews) {
    checkElementType<int8_t>();
    checkElementType<uint8_t>();
    checkElementType<int16_t>();
    checkElementType<uint16_t>();
    checkElementType<half>();
    checkElementType<int32_t>();
    checkElementType<uint32_t>();
    checkElementType<float>();
    checkElementType<int64_t>();
    checkElementType<uint64_t>();
    checkElementType<double>();
}

TEST(AnyImageTest, ConstructionAndEmptiness) {
    expectDefault(any_image());
    // An undefined type is accepted only together with zero sizes. With real sizes, as in the next
    // check, the element size would be unknown.
    expectDefault(any_image(0, 0, 0, DT_UNDEFINED));
    EXPECT_EQ(errorText([] { any_image(10, 10, 3, DT_UNDEFINED); }), "Invalid data type");
    // The element types are numbered 1 to 11, so 12 is the first number past them.
    EXPECT_EQ(errorText([] { any_image(1, 1, 1, DataType(12)); }), "Incorrect data type (12)");

    any_image empty8(0, 0, 0, DT_UINT8);
    EXPECT_EQ(empty8.type, DT_UINT8);
    EXPECT_TRUE(empty8.empty());
    EXPECT_TRUE(empty8.storage.empty());
    // One zero dimension is enough to make the image empty.
    EXPECT_TRUE(any_image(7, 0, 3, DT_FLOAT32).empty());

    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits. Unchecked, the request would look like an
    // empty image.
    EXPECT_THROW(any_image(uint64_t(1) << 32, uint64_t(1) << 32, 1, DT_UINT8), std::bad_alloc);
    // Here the sample count, 3 * 2^62, still fits 64 bits and only the multiplication by 8 bytes
    // overflows, so the byte size needs its own check.
    EXPECT_THROW(any_image(uint64_t(1) << 31, uint64_t(1) << 31, 3, DT_FLOAT64), std::bad_alloc);

    // An empty image of a known type clones to the default image.
    expectDefault(any_image(0, 4, 1, DT_FLOAT32).clone());
}

TEST(AnyImageTest, CreateKeepsOrReplacesStorage) {
    any_image image(4, 4, 1, DT_UINT16);
    image.role(ChannelRole::I) = 0;
    image.origin_x = 3;
    typed_image<uint16_t>(image).at(0, 0, 0) = 77;
    const void* before = image.data;
    // Asking for the same shape and type keeps the buffer, so pointers taken earlier stay valid.
    image.create(4, 4, 1, DT_UINT16);
    EXPECT_EQ(image.data, before);

    // A second owner keeps the first buffer alive. The new buffer therefore cannot land on the
    // same address, and the old samples stay readable.
    const any_image earlier(image);
    image.create(5, 4, 1, DT_UINT16);
    EXPECT_NE(image.data, before);
    EXPECT_EQ(image.stride, 5u);
    EXPECT_EQ(earlier.data, before);
    EXPECT_EQ(typed_image<uint16_t>(earlier).at(0, 0, 0), 77);
    // Roles and origin survive even when the storage is replaced.
    EXPECT_EQ(image.role(ChannelRole::I), 0);
    EXPECT_EQ(image.origin_x, 3);

    typed_image<float> typed(2, 2, 1);
    // A typed image may not change its element type. The shape matches here, so the type alone
    // causes the refusal.
    EXPECT_THROW(typed.create(2, 2, 1, DT_INT32), std::bad_cast);
    EXPECT_EQ(typed.type, DT_FLOAT32);
}

TEST(AnyImageTest, TypedViewsAndAssignmentRules) {
    typed_image<uint16_t> u16(3, 2, 1);
    u16.at(1, 1, 0) = 500;
    any_image untyped(u16);
    EXPECT_FALSE(untyped.typed);
    // The temporary view shares the samples, so the write is visible through u16.
    typed_image<uint16_t>(untyped).at(2, 0, 0) = 9;
    EXPECT_EQ(u16.at(2, 0, 0), 9);
    typed_image<uint16_t> typedCopy(u16);
    EXPECT_TRUE(typedCopy.typed);

    typed_image<uint8_t> u8(2, 2, 1);
    const void* u8Data = u8.data;
    // The type is checked before anything is released: data and width still describe the old image
    // after the exception.
    EXPECT_THROW(u8 = untyped, std::bad_cast);
    EXPECT_EQ(u8.data, u8Data);
    EXPECT_EQ(u8.width, 2u);

    typed_image<float> f32(2, 2, 1);
    // An image without a type can be assigned to any typed image. It empties the target, which
    // keeps its own element type and size.
    f32 = any_image();
    EXPECT_TRUE(f32.empty());
    EXPECT_TRUE(f32.typed);
    EXPECT_EQ(f32.type, DT_FLOAT32);
    EXPECT_EQ(f32.elem_size, 4u);

    any_image target(1, 1, 1, DT_INT8);
    // An untyped target takes over the source's type, but not its typed mark.
    target = u16;
    EXPECT_EQ(target.type, DT_UINT16);
    EXPECT_FALSE(target.typed);
    // Self-assignment must not drop the shared buffer before taking it again.
    target = target;
    EXPECT_EQ(target.data, u16.data);

    any_image i32(2, 2, 1, DT_INT32);
    // Braces are needed: with parentheses the statement would declare a new variable named i32.
    // There is no conversion between element types, only a refusal.
    EXPECT_THROW(typed_image<float>{i32}, std::bad_cast);
    any_image f(2, 2, 1, DT_FLOAT32);
    typed_image<float> fv(f);
    EXPECT_EQ(fv.data, f.data);

    // The default image has no type yet, so the view supplies its own instead of throwing.
    typed_image<double> fromDefault{any_image()};
    EXPECT_TRUE(fromDefault.empty());
    EXPECT_EQ(fromDefault.type, DT_FLOAT64);
}

TEST(AnyImageTest, ViewOfCallerOwnedSamples) {
    std::vector<float> plane(6 * 3, 0.0f);  // 4 x 3 pixels, rows 6 elements apart
    // Row 2, column 3 with a stride of 6 is index 15. Using the width of 4 as the row step would
    // read index 11 instead.
    plane[2 * 6 + 3] = 2.5f;
    // The view does not own the samples, hence the empty storage. The vector must outlive it and
    // must not reallocate.
    typed_image<float> view(plane.data(), 4, 3, 1, 6);
    EXPECT_TRUE(view.typed);
    EXPECT_TRUE(view.storage.empty());
    EXPECT_EQ(view.at(3, 2, 0), 2.5f);
    view.at(0, 1, 0) = 4.0f;
    EXPECT_EQ(plane[6], 4.0f);

    any_image copy = view.clone();
    EXPECT_FALSE(copy.storage.empty());
    // Cloning packs the rows: the stride falls from 6 to 4 and the result owns its samples.
    EXPECT_EQ(copy.stride, 4u);
    EXPECT_EQ(typed_image<float>(copy).at(3, 2, 0), 2.5f);

    // A row needs width * channels = 7 elements but the stride offers only 6, so rows would
    // overlap.
    EXPECT_EQ(errorText([&] { any_image(DT_FLOAT32, plane.data(), 7, 3, 1, 6); }), "Invalid image stride");
    EXPECT_EQ(errorText([&] { any_image(DT_UNDEFINED, plane.data(), 4, 3, 1, 6); }), "Invalid data type");
}

TEST(AnyImageTest, PixelValues) {
    typed_image<uint16_t> image(2, 2, 3);
    for (uint64_t c = 0; c < 3; ++c)
        image.at(1, 1, c) = uint16_t(1000 + c);
    const Variant pixel = image.pixelValue(1, 1);
    EXPECT_EQ(pixel.type(), Variant::UInt16Array);
    EXPECT_EQ(pixel.toVector<uint16_t>(), (std::vector<uint16_t>{1000, 1001, 1002}));

    typed_image<half> halves(1, 1, 2);
    halves.at(0, 0, 1) = half(0.5f);
    EXPECT_EQ(halves.pixelValue(0, 0).type(), Variant::HalfArray);

    EXPECT_FALSE(any_image().pixelValue(0, 0).isValid());
    // Width and height are 2, so coordinate 2 is the first one outside. The answer is an invalid
    // variant, not an exception.
    EXPECT_FALSE(image.pixelValue(2, 0).isValid());
    EXPECT_FALSE(image.pixelValue(0, 2).isValid());
}

TEST(ChannelLayoutTest, PredefinedLayoutsAndComparison) {
    const ChannelLayout bgr = ChannelLayout::fromFormat(ChannelLayout::BGR);
    EXPECT_EQ(bgr.count, 3u);
    EXPECT_EQ(bgr.role(ChannelRole::B), 0);
    EXPECT_EQ(bgr.role(ChannelRole::G), 1);
    EXPECT_EQ(bgr.role(ChannelRole::R), 2);
    EXPECT_EQ(bgr.role(ChannelRole::A), -1);
    // Format numbers outside the predefined ones, on either side, give the default layout instead
    // of an error.
    EXPECT_TRUE(ChannelLayout::fromFormat(8) == ChannelLayout());
    EXPECT_TRUE(ChannelLayout::fromFormat(-1) == ChannelLayout());
    EXPECT_EQ(ChannelLayout::fromFormat(ChannelLayout::RGBN).role(ChannelRole::N), 3);
    EXPECT_EQ(ChannelLayout::fromFormat(ChannelLayout::Alpha).role(ChannelRole::A), 0);

    ChannelLayout withOverride = ChannelLayout::fromFormat(ChannelLayout::RGB);
    withOverride.sourceOverride(ChannelRole::Z) = 1;
    // Source overrides take part in the comparison, even when count and roles agree.
    EXPECT_TRUE(withOverride != ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_STREQ(channelRoleName(ChannelRole::I), "I");
    EXPECT_STREQ(channelRoleName(ChannelRole::Z), "Z");
}

TEST(ChannelLayoutTest, AppendAddAndRemoveAlpha) {
    ChannelLayout gray = ChannelLayout::fromFormat(ChannelLayout::Gray);
    // Appended roles move up by the channels already present: R was 0 in RGB and becomes 0 + 1 =
    // 1.
    gray.append(ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_EQ(gray.count, 4u);
    EXPECT_EQ(gray.role(ChannelRole::I), 0);
    EXPECT_EQ(gray.role(ChannelRole::R), 1);
    EXPECT_EQ(gray.role(ChannelRole::G), 2);
    EXPECT_EQ(gray.role(ChannelRole::B), 3);

    ChannelLayout twice = ChannelLayout::fromFormat(ChannelLayout::RGB);
    // A role that is already set keeps its first channel. Only A is new, at 3 + 3 = 6, yet all
    // four appended channels count.
    twice.append(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    EXPECT_EQ(twice.count, 7u);
    EXPECT_EQ(twice.role(ChannelRole::R), 0);
    EXPECT_EQ(twice.role(ChannelRole::B), 2);
    EXPECT_EQ(twice.role(ChannelRole::A), 6);

    ChannelLayout rgba = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    // With an alpha channel present this changes nothing. Without one, as for rgb below, alpha
    // becomes the new last channel.
    rgba.addAlpha();
    EXPECT_TRUE(rgba == ChannelLayout::fromFormat(ChannelLayout::RGBA));
    ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);
    rgb.addAlpha();
    EXPECT_TRUE(rgb == ChannelLayout::fromFormat(ChannelLayout::RGBA));

    ChannelLayout alphaFirst;
    alphaFirst.count = 4;
    alphaFirst.role(ChannelRole::A) = 0;
    alphaFirst.role(ChannelRole::R) = 1;
    alphaFirst.role(ChannelRole::G) = 2;
    alphaFirst.role(ChannelRole::B) = 3;
    // Channels behind the removed one move down: R, G and B go from 1, 2, 3 to 0, 1, 2, and the
    // count drops to 3.
    alphaFirst.removeAlpha();
    EXPECT_TRUE(alphaFirst == ChannelLayout::fromFormat(ChannelLayout::RGB));
    ChannelLayout bgra = ChannelLayout::fromFormat(ChannelLayout::BGRA);
    bgra.removeAlpha();
    EXPECT_TRUE(bgra == ChannelLayout::fromFormat(ChannelLayout::BGR));
    ChannelLayout plain = ChannelLayout::fromFormat(ChannelLayout::RGB);
    plain.removeAlpha();
    EXPECT_TRUE(plain == ChannelLayout::fromFormat(ChannelLayout::RGB));
}

TEST(ChannelLayoutTest, SourceOverrides) {
    ChannelLayout source;
    // Channels 3 and 4 exist but have no role, which leaves them for the overrides to pick.
    source.count = 5;
    source.role(ChannelRole::R) = 0;
    source.role(ChannelRole::G) = 1;
    source.role(ChannelRole::B) = 2;
    ChannelLayout request;
    request.sourceOverride(ChannelRole::I) = 4;
    request.sourceOverride(ChannelRole::A) = 3;
    ChannelLayout adjusted = source;
    adjusted.applySourceOverrides(request);
    EXPECT_EQ(adjusted.role(ChannelRole::I), 4);
    EXPECT_EQ(adjusted.role(ChannelRole::R), -1);
    EXPECT_EQ(adjusted.role(ChannelRole::G), -1);
    EXPECT_EQ(adjusted.role(ChannelRole::B), -1);
    EXPECT_EQ(adjusted.role(ChannelRole::A), 3);

    // With 5 channels the highest index is 4, so 5 is ignored, and -1 means no override. Neither
    // may clear the color roles.
    request.sourceOverride(ChannelRole::I) = 5;
    request.sourceOverride(ChannelRole::A) = -1;
    adjusted = source;
    adjusted.applySourceOverrides(request);
    EXPECT_TRUE(adjusted == source);
}

TEST(ChannelLayoutTest, ImageLayouts) {
    any_image image(2, 2, 3, DT_UINT8);
    // Four channels do not fit an image of three. The check comes before any role is written, so
    // all roles are still -1.
    EXPECT_EQ(errorText([&] { image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA)); }),
              "Unexpected channel count");
    for (int64_t role : image.roles)
        EXPECT_EQ(role, -1);
    ChannelLayout wide = ChannelLayout::fromFormat(ChannelLayout::RGB);
    wide.role(ChannelRole::A) = 5;
    wide.sourceOverride(ChannelRole::A) = 1;
    // Role index 5 does not exist in a three-channel image and is dropped, and the source override
    // is not stored, so the layout read back is plain RGB.
    image.setLayout(wide);
    EXPECT_EQ(image.role(ChannelRole::A), -1);
    EXPECT_TRUE(image.layout() == ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_TRUE(image.layout() != wide);
}

}  // namespace
