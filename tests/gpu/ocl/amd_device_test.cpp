// The description of an AMD GPU, through a stand-in OpenCL library loaded in a child process: board name,
// wavefront width and the driver's free-memory figure.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "gpu/ocl_api.h"
#include "gpu/opencl_interface.h"

namespace {

// Body of the death tests: it prints its findings to stderr, where EXPECT_EXIT matches them, and
// must end the process itself.
void describeAmdDevice() {
    // The names have to be set before loadOpenCL, which looks for the library under them.
    ocl::setOpenCLLibraryNames({CORVANTIS_FAKE_OPENCL});
    // Exit code 2 cannot match the expected 0, so a failed load fails the test.
    if (!ocl::loadOpenCL()) std::exit(2);
    ocl::DeviceInfo info;
    info.query(reinterpret_cast<cl_device_id>(0x20));
    std::fprintf(stderr, "name=%s safe=%s wave=%llu warp=%u version=%d.%d amd=%d query=%d ext=%zu\n",
                 info.name.c_str(), info.safe_name.c_str(), (unsigned long long)info.wavefront_width,
                 info.warp_size, info.opencl_major, info.opencl_minor, int(info.isAmdGpu()),
                 int(info.hasAmdDeviceAttributeQuery()), info.extensions.size());
    std::fprintf(stderr, "free=%llu\n", (unsigned long long)info.freeMemory());
    std::exit(0);
}

TEST(OclAmdDevice, BoardNameWavefrontAndFreeMemory) {
    // The threadsafe style starts the test binary afresh for the child, so no OpenCL library is
    // loaded there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(describeAmdDevice(), ::testing::ExitedWithCode(0),
                "name=Radeon RX/6800-XT safe=Radeon RX_6800_XT wave=64 warp=0 version=2.0 amd=1 query=1 ext=4\n"
                "free=6442450944\n");
}

TEST(OclAmdDevice, AnOddFreeMemoryAnswerFallsBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child inherits the environment, so this must come before EXPECT_EXIT. The expected
    // fallback is 8589934592 - 1717986918 = 6871947674.
    setenv("FAKE_OCL_FREE_SIZE", "16", 1);
    // 8 GiB less a fifth.
    EXPECT_EXIT(describeAmdDevice(), ::testing::ExitedWithCode(0),
                "Warning: CL_DEVICE_GLOBAL_FREE_MEMORY_AMD returned unexpected size: 16\nfree=6871947674\n");
    unsetenv("FAKE_OCL_FREE_SIZE");
}

}  // namespace
