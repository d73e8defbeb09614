#pragma once

// A colour target of one to four channels of one pixel type, spread over one or two images of the memory
// broker: the images always hold one component more than the channels (no three-component formats), or,
// block-compressed, one or two BC6H images. The attachment names its images by broker id; the broker owns
// them and must have allocated them before images() and the queries that use it are called.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/data_type.h"
#include "gpu/tvk/memory_broker.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class Attachment;
class ImageBuffer;

class MutichannelColorAttachment {
public:
    // The requests for `channels` channels of `type`, all with the given lifetime, stage, size and layers.
    // More than four channels, or compression of a type other than float16 or float32, are refused.
    static std::vector<ImageRequest> imageRequests(uint32_t channels, ResourceLifetime lifetime, uint64_t width,
                                                   uint64_t height, int32_t stage, uint64_t layers, DataType type,
                                                   bool compressed);

    MutichannelColorAttachment(const std::vector<uint64_t>& image_ids, MemoryBroker* broker, DataType type,
                               int32_t channels, bool compressed);
    virtual ~MutichannelColorAttachment() = default;

    // The broker's images of the ids, in order; a fresh list on every call.
    std::vector<std::shared_ptr<Attachment>> attachments() const;
    std::vector<std::shared_ptr<ImageBuffer>> images() const;
    // Of the first image; 0 for an attachment without images.
    uint32_t width() const;
    uint32_t height() const;
    uint32_t layers() const;
    int32_t channels() const { return channels_; }
    DataType dataType() const { return data_type_; }
    const std::vector<uint64_t>& imageIds() const { return image_ids_; }

    // Every image from one layout to the other, one waited submission each.
    void transitionLayout(VkImageLayout from, VkImageLayout to);
    // Every image cleared to zero and left in `layout`.
    void clear(VkImageLayout layout);

private:
    std::vector<uint64_t> image_ids_;
    MemoryBroker* broker_;
    DataType data_type_;
    int32_t channels_;
};

}  // namespace tvk
