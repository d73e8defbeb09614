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
#include "gpu/ocl_image_ops.h"
#include "gpu/ocl_settings.h"

namespace ocl_test {

// A cache version made from the embedded program bytes, so that a rebuilt program never loads the binary
// of its previous text from the shared folder.
inline int32_t programsVersion() {
    uint32_t hash = 2166136261u;
    for (const ocl::Program* program :
         {&ocl::programs::program_image(), &ocl::programs::dummy_kernel(), &ocl::programs::fill_memory_T_float()})
        for (const ocl::ProgramVariant* variant : program->variants)
            for (uint64_t i = 0; i < variant->size; ++i) hash = (hash ^ variant->data[i]) * 16777619u;
    return int32_t(hash & 0x7fffffff);
}

inline std::string sharedCacheFolder() {
    ocl::setKernelCacheVersion(programsVersion());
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
