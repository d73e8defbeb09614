/*
 * Walks the output image and fetches each pixel from its place in the source, so the template
 * needs no second pass for any angle. The instantiations at the end supply the element types that
 * callers can link against.
 */
#include "image/kernels/image_rotation.h"

#include <algorithm>

template <class T> typed_image<T> rotateImage(const typed_image<T>& src, int32_t angle) {
    if (angle == 0)
        return typed_image<T>(static_cast<const any_image&>(src));
    if (src.empty() || (angle != 90 && angle != 180 && angle != 270))
        return typed_image<T>();
    const uint64_t W = src.width, H = src.height, c = src.channels;
    const bool swapped = angle != 180;
    typed_image<T> out(swapped ? H : W, swapped ? W : H, c);
    for (uint64_t y = 0; y < out.height; ++y) {
        T* o = out.row(y);
        for (uint64_t x = 0; x < out.width; ++x) {
            uint64_t sx, sy;
            if (angle == 180) {
                sx = W - 1 - x;
                sy = H - 1 - y;
            } else if (angle == 90) {
                // For a source 3 wide and 2 high, output pixel (0, 0) comes from (0, 1), the
                // bottom left corner.
                sx = y;
                sy = H - 1 - x;
            } else {
                sx = W - 1 - y;
                sy = x;
            }
            const T* s = src.row(sy) + sx * c;
            std::copy(s, s + c, o + x * c);
        }
    }
    // The constructor received only a channel count, so the channel roles are copied separately.
    out.setLayout(src.layout());
    return out;
}

template typed_image<uint8_t> rotateImage<uint8_t>(const typed_image<uint8_t>&, int32_t);
template typed_image<uint16_t> rotateImage<uint16_t>(const typed_image<uint16_t>&, int32_t);
template typed_image<float> rotateImage<float>(const typed_image<float>&, int32_t);
