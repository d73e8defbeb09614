#pragma once

// The launch geometry of every kernel launch, in the forms the backends take: CUDA block and grid, OpenCL
// 64-bit local and global sizes in three dimensions, Vulkan work-group sizes and group counts. Dimensions
// beyond `dimensions` hold 1 everywhere, because OpenCL launches always pass all three.

#include <array>
#include <cstdint>

namespace gpu {

struct WorkSize {
    // Group sizes and item counts per axis; the general constructor makes no context check. Image kernels
    // use it as (2, 16, 16, 1, width, height, 1).
    WorkSize(int32_t dimensions, uint64_t localX, uint64_t localY, uint64_t localZ, uint64_t nX, uint64_t nY,
             uint64_t nZ);
    // One dimension over n items; needs a current CUDA or OpenCL context.
    WorkSize(uint64_t groupSize, uint64_t n);
    // Groups of 256 over n items, folded into a second dimension beyond 2^23 items, so that item y * 2^23 + x
    // is the linear item number. groupSize must be 256.
    static WorkSize linear256(uint64_t groupSize, uint64_t n);

    std::array<uint32_t, 3> localSize = {1, 1, 1};
    std::array<uint32_t, 3> groupCount = {1, 1, 1};
    std::array<uint64_t, 3> localSize64 = {1, 1, 1};
    // Always groupCount x localSize.
    std::array<uint64_t, 3> globalSize64 = {1, 1, 1};
    int32_t dimensions = 1;
    std::array<uint32_t, 3> block = {1, 1, 1};
    std::array<uint32_t, 3> grid = {1, 1, 1};

private:
    WorkSize() = default;
    void set(int axis, uint64_t local, uint64_t groups);
};

// Piece length for covering n items in the fewest pieces of at most maxItems, balanced and rounded up to
// whole groups; n = 0 gives groupSize. Callers launch pieces of that length at offsets 0, L, 2L, ...
uint32_t roundWorkSize(uint64_t n, uint64_t groupSize, uint64_t maxItems);
// The same for a width x height launch cut along x, along y, or for an x * y * z launch cut along z.
uint32_t roundWorkSizeX(uint64_t width, uint64_t height, uint64_t groupSize, uint64_t maxItems);
uint32_t roundWorkSizeY(uint64_t width, uint64_t height, uint64_t groupSize, uint64_t maxItems);
uint32_t roundWorkSizeZ(uint64_t x, uint64_t y, uint64_t z, uint64_t groupSize, uint64_t maxItems);

// Element traits of the kernel element types int8, int16, int32, uint8, uint16, uint32, float and double.
// They double as a check that a CUDA or OpenCL context is current on the thread: otherwise they throw
// gpu_exception "No GPU active context". typeMin of the floating types is the smallest positive normal
// value, not the most negative one.
template <class T>
uint64_t typeSize();
template <class T>
T typeMax();
template <class T>
T typeMin();

}  // namespace gpu
