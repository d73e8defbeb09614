#pragma once

// Two-dimensional filtering of interleaved float planes with a horizontal and a vertical kernel of odd
// tap counts. Tap j of an n-tap kernel weighs the sample at offset j - (n-1)/2 (a correlation, the kernel
// is not mirrored); samples beyond the plane repeat the nearest edge sample. The same kernels apply to
// every channel. Source and destination may be the same plane: every source row is read before the
// first output row is written.
//
// Strides count floats, not bytes. Sizes, strides and pointers are the caller's contract; only the tap
// counts are checked (std::runtime_error "Invalid kernel size" for an even count, before anything is
// allocated or written).

#include <cstdint>

#include "image/any_image.h"

enum KernelSymmetry : int {
    KernelGeneral = 0,
    KernelSymmetric = 1,      // k[c+d] == k[c-d]
    KernelAntisymmetric = 2,  // k[c+d] == -k[c-d]; the centre tap may be non-zero
};

// The shape class of a kernel of n taps, by exact float comparison (a NaN tap makes it general). A
// single tap is symmetric.
KernelSymmetry kernelSymmetry(const float* taps, uint64_t n);

// One-dimensional single-channel filter with clamped borders: n odd, length >= n. Outputs are written in
// increasing order, each right after its taps are read, so with dst == src the taps left of an output
// see values that are already filtered.
void filterRow(const float* src, float* dst, uint64_t length, const float* taps, uint64_t n);

// The number of threads the parallel filter uses when called from the current context.
uint64_t filterOddKernelThreadCount();
// Bytes of scratch the filter needs for `threads` threads (1 for the serial filter): the row-pointer
// arrays, rounded up to 32 bytes, then `height` intermediate rows of width*channels floats rounded up
// to a multiple of 4.
uint64_t filterOddKernelScratchSize(uint64_t width, uint64_t height, uint64_t channels, uint64_t ny,
                                    uint64_t threads);

// The parallel filter with scratch of its own (std::bad_alloc when it cannot be had; the destination is
// then untouched).
void filterOddKernel(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                     uint64_t height, uint64_t channels, const float* kx, uint64_t nx, const float* ky, uint64_t ny,
                     bool allowVector);
// The parallel filter in caller-provided scratch: 16-byte aligned and at least
// filterOddKernelScratchSize(..., filterOddKernelThreadCount()) bytes.
void filterOddKernelWithScratch(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride,
                                uint64_t width, uint64_t height, uint64_t channels, const float* kx, uint64_t nx,
                                const float* ky, uint64_t ny, bool allowVector, void* scratch);
// The same filter on the calling thread alone.
void filterOddKernelSerial(const float* src, uint64_t srcStride, float* dst, uint64_t dstStride, uint64_t width,
                           uint64_t height, uint64_t channels, const float* kx, uint64_t nx, const float* ky,
                           uint64_t ny, bool allowVector);

// Vertical pass over `count` elements from `ny` rows: rows[c] is the centre row, c = (ny-1)/2. General:
// sum_j k[j]*rows[j][i]; symmetric: k[c]*rows[c][i] + sum_d (rows[c+d][i] + rows[c-d][i])*k[c+d];
// antisymmetric likewise with the difference. Single-precision accumulation. The rows must be 16-byte
// aligned; the destination need not be.
template <KernelSymmetry S>
void filterColumnVector(const float* const* rows, float* dst, uint64_t count, const float* taps, uint64_t ny);

// A kernel pair with scratch memory kept between calls, for repeated filtering of same-sized images.
// The kernels are not owned and must outlive the object. Not safe for concurrent apply() calls.
class SeparableFilter {
public:
    SeparableFilter(const float* kx, uint64_t nx, const float* ky, uint64_t ny) noexcept;
    SeparableFilter(const SeparableFilter&) = delete;
    SeparableFilter& operator=(const SeparableFilter&) = delete;
    ~SeparableFilter();

    // Replaces the kernels; the scratch block is kept.
    void setKernels(const float* kx, uint64_t nx, const float* ky, uint64_t ny) noexcept;

    // Filters src into dst, which must have the source's width, height and channel count (it may be the
    // same image); dst is not resized. The scratch block is reallocated when the required size changes.
    void apply(const typed_image<float>& src, typed_image<float>& dst);

    uint64_t scratchSize() const noexcept { return scratch_size_; }
    const void* scratch() const noexcept { return scratch_; }

private:
    void releaseScratch() noexcept;

    const float* kx_;
    const float* ky_;
    uint64_t nx_;
    uint64_t ny_;
    void* scratch_ = nullptr;
    uint64_t scratch_size_ = 0;
};
