#pragma once

// The few commands that the engine's own recording code issues (barriers between launches, the blits of a
// mip chain), behind a small interface: the engine records into a Vulkan command buffer, and tests record
// into a list they can read back without a device.

#include <vector>

#include "gpu/tvk2_vulkan.h"

namespace tvk2 {

class CommandRecorder {
public:
    virtual ~CommandRecorder() = default;
    virtual void pipelineBarrier(vk::PipelineStageFlags sources, vk::PipelineStageFlags destinations,
                                 const std::vector<vk::MemoryBarrier>& memory,
                                 const std::vector<vk::BufferMemoryBarrier>& buffers,
                                 const std::vector<vk::ImageMemoryBarrier>& images) = 0;
    virtual void blitImage(vk::Image source, vk::ImageLayout sourceLayout, vk::Image destination,
                           vk::ImageLayout destinationLayout, const vk::ImageBlit& region, vk::Filter filter) = 0;
};

// Records into a command buffer in the recording state.
class CommandBufferRecorder final : public CommandRecorder {
public:
    explicit CommandBufferRecorder(const vk::raii::CommandBuffer& commands) : commands_(commands) {}

    void pipelineBarrier(vk::PipelineStageFlags sources, vk::PipelineStageFlags destinations,
                         const std::vector<vk::MemoryBarrier>& memory,
                         const std::vector<vk::BufferMemoryBarrier>& buffers,
                         const std::vector<vk::ImageMemoryBarrier>& images) override {
        commands_.pipelineBarrier(sources, destinations, {}, memory, buffers, images);
    }
    void blitImage(vk::Image source, vk::ImageLayout sourceLayout, vk::Image destination,
                   vk::ImageLayout destinationLayout, const vk::ImageBlit& region, vk::Filter filter) override {
        commands_.blitImage(source, sourceLayout, destination, destinationLayout, region, filter);
    }

private:
    const vk::raii::CommandBuffer& commands_;
};

}  // namespace tvk2
