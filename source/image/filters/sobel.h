#pragma once

// 3 x 3 Sobel derivative images. Kinds: 0 horizontal (positive where the image gets brighter to the
// right), 1 vertical (brighter downwards), 2 diagonal towards the upper right, 3 diagonal towards the
// lower right. The kernel is correlated per channel, samples beyond the border repeat the nearest edge
// sample. Results are wide enough for the exact value: int8 and uint8 give int16, int16 and uint16 give
// int32, float32 and float64 keep their type; other element types are refused.

#include <cstdint>

#include "image/any_image.h"

enum SobelKind : int {
    SobelHorizontal = 0,
    SobelVertical = 1,
    SobelUpperRight = 2,
    SobelLowerRight = 3,
};

template <class S> struct sobel_result;
template <> struct sobel_result<int8_t> { using type = int16_t; };
template <> struct sobel_result<uint8_t> { using type = int16_t; };
template <> struct sobel_result<int16_t> { using type = int32_t; };
template <> struct sobel_result<uint16_t> { using type = int32_t; };
template <> struct sobel_result<float> { using type = float; };
template <> struct sobel_result<double> { using type = double; };
template <class S> using sobel_result_t = typename sobel_result<S>::type;

// The derivative as a new image with the source's size, channels, channel roles and origin.
any_image sobel3x3(const any_image& src, int kind);
// The same into dst, which is re-created unless it already has the size, channels and result type; a
// typed dst of another element type throws std::bad_cast. Throws "Unsupported data type: ..." for a
// source type without a kernel and std::invalid_argument for a kind outside 0..3, before dst is touched.
void sobel3x3Into(any_image& dst, const any_image& src, int kind);

// The typed kernels on raw planes (strides in elements), one per source type and kind; source and
// destination must not overlap.
template <class S, int Kind>
void sobel3x3Kernel(const S* src, uint64_t srcStride, sobel_result_t<S>* dst, uint64_t dstStride, uint64_t width,
                    uint64_t height, uint64_t channels);
