// Bilinear sampling members of any_image: one switch on the element type per call, four reads, no
// allocation, since the texture, depth and stereo code call them once per sample.

#include <cmath>

#include "image/any_image.h"
#include "image/kernels/kernel_dispatch.h"

// Needs at least one column and one row. In a 4 by 2 image with 3 channels, the position (1.25,
// 0.5) gives fx 0.25, fy 0.5 and the corners 3, 6, 15 and 18; adding a channel number to a corner
// gives the index of the sample.
void bilinearCorners(uint64_t width, uint64_t height, uint64_t channels, float x, float y, float& fx, float& fy,
                     uint64_t corners[4]) {
    // Rounds down instead of toward zero, which keeps the fractions from going negative left of or
    // above the image: x = -0.25 gives column -1 and fx 0.75.
    const int64_t x0 = int64_t(std::floor(x));
    const int64_t y0 = int64_t(std::floor(y));
    fx = x - float(x0);
    fy = y - float(y0);
    // Signed arithmetic lets positions before the first column or row compare as negative. For x =
    // -0.25 the columns -1 and 0 both clamp to 0, so the blend of the two yields the edge sample.
    const int64_t maxX = int64_t(width) - 1, maxY = int64_t(height) - 1;
    const auto clamp = [](int64_t v, int64_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    const uint64_t cx0 = uint64_t(clamp(x0, maxX)), cx1 = uint64_t(clamp(x0 + 1, maxX));
    const uint64_t ry0 = uint64_t(clamp(y0, maxY)), ry1 = uint64_t(clamp(y0 + 1, maxY));
    corners[0] = (cx0 + ry0 * width) * channels;
    corners[1] = (cx1 + ry0 * width) * channels;
    corners[2] = (cx0 + ry1 * width) * channels;
    corners[3] = (cx1 + ry1 * width) * channels;
}

namespace {

// Half values go through float first, and from there to the accumulation type.
template <class A, class T> A element(const void* data, uint64_t index) {
    const T v = static_cast<const T*>(data)[index];
    if constexpr (std::is_same_v<T, half>)
        return A(float(v));
    else
        return A(v);
}

template <class A, class T> A blendAs(const void* data, const uint64_t i[4], float fx, float fy, uint64_t c) {
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
    const A s00 = element<A, T>(data, i[0] + c), s10 = element<A, T>(data, i[1] + c);
    const A s01 = element<A, T>(data, i[2] + c), s11 = element<A, T>(data, i[3] + c);
    return ((s00 * A(w00) + s10 * A(w10)) + s01 * A(w01)) + s11 * A(w11);
}

// The raw blend in single (A = float) or double precision; float64 samples always in double.
template <class A> A blendRaw(const any_image& image, const uint64_t i[4], float fx, float fy, uint64_t c) {
    const void* d = image.data;
    switch (image.type) {
    case DT_INT8: return blendAs<A, int8_t>(d, i, fx, fy, c);
    case DT_UINT8: return blendAs<A, uint8_t>(d, i, fx, fy, c);
    case DT_INT16: return blendAs<A, int16_t>(d, i, fx, fy, c);
    case DT_UINT16: return blendAs<A, uint16_t>(d, i, fx, fy, c);
    case DT_FLOAT16: return blendAs<A, half>(d, i, fx, fy, c);
    case DT_INT32: return blendAs<A, int32_t>(d, i, fx, fy, c);
    case DT_UINT32: return blendAs<A, uint32_t>(d, i, fx, fy, c);
    case DT_FLOAT32: return blendAs<A, float>(d, i, fx, fy, c);
    case DT_INT64: return blendAs<A, int64_t>(d, i, fx, fy, c);
    case DT_UINT64: return blendAs<A, uint64_t>(d, i, fx, fy, c);
    // Blended in double and rounded to A once at the end, instead of rounding each of the four
    // samples first.
    case DT_FLOAT64: return A(blendAs<double, double>(d, i, fx, fy, c));
    default: throwUnsupportedDataType(image.type);
    }
}

// Divides by the largest value of the type, without clamping, so an int8 of -128 comes out
// slightly below -1. The 32-bit types use powers of two because a float cannot hold 2147483647 or
// 4294967295; both would round to those powers anyway.
float normalizeSingle(DataType type, float v) {
    switch (type) {
    case DT_INT8: return v / 127.0f;
    case DT_UINT8: return v / 255.0f;
    case DT_INT16: return v / 32767.0f;
    case DT_UINT16: return v / 65535.0f;
    case DT_INT32: return v * 0x1p-31f;
    case DT_UINT32: return v * 0x1p-32f;
    case DT_INT64: return v * 0x1p-63f;
    case DT_UINT64: return v * 0x1p-64f;
    default: return v;
    }
}

// A double holds the 32-bit maxima exactly, so here they are the divisors and the largest int32
// gives exactly 1. The 64-bit maxima do not fit, which is why those types still scale by a power
// of two.
double normalizeDouble(DataType type, double v) {
    switch (type) {
    case DT_INT8: return v / 127.0;
    case DT_UINT8: return v / 255.0;
    case DT_INT16: return v / 32767.0;
    case DT_UINT16: return v / 65535.0;
    case DT_INT32: return v / 2147483647.0;
    case DT_UINT32: return v / 4294967295.0;
    case DT_INT64: return v * 0x1p-63;
    case DT_UINT64: return v * 0x1p-64;
    default: return v;
    }
}

}  // namespace

// Corners and fractions do not depend on the channel, so a caller that reads several channels at
// one position can compute them once and call this for each c.
float any_image::blendCorners(const uint64_t corners[4], float fx, float fy, uint64_t c) const {
    return blendRaw<float>(*this, corners, fx, fy, c);
}

// Double sums keep 32-bit integer samples exact, where a float is exact only up to 2^24.
double any_image::blendCornersDouble(const uint64_t corners[4], float fx, float fy, uint64_t c) const {
    return blendRaw<double>(*this, corners, fx, fy, c);
}

// Scaling the finished blend takes one operation instead of four: a uint8 blend of 127.5 becomes
// 0.5.
float any_image::blendCornersNormalized(const uint64_t corners[4], float fx, float fy, uint64_t c) const {
    return normalizeSingle(type, blendRaw<float>(*this, corners, fx, fy, c));
}

double any_image::blendCornersNormalizedDouble(const uint64_t corners[4], float fx, float fy, uint64_t c) const {
    return normalizeDouble(type, blendRaw<double>(*this, corners, fx, fy, c));
}

float any_image::sampleBilinear(float x, float y, uint64_t c) const {
    float fx, fy;
    uint64_t i[4];
    bilinearCorners(width, height, channels, x, y, fx, fy, i);
    return blendCorners(i, fx, fy, c);
}

// A blend of 22.4 gives 22 and 22.5 gives 23. Below zero the truncation pulls toward zero, so
// -2.75 becomes -2.25 and then -2.
int32_t any_image::sampleBilinearRounded(float x, float y, uint64_t c) const {
    // Saturated: 32- and 64-bit images can hold values past the int32 range.
    return image_kernels::truncateTo<int32_t>(double(sampleBilinear(x, y, c) + 0.5f));
}

double any_image::sampleBilinearDouble(float x, float y, uint64_t c) const {
    float fx, fy;
    uint64_t i[4];
    bilinearCorners(width, height, channels, x, y, fx, fy, i);
    return blendCornersDouble(i, fx, fy, c);
}

float any_image::sampleBilinearNormalized(float x, float y, uint64_t c) const {
    float fx, fy;
    uint64_t i[4];
    bilinearCorners(width, height, channels, x, y, fx, fy, i);
    return blendCornersNormalized(i, fx, fy, c);
}

// Only the sums and the scaling are double; the position and its fractions stay single precision,
// so far from the origin the steps between positions get coarser.
double any_image::sampleBilinearNormalizedDouble(float x, float y, uint64_t c) const {
    float fx, fy;
    uint64_t i[4];
    bilinearCorners(width, height, channels, x, y, fx, fy, i);
    return blendCornersNormalizedDouble(i, fx, fy, c);
}
