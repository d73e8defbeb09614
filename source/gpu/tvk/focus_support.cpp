/*
 * Estimates the device memory a focus-quality worker needs and strips signs from float images. The
 * estimate takes the largest camera size, reduces it by the image and depth factors, and sums
 * buffers and tiled images at those sizes.
 */
#include "gpu/tvk/focus_support.h"

#include <omp.h>

#include <algorithm>
#include <cstring>

#include "core/exceptions.h"
#include "geom/number_format.h"

namespace tvk {

std::pair<uint64_t, uint64_t> maxCameraImageSize(const std::vector<CameraTransform>& cameras) {
    uint64_t width = 1, height = 1;
    for (const CameraTransform& camera : cameras) {
        width = std::max(width, camera.width());
        height = std::max(height, camera.height());
    }
    return {width, height};
}

std::array<uint64_t, 4> downscaledSizes(uint64_t width, uint64_t height, uint64_t image_downscale,
                                        uint64_t depth_downscale) {
    return {geom::divCeilChecked(width, image_downscale), geom::divCeilChecked(height, image_downscale),
            geom::divCeilChecked(width, depth_downscale), geom::divCeilChecked(height, depth_downscale)};
}

// A tile holds 128 * 128 = 16384 texels, so a 129 x 1 image of 4-byte texels takes two tiles,
// 131072 bytes.
uint64_t tiledImageMemory(uint64_t width, uint64_t height, uint64_t texel_bytes) {
    return geom::divCeilChecked(width, 128) * geom::divCeilChecked(height, 128) * 16384 * texel_bytes;
}

uint64_t estimateFocusQualityMemory(uint64_t vertex_count, uint64_t face_count,
                                    const std::vector<CameraTransform>& cameras, uint64_t image_downscale,
                                    uint64_t depth_downscale) {
    const auto [width, height] = maxCameraImageSize(cameras);
    const auto [w1, h1, w2, h2] = downscaledSizes(width, height, image_downscale, depth_downscale);
    const auto f = [](uint64_t w, uint64_t h) { return tiledImageMemory(w, h, 4); };  // R32_SFLOAT
    const auto b = [](uint64_t w, uint64_t h) { return tiledImageMemory(w, h, 1); };  // R8_UINT
    // Halves and quarters round up, so a width of 5 gives 3 and 2.
    const uint64_t w1_2 = geom::divCeilChecked(w1, 2), h1_2 = geom::divCeilChecked(h1, 2);
    const uint64_t w1_4 = geom::divCeilChecked(w1, 4), h1_4 = geom::divCeilChecked(h1, 4);
    // With both reduced sizes at 128 x 128, the terms that depend on image size come to 933888
    // bytes.
    return 12 * (vertex_count + face_count) + 696 + 2048 + 2 * f(w2, h2) + 5 * f(w1, h1) + 4 * b(w1, h1) +
           12 * w1 * h1 + 2 * f(w1_2, h1_2) + b(w1_2, h1_2) + f(w1_4, h1_4);
}

void absInPlace(any_image& image) {
    if (image.type != DT_FLOAT32) throwAssertionError("float image", __LINE__, int(image.type));
    const int64_t rows = int64_t(image.height);
    // Counts samples, not pixels, so every channel is covered and any padding after the row is
    // left alone.
    const uint64_t samples = image.width * image.channels;
#pragma omp parallel for schedule(static)
    for (int64_t y = 0; y < rows; ++y) {
        uint32_t* row = static_cast<uint32_t*>(image.rowAddress(uint64_t(y)));
        // Works on the bits: -1.5 is 0xBFC00000 and becomes 0x3FC00000, which is 1.5.
        for (uint64_t i = 0; i < samples; ++i) row[i] &= 0x7FFFFFFFu;
    }
}

}  // namespace tvk
