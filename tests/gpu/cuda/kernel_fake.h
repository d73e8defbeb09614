#pragma once

// A fake CUDA runtime that records every kernel launch and runs it: each thread of the grid executes the
// kernels' host build (the functions the device modules call), block by block, with a barrier between the
// load and the store phases of the filter kernels. Device memory is host memory.

#include <array>
#include <string>
#include <vector>

#include "gpu/cuda_interface.h"
#include "gpu/fake_backends.h"

namespace cuda_test {

struct KernelLaunch {
    std::string name;
    std::array<uint32_t, 3> grid;
    std::array<uint32_t, 3> block;
    uint32_t sharedBytes;
    cuda::Stream stream;
};

class KernelFakeRuntime : public gpu_fakes::FakeCudaRuntime {
public:
    int launchKernel(cuda::KernelId kernel, const uint32_t grid[3], const uint32_t block[3], uint32_t sharedBytes,
                     cuda::Stream stream, void** arguments) override;
    int getLastError() override;
    int streamSynchronize(cuda::Stream stream) override;
    int getDevice(int* device) override;

    std::vector<KernelLaunch> launches;
    // The next launch returns this status without running (and leaves it as the last error).
    int refuseNextLaunch = 0;
    // The next launch runs, then the next wait on its stream reports this status.
    int failNextExecution = 0;
    int synchronizations = 0;
    // The status of the next cudaGetDevice.
    int failGetDevice = 0;

private:
    int lastLaunchError_ = 0;
    int pendingExecutionError_ = 0;
};

}  // namespace cuda_test
