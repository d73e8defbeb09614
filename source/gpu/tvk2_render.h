#pragma once

// Render launches: indexed triangle lists drawn into device images in one render pass, through graphics
// pipelines that the engine's cache builds from the stages and the attachment formats.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "gpu/tvk2_launch.h"

namespace tvk2 {

struct GraphicsPipelineKey {
    std::vector<const SpirvProgram*> programs;
    std::vector<uint32_t> program_tags;  // one per program, all 0xFFFFFFFF
    std::string entry_point = "main";
    std::vector<VkFormat> colour_formats;
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    bool wireframe = false;
    bool additive_blend = false;
    bool depth_write = true;
    bool adjacency = false;
    uint32_t vertex_stride = 0;
    uint32_t first_float_components = 0;
    uint32_t other_float_components = 0;
    uint32_t uint_components = 0;

    // The key as the cache compares it.
    std::string text() const;
};

class GraphicsPipelineState {
public:
    GraphicsPipelineState(ComputeEngine& engine, const GraphicsPipelineKey& key);

    std::shared_ptr<vk::raii::RenderPass> render_pass_;  // compatible with every launch of the key
    std::shared_ptr<vk::raii::DescriptorSetLayout> set0_layout_;
    std::shared_ptr<vk::raii::DescriptorSetLayout> set1_layout_;
    std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout_;
    std::shared_ptr<vk::raii::Pipeline> pipeline_;
    std::vector<std::shared_ptr<ShaderModuleInfo>> stages_;
    std::vector<std::pair<uint32_t, bool>> bindings_;
    std::vector<uint32_t> array_sizes_;
    std::vector<ReflectedBinding> set0_;
    bool has_rassert_ = false;
    uint32_t max_push_constant_size_ = 0;
    std::vector<std::shared_ptr<KernelRassertSlot>> rassert_slots_;
    uint32_t slot_toggle_ = 0;
};

struct RenderAttachment {
    const gpu::shared_device_image* image = nullptr;
    std::shared_ptr<vk::ClearValue> clear;
    bool colour = true;
};

// One interleaved vertex stream: a float attribute of `float_components_a` components, one of
// `float_components_c` and an unsigned one of `uint_components_d` (0 leaves an attribute out).
struct VertexBufferDescription {
    gpu::shared_device_buffer buffer;
    uint64_t stride = 0;
    uint32_t float_components_a = 0, float_components_c = 0, uint_components_d = 0;
};

// 32-bit unsigned indices, `indices_per_primitive` to a primitive.
struct IndexBufferDescription {
    gpu::shared_device_buffer buffer;
    uint8_t flag = 0;
    uint32_t indices_per_primitive = 3;
    uint64_t index_count = 0, primitive_count = 0;
};

class RenderBuilder {
public:
    RenderBuilder(const KernelSource* source, uint32_t width, uint32_t height)
        : source(source), width(width), height(height) {}

    RenderBuilder& setBuffers(const VertexBufferDescription& vertices, const IndexBufferDescription& indices);
    // Three floats per vertex; triangles `first` to `first + count` of the index buffer are drawn.
    RenderBuilder& setPositionMesh(const gpu::shared_device_buffer& vertices, const gpu::shared_device_buffer& indices,
                                   uint64_t first, uint64_t count);
    // Six words per vertex: a position, two float attributes and one unsigned one.
    RenderBuilder& setAttributedMesh(const gpu::shared_device_buffer& vertices,
                                     const gpu::shared_device_buffer& indices, uint64_t first, uint64_t count);
    template <class T>
    RenderBuilder& setPushConstants(const T& value) {
        if (push_constant_size != 0) throwAssertionError(176904413, 562);
        push_constant_bytes.assign(reinterpret_cast<const uint8_t*>(&value),
                                   reinterpret_cast<const uint8_t*>(&value) + sizeof(T));
        push_constant_size = uint32_t(sizeof(T));
        return *this;
    }
    // Colour attachments without clear value: loaded.
    RenderBuilder& addColorAttachment(const gpu::shared_device_image& image);
    RenderBuilder& addColorAttachments(const std::vector<const gpu::shared_device_image*>& images);
    // Cleared to the bytes divided by 255.
    RenderBuilder& addColorAttachment(const gpu::shared_device_image& image, const std::array<uint8_t, 4>& bytes);
    RenderBuilder& addColorAttachment(const gpu::shared_device_image& image, const std::array<float, 4>& colour);
    RenderBuilder& addColorAttachment(const gpu::shared_device_image& image, const std::array<int32_t, 4>& colour);
    // One channel, cleared to (value, 0, 0, 0).
    RenderBuilder& addSingleChannelAttachment(const gpu::shared_device_image& image, float value);
    RenderBuilder& addSingleChannelAttachment(const gpu::shared_device_image& image, int32_t value);
    // The depth attachment comes first.
    RenderBuilder& addDepthAttachment(const gpu::shared_device_image& image, uint32_t stencil, float depth);
    RenderBuilder& addDepthAttachment(const gpu::shared_device_image& image, bool depthWrite);
    RenderBuilder& addAttachment(const RenderAttachment& entry);
    RenderBuilder& setDepthAttachment(const RenderAttachment& entry);

    uint64_t launch(const std::vector<VulkanKernelArg>& args = {}) const;
    void launchSync(const std::vector<VulkanKernelArg>& args = {}) const;

    // The pipeline key this builder's draw asks the cache for.
    GraphicsPipelineKey pipelineKey() const;
    // The clear values of the render pass, depth first, then one per colour attachment layer: a layer of k
    // channels takes the clear colour's components for its channels and zeros after them. An attachment
    // without clear value, or any with the clear switch off, is loaded rather than cleared, so Vulkan reads
    // nothing from its entry; the entry still has to hold its index and carries the largest float.
    std::vector<vk::ClearValue> clearValues() const;

    const KernelSource* source;
    uint32_t width, height;
    bool adjacency = false;
    bool wireframe = false;
    float min_depth = 0.0f, max_depth = 1.0f;
    bool depth_write = true;
    bool additive_blend = false;
    bool clear = true;
    gpu::shared_device_buffer vertex_buffer;
    uint64_t vertex_stride = 0;
    uint32_t float_components_a = 0, float_components_c = 0, uint_components_d = 0;
    gpu::shared_device_buffer index_buffer;
    uint8_t index_flag = 0;  // carried for the caller; the launch does not read it
    uint64_t index_count = 0, primitive_count = 0;
    int32_t first_index = 0, draw_index_count = 0;
    std::vector<uint8_t> push_constant_bytes;
    uint32_t push_constant_size = 0;
    std::vector<RenderAttachment> attachments;

private:
    RenderBuilder& setMesh(const gpu::shared_device_buffer& vertices, const gpu::shared_device_buffer& indices,
                           uint64_t first, uint64_t count, uint32_t a, uint32_t c, uint32_t d);
    RenderBuilder& addCleared(const gpu::shared_device_image& image, const vk::ClearColorValue& colour);
};

// The vertex attribute formats of a layout of a float, b float and c unsigned components, absent ones left
// out, and the key's three counts read back from such a list (any other format is refused).
std::vector<VkFormat> vertexAttributeFormats(uint32_t a, uint32_t c, uint32_t d);
std::array<uint32_t, 3> vertexComponentCounts(const std::vector<VkFormat>& formats);

// At most this many attachment layers per render pass.
constexpr uint32_t kMaxAttachmentLayers = 5;

}  // namespace tvk2
