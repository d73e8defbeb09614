#pragma once

namespace cuda {

// Installs the CUDA runtime as the GPU layer's runtime for the whole process. Programs built with CUDA call
// it at start-up; on a machine without a driver the runtime's own answers make CUDA list no device.
void useCudaRuntime();

}  // namespace cuda
