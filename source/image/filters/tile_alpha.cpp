/*
 * Carries validity between the last channel of a blending tile and a byte mask placed on the same
 * grid. Both directions first test that the mask rectangle lies within the tile, then turn each
 * mask row into a tile row through the difference of the two origins. They differ when the test
 * fails: the read direction clears the mask, the write direction leaves the tile as it was.
 */
#include "image/filters/tile_alpha.h"

#include <limits>

#include "image/resampling/image_fill.h"

namespace {

// Origins may be negative, so the ends are compared as signed numbers. A tile at x 10 with width 8
// ends at 18, and a mask at x 12 may be at most 6 wide.
bool maskInsideTile(const any_image& tile, const any_image& mask) {
    // Without a channel there is no last channel, and the index nc - 1 would wrap.
    if (tile.channels == 0)
        return false;
    return mask.origin_x >= tile.origin_x && mask.origin_y >= tile.origin_y &&
           mask.origin_x + int64_t(mask.width) <= tile.origin_x + int64_t(tile.width) &&
           mask.origin_y + int64_t(mask.height) <= tile.origin_y + int64_t(tile.height);
}

template <class T> constexpr T fullWeight() {
    if constexpr (std::is_floating_point_v<T>)
        return T(1);
    else if constexpr (std::is_same_v<T, uint8_t>)
        return T(255);
    else
        return std::numeric_limits<T>::max();
}

}  // namespace

template <class T> void alphaToMask(const any_image& tileImage, any_image& mask) {
    const typed_image<T> tile(tileImage);
    if (!maskInsideTile(tile, mask)) {
        fillZero(mask, false);
        return;
    }
    const uint64_t nc = tile.channels;
    for (uint64_t i = 0; i < mask.height; ++i) {
        const T* in = tile.row(uint64_t(mask.origin_y + int64_t(i) - tile.origin_y)) +
                      uint64_t(mask.origin_x - tile.origin_x) * nc;
        auto* out = static_cast<uint8_t*>(mask.rowAddress(i));
        // Sample j * nc + nc - 1 is the last of pixel j: with 4 channels, pixel 2 reads sample 11.
        for (uint64_t j = 0; j < mask.width; ++j) out[j] = in[j * nc + nc - 1] != T(0) ? 255 : 0;
    }
}

template <class T> void maskToAlpha(any_image& tileImage, const any_image& mask) {
    typed_image<T> tile(tileImage);
    if (!maskInsideTile(tile, mask) || mask.height == 0)
        return;
    const uint64_t nc = tile.channels;
    for (uint64_t i = 0; i < mask.height; ++i) {
        T* out = tile.row(uint64_t(mask.origin_y + int64_t(i) - tile.origin_y)) +
                 uint64_t(mask.origin_x - tile.origin_x) * nc;
        const auto* in = static_cast<const uint8_t*>(mask.rowAddress(i));
        for (uint64_t j = 0; j < mask.width; ++j) out[j * nc + nc - 1] = in[j] != 0 ? fullWeight<T>() : T(0);
    }
}

template void alphaToMask<int64_t>(const any_image&, any_image&);
template void alphaToMask<int32_t>(const any_image&, any_image&);
template void alphaToMask<int16_t>(const any_image&, any_image&);
template void alphaToMask<float>(const any_image&, any_image&);
template void maskToAlpha<uint8_t>(any_image&, const any_image&);
template void maskToAlpha<int16_t>(any_image&, const any_image&);
template void maskToAlpha<int32_t>(any_image&, const any_image&);
template void maskToAlpha<float>(any_image&, const any_image&);
