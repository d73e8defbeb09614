/*
 * Declares two families of free functions: the add functions append to a list that the caller
 * passes by reference, and the make functions take shared resources and return a renderer that the
 * caller owns. Entries stand in the order of the add calls, since each call appends. Many
 * neighbouring parameters have the same type, above all AttachmentPtr and BufferPtr, so a call
 * with two of them swapped still compiles. Check the argument order against the declaration
 * whenever a call is added or a parameter moved.
 */
#pragma once

// The ten graphics passes of the texturing and blending stages, each assembled from the caller's resources
// into a GenericRenderer: shader files per stage, attachments, descriptor bindings, push constants, vertex
// layout and fixed-function choices. A set-up makes no Vulkan object; the renderer builds them per target
// size. Also the building blocks the set-ups fill their lists with.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/data_type.h"
#include "gpu/tvk/render_core.h"
#include "gpu/tvk/sampler.h"

namespace tvk {

// A forward declaration is enough to name a shared_ptr to the type in a signature. Code that
// creates or dereferences an attachment has to include the full definition.
class Attachment;
class MutichannelColorAttachment;
namespace core {
// Declared inside tvk, so the type is tvk::core::Image and not a class of a global core namespace.
class Image;
}

using AttachmentPtr = std::shared_ptr<Attachment>;
using AttachmentList = std::vector<std::shared_ptr<MutichannelColorAttachment>>;
using BufferPtr = std::shared_ptr<Buffer2>;

// Appends a render target of the attachment's image; the format is the image's.
void addTarget(std::vector<RenderTarget>& targets, const AttachmentPtr& image, VkImageLayout initial_layout,
               VkImageLayout layout, VkImageLayout final_layout, AttachmentType type, VkAttachmentLoadOp load_op,
               VkClearValue clear_value, VkAttachmentStoreOp store_op = VK_ATTACHMENT_STORE_OP_STORE);

// The five forms of a binding's resources. A binding given more resources than its count, none at all, or
// image lists whose samplers or layouts differ in length throw std::runtime_error "Invalid binding" and
// leave the list as it was.
void addBuffer(std::vector<DescriptorResources>& list, const DescriptorBinding& binding, const BufferPtr& buffer);
// The limits work on the number of buffers: for a binding with a count of 4, three buffers are
// accepted, while five or an empty vector throw.
void addBuffers(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
                const std::vector<BufferPtr>& buffers);
// The three vectors run in parallel: entry i of `samplers` and of `layouts` belongs to image i. A
// VkSampler is a bare handle that keeps nothing alive, whereas `owners` takes shared pointers to
// objects of any type, because shared_ptr<const void> still remembers how to delete what it holds.
void addImages(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
               const std::vector<std::shared_ptr<ImageBuffer>>& images, const std::vector<VkSampler>& samplers,
               const std::vector<VkImageLayout>& layouts, const std::vector<std::shared_ptr<const void>>& owners = {});
// Takes a core::Image where addImage takes an attachment, and has no sampler type to choose. As
// for every image descriptor in Vulkan, `layout` must be the layout the image is really in when
// the shader reads it.
void addSheet(std::vector<DescriptorResources>& list, const DescriptorBinding& binding,
              const std::shared_ptr<core::Image>& sheet, VkImageLayout layout);
// One attachment's image with its sampler of `sampler_type`.
void addImage(std::vector<DescriptorResources>& list, const DescriptorBinding& binding, const AttachmentPtr& image,
              SamplerType sampler_type, VkImageLayout layout);

// Takes no colour target, only `depth`. The two uniform buffers have the same type, so nothing but
// their position tells them apart.
std::unique_ptr<GenericRenderer> makeDepthOnlyRenderer(const std::shared_ptr<Context>& context,
                                                       const std::shared_ptr<IndexBuffer>& index_buffer,
                                                       const std::shared_ptr<VertexBuffer>& vertex_buffer,
                                                       const AttachmentPtr& depth, const BufferPtr& uniform0,
                                                       const BufferPtr& uniform1);

// The three attachments come depth first, then the two targets. All are AttachmentPtr, so a wrong
// order shows up only at run time.
std::unique_ptr<GenericRenderer> makeRenderToCameraRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const AttachmentPtr& depth, const AttachmentPtr& target0,
    const AttachmentPtr& target1, const BufferPtr& uniform0, const BufferPtr& uniform1);

// Differs from makeRenderToCameraRenderer in its resources: one target instead of two, and a
// storage buffer after the uniforms.
std::unique_ptr<GenericRenderer> makeRenderToCameraValRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const AttachmentPtr& depth, const AttachmentPtr& target,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& storage3);

// The order differs from the set-ups above: `target` precedes `depth`, and the vertex buffer
// precedes the index buffer. Copying an argument list from makeRenderToCameraValRenderer would
// therefore swap the two attachments without a compile error.
std::unique_ptr<GenericRenderer> makeOcclusionsRenderer(const std::shared_ptr<Context>& context,
                                                        const AttachmentPtr& target, const AttachmentPtr& depth,
                                                        const BufferPtr& uniform0, const BufferPtr& uniform1,
                                                        const std::shared_ptr<VertexBuffer>& vertex_buffer,
                                                        const std::shared_ptr<IndexBuffer>& index_buffer);

// Three separate targets follow `depth`, while the images to read come as one vector of variable
// length. The two 64-bit push values make 16 bytes together, well within the 128 bytes of push
// constants that Vulkan guarantees at least.
std::unique_ptr<GenericRenderer> makeWinnersWeightRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const AttachmentPtr& target0, const AttachmentPtr& target1, const AttachmentPtr& target2,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const std::vector<AttachmentPtr>& source_images,
    const BufferPtr& uniform3, uint64_t push0, uint64_t push1);

// No single colour target is passed: `depth` is the one plain attachment, and the other images
// come in `list_a` and `list_b`. These two share a type and can be swapped unnoticed. The sample
// type is a run-time DataType, so one function serves several input types without being a
// template.
std::unique_ptr<GenericRenderer> makeVariationRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const DataType& input_type, const AttachmentList& list_a, const AttachmentList& list_b,
    const std::vector<BufferPtr>& storage_array, const BufferPtr& storage4, const BufferPtr& storage5,
    const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& uniform3, uint64_t push0, uint64_t push1);

// Takes the same two attachment lists as makeVariationRenderer, but `input_type` stands after the
// sheet here instead of before the lists. It also has a single `target` and one storage buffer
// fewer after the array.
std::unique_ptr<GenericRenderer> makeOutlierMaskRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage2, const AttachmentPtr& depth,
    const AttachmentList& list_a, const AttachmentList& list_b, const std::vector<BufferPtr>& storage_array,
    const BufferPtr& storage4, const std::shared_ptr<core::Image>& sheet, const DataType& input_type,
    const AttachmentPtr& target, const BufferPtr& uniform0, const BufferPtr& uniform1, const BufferPtr& uniform3,
    uint64_t push0, uint64_t push1);

// Four AttachmentPtr parameters stand in a row, and `depth_image` and `depth` are separate ones at
// the two ends. The compiler accepts them in any order, so take care when editing a call.
std::unique_ptr<GenericRenderer> makeWinnersMosaicRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage4, const AttachmentPtr& depth_image,
    const AttachmentPtr& image, const AttachmentPtr& target, const AttachmentPtr& depth, const BufferPtr& uniform0,
    const BufferPtr& uniform1, const BufferPtr& uniform5, uint64_t push0, uint64_t push1);

// `accum_a` and `accum_b` are single multichannel attachments, not lists as in
// makeOutlierMaskRenderer, and there is no separate target or depth parameter.
std::unique_ptr<GenericRenderer> makeGhostingRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage6, const AttachmentPtr& depth_image,
    const AttachmentPtr& image, const std::shared_ptr<core::Image>& sheet, const DataType& input_type,
    const std::shared_ptr<MutichannelColorAttachment>& accum_a,
    const std::shared_ptr<MutichannelColorAttachment>& accum_b, const BufferPtr& uniform0, const BufferPtr& uniform1,
    const BufferPtr& uniform7, uint64_t push0, uint64_t push1);

// Has the parameter order of makeGhostingRenderer with one more image after `depth_image`. Keep
// the two declarations in step when a shared parameter changes.
std::unique_ptr<GenericRenderer> makeMosaicRenderer(
    const std::shared_ptr<Context>& context, const std::shared_ptr<IndexBuffer>& index_buffer,
    const std::shared_ptr<VertexBuffer>& vertex_buffer, const BufferPtr& storage7, const AttachmentPtr& depth_image,
    const AttachmentPtr& image2, const AttachmentPtr& image3, const std::shared_ptr<core::Image>& sheet,
    const DataType& input_type, const std::shared_ptr<MutichannelColorAttachment>& accum_a,
    const std::shared_ptr<MutichannelColorAttachment>& accum_b, const BufferPtr& uniform0, const BufferPtr& uniform1,
    const BufferPtr& uniform8, uint64_t push0, uint64_t push1);

}  // namespace tvk
