#include "image/filters/threshold.h"

#include "image/any_image.h"
#include "image/filters/box_filter.h"

void thresholdU8(const uint8_t* src, uint64_t srcStride, uint8_t* dst, uint64_t dstStride, uint64_t width,
                 uint64_t height, int threshold) {
    uint8_t table[256];
    for (int v = 0; v < 256; ++v)
        table[v] = v > threshold ? 255 : 0;
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        uint8_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < width; ++x)
            d[x] = table[s[x]];
    }
}

void adaptiveThresholdMeanU8(const uint8_t* src, uint64_t srcStride, uint8_t* dst, uint64_t dstStride,
                             uint64_t width, uint64_t height, int blockSize, int offset) {
    if (blockSize < 0 || blockSize % 2 == 0)
        return;
    // The view only reads the caller's plane; the mean is a new image, so the destination may be the source.
    const any_image view(DT_UINT8, const_cast<uint8_t*>(src), width, height, 1, srcStride);
    const typed_image<uint8_t> mean(boxFilter(view, blockSize, true));
    // Indexed by source - mean + 255, which runs from 0 to 510.
    uint8_t table[768];
    for (int64_t i = 0; i < 768; ++i)
        table[i] = i - 255 > -int64_t(offset) ? 255 : 0;
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStride;
        const uint8_t* m = mean.row(y);
        uint8_t* d = dst + y * dstStride;
        for (uint64_t x = 0; x < width; ++x)
            d[x] = table[int(s[x]) - int(m[x]) + 255];
    }
}
