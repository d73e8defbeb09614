#pragma once

// The registry through which the GPU stages of one texturing or mosaic run obtain their buffers and images.
// Stages request resources first and keep the numeric identifiers (buffers from 0, images from 1000000);
// the owner then allocates once: like requests of different stages share one resource, the plan is checked
// against the device's memory, and every identifier gets its resource. Not for concurrent use.

#include <cstdint>
#include <map>
#include <memory>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/buffer.h"
#include "gpu/tvk/prefetcher.h"

namespace tvk {

class Context;

enum class ResourceLifetime : int32_t {
    // May share memory with resources of other stages.
    Transient = 0,
    // Keeps its content across stages: a buffer never shares, an image only as the last of its group.
    Persistent = 1,
};

enum class BufferRequestKind : int32_t { Vertex = 0, Index = 1, Storage = 2, Uniform = 3 };
enum class ImageRequestKind : int32_t { Depth = 0, NonStandartColor = 1, Texture = 2 };

// Who asks, and for how long: the part every request begins with.
class RequestOrigin {
public:
    RequestOrigin(ResourceLifetime lifetime, int32_t stage) : lifetime_(lifetime), stage_(stage) {}
    ResourceLifetime lifetime() const { return lifetime_; }
    int32_t stage() const { return stage_; }

private:
    ResourceLifetime lifetime_;
    int32_t stage_;
};

class BufferRequest : public RequestOrigin {
public:
    // `count`: vertices or indices for those kinds, bytes for storage and uniform buffers.
    BufferRequest(ResourceLifetime lifetime, BufferRequestKind kind, uint64_t count, int32_t stage)
        : RequestOrigin(lifetime, stage), count_(count), kind_(kind) {}
    BufferRequestKind kind() const { return kind_; }
    uint64_t count() const { return count_; }
    // std::logic_error "Invalid buffer request" for a kind outside the enumeration.
    uint64_t byteSize() const;
    // Neither persistent, different stages, equal kind and count.
    bool compatible(const BufferRequest& other) const;

private:
    uint64_t count_;
    BufferRequestKind kind_;
};

class ImageRequest : public RequestOrigin {
public:
    // `layers` 0xFFFFFFFF (-1 widened) is a plain image and counts as one layer.
    ImageRequest(ResourceLifetime lifetime, ImageRequestKind kind, uint64_t width, uint64_t height, VkFormat format,
                 int32_t stage, uint64_t layers = 0xFFFFFFFFu)
        : RequestOrigin(lifetime, stage), width_(width), height_(height), layers_(layers), kind_(kind),
          format_(format) {}
    VkExtent2D extent() const { return {uint32_t(width_), uint32_t(height_)}; }
    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    uint64_t layers() const { return layers_; }
    ImageRequestKind kind() const { return kind_; }
    VkFormat format() const { return format_; }
    // Kind, size, layers and format equal; lifetime and stage are not compared.
    bool alike(const ImageRequest& other) const;
    // width x height x layers x bytes per texel.
    uint64_t byteSize() const;

private:
    uint64_t width_;
    uint64_t height_;
    uint64_t layers_;
    ImageRequestKind kind_;
    VkFormat format_;
};

// Identifier -> leader of its sharing group (a leader maps to itself).
using SharingPlan = std::map<uint64_t, uint64_t>;

class MemoryBroker {
public:
    // `prefetch_memory`: the photo prefetcher's host memory pools, carried from the run's owner to the stages.
    MemoryBroker(const std::shared_ptr<Context>& context,
                 const std::shared_ptr<PhotoPrefetcher::Memory>& prefetch_memory);
    virtual ~MemoryBroker() = default;
    MemoryBroker(const MemoryBroker&) = delete;
    MemoryBroker& operator=(const MemoryBroker&) = delete;

    uint64_t requestBuffer(const BufferRequest& request);
    uint64_t requestImage(const ImageRequest& request);
    // Plans, estimates, checks the device limit ("Not enough memory on device", nothing changed), creates one
    // resource per sharing group and logs the figures. May be called again after more requests.
    void allocate();

    // "No such Vulkan Buffer" (", but there are such Vulkan Image" when `id` names an image).
    std::shared_ptr<Buffer2> getBuffer(uint64_t id) const;
    // "No such Vulkan Image" (", but there are such Vulkan Buffer" when `id` names a buffer).
    std::shared_ptr<Attachment> getImage(uint64_t id) const;
    void releaseBuffer(uint64_t id) { buffers_.erase(id); }
    void releaseImage(uint64_t id) { images_.erase(id); }

    std::shared_ptr<PhotoPrefetcher::Memory> prefetchMemory() const { return prefetch_memory_; }
    uint64_t peakAllocatedBytes() const { return peak_allocated_bytes_; }

    SharingPlan planBufferSharing() const;
    SharingPlan planImageSharing() const;

protected:
    // What the limit test reads of the device.
    struct DeviceMemory {
        uint64_t size;
        uint64_t budget;
        uint64_t usage;
        bool nvidia;
    };
    virtual DeviceMemory deviceMemory() const;

private:
    std::shared_ptr<Buffer2> createBuffer(const BufferRequest& request) const;
    std::shared_ptr<Attachment> createImage(const ImageRequest& request) const;

    std::shared_ptr<PhotoPrefetcher::Memory> prefetch_memory_;
    std::map<uint64_t, BufferRequest> buffer_requests_;
    uint64_t next_buffer_id_ = 0;
    std::map<uint64_t, ImageRequest> image_requests_;
    uint64_t next_image_id_ = 1000000;
    std::map<uint64_t, std::shared_ptr<Buffer2>> buffers_;
    std::map<uint64_t, std::shared_ptr<Attachment>> images_;
    std::shared_ptr<Context> context_;
    uint64_t peak_allocated_bytes_ = 0;
};

}  // namespace tvk
