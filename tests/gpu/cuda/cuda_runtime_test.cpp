#include "gpu/cuda/cuda_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/cuda_devices.h"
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
