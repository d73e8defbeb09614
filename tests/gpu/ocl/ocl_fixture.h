#pragma once

// Tests on this machine's OpenCL device through the real engine. The kernel cache folder is shared by the
// test processes of one build, so a program is compiled once per build rather than once per test.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/context.h"
#include "gpu/ocl_engine.h"
#include "gpu/ocl_settings.h"

namespace ocl_test {

inline std::string sharedCacheFolder() {
    const std::string folder = std::string(CORVANTIS_TEST_BINARY_DIR) + "/ocl_kernel_cache/";
    std::filesystem::create_directories(folder);
    return folder;
}

// The first OpenCL device of the machine, or null.
inline cl_device_id firstDevice() {
    ocl::useOpenCLRuntime();
    std::vector<ocl::DeviceDescription> rows;
    if (!gpu::openclInterface()->listDevices(rows, true) || rows.empty()) return nullptr;
    return rows.front().device;
}

// The output of a shell command.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

class OclDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ocl::setKernelCacheFolder(sharedCacheFolder());
        device = firstDevice();
        if (!device) GTEST_SKIP() << "no OpenCL device";
        context.initOpenCL(device);
        context.activate();
    }

    ocl::RuntimeEngine& engine() { return ocl::currentEngine(); }

    cl_device_id device = nullptr;
    gpu::Context context;
};

}  // namespace ocl_test
