/*
 * Averages an image's selected samples in one pass over its rows, keeping a running sum and a
 * count. The untyped member dispatches on the element type, makes a typed image and hands over to
 * the template, which checks the mask and does the arithmetic.
 */
#include "image/kernels/masked_mean.h"

#include <stdexcept>

#include "image/kernels/kernel_dispatch.h"

using image_kernels::toDouble;

template <class T> double maskedMean(const typed_image<T>& image, const typed_image<uint8_t>& mask) {
    if (image.empty())
        return 0.0;
    const bool masked = !mask.empty();
    if (masked && (mask.channels != 1 || mask.width < image.width || mask.height < image.height))
        throw std::invalid_argument("The mask must have one channel and at least the image's size");
    // A role outside the channel range matches no k below, so all channels are then averaged.
    const int64_t alpha = image.role(ChannelRole::A);
    double sum = 0.0;
    // Counts samples, not pixels: two selected pixels with three colour channels and alpha add 6,
    // giving one mean over all colours together.
    uint64_t n = 0;
    for (uint64_t y = 0; y < image.height; ++y) {
        const T* row = image.row(y);
        const uint8_t* m = masked ? mask.row(y) : nullptr;
        for (uint64_t x = 0; x < image.width; ++x) {
            if (m && m[x] == 0)
                continue;
            for (uint64_t k = 0; k < image.channels; ++k) {
                if (int64_t(k) == alpha)
                    continue;
                sum += toDouble(row[x * image.channels + k]);
                ++n;
            }
        }
    }
    return n > 0 ? sum / double(n) : 0.0;
}

#define CORVANTIS_INSTANTIATE(T) template double maskedMean<T>(const typed_image<T>&, const typed_image<uint8_t>&);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE

double maskedMean(const any_image& image, const typed_image<uint8_t>& mask) {
    if (image.empty())
        return 0.0;
    return image_kernels::dispatchAllTypes(image.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        return maskedMean<T>(typed_image<T>(image), mask);
    });
}
