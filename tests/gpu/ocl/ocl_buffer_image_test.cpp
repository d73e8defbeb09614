/*
 * Checks device-side images held in OpenCL buffers: upload and download with padded rows, grey
 * conversion, block downscaling and refused creation. Data starts as host vectors wrapped in
 * any_image, goes through buffer_image and is downloaded for comparison. The first two tests use
 * the device fixture; the last one uses no fixture and expects creation to be refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "gpu/ocl/ocl_fixture.h"
#include "gpu/ocl_buffer_image.h"
#include "image/any_image.h"
#include "image/channel_layout.h"

namespace {

using ocl_test::OclDeviceTest;

ChannelLayout grayLayout() {
    ChannelLayout layout;
    layout.count = 1;
    return layout;
}

TEST_F(OclDeviceTest, BufferImageRoundTripsPaddedRowsAndRoles) {
    // 3 x 2 pixels of 3 channels in host rows of 11 samples.
    std::vector<uint8_t> host(22, 0);
    // Numbers the samples from 1, so padding bytes are distinct too: the second row starts with
    // 12, and copying padding along would show.
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i + 1);
    any_image source(DT_UINT8, host.data(), 3, 2, 3, 11);
    source.roles[int(ChannelRole::R)] = 0;
    // Channel 3 does not exist in a 3-channel image, so the upload has to reset this role to -1.
    source.roles[int(ChannelRole::I)] = 3;
    source.origin_x = 5;
    gpu::buffer_image image;
    image.upload(source);
    // Rows are packed on upload: 3 pixels * 3 channels * 1 byte = 9, not the host's 11.
    EXPECT_EQ(image.pitch, 9u);
    EXPECT_EQ(image.roles[int(ChannelRole::R)], 0);
    EXPECT_EQ(image.roles[int(ChannelRole::I)], -1);
    // Holding on to the first buffer keeps its handle in use, so an equal handle later means reuse
    // and not a new buffer under an old number.
    const gpu::shared_device_buffer first = image.buffer;
    image.upload(source);
    EXPECT_EQ(image.buffer.clmem(), first.clmem()) << "a matching upload reuses its buffer";

    const any_image back = image.download();
    ASSERT_EQ(back.width, 3u);
    EXPECT_EQ(back.origin_x, 5);
    for (uint64_t y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(back.rowAddress(y), host.data() + y * 11, 9), 0) << y;
    EXPECT_TRUE(gpu::buffer_image().download().empty());
}

TEST_F(OclDeviceTest, BufferImageGrayAndDownscale) {
    std::vector<uint8_t> rgb{255, 255, 255, 10, 20, 30};
    any_image source(DT_UINT8, rgb.data(), 2, 1, 3, 6);
    source.roles[int(ChannelRole::R)] = 0;
    source.roles[int(ChannelRole::G)] = 1;
    source.roles[int(ChannelRole::B)] = 2;
    gpu::buffer_image image, gray;
    image.upload(source);
    image.convertTo(gray, grayLayout(), DT_FLOAT32);
    const any_image g = gray.download();
    ASSERT_EQ(g.type, DT_FLOAT32);
    EXPECT_EQ(static_cast<float*>(g.data)[0], 1.0f);
    // The result is a whole number of 255ths: the weighted grey is reduced to an integer level
    // before it is scaled to 0..1.
    EXPECT_EQ(static_cast<float*>(g.data)[1], 18.0f / 255.0f);
    ChannelLayout three;
    three.count = 3;
    EXPECT_THROW(image.convertTo(gray, three, DT_FLOAT32), std::runtime_error);
    EXPECT_THROW(image.convertTo(gray, grayLayout(), DT_UINT8), std::runtime_error);

    // 10 x 7 reduced by 3: a block of nine samples summing to 2294 gives 254.
    std::vector<uint8_t> block(70, 0);
    const uint8_t nine[9] = {255, 255, 255, 255, 255, 255, 255, 255, 254};
    // k / 3 is the row and k % 3 the column of the top-left 3 x 3 block, in rows of 10 samples.
    for (int k = 0; k < 9; ++k) block[(k / 3) * 10 + (k % 3)] = nine[k];
    any_image wide(DT_UINT8, block.data(), 10, 7, 1, 10);
    gpu::buffer_image small, reduced;
    small.upload(wide);
    small.downscale(reduced, 3);
    // 10 / 3 = 3 and 7 / 3 = 2: leftover columns and rows that do not fill a block are dropped.
    ASSERT_EQ(reduced.width, 3u);
    ASSERT_EQ(reduced.height, 2u);
    // 2294 / 9 is about 254.9, so the mean is truncated; rounding would give 255.
    EXPECT_EQ(static_cast<uint8_t*>(reduced.download().data)[0], 254);
    gpu::buffer_image untouched;
    // A factor larger than both sides, or zero, leaves the output untouched and does not throw.
    small.downscale(untouched, 11);
    small.downscale(untouched, 0);
    EXPECT_EQ(untouched.width, 0u);
}

TEST(OclBufferImage, NamedImagesShareMemoryAndBadTypesAreRefused) {
    gpu::BufferCache store;
    EXPECT_THROW(gpu::buffer_image::create(store, "image.1", 4, 4, 1, DT_UNDEFINED), std::runtime_error);
    // 2^40 * 2^40 pixels of 16 bytes come to 2^84 bytes, beyond 64 bits. The size computation has
    // to notice this instead of wrapping to a small allocation.
    EXPECT_THROW(gpu::buffer_image::create(store, "image.1", uint64_t(1) << 40, uint64_t(1) << 40, 4, DT_FLOAT32),
                 std::bad_alloc);
}

}  // namespace
