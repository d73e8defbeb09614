/*
 * Copies a rectangle between two images by checking everything first and then moving whole row
 * pieces. The untyped form makes typed images of both arguments and calls the template, which does
 * the checks and the copy. Rows go out to several threads unless source and target memory overlap;
 * then one thread copies them in an order that depends on which of the two comes first.
 */
#include "image/resampling/image_set.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "image/kernels/kernel_dispatch.h"

namespace {

bool regionFits(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t width, uint64_t height) {
    // Tests for wrap-around before adding: x = 5 with w = UINT64_MAX - 2 would sum to 2 and pass
    // as inside. A rectangle of zero width at x == width is accepted.
    if (w > UINT64_MAX - x || h > UINT64_MAX - y)
        return false;
    return x + w <= width && y + h <= height;
}

std::string regionText(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t width, uint64_t height) {
    return std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(x) + "," + std::to_string(y) +
           " in image " + std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

template <class T>
void image_set(typed_image<T>& destination, uint64_t x, uint64_t y, uint64_t w, uint64_t h,
               const typed_image<T>& source, uint64_t sx, uint64_t sy) {
    if (destination.empty() || source.empty())
        throw std::runtime_error("image_set: empty image");
    if (source.channels != destination.channels)
        throw std::runtime_error("image_set: channel count mismatch: " + std::to_string(destination.channels) +
                                 " != " + std::to_string(source.channels));
    if (!regionFits(x, y, w, h, destination.width, destination.height))
        throw std::runtime_error("image_set: invalid destination region: " +
                                 regionText(x, y, w, h, destination.width, destination.height));
    if (!regionFits(sx, sy, w, h, source.width, source.height))
        throw std::runtime_error("image_set: invalid source region: " +
                                 regionText(sx, sy, w, h, source.width, source.height));
    const uint64_t channels = destination.channels;
    const uint64_t bytes = w * channels * sizeof(T);
    // A rectangle without pixels is valid and copies nothing. Leaving here also keeps sy + h - 1
    // below from wrapping when h is 0.
    if (bytes == 0 || h == 0)
        return;
    auto copyRow = [&](uint64_t i) {
        const T* from = source.row(sy + i) + sx * channels;
        T* to = destination.row(y + i) + x * channels;
        // memmove, because a rectangle shifted sideways by less than its width overlaps itself
        // within the row.
        std::memmove(static_cast<void*>(to), static_cast<const void*>(from), bytes);
    };
    // Rectangles of one buffer that overlap are copied on this thread, in the row order that reads every
    // source row before it is overwritten.
    const auto* fromBegin = reinterpret_cast<const uint8_t*>(source.row(sy) + sx * channels);
    const auto* fromEnd = reinterpret_cast<const uint8_t*>(source.row(sy + h - 1) + sx * channels) + bytes;
    const auto* toBegin = reinterpret_cast<const uint8_t*>(destination.row(y) + x * channels);
    const auto* toEnd = reinterpret_cast<const uint8_t*>(destination.row(y + h - 1) + x * channels) + bytes;
    // Compares the spans from the first byte of the first row to the end of the last. Rectangles
    // side by side in the same rows can pass this test without sharing a pixel; they merely lose
    // the parallel copy.
    if (fromBegin < toEnd && toBegin < fromEnd) {
        // Moving rows 0 to 2 down by one copies 2 to 3, then 1 to 2, then 0 to 1; starting at row
        // 0 would overwrite row 1 before it was read.
        if (toBegin > fromBegin)
            for (uint64_t i = h; i-- > 0;) copyRow(i);
        else
            for (uint64_t i = 0; i < h; ++i) copyRow(i);
        return;
    }
    const int64_t rows = int64_t(h);
#pragma omp parallel for schedule(static) num_threads(image_kernels::teamSize(h * w * channels))
    for (int64_t i = 0; i < rows; ++i)
        copyRow(uint64_t(i));
}

void image_set(any_image& destination, uint64_t x, uint64_t y, uint64_t w, uint64_t h, const any_image& source,
               uint64_t sx, uint64_t sy) {
    if (destination.empty() || source.empty())
        throw std::runtime_error("image_set: empty image");
    image_kernels::dispatchAllTypes(destination.type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Shares the samples of `destination`, so the rows land there and nothing has to be
        // assigned back.
        typed_image<T> to(destination);
        const typed_image<T> from(source);
        image_set(to, x, y, w, h, from, sx, sy);
    });
}

#define CORVANTIS_INSTANTIATE_IMAGE_SET(T)                                                                 \
    template void image_set<T>(typed_image<T>&, uint64_t, uint64_t, uint64_t, uint64_t,                   \
                               const typed_image<T>&, uint64_t, uint64_t);

// The template body is visible only in this source file, so callers of the typed form link against
// these instantiations.
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE_IMAGE_SET)

#undef CORVANTIS_INSTANTIATE_IMAGE_SET
