/*
 * Shrinks a plane by keeping the first sample of each step x step block, with no averaging. The
 * overloads for float, int32 and uint8 all forward to decimate, and differ only in whether it may
 * use several threads and whether the output width is returned. Strides count elements.
 */
#include "image/filters/strided_subsample.h"

#include <stdexcept>

#include "image/kernels/kernel_dispatch.h"

namespace {

template <class T>
uint64_t decimate(const T* source, uint64_t sourceStride, T* destination, uint64_t destinationStride,
                  uint64_t width, uint64_t height, int32_t step, bool parallel) {
    // Checked before the conversion to unsigned, where a negative step would become huge, and
    // before the division by s, which zero would break.
    if (step < 1)
        throw std::runtime_error("Invalid step");
    const uint64_t s = uint64_t(step);
    // Rounds up so that a partial last block still yields a sample: width 10 with step 4 gives (10
    // + 3) / 4 = 3 columns, taken from 0, 4 and 8. An empty plane gives 0.
    const uint64_t columns = (width + s - 1) / s;
    // Signed because older OpenMP versions require a signed loop index. Each iteration writes only
    // its own output row, so rows can run in any order.
    const int64_t rows = int64_t((height + s - 1) / s);
#pragma omp parallel for schedule(static) num_threads(parallel ? image_kernels::defaultTeamSize(columns * uint64_t(rows)) : 1)
    for (int64_t i = 0; i < rows; ++i) {
        const T* in = source + uint64_t(i) * s * sourceStride;
        T* out = destination + uint64_t(i) * destinationStride;
        for (uint64_t j = 0; j < columns; ++j) out[j] = in[j * s];
    }
    return columns;
}

}  // namespace

void subsampleEvery(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step) {
    decimate(source, sourceStride, destination, destinationStride, width, height, step, true);
}

void subsampleEvery(const int32_t* source, uint64_t sourceStride, int32_t* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step) {
    decimate(source, sourceStride, destination, destinationStride, width, height, step, true);
}

void subsampleEvery(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step) {
    decimate(source, sourceStride, destination, destinationStride, width, height, step, true);
}

// Runs the same loop with a team of one thread and returns the number of samples per output row.
uint64_t subsampleEverySerial(const float* source, uint64_t sourceStride, float* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step) {
    return decimate(source, sourceStride, destination, destinationStride, width, height, step, false);
}

uint64_t subsampleEverySerial(const int32_t* source, uint64_t sourceStride, int32_t* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step) {
    return decimate(source, sourceStride, destination, destinationStride, width, height, step, false);
}

uint64_t subsampleEverySerial(const uint8_t* source, uint64_t sourceStride, uint8_t* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step) {
    return decimate(source, sourceStride, destination, destinationStride, width, height, step, false);
}
