#include "gpu/cuda/cuda_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gpu/cuda_devices.h"
#include "gpu/cuda/image_launchers.h"
#include "gpu/cuda/kernel_catalogue.h"
#include "gpu/cuda/module_entries.h"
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

// The program's own symbols by address, read by nm (the kernels' host entries are local symbols).
std::map<uintptr_t, std::string> programSymbols() {
    std::map<uintptr_t, std::string> symbols;
    char program[4096] = {};
    if (readlink("/proc/self/exe", program, sizeof program - 1) <= 0) return symbols;
    FILE* pipe = popen(("nm -C --defined-only '" + std::string(program) + "'").c_str(), "r");
    if (!pipe) return symbols;
    char line[8192];
    while (fgets(line, sizeof line, pipe)) {
        char* end = nullptr;
        const uintptr_t address = std::strtoull(line, &end, 16);
        if (end == line || std::strlen(end) < 4) continue;
        std::string name(end + 3);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        symbols.emplace(address, name);
    }
    pclose(pipe);
    return symbols;
}

// The host entries the real runtime launches by index are the kernels of the registry's rows at those
// indices: each entry's symbol is the row's device name.
TEST(CudaRuntimeTest, ModuleEntryTablesFollowTheRegistrationOrder) {
    const auto symbols = programSymbols();
    ASSERT_FALSE(symbols.empty());
    for (int32_t module : {63, 64, 65}) {
        int32_t count = 0;
        const void* const* entries = cuda::modules::entries(module, &count);
        const auto& row = cuda::kernelModule(module).kernels;
        ASSERT_EQ(size_t(count), row.size()) << module;
        for (int32_t i = 0; i < count; ++i) {
            Dl_info info{};
            ASSERT_NE(dladdr(entries[i], &info), 0) << module << ":" << i;
            // Position-independent programs list addresses relative to their load address.
            auto found = symbols.find(uintptr_t(entries[i]) - uintptr_t(info.dli_fbase));
            if (found == symbols.end()) found = symbols.find(uintptr_t(entries[i]));
            ASSERT_NE(found, symbols.end()) << module << ":" << i;
            EXPECT_EQ(found->second, row[size_t(i)]) << module << ":" << i;
        }
    }
    int32_t count = 5;
    EXPECT_EQ(cuda::modules::entries(1, &count), nullptr);
    EXPECT_EQ(count, 0);
}
