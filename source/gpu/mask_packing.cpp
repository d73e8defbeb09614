#include "gpu/mask_packing.h"

#include <algorithm>
#include <limits>
#include <new>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "geom/number_format.h"

namespace gpu {

namespace {

constexpr int64_t kMaskSize = 810402117301;
constexpr int64_t kMaskValue = 810402117302;
constexpr int64_t kPackedLength = 810402117303;
constexpr int64_t kMagnitudeInput = 810402117304;

// H * ceil(W / 32); a count beyond 64 bits could never be allocated.
uint64_t packedWords(uint64_t width, uint64_t height, uint64_t& rowWords) {
    rowWords = geom::divCeilChecked(width, 32);
    uint64_t words = 0;
    if (__builtin_mul_overflow(rowWords, height, &words)) throw std::bad_alloc();
    return words;
}

}  // namespace

std::vector<uint32_t> packMask(const any_image& mask, uint64_t width, uint64_t height, uint8_t maskValue) {
    if (mask.width != width || mask.height != height) throwAssertionError(kMaskSize, __LINE__, mask.width, width,
                                                                          mask.height, height);
    uint64_t rowWords = 0;
    std::vector<uint32_t> packed(packedWords(width, height, rowWords), 0);
    const uint64_t pixelBytes = mask.channels * mask.elem_size;
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t row = 0; row < int64_t(height); ++row) {
        if (failure.failed()) continue;
        try {
            const auto* bytes = static_cast<const uint8_t*>(mask.rowAddress(uint64_t(row)));
            for (uint64_t group = 0; group < rowWords; ++group) {
                uint32_t word = 0;
                const uint64_t first = group * 32;
                const uint64_t last = std::min<uint64_t>(first + 32, width);
                for (uint64_t x = first; x < last; ++x) {
                    const uint8_t value = bytes[x * pixelBytes];
                    if (value == maskValue)
                        word |= 1u << (x - first);
                    else if (value != 0)
                        throwAssertionError(kMaskValue, __LINE__, int(value), int(maskValue));
                }
                packed[uint64_t(row) * rowWords + group] = word;
            }
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
    return packed;
}

void unpackMask(any_image& output, const std::vector<uint32_t>& packed, uint64_t width, uint64_t height,
                uint8_t maskValue) {
    uint64_t rowWords = 0;
    const uint64_t words = packedWords(width, height, rowWords);
    if (packed.size() != words) throwAssertionError(kPackedLength, __LINE__, packed.size(), words);
    output.create(width, height, 1, DT_UINT8);
    ParallelExceptionHolder failure;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t row = 0; row < int64_t(height); ++row) {
        if (failure.failed()) continue;
        try {
            auto* pixels = static_cast<uint8_t*>(output.rowAddress(uint64_t(row)));
            const uint32_t* rowBits = packed.data() + uint64_t(row) * rowWords;
            for (uint64_t x = 0; x < width; ++x)
                pixels[x] = (rowBits[x / 32] >> (x % 32)) & 1u ? maskValue : 0;
        } catch (...) {
            failure.capture(std::current_exception());
        }
    }
    failure.rethrowIfFailed();
}

void squaredMagnitude(any_image& output, const any_image& a, const any_image& b) {
    if (a.type != DT_FLOAT32 || b.type != DT_FLOAT32 || a.channels != 1 || b.channels != 1 || a.width != b.width ||
        a.height != b.height)
        throwAssertionError(kMagnitudeInput, __LINE__);
    output.create(a.width, a.height, 1, DT_FLOAT32);
#pragma omp parallel for schedule(static)
    for (int64_t row = 0; row < int64_t(a.height); ++row) {
        const auto* x = static_cast<const float*>(a.rowAddress(uint64_t(row)));
        const auto* y = static_cast<const float*>(b.rowAddress(uint64_t(row)));
        auto* out = static_cast<float*>(output.rowAddress(uint64_t(row)));
        for (uint64_t column = 0; column < a.width; ++column)
            out[column] = x[column] * x[column] + y[column] * y[column];
    }
}

}  // namespace gpu
