/*
 * Copies typed pixel data between host images and device images through a temporary host buffer.
 * The upload and the full download convert between interleaved channels on the host and one image
 * layer per channel on the device; the other two downloads read a single layer without reordering.
 * Each public function looks up or receives the attachment, sizes a staging buffer, checks the
 * request and calls transfer, which waits for the copy. A download may therefore read the staging
 * buffer as soon as transfer returns. The caller must have the image in the resting layout that
 * the function passes on.
 */
#include "gpu/tvk/typed_transfer.h"

#include <cstring>

#include "core/exceptions.h"
#include "gpu/tvk/attachments.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/formats.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk/memory_broker.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

namespace {

// Left without a general definition, so a sample type with no specialization below cannot be
// linked.
template <class T> bool acceptsFormat(VkFormat format);
// Both formats store the same single byte and differ only in how a shader reads it, so the host
// data fits either. The formats listed here have one channel, since channels are spread over
// layers.
template <> bool acceptsFormat<uint8_t>(VkFormat f) { return f == VK_FORMAT_R8_UNORM || f == VK_FORMAT_R8_UINT; }
template <> bool acceptsFormat<uint16_t>(VkFormat f) { return f == VK_FORMAT_R16_UINT || f == VK_FORMAT_R16_UNORM; }
template <> bool acceptsFormat<half>(VkFormat f) { return f == VK_FORMAT_R16_SFLOAT; }
template <> bool acceptsFormat<int32_t>(VkFormat f) { return f == VK_FORMAT_R32_SINT; }
template <> bool acceptsFormat<uint32_t>(VkFormat f) { return f == VK_FORMAT_R32_UINT; }
// Depth is accepted as float because D32_SFLOAT copies as plain 32-bit floats.
template <> bool acceptsFormat<float>(VkFormat f) { return f == VK_FORMAT_R32_SFLOAT || f == VK_FORMAT_D32_SFLOAT; }

template <class T>
void checkFormat(const Attachment& image) {
    if (!acceptsFormat<T>(image.format()))
        throwAssertionError("acceptsFormat(image.format())", __LINE__,
                            "- Unsupported image format: " + formatName(image.format()));
}

// Smaller sizes pass: the copy then touches just the corner at the origin. The comparison is in 64
// bits, before transfer receives the values narrowed to 32.
void checkExtent(const Attachment& image, uint64_t w, uint64_t h) {
    if (w > image.width()) throwAssertionError("w <= image.width()", __LINE__);
    if (h > image.height()) throwAssertionError("h <= image.height()", __LINE__);
}

// One copy between the staging buffer and layers [base_layer, base_layer + layer_count) of the image, which
// leaves and regains `resting` around it; waits for the device.
void transfer(const Attachment& image, const HostBuffer& staging, bool upload, VkImageLayout resting, uint32_t w,
              uint32_t h, uint32_t base_layer, uint32_t layer_count) {
    // A depth image has no colour aspect, so the barriers and the copy have to name the depth
    // aspect for it.
    const VkImageAspectFlags aspect =
        image.format() == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageSubresourceRange range{aspect, 0, 1, base_layer, layer_count};
    const VkImageLayout transfer_layout =
        upload ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkBufferImageCopy region{};
    // In texels, not bytes. Equal to the copied width and height, they describe tight rows with
    // each layer starting w * h texels after the previous one.
    region.bufferRowLength = w;
    region.bufferImageHeight = h;
    region.imageSubresource = {aspect, 0, base_layer, layer_count};
    region.imageExtent = {w, h, 1};
    runOneShot(*image.context(), Queue::Type::Transfer, [&](VkCommandBuffer copy_buffer) {
        // Starting from the real layout instead of UNDEFINED keeps the texels outside the copied
        // area.
        recordLayoutBarrier(copy_buffer, image.imageHandle(), range, resting, transfer_layout);
        if (upload)
            VK_CHECK(VKF.vkCmdCopyBufferToImage(copy_buffer, staging.handle(), image.imageHandle(), transfer_layout, 1,
                                                &region));
        else
            VK_CHECK(VKF.vkCmdCopyImageToBuffer(copy_buffer, image.imageHandle(), transfer_layout, staging.handle(), 1,
                                                &region));
        recordLayoutBarrier(copy_buffer, image.imageHandle(), range, transfer_layout, resting);
    });
}

// Has both transfer usages, so the same buffer kind serves uploads and downloads.
HostBuffer makeStaging(const Attachment& image, uint64_t bytes) {
    return HostBuffer(image.context(), bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
}

}  // namespace

template <class T>
void uploadImage(const MemoryBroker& broker, uint64_t id, const typed_image<T>& image) {
    // The image carries its type at run time too; a mismatch with T would make the row pointers
    // and byte counts wrong.
    if (image.type != data_type_of_v<T>) throwAssertionError("image.type == data_type_of_v<T>", __LINE__);
    const std::shared_ptr<Attachment> d = broker.getImage(id);
    const uint64_t w = image.width, h = image.height, n = image.channels;
    HostBuffer staging = makeStaging(*d, w * h * n * sizeof(T));
    {
        // The inner block ends the mapping before the device copy is submitted.
        HostBufferMapping mapping(staging);
        T* planes = static_cast<T*>(mapping.ptr());
        for (uint64_t c = 0; c < n; ++c) {
#pragma omp parallel for schedule(dynamic, 1)
            // Each pass writes its own row of the plane, so the threads need no locking.
            for (int64_t y = 0; y < int64_t(h); ++y) {
                const T* row = image.row(uint64_t(y));
                // With w = 4, h = 3 and n = 2, the sample at x = 1, y = 2, c = 1 moves from row[3]
                // to index (1 * 3 + 2) * 4 + 1 = 21 of 24.
                T* plane_row = planes + (c * h + uint64_t(y)) * w;
                for (uint64_t x = 0; x < w; ++x) plane_row[x] = row[x * n + c];
            }
        }
    }
    // These checks must stay ahead of transfer, so that a request that does not fit the image
    // records no commands.
    checkExtent(*d, w, h);
    checkFormat<T>(*d);
    // Layers past the device image's would make the copy invalid.
    if (n > d->layers()) throwAssertionError("image.channels <= d->layers()", __LINE__);
    // Writes layers 0 to n - 1; further layers of the image keep their contents.
    transfer(*d, staging, true, VK_IMAGE_LAYOUT_GENERAL, uint32_t(w), uint32_t(h), 0, uint32_t(n));
}

template <class T>
typed_image<T> downloadImage(const MemoryBroker& broker, uint64_t id) {
    const std::shared_ptr<Attachment> d = broker.getImage(id);
    const uint64_t w = d->width(), h = d->height(), layers = d->layers();
    // The channel count of the result is the layer count of the image.
    typed_image<T> result(w, h, layers);
    HostBuffer staging = makeStaging(*d, w * h * layers * sizeof(T));
    // The staging size rests on sizeof(T), so the format must match before the copy: reading a
    // 4-byte format as uint8_t would write four times the space reserved.
    checkFormat<T>(*d);
    transfer(*d, staging, false, VK_IMAGE_LAYOUT_GENERAL, uint32_t(w), uint32_t(h), 0, uint32_t(layers));
    // Mapped after transfer has returned, when the device has finished writing.
    HostBufferMapping mapping(staging);
    const T* planes = static_cast<const T*>(mapping.ptr());
    for (uint64_t c = 0; c < layers; ++c) {
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t y = 0; y < int64_t(h); ++y) {
            T* row = result.row(uint64_t(y));
            // The reverse of the upload: in the same 4 x 3 image with two layers, index 21 goes
            // back to row[3].
            const T* plane_row = planes + (c * h + uint64_t(y)) * w;
            for (uint64_t x = 0; x < w; ++x) row[x * layers + c] = plane_row[x];
        }
    }
    return result;
}

template <class T>
typed_image<T> downloadDownscaledImage(const MemoryBroker& broker, uint64_t id, uint64_t width, uint64_t height,
                                       uint64_t downscale) {
    // The byte counts below use a literal 4 for the sample size.
    static_assert(sizeof(T) == 4, "downscaled downloads are of 4-byte samples");
    const std::shared_ptr<Attachment> d = broker.getImage(id);
    // Has to precede the divisions below.
    if (downscale == 0) throwAssertionError("downscale >= 1", __LINE__);
    // Rounds up, so a partial block at the edge still counts: a width of 1001 with a downscale of
    // 4 gives 1004 / 4 = 251. No scaling happens here; the function reads that many texels from
    // the origin of the first layer.
    const uint64_t w = (width + downscale - 1) / downscale;
    const uint64_t h = (height + downscale - 1) / downscale;
    typed_image<T> result(w, h, 1);
    HostBuffer staging = makeStaging(*d, w * h * 4);
    checkExtent(*d, w, h);
    // Holds as long as HostBuffer reports the size asked for and not one rounded up for its
    // memory.
    if (w * h * 4 != staging.size()) throwAssertionError("w * h * 4 == staging.size()", __LINE__);
    checkFormat<T>(*d);
    transfer(*d, staging, false, VK_IMAGE_LAYOUT_GENERAL, uint32_t(w), uint32_t(h), 0, 1);
    // One channel and tight rows match the layout of the result, so a single read is enough.
    staging.read(result.data, w * h * 4);
    return result;
}

// Here the channels sit together in each texel of one layer, unlike in downloadImage, so the data
// needs no reordering. The image must rest in COLOR_ATTACHMENT_OPTIMAL and returns to it.
typed_image<float> downloadColorAttachmentLayer(const std::shared_ptr<Attachment>& image, uint64_t channels,
                                                uint64_t layer) {
    const uint64_t w = image->width(), h = image->height(), layers = image->layers();
    if (layer >= layers) throwAssertionError("layer < layers", __LINE__);
    // Refused before anything is made: the result and staging sizes depend on a sound channel count.
    if (channels > 4) throwAssertionError("channels <= 4", __LINE__);
    if (channels == 3) throwAssertionError("channels != 3", __LINE__);
    // Ties the texel size to `channels`: two float channels at 100 x 50 take 2 * 100 * 50 * 4 =
    // 40,000 bytes, in the image as in the staging buffer.
    if (image->format() != toVkStorageFormat(DT_FLOAT32, uint32_t(channels)))
        throwAssertionError("image->format() == toVkStorageFormat(DT_FLOAT32, channels)", __LINE__);
    typed_image<float> result(w, h, channels);
    HostBuffer staging = makeStaging(*image, channels * w * h * 4);
    transfer(*image, staging, false, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, uint32_t(w), uint32_t(h),
             uint32_t(layer), 1);
    staging.read(result.data, channels * w * h * 4);
    return result;
}

// The templates are defined in this source file, so other sources can link only to the types
// instantiated here. A new type needs an acceptsFormat specialization as well as a line below.
#define TVK_TYPED_TRANSFERS(T)                                                                   \
    template void uploadImage<T>(const MemoryBroker&, uint64_t, const typed_image<T>&);          \
    template typed_image<T> downloadImage<T>(const MemoryBroker&, uint64_t);
TVK_TYPED_TRANSFERS(uint8_t)
TVK_TYPED_TRANSFERS(uint16_t)
TVK_TYPED_TRANSFERS(half)
TVK_TYPED_TRANSFERS(int32_t)
TVK_TYPED_TRANSFERS(uint32_t)
TVK_TYPED_TRANSFERS(float)
#undef TVK_TYPED_TRANSFERS
template typed_image<int32_t> downloadDownscaledImage<int32_t>(const MemoryBroker&, uint64_t, uint64_t, uint64_t,
                                                               uint64_t);
// Instantiated for 4-byte types alone, as the static_assert demands.
template typed_image<uint32_t> downloadDownscaledImage<uint32_t>(const MemoryBroker&, uint64_t, uint64_t, uint64_t,
                                                                 uint64_t);
template typed_image<float> downloadDownscaledImage<float>(const MemoryBroker&, uint64_t, uint64_t, uint64_t,
                                                           uint64_t);

}  // namespace tvk
