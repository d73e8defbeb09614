#pragma once

// One image reader driven as the system drives it: every frame's header, a region at the origin, one at
// the far corner and, for images of moderate size, the whole image (converted to 8-bit RGB as thumbnails
// are). The declared size decides nothing but which of these are asked for.

#include <algorithm>
#include <sstream>
#include <vector>

#include "fuzz_support.h"
#include "image/image_io.h"

namespace fuzz {

inline void readRegion(const std::string& bytes, ImageFormat format, uint64_t x0, uint64_t y0, uint64_t x1,
                       uint64_t y1) {
    try {
        std::istringstream in(bytes);
        ImageRegion region;
        region.x0 = x0;
        region.y0 = y0;
        region.x1 = x1;
        region.y1 = y1;
        ImageTagMap metadata;
        (void)readImage(in, format, region, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    } catch (const std::exception&) {
    }
}

inline int fuzzImageReader(ImageFormat format, const uint8_t* data, size_t size) {
    silenceStreams();
    const std::string bytes = text(data, size);
    try {
        std::istringstream in(bytes);
        std::vector<ImageInfo> infos;
        readImageInfos(in, format, infos);
    } catch (const std::exception&) {
    }
    ImageInfo info;
    try {
        std::istringstream in(bytes);
        if (!readImageInfo(in, format, 0, info))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    const uint64_t w = info.width, h = info.height;
    if (w == 0 || h == 0)
        return 0;
    readRegion(bytes, format, 0, 0, std::min<uint64_t>(w, 48), std::min<uint64_t>(h, 48));
    const uint64_t pixels = (w > (uint64_t(1) << 32) || h > (uint64_t(1) << 32)) ? UINT64_MAX : w * h;
    if (pixels <= (uint64_t(1) << 24))
        readRegion(bytes, format, w - std::min<uint64_t>(w, 16), h - std::min<uint64_t>(h, 16), w, h);
    if (pixels <= (uint64_t(1) << 20)) {
        try {
            std::istringstream in(bytes);
            ImageTagMap metadata;
            (void)readImage(in, format, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, metadata);
        } catch (const std::exception&) {
        }
    }
    return 0;
}

}  // namespace fuzz
