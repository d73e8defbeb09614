/*
 * Checks the classes that scale, add up, count and cancel progress on its way to a top callback,
 * and the helper that repeats a failing step. Each layer converts the percent it gets and hands it
 * upwards, so the tests build a chain with a Recorder at the top and compare what arrived there.
 * The cancellation tests put an AbortableProgress there instead, whose exception has to come back
 * through the layers to the caller. The retry tests count runs, as the helper repeats a step while
 * onException() returns and the cap is not reached.
 */
#include "core/progress_callback.h"

#include "core/exceptions.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records what reaches the top of a callback chain.
class Recorder : public ProgressCallback {
public:
    explicit Recorder(bool acceptRanges = false) : acceptRanges_(acceptRanges) {}

    using ProgressCallback::status;
    void progress(double percent) const override { values.push_back(percent); }
    // The answer decides who maps: true means that this callback takes the range over, and false
    // leaves the scaling to the caller.
    bool range(double from, double to) const override {
        ranges.emplace_back(from, to);
        return acceptRanges_;
    }
    // This override would hide the base's other status() forms; the using declaration above keeps
    // them callable.
    void status(const char* text) const override { statuses.emplace_back(text); }
    void checkAbort() const override { ++checks; }

    // Mutable because the callback methods are const. There is no lock either, so the tests with
    // several threads rely on the tested class to call the recorder from one thread at a time.
    mutable std::vector<double> values;
    mutable std::vector<std::pair<double, double>> ranges;
    mutable std::vector<std::string> statuses;
    mutable int checks = 0;

private:
    bool acceptRanges_;
};

TEST(ProgressAdaptor, MapsIntoItsSubRangeOrPassesThrough) {
    Recorder refusing;
    ProgressAdaptor mapped(refusing, 20, 60, true);
    EXPECT_FALSE(mapped.parentMapsRange());
    mapped.progress(50);
    mapped.progress(100);
    // The parent refused the range, so the adaptor scales itself: 20 + 50 % of 40 = 40, and 100 %
    // ends at 60.
    EXPECT_EQ(refusing.values, (std::vector<double>{40, 60}));
    EXPECT_FALSE(mapped.range(0, 50));

    Recorder accepting(true);
    ProgressAdaptor delegated(accepting, 20, 60, true);
    EXPECT_TRUE(delegated.parentMapsRange());
    delegated.progress(50);
    // The parent took the range over, so the percent must arrive unscaled; otherwise it would be
    // mapped twice.
    EXPECT_EQ(accepting.values, (std::vector<double>{50}));
    // A nested range is mapped into the adaptor's own range before the parent sees it.
    EXPECT_TRUE(delegated.range(50, 100));
    // Half of the way from 20 to 60 is 40, so 50 to 100 becomes 40 to 60.
    EXPECT_EQ(accepting.ranges.back(), (std::pair<double, double>{40, 60}));

    // The plain form never asks the parent.
    Recorder untouched(true);
    ProgressAdaptor plain(untouched, 0, 10);
    EXPECT_TRUE(untouched.ranges.empty());
    plain.status(std::string("Checking for missing images..."));
    plain.checkAbort();
    EXPECT_EQ(untouched.statuses, (std::vector<std::string>{"Checking for missing images..."}));
    EXPECT_EQ(untouched.checks, 1);
}

TEST(ProgressAdaptor, NestedLoopOfStepsEndsAtTheTop) {
    Recorder top;
    ProgressAdaptor stage(top, 50, 100);
    const int n = 3;
    for (int i = 0; i < n; ++i) {
        // Both ends come from the same formula, so each step starts where the one before ended and
        // the last ends at exactly 100. The second step, for example, starts at 33.3 of the stage,
        // which is about 66.7 at the top.
        ProgressAdaptor step(stage, i * 100.0 / n, (i + 1) * 100.0 / n);
        step.progress(0);
        step.progress(100);
    }
    ASSERT_FALSE(top.values.empty());
    EXPECT_DOUBLE_EQ(top.values.front(), 50);
    EXPECT_DOUBLE_EQ(top.values.back(), 100);
}

TEST(ProgressDemultiplexer, WeightedPartsAccumulate) {
    Recorder top;
    ProgressDemultiplexer demux(top, 0, 100);
    ProgressDemultiplexer::ProgressPart a(demux, 50), b(demux, 50);
    a.progress(40);
    // Each part has a weight of 50, so 40 % of one part adds 20.
    EXPECT_DOUBLE_EQ(demux.accumulated(), 20);
    a.progress(30);  // going back lowers the sum
    EXPECT_DOUBLE_EQ(demux.accumulated(), 15);
    a.progress(100);
    b.progress(100);
    EXPECT_DOUBLE_EQ(demux.accumulated(), 100);
    EXPECT_DOUBLE_EQ(top.values.back(), 100);

    // Parts forward status and cancellation to the owner's parent, but never take over ranges.
    a.status("part");
    b.checkAbort();
    EXPECT_EQ(top.statuses, (std::vector<std::string>{"part"}));
    EXPECT_EQ(top.checks, 1);
    EXPECT_FALSE(a.range(0, 50));
}

TEST(ProgressDemultiplexer, PartsReportingFromManyThreadsReachTheEnd) {
    Recorder top;
    ProgressDemultiplexer demux(top, 10, 90);
    const int parts = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < parts; ++t) {
        threads.emplace_back([&demux] {
            // Each thread reports through a part of its own with a weight of 12.5. The parts are
            // gone when their threads end, but what they reported stays in the sum.
            ProgressDemultiplexer::ProgressPart part(demux, 100.0 / parts);
            for (int p = 1; p <= 100; ++p) part.progress(p);
        });
    }
    for (auto& thread : threads) thread.join();
    // The sum is built from many small floating-point changes, hence the tolerance.
    EXPECT_NEAR(demux.accumulated(), 100, 1e-9);
    // The last report to arrive has to be the highest one, 10 + 100 % of 80, so an older sum must
    // not overtake a newer one on its way up.
    EXPECT_NEAR(top.values.back(), 90, 1e-9);
}

TEST(ProgressDemultiplexerParts, CountsFinishedParts) {
    Recorder top;
    ProgressDemultiplexerParts parts(top, 0, 50, 4);
    for (int i = 0; i < 4; ++i) parts.advance();
    // Each finished part is worth a quarter of the range from 0 to 50.
    EXPECT_EQ(top.values, (std::vector<double>{12.5, 25, 37.5, 50}));
}

TEST(ProgressIncrementor, RateLimitedAndEndsAtHundred) {
    struct Case {
        std::uint64_t total, step;
        // The most reports allowed: 1000 items in steps of 10 give 100, and steps of 300 give one
        // each at 300, 600 and 900 and a last one at 1000.
        size_t maxReports;
    };
    // The second case's step does not divide the total: the last item must still report 100 %.
    for (const Case& c : {Case{1000, 10, 100}, Case{1000, 300, 4}, Case{7, 1, 7}}) {
        Recorder top;
        ProgressIncrementor counter(top, c.total, c.step);
        for (std::uint64_t i = 0; i < c.total; ++i) counter.increment();
        EXPECT_LE(top.values.size(), c.maxReports) << c.total << "/" << c.step;
        ASSERT_FALSE(top.values.empty());
        EXPECT_DOUBLE_EQ(top.values.back(), 100) << c.total << "/" << c.step;
    }
}

TEST(ProgressIncrementor, ConcurrentCountingReportsInOrder) {
    Recorder top;
    ProgressIncrementor counter(top, 8000, 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&counter] {
            for (int i = 0; i < 1000; ++i) counter.increment();
        });
    for (auto& thread : threads) thread.join();
    ASSERT_FALSE(top.values.empty());
    // 8000 items in steps of 10 allow 800 reports at most.
    EXPECT_LE(top.values.size(), 800u);
    EXPECT_DOUBLE_EQ(top.values.back(), 100);
    // Strictly rising values rule out both repeated reports and reports that arrive out of order.
    for (size_t i = 1; i < top.values.size(); ++i) EXPECT_GT(top.values[i], top.values[i - 1]);
}

TEST(Progress, ZeroTotalsGiveNoNaN) {
    Recorder top;
    ProgressIncrementor counter(top, 0, 1);
    counter.increment();
    ProgressDemultiplexerParts parts(top, 0, 100, 0);
    parts.advance();
    ASSERT_EQ(top.values.size(), 2u);
    // Without items there is nothing to divide by, so a call counts as finished and reports 100.
    for (double v : top.values) {
        EXPECT_FALSE(std::isnan(v));
        EXPECT_DOUBLE_EQ(v, 100);
    }
}

TEST(AbortableProgress, AbortSurfacesThroughEveryLayer) {
    AbortableProgress cancel;
    ProgressAdaptor stage(cancel, 0, 50);
    ProgressDemultiplexer demux(stage, 0, 100);
    ProgressDemultiplexer::ProgressPart part(demux, 100);
    EXPECT_NO_THROW(part.progress(10));
    EXPECT_NO_THROW(part.checkAbort());

    cancel.abort(true);
    EXPECT_TRUE(cancel.isAborted());
    // The plus turns each lambda into a plain function pointer, which gives both the same type, so
    // that one list can hold them.
    for (auto call : {+[](const ProgressCallback& p) { p.progress(10); },
                      +[](const ProgressCallback& p) { p.checkAbort(); }}) {
        try {
            call(part);
            ADD_FAILURE() << "no aborted thrown";
        } catch (const aborted& e) {
            EXPECT_STREQ(e.what(), "Aborted by user");
        }
    }

    // Taking the abort back makes the same chain usable again.
    cancel.abort(false);
    EXPECT_NO_THROW(part.progress(20));
}

TEST(AbortableProgress, ProgressGoesThroughASubclassCheck) {
    struct Counting : AbortableProgress {
        void checkAbort() const override {
            ++calls;
            AbortableProgress::checkAbort();
        }
        mutable int calls = 0;
    } counting;
    // progress() has to make the virtual call, so that a subclass with its own check is asked on
    // each report too.
    counting.progress(5);
    EXPECT_EQ(counting.calls, 1);
}

// A callback that answers "retry" a fixed number of times, or always.
class Retrying : public ProgressCallback {
public:
    explicit Retrying(int answers) : answers_(answers) {}
    void onException() const override {
        ++calls;
        // The bare throw passes on the exception being handled, so this method may only be called
        // from within a catch block. With two answers, calls 1 and 2 return and call 3 throws.
        if (answers_ >= 0 && calls > answers_) throw;
    }
    mutable int calls = 0;

private:
    int answers_;  // negative: retry for ever
};

TEST(RetryableStep, RetriesAsLongAsTheCallbackReturnsButBounded) {
    {
        ProgressCallback base;  // gives up at once: the step runs once
        int runs = 0;
        EXPECT_THROW(runRetryableStep(base, [&] { ++runs; throw std::runtime_error("boom"); }), std::runtime_error);
        EXPECT_EQ(runs, 1);
    }
    {
        Retrying twice(2);  // returns twice, then rethrows: three runs
        int runs = 0;
        // Even a permanent_error is repeated: the callback decides, not the exception's class.
        EXPECT_THROW(runRetryableStep(twice, [&] { ++runs; throw permanent_error("p"); }), permanent_error);
        EXPECT_EQ(runs, 3);
    }
    {
        Retrying always(-1);
        int runs = 0;
        try {
            runRetryableStep(always, [&] { ++runs; throw file_io_error("disk " + std::to_string(runs)); }, 4);
            ADD_FAILURE() << "the failure was swallowed";
        } catch (const file_io_error& e) {
            EXPECT_STREQ(e.what(), "disk 5");  // the last failure is the one passed on
        }
        // The cap counts repeats, not runs: one first run and four repeats. The callback is asked
        // after the first four failures, and the fifth goes straight to the caller.
        EXPECT_EQ(runs, 5);
        EXPECT_EQ(always.calls, 4);
    }
    {
        Retrying always(-1);
        int runs = 0;
        runRetryableStep(always, [&] {
            // Fails on runs 1 and 2 and succeeds on run 3, after which the step is not repeated
            // and nothing is thrown.
            if (++runs < 3) throw std::runtime_error("transient");
        });
        EXPECT_EQ(runs, 3);
    }
    {
        Retrying always(-1);  // the default cap also holds
        int runs = 0;
        EXPECT_THROW(runRetryableStep(always, [&] { ++runs; throw std::runtime_error("x"); }), std::runtime_error);
        EXPECT_EQ(runs, kMaxStepRetries + 1);
    }
}

}  // namespace
