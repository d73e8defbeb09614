/*
 * Turns item counts into launch geometry. The WorkSize builders round each axis up to whole
 * groups, and the roundWorkSize functions find the length of one piece when a launch must be
 * split. Both routes pass their counts through launchCount(), so a value beyond 32 bits throws
 * instead of wrapping. The element traits at the end are tied to a current CUDA or OpenCL context.
 */
#include "gpu/work_size.h"

#include <limits>

#include "core/exceptions.h"
#include "geom/number_format.h"
#include "gpu/context.h"
#include "gpu/gpu_errors.h"

namespace gpu {

namespace {

constexpr int64_t kVulkanContextCode = 182063923413282LL;
constexpr int64_t kNoContextCode = 341723361338190LL;
constexpr int32_t kLinearGroupCode = 659830367;
// A count that does not fit the 32-bit launch fields; launching its low 32 bits would silently skip work.
constexpr int64_t kCountTooLargeCode = 728450193366921LL;

constexpr uint64_t kLinearRow = 8388608;

uint32_t launchCount(uint64_t value) {
    if (value > std::numeric_limits<uint32_t>::max()) throwAssertionError(kCountTooLargeCode, __LINE__, value);
    return uint32_t(value);
}

// Rounds up twice: first to an even share, then to whole groups. An extent of 1000 in 3 pieces
// with groups of 16 gives 334, then 21 groups, so 336; three such pieces cover 1008.
uint32_t roundPiece(uint64_t extent, uint64_t pieces, uint64_t groupSize) {
    const uint64_t per = geom::divCeilChecked(extent, pieces);
    return launchCount(geom::divCeilChecked(per, groupSize) * groupSize);
}

// x * y (* z) for the piece count; a product beyond 64 bits is as unlaunchable as a count beyond 32 bits.
uint64_t product(uint64_t a, uint64_t b) {
    uint64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result)) throwAssertionError(kCountTooLargeCode, __LINE__, a, b);
    return result;
}

}  // namespace

// Writes one axis in all the backends' forms, which must agree. Both factors have passed the
// 32-bit check before they are multiplied, so the global size fits in 64 bits.
void WorkSize::set(int axis, uint64_t local, uint64_t groups) {
    localSize[axis] = launchCount(local);
    block[axis] = localSize[axis];
    localSize64[axis] = local;
    groupCount[axis] = launchCount(groups);
    grid[axis] = groupCount[axis];
    globalSize64[axis] = product(groups, local);
}

WorkSize::WorkSize(int32_t dims, uint64_t localX, uint64_t localY, uint64_t localZ, uint64_t nX, uint64_t nY,
                   uint64_t nZ) {
    const uint64_t local[3] = {localX, localY, localZ};
    const uint64_t n[3] = {nX, nY, nZ};
    // The global size may exceed the request: 100 items in groups of 16 make 7 groups, or 112
    // items.
    for (int axis = 0; axis < 3; ++axis) set(axis, local[axis], geom::divCeilChecked(n[axis], local[axis]));
    dimensions = dims;
}

// Axes 1 and 2 keep the ones from their member initialisers.
WorkSize::WorkSize(uint64_t groupSize, uint64_t n) {
    const Backend backend = Context::current().backend();
    if (backend == Backend::Vulkan) throwAssertionError(kVulkanContextCode, 23);
    if (backend == Backend::None) throwAssertionError(kNoContextCode, 25);
    set(0, groupSize, geom::divCeilChecked(n, groupSize));
    dimensions = 1;
}

// Makes no context check, unlike the one-dimensional constructor. For n = 1000 it gives 4 groups
// in one row, a global size of 1024 x 1. For n = 2^23 + 1 it gives 32768 groups in each of 2 rows,
// so nearly all of the second row lies past n.
WorkSize WorkSize::linear256(uint64_t groupSize, uint64_t n) {
    if (groupSize != 256) throwAssertionError(kLinearGroupCode, 34);
    const uint64_t rows = geom::divCeilChecked(n, kLinearRow);
    const uint64_t columns = geom::divCeilChecked(n < kLinearRow ? n : kLinearRow, 256);
    WorkSize size;
    size.set(0, 256, columns);
    size.localSize[1] = size.block[1] = 1;
    // A row is one item high, so the row count serves as both group count and global size.
    size.groupCount[1] = size.grid[1] = launchCount(rows);
    size.localSize64[1] = 1;
    size.globalSize64[1] = rows;
    size.dimensions = 2;
    return size;
}

// The result stays within maxItems when that is a multiple of groupSize. With n = 1000, groups of
// 16 and maxItems = 400, three pieces are needed and the length is 336.
uint32_t roundWorkSize(uint64_t n, uint64_t groupSize, uint64_t maxItems) {
    if (n == 0) return launchCount(groupSize);
    return roundPiece(n, geom::divCeilChecked(n, maxItems), groupSize);
}

// The piece count comes from the whole area, but only the width is cut. A 1000 x 500 launch with
// maxItems = 200000 needs 3 pieces; groups of 16 make each 336 wide, or 168000 items.
uint32_t roundWorkSizeX(uint64_t width, uint64_t height, uint64_t groupSize, uint64_t maxItems) {
    if (width == 0 || height == 0) return launchCount(groupSize);
    return roundPiece(width, geom::divCeilChecked(product(width, height), maxItems), groupSize);
}

uint32_t roundWorkSizeY(uint64_t width, uint64_t height, uint64_t groupSize, uint64_t maxItems) {
    if (width == 0 || height == 0) return launchCount(groupSize);
    return roundPiece(height, geom::divCeilChecked(product(width, height), maxItems), groupSize);
}

// Each multiplication is checked, so an overflow in x * y is caught before z comes in.
uint32_t roundWorkSizeZ(uint64_t x, uint64_t y, uint64_t z, uint64_t groupSize, uint64_t maxItems) {
    if (x == 0 || y == 0 || z == 0) return launchCount(groupSize);
    return roundPiece(z, geom::divCeilChecked(product(product(x, y), z), maxItems), groupSize);
}

namespace {

// A current Vulkan context is refused just like having none.
void requireComputeContext() {
    const Backend backend = Context::current().backend();
    if (backend != Backend::CUDA && backend != Backend::OpenCL) throw gpu_exception("No GPU active context");
}

}  // namespace

template <class T>
uint64_t typeSize() {
    requireComputeContext();
    return sizeof(T);
}

template <class T>
T typeMax() {
    requireComputeContext();
    return std::numeric_limits<T>::max();
}

template <class T>
T typeMin() {
    requireComputeContext();
    // For float and double the standard's min() is the smallest positive normal value, as kernels expect.
    return std::numeric_limits<T>::min();
}

// The template bodies are visible only here, so a type missing from this list fails at link time.
#define CORVANTIS_GPU_ELEMENT_TRAITS(T) \
    template uint64_t typeSize<T>();    \
    template T typeMax<T>();            \
    template T typeMin<T>();
CORVANTIS_GPU_ELEMENT_TRAITS(int8_t)
CORVANTIS_GPU_ELEMENT_TRAITS(int16_t)
CORVANTIS_GPU_ELEMENT_TRAITS(int32_t)
CORVANTIS_GPU_ELEMENT_TRAITS(uint8_t)
CORVANTIS_GPU_ELEMENT_TRAITS(uint16_t)
CORVANTIS_GPU_ELEMENT_TRAITS(uint32_t)
CORVANTIS_GPU_ELEMENT_TRAITS(float)
CORVANTIS_GPU_ELEMENT_TRAITS(double)
#undef CORVANTIS_GPU_ELEMENT_TRAITS

}  // namespace gpu
