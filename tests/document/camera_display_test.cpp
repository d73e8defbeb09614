/*
 * Exercises the path from a stored photo to what is shown: decoding, gamma and brightness mapping,
 * thumbnails and alpha, and then the rows of the information sheets. The camera tests share a
 * CameraScene and replace its stored image as they go, so later checks depend on which image was
 * stored last. The marker test also changes a process-wide counting routine and has to put it
 * back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "camera_scene.h"
#include "document/color_transform.h"
#include "document/information.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/masks.h"
#include "document/mesh_model.h"
#include "document/texture.h"
#include "image/image_io.h"

namespace {

// A 40 x 20 float photo kept in the frame: a ramp from 0 to 1 along x, grey on three channels.
typed_image<float> ramp() {
    typed_image<float> image(40, 20, 3);
    for (uint64_t y = 0; y < 20; ++y)
        for (uint64_t x = 0; x < 40; ++x)
            for (uint64_t c = 0; c < 3; ++c) image.at(x, y, c) = float(x) / 39.0f;
    // The layout gives the channels their red, green and blue roles, which the display code is
    // asked for by name.
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    return image;
}

}  // namespace

TEST(CameraDisplay, DisplayImagesAndThumbnails) {
    CameraScene s;
    s.sensor->setSize(40, 20);
    s.sensor->setBands({"Red", "Green", "Blue"});
    s.camera->setPhoto(std::make_shared<Photo>());
    // TIFF can hold the float samples; the JPEG case further down needs 8-bit data.
    s.camera->setStoredImage(compressImage(ramp(), ImageFormatTIFF));
    const ChannelLayout rgb = ChannelLayout::fromFormat(ChannelLayout::RGB);

    // Float samples are gamma-mapped with or without the chunk's settings.
    s.chunk->setImageBrightness(2.0);
    // Passing false leaves out the chunk's brightness of 2, so this image is the baseline for the
    // brighter one.
    const typed_image<uint8_t> plain = s.camera->displayImage(rgb, false, s.progress);
    ASSERT_EQ(plain.width, 40u);
    ASSERT_EQ(plain.channels, 3u);
    EXPECT_GE(plain.at(39, 0, 0), 254);
    // At x = 20 the sample is 20/39, about 0.513; raised to 1/2.2 it is about 0.738, which gives
    // 188 of 255. One step of rounding is allowed.
    EXPECT_NEAR(plain.at(20, 0, 0), std::lround(255 * std::pow(20.0 / 39, 1 / 2.2)), 1);
    const typed_image<uint8_t> bright = s.camera->displayImage(rgb, true, s.progress);
    // Column 10 is dark enough not to be saturated in the baseline, so a higher brightness can
    // show.
    EXPECT_GT(bright.at(10, 0, 0), plain.at(10, 0, 0));

    // A thumbnail of the stored image keeps its aspect ratio and is never enlarged.
    for (const auto& [w, h, ew, eh] : {std::array<std::uint64_t, 4>{10, 10, 10, 5}, {100, 100, 40, 20}}) {
        const shared_buffer bytes = s.camera->makeThumbnail(w, h, s.progress);
        ASSERT_FALSE(bytes.empty());
        ImageTagMap tags;
        const any_image thumb = decompressImage(bytes, ChannelLayout(), DT_UNDEFINED, tags);
        EXPECT_EQ(thumb.width, ew);
        EXPECT_EQ(thumb.height, eh);
    }
    // A box with a zero side yields an empty buffer, not an exception.
    EXPECT_TRUE(s.camera->makeThumbnail(0, 10, s.progress).empty());
    // A stored JPEG is decoded reduced only as far as the box allows.
    typed_image<uint8_t> photo(320, 160, 3);
    for (uint64_t i = 0; i < 320 * 160 * 3; ++i) static_cast<uint8_t*>(photo.data)[i] = uint8_t(i % 251);
    photo.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    s.camera->setStoredImage(compressImage(photo, ImageFormatJPEG));
    // For the box of 100, a quarter-size decode would be only 80 wide and fall short, so the exact
    // 100 x 50 shows that decoding stopped at a larger size.
    for (const auto& [w, h, ew, eh] : {std::array<std::uint64_t, 4>{1000, 1000, 320, 160}, {100, 100, 100, 50},
                                       {40, 40, 40, 20}}) {
        ImageTagMap tags;
        const any_image thumb =
            decompressImage(s.camera->makeThumbnail(w, h, s.progress), ChannelLayout(), DT_UNDEFINED, tags);
        EXPECT_EQ(thumb.width, ew);
        EXPECT_EQ(thumb.height, eh);
    }
    // Puts the ramp back, so the thumbnail stored next is made from it and not from the JPEG.
    s.camera->setStoredImage(compressImage(ramp(), ImageFormatTIFF));

    s.camera->setThumbnailData(s.camera->makeThumbnail(20, 20, s.progress));
    const typed_image<uint8_t> shown = s.camera->displayThumbnail(rgb);
    EXPECT_EQ(shown.width, 20u);
    EXPECT_EQ(shown.channels, 3u);

    // Without a photo there is nothing to reduce, and the result is again an empty buffer.
    s.camera->resetPhoto();
    EXPECT_TRUE(s.camera->makeThumbnail(10, 10, s.progress).empty());
}

TEST(ChunkDisplay, BrightnessRangeAndAlpha) {
    CameraScene s;
    s.chunk->setImageContrast(2.0);
    const auto range = s.chunk->imageBrightnessRange();
    // The range is centred on 0.5 and its width is 1 / contrast: contrast 2 gives 0.25 to 0.75.
    // Setting that range must lead back to the same brightness and contrast.
    EXPECT_DOUBLE_EQ(range.first, 0.25);
    EXPECT_DOUBLE_EQ(range.second, 0.75);
    s.chunk->setImageBrightnessRange(0.25, 0.75);
    EXPECT_DOUBLE_EQ(s.chunk->imageBrightness(), 1.0);
    EXPECT_DOUBLE_EQ(s.chunk->imageContrast(), 2.0);

    typed_image<uint8_t> rgba(4, 2, 4);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 4; ++x)
            for (uint64_t c = 0; c < 4; ++c) rgba.at(x, y, c) = uint8_t(60 * c + x);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    // Neutral contrast lets the colour samples through unchanged, so they can be compared exactly.
    s.chunk->setImageContrast(1.0);
    const any_image shown = s.chunk->displayImageWithAlpha(rgba);
    ASSERT_EQ(shown.channels, 4u);
    EXPECT_EQ(shown.role(ChannelRole::A), 3);
    // Alpha is channel 3, so its sample at x = 2 is 60 * 3 + 2 = 182.
    EXPECT_EQ(typed_image<uint8_t>(shown).at(2, 1, 3), 182);
    EXPECT_EQ(typed_image<uint8_t>(shown).at(2, 1, 0), 2);
    EXPECT_TRUE(s.chunk->displayImage(any_image()).empty());

    // An enabled raster transform needs the library that computes it.
    auto transform = std::make_shared<ColorTransform>();
    transform->enabled = true;
    s.chunk->setRasterTransform(transform);
    EXPECT_THROW(s.chunk->displayImage(rgba), std::logic_error);
}

TEST(InformationRows, MasksAndMarkerSheets) {
    auto masks = std::make_shared<Masks>();
    typed_image<uint8_t> mask(2, 2, 1);
    mask.at(0, 0, 0) = mask.at(1, 0, 0) = mask.at(0, 1, 0) = mask.at(1, 1, 0) = 255;
    masks->setMask(3, compressImage(mask, ImageFormatPNG));
    Information::Sheet sheet;
    masksInfoRows(masks, sheet);
    ASSERT_FALSE(sheet.empty());
    EXPECT_EQ(sheet[0].name, "Count");
    // The value is the number of masks, not the key 3 under which the mask was stored.
    EXPECT_EQ(sheet[0].value, "1");
    // A null mask set must be accepted without a crash.
    masksInfoRows(nullptr, sheet);

    // The marker row counts through the registered statistics.
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto marker = frame->marker(chunk->addMarker()->key());
    Information::Sheet markerSheet;
    // With no routine registered the call throws, and the later size check of 1 shows that it left
    // no row behind.
    EXPECT_THROW(markerInfoRows(marker, markerSheet), std::runtime_error);
    setMarkerProjectionCountRoutine([](const Marker&) { return 7; });
    markerInfoRows(marker, markerSheet);
    // The routine is global, so it is cleared before the assertions, which could end the test
    // early and leave it set for others.
    setMarkerProjectionCountRoutine(nullptr);
    ASSERT_EQ(markerSheet.size(), 1u);
    EXPECT_EQ(markerSheet[0].name, "Projections");
    EXPECT_EQ(markerSheet[0].value, "7");
}
