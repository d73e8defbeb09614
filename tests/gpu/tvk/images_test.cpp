/*
 * Checks format tables, raw images, attachments, clears and uploads of the Vulkan image code. The
 * table test needs no context; the others take theirs from the fixture. The usual path is to
 * create an attachment, clear or fill it, copy its first layer into the staging buffer and compare
 * the values on the host. The layout given to a clear is the one the read-back starts from, so
 * both calls get the same value. Refusals are compared by exact message text, and some clears also
 * by the line they print to stdout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/image_buffer.h"
#include "tvk_fixture.h"

namespace {

TEST(TvkImageTables, BytesPerPixelAndChannels) {
    struct Case {
        VkFormat format;
        uint32_t bytes;
    };
    // BC6H counts as 1 byte per pixel because a 4 x 4 block takes 16 bytes, and 16 / 16 texels =
    // 1.
    const Case cases[] = {{VK_FORMAT_R8_UNORM, 1},           {VK_FORMAT_R8_SRGB, 1},
                          {VK_FORMAT_BC6H_UFLOAT_BLOCK, 1},  {VK_FORMAT_BC6H_SFLOAT_BLOCK, 1},
                          {VK_FORMAT_R16_SFLOAT, 2},         {VK_FORMAT_D16_UNORM, 2},
                          {VK_FORMAT_R8G8B8A8_SRGB, 4},      {VK_FORMAT_R16G16_SFLOAT, 4},
                          {VK_FORMAT_D24_UNORM_S8_UINT, 4},  {VK_FORMAT_D32_SFLOAT, 4},
                          {VK_FORMAT_R16G16B16A16_UINT, 8},  {VK_FORMAT_R32G32_SFLOAT, 8},
                          {VK_FORMAT_R32G32B32A32_SINT, 16}};
    for (const auto& c : cases) EXPECT_EQ(tvk::bytesPerPixel(c.format), c.bytes) << c.format;
    // Support goes by the format and not by its size: R32G32_SFLOAT is accepted above with 8
    // bytes, while R32G32_UINT, which is just as large, is refused.
    for (VkFormat refused : {VK_FORMAT_R16_USCALED, VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R32G32_UINT, VK_FORMAT_UNDEFINED})
        EXPECT_EQ(errorText([&] { tvk::bytesPerPixel(refused); }), "Unsupported image type") << refused;

    EXPECT_EQ(tvk::channelCount(VK_FORMAT_R8_UINT), 1u);
    EXPECT_EQ(tvk::channelCount(VK_FORMAT_R32_SFLOAT), 1u);
    EXPECT_EQ(tvk::channelCount(VK_FORMAT_R8G8B8A8_UNORM), 4u);
    EXPECT_EQ(tvk::channelCount(VK_FORMAT_R32G32B32A32_SFLOAT), 4u);
    // The channel table is narrower than the byte table: R16_SFLOAT has a size of 2 above but no
    // channel count, and the message ends in "format" here, not "type".
    EXPECT_EQ(errorText([] { tvk::channelCount(VK_FORMAT_R16_SFLOAT); }), "Unsupported image format");
}

class TvkImages : public TvkContextTest {
protected:
    // The first layer of an image in `layout`, read back through its staging buffer.
    template <class T>
    std::vector<T> firstLayer(tvk::Attachment& attachment, VkImageLayout layout) {
        // The first argument of transfer() picks the direction, true for image to buffer. `layout`
        // must be the layout the first layer is in at the time of the call, as the barrier starts
        // from it; naming another one would break Vulkan's layout rules. The layer ends in
        // GENERAL, so a second read-back has to start from there.
        tvk::ImageStaging& staging = attachment.stagedImage()->staging();
        staging
            .transfer(true, layout, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                      VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_MEMORY_READ_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT)
            .submit();
        // Widened before the multiplication, so that the product is taken in 64 bits.
        const uint64_t texels = uint64_t(attachment.width()) * attachment.height();
        // Values of T per texel: R32G32B32A32_SFLOAT read as float gives 16 / 4 = 4. T must not be
        // larger than a pixel, or the division gives 0 and the callers' loops run over an empty
        // vector without comparing anything.
        const uint32_t per_texel = tvk::bytesPerPixel(attachment.format()) / sizeof(T);
        std::vector<T> values(texels * per_texel);
        staging.buffer()->read(values.data(), values.size() * sizeof(T));
        return values;
    }
};

TEST_F(TvkImages, ImageBufferShapesAndRefusals) {
    const VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A layer value of -1 asks for a plain image: it counts as one layer, while layerValue() still
    // returns the -1.
    tvk::ImageBuffer plain(context_, 8, 4, -1, VK_FORMAT_R32_SFLOAT, usage, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(plain.layers(), 1u);
    EXPECT_EQ(plain.layerValue(), -1);
    // 8 x 4 texels of 4 bytes are 128 bytes. This is a lower bound because a driver may add
    // padding and alignment.
    EXPECT_GE(plain.memoryRequirementSize(), 8u * 4 * 4);
    tvk::ImageBuffer array(context_, 8, 4, 3, VK_FORMAT_R32_SFLOAT, usage, VK_IMAGE_ASPECT_COLOR_BIT);
    EXPECT_EQ(array.layers(), 3u);

    // The transitions the stages ask for, each with the barrier stages of its layouts (the validation layer
    // checks that every access is possible in the stages it names).
    struct Step {
        VkImageLayout from, to;
        VkAccessFlags access;
    };
    // Order matters. The first two steps start from UNDEFINED, which Vulkan allows whatever the
    // current layout is, at the price of the contents; after that each step starts from the layout
    // the one before it left. Nothing is compared: a step fails the test by throwing.
    const Step steps[] = {
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_SHADER_READ_BIT},
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT},
    };
    for (tvk::ImageBuffer* image : {&plain, &array})
        for (const auto& s : steps) image->transitionLayout(s.from, s.to, s.access);

    // Passing UNDEFINED leaves the choice of the depth format to the device.
    tvk::ImageBuffer depth(context_, 8, 4, -1, device().depthFormat(VK_FORMAT_UNDEFINED),
                           VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                           VK_IMAGE_ASPECT_DEPTH_BIT);
    depth.transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_SHADER_READ_BIT);
    depth.transitionLayout(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                           VK_ACCESS_SHADER_WRITE_BIT);

    // Builds a temporary image that dies at the end of the statement and returns the error text,
    // so one line per case is enough below.
    const auto make = [&](uint32_t w, uint32_t h, int32_t layers, VkFormat format) {
        return errorText([&] { tvk::ImageBuffer(context_, w, h, layers, format, usage, VK_IMAGE_ASPECT_COLOR_BIT); });
    };
    // Zero width, zero height, zero layers and an undefined format share one message. Zero layers
    // is an error although -1 is a valid value.
    EXPECT_EQ(make(0, 4, -1, VK_FORMAT_R32_SFLOAT), "Failed to initialize empty image");
    EXPECT_EQ(make(4, 0, -1, VK_FORMAT_R32_SFLOAT), "Failed to initialize empty image");
    EXPECT_EQ(make(4, 4, 0, VK_FORMAT_R32_SFLOAT), "Failed to initialize empty image");
    EXPECT_EQ(make(4, 4, -1, VK_FORMAT_UNDEFINED), "Failed to initialize empty image");
    // One past the limit, with the other dimension kept small, so that the width alone causes the
    // refusal.
    const uint32_t too_wide = device().limits().maxImageDimension2D + 1;
    EXPECT_EQ(make(too_wide, 4, -1, VK_FORMAT_R32_SFLOAT), "Image exceeds the device's limits");
    EXPECT_EQ(make(4, 4, int32_t(device().limits().maxImageArrayLayers + 1), VK_FORMAT_R32_SFLOAT),
              "Image exceeds the device's limits");
}

TEST_F(TvkImages, AttachmentKinds) {
    tvk::DepthAttachment depth(context_, 16, 8, -1, VK_FORMAT_UNDEFINED);
    EXPECT_EQ(depth.format(), VK_FORMAT_D32_SFLOAT) << "the first depth format of the list the CPU driver has";
    EXPECT_TRUE(depth.isDepth());
    tvk::TextureAttachment plain(context_, 16, 8, -1, VK_FORMAT_R8_UNORM);
    EXPECT_EQ(plain.layers(), 1u);
    // Usage bits by the Vulkan values: 0x07 is transfer source (1), transfer destination (2) and
    // sampled (4). The colour attachment's 0x9F below adds storage (8), colour attachment (0x10)
    // and input attachment (0x80); the depth attachment's 0x27 adds depth-stencil attachment
    // (0x20) to the 0x07.
    EXPECT_EQ(plain.stagedImage()->image()->usage(), VkImageUsageFlags(0x07));
    tvk::TextureAttachment layered(context_, 16, 8, 4, VK_FORMAT_R8_UNORM);
    EXPECT_EQ(layered.layers(), 4u);
    EXPECT_EQ(tvk::NonStandartColorAttachment(context_, 4, 4, -1, VK_FORMAT_R32_SFLOAT)
                  .stagedImage()->image()->usage(),
              VkImageUsageFlags(0x9F));
    EXPECT_EQ(depth.stagedImage()->image()->usage(), VkImageUsageFlags(0x27));
    // Four layers of 16 x 8 one-byte texels: 512 bytes at least.
    EXPECT_GE(layered.memorySize(), 16u * 8 * 4);

    EXPECT_NE(plain.sampler(tvk::SamplerType::Linear), plain.sampler(tvk::SamplerType::Nearest));
    // The value 2 lies outside the two sampler kinds and is forced in by the cast.
    EXPECT_EQ(errorText([&] { plain.sampler(tvk::SamplerType(2)); }), "unsupported sampler type");
    // The filters of the nearest sampler are set to linear and the structs are then compared as
    // raw bytes. That covers the mipmap mode and the other fields too, and also padding, so
    // createInfo() has to fill both structs in the same way.
    const VkSamplerCreateInfo linear = tvk::Sampler::createInfo(tvk::SamplerType::Linear);
    VkSamplerCreateInfo nearest = tvk::Sampler::createInfo(tvk::SamplerType::Nearest);
    EXPECT_EQ(nearest.magFilter, VK_FILTER_NEAREST);
    nearest.magFilter = nearest.minFilter = VK_FILTER_LINEAR;
    EXPECT_EQ(std::memcmp(&linear, &nearest, sizeof(linear)), 0) << "the two kinds differ only in their filters";
}

// Every kind clears to its largest value and to zero, through a render pass or (a texture, which cannot be
// an attachment) through a transfer clear; every layer is cleared.
TEST_F(TvkImages, ClearsToMaxAndZero) {
    // The layout in which a clear leaves the image, and so the one the read-back starts from.
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    const float float_max = std::numeric_limits<float>::max();
    {
        tvk::NonStandartColorAttachment colour(context_, 5, 3, 3, VK_FORMAT_R32_SFLOAT);
        colour.clearToMax(dst);
        for (float v : firstLayer<float>(colour, dst)) ASSERT_EQ(v, float_max);
        colour.clearToZero(dst);
        for (float v : firstLayer<float>(colour, dst)) ASSERT_EQ(v, 0.0f);
    }
    {
        // Without a format argument the attachment has four float channels, so the read-back
        // compares 3 x 3 x 4 = 36 values.
        tvk::ColorAttachment colour(context_, 3, 3);
        EXPECT_EQ(colour.format(), VK_FORMAT_R32G32B32A32_SFLOAT);
        colour.clearToMax(dst);
        for (float v : firstLayer<float>(colour, dst)) ASSERT_EQ(v, float_max);
        colour.clearToZero(dst);
        for (float v : firstLayer<float>(colour, dst)) ASSERT_EQ(v, 0.0f);
    }
    struct Case {
        VkFormat format;
        uint32_t max;
    };
    // The maximum follows the signedness of the format. Both are read as uint32_t, since the bit
    // pattern is what is compared: the signed maximum is 0x7FFFFFFF, not all ones.
    for (const Case c : {Case{VK_FORMAT_R32_UINT, 0xFFFFFFFFu}, Case{VK_FORMAT_R32_SINT, 0x7FFFFFFFu}}) {
        tvk::NonStandartColorAttachment colour(context_, 4, 4, -1, c.format);
        colour.clearToMax(dst);
        for (uint32_t v : firstLayer<uint32_t>(colour, dst)) ASSERT_EQ(v, c.max) << c.format;
        colour.clearToZero(dst);
        for (uint32_t v : firstLayer<uint32_t>(colour, dst)) ASSERT_EQ(v, 0u) << c.format;
    }
    {
        // Half floats are read as raw 16-bit patterns, four per texel. 0x7BFF is 65504, the
        // largest finite half, and 0x7C00 is infinity.
        tvk::TextureAttachment texture(context_, 6, 2, 2, VK_FORMAT_R16G16B16A16_SFLOAT);
        texture.clearToMax(dst);
        // The largest float becomes the largest half (or infinity, as the driver converts).
        for (uint16_t v : firstLayer<uint16_t>(texture, dst)) ASSERT_TRUE(v == 0x7BFFu || v == 0x7C00u) << v;
        // GENERAL goes to both calls here, which shows that the clear honours the layout it is
        // given.
        texture.clearToZero(VK_IMAGE_LAYOUT_GENERAL);
        for (uint16_t v : firstLayer<uint16_t>(texture, VK_IMAGE_LAYOUT_GENERAL)) ASSERT_EQ(v, 0u);
    }
    {
        // The largest depth is 1.0, the top of the range Vulkan allows for a depth clear, and not
        // the largest float.
        tvk::DepthAttachment depth(context_, 7, 3, 2, VK_FORMAT_D32_SFLOAT);
        depth.clearToMax(dst);
        for (float v : firstLayer<float>(depth, dst)) ASSERT_EQ(v, 1.0f);
        depth.clearToZero(dst);
        for (float v : firstLayer<float>(depth, dst)) ASSERT_EQ(v, 0.0f);
    }
    // R16_UINT can be cleared to zero but not to its maximum; R8_UNORM below is refused even for
    // zero. A refused clear prints the format name before it throws, so stdout is captured around
    // the call. Google Test allows one stdout capture at a time, so each must be fetched before
    // the next begins.
    tvk::NonStandartColorAttachment uint16(context_, 4, 4, -1, VK_FORMAT_R16_UINT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorText([&] { uint16.clearToMax(dst); }), "Unsupported image operation");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Image type R16Uint\n");
    uint16.clearToZero(dst);
    tvk::NonStandartColorAttachment bytes(context_, 4, 4, -1, VK_FORMAT_R8_UNORM);
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorText([&] { bytes.clearToZero(dst); }), "Unsupported image operation");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Image type R8Unorm\n");
}

TEST_F(TvkImages, DirectClears) {
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    tvk::TextureAttachment texture(context_, 4, 4, 2, VK_FORMAT_R32_UINT);
    // A direct clear records no layout change of its own for the caller to rely on: the image is
    // first moved into the layout that is then passed to the clear.
    texture.transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_ACCESS_TRANSFER_WRITE_BIT);
    texture.clearToMaxDirect(dst);
    for (uint32_t v : firstLayer<uint32_t>(texture, dst)) ASSERT_EQ(v, 0xFFFFFFFFu);
    // The read-back left layer 0 in GENERAL and layer 1 in TRANSFER_DST: start both afresh.
    texture.transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_ACCESS_TRANSFER_WRITE_BIT);
    texture.clearToZeroDirect(dst);
    for (uint32_t v : firstLayer<uint32_t>(texture, dst)) ASSERT_EQ(v, 0u);

    tvk::DepthAttachment depth(context_, 4, 4, -1, VK_FORMAT_D32_SFLOAT);
    // The depth image takes the GENERAL route, the other layout used here for transfer clears.
    depth.transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_WRITE_BIT);
    depth.clearToMaxDirect(VK_IMAGE_LAYOUT_GENERAL);
    for (float v : firstLayer<float>(depth, VK_IMAGE_LAYOUT_GENERAL)) ASSERT_EQ(v, 1.0f);

    // No transition is needed before these calls, as they throw because of the format. The line
    // printed by the direct clear to zero starts with "Format", where the other clears print
    // "Image type".
    tvk::TextureAttachment bytes(context_, 4, 4, -1, VK_FORMAT_R8_UNORM);
    EXPECT_EQ(errorText([&] { bytes.clearToMaxDirect(dst); }), "Unsupported image operation");
    testing::internal::CaptureStdout();
    EXPECT_EQ(errorText([&] { bytes.clearToZeroDirect(dst); }), "Unsupported image operation");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Format R8Unorm\n");
    tvk::TextureAttachment uint16(context_, 4, 4, -1, VK_FORMAT_R16_UINT);
    EXPECT_EQ(errorText([&] { uint16.clearToMaxDirect(dst); }), "Unsupported image operation");
}

// Depth formats with a stencil part are not depth to the render-pass clears; the direct clears take them.
TEST_F(TvkImages, StencilDepthFormats) {
    const VkImageLayout dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    bool seen = false;
    for (VkFormat format : {VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT}) {
        tvk::DepthAttachment depth(context_, 4, 4, -1, format);
        // The attachment may settle on another format when the device lacks the requested one.
        // Such a round is skipped, and `seen` makes sure that at least one round really ran.
        if (depth.format() != format) continue;
        seen = true;
        EXPECT_FALSE(depth.isDepth()) << format;
        // The refusals print to stdout; the text is captured to keep it out of the test output and
        // is dropped without a comparison.
        testing::internal::CaptureStdout();
        EXPECT_EQ(errorText([&] { depth.clearToMax(dst); }), "Unsupported image operation");
        EXPECT_EQ(errorText([&] { depth.clearToZero(dst); }), "Unsupported image operation");
        testing::internal::GetCapturedStdout();
        depth.transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, dst, VK_ACCESS_TRANSFER_WRITE_BIT);
        depth.clearToZeroDirect(dst);
        // Both direct clears run in the layout set above. D24 with stencil has no maximum clear,
        // while D32 with stencil takes both, which passes by not throwing.
        if (format == VK_FORMAT_D24_UNORM_S8_UINT)
            EXPECT_EQ(errorText([&] { depth.clearToMaxDirect(dst); }), "Unsupported image operation");
        else
            depth.clearToMaxDirect(dst);
    }
    EXPECT_TRUE(seen) << "the CPU driver offers a depth format with stencil";
}

TEST_F(TvkImages, UploadsAndStagedTransfers) {
    const uint32_t w = 5, h = 3, layers = 2;
    tvk::NonStandartColorAttachment colour(context_, w, h, layers, VK_FORMAT_R32_UINT);
    tvk::HostBuffer pixels(context_, uint64_t(w) * h * layers * 4,
                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    std::vector<uint32_t> values(w * h * layers);
    // Distinct non-zero values 1, 8, 15 up to 204 for the 30 texels, so a shifted or unwritten
    // texel shows.
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * 7 + 1;
    pixels.write(values.data(), values.size() * 4);

    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore uploaded = VK_NULL_HANDLE;
    VK_CHECK(VKF.vkCreateSemaphore(device(), &info, nullptr, &uploaded));
    colour.upload(pixels, {w, h}, uploaded);
    // A batch without command buffers that just waits for the semaphore. It holds the host until
    // the upload has signalled, which must come before the semaphore is destroyed and the image is
    // read.
    device().queue(tvk::Queue::Type::Transfer)
        .submitAndWait(tvk::SubmitBatch(std::vector<VkCommandBuffer>{},
                                        tvk::WaitList(uploaded, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT),
                                        std::vector<VkSemaphore>{}));
    VK_CHECK(VKF.vkDestroySemaphore(device(), uploaded, nullptr));
    // A staged download reads the first layer only.
    const auto first = firstLayer<uint32_t>(colour, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Compares 15 texels with the first 15 of the 30 values: the buffer holds the layers one after
    // another, layer 0 first.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), values.begin()));

    VkSemaphore none = VK_NULL_HANDLE;
    // The upload needs 5 x 3 x 2 x 4 = 120 bytes; this buffer has 116, one texel short.
    tvk::HostBuffer short_buffer(context_, uint64_t(w) * h * layers * 4 - 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    EXPECT_EQ(errorText([&] { colour.upload(short_buffer, {w, h}, none); }), "Host buffer is too small for the upload");
    // A 6 x 3 extent over two layers would take 144 bytes, more than the buffer's 120, yet the
    // expected message is the one about the extent.
    EXPECT_EQ(errorText([&] { colour.upload(pixels, {w + 1, h}, none); }), "Upload extent does not fit the image");
    tvk::DepthAttachment depth(context_, w, h, -1, VK_FORMAT_D32_SFLOAT);
    // The extent fits and the buffer is more than large enough, so the refusal comes from the
    // depth attachment itself.
    EXPECT_EQ(errorText([&] { depth.upload(pixels, {w, h}, none); }), "Unsupported image operation");
    colour.upload(pixels, {w, h}, none);

    // The staging holds four 32-bit channels per texel whatever the format; an upload through it fills the
    // first layer.
    tvk::TextureAttachment texture(context_, 100, 50, 3, VK_FORMAT_R8_UNORM);
    tvk::ImageStaging& staging = texture.stagedImage()->staging();
    // 100 x 50 x 16 bytes = 80000: the staging has room for one layer, not for all three.
    EXPECT_EQ(staging.buffer()->size(), 80000u);
    std::vector<uint8_t> bytes(100 * 50);
    // The pattern wraps at 256, and each row of 100 texels starts 1300 mod 256 = 20 higher than
    // the last, so a wrong row pitch would show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13);
    staging.buffer()->write(bytes.data(), bytes.size());
    // False copies from buffer to image. The bytes lie tightly packed at one per texel, whatever
    // the capacity. The arguments left out take their defaults, which have to leave the layer in
    // TRANSFER_DST, where the read-back starts.
    staging.transfer(false, VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT).submit();
    const auto back = firstLayer<uint8_t>(texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(back, bytes);
}

}  // namespace
