#pragma once

// Compression of finished texture pages to BC6H. The pages (array layers of a float32 or float16 colour
// image of up to four channels) are copied to host memory, repacked as half RGBA sub-pages (channels 1-3
// in the first, channel 4 in the red of the second), encoded on the processor and copied into the layers
// of one or two BC6H_UFLOAT images.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/data_type.h"
#include "gpu/tvk/context.h"
#include "gpu/tvk/host_buffer.h"
#include "gpu/tvk2_vulkan.h"

namespace tvk {

class MutichannelColorAttachment;

// One page: its sub-pages, each a byte vector (8 bytes of half RGBA per texel before compression, one
// byte per texel of BC6H blocks after).
using PageData = std::vector<std::vector<std::vector<uint8_t>>>;

// The pages of a colour attachment: `images` in order (the first holds every channel, in a two-value texel
// for up to two channels and a four-value one above), square layers of `width`, one page per layer.
struct TexturePageImages {
    std::vector<VkImage> images;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layers = 0;
    uint32_t channels = 0;
    DataType type = DT_FLOAT32;
};

// ceil(channels / 3) sub-pages of 8 * width * height bytes from four values per texel (`values` holds
// 4 * width * height of them); texels of two values when channels <= 2, four otherwise.
std::vector<std::vector<uint8_t>> repackFloatPage(const float* values, uint32_t width, uint32_t height,
                                                  uint32_t channels);
std::vector<std::vector<uint8_t>> repackHalfPage(const uint16_t* values, uint32_t width, uint32_t height,
                                                 uint32_t channels);
std::vector<std::vector<uint8_t>> repackFloatPage(HostBuffer& buffer, uint32_t width, uint32_t height,
                                                  uint32_t channels);
std::vector<std::vector<uint8_t>> repackHalfPage(HostBuffer& buffer, uint32_t width, uint32_t height,
                                                 uint32_t channels);

// The bands of whole block rows a page of `page_size` is encoded in: [first, end) block rows each.
std::vector<std::pair<uint32_t, uint32_t>> compressionBands(uint32_t page_size);
// Encodes one sub-page of page_size x page_size half RGBA texels in parallel bands.
std::vector<uint8_t> compressSubPage(const std::vector<uint8_t>& input, uint32_t page_size);
void compressPageData(PageData& pages, uint32_t page_size);

// Copies every layer of `source.images[0]` into `buffers` (one per layer, tightly packed) on the transfer
// queue and waits. The image is in GENERAL before and after.
void copyLayersToHost(const std::shared_ptr<Context>& context, const TexturePageImages& source,
                      const std::vector<std::shared_ptr<HostBuffer>>& buffers);
// Copies staging buffer [page][sub-page] into layer `page` of image `sub-page` and waits; the images end in
// SHADER_READ_ONLY_OPTIMAL.
void copyHostToLayers(const std::shared_ptr<Context>& context,
                      const std::vector<std::vector<std::shared_ptr<HostBuffer>>>& staging,
                      const TexturePageImages& destination);

PageData downloadPages(const std::shared_ptr<Context>& context, const TexturePageImages& source);
void uploadPages(const std::shared_ptr<Context>& context, const PageData& pages, const TexturePageImages& destination);

// The whole round: "Compression failed: number of channels does not match." when the channel counts
// differ or the source has none, before any device work; prints the "Compressed texture pages." line.
void compressTexturePages(const std::shared_ptr<Context>& context, const TexturePageImages& source,
                          const TexturePageImages& destination);

// The same for the attachments of a blending stage: the source's first image (in GENERAL) into the
// compressed attachment's BC6H images.
void compressTexturePages(const std::shared_ptr<Context>& context,
                          const std::shared_ptr<MutichannelColorAttachment>& source,
                          const std::shared_ptr<MutichannelColorAttachment>& destination);

}  // namespace tvk
