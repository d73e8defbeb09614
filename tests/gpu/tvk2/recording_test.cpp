/*
 * Checks the exact commands that mipmap generation and access tracking record, without a Vulkan
 * device. The code under test writes to a CommandRecorder, and the one here stores each call in a
 * list. The tests then read the lists: one follows the blits down a mip chain, the other runs a
 * series of launches that share one map of last accesses and looks at the barriers each of them
 * adds.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "gpu/tvk2_commands.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_launch.h"

namespace {

// A command buffer that keeps what is recorded into it, for checks without a device.
class RecordingCommandBuffer final : public tvk2::CommandRecorder {
public:
    // Holds the arguments of one pipelineBarrier call. The lists are copies, so they stay valid
    // after the caller's own are gone.
    struct Barrier {
        vk::PipelineStageFlags sources, destinations;
        std::vector<vk::MemoryBarrier> memory;
        std::vector<vk::BufferMemoryBarrier> buffers;
        std::vector<vk::ImageMemoryBarrier> images;
    };
    struct Blit {
        vk::Image source, destination;
        vk::ImageLayout source_layout, destination_layout;
        vk::ImageBlit region;
        vk::Filter filter;
    };

    void pipelineBarrier(vk::PipelineStageFlags sources, vk::PipelineStageFlags destinations,
                         const std::vector<vk::MemoryBarrier>& memory,
                         const std::vector<vk::BufferMemoryBarrier>& buffers,
                         const std::vector<vk::ImageMemoryBarrier>& images) override {
        barriers.push_back({sources, destinations, memory, buffers, images});
    }
    void blitImage(vk::Image source, vk::ImageLayout sourceLayout, vk::Image destination,
                   vk::ImageLayout destinationLayout, const vk::ImageBlit& region, vk::Filter filter) override {
        // The fields are filled by position, and Blit puts both images before both layouts, unlike
        // the parameters. A swap here would go into the wrong field or fail to compile.
        blits.push_back({source, destination, sourceLayout, destinationLayout, region, filter});
    }

    std::vector<Barrier> barriers;
    std::vector<Blit> blits;
};

TEST(Tvk2Recording, MipChainBlitsHalveEachLevelDownToOnePixel) {
    RecordingCommandBuffer commands;
    // An invented handle is enough, because it is only stored and compared and never reaches a
    // driver.
    const VkImage image = reinterpret_cast<VkImage>(uint64_t(0x5150));
    // The level passed in is the one written, and the blit reads the level above it. The chain
    // therefore starts at 1, and four levels need three blits.
    for (uint32_t level = 1; level < 4; ++level)
        tvk2::ComputeEngine::recordMipmapBlit(commands, image, 5, 3, 2, level);
    ASSERT_EQ(commands.blits.size(), 3u);
    // (source width, height) -> (destination width, height), level by level.
    const int32_t expected[3][4] = {{5, 3, 2, 1}, {2, 1, 1, 1}, {1, 1, 1, 1}};
    for (uint32_t i = 0; i < 3; ++i) {
        const auto& blit = commands.blits[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(blit.source, vk::Image(image));
        EXPECT_EQ(blit.destination, vk::Image(image));
        EXPECT_EQ(blit.source_layout, vk::ImageLayout::eGeneral);
        EXPECT_EQ(blit.destination_layout, vk::ImageLayout::eGeneral);
        EXPECT_EQ(blit.filter, vk::Filter::eLinear);
        const auto& r = blit.region;
        // The arguments are aspect, mip level, first layer and layer count, so one blit covers
        // both layers.
        EXPECT_EQ(r.srcSubresource, vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, i, 0, 2));
        EXPECT_EQ(r.dstSubresource, vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, i + 1, 0, 2));
        EXPECT_EQ(r.srcOffsets[0], vk::Offset3D(0, 0, 0));
        // The second offset is the corner just past the region, so it equals the level's size,
        // with a depth of 1 for a 2D image.
        EXPECT_EQ(r.srcOffsets[1], vk::Offset3D(expected[i][0], expected[i][1], 1));
        EXPECT_EQ(r.dstOffsets[0], vk::Offset3D(0, 0, 0));
        EXPECT_EQ(r.dstOffsets[1], vk::Offset3D(expected[i][2], expected[i][3], 1));
    }
    // recordMipmapBlit adds no barrier of its own. Each level reads what the previous blit wrote,
    // so the code that records the chain has to put the synchronisation between them.
    EXPECT_TRUE(commands.barriers.empty());
}

// The aspect is a Vulkan bit mask in which 1 means colour and 2 means depth. It matters only for
// images.
tvk2::ResourceAccess access(uint64_t handle, bool writes, bool image = false, uint32_t aspect = 1) {
    tvk2::ResourceAccess a;
    a.handle = handle;
    a.writes = writes;
    a.is_image = image;
    a.aspect_mask = aspect;
    a.access_mask = writes ? VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
    return a;
}

// Launches one after another on one scheduler's access states: what each records before its own commands.
TEST(Tvk2Recording, BarriersAreRecordedOnlyForHazardsInOneCommand) {
    std::map<uint64_t, tvk2::ResourceAccess> last;
    // Each launch gets a new recorder but shares the map of last accesses, so the returned
    // barriers are its own while the hazards reach back to earlier launches.
    auto launch = [&](const std::vector<tvk2::ResourceAccess>& accesses) {
        RecordingCommandBuffer commands;
        tvk2::recordAccessBarriers(commands, last, accesses);
        EXPECT_TRUE(commands.blits.empty());
        return commands.barriers;
    };
    EXPECT_TRUE(launch({}).empty());
    EXPECT_TRUE(launch({access(1, true), access(2, false), access(3, true, true, 2)}).empty());  // first uses
    EXPECT_TRUE(launch({access(2, false)}).empty());  // read after read

    // Read after write of buffer 1, write after read of buffer 2, read after write of depth image 3: one
    // command between all stages, buffers before images.
    const auto hazards = launch({access(1, false), access(2, true), access(3, false, true, 2)});
    ASSERT_EQ(hazards.size(), 1u);
    const auto& b = hazards[0];
    EXPECT_EQ(b.sources, vk::PipelineStageFlags(vk::PipelineStageFlagBits::eAllCommands));
    EXPECT_EQ(b.destinations, vk::PipelineStageFlags(vk::PipelineStageFlagBits::eAllCommands));
    EXPECT_TRUE(b.memory.empty());
    ASSERT_EQ(b.buffers.size(), 2u);
    EXPECT_EQ(b.buffers[0].buffer, vk::Buffer(reinterpret_cast<VkBuffer>(uint64_t(1))));
    EXPECT_EQ(b.buffers[0].srcAccessMask, vk::AccessFlags(vk::AccessFlagBits::eShaderWrite));
    EXPECT_EQ(b.buffers[0].dstAccessMask, vk::AccessFlags(vk::AccessFlagBits::eShaderRead));
    EXPECT_EQ(b.buffers[1].srcAccessMask, vk::AccessFlags(vk::AccessFlagBits::eShaderRead));
    EXPECT_EQ(b.buffers[1].dstAccessMask, vk::AccessFlags(vk::AccessFlagBits::eShaderWrite));
    // Each barrier covers the whole buffer and leaves it with the same queue family.
    for (const auto& buffer : b.buffers) {
        EXPECT_EQ(buffer.offset, 0u);
        EXPECT_EQ(buffer.size, VK_WHOLE_SIZE);
        EXPECT_EQ(buffer.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(buffer.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    }
    ASSERT_EQ(b.images.size(), 1u);
    const auto& image = b.images[0];
    EXPECT_EQ(image.image, vk::Image(reinterpret_cast<VkImage>(uint64_t(3))));
    // Old and new layout are the same, so the barrier only orders the accesses and the image keeps
    // its contents.
    EXPECT_EQ(image.oldLayout, vk::ImageLayout::eGeneral);
    EXPECT_EQ(image.newLayout, vk::ImageLayout::eGeneral);
    // The range covers all mip levels and layers, because accesses are tracked for an image as a
    // whole. The depth aspect comes from the mask of 2 passed to access.
    EXPECT_EQ(image.subresourceRange, vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eDepth, 0,
                                                                VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS));

    // A buffer a launch both writes and reads counts as written: the next read still waits for it.
    EXPECT_EQ(launch({access(4, false)}).size(), 0u);
    // Buffer 4 is listed twice but gets one barrier, caused by its write after the read in the
    // launch before. The two accesses within this launch need none between them.
    const auto both = launch({access(4, true), access(4, false)});
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].buffers.size(), 1u);
    const auto after = launch({access(4, false)});
    ASSERT_EQ(after.size(), 1u);
    // The source mask joins the write and the read of the previous launch. If the read listed last
    // had replaced the write, this read would look like a read after a read and get no barrier.
    EXPECT_EQ(after[0].buffers[0].srcAccessMask, vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eShaderRead);
}

}  // namespace
