/*
 * Tests ImageSheet, a GPU image with optional mip levels that can be filled from a host buffer and
 * resized within its original extent. The usual path is to write texels to a host buffer, call
 * upload, and pass the returned semaphore to readLevels, which copies all levels back for
 * comparison. The compute-built pyramid is checked by a numpy script run as a separate process,
 * and the other tests use constant images whose levels are known beforehand. The remaining tests
 * cover the tracked layout state, the refusals and the size arithmetic.
 */
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/image_buffer.h"
#include "gpu/tvk/image_sheet.h"
#include "support/test_support.h"
#include "tvk_fixture.h"

namespace {

using tvk::core::ImageDescription;
using tvk::core::ImageSheet;

// The mip step written out in numpy: five weights at half-texel offsets of the destination grid, each sample
// bilinear with the source clamped at its edges. Each GPU level is compared with the step applied to the GPU's
// level above it, so that errors do not add up along the chain.
const char* const kPyramidCheck = R"(
import sys
import numpy as np

W = np.array([0.08839862, 0.24217239, 0.33885798, 0.24217239, 0.08839862])

def bilinear(src, px, py):
    h, w = src.shape
    x = px - 0.5
    y = py - 0.5
    x0 = np.floor(x)
    y0 = np.floor(y)
    fx = x - x0
    fy = y - y0
    x0 = x0.astype(int)
    y0 = y0.astype(int)
    def at(yy, xx):
        return src[np.clip(yy, 0, h - 1), np.clip(xx, 0, w - 1)]
    return ((1 - fy) * ((1 - fx) * at(y0, x0) + fx * at(y0, x0 + 1)) +
            fy * ((1 - fx) * at(y0 + 1, x0) + fx * at(y0 + 1, x0 + 1)))

def step(src):
    sh, sw = src.shape
    dh, dw = max(sh // 2, 1), max(sw // 2, 1)
    rx, ry = sw / dw, sh / dh
    cx = (np.arange(dw) + 0.5) * rx
    cy = (np.arange(dh) + 0.5) * ry
    out = np.zeros((dh, dw))
    for a in range(5):
        for b in range(5):
            px = (cx + (a - 2) * rx / 2)[None, :]
            py = (cy + (b - 2) * ry / 2)[:, None]
            out += W[a] * W[b] * bilinear(src, px, py)
    return out

folder, width, height, levels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = np.fromfile(folder + '/levels.raw', dtype=np.float32)
shapes = [(height, width)]
for i in range(1, levels):
    h, w = shapes[-1]
    shapes.append((1 if h <= 3 else h // 2, 1 if w <= 3 else w // 2))
offset = 0
images = []
for h, w in shapes:
    images.append(data[offset:offset + h * w].reshape(h, w).astype(np.float64))
    offset += h * w
assert offset == data.size, (offset, data.size)
source = np.fromfile(folder + '/source.raw', dtype=np.float32).reshape(height, width)
worst = float(np.abs(images[0] - source).max())
for i in range(1, levels):
    expected = step(images[i - 1])
    assert expected.shape == images[i].shape, (i, expected.shape, images[i].shape)
    worst = max(worst, float(np.abs(images[i] - expected).max()))
print('levels %d worst %.3g' % (levels, worst))
sys.exit(0 if worst <= 1e-5 else 1)
)";

class TvkImageSheetTest : public TvkContextTest {
protected:
    // Usable as source and destination of transfers, so the same helper serves uploads and
    // readbacks.
    std::unique_ptr<tvk::HostBuffer> hostBuffer(uint64_t bytes) {
        return std::make_unique<tvk::HostBuffer>(context_, bytes,
                                                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    }

    // Every level of a sheet left in TRANSFER_SRC_OPTIMAL, one after the other, tightly packed. The copy
    // waits on the upload's semaphore, so each upload's signal is consumed.
    std::vector<float> readLevels(ImageSheet& sheet, VkSemaphore uploaded) {
        std::vector<VkBufferImageCopy> regions;
        // Starts from the sheet's current size, which after a smaller upload is no longer the size
        // it was made with.
        uint32_t w = sheet.width(), h = sheet.height();
        uint64_t offset = 0;
        for (uint32_t i = 0; i < sheet.levelCount(); ++i) {
            // Row length and image height stay zero, which Vulkan reads as tightly packed.
            VkBufferImageCopy region{};
            region.bufferOffset = offset;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, sheet.layerCount()};
            region.imageExtent = {w, h, 1};
            regions.push_back(region);
            // Layers of one level lie next to each other. For 5 x 3 with two layers the levels
            // start at bytes 0, 120 and 136, and the total is 144. The cast makes the product 64
            // bits wide.
            offset += uint64_t(w) * h * sheet.layerCount() * sizeof(float);
            // The sides must shrink by the sheet's own rule, or the copied extents would not match
            // the levels.
            w = tvk::core::halveSide(w);
            h = tvk::core::halveSide(h);
        }
        auto readback = hostBuffer(offset);
        VkCommandBuffer cmd = device().allocateCommandBuffer();
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        VK_CHECK(VKF.vkBeginCommandBuffer(cmd, &begin));
        VKF.vkCmdCopyImageToBuffer(cmd, sheet.image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback->handle(),
                                   uint32_t(regions.size()), regions.data());
        // Waiting for the submission does not by itself make the copied data visible to the host;
        // this barrier does.
        recordTransferToHostBarrier(cmd);
        VK_CHECK(VKF.vkEndCommandBuffer(cmd));
        // The wait is at the transfer stage, where the copy happens. Because the call blocks until
        // the work is done, the command buffer can be freed and the buffer read right after it.
        device().queue(tvk::Queue::Type::General)
            .submitAndWait(tvk::SubmitBatch(cmd, tvk::WaitList(uploaded, VK_PIPELINE_STAGE_TRANSFER_BIT),
                                            VkSemaphore(VK_NULL_HANDLE)));
        device().freeCommandBuffer(cmd);
        // After the loop `offset` is the size of all levels in bytes.
        std::vector<float> out(offset / sizeof(float));
        readback->read(out.data(), offset);
        return out;
    }

    std::vector<float> randomTexels(size_t count) {
        // The fixed seed makes runs repeatable. The exact values may differ between standard
        // libraries, which does no harm, as the script is given the same texels that were
        // uploaded.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        std::vector<float> texels(count);
        for (float& t : texels) t = value(random);
        return texels;
    }
};

TEST_F(TvkImageSheetTest, PyramidOfA1024By768SheetMatchesNumpy) {
    const uint32_t w = 1024, h = 768;
    ImageSheet sheet(device(), ImageDescription(VK_FORMAT_R32_SFLOAT, w, h, 1, 1, true));
    // 1024 reaches 1 after ten halvings, giving eleven levels and one kernel for each of the ten
    // steps between them.
    ASSERT_EQ(sheet.levelCount(), 11u);
    EXPECT_EQ(sheet.levelViews().size(), 11u);
    EXPECT_EQ(sheet.levelSamplers().size(), 11u);
    EXPECT_EQ(sheet.kernelCount(), 10u);

    const std::vector<float> texels = randomTexels(size_t(w) * h);
    auto source = hostBuffer(texels.size() * sizeof(float));
    source->write(texels.data(), texels.size() * sizeof(float));
    const uint32_t extent[2] = {w, h};
    // The final layout must be TRANSFER_SRC_OPTIMAL, since readLevels copies from that layout
    // without a transition of its own.
    const VkSemaphore uploaded = sheet.upload(*source, extent, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(sheet.layoutRef(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const std::vector<float> levels = readLevels(sheet, uploaded);

    testing_support::TempDir dir;
    // Raw 32 bit floats in native byte order, as the script's np.fromfile calls expect.
    testing_support::writeFileBytes(dir.file("source.raw"),
                                    std::string(reinterpret_cast<const char*>(texels.data()), texels.size() * 4));
    testing_support::writeFileBytes(dir.file("levels.raw"),
                                    std::string(reinterpret_cast<const char*>(levels.data()), levels.size() * 4));
    testing_support::writeFileBytes(dir.file("check.py"), kPyramidCheck);
    // The size and level count are repeated here as text and must follow w, h and the asserted
    // level count. The script exits with 0 only when the largest difference is at most 1e-5, and
    // its printed report becomes the failure message.
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dir.file("check.py") + " " + dir.path() + " 1024 768 11");
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

// A smaller upload re-creates the image on the same memory with the levels of the new size; the layers of
// a sheet are filtered apart.
TEST_F(TvkImageSheetTest, SmallerUploadsAndLayers) {
    // Timed while it is made: the upload is bracketed by two stamps in order.
    tvk::vk_time_kernels = true;
    ImageSheet sheet(device(), ImageDescription(VK_FORMAT_R32_SFLOAT, 100, 60, 1, 2, true));
    EXPECT_EQ(sheet.layerCount(), 2u);
    // 100, 50, 25, 12, 6, 3, 1: the longer side decides the count.
    EXPECT_EQ(sheet.levelCount(), 7u);
    const uint32_t small[2] = {5, 3};
    // Layer 0 holds ones, layer 1 twos: every level of each layer keeps its constant.
    std::vector<float> texels(5 * 3 * 2, 1.0f);
    // Layer 1 begins after the 5 * 3 = 15 texels of layer 0. Different constants would reveal any
    // mixing between the layers.
    std::fill(texels.begin() + 15, texels.end(), 2.0f);
    auto source = hostBuffer(texels.size() * sizeof(float));
    source->write(texels.data(), texels.size() * sizeof(float));
    const VkSemaphore uploaded = sheet.upload(*source, small, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    EXPECT_EQ(sheet.width(), 5u);
    EXPECT_EQ(sheet.height(), 3u);
    ASSERT_EQ(sheet.levelCount(), 3u);  // 5 x 3, 2 x 1, 1 x 1
    EXPECT_EQ(sheet.levelViews().size(), 3u);
    EXPECT_EQ(sheet.kernelCount(), 6u);  // made for the largest size, the rest stay idle
    const std::vector<float> levels = readLevels(sheet, uploaded);
    // Read after readLevels has waited for the GPU, so the stamps are there, and before the switch
    // is cleared, since the time then reads as 0.
    const double ms = sheet.mipmapTime();
    tvk::vk_time_kernels = false;
    EXPECT_EQ(sheet.mipmapTime(), 0.0);
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 10000.0);
    // Level sizes 5 x 3, 2 x 1, 1 x 1, each with its two layers.
    ASSERT_EQ(levels.size(), size_t(2 * (15 + 2 + 1)));
    // Each level takes twice its size because of the two layers: the second starts at 2 * 15 = 30
    // and the third at 30 + 2 * 2 = 34. Within a level, layer 1 follows layer 0 after
    // `sizes[level]` texels.
    const size_t starts[] = {0, 30, 34};
    const size_t sizes[] = {15, 2, 1};
    for (int level = 0; level < 3; ++level)
        for (size_t i = 0; i < sizes[level]; ++i) {
            EXPECT_NEAR(levels[starts[level] + i], 1.0f, 1e-6) << level << " " << i;
            EXPECT_NEAR(levels[starts[level] + sizes[level] + i], 2.0f, 1e-6) << level << " " << i;
        }
}

// The blit chain: level 0 and the tracked state in TRANSFER_SRC_OPTIMAL beforehand, every level afterwards.
TEST_F(TvkImageSheetTest, MipChainByBlits) {
    ImageSheet sheet(device(), ImageDescription(VK_FORMAT_R32_SFLOAT, 8, 6, 1, 1, true));
    // Averaging a constant gives the same constant, so the result does not depend on the filter,
    // and a level the blits missed would still read 0.
    const std::vector<float> texels(8 * 6, 0.75f);
    auto source = hostBuffer(texels.size() * sizeof(float));
    source->write(texels.data(), texels.size() * sizeof(float));
    const uint32_t extent[2] = {8, 6};
    const VkSemaphore uploaded = sheet.upload(*source, extent, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    uint32_t levels = 0;
    tvk::runOneShot(*context_, tvk::Queue::Type::General, [&](VkCommandBuffer cmd) {
        // Zero every level above 0 first, so that only the blits can give them their value.
        VkClearColorValue zero{};
        const VkImageSubresourceRange upper{VK_IMAGE_ASPECT_COLOR_BIT, 1, sheet.levelCount() - 1, 0, 1};
        // Only levels 1 and up change layout. Level 0 keeps its texels and stays in
        // TRANSFER_SRC_OPTIMAL, ready as the first blit source.
        sheet.barrierFromCurrent(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, 1, sheet.levelCount() - 1);
        VKF.vkCmdClearColorImage(cmd, sheet.image(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &upper);
        // Returns the cleared levels to the layout the blit chain requires on entry, and makes the
        // blits wait for the clear.
        sheet.recordBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, 1, sheet.levelCount() - 1);
        levels = sheet.generateMipmapsByBlit(cmd);
    });
    EXPECT_EQ(levels, 4u);  // 8 x 6, 4 x 3, 2 x 1, 1 x 1
    const std::vector<float> read = readLevels(sheet, uploaded);
    ASSERT_EQ(read.size(), size_t(48 + 12 + 2 + 1));
    for (size_t i = 0; i < read.size(); ++i) EXPECT_NEAR(read[i], 0.75f, 1e-6) << i;
}

TEST_F(TvkImageSheetTest, ResizeKeepsOrResetsTheTrackedState) {
    ImageSheet sheet(device(), ImageDescription(VK_FORMAT_R8_UNORM, 64, 32, 1, 1, false));
    // Without mip levels there is a single level and no kernel is made.
    EXPECT_EQ(sheet.levelCount(), 1u);
    EXPECT_EQ(sheet.kernelCount(), 0u);
    sheet.transitionLayout(VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(sheet.layoutRef(), VK_IMAGE_LAYOUT_GENERAL);
    const VkImage before = sheet.image();
    const uint32_t same[2] = {64, 32};
    // Resizing to the current size must do nothing: the same image handle, with its layout still
    // valid.
    sheet.resize(same);
    EXPECT_EQ(sheet.image(), before);
    EXPECT_EQ(sheet.layoutRef(), VK_IMAGE_LAYOUT_GENERAL);
    const uint32_t smaller[2] = {64, 31};
    sheet.resize(smaller);
    // One row less is enough to re-create the image. A new image starts undefined, so keeping the
    // old layout would make the next barrier name a wrong one. The handles are not compared,
    // because a driver may hand out the same value again.
    EXPECT_EQ(sheet.layoutRef(), VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(sheet.access(), 0u);
    EXPECT_EQ(sheet.stage(), VkPipelineStageFlags(VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT));
    EXPECT_EQ(sheet.height(), 31u);
}

TEST_F(TvkImageSheetTest, RefusedInputs) {
    ImageSheet sheet(device(), ImageDescription(VK_FORMAT_R32_SFLOAT, 16, 8, 2, 1, true));
    // The length test counts bytes of 4-byte texels over both layers.
    auto short_buffer = hostBuffer(16 * 8 * 2 * 4 - 1);
    const uint32_t full[2] = {16, 8};
    EXPECT_EQ(errorText([&] { sheet.upload(*short_buffer, full, VK_IMAGE_LAYOUT_GENERAL); }),
              "Assertion Source buffer is too short failed at line 269!");
    // Long enough for the wider image, so the length test passes and the size test is the one that
    // refuses.
    auto buffer = hostBuffer(17 * 8 * 2 * 4);
    const uint32_t wide[2] = {17, 8};
    EXPECT_EQ(errorText([&] { sheet.upload(*buffer, wide, VK_IMAGE_LAYOUT_GENERAL); }),
              "Assertion Source image is too large failed at line 356!");
    // Each side is checked by itself: the width fits and one extra row is still refused.
    const uint32_t tall[2] = {16, 9};
    EXPECT_EQ(errorText([&] { sheet.resize(tall); }), "Assertion Source image is too large failed at line 356!");
    // Nothing changed.
    EXPECT_EQ(sheet.width(), 16u);
    EXPECT_EQ(sheet.layoutRef(), VK_IMAGE_LAYOUT_UNDEFINED);

    // The mip kernels need a shader for the format, and there is none for 16 bit floats. Without
    // mip levels the shader is not looked up, so the same format is accepted next.
    EXPECT_EQ(errorText([&] { ImageSheet(device(), ImageDescription(VK_FORMAT_R16_SFLOAT, 8, 8, 1, 1, true)); }),
              "No such Vulkan shader: pyramid_step.comp16f.spv");
    EXPECT_NO_THROW(ImageSheet(device(), ImageDescription(VK_FORMAT_R16_SFLOAT, 8, 8, 1, 1, false)));
    // One zero side is enough for a refusal.
    EXPECT_EQ(errorText([&] { ImageSheet(device(), ImageDescription(VK_FORMAT_R32_SFLOAT, 0, 8, 1, 1, false)); }),
              "Assertion Image size is not zero failed at line 41!");
}

TEST(ImageSheetSizes, LevelCountsAndHalving) {
    // The count follows the longer side: 1000, 500, 250, 125, 62, 31, 15, 7, 3, 1 makes ten levels
    // for 3 x 1000. An empty size has no levels.
    EXPECT_EQ(tvk::core::mipLevelCount(1024, 768), 11u);
    EXPECT_EQ(tvk::core::mipLevelCount(1, 1), 1u);
    EXPECT_EQ(tvk::core::mipLevelCount(0, 0), 0u);
    EXPECT_EQ(tvk::core::mipLevelCount(3, 1000), 10u);
    // Halving rounds down but stops at 1, so a side that has run out stays 1 while the other goes
    // on shrinking.
    const uint32_t sides[][2] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {7, 3}, {768, 384}};
    for (const auto& s : sides) EXPECT_EQ(tvk::core::halveSide(s[0]), s[1]) << s[0];
}

}  // namespace
