#pragma once

// Transfers between typed host images and the single-channel device images of a memory broker, for the
// texture renderer's GPU context: channel k of a host image is array layer k of the device image. Each call
// stages through a host buffer of exactly the data's size, records one copy between two layout barriers on
// the transfer queue and waits for it. Device images rest in GENERAL (colour attachments read layer by layer
// in COLOR_ATTACHMENT_OPTIMAL) and are back in that layout when a call returns.
//
// Accepted device formats by sample type: uint8 R8_UNORM, R8_UINT; uint16 R16_UINT, R16_UNORM; half
// R16_SFLOAT; int32 R32_SINT; uint32 R32_UINT; float R32_SFLOAT, D32_SFLOAT. A refused format, a host image
// larger than the device image or a bad channel count fails with an assertion error before anything is
// recorded.

#include <cstdint>
#include <memory>

#include "image/any_image.h"

namespace tvk {

class Attachment;
class MemoryBroker;

// The host image lands in the top-left texels of layers 0 to channels-1; the rest keeps its content.
template <class T>
void uploadImage(const MemoryBroker& broker, uint64_t id, const typed_image<T>& image);
// Every layer of the device image, one channel per layer.
template <class T>
typed_image<T> downloadImage(const MemoryBroker& broker, uint64_t id);
// The top-left ceil(width / downscale) x ceil(height / downscale) texels of layer 0 (4-byte types only);
// a downscale of 0 is refused.
template <class T>
typed_image<T> downloadDownscaledImage(const MemoryBroker& broker, uint64_t id, uint64_t width, uint64_t height,
                                       uint64_t downscale);
// One layer of a colour attachment of 1, 2 or 4 float channels, the channels interleaved.
typed_image<float> downloadColorAttachmentLayer(const std::shared_ptr<Attachment>& image, uint64_t channels,
                                                uint64_t layer);

}  // namespace tvk
