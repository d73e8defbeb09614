#include "gpu/cuda/cuda_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/cuda_devices.h"
#include "gpu/cuda/image_launchers.h"
#include "gpu/cuda_interface.h"

// This machine has the CUDA toolkit but no driver and no device: the runtime answers every query with a
// status that means "no CUDA here".

TEST(CudaRuntimeTest, ListingWithoutDriverSucceedsWithNoRowsAndNoOutput) {
    cuda::useCudaRuntime();
    std::vector<cuda::DeviceRecord> rows;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool listed = cuda::listDevices(rows, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(listed);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST(CudaRuntimeTest, AllocationFailureTellsWhyFreeMemoryIsUnknown) {
    cuda::useCudaRuntime();
    try {
        cuda::check(2, 269, "cudaMalloc(&data_, size_with_magic_bytes_guards): ");
        FAIL() << "status 2 did not throw";
    } catch (const cuda::cuda_bad_alloc& e) {
        const std::string message = e.what();
        EXPECT_THAT(message, testing::StartsWith("cudaMalloc(&data_, size_with_magic_bytes_guards): "));
        // The memory query fails without a driver; its own error text, from the runtime, closes the message.
        const size_t tail = message.find("(free memory unknown: ");
        ASSERT_NE(tail, std::string::npos) << message;
        const std::string reason = message.substr(tail + 22);
        const bool named = reason == cuda::errorText(35) + ")" || reason == cuda::errorText(100) + ")";
        EXPECT_TRUE(named) << reason;
        EXPECT_NE(reason.find("CUDA"), std::string::npos) << reason;
    }
}

TEST(CudaRuntimeTest, LaunchesWithoutDriverFailWithTheLaunchersLine) {
    cuda::useCudaRuntime();
    float pixels[4] = {1, 2, 3, 4};
    float out[9] = {};
    try {
        gpu::launchUpsampleC1(pixels, 2, out, 3, 2, 2, nullptr);
        FAIL() << "a launch without a driver succeeded";
    } catch (const cuda::cuda_exception& e) {
        EXPECT_THAT(e.what(), testing::StartsWith("Kernel failed: "));
        EXPECT_THAT(e.what(), testing::EndsWith(" at line 59"));
    }
    EXPECT_EQ(out[0], 0.0f);
    // A kernel outside the built modules is refused before the runtime sees it.
    const uint32_t shape[3] = {1, 1, 1};
    EXPECT_EQ(cuda::runtime()->launchKernel({1, 0}, shape, shape, 0, nullptr, nullptr),
              cuda::kErrorInvalidDeviceFunction);
    EXPECT_EQ(cuda::runtime()->launchKernel({64, 73}, shape, shape, 0, nullptr, nullptr),
              cuda::kErrorInvalidDeviceFunction);
}
