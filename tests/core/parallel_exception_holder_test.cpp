/*
 * Checks the holder that carries an exception out of a parallel loop: the loop body catches
 * everything and passes std::current_exception() to capture(), and the caller runs
 * rethrowIfFailed() after the loop. This detour is needed because an exception that leaves an
 * OpenMP region ends the program. The bodies test failed() first and skip the work with continue,
 * as a parallel for does not allow break. When several iterations fail, the first capture is the
 * one kept.
 */
#include "core/parallel_exception_holder.h"

#include "core/exceptions.h"
#include "core/progress_callback.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <omp.h>

namespace {

TEST(ParallelExceptionHolder, QuietLoopAndEmptyCapture) {
    ParallelExceptionHolder holder;
    // A null exception pointer does not count as a failure.
    holder.capture(nullptr);
    EXPECT_FALSE(holder.failed());
    long sum = 0;
#pragma omp parallel for reduction(+ : sum)
    for (long i = 0; i < 1000; ++i) {
        if (holder.failed()) continue;
        try {
            sum += i;
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    EXPECT_NO_THROW(holder.rethrowIfFailed());
    // The full sum, 499500, shows that no iteration was skipped.
    EXPECT_EQ(sum, 999 * 1000 / 2);
}

TEST(ParallelExceptionHolder, FirstCaptureWinsWithItsClass) {
    ParallelExceptionHolder holder;
    try {
        throw aborted();
    } catch (...) {
        holder.capture(std::current_exception());
    }
    try {
        throw std::runtime_error("second");
    } catch (...) {
        holder.capture(std::current_exception());
    }
    EXPECT_TRUE(holder.failed());
    try {
        holder.rethrowIfFailed();
        ADD_FAILURE() << "nothing rethrown";
    } catch (const aborted& e) {
        // Caught as its own class, so the holder has kept the exception's type as well as its
        // text.
        EXPECT_STREQ(e.what(), "Aborted by user");
    }
    holder.clear();
    EXPECT_FALSE(holder.failed());
    EXPECT_NO_THROW(holder.rethrowIfFailed());
}

TEST(ParallelExceptionHolder, OpenMpLoopCarriesItsFirstExceptionOut) {
    ParallelExceptionHolder holder;
    std::atomic<int> worked{0};
    const int n = 4000;
#pragma omp parallel for schedule(dynamic, 4) num_threads(4)
    // With chunks of four, iteration 40 opens the eleventh chunk, so the failure comes early,
    // while thousands of iterations are still to be handed out.
    for (int i = 0; i < n; ++i) {
        if (holder.failed()) continue;
        try {
            if (i == 40) throw file_io_error("Can't read file: part-40");
            // Slows the working iterations down, so that the loop cannot run through before the
            // other threads see the capture.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++worked;
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    // Iterations that start after the capture are skipped.
    EXPECT_LT(worked.load(), n / 2);
    try {
        holder.rethrowIfFailed();
        ADD_FAILURE() << "the failure did not reach the caller";
    } catch (const file_io_error& e) {
        EXPECT_STREQ(e.what(), "Can't read file: part-40");
    }
}

TEST(ParallelExceptionHolder, LaterFailuresOfOtherThreadsDoNotReplaceTheFirst) {
    ParallelExceptionHolder holder;
#pragma omp parallel num_threads(4)
    {
        try {
            if (omp_get_thread_num() == 0) throw aborted();
            // The other threads fail only once the first failure is recorded.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!holder.failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            // Reached once the first failure is visible or after the five seconds have passed, so
            // a flag that never shows cannot hang the test.
            throw std::runtime_error("later failure");
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    EXPECT_THROW(holder.rethrowIfFailed(), aborted);
}

TEST(ParallelExceptionHolder, CancellationInsideALoopReachesTheCaller) {
    AbortableProgress cancel;
    ProgressIncrementor counter(cancel, 10000, 10);
    ParallelExceptionHolder holder;
    std::atomic<int> started{0};
#pragma omp parallel for
    for (int i = 0; i < 10000; ++i) {
        if (holder.failed()) continue;
        try {
            // The atomic increment gives each iteration a different number, so exactly one of
            // them, the 500th to start, asks for the abort.
            if (++started == 500) cancel.abort(true);
            counter.increment();
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    EXPECT_THROW(holder.rethrowIfFailed(), aborted);
    // Iterations already past the failed() test still run, so the bound only asks that some of the
    // 10000 never started.
    EXPECT_LT(started.load(), 10000);
}

}  // namespace
