#pragma once

// An image whose pixels live in one device buffer of the thread's current GPU context, described like the
// host image any_image. Uploads, downloads, gray conversion and downscaling keep the destination's buffer
// whenever its description already fits, so a stream of photos of one size allocates device memory once.

#include <array>
#include <cstdint>
#include <string>

#include "core/data_type.h"
#include "gpu/context.h"
#include "gpu/shared_device_buffer.h"

class any_image;
class ChannelLayout;

namespace gpu {

struct buffer_image {
    DataType type = DT_UNDEFINED;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t channels = 0;
    // Bytes from one row to the next.
    uint64_t pitch = 0;
    shared_device_buffer buffer;
    // The two further size values of any_image (the tile origin), carried along unchanged.
    uint64_t aux0 = 0;
    uint64_t aux1 = 0;
    // Channel of each role R, G, B, A, N, I, Z; -1 for none.
    std::array<int64_t, 7> roles = {-1, -1, -1, -1, -1, -1, -1};

    // Tight rows in a buffer of the context's named store, shared by every image made under the name.
    static buffer_image create(BufferCache& store, const std::string& name, uint64_t width, uint64_t height,
                               uint64_t channels, DataType type);

    void upload(const any_image& source);
    any_image download() const;
    // One-channel float gray (weighted by the R, G, B roles when all three are present, else the I channel
    // or channel 0); the only conversion offered.
    void convertTo(buffer_image& destination, const ChannelLayout& layout, DataType type) const;
    // Mean of factor x factor blocks, in the source's element type; nothing for factor 0 or one larger than
    // a side.
    void downscale(buffer_image& destination, uint64_t factor) const;
};

}  // namespace gpu
