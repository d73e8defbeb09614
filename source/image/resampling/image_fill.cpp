/*
 * Writes one value into every sample, as a single block or row by row. The block is used only on
 * the calling thread and when rows follow each other without gaps; otherwise each row is addressed
 * separately, and the samples between rows keep their values.
 */
#include "image/resampling/image_fill.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "image/kernels/kernel_dispatch.h"

void fillZero(any_image& image, bool parallel) {
    if (image.empty())
        return;
    // memset needs bytes, hence elem_size here, while stride counts samples and is compared
    // without it.
    const uint64_t rowBytes = image.width * image.channels * image.elem_size;
    if (!parallel && image.stride == image.width * image.channels) {
        std::memset(image.data, 0, rowBytes * image.height);
        return;
    }
    const int64_t rows = int64_t(image.height);
#pragma omp parallel for schedule(static) num_threads(parallel ? image_kernels::defaultTeamSize(rowBytes * image.height) : 1)
    for (int64_t y = 0; y < rows; ++y)
        std::memset(image.rowAddress(uint64_t(y)), 0, rowBytes);
}

void clear(any_image& image, bool parallel) {
    fillZero(image, parallel);
}

void fill(any_image& image, int32_t value, bool parallel) {
    // Tested before emptiness, so an empty image of another defined type throws as well.
    if (image.type != DT_INT32 && image.type != DT_UNDEFINED)
        throw std::bad_cast();
    if (image.empty())
        return;
    const uint64_t n = image.width * image.channels;
    if (image.stride == n && !parallel) {
        std::fill_n(static_cast<int32_t*>(image.data), n * image.height, value);
        return;
    }
    const int64_t rows = int64_t(image.height);
#pragma omp parallel for schedule(static) num_threads(parallel ? image_kernels::defaultTeamSize(n * image.height) : 1)
    for (int64_t y = 0; y < rows; ++y)
        std::fill_n(static_cast<int32_t*>(image.rowAddress(uint64_t(y))), n, value);
}
