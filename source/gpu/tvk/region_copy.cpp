/*
 * Resolves two broker handles to attachments, validates sizes and formats, and only then records a
 * single vkCmdCopyImage through runOneShot. acceptsFormat ties the pixel type to the Vulkan
 * formats it may be stored in, and aspectOf supplies the aspect for both the last check and the
 * copy region.
 */
#include "gpu/tvk/region_copy.h"

#include "core/data_type.h"
#include "core/exceptions.h"
#include "gpu/tvk/attachments.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/formats.h"
#include "gpu/tvk/memory_broker.h"
#include "gpu/tvk/traced_call.h"

namespace tvk {

namespace {

// Left without a general definition, so a pixel type needs its own specialization before
// copyImageRegion can be instantiated for it.
template <class T> bool acceptsFormat(VkFormat format);
// float is the one type with two formats, so two accepted images can still differ in aspect; the
// separate aspect check below catches that.
template <> bool acceptsFormat<float>(VkFormat f) { return f == VK_FORMAT_R32_SFLOAT || f == VK_FORMAT_D32_SFLOAT; }
template <> bool acceptsFormat<half>(VkFormat f) { return f == VK_FORMAT_R16_SFLOAT; }
template <> bool acceptsFormat<int32_t>(VkFormat f) { return f == VK_FORMAT_R32_SINT; }
template <> bool acceptsFormat<uint8_t>(VkFormat f) { return f == VK_FORMAT_R8_UINT; }

// Everything but D32_SFLOAT counts as colour, which suffices because acceptsFormat admits no other
// depth format.
VkImageAspectFlags aspectOf(VkFormat format) {
    return format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

}  // namespace

template <class T>
void copyImageRegion(const MemoryBroker& broker, uint64_t source, uint64_t destination, uint64_t width,
                     uint64_t height, int32_t divisor) {
    // The local shared pointers keep both attachments alive until the function returns.
    const std::shared_ptr<Attachment> src = broker.getImage(source);
    const std::shared_ptr<Attachment> dst = broker.getImage(destination);
    // Must precede the cast and the divisions: zero would divide by zero, and a negative value
    // would become a huge unsigned one.
    if (divisor < 1) throwAssertionError("divisor >= 1", __LINE__);
    const uint64_t d = uint64_t(divisor);
    // Rounds up so that a partial last block still counts: width 1921 with divisor 8 gives 1928 /
    // 8 = 241, while 1920 gives 1927 / 8 = 240.
    const uint64_t w = (width + d - 1) / d;
    const uint64_t h = (height + d - 1) / d;
    // Compared in 64 bits, so the narrowing to uint32_t for the extent happens only after both
    // images are known to be large enough.
    if (src->width() < w) throwAssertionError("src->width() >= w", __LINE__);
    if (src->height() < h) throwAssertionError("src->height() >= h", __LINE__);
    // A copy past the destination's edge would write outside the image.
    if (dst->width() < w) throwAssertionError("dst->width() >= w", __LINE__);
    if (dst->height() < h) throwAssertionError("dst->height() >= h", __LINE__);
    for (const Attachment* image : {src.get(), dst.get()})
        if (!acceptsFormat<T>(image->format()))
            throwAssertionError("acceptsFormat(image->format())", __LINE__,
                                "- Unsupported image format: " + formatName(image->format()));
    // Vulkan copies no texels between a depth and a colour image.
    if (aspectOf(src->format()) != aspectOf(dst->format()))
        throwAssertionError("aspectOf(src->format()) == aspectOf(dst->format())", __LINE__);

    VkImageCopy region{};
    // Mip level 0 and one layer starting at layer 0. The offsets stay zero from region{}, which
    // anchors the copy at the top-left corner on both sides.
    region.srcSubresource = {aspectOf(src->format()), 0, 0, 1};
    region.dstSubresource = {aspectOf(dst->format()), 0, 0, 1};
    region.extent = {uint32_t(w), uint32_t(h), 1};
    // The source's context supplies the queue for both images. The lambda captures by reference,
    // so it must run before this function returns.
    runOneShot(*src->context(), Queue::Type::Transfer, [&](VkCommandBuffer copy_image) {
        VK_CHECK(VKF.vkCmdCopyImage(copy_image, src->imageHandle(), VK_IMAGE_LAYOUT_GENERAL, dst->imageHandle(),
                                    VK_IMAGE_LAYOUT_GENERAL, 1, &region));
    });
}

// The template body is visible only here, so these instantiations are what callers link against;
// another pixel type needs a line here too.
template void copyImageRegion<float>(const MemoryBroker&, uint64_t, uint64_t, uint64_t, uint64_t, int32_t);
template void copyImageRegion<half>(const MemoryBroker&, uint64_t, uint64_t, uint64_t, uint64_t, int32_t);
template void copyImageRegion<int32_t>(const MemoryBroker&, uint64_t, uint64_t, uint64_t, uint64_t, int32_t);
template void copyImageRegion<uint8_t>(const MemoryBroker&, uint64_t, uint64_t, uint64_t, uint64_t, int32_t);

}  // namespace tvk
