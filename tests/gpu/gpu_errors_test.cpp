/*
 * Checks how GPU failures turn into exception types and exact message texts, and how a guarded
 * call leaves its note in the crash report. Statuses are either passed straight to the check
 * functions or armed on the CUDA fake with failNext, and failureOf turns the thrown message into a
 * string to compare. The last test switches on process-wide crash context and has to restore it
 * before it ends.
 */
#include "gpu/gpu_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crash_context.h"
#include "fake_backends.h"
#include "gpu/cuda_interface.h"

using testing::HasSubstr;

namespace gpu_fakes {
namespace {

class GpuErrorsTest : public GpuFakesTest {};

TEST_F(GpuErrorsTest, FailureMessageNamesTheSourcePosition) {
    EXPECT_EQ(failureOf([] { gpu::throwFailure("shared_device_buffer", 282, "No GPU context"); }),
              "Failure at shared_device_buffer:282: No GPU context");
    // An empty message also drops the separator after the line number.
    EXPECT_EQ(failureOf([] { gpu::throwFailure("gpu/context", 7, ""); }), "Failure at gpu/context:7");
}

TEST_F(GpuErrorsTest, OutOfMemoryClassesShareOneBase) {
    // The first matching handler wins, so the order matters: cuda_bad_alloc has to get past the
    // cuda_exception handler, which shows that it is not derived from that class. gpu_exception
    // comes last as the general case.
    const auto kindOf = [](auto&& raise) {
        try {
            raise();
        } catch (const cuda::cuda_exception&) {
            return "cuda failure";
        } catch (const gpu::gpu_bad_alloc&) {
            return "out of memory";
        } catch (const gpu::gpu_exception&) {
            return "gpu failure";
        }
        return "none";
    };
    EXPECT_STREQ(kindOf([] { throw cuda::cuda_bad_alloc("x"); }), "out of memory");
    EXPECT_STREQ(kindOf([] { throw ocl::ocl_bad_alloc("x"); }), "out of memory");
    EXPECT_STREQ(kindOf([] { throw tvk2::vk_bad_alloc("x"); }), "out of memory");
    EXPECT_STREQ(kindOf([] { throw cuda::cuda_exception("x"); }), "cuda failure");
    EXPECT_STREQ(kindOf([] { throw tvk2::vk_exception("x"); }), "gpu failure");
}

TEST_F(GpuErrorsTest, CheckedStatusesBecomeMessages) {
    EXPECT_NO_THROW(cuda::check(0, 5, "call: "));
    EXPECT_EQ(failureOf([] { cuda::check(1, 5, "call: "); }), "call: fake error (1) at line 5");
    EXPECT_THROW(cuda::check(1, 5, ""), cuda::cuda_exception);

    // An allocation failure tells the free memory in whole MiB, or why it is unknown.
    cudaFake->freeBytes = 1048575;
    cudaFake->totalBytes = 8ull << 30;
    // 1048575 bytes is one short of a MiB and is rounded down to 0, while 8 GiB gives 8192.
    EXPECT_EQ(failureOf([] { cuda::check(2, 269, "cudaMalloc: "); }),
              "cudaMalloc: out of memory (2) at line 269(free memory: 0/8192 MB)");
    // Makes the memory query fail while the first failure is being reported. The original
    // out-of-memory status must survive, with the reason added to its text.
    cudaFake->failNext("cudaMemGetInfo", 35);
    EXPECT_EQ(failureOf([] { cuda::check(2, 269, "cudaMalloc: "); }),
              "cudaMalloc: out of memory (2) at line 269(free memory unknown: CUDA driver version is "
              "insufficient for CUDA runtime version (35))");
    EXPECT_THROW(cuda::check(2, 1, ""), cuda::cuda_bad_alloc);
}

TEST_F(GpuErrorsTest, KernelChecksReportLaunchAndRunFailures) {
    // Armed once for both checks below: the first must leave it unused, so that the second still
    // meets status 700.
    cudaFake->failNext("cudaStreamSynchronize", 700);
    EXPECT_NO_THROW(cuda::checkKernel(nullptr, 12, false));  // does not wait for the stream
    EXPECT_EQ(failureOf([] { cuda::checkKernelSync(nullptr, 12); }), "Kernel failed: fake error (700) at line 12");
}

TEST_F(GpuErrorsTest, GuardedCallHoldsItsNoteOnlyWhileItRuns) {
    setCrashContextEnabled(true);
    const size_t outer = crashContextPush("outer work");
    const std::string before = crashReportText();
    std::string during;
    // Runs inside the guarded call, the one moment when the note can be observed.
    cudaFake->onMemGetInfo = [&] { during = crashReportText(); };
    uint64_t free = 0, total = 0;
    CUDA_CHECK("cudaMemGetInfo(&free_mem_size, &total_mem_size)", 350, cudaFake->memGetInfo(&free, &total));
    // Notes are joined outermost first by a backslash and the letter n, not by a real line break.
    EXPECT_THAT(during, HasSubstr("outer work\\ncudaMemGetInfo(&free_mem_size, &total_mem_size) at line 350"));
    EXPECT_EQ(crashReportText(), before);

    cudaFake->failNext("cudaMemGetInfo", 3);
    EXPECT_THROW(CUDA_CHECK("cudaMemGetInfo(&free_mem_size, &total_mem_size)", 350,
                            cudaFake->memGetInfo(&free, &total)),
                 cuda::cuda_exception);
    // The note has to be removed on the exception path too, or later reports would name a call
    // that has ended.
    EXPECT_EQ(crashReportText(), before);
    // Takes the value returned by the push, so the outer note goes last.
    crashContextPop(outer);
    setCrashContextEnabled(false);
}

}  // namespace
}  // namespace gpu_fakes
