// Tiled launches through the engine onto a queue that records each launch instead of running it (a stand-in
// library over the machine's OpenCL library, loaded in a child process): the launches are whole groups and
// cover the range exactly once.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <tuple>

#include "gpu/ocl/ocl_fixture.h"
#include "gpu/ocl_api.h"
#include "gpu/ocl_program.h"
#include "gpu/shared_device_buffer.h"

namespace {

#ifdef CORVANTIS_RECORDING_OPENCL

// Prints "launches=<n> first=<x>x<y> exact=<0|1>" and exits 0, or exits 2 without a device.
void recordTiledFill(uint64_t width, uint64_t height, uint64_t groupX, uint64_t groupY) {
    ocl::setOpenCLLibraryNames({CORVANTIS_RECORDING_OPENCL});
    ocl::setKernelCacheFolder(ocl_test::sharedCacheFolder());
    const cl_device_id device = ocl_test::firstDevice();
    if (!device) std::exit(2);
    gpu::Context context;
    context.initOpenCL(device);
    context.activate();
    const ocl::Kernel fill(&ocl::programs::fill_memory_T_float(), "fill_memory_float");
    ocl::Kernel::get(fill, &ocl::currentEngine());
    gpu::shared_device_buffer buffer(16);
    const float value = 1.0f;
    const int32_t offset = 0, end = 4;
    const ocl::KernelArg a0(buffer), a1(&value), a2(&offset), a3(&end);
    testing::internal::CaptureStderr();
    ocl::launchKernelTiled(fill, gpu::WorkSize(2, groupX, groupY, 1, width, height, 1), {&a0, &a1, &a2, &a3});
    ocl::currentEngine().finish();
    std::istringstream lines(testing::internal::GetCapturedStderr());

    // Whole-group pieces inside the (group-rounded) range, none overlapping another, whose items add up to the
    // range: they cover it once.
    const gpu::WorkSize size(2, groupX, groupY, 1, width, height, 1);
    const size_t gx = size.globalSize64[0], gy = size.globalSize64[1];
    size_t launches = 0, items = 0;
    bool exact = true;
    std::set<std::tuple<size_t, size_t>> origins;
    std::string first = "none";
    for (std::string line; std::getline(lines, line);) {
        size_t o[3], g[3], l[3];
        if (std::sscanf(line.c_str(), "launch %zu %zu %zu | %zu %zu %zu | %zu %zu %zu", &o[0], &o[1], &o[2], &g[0],
                        &g[1], &g[2], &l[0], &l[1], &l[2]) != 9)
            continue;
        if (launches++ == 0) first = std::to_string(g[0]) + "x" + std::to_string(g[1]);
        items += g[0] * g[1] * g[2];
        exact = exact && l[0] == groupX && l[1] == groupY && l[2] == 1 && g[0] % l[0] == 0 && g[1] % l[1] == 0 &&
                o[2] == 0 && g[2] == 1 && o[0] + g[0] <= gx && o[1] + g[1] <= gy &&
                origins.insert({o[0], o[1]}).second;
    }
    exact = exact && items == gx * gy;
    std::fprintf(stderr, "launches=%zu first=%s exact=%d\n", launches, first.c_str(), int(exact));
    std::exit(0);
}

TEST(OclTiledLaunch, LargeRangesGoOutAsWholeGroupPieces) {
    // The child processes run this body afresh up to the launch: nothing here may open the OpenCL library
    // before the stand-in is named, so there is no device check outside them (without a device they fail).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint64_t width, height, groupX, groupY;
        const char* expected;
    } cases[] = {{4096, 4096, 16, 16, "launches=32 first=128x4096 exact=1\n"},
                 {10000, 10000, 256, 1, "launches=160 first=256x2500 exact=1\n"},
                 // 1008 columns in halves of 512: the second is the 496 that are left.
                 {1000, 1000, 16, 8, "launches=2 first=512x1000 exact=1\n"},
                 {900, 900, 16, 16, "launches=1 first=912x912 exact=1\n"}};
    for (const Case& c : cases)
        EXPECT_EXIT(recordTiledFill(c.width, c.height, c.groupX, c.groupY), ::testing::ExitedWithCode(0),
                    c.expected)
            << c.width << "x" << c.height;
}

#endif

}  // namespace
