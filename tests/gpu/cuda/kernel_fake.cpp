/*
 * Executes CUDA kernel launches on the CPU so that their results can be checked in host memory.
 * launchKernel picks a runner by module and index, and the runner unpacks the untyped argument
 * array and calls the kernel's host function for one thread position after another. The work is
 * finished when launchKernel returns. Injected and detected errors are parked in one-shot fields
 * that getLastError and streamSynchronize hand out once before they fall back to the base fake.
 */
#include "gpu/cuda/kernel_fake.h"

#include <functional>
#include <utility>

#include "gpu/cuda/image_kernels.h"
#include "gpu/cuda/kernel_catalogue.h"

namespace cuda_test {

namespace {

namespace k = gpu::kernels;

// Each slot points at a parameter's value, so a pointer parameter is read through a pointer to a
// pointer. T must have the exact width the caller stored, because neither type nor index is
// checked.
template <class T>
T arg(void** arguments, int i) {
    return *static_cast<T*>(arguments[i]);
}

// Both arrays are in x, y, z order: grid counts blocks and block counts threads per block. The
// runners ignore z.
struct Shape {
    std::array<uint32_t, 3> grid;
    std::array<uint32_t, 3> block;
};

// Runs f(x, y) for every thread of a two-dimensional launch.
void eachThread(const Shape& s, const std::function<void(int, int)>& f) {
    // Positions are global: with blocks 16 wide, bx = 2 and tx = 3 give x = 35. Whole blocks are
    // run, so x and y can pass the image edge and f has to bound them.
    for (uint32_t by = 0; by < s.grid[1]; ++by)
        for (uint32_t bx = 0; bx < s.grid[0]; ++bx)
            for (uint32_t ty = 0; ty < s.block[1]; ++ty)
                for (uint32_t tx = 0; tx < s.block[0]; ++tx)
                    f(int(bx * s.block[0] + tx), int(by * s.block[1] + ty));
}

template <class T>
void rgb2gray(const Shape& s, void** a) {
    eachThread(s, [&](int x, int y) {
        k::rgbToGrayPixel<T>(arg<const T*>(a, 0), arg<int>(a, 1), arg<float*>(a, 2), arg<int>(a, 3), arg<int>(a, 4),
                             arg<int>(a, 5), arg<int>(a, 6), arg<int>(a, 7), arg<int>(a, 8), arg<int>(a, 9), x, y);
    });
}

template <class T>
void single2gray(const Shape& s, void** a) {
    // Slots 1 and 3 to 5 are 64-bit here but int in rgb2gray, so the two argument lists are not
    // interchangeable.
    eachThread(s, [&](int x, int y) {
        k::singleToGrayPixel<T>(arg<const T*>(a, 0), arg<int64_t>(a, 1), arg<float*>(a, 2), arg<int64_t>(a, 3),
                                arg<uint64_t>(a, 4), arg<uint64_t>(a, 5), arg<int>(a, 6), arg<int>(a, 7), x, y);
    });
}

template <class T>
void downscale(const Shape& s, void** a) {
    eachThread(s, [&](int x, int y) {
        k::downscalePixel<T>(arg<const T*>(a, 0), arg<int>(a, 1), arg<T*>(a, 2), arg<int>(a, 3), arg<int>(a, 4),
                             arg<int>(a, 5), arg<int>(a, 6), arg<int>(a, 7), x, y);
    });
}

void upsample(const Shape& s, void** a) {
    eachThread(s, [&](int x, int y) {
        k::upsamplePixel(arg<const float*>(a, 0), arg<int64_t>(a, 1), arg<float*>(a, 2), arg<int64_t>(a, 3),
                         arg<uint64_t>(a, 4), arg<uint64_t>(a, 5), x, y);
    });
}

void downsample(const Shape& s, void** a) {
    eachThread(s, [&](int x, int y) {
        k::downsamplePixel(arg<const float*>(a, 0), arg<int64_t>(a, 1), arg<float*>(a, 2), arg<int64_t>(a, 3),
                           arg<uint64_t>(a, 4), arg<uint64_t>(a, 5), arg<int>(a, 6), x, y);
    });
}

// The filter kernels block by block: every thread's load phase, the barrier, every thread's store phase.
template <class Load, class Store>
void blockPhases(const Shape& s, Load&& load, Store&& store) {
    // Storing right after its own load would let a thread read tile entries its neighbours have
    // not written yet. Finishing both phases before the next block lets all blocks share one tile.
    for (uint32_t by = 0; by < s.grid[1]; ++by)
        for (uint32_t bx = 0; bx < s.grid[0]; ++bx) {
            for (uint32_t ty = 0; ty < s.block[1]; ++ty)
                for (uint32_t tx = 0; tx < s.block[0]; ++tx) load(int(bx), int(by), int(tx), int(ty));
            for (uint32_t ty = 0; ty < s.block[1]; ++ty)
                for (uint32_t tx = 0; tx < s.block[0]; ++tx) store(int(bx), int(by), int(tx), int(ty));
        }
}

template <int K>
void rowFilter(const Shape& s, void** a) {
    // The tile and taps play the block's shared memory. They are not cleared between blocks, so
    // each load phase must rewrite whatever its store phase reads.
    std::vector<float> tile(k::kRowBlockY * k::kRowTile);
    float taps[K];
    auto* rows = reinterpret_cast<float(*)[k::kRowTile]>(tile.data());
    blockPhases(
        s,
        [&](int bx, int by, int tx, int ty) {
            k::rowFilterLoad<K>(arg<const float*>(a, 0), arg<int>(a, 1), arg<int>(a, 4), arg<int>(a, 5),
                                arg<float*>(a, 6), rows, taps, bx, by, int(s.grid[0]), tx, ty);
        },
        [&](int bx, int by, int tx, int ty) {
            k::rowFilterStore<K>(rows, taps, arg<float*>(a, 2), arg<int>(a, 3), arg<int>(a, 4), arg<int>(a, 5),
                                 arg<int>(a, 7), bx, by, tx, ty);
        });
}

template <int K>
void columnFilter(const Shape& s, void** a) {
    // Here the tile extends along y, so the load phase gets the number of blocks in y, where
    // rowFilter passes the number in x.
    std::vector<float> tile(k::kColumnTileRows * k::kColumnBlockX);
    float taps[K];
    auto* rows = reinterpret_cast<float(*)[k::kColumnBlockX]>(tile.data());
    blockPhases(
        s,
        [&](int bx, int by, int tx, int ty) {
            k::columnFilterLoad<K>(arg<const float*>(a, 0), arg<int>(a, 1), arg<int>(a, 4), arg<int>(a, 5),
                                   arg<float*>(a, 6), rows, taps, bx, by, int(s.grid[1]), tx, ty);
        },
        [&](int bx, int by, int tx, int ty) {
            k::columnFilterStore<K>(rows, taps, arg<float*>(a, 2), arg<int>(a, 3), arg<int>(a, 4), arg<int>(a, 5),
                                    arg<int>(a, 7), bx, by, tx, ty);
        });
}

template <class T>
void fill(const Shape& s, void** a) {
    // The product is taken in 64 bits so it cannot wrap, but t is narrowed to int below, which
    // limits a launch to positions under 2^31.
    const uint64_t threads = uint64_t(s.grid[0]) * s.block[0];
    for (uint64_t t = 0; t < threads; ++t)
        k::fillElement<T>(arg<T*>(a, 0), arg<T>(a, 1), arg<int>(a, 2), arg<int>(a, 3), int(t));
}

using Runner = void (*)(const Shape&, void**);

// The pack expands in order, so entry i has 32 - i taps: entry 0 has 32 and entry 31 has 1.
template <size_t... N>
std::vector<Runner> filterRunners(std::index_sequence<N...>, bool rows) {
    // Registration order: 32 taps down to 1.
    return {(rows ? &rowFilter<32 - int(N)> : &columnFilter<32 - int(N)>)...};
}

// The runners of modules 63, 64 and 65 in registration order.
std::vector<Runner> moduleRunners(int32_t module) {
    if (module == 63)
        return {&rgb2gray<float>,        &rgb2gray<uint32_t>,   &rgb2gray<uint16_t>,   &rgb2gray<uint8_t>,
                &rgb2gray<int32_t>,      &rgb2gray<int16_t>,    &rgb2gray<int8_t>,     &single2gray<float>,
                &single2gray<uint32_t>,  &single2gray<uint16_t>, &single2gray<uint8_t>, &single2gray<int32_t>,
                &single2gray<int16_t>,   &single2gray<int8_t>};
    if (module == 64) {
        // The list position is the kernel index: downscale takes 0 to 6, column filters 7 to 38,
        // row filters 39 to 70, upsample 71 and downsample 72. A 5-tap column filter is therefore
        // 7 + 27 = 34.
        std::vector<Runner> runners = {&downscale<float>,   &downscale<uint32_t>, &downscale<uint16_t>,
                                       &downscale<uint8_t>, &downscale<int32_t>,  &downscale<int16_t>,
                                       &downscale<int8_t>};
        for (bool rows : {false, true}) {
            const auto filters = filterRunners(std::make_index_sequence<32>(), rows);
            runners.insert(runners.end(), filters.begin(), filters.end());
        }
        runners.push_back(&upsample);
        runners.push_back(&downsample);
        return runners;
    }
    if (module == 65) return {&fill<float>, &fill<uint32_t>, &fill<uint16_t>, &fill<uint8_t>};
    // An unknown module gets an empty list, so the range check in launchKernel rejects every
    // index.
    return {};
}

}  // namespace

int KernelFakeRuntime::launchKernel(cuda::KernelId kernel, const uint32_t grid[3], const uint32_t block[3],
                                    uint32_t sharedBytes, cuda::Stream stream, void** arguments) {
    const std::vector<Runner> runners = moduleRunners(kernel.module);
    if (kernel.index < 0 || kernel.index >= int32_t(runners.size()))
        return lastLaunchError_ = cuda::kErrorInvalidDeviceFunction;
    // Recorded before the checks below, so refused launches and those with an empty grid are
    // listed too.
    launches.push_back({cuda::kernelName(kernel), {grid[0], grid[1], grid[2]}, {block[0], block[1], block[2]},
                        sharedBytes, stream});
    // Clearing the request limits it to one launch. Returning here leaves failNextExecution armed
    // for the next launch that really runs.
    if (const int status = std::exchange(refuseNextLaunch, 0)) return lastLaunchError_ = status;
    // An empty grid is an invalid configuration (cudaErrorInvalidConfiguration).
    if (grid[0] == 0 || grid[1] == 0 || grid[2] == 0) return lastLaunchError_ = 9;
    runners[size_t(kernel.index)]({{grid[0], grid[1], grid[2]}, {block[0], block[1], block[2]}}, arguments);
    // The launch itself still reports success; the failure surfaces at the next wait, as with
    // asynchronous device work.
    pendingExecutionError_ = std::exchange(failNextExecution, 0);
    return cuda::kSuccess;
}

int KernelFakeRuntime::getLastError() {
    // Reading the error clears it. An error of the base fake stays there until a later call.
    if (const int status = std::exchange(lastLaunchError_, 0)) return status;
    return FakeCudaRuntime::getLastError();
}

int KernelFakeRuntime::streamSynchronize(cuda::Stream stream) {
    // Failed waits are counted as well.
    ++synchronizations;
    if (const int status = std::exchange(pendingExecutionError_, 0)) return status;
    return FakeCudaRuntime::streamSynchronize(stream);
}

int KernelFakeRuntime::getDevice(int* device) {
    // On an injected failure *device is left unwritten.
    if (const int status = std::exchange(failGetDevice, 0)) return status;
    return FakeCudaRuntime::getDevice(device);
}

}  // namespace cuda_test
