// The job manager with test workers: ids, one job at a time in queue order, the total progress, the
// finishing lines, cancellation, reordering, the history and pausing from other threads.

#include "gui/job_manager.h"
#include "gui/progress_worker.h"
#include "shell_test_support.h"

#include "core/exceptions.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <regex>
#include <thread>

namespace {

// A gate the test opens; bodies wait at it, calling the cancellation point meanwhile.
class Gate {
public:
    // There is no way to close the gate again: once open, it lets all later bodies through without
    // waiting.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // The lock is released around checkAbort(), which may throw or hold the thread during a pause;
    // with the mutex held, open() would be blocked meanwhile. If it throws, the unique_lock owns
    // nothing and its destructor leaves the mutex alone. The 2 ms limit on the wait makes an abort
    // take effect even if the gate stays shut.
    void pass(const ProgressCallback& progress) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!open_) {
            changed_.wait_for(lock, std::chrono::milliseconds(2));
            lock.unlock();
            progress.checkAbort();
            lock.lock();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Shared by the workers of one test, which run on another thread than the checks: a locked list of
// events, plus counters that show whether two workers ever overlapped.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};

    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }
};

// Logs its start and end, and can stop in between at a gate after reporting a chosen progress. The
// gate is optional and not owned; a worker without one runs straight through.
class TestWorker : public ProgressWorker {
public:
    TestWorker(std::string name, Trace& trace, Gate* gate = nullptr, double progressAtGate = 0.0)
        : name_(std::move(name)), trace_(trace), gate_(gate), progressAtGate_(progressAtGate) {}

protected:
    void work() override {
        const int now = ++trace_.running;
        int most = trace_.mostAtOnce.load();
        // Raises the maximum without a lock. When the exchange fails, most is reloaded with the
        // current value and compared again. With now = 2 and most = 1 it stores 2; if another
        // thread has stored 2 already, the loop ends without writing.
        while (now > most && !trace_.mostAtOnce.compare_exchange_weak(most, now)) {
        }
        trace_.add("start " + name_);
        // The destructor lowers the counter also when the wait at the gate ends with an exception.
        // In that case no "end" event is logged and no result is set.
        struct Leave {
            Trace& trace;
            ~Leave() { --trace.running; }
        } leave{trace_};
        // Reported ahead of the gate, so the value stands still while the worker waits and a test
        // can read it.
        if (progressAtGate_ > 0.0) progress().progress(progressAtGate_);
        if (gate_) gate_->pass(progress());
        trace_.add("end " + name_);
        setResult(true);
    }

private:
    std::string name_;
    Trace& trace_;
    Gate* gate_;
    double progressAtGate_;
};

// Has no line break at the end, since it is matched against single lines.
const std::regex kFinished("Finished processing in [0-9.e+-]+ sec \\(exit code ([01])\\)");

// Reduces the output to one word for each job that ended, in the order printed: "1" for success,
// "0" for failure or abort, "canceled" for a job that never started. Other lines are skipped.
std::vector<std::string> finishingCodes(const std::string& out) {
    std::vector<std::string> codes;
    for (const std::string& line : textLines(out)) {
        std::smatch match;
        if (std::regex_match(line, match, kFinished))
            codes.push_back(match[1]);
        else if (line == "Canceled job")
            codes.push_back("canceled");
    }
    return codes;
}

}  // namespace

TEST(JobManager, JobsRunOneAtATimeInQueueOrder) {
    ScopedCoreApplication application;
    Trace trace;
    testing::internal::CaptureStdout();
    {
        JobManager manager;
        EXPECT_THROW(manager.makeJob(nullptr), std::runtime_error);
        std::vector<std::shared_ptr<Job>> jobs;
        Gate gate;
        // The gate holds the first job, so the queue keeps its three entries while the checks
        // below look at it.
        jobs.push_back(manager.makeJob(new TestWorker("a", trace, &gate)));
        for (const char* name : {"b", "c"}) jobs.push_back(manager.makeJob(new TestWorker(name, trace)));
        EXPECT_EQ(jobs[0]->id(), 1u);
        EXPECT_EQ(jobs[2]->id(), 3u);
        for (const auto& job : jobs) manager.enqueueJob(job);
        // Enqueueing a queued job again changes nothing.
        manager.enqueueJob(jobs[1]);
        EXPECT_EQ(manager.jobCount(), 3);
        EXPECT_EQ(manager.jobIds(), (std::vector<JobId>{1, 2, 3}));
        EXPECT_TRUE(manager.hasBackgroundWork());

        // Only the front job runs, and it never moves.
        ASSERT_TRUE(waitFor([&] { return trace.running.load() == 1; }));
        // Job 1 is running and refuses to move; 99 belongs to no job. Only two waiting jobs can
        // change places, which turns 1, 2, 3 into 1, 3, 2.
        EXPECT_FALSE(manager.swapJobs(1, 3));
        EXPECT_FALSE(manager.swapJobs(2, 99));
        EXPECT_TRUE(manager.swapJobs(2, 3));
        EXPECT_EQ(manager.jobIds(), (std::vector<JobId>{1, 3, 2}));
        gate.open();
        ASSERT_TRUE(waitFor([&] { return manager.jobCount() == 0; }));
        EXPECT_EQ(manager.totalProgress(), 0.0);

        // Ids are never reused.
        EXPECT_EQ(manager.makeJob(new TestWorker("d", trace))->id(), 4u);
        // This job is never enqueued, so it adds nothing to the trace. Id 3 is worker "c", whose
        // record outlives its time in the queue.
        JobInfo info;
        ASSERT_TRUE(manager.jobInfo(3, info));
        EXPECT_EQ(info.runState, 2);
        EXPECT_EQ(info.title, "Custom");
        EXPECT_FALSE(info.failed);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.mostAtOnce.load(), 1);
    // c comes before b because of the swap, and each end precedes the next start.
    EXPECT_EQ(trace.events, (std::vector<std::string>{"start a", "end a", "start c", "end c", "start b", "end b"}));
    EXPECT_EQ(finishingCodes(out), (std::vector<std::string>{"1", "1", "1"})) << out;
}

TEST(JobManager, TotalProgressOfOneBusyPeriod) {
    ScopedCoreApplication application;
    Trace trace;
    Gate gate;
    testing::internal::CaptureStdout();
    {
        JobManager manager;
        std::vector<double> reported;
        // The connection below has no context object, so the lambda runs in the thread that emits
        // the signal. The lock covers values reported from a thread other than this one.
        std::mutex reportedMutex;
        QObject::connect(&manager, &JobManager::progressChanged, [&](double value) {
            std::lock_guard<std::mutex> lock(reportedMutex);
            reported.push_back(value);
        });
        manager.enqueueJob(manager.makeJob(new TestWorker("a", trace)));
        manager.enqueueJob(manager.makeJob(new TestWorker("b", trace)));
        manager.enqueueJob(manager.makeJob(new TestWorker("c", trace, &gate, 50.0)));
        // Waits behind the gated job and so never starts early, but already counts in the total.
        manager.enqueueJob(manager.makeJob(new TestWorker("d", trace)));
        // Two jobs done, the third at 50 %: 2 of 4 whole shares plus half a share.
        EXPECT_TRUE(waitFor([&] { return manager.totalProgress() == 62.5; })) << manager.totalProgress();
        gate.open();
        ASSERT_TRUE(waitFor([&] { return manager.jobCount() == 0; }));
        std::lock_guard<std::mutex> lock(reportedMutex);
        ASSERT_FALSE(reported.empty());
        // An emptied queue resets the total to 0 instead of leaving it at 100.
        EXPECT_EQ(reported.back(), 0.0);
        EXPECT_NE(std::find(reported.begin(), reported.end(), 62.5), reported.end());
    }
    testing::internal::GetCapturedStdout();
}

TEST(JobManager, RemovingPendingAndRunningJobs) {
    ScopedCoreApplication application;
    Trace trace;
    Gate gate;
    testing::internal::CaptureStdout();
    {
        JobManager manager;
        const auto running = manager.makeJob(new TestWorker("running", trace, &gate));
        const auto pending = manager.makeJob(new TestWorker("pending", trace));
        manager.enqueueJob(running);
        manager.enqueueJob(pending);
        ASSERT_TRUE(waitFor([&] { return trace.running.load() == 1; }));
        // The waiting job goes first; if the running one were removed before it, it could start in
        // the meantime. This order also fixes the expected output: "canceled", then "0".
        manager.removeJob(pending->id());
        manager.removeJob(running->id());
        EXPECT_EQ(manager.jobCount(), 0);
        EXPECT_TRUE(running->wasAborted());
        EXPECT_THROW(running->error().rethrowIfFailed(), aborted);
        // Both passed through their document steps: a cancelled job still ends in its last state.
        EXPECT_EQ(running->state(), Job::Done);
        // It was never started, so its own state stays Pending, while its record below says
        // finished and aborted.
        EXPECT_EQ(pending->state(), Job::Pending);
        JobInfo info;
        ASSERT_TRUE(manager.jobInfo(pending->id(), info));
        EXPECT_EQ(info.runState, 2);
        EXPECT_TRUE(info.aborted);
        // The job is no longer in the queue; the call just has to return.
        manager.pauseJob(pending->id());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(finishingCodes(out), (std::vector<std::string>{"canceled", "0"})) << out;
    EXPECT_EQ(trace.events, (std::vector<std::string>{"start running"}));
}

TEST(JobManager, PauseResumeAndAbortFromOtherThreads) {
    ScopedCoreApplication application;
    std::atomic<int> steps{0};
    // Loops until checkAbort() throws and never sets a result. The counter shows from outside
    // whether the work is moving or held.
    class LoopWorker : public ProgressWorker {
    public:
        explicit LoopWorker(std::atomic<int>& steps) : steps_(steps) {}

    protected:
        void work() override {
            for (;;) {
                progress().checkAbort();
                ++steps_;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }

    private:
        std::atomic<int>& steps_;
    };
    testing::internal::CaptureStdout();
    {
        JobManager manager;
        int changes = 0;
        QObject::connect(&manager, &JobManager::jobChanged, [&](JobId) { ++changes; });
        const auto job = manager.makeJob(new LoopWorker(steps));
        manager.enqueueJob(job);
        ASSERT_TRUE(waitFor([&] { return steps.load() > 3; }));
        // Each request comes from a thread of its own, but is joined at once, so the order of the
        // requests is fixed.
        std::thread([&] { manager.pauseJob(job->id()); }).join();
        ASSERT_TRUE(waitFor([&] { return job->worker().progress().isPaused(); }));
        // Gives a step already under way time to finish before the counter is read. The second
        // wait would leave room for up to about 100 steps of 300 microseconds, so an unchanged
        // counter shows that the work is really held.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int held = steps.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(steps.load(), held);
        JobInfo info;
        ASSERT_TRUE(manager.jobInfo(job->id(), info));
        EXPECT_TRUE(info.paused);
        EXPECT_EQ(info.runState, 1);

        std::thread([&] { manager.resumeJob(job->id()); }).join();
        ASSERT_TRUE(waitFor([&] { return steps.load() > held + 3; }));
        std::thread([&] { manager.pauseJob(job->id()); }).join();
        // The job is paused at this point: the abort has to release it, or it would never leave
        // the queue and the wait below would fail.
        std::thread([&] { job->worker().progress().abort(); }).join();
        ASSERT_TRUE(waitFor([&] { return manager.jobCount() == 0; }));
        EXPECT_GE(changes, 3);
    }
    // Without a result the job counts as failed, hence code 0.
    EXPECT_EQ(finishingCodes(testing::internal::GetCapturedStdout()), (std::vector<std::string>{"0"}));
}

TEST(JobManager, HistoryKeepsTheLatestThousandJobs) {
    ScopedCoreApplication application;
    Trace trace;
    Gate gate;
    testing::internal::CaptureStdout();
    {
        JobManager manager;
        // Held at its gate, the first job keeps the other thousand waiting, so the count of 1001
        // below cannot shrink in the meantime.
        const auto first = manager.makeJob(new TestWorker("first", trace, &gate));
        manager.enqueueJob(first);
        for (int i = 0; i < 1000; ++i) manager.enqueueJob(manager.makeJob(new TestWorker("waiting", trace)));
        EXPECT_EQ(manager.jobCount(), 1001);
        // The history holds 1000 records: the first job's record has gone although it is still queued.
        manager.removeJob(1);
        manager.removeJob(2);
        JobInfo info;
        // Ids run from 1 to 1001, one more than the history holds, so record 1 was dropped and 2
        // is the oldest left. Removing job 1 from the queue still works, as the queue does not
        // depend on the record.
        EXPECT_FALSE(manager.jobInfo(1, info));
        ASSERT_TRUE(manager.jobInfo(2, info));
        EXPECT_EQ(info.id, 2u);
        EXPECT_EQ(info.runState, 2);
        gate.open();
        manager.removeAllJobs();
        EXPECT_EQ(manager.jobCount(), 0);
    }
    testing::internal::GetCapturedStdout();
}
