/*
 * Halves an image by averaging 2 x 2 blocks in one pass. The untyped member dispatches to the
 * template, which picks each block's four samples and leaves rounding and overflow to mean4.
 */
#include "image/kernels/mean_downsample.h"

#include <type_traits>

#include "image/kernels/kernel_dispatch.h"

namespace mean2x2 {

namespace {

// floor((sum + 2) / 4): an arithmetic right shift is exactly the floor division, also for negative sums.
template <class S> inline S roundedQuarter(S sum) {
    // Sum 6 (mean 1.5) gives 8 >> 2 = 2; sum -6 (mean -1.5) gives -4 >> 2 = -1.
    return (sum + 2) >> 2;
}

// Sums are formed wider than the element so that four samples near the type's limits still give their
// true mean instead of wrapping around.
template <class T> struct WideSum {
    using type = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
};
// Four 64-bit samples can need 66 bits, so these two types sum in 128.
template <> struct WideSum<int64_t> { using type = __int128; };
template <> struct WideSum<uint64_t> { using type = unsigned __int128; };

template <class T> inline T mean4(T tl, T bl, T tr, T br) {
    if constexpr (std::is_same_v<T, half> || std::is_same_v<T, float>) {
        // The left column is added before the right; another order could change the last bits of
        // the rounded sum.
        const float sum = ((float(tl) + float(bl)) + float(tr)) + float(br);
        return T(sum * 0.25f);
    } else if constexpr (std::is_same_v<T, double>) {
        return (((tl + bl) + tr) + br) * 0.25;
    } else {
        using S = typename WideSum<T>::type;
        return T(roundedQuarter<S>(S(tl) + S(bl) + S(tr) + S(br)));
    }
}

}  // namespace

template <class T> typed_image<T> downsampleHalf(const typed_image<T>& src) {
    if (src.empty())
        return typed_image<T>();
    const uint64_t w = src.width, h = src.height, c = src.channels;
    // Width 5 gives 3 output columns; the last one reads column 4 twice, as column 5 does not
    // exist.
    const uint64_t ow = (w + 1) / 2, oh = (h + 1) / 2;
    typed_image<T> out(ow, oh, c);
    out.setLayout(src.layout());
    for (uint64_t i = 0; i < oh; ++i) {
        const T* upper = src.row(2 * i);
        const T* lower = src.row(2 * i + 1 < h ? 2 * i + 1 : 2 * i);
        T* o = out.row(i);
        for (uint64_t j = 0; j < ow; ++j) {
            const uint64_t left = 2 * j * c;
            const uint64_t right = (2 * j + 1 < w ? 2 * j + 1 : 2 * j) * c;
            for (uint64_t k = 0; k < c; ++k)
                o[j * c + k] = mean4<T>(upper[left + k], lower[left + k], upper[right + k], lower[right + k]);
        }
    }
    return out;
}

#define CORVANTIS_INSTANTIATE(T) template typed_image<T> downsampleHalf<T>(const typed_image<T>&);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE

any_image downsampleHalf(const any_image& src) {
    // Returns before the dispatch, so the type of an empty image is not looked at.
    if (src.empty())
        return any_image();
    return image_kernels::dispatchAllTypes(src.type, [&](auto tag) -> any_image {
        using T = typename decltype(tag)::type;
        return any_image(downsampleHalf<T>(typed_image<T>(src)));
    });
}

}  // namespace mean2x2
