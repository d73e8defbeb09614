/*
 * Measures how far apart two descriptors are, as differing bits for binary rows or squared
 * difference for float rows. A caller first asks hammingKernel or euclideanKernel what the
 * processor allows, then passes that answer to hammingDistance or squaredDistance, which dispatch
 * to the file-local loops. The kernel is not checked again there, so Sse must only be passed where
 * the matching instructions exist. The functions here keep no state of their own.
 */
#include "algorithm/features/descriptor_distances.h"

#include <cstring>

#include <pmmintrin.h>

#include "core/system_info.h"

namespace feat {

namespace {

// memcpy lets the word start at any address, where a cast pointer dereference would break
// alignment and aliasing rules.
uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Pairwise bit sums within the word: the portable count.
uint32_t bitCount(uint64_t v) {
    // For v = 0xFF the low byte goes 0xAA (2 per bit pair), 0x44 (4 per nibble), then 0x08.
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    // The multiplication adds all eight byte counts into the top byte; their total is at most 64,
    // so it cannot overflow.
    return static_cast<uint32_t>((v * 0x0101010101010101ull) >> 56);
}

uint32_t hammingPortable(const uint8_t* a, const uint8_t* b, uint64_t bytes) {
    uint32_t d = 0;
    uint64_t i = 0;
    for (; i + 8 <= bytes; i += 8) d += bitCount(load64(a + i) ^ load64(b + i));
    // At most 7 bytes remain, so one piece each of 4, 2 and 1 covers any tail. With 61 bytes, i
    // goes from 56 to 60, the 2-byte piece no longer fits, and the last byte is taken alone.
    if (i + 4 <= bytes) {
        d += bitCount(load32(a + i) ^ load32(b + i));
        i += 4;
    }
    if (i + 2 <= bytes) {
        d += bitCount(load16(a + i) ^ load16(b + i));
        i += 2;
    }
    if (i < bytes) d += bitCount(uint64_t(a[i] ^ b[i]));
    return d;
}

__attribute__((target("popcnt"))) uint32_t hammingPopcount(const uint8_t* a, const uint8_t* b, uint64_t bytes) {
    if (bytes == 64) {
        uint64_t d = 0;
        for (int k = 0; k < 64; k += 8) d += uint64_t(__builtin_popcountll(load64(a + k) ^ load64(b + k)));
        return static_cast<uint32_t>(d);
    }
    // 61 bytes split as 7 words (56), one 4-byte piece at 56 and the single byte at 60, the same
    // pieces the general path below would take.
    if (bytes == 61) {
        uint64_t d = 0;
        for (int k = 0; k < 56; k += 8) d += uint64_t(__builtin_popcountll(load64(a + k) ^ load64(b + k)));
        d += uint64_t(__builtin_popcount(load32(a + 56) ^ load32(b + 56)));
        d += uint64_t(__builtin_popcount(uint32_t(a[60] ^ b[60])));
        return static_cast<uint32_t>(d);
    }
    uint64_t d = 0;
    uint64_t i = 0;
    for (; i + 8 <= bytes; i += 8) d += uint64_t(__builtin_popcountll(load64(a + i) ^ load64(b + i)));
    if (i + 4 <= bytes) {
        d += uint64_t(__builtin_popcount(load32(a + i) ^ load32(b + i)));
        i += 4;
    }
    if (i + 2 <= bytes) {
        d += uint64_t(__builtin_popcount(uint32_t(load16(a + i) ^ load16(b + i))));
        i += 2;
    }
    if (i < bytes) d += uint64_t(__builtin_popcount(uint32_t(a[i] ^ b[i])));
    return static_cast<uint32_t>(d);
}

float squaredPortable(const float* a, const float* b, uint64_t dim, float bound) {
    float sum = 0;
    uint64_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        sum += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
        // Squares never lower the sum, so a partial sum at the bound already settles that the full
        // one is not below it. The tail after this loop is added without a check.
        if (sum >= bound) return sum;
    }
    for (; i < dim; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// Needs both rows 16-byte aligned, because _mm_load_ps faults otherwise, and dim a multiple of 16,
// because each pass reads 16 floats. squaredDistance tests both before calling.
__attribute__((target("sse3"))) float squaredSse3(const float* a, const float* b, uint64_t dim, float bound) {
    float sum = 0;
    for (uint64_t i = 0; i < dim; i += 16) {
        const __m128 d0 = _mm_sub_ps(_mm_load_ps(a + i), _mm_load_ps(b + i));
        const __m128 d1 = _mm_sub_ps(_mm_load_ps(a + i + 4), _mm_load_ps(b + i + 4));
        const __m128 d2 = _mm_sub_ps(_mm_load_ps(a + i + 8), _mm_load_ps(b + i + 8));
        const __m128 d3 = _mm_sub_ps(_mm_load_ps(a + i + 12), _mm_load_ps(b + i + 12));
        __m128 s = _mm_add_ps(_mm_add_ps(_mm_mul_ps(d0, d0), _mm_mul_ps(d1, d1)),
                              _mm_add_ps(_mm_mul_ps(d2, d2), _mm_mul_ps(d3, d3)));
        // Two horizontal adds fold the four lanes: (a, b, c, d) becomes (a+b, c+d, ...), then
        // a+b+c+d in the lowest lane.
        s = _mm_hadd_ps(s, s);
        s = _mm_hadd_ps(s, s);
        sum += _mm_cvtss_f32(s);
        if (sum > bound) return sum;
    }
    return sum;
}

}  // namespace

SampleForm sampleForm() {
    // The AVX flag alone does not imply AVX2, so the processor is asked for that separately;
    // clearing the flag in cpuFeatures is enough to force Baseline.
    return (cpuFeatures() & CpuAvx) != 0 && __builtin_cpu_supports("avx2") ? SampleForm::Avx2 : SampleForm::Baseline;
}

DistanceKernel hammingKernel() {
    return (cpuFeatures() & CpuSse42) != 0 && __builtin_cpu_supports("popcnt") ? DistanceKernel::Sse
                                                                                 : DistanceKernel::Portable;
}

DistanceKernel euclideanKernel() {
    return (cpuFeatures() & CpuSse3) != 0 ? DistanceKernel::Sse : DistanceKernel::Portable;
}

uint32_t hammingDistance(const uint8_t* a, const uint8_t* b, uint64_t bytes, DistanceKernel kernel) {
    return kernel == DistanceKernel::Sse ? hammingPopcount(a, b, bytes) : hammingPortable(a, b, bytes);
}

float squaredDistance(const float* a, const float* b, uint64_t dim, float bound, DistanceKernel kernel) {
    if (kernel == DistanceKernel::Sse && dim % 16 == 0 && (reinterpret_cast<uintptr_t>(a) & 15) == 0 &&
        (reinterpret_cast<uintptr_t>(b) & 15) == 0)
        return squaredSse3(a, b, dim, bound);
    return squaredPortable(a, b, dim, bound);
}

// Has no early exit, so the result is a true distance even where squaredDistance would return a
// partial sum.
float squaredDistanceFull(const float* a, const float* b, uint64_t dim) {
    float sum = 0;
    uint64_t i = 0;
    for (; i + 4 <= dim; i += 4) {
        const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        sum += d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
    }
    for (; i < dim; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

}  // namespace feat
