/*
 * Follows texture pages from floats to BC6H blocks and back, first on the host and then on the
 * device. The host tests check the conversion to halves against numpy, the split of channels into
 * sub-pages, the division of a page into bands and the loss of the block encoder. The fixture then
 * fills source images with smoothValue, compresses them and fetches the texels through the
 * driver's decoder, which psnr compares with the source. The last tests use images from the memory
 * broker, including the merge of an accumulated page.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/exceptions.h"
#include "gpu/tvk/bc6h.h"
#include "gpu/tvk/bc6h_pages.h"
#include "gpu/tvk/compute_kernel.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/memory_broker.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "gpu/tvk/page_merge.h"
#include "support/test_support.h"
#include "test_image.h"
#include "tvk_fixture.h"

namespace {

using tvk::bc6h::floatToHalf;
using tvk::bc6h::halfToFloat;

// Copies the bits, which gives exact mantissas and NaN payloads that no float literal can express,
// without breaking the aliasing rules.
float fromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// A half keeps 10 of the 23 mantissa bits, so 0x1000 is exactly half of the last kept unit,
// 0x2000. The mantissa 0x1000 is a tie that rounds down to an even result and 0x3000 one that
// rounds up; 0x0FFF and 0x1001 lie just beside a tie. 0x7FFFFF carries into the exponent.
TEST(HalfRepacking, MatchesNumpyFloat16BitForBit) {
    // The fixed values sit at the edges of the format. 65504 is the largest half, and 65520,
    // midway to the next step, rounds to infinity while 65519.996 does not. 2^-25 is half of the
    // smallest subnormal and ties to 0, yet 1.0001 times that gives the smallest subnormal. 2049
    // rounds to 2048 and 2051 to 2052, both to the even side.
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 65504.0f,
                                 65519.0f,
                                 65519.996f,
                                 65520.0f,
                                 65521.0f,
                                 -65520.0f,
                                 1e-8f,
                                 -1e-8f,
                                 std::ldexp(1.0f, -25),
                                 std::ldexp(1.0001f, -25),
                                 std::ldexp(1.5f, -25),
                                 std::ldexp(1.0f, -24),
                                 std::ldexp(1.0f, -14),
                                 std::ldexp(1023.0f / 1024.0f, -14),
                                 6.1e-5f,
                                 3.0e38f,
                                 0.333333f,
                                 2049.0f,
                                 2051.0f};
    // Every exponent, with mantissas that sit on, next to and between the ties of the rounding.
    for (int exponent = -30; exponent <= 17; ++exponent)
        for (uint32_t mantissa :
             {0x000000u, 0x001000u, 0x001001u, 0x000FFFu, 0x003000u, 0x7FF000u, 0x7FFFFFu, 0x123456u, 0x400000u})
            values.push_back(std::ldexp(fromBits(0x3F800000u | mantissa), exponent));
    // Each float fits a double exactly, and the script casts back to float32 first, so numpy
    // rounds the same number once.
    std::vector<double> data(values.begin(), values.end());
    const std::vector<double> expected = testing_support::runPython(
        "import numpy as np\n"
        "out += [int(v) for v in np.array(data, dtype=np.float64).astype(np.float32).astype(np.float16)"
        ".view(np.uint16)]\n",
        data);
    // The loop below indexes both vectors by one counter, so a short answer from Python has to
    // stop the test here.
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(double(floatToHalf(values[i])), expected[i]) << values[i];

    EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::infinity()), 0x7C00);
    EXPECT_EQ(floatToHalf(-std::numeric_limits<float>::infinity()), 0xFC00);
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::quiet_NaN()), 0x7E00);
    // A NaN whose payload lies below the kept bits stays a NaN.
    EXPECT_EQ(floatToHalf(fromBits(0x7F800001u)), 0x7C01);
    // The mantissa 0x402000 shifted right by 13 is 0x201. With the sign and a full exponent this
    // gives 0xFE01, so a payload that survives the shift is kept.
    EXPECT_EQ(floatToHalf(fromBits(0xFFC02000u)), 0xFE01);
    // Each half is exactly a float, so the way there and back must return the same bits. The list
    // takes the smallest and the largest subnormal, the smallest normal, 1, the largest finite
    // half and two negatives.
    for (uint32_t h : {0x0001u, 0x03FFu, 0x0400u, 0x3C00u, 0x7BFFu, 0x8001u, 0xC000u})
        EXPECT_EQ(floatToHalf(halfToFloat(uint16_t(h))), h);
}

TEST(HalfRepacking, PlacesChannelsInSubPages) {
    // 2 x 1 texels; four values per texel, of which the first one or two (two-value texels) or first N are
    // channels.
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        uint32_t channels;
        std::vector<std::vector<float>> expected;  // per sub-page, 2 texels x RGBA
    };
    // One and two channels read texels of two values, so the second texel starts at 3; three and
    // four channels read texels of four, so it starts at 5. The fourth channel moves to the red of
    // a second sub-page. Unused places are 0: with three channels the source's 4 and 8 appear
    // nowhere.
    const std::vector<Case> cases = {
        {1, {{1, 0, 0, 0, 3, 0, 0, 0}}},
        {2, {{1, 2, 0, 0, 3, 4, 0, 0}}},
        {3, {{1, 2, 3, 0, 5, 6, 7, 0}}},
        {4, {{1, 2, 3, 0, 5, 6, 7, 0}, {4, 0, 0, 0, 8, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        const auto sub_pages = tvk::repackFloatPage(values.data(), 2, 1, c.channels);
        ASSERT_EQ(sub_pages.size(), c.expected.size()) << c.channels;
        for (size_t s = 0; s < sub_pages.size(); ++s) {
            // Two texels of four halves are 16 bytes; a sub-page is RGBA whatever the number of
            // channels.
            ASSERT_EQ(sub_pages[s].size(), 16u);
            for (size_t i = 0; i < 8; ++i) {
                uint16_t h;
                std::memcpy(&h, sub_pages[s].data() + 2 * i, 2);
                EXPECT_EQ(halfToFloat(h), c.expected[s][i]) << c.channels << " " << s << " " << i;
            }
        }
    }
    // Half pages are copied bit for bit, NaN payloads included.
    const std::vector<uint16_t> halves = {0x7E01, 0x8001, 0x3C00, 0xFFFF, 0x0001, 0x7C00, 0x1234, 0x4321};
    const auto copied = tvk::repackHalfPage(halves.data(), 2, 1, 4);
    const std::vector<uint16_t> first = {0x7E01, 0x8001, 0x3C00, 0, 0x0001, 0x7C00, 0x1234, 0};
    // Compared as bytes, because a NaN is unequal to itself as a number.
    EXPECT_EQ(std::memcmp(copied[0].data(), first.data(), 16), 0);
    const std::vector<uint16_t> second = {0xFFFF, 0, 0, 0, 0x4321, 0, 0, 0};
    EXPECT_EQ(std::memcmp(copied[1].data(), second.data(), 16), 0);
}

TEST(TextureCompression, BandsTileThePage) {
    struct Case {
        uint32_t page_size;
        size_t bands;
        // 0 stands for bands of unequal height, whose size is then not checked.
        uint32_t rows_per_band;
    };
    // Bands count rows of 4 x 4 blocks, not texels. A page of 64 has 16 block rows in 16 bands,
    // 4096 has 1024 rows in 32 bands of 32, and 200 has 50 rows, which 32 bands cannot share
    // evenly.
    for (const Case& c : std::vector<Case>{{64, 16, 1}, {128, 32, 1}, {4096, 32, 32}, {4, 1, 1}, {200, 32, 0}}) {
        const auto bands = tvk::compressionBands(c.page_size);
        ASSERT_EQ(bands.size(), c.bands) << c.page_size;
        uint32_t next = 0;
        for (const auto& [first, end] : bands) {
            // next is where the previous band ended, so a gap or an overlap fails at the band that
            // causes it.
            EXPECT_EQ(first, next) << c.page_size;
            // An empty band is allowed.
            EXPECT_LE(first, end);
            if (c.rows_per_band != 0) {
                EXPECT_EQ(end - first, c.rows_per_band) << c.page_size;
            }
            next = std::max(next, end);
        }
        // The bands must also reach the end, or the last block rows of the page would stay
        // uncompressed.
        EXPECT_EQ(next, c.page_size / 4) << c.page_size;
    }
}

// A smooth HDR value of texel (x, y), channel c and page `layer`: a brightness from about 1/4 to 16 times
// a tint that drifts slowly between the channels, as in photographs. The top left 8 x 8 texels are nearly
// flat (steps of about one half unit), which the finest of the encoder's modes takes; the 8 x 8 beside them
// hold blocks of a red ramp beside a blue one, which no one line fits, and the next 8 x 8 the same further
// apart.
float smoothValue(uint32_t x, uint32_t y, uint32_t c, uint32_t layer) {
    if (x < 8 && y < 8) return 2.0f + float((x + y + c) % 3) * 0.002f;
    // Relies on the test before it, so x runs from 8 to 15 here. In each block the two left
    // columns ramp in red and the two right ones in blue, down the rows: row 3 reaches 1.3 while
    // the other channels stay at 1.
    if (x < 16 && y < 8) return c == (x % 4 < 2 ? 0u : 2u) ? 1.0f + 0.1f * float(y % 4) : 1.0f;
    if (x < 24 && y < 8) return c == (x % 4 < 2 ? 0u : 2u) ? 1.0f + 0.3f * float(y % 4) : 0.5f;
    // On layer 0 the exponent runs from -2 to 4, hence 1/4 to 16. Each further layer is brighter
    // by the square root of 2, so reading the wrong layer shows.
    const float brightness =
        std::exp2(3.0f * std::sin(float(x) / 13.0f) * std::cos(float(y) / 19.0f) + 1.0f + 0.5f * float(layer));
    // The tint stays between 0.7 and 1.3, which keeps the values positive: the unsigned format
    // needs that, and the merge test divides by one of them.
    return brightness *
           (1.0f + 0.3f * std::sin(float(x) / 40.0f + 2.0f * float(c)) * std::cos(float(y) / 50.0f + float(c)));
}

// The ratio of the reference's peak to the mean squared error, in decibels. With a peak of 16, 40
// dB allows a mean squared error of 0.0256, a typical error of 0.16 or one hundredth of the peak.
// Equal inputs give infinity in place of a division by zero. Both vectors must have the same
// length and not be empty.
double psnr(const std::vector<float>& reference, const std::vector<float>& decoded) {
    double peak = 0.0, squared = 0.0;
    for (size_t i = 0; i < reference.size(); ++i) {
        peak = std::max(peak, double(reference[i]));
        squared += (double(reference[i]) - double(decoded[i])) * (double(reference[i]) - double(decoded[i]));
    }
    const double mse = squared / double(reference.size());
    return mse == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(peak * peak / mse);
}

TEST(TextureCompression, EncoderKeepsSmoothAndFlatBlocks) {
    const uint32_t page = 32;
    std::vector<float> values(size_t(4) * page * page);
    for (uint32_t y = 0; y < page; ++y)
        for (uint32_t x = 0; x < page; ++x)
            for (uint32_t c = 0; c < 4; ++c) values[(y * page + x) * 4 + c] = c < 3 ? smoothValue(x, y, c, 0) : 0;
    const auto sub_pages = tvk::repackFloatPage(values.data(), page, page, 3);
    const std::vector<uint8_t> blocks = tvk::compressSubPage(sub_pages[0], page);
    // A block of 16 bytes covers 16 texels, so the compressed size equals the number of texels:
    // 1024 for this page.
    ASSERT_EQ(blocks.size(), size_t(page) * page);
    std::vector<float> reference, decoded;
    for (uint32_t by = 0; by < page / 4; ++by)
        for (uint32_t bx = 0; bx < page / 4; ++bx) {
            uint16_t texels[16][3];
            // Blocks are stored row by row, 8 to a row here, so the one at (bx, by) starts at byte
            // (by * 8 + bx) * 16.
            ASSERT_TRUE(tvk::bc6h::decodeBlock(blocks.data() + (by * (page / 4) + bx) * 16, texels));
            for (uint32_t t = 0; t < 16; ++t)
                for (uint32_t c = 0; c < 3; ++c) {
                    // The reference is rounded to half as well, so the score shows the loss of the
                    // block encoder and not that of the conversion before it.
                    reference.push_back(halfToFloat(floatToHalf(smoothValue(bx * 4 + t % 4, by * 4 + t / 4, c, 0))));
                    decoded.push_back(halfToFloat(texels[t][c]));
                }
        }
    EXPECT_GT(psnr(reference, decoded), 40.0);

    // A red ramp beside a blue one, both from white, lies on no one line: the two regions keep both; the
    // coarser two-region mode takes them when they lie further apart.
    for (const auto& [low, step, mode, bound] :
         std::vector<std::tuple<float, float, int, double>>{{1.0f, 0.1f, 0, 40.0}, {0.5f, 0.3f, 1, 30.0}}) {
        // The encoder takes four halves per texel and the decoder returns three; the fourth is
        // filled here but not compared.
        uint16_t texels[16][4];
        std::vector<float> ramp_reference, ramp_decoded;
        for (int t = 0; t < 16; ++t)
            for (int c = 0; c < 4; ++c)
                texels[t][c] = floatToHalf(c == (t % 4 < 2 ? 0 : 2) ? 1.0f + step * float(t / 4) : low);
        uint8_t block[16];
        tvk::bc6h::encodeBlock(texels, block);
        // The mode is in the lowest bits of a block. Codes 0 and 1 are the two that take just two
        // bits, so the mask is enough for both.
        EXPECT_EQ(block[0] & 0x3, mode);
        uint16_t out[16][3];
        ASSERT_TRUE(tvk::bc6h::decodeBlock(block, out));
        for (int t = 0; t < 16; ++t)
            for (int c = 0; c < 3; ++c) {
                ramp_reference.push_back(halfToFloat(texels[t][c]));
                ramp_decoded.push_back(halfToFloat(out[t][c]));
            }
        // The wider ramp has the lower bound of 30 dB because the mode expected for it stores its
        // colours less finely.
        EXPECT_GT(psnr(ramp_reference, ramp_decoded), bound) << low;
    }

    // A flat block comes back exactly; values the unsigned format cannot hold come back as 0 or the largest half.
    struct Flat {
        float value;
        float expected;
    };
    // The negative value and the NaN must become 0, and infinity must become 65504, the largest
    // finite half. The other values are exact halves and must survive unchanged.
    for (const Flat& f : std::vector<Flat>{{1.0f, 1.0f},
                                           {0.0f, 0.0f},
                                           {-3.0f, 0.0f},
                                           {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                                           {std::numeric_limits<float>::infinity(), 65504.0f},
                                           {1000.0f, 1000.0f}}) {
        uint16_t texels[16][4];
        for (auto& texel : texels) texel[0] = texel[1] = texel[2] = texel[3] = floatToHalf(f.value);
        uint8_t block[16];
        tvk::bc6h::encodeBlock(texels, block);
        uint16_t out[16][3];
        ASSERT_TRUE(tvk::bc6h::decodeBlock(block, out));
        // One texel and one channel are enough, since all sixteen texels were given the same value
        // in all channels.
        EXPECT_EQ(halfToFloat(out[5][1]), f.expected) << f.value;
    }
}

// Pages on the device: the source in GENERAL as the blending stages leave it, BC6H images to compress into,
// and a kernel that fetches one layer of a sampled image back into a buffer.
class TvkTextureCompressionTest : public TvkContextTest {
protected:
    // A multiple of 4 for the blocks; its square is also a multiple of 64, which the dispatch in
    // fetch() relies on.
    static constexpr uint32_t kPage = 64;
    // Two layers with different brightness, so a mix-up of layers lowers the score.
    static constexpr uint32_t kLayers = 2;
    // The memory layout must match the push constants of the fetch_layer shader: three 32-bit
    // integers in a row.
    struct FetchPush {
        int32_t width, height, layer;
    };

    // Puts the test's own shader under the path that fetch() asks for.
    void configure() override { overrideShader(dir_, "fetch_layer_comp.spv", "fetch_layer.comp.spv"); }
    void TearDown() override {
        // Views and samplers are raw handles and have to be destroyed by hand. All this happens
        // before the base class's TearDown, while device() can still be used.
        for (VkSampler sampler : samplers_) VKF.vkDestroySampler(device(), sampler, nullptr);
        for (VkImageView view : views_) VKF.vkDestroyImageView(device(), view, nullptr);
        images_.clear();
        // The environment outlives the test, so the variable would otherwise affect later tests in
        // the same process.
        unsetenv("VK_SHADER_OVERRIDE");
        TvkContextTest::TearDown();
    }

    // images_ owns the image; the returned handle is valid until TearDown clears that list.
    VkImage makeImage(VkFormat format, VkImageUsageFlags usage) {
        images_.push_back(std::make_unique<TestImage>(device().allocator(), format, kPage, kPage, kLayers, usage));
        return images_.back()->handle();
    }

    // A float32 RGBA source of `channels` channels in GENERAL, filled with smoothValue (unused values 9).
    tvk::TexturePageImages makeSource(uint32_t channels) {
        // The format has four floats per texel even for three channels; the channel count only
        // says how many of them matter.
        const VkImage image =
            makeImage(VK_FORMAT_R32G32B32A32_SFLOAT, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                         VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        fillSmooth(image, channels);
        return {{image}, kPage, kPage, kLayers, channels, DT_FLOAT32};
    }

    // Writes smoothValue into every layer of a four-value float image and leaves it in GENERAL.
    void fillSmooth(VkImage image, uint32_t channels) {
        // Indexed by layer first and image second, with one image here, so each layer has a list
        // of one buffer. A buffer holds 64 x 64 texels of 16 bytes, 65536 bytes.
        std::vector<std::vector<std::shared_ptr<tvk::HostBuffer>>> staging;
        for (uint32_t layer = 0; layer < kLayers; ++layer) {
            std::vector<float> values(size_t(4) * kPage * kPage);
            for (uint32_t y = 0; y < kPage; ++y)
                for (uint32_t x = 0; x < kPage; ++x)
                    for (uint32_t c = 0; c < 4; ++c)
                        values[(y * kPage + x) * 4 + c] = c < channels ? smoothValue(x, y, c, layer) : 9.0f;
            auto buffer =
                std::make_shared<tvk::HostBuffer>(context_, values.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
            buffer->write(values.data(), values.size() * 4);
            staging.push_back({buffer});
        }
        const tvk::TexturePageImages target{{image}, kPage, kPage, kLayers, channels, DT_FLOAT32};
        // The upload leaves it readable by shaders; the test then moves it to its resting layout.
        tvk::copyHostToLayers(context_, staging, target);
        oneOff([&](VkCommandBuffer commands) {
            VkImageMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            // Must name the layout the upload really left the image in. VK_IMAGE_LAYOUT_UNDEFINED
            // would allow the driver to discard the texels just written.
            barrier.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
            barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.image = image;
            // One mip level and both layers; a layer left out would keep its old layout.
            barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, kLayers};
            VKF.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                     0, 0, nullptr, 0, nullptr, 1, &barrier);
        });
    }

    // BC6H stores three channels, so the number of images is the channel count divided by 3 and
    // rounded up: 3 channels need one image, 4 need two.
    tvk::TexturePageImages makeCompressed(uint32_t channels) {
        tvk::TexturePageImages pages{{}, kPage, kPage, kLayers, channels, DT_FLOAT16};
        for (uint32_t i = 0; i < (channels + 2) / 3; ++i)
            pages.images.push_back(
                makeImage(VK_FORMAT_BC6H_UFLOAT_BLOCK, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));
        return pages;
    }

    // Records the callback's commands into a fresh buffer, submits it and waits. The wait is
    // needed: Vulkan forbids freeing a command buffer that is still pending.
    template <class Record>
    void oneOff(Record&& record) {
        VkCommandBuffer commands = device().allocateCommandBuffer();
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        VK_CHECK(VKF.vkBeginCommandBuffer(commands, &begin));
        record(commands);
        VK_CHECK(VKF.vkEndCommandBuffer(commands));
        device()
            .queue(tvk::Queue::Type::General)
            .submitAndWait(tvk::SubmitBatch(commands, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
        device().freeCommandBuffer(commands);
    }

    // RGBA of every texel of one layer of a BC6H image, as the driver's decoder gives them.
    std::vector<float> fetch(VkImage image, uint32_t layer) {
        VkImageViewCreateInfo view_info{};
        view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view_info.image = image;
        // The view spans all layers, and the shader picks one by the push constant. The view's
        // type must match the array sampler in the shader.
        view_info.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        view_info.format = VK_FORMAT_BC6H_UFLOAT_BLOCK;
        view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, kLayers};
        VkImageView view = VK_NULL_HANDLE;
        VK_CHECK(VKF.vkCreateImageView(device(), &view_info, nullptr, &view));
        // Handed to TearDown at once, so leaving the function early further down does not leak it.
        views_.push_back(view);
        VkSamplerCreateInfo sampler_info{};
        sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        // Nearest filtering returns texels as decoded; a linear filter could blend neighbours and
        // spoil the bit-for-bit comparison.
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_NEAREST;
        VkSampler sampler = VK_NULL_HANDLE;
        VK_CHECK(VKF.vkCreateSampler(device(), &sampler_info, nullptr, &sampler));
        samplers_.push_back(sampler);

        tvk::CommonComputeKernel<FetchPush> kernel(
            context_, "fetch_layer.comp.spv",
            {tvk::DescriptorBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_SHADER_STAGE_COMPUTE_BIT),
             tvk::DescriptorBinding(1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_SHADER_STAGE_COMPUTE_BIT)},
            {64, 1}, tvk::Queue::Type::Compute);
        // 16 bytes per texel, for the four floats that the shader writes.
        auto output = std::make_shared<tvk::HostBuffer>(context_, uint64_t(16) * kPage * kPage,
                                                        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        // The layout given here must be the one the compression left the image in, because fetch()
        // itself makes no transition.
        kernel.descriptors_->updateCombinedImageSampler(0, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, sampler);
        kernel.descriptors_->updateBuffers(1, {output});
        const FetchPush push{int32_t(kPage), int32_t(kPage), int32_t(layer)};
        // 4096 texels at 64 per group make 64 groups. The division rounds down, so a page whose
        // texel count is no multiple of 64 would lose its last texels.
        kernel.recordCommandBuffer(&push, kPage * kPage / 64, 1);
        device()
            .queue(tvk::Queue::Type::Compute)
            .submitAndWait(tvk::SubmitBatch(kernel.command_buffer_, tvk::WaitList(), VkSemaphore(VK_NULL_HANDLE)));
        std::vector<float> texels(size_t(4) * kPage * kPage);
        // Read after submitAndWait has returned, when the shader's writes are done.
        output->read(texels.data(), texels.size() * 4);
        return texels;
    }

    testing_support::TempDir dir_;
    // These own their images, whereas the views and samplers below are bare handles that TearDown
    // destroys.
    std::vector<std::unique_ptr<TestImage>> images_;
    std::vector<VkImageView> views_;
    std::vector<VkSampler> samplers_;
};

TEST_F(TvkTextureCompressionTest, PagesSampledBackByTheDriverKeepTheirValues) {
    // Three channels fill one compressed image; four also exercise the second image.
    for (uint32_t channels : {3u, 4u}) {
        const tvk::TexturePageImages source = makeSource(channels);
        const tvk::TexturePageImages compressed = makeCompressed(channels);
        testing::internal::CaptureStdout();
        tvk::compressTexturePages(context_, source, compressed);
        // The source is back in GENERAL: a second round starts from there without a validation report.
        tvk::compressTexturePages(context_, source, compressed);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Just the start is compared, because the measured time follows it.
        EXPECT_EQ(printed.rfind("Compressed texture pages. (in ", 0), 0u) << printed;

        // The encoder's own decoder and the driver's agree bit for bit.
        const tvk::PageData pages = [&] {
            // The same source goes through the host's path: download, then compress in place. The
            // result is indexed by layer and then by image, and holds the bytes that the device's
            // images should contain.
            tvk::PageData data = tvk::downloadPages(context_, source);
            tvk::compressPageData(data, kPage);
            return data;
        }();
        // Every mode the encoder writes is among the blocks the driver decodes.
        std::set<int> modes;
        for (size_t block = 0; block < pages[0][0].size(); block += 16) {
            const int code = pages[0][0][block];
            // Codes 0 and 1 take two bits and the others five. A first byte of 0x63 ends in binary
            // 11, so five bits are read, giving mode 0x03.
            modes.insert((code & 0x3) < 2 ? code & 0x3 : code & 0x1F);
        }
        // Looks at the first image of layer 0 alone. The special corner blocks of smoothValue are
        // there to bring out the rarer modes, so changing that function can break this line.
        EXPECT_EQ(modes, (std::set<int>{0x00, 0x01, 0x03, 0x07, 0x0B, 0x0F}));
        for (uint32_t layer = 0; layer < kLayers; ++layer) {
            const std::vector<float> first = fetch(compressed.images[0], layer);
            std::vector<float> reference, decoded;
            for (uint32_t t = 0; t < kPage * kPage; ++t) {
                const uint32_t x = t % kPage, y = t / kPage;
                for (uint32_t c = 0; c < 3; ++c) {
                    reference.push_back(halfToFloat(floatToHalf(smoothValue(x, y, c, layer))));
                    decoded.push_back(first[4 * t + c]);
                }
                // For x = 9 and y = 5 this is block row 1, column 2, and with 16 blocks to a row
                // index 18. Inside the block the texel is (5 % 4) * 4 + 9 % 4 = 5.
                const uint32_t block = (y / 4) * (kPage / 4) + x / 4;
                uint16_t texels[16][3];
                ASSERT_TRUE(tvk::bc6h::decodeBlock(pages[layer][0].data() + 16 * block, texels));
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_EQ(halfToFloat(texels[(y % 4) * 4 + x % 4][c]), first[4 * t + c])
                        << channels << " " << layer << " " << x << " " << y << " " << c;
            }
            // Scored per layer, so a good layer cannot make up for a bad one.
            EXPECT_GT(psnr(reference, decoded), 40.0) << channels << " " << layer;
            if (channels == 4) {
                // Channel 4 in the red of the second image, green and blue zero.
                const std::vector<float> second = fetch(compressed.images[1], layer);
                std::vector<float> fourth, fetched;
                for (uint32_t t = 0; t < kPage * kPage; ++t) {
                    fourth.push_back(halfToFloat(floatToHalf(smoothValue(t % kPage, t / kPage, 3, layer))));
                    // The fetch returns four values per texel, and the fourth channel was stored
                    // as red, the first of them.
                    fetched.push_back(second[4 * t]);
                    ASSERT_EQ(second[4 * t + 1], 0.0f);
                    ASSERT_EQ(second[4 * t + 2], 0.0f);
                }
                EXPECT_GT(psnr(fourth, fetched), 40.0) << layer;
            }
        }
    }
}

TEST_F(TvkTextureCompressionTest, MismatchedChannelsAreRefusedBeforeDeviceWork) {
    const tvk::TexturePageImages compressed = makeCompressed(4);
    // The source has a null image handle, so the channel check has to come before the image is
    // used.
    tvk::TexturePageImages source{{VK_NULL_HANDLE}, kPage, kPage, kLayers, 3, DT_FLOAT32};
    for (uint32_t channels : {3u, 0u}) {
        source.channels = channels;
        tvk::TexturePageImages destination = compressed;
        // Two cases end in the same message: 3 channels against 4, and 0 against 0, where the
        // counts agree but there is nothing to compress.
        destination.channels = channels == 0 ? 0 : 4;
        try {
            tvk::compressTexturePages(context_, source, destination);
            FAIL() << channels;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Compression failed: number of channels does not match.");
        }
    }
}

// The blending stages' attachments, as the broker makes them: the pages of a four-channel attachment go
// into its compressed counterpart.
TEST_F(TvkTextureCompressionTest, CompressesBrokerAttachments) {
    // Images are first requested and then created together by allocate(). Both attachments must
    // therefore be requested before that call, and their handles read after it.
    tvk::MemoryBroker broker(context_, nullptr);
    const auto request = [&](bool compressed) {
        std::vector<uint64_t> ids;
        for (const auto& r : tvk::MutichannelColorAttachment::imageRequests(4, tvk::ResourceLifetime::Persistent, kPage,
                                                                            kPage, 0, kLayers, DT_FLOAT32, compressed))
            ids.push_back(broker.requestImage(r));
        return std::make_shared<tvk::MutichannelColorAttachment>(ids, &broker, DT_FLOAT32, 4, compressed);
    };
    auto source = request(false);
    auto compressed = request(true);
    broker.allocate();
    fillSmooth(source->images()[0]->imageHandle(), 4);
    // Captured to keep the progress line out of the test's output; its text is checked in an
    // earlier test.
    testing::internal::CaptureStdout();
    tvk::compressTexturePages(context_, source, compressed);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(compressed->images().size(), 2u);
    // The second image at layer 1 is read, so both the split of the fourth channel and the
    // handling of later layers have to work.
    const std::vector<float> fourth = fetch(compressed->images()[1]->imageHandle(), 1);
    std::vector<float> reference, decoded;
    for (uint32_t t = 0; t < kPage * kPage; ++t) {
        reference.push_back(halfToFloat(floatToHalf(smoothValue(t % kPage, t / kPage, 3, 1))));
        decoded.push_back(fourth[4 * t]);
    }
    EXPECT_GT(psnr(reference, decoded), 40.0);

    // This attachment has no images at all, so the refusal must rest on the channel counts alone.
    auto three =
        std::make_shared<tvk::MutichannelColorAttachment>(std::vector<uint64_t>{}, &broker, DT_FLOAT32, 3, false);
    try {
        tvk::compressTexturePages(context_, three, compressed);
        FAIL() << "3 and 4 channels were compressed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Compression failed: number of channels does not match.");
    }
}

// The merge reads its page of the GPU accumulation back: colour sums over weight into the float page.
TEST_F(TvkTextureCompressionTest, MergesAPageOfTheAccumulation) {
    tvk::MemoryBroker broker(context_, nullptr);
    // Three channels are requested, but the image has a fourth value per texel, which holds the
    // weight.
    std::vector<uint64_t> ids;
    for (const auto& r : tvk::MutichannelColorAttachment::imageRequests(3, tvk::ResourceLifetime::Persistent, kPage,
                                                                        kPage, 0, kLayers, DT_FLOAT32, false))
        ids.push_back(broker.requestImage(r));
    tvk::MutichannelColorAttachment accumulation(ids, &broker, DT_FLOAT32, 3, false);
    broker.allocate();
    // Colour sums smoothValue(c) in channels 0..2 and, as weight, smoothValue(3).
    fillSmooth(accumulation.images()[0]->imageHandle(), 4);
    // The old layout is GENERAL because fillSmooth leaves the image there; the merge then receives
    // the accumulation in the attachment layout.
    accumulation.transitionLayout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ChannelLayout layout;
    layout.count = 3;
    any_image page(kPage, kPage, 3, DT_FLOAT32);
    // Page and mask start at zero, so the coverage counted below can come from the accumulation
    // alone.
    std::memset(page.data, 0, size_t(kPage) * kPage * 3 * 4);
    any_image mask(kPage, kPage, 1, DT_UINT8);
    std::memset(mask.data, 0, size_t(kPage) * kPage);
    testing::internal::CaptureStdout();
    const tvk::MergeStatistics stats = tvk::mergeAtlasPage(page, mask, 1, layout, accumulation, kPage, kLayers);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Merged atlas: 100% with ", 0), 0u);
    // smoothValue is positive for the weight everywhere, so all 4096 texels count as covered and
    // the printed share is 100%.
    EXPECT_EQ(stats.covered, uint64_t(kPage) * kPage);
    const float* values = static_cast<const float*>(page.data);
    // 97 is no multiple of the width, so the samples move through the columns: the second one, t =
    // 97, is at x = 33, y = 1.
    for (uint32_t t = 0; t < kPage * kPage; t += 97)
        for (uint32_t c = 0; c < 3; ++c)
            EXPECT_FLOAT_EQ(values[3 * t + c],
                            smoothValue(t % kPage, t / kPage, c, 1) / smoothValue(t % kPage, t / kPage, 3, 1))
                << t << " " << c;
    // With two layers the valid page numbers are 0 and 1, so 2 is the first that must be refused.
    EXPECT_THROW(tvk::mergeAtlasPage(page, mask, 2, layout, accumulation, kPage, kLayers), assertion_error);
}

}  // namespace
