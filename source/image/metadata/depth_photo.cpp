/*
 * Zeroes depth samples that are missing or lie next to a missing one. Both entry points leave an
 * empty image alone and end in the same erosion, which records a mask of valid pixels and then
 * clears samples by it. The float path first turns unusable values into 0, the value the mask
 * takes as missing.
 */
#include "image/metadata/depth_photo.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "image/kernels/kernel_dispatch.h"

namespace {

// Marks the valid pixels, erodes the mark by one pixel and clears the samples of every pixel that lost it.
template <class T>
void erodeValid(any_image& image) {
    const uint64_t w = image.width, h = image.height, c = image.channels;
    // The mask is complete before anything is cleared; testing samples in place would let each
    // cleared pixel wipe out its neighbours in turn.
    std::vector<uint8_t> valid(w * h);
    const int team = image_kernels::teamSize(w * h * c);
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t yy = 0; yy < static_cast<int64_t>(h); ++yy) {
        const uint64_t y = static_cast<uint64_t>(yy);
        const T* row = static_cast<const T*>(image.rowAddress(y));
        for (uint64_t x = 0; x < w; ++x) {
            bool any = false;
            for (uint64_t ch = 0; ch < c; ++ch) any = any || image_kernels::isSet(row[x * c + ch]);
            valid[y * w + x] = any ? 1 : 0;
        }
    }
#pragma omp parallel for schedule(static) num_threads(team)
    for (int64_t yy = 0; yy < static_cast<int64_t>(h); ++yy) {
        const uint64_t y = static_cast<uint64_t>(yy);
        T* row = static_cast<T*>(image.rowAddress(y));
        for (uint64_t x = 0; x < w; ++x) {
            bool keep = valid[y * w + x] != 0;
            for (int64_t dy = -1; dy <= 1 && keep; ++dy)
                for (int64_t dx = -1; dx <= 1 && keep; ++dx) {
                    const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
                    // Positions outside the image are skipped, not counted as missing. In a
                    // one-row image 5 5 0 5 5 the outer two pixels survive.
                    if (nx < 0 || ny < 0 || nx >= int64_t(w) || ny >= int64_t(h)) continue;
                    keep = valid[uint64_t(ny) * w + uint64_t(nx)] != 0;
                }
            if (!keep) std::memset(static_cast<void*>(row + x * c), 0, c * sizeof(T));
        }
    }
}

}  // namespace

void cleanDepthPhoto(any_image& photo, int mode) {
    (void)mode;
    if (photo.empty()) return;
    image_kernels::dispatchAllTypes(photo.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        erodeValid<T>(photo);
    });
}

void cleanDepthImage(any_image& depth) {
    if (depth.empty()) return;
    if (depth.type != DT_FLOAT32) throwUnsupportedDataType(depth.type);
    for (uint64_t y = 0; y < depth.height; ++y) {
        float* row = static_cast<float*>(depth.rowAddress(y));
        // NaN compares false with everything, so the test for negative values alone would let it
        // through.
        for (uint64_t i = 0; i < depth.width * depth.channels; ++i)
            if (!std::isfinite(row[i]) || row[i] < 0) row[i] = 0;
    }
    erodeValid<float>(depth);
}
