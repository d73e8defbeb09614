/*
 * Computes a 3 x 3 derivative image by turning the element type and kind, both run-time values,
 * into template arguments, so the per-sample code does not branch on them. sobel3x3Into checks its
 * arguments, prepares the destination and picks the element type, runKernel picks the kind, and
 * sobel3x3Kernel walks the rows. Edge samples are repeated purely through the choice of row
 * pointers and column indices, so the arithmetic in sobelAt needs no bounds checks.
 */
#include "image/filters/sobel.h"

#include <stdexcept>
#include <type_traits>

namespace {

// Sums and differences run in int32 for the integer types (at most 4 x 65535 in magnitude) and in the
// element type itself for float and double.
template <class S> using SobelAccumulator = std::conditional_t<std::is_integral_v<S>, int32_t, S>;

// im, i and ip index the same channel in the left, centre and right pixel; at a border two or all
// three coincide.
template <class S, int Kind>
inline SobelAccumulator<S> sobelAt(const S* up, const S* mid, const S* down, uint64_t im, uint64_t i, uint64_t ip) {
    using A = SobelAccumulator<S>;
    if constexpr (Kind == SobelHorizontal) {
        const A p = A(up[ip]) - A(up[im]);
        const A q = A(mid[ip]) - A(mid[im]);
        const A r = A(down[ip]) - A(down[im]);
        return (p + 2 * q) + r;
    } else if constexpr (Kind == SobelVertical) {
        const A p = A(down[im]) - A(up[im]);
        const A q = A(down[i]) - A(up[i]);
        const A r = A(down[ip]) - A(up[ip]);
        return (p + 2 * q) + r;
    } else if constexpr (Kind == SobelUpperRight) {
        // The opposite corners on the diagonal weigh 2, the vertical and horizontal neighbours 1.
        // On a ramp rising by 1 per pixel to the right, this gives 2 * 2 + 0 + 2 = 6, where the
        // horizontal kind gives 2 + 2 * 2 + 2 = 8.
        const A diagonal = A(up[ip]) - A(down[im]);
        const A vertical = A(up[i]) - A(down[i]);
        const A horizontal = A(mid[ip]) - A(mid[im]);
        return (2 * diagonal + vertical) + horizontal;
    } else {
        const A diagonal = A(down[ip]) - A(up[im]);
        const A vertical = A(down[i]) - A(up[i]);
        const A horizontal = A(mid[ip]) - A(mid[im]);
        return (2 * diagonal + vertical) + horizontal;
    }
}

template <class S, int Kind>
void sobelRow(const S* up, const S* mid, const S* down, sobel_result_t<S>* out, uint64_t width, uint64_t channels) {
    using D = sobel_result_t<S>;
    // Needs width >= 1, since the unsigned subtraction would wrap at zero; sobel3x3Kernel returns
    // early in that case.
    const uint64_t last = width - 1;
    for (uint64_t k = 0; k < channels; ++k) {
        // The first pixel is its own left neighbour. In a single column it is its own right
        // neighbour too, so horizontal differences vanish. With width 3 and 3 channels, k = 1
        // gives right = 4.
        const uint64_t right = (width > 1 ? 1 : 0) * channels + k;
        out[k] = D(sobelAt<S, Kind>(up, mid, down, k, k, right));
    }
    for (uint64_t x = 1; x + 1 < width; ++x) {
        const uint64_t base = x * channels;
        for (uint64_t k = 0; k < channels; ++k) {
            const uint64_t i = base + k;
            out[i] = D(sobelAt<S, Kind>(up, mid, down, i - channels, i, i + channels));
        }
    }
    // A single column was already written by the first loop.
    if (width > 1)
        for (uint64_t k = 0; k < channels; ++k) {
            const uint64_t i = last * channels + k;
            out[i] = D(sobelAt<S, Kind>(up, mid, down, i - channels, i, i));
        }
}

template <class S>
void runKernel(const any_image& src, any_image& dst, int kind) {
    using D = sobel_result_t<S>;
    const S* s = static_cast<const S*>(src.data);
    D* d = static_cast<D*>(dst.data);
    switch (kind) {
    case SobelHorizontal:
        sobel3x3Kernel<S, SobelHorizontal>(s, src.stride, d, dst.stride, src.width, src.height, src.channels);
        break;
    case SobelVertical:
        sobel3x3Kernel<S, SobelVertical>(s, src.stride, d, dst.stride, src.width, src.height, src.channels);
        break;
    case SobelUpperRight:
        sobel3x3Kernel<S, SobelUpperRight>(s, src.stride, d, dst.stride, src.width, src.height, src.channels);
        break;
    // Stands for kind 3 alone, as sobel3x3Into rejects values outside 0..3.
    default:
        sobel3x3Kernel<S, SobelLowerRight>(s, src.stride, d, dst.stride, src.width, src.height, src.channels);
        break;
    }
}

DataType resultType(DataType source) {
    switch (source) {
    case DT_INT8:
    case DT_UINT8: return DT_INT16;
    case DT_INT16:
    case DT_UINT16: return DT_INT32;
    case DT_FLOAT32: return DT_FLOAT32;
    case DT_FLOAT64: return DT_FLOAT64;
    default: throwUnsupportedDataType(source);
    }
}

}  // namespace

template <class S, int Kind>
void sobel3x3Kernel(const S* src, uint64_t srcStride, sobel_result_t<S>* dst, uint64_t dstStride, uint64_t width,
                    uint64_t height, uint64_t channels) {
    if (width == 0 || height == 0 || channels == 0)
        return;
    for (uint64_t y = 0; y < height; ++y) {
        // With height 1 all three pointers are equal and vertical differences are zero. From the
        // second row on, up is read after the output row above was written, so a shared buffer
        // would feed results back in as samples.
        const S* up = src + (y > 0 ? y - 1 : 0) * srcStride;
        const S* mid = src + y * srcStride;
        const S* down = src + (y + 1 < height ? y + 1 : y) * srcStride;
        sobelRow<S, Kind>(up, mid, down, dst + y * dstStride, width, channels);
    }
}

// The kernel template is defined in this source file, so other files can link only against the
// instantiations listed here. A new element type also needs a sobel_result specialisation and
// cases in resultType and sobel3x3Into.
#define CORVANTIS_SOBEL_KERNELS(S)                                                                             \
    template void sobel3x3Kernel<S, 0>(const S*, uint64_t, sobel_result_t<S>*, uint64_t, uint64_t, uint64_t,  \
                                       uint64_t);                                                            \
    template void sobel3x3Kernel<S, 1>(const S*, uint64_t, sobel_result_t<S>*, uint64_t, uint64_t, uint64_t,  \
                                       uint64_t);                                                            \
    template void sobel3x3Kernel<S, 2>(const S*, uint64_t, sobel_result_t<S>*, uint64_t, uint64_t, uint64_t,  \
                                       uint64_t);                                                            \
    template void sobel3x3Kernel<S, 3>(const S*, uint64_t, sobel_result_t<S>*, uint64_t, uint64_t, uint64_t,  \
                                       uint64_t);
CORVANTIS_SOBEL_KERNELS(int8_t)
CORVANTIS_SOBEL_KERNELS(uint8_t)
CORVANTIS_SOBEL_KERNELS(int16_t)
CORVANTIS_SOBEL_KERNELS(uint16_t)
CORVANTIS_SOBEL_KERNELS(float)
CORVANTIS_SOBEL_KERNELS(double)
#undef CORVANTIS_SOBEL_KERNELS

void sobel3x3Into(any_image& dst, const any_image& src, int kind) {
    // Runs before dst changes, and by throwing for unsupported types it leaves float64 as the only
    // type reaching the default case below.
    const DataType type = resultType(src.type);
    if (kind < 0 || kind > 3)
        throw std::invalid_argument("Invalid Sobel kind");
    // Holding the source keeps its samples alive when dst is the same image and is about to be re-created.
    const any_image source(src);
    // A float image filtered in place already has the right size and type, so create() would keep
    // its buffer and the kernel would overwrite its own input. A fresh image avoids that. From
    // here on use source, not src, which may be dst itself.
    if (dst.data == source.data && !source.empty()) {
        any_image fresh(source.width, source.height, source.channels, type);
        dst = fresh;
    } else {
        dst.create(source.width, source.height, source.channels, type);
    }
    dst.setLayout(source.layout());
    dst.origin_x = source.origin_x;
    dst.origin_y = source.origin_y;
    switch (source.type) {
    case DT_INT8: runKernel<int8_t>(source, dst, kind); break;
    case DT_UINT8: runKernel<uint8_t>(source, dst, kind); break;
    case DT_INT16: runKernel<int16_t>(source, dst, kind); break;
    case DT_UINT16: runKernel<uint16_t>(source, dst, kind); break;
    case DT_FLOAT32: runKernel<float>(source, dst, kind); break;
    default: runKernel<double>(source, dst, kind); break;
    }
}

any_image sobel3x3(const any_image& src, int kind) {
    any_image result;
    sobel3x3Into(result, src, kind);
    return result;
}
