#pragma once

// Distance kernels of the descriptor matchers, each in a portable form and in the processor's vector forms.
// The form is chosen per call from core's cpuFeatures (a test can force the portable forms there); every form
// gives the same Hamming distances, and the float forms agree up to rounding.

#include <cstdint>

namespace feat {

enum class DistanceKernel : int {
    Portable = 0,
    Sse = 1,  // SSE4.2 population count for Hamming, SSE3 16-float blocks for Euclidean
};

// The form of the sample loops of orientation and description: the baseline vector width of every x86-64
// processor, or AVX2 where the processor features allow it. Both round every operation alike (no fused
// multiply-adds), so they give identical results.
enum class SampleForm : int { Baseline = 0, Avx2 = 1 };
SampleForm sampleForm();

// The kernel the current processor features allow for Hamming distances and for Euclidean distances.
DistanceKernel hammingKernel();
DistanceKernel euclideanKernel();

// Set bits of a XOR b over `bytes` bytes: 8-byte words, then one 4-, 2- and 1-byte piece as needed.
uint32_t hammingDistance(const uint8_t* a, const uint8_t* b, uint64_t bytes, DistanceKernel kernel);

// Squared Euclidean distance, abandoned once the running sum reaches `bound`: the partial sum (at least the
// bound) is returned then. Portable: groups of 4 with a scalar tail, the bound checked after each group. SSE:
// blocks of 16 floats, checked after each block; only for dim a multiple of 16 and rows 16-byte aligned
// (other rows take the portable form).
float squaredDistance(const float* a, const float* b, uint64_t dim, float bound, DistanceKernel kernel);

// The full squared distance in the portable summation order (groups of 4, then the tail).
float squaredDistanceFull(const float* a, const float* b, uint64_t dim);

}  // namespace feat
