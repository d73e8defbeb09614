/*
 * Plans the images of a multi-channel colour target and later forwards operations to them.
 * imageRequests turns a channel count and pixel type into requests for the broker; an object is
 * then built from the ids of the allocated images. It keeps only those ids and a raw broker
 * pointer, so the size queries, layout changes and clears each look the images up anew through
 * attachments(). The size queries read the first image alone, while layout changes and clears
 * visit every image in id order.
 */
#include "gpu/tvk/multichannel_attachment.h"

#include <stdexcept>

#include "gpu/tvk/attachments.h"
#include "gpu/tvk/formats.h"
#include "gpu/tvk/image_buffer.h"

namespace tvk {

namespace {

bool floatingPoint(DataType type) { return type == DT_FLOAT16 || type == DT_FLOAT32; }

void checkCompression(DataType type, bool compressed) {
    // BC6H holds half-float colour, so integer types are refused before any request is built.
    if (compressed && !floatingPoint(type))
        throw std::runtime_error("Compression is implemented for floating point images only");
}

}  // namespace

std::vector<ImageRequest> MutichannelColorAttachment::imageRequests(uint32_t channels, ResourceLifetime lifetime,
                                                                    uint64_t width, uint64_t height, int32_t stage,
                                                                    uint64_t layers, DataType type, bool compressed) {
    if (channels > 4) throw std::runtime_error("number of channels > 4 is not supported");
    checkCompression(type, compressed);
    std::vector<ImageRequest> requests;
    auto add = [&](ImageRequestKind kind, VkFormat format) {
        requests.emplace_back(lifetime, kind, width, height, format, stage, layers);
    };
    if (compressed) {
        // BC6H carries three components per texel, so a fourth channel needs a second image.
        add(ImageRequestKind::Texture, VK_FORMAT_BC6H_UFLOAT_BLOCK);
        if (channels == 4) add(ImageRequestKind::Texture, VK_FORMAT_BC6H_UFLOAT_BLOCK);
        return requests;
    }
    // One component more than the channels, never three components in one image.
    static const uint32_t kComponents[5][2] = {{0, 0}, {2, 0}, {2, 1}, {4, 0}, {4, 1}};
    // The check at the top keeps this index inside the table. Two channels read {2, 1} and give a
    // two-component and a one-component image; three read {4, 0}, where the zero is skipped and a
    // single image remains.
    for (uint32_t n : kComponents[channels])
        if (n != 0) add(ImageRequestKind::NonStandartColor, toVkStorageFormat(type, n));
    return requests;
}

MutichannelColorAttachment::MutichannelColorAttachment(const std::vector<uint64_t>& image_ids, MemoryBroker* broker,
                                                       DataType type, int32_t channels, bool compressed)
    : image_ids_(image_ids), broker_(broker), data_type_(type), channels_(channels) {
    // The flag is checked but not stored; the images' formats were settled by their requests.
    checkCompression(type, compressed);
}

std::vector<std::shared_ptr<Attachment>> MutichannelColorAttachment::attachments() const {
    std::vector<std::shared_ptr<Attachment>> out;
    for (uint64_t id : image_ids_) out.push_back(broker_->getImage(id));
    return out;
}

std::vector<std::shared_ptr<ImageBuffer>> MutichannelColorAttachment::images() const {
    std::vector<std::shared_ptr<ImageBuffer>> out;
    for (const auto& attachment : attachments()) out.push_back(attachment->stagedImage()->image());
    return out;
}

uint32_t MutichannelColorAttachment::width() const {
    const auto all = attachments();
    return all.empty() ? 0 : all.front()->width();
}

uint32_t MutichannelColorAttachment::height() const {
    const auto all = attachments();
    return all.empty() ? 0 : all.front()->height();
}

uint32_t MutichannelColorAttachment::layers() const {
    const auto all = attachments();
    return all.empty() ? 0 : all.front()->layers();
}

void MutichannelColorAttachment::transitionLayout(VkImageLayout from, VkImageLayout to) {
    for (const auto& attachment : attachments()) attachment->transitionLayout(from, to, VK_ACCESS_SHADER_READ_BIT);
}

void MutichannelColorAttachment::clear(VkImageLayout layout) {
    for (const auto& attachment : attachments()) attachment->clearToZero(layout);
}

}  // namespace tvk
