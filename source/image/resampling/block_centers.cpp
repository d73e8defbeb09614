/*
 * Copies block-centre pixels inside an already running thread team. Each thread derives its own
 * blocks of rows from its thread number, so no two threads write the same row and no locking is
 * needed.
 */
#include "image/resampling/block_centers.h"

#include <omp.h>

#include <algorithm>

template <class T>
void copyBlockCenters(const typed_image<T>& src, typed_image<T>& dst, uint64_t f, uint64_t width, uint64_t height,
                      uint64_t dstWidth, uint64_t dstHeight, uint64_t channels, uint64_t c, uint64_t m) {
    if (dstWidth == 0 || dstHeight == 0 || width == 0 || height == 0)
        return;
    const uint64_t teamShare = std::max<uint64_t>(m, 1);
    // For 10 rows and m = 4 a block is 3 rows, starting at 0, 3, 6 and 9, the last one cut to a
    // single row.
    const uint64_t block = (dstHeight + teamShare - 1) / teamShare;
    const uint64_t running = uint64_t(omp_get_num_threads());
    for (uint64_t b = uint64_t(omp_get_thread_num()); b * block < dstHeight; b += running) {
        const uint64_t end = std::min(dstHeight, (b + 1) * block);
        for (uint64_t y = b * block; y < end; ++y) {
            // With f = 3, c = 1 and height 7, y = 2 asks for row 7 and gets row 6.
            const T* s = src.row(std::min(c + f * y, height - 1));
            T* d = dst.row(y);
            for (uint64_t x = 0; x < dstWidth; ++x) {
                const T* p = s + std::min(c + f * x, width - 1) * channels;
                std::copy(p, p + channels, d + x * channels);
            }
        }
    }
}

#define CORVANTIS_INSTANTIATE(T)                                                                                  \
    template void copyBlockCenters<T>(const typed_image<T>&, typed_image<T>&, uint64_t, uint64_t, uint64_t,      \
                                      uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_INSTANTIATE)
#undef CORVANTIS_INSTANTIATE
