/*
 * Runs compute kernels through KernelSource::exec and checks the scheduling around them. A launch
 * takes push constants, a work size and the arguments in binding order, and returns before the GPU
 * has finished. Results and errors therefore show up later: at a transfer, at the next launch or
 * in the scheduler's waitAll. The last three tests need no launch and check the barrier rule, the
 * cache and the time statistics on plain values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/exceptions.h"
#include "gpu/tvk2/vulkan_fixture.h"
#include "gpu/tvk2_launch.h"
#include "image/any_image.h"

namespace {

using tvk2::KernelSource;
using tvk2::PushConstant;
using tvk2::VulkanKernelArg;

// Passed to the shader as raw bytes, so the order and size of the fields must match its push
// constant block. The same holds for ReportParams.
struct ScaleParams {
    uint32_t count;
    float factor;
};

struct ReportParams {
    uint32_t code;
    uint32_t line;
};

// Builds each KernelSource on first use and keeps it until the process ends, so the tests share
// it. The map owns it through a pointer, so a returned reference stays valid when more names are
// added.
const KernelSource& source(const char* name) {
    static std::map<std::string, std::unique_ptr<KernelSource>> sources;
    auto& s = sources[name];
    if (!s) s = std::make_unique<KernelSource>(&tvk2::spirvProgram(name));
    return *s;
}

// Returns an empty string when f does not throw, and no assertion number can be found in that, so
// a missing assertion fails the check. Other exception types pass through.
std::string assertionOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "";
}

class LaunchTest : public VulkanTest {};

TEST_F(LaunchTest, PushConstantsReachAnAsynchronousLaunch) {
    const uint32_t count = 1000;
    std::vector<float> input(count);
    for (uint32_t i = 0; i < count; ++i) input[i] = float(i) * 0.25f;
    gpu::shared_device_buffer in(count * 4), out(count * 4);
    in.write(input.data(), count * 4);
    const uint64_t first =
        source("scale_buffer_comp")
            .exec(PushConstant(ScaleParams{count, 3.0f}), gpu::WorkSize(1, 64, 1, 1, count, 1, 1), {in, out});
    // The arguments are swapped, so this launch reads what the first one writes and overwrites
    // what it read. Without a barrier between them the values would be unreliable. An input of 1.0
    // becomes 3.0 in out and then -3.0 in in.
    const uint64_t second =
        source("scale_buffer_comp")
            .exec(PushConstant(ScaleParams{count, -1.0f}), gpu::WorkSize(1, 64, 1, 1, count, 1, 1), {out, in});
    // exec returns a submission number that grows by one with each launch.
    EXPECT_EQ(second, first + 1);
    // The transfer waits for both launches.
    std::vector<float> result(count), back(count);
    out.read(result.data(), count * 4);
    in.read(back.data(), count * 4);
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(result[i], input[i] * 3.0f) << i;
        ASSERT_EQ(back[i], -input[i] * 3.0f) << i;
    }
}

TEST_F(LaunchTest, AThirdSubmitRetiresTheOldest) {
    gpu::shared_device_buffer marks(16);
    auto& scheduler = engine().getScheduler();
    for (int i = 0; i < 3; ++i)
        source("report_failure_comp")
            .exec(PushConstant(ReportParams{0, 0}), gpu::WorkSize(1, 1, 1, 1, 1, 1, 1), {marks});
    // At most two launches stay in flight, so the third submit has to finish off the first.
    EXPECT_LE(scheduler.inFlight(), 2u);
    scheduler.waitAll();
    EXPECT_EQ(scheduler.inFlight(), 0u);
}

TEST_F(LaunchTest, AShaderReportSurfacesAtTheNextLaunch) {
    gpu::shared_device_buffer marks(16);
    const auto& kernel = source("report_failure_comp");
    kernel.exec(PushConstant(ReportParams{7, 120}), gpu::WorkSize(1, 1, 1, 1, 1, 1, 1), {marks});
    // Waits on the device and not through the scheduler: the kernel has certainly written its
    // report, but nothing has raised it yet. The next exec is then the first to find it.
    engine().getDevice().waitIdle();
    try {
        kernel.exec(PushConstant(ReportParams{0, 0}), gpu::WorkSize(1, 1, 1, 1, 1, 1, 1), {marks});
        FAIL() << "no report";
    } catch (const gpu_failure& e) {
        EXPECT_NE(std::string(e.what()).find("Vulkan kernel detected error on GPU with code=7 at kernel line=120"),
                  std::string::npos)
            << e.what();
    }
    // Whatever is still in flight must finish while marks is alive.
    engine().getScheduler().waitAll();
}

TEST_F(LaunchTest, ArgumentsAreCheckedAgainstTheShaderBindings) {
    gpu::shared_device_buffer buffer(4096);
    gpu::shared_device_image image(16, 16, 1, DT_FLOAT32);
    gpu::shared_device_image layered(16, 16, 2, DT_FLOAT32);
    gpu::shared_device_image wrongType(16, 16, 2, DT_UINT16);
    gpu::shared_device_image_typed<std::array<float, 4>> fourChannels(16, 16, 4);
    const gpu::WorkSize imageWork(2, 8, 8, 1, 16, 16, 1);
    const PushConstant size(std::array<int32_t, 2>{16, 16});
    const auto& copy = source("sample_layers_comp");
    const std::vector<const gpu::shared_device_image*> two = {&layered, &layered};
    // Each case changes one thing in the launch that succeeds at the end of the test, so the
    // number in the message shows which check caught it.
    const struct {
        std::function<void()> launch;
        const char* assertion;
    } cases[] = {
        {[&] {
             // A buffer stands where the kernel expects the layered image.
             copy.exec(size, imageWork, {buffer, image});
         },
         "963647016"},
        {[&] {
             // Two images are given for a binding that takes one.
             copy.exec(size, imageWork, {VulkanKernelArg(two), image});
         },
         "565683049 2 0"},
        {[&] {
             // The output has four channels instead of one.
             copy.exec(size, imageWork, {layered, fourChannels});
         },
         "712753733"},
        {[&] {
             // The input holds 16-bit integers instead of floats.
             copy.exec(size, imageWork, {wrongType, image});
         },
         "435423521"},
        {[&] {
             // The work group is 16 by 16, while the launch that succeeds uses 8 by 8.
             copy.exec(size, gpu::WorkSize(2, 16, 16, 1, 16, 16, 1), {layered, image});
         },
         "151466595490051"},
        // This device's own limit is 65535 groups, so its check comes first.
        {[&] {
             // 8 * 65536 items in groups of 8 make 65536 groups, one more than the limit.
             copy.exec(size, gpu::WorkSize(2, 8, 8, 1, 8 * 65536, 8, 1), {layered, image});
         },
         "984435569"},
        {[&] { KernelSource(std::vector<const SpirvProgram*>{}).exec(size, imageWork, {}); }, "983645706"},
    };
    for (const auto& c : cases) EXPECT_NE(assertionOf(c.launch).find(c.assertion), std::string::npos) << c.assertion;

    // A plain launch of the same kernel: layer 1 of the arrayed image lands in the plain one.
    typed_image<float> values(16, 16, 2);
    // Each sample gets its own value, from 0 to 511, so a wrong layer or a shifted pixel cannot go
    // unnoticed.
    for (uint64_t y = 0; y < 16; ++y)
        for (uint64_t i = 0; i < 32; ++i) values.row(y)[i] = float(y * 32 + i);
    layered.write(values);
    copy.exec(size, imageWork, {layered, image});
    const typed_image<float> copied(image.read());
    for (uint64_t y = 0; y < 16; ++y)
        for (uint64_t x = 0; x < 16; ++x) ASSERT_EQ(copied.at(x, y, 0), values.at(x, y, 1)) << x << "," << y;
}

TEST_F(LaunchTest, ADamagedGuardNamesTheBinding) {
    // The fixture's context does not check guards after each kernel, so the test brings its own.
    // The fixture's context and engine are let go before this one is activated, and from then on
    // currentEngine() is the guarded one.
    gpu::Context guarded;
    guarded.initVulkan(0);
    guarded.setVulkanValidationLayers(true);
    guarded.setMemoryGuards(true);
    guarded.setMemoryGuardChecksAfterKernels(true);
    context_.clear();
    context_ = gpu::Context();
    engine_.reset();
    guarded.activate();
    {
        gpu::shared_device_buffer words(64);
        testing::internal::CaptureStderr();
        // 64 bytes are 16 four-byte words, numbered 0 to 15, so a write from word 16 on lands in
        // the guard behind the buffer.
        source("write_past_end_comp")
            .exec(PushConstant(std::array<uint32_t, 2>{16, 2}), gpu::WorkSize(1, 1, 1, 1, 1, 1, 1), {words});
        // The guard can only be checked once the kernel has finished, so the assertion comes from
        // waitAll and not from exec.
        const std::string failure = assertionOf([&] { tvk2::currentEngine().getScheduler().waitAll(); });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(failure.find("371153662"), std::string::npos) << failure;
        EXPECT_NE(err.find("write_past_end_comp/binding=0"), std::string::npos) << err;
        // Repaired, so that the buffer's own release does not report again.
        words.writeGuards();
    }
    // The buffer is gone by now, so the context can be released without anything still depending
    // on it.
    guarded = gpu::Context();
}

TEST(Tvk2Scheduling, ReadsAfterReadsNeedNoBarrierEverythingElseDoes) {
    using tvk2::ResourceAccess;
    // Remembers the last access to each handle and is carried from call to call. Each call
    // compares its accesses with it, returns the barriers they need and then records them for the
    // next call.
    std::map<uint64_t, ResourceAccess> last;
    auto access = [](uint64_t handle, bool writes, bool image = false) {
        ResourceAccess a;
        a.handle = handle;
        a.writes = writes;
        a.is_image = image;
        a.access_mask = writes ? VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
        return a;
    };
    // A handle's first use needs no barrier, not even a write, because there is nothing to wait
    // for.
    EXPECT_TRUE(tvk2::accessBarriers(last, {access(1, false), access(2, true)}).empty());
    auto second = tvk2::accessBarriers(last, {access(1, false), access(2, false), access(3, true, true)});
    ASSERT_EQ(second.size(), 1u);  // read after write of 2
    EXPECT_EQ(second[0].previous.handle, 2u);
    EXPECT_TRUE(second[0].previous.writes);
    EXPECT_FALSE(second[0].next.writes);
    auto third = tvk2::accessBarriers(last, {access(1, true), access(3, true, true)});
    ASSERT_EQ(third.size(), 2u);  // write after read of 1, write after write of image 3
    EXPECT_EQ(third[0].next.handle, 1u);
    EXPECT_TRUE(third[1].next.is_image);
}

TEST(Tvk2Scheduling, TheCacheDropsTheLeastRecentlyUsedEntry) {
    tvk2::CacheLRUSized<int, int> cache(2);
    int builds = 0;
    auto get = [&](int key) {
        // The builder runs only when the key is absent, so builds counts the misses.
        return *cache.get(key, [&] {
            ++builds;
            return std::make_shared<int>(key * 10);
        });
    };
    EXPECT_EQ(get(1), 10);
    EXPECT_EQ(get(2), 20);
    EXPECT_EQ(get(1), 10);  // hit: 1 becomes the most recent
    EXPECT_EQ(get(3), 30);  // evicts 2
    EXPECT_EQ(builds, 3);
    EXPECT_TRUE(cache.contains(1));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_EQ(cache.size(), 2u);
    get(2);
    // Key 2 had been evicted and is built again, which pushes out 1. That 1 goes and not 3 also
    // shows that asking contains(1) does not count as a use.
    EXPECT_EQ(builds, 4);
    EXPECT_FALSE(cache.contains(1));
}

}  // namespace

namespace {

TEST(Tvk2Statistics, TotalsPercentagesAndTheFiveSlowest) {
    tvk2::KernelTimeStatistics stats;
    stats.per_kernel = true;
    std::vector<std::unique_ptr<SpirvProgram>> programs;
    const double seconds[] = {1, 2, 3, 4, 5, 6, 6};
    for (int i = 0; i < 7; ++i) {
        // A KernelSource gets only a raw pointer to its program, so the programs are kept in a
        // vector that outlives each source.
        programs.push_back(std::make_unique<SpirvProgram>(std::vector<SpirvBlob>{}, "k" + std::to_string(i) + "_comp"));
        tvk2::KernelSource source(programs.back().get());
        source.execution_time_ = seconds[i];
        source.baking_time_ = 0.5;
        source.fence_wait_time_ = 0.25;
        // add returns the fence wait time summed so far, 0.25 seconds more for each kernel.
        EXPECT_DOUBLE_EQ(stats.add(source), 0.25 * (i + 1));
    }
    // The execution times add up to 27 seconds. 3.5 of that is 12.96 percent and 1.75 is 6.48, so
    // the results are rounded to the nearest whole number and not cut off.
    EXPECT_EQ(stats.bakingPercent(), "13");  // 3.5 of 27
    EXPECT_EQ(stats.fencesPercent(), "6");   // 1.75 of 27
    testing::internal::CaptureStdout();
    stats.printSlowest();
    // Five of the seven kernels are listed, so k1 and k0 are left out. Of the two that took 6
    // seconds, the one added later comes first.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "slowest kernels:\n - 6 sec - k6_comp\n - 6 sec - k5_comp\n - 5 sec - k4_comp\n - 4 sec - k3_comp\n"
              " - 3 sec - k2_comp\n");
    stats.per_kernel = false;
    testing::internal::CaptureStdout();
    stats.printSlowest();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // With nothing added the total time is zero, and the result must be 0 and not a division by
    // zero.
    EXPECT_EQ(tvk2::KernelTimeStatistics().bakingPercent(), "0");
}

}  // namespace
