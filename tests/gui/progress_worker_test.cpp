// Progress and workers: the throttle, pause, resume and abort from other threads, retry questions, and the
// synchronous and asynchronous runs of a worker.

#include "gui/progress_worker.h"
#include "shell_test_support.h"

#include "core/exceptions.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Records what a Progress emits so that tests can compare values and counts. The signals are
// connected without a receiver object, so each lambda runs in the thread that emits.
struct Emissions {
    std::vector<double> progress;
    std::vector<double> total;
    int paused = 0;
    int resumed = 0;
    int aborted = 0;
    int status = 0;

    // The lambdas hold the address of this object and are not disconnected here. It must stay
    // where it was built, and the Progress must not emit after it is gone.
    explicit Emissions(Progress& p) {
        QObject::connect(&p, &Progress::progressChanged, [this](double v) { progress.push_back(v); });
        QObject::connect(&p, &Progress::totalProgressChanged, [this](double v) { total.push_back(v); });
        QObject::connect(&p, &Progress::paused, [this] { ++paused; });
        QObject::connect(&p, &Progress::resumed, [this] { ++resumed; });
        QObject::connect(&p, &Progress::aborted, [this] { ++aborted; });
        QObject::connect(&p, &Progress::statusChanged, [this](const QString&) { ++status; });
    }
};

// Runs a given function as the body of the worker and hands it the worker itself, so a test body
// can call run() or setResult() on it.
class BodyWorker : public ProgressWorker {
public:
    explicit BodyWorker(std::function<void(ProgressWorker&)> body) : body_(std::move(body)) {}

protected:
    void work() override { body_(*this); }

private:
    std::function<void(ProgressWorker&)> body_;
};

}  // namespace

TEST(Progress, ThrottleEmitsOnIntegerChangesAndAfterTheInterval) {
    {
        Progress p;
        Emissions e(p);
        // The integer part is still the starting 0, so nothing is emitted. 10.2 moves it from 0 to
        // 10 and is emitted at once; 10.7 stays at 10 and is held back.
        p.progress(0.5);
        EXPECT_TRUE(e.progress.empty());
        p.progress(10.2);
        p.progress(10.7);
        EXPECT_EQ(e.progress, (std::vector<double>{10.2}));
        // value() still reads 10.2 after the call with 10.7: a throttled value is not kept.
        EXPECT_EQ(p.value(), 10.2);
        p.progress(11.0);
        EXPECT_EQ(e.progress, (std::vector<double>{10.2, 11.0}));
        // 11.0 and 11.5 share the integer part 11, so elapsed time alone can let the second one
        // through. The sleep must stay longer than the throttle interval.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        p.progress(11.5);
        EXPECT_EQ(e.progress.size(), 3u);
    }
    {
        Progress p;
        Emissions e(p);
        std::vector<double> callback;
        p.setCallback([&](double total) { callback.push_back(total); });
        // A sub-range maps 0 to 100 onto its own span: 50 in the range 20 to 60 gives 20 + 0.5 *
        // 40 = 40. The progress signal carries the local 50, while the total signal and the
        // callback carry 40.
        EXPECT_TRUE(p.range(20.0, 60.0));
        p.progress(50.0);
        EXPECT_EQ(e.progress, (std::vector<double>{50.0}));
        EXPECT_EQ(e.total, (std::vector<double>{40.0}));
        EXPECT_EQ(callback, (std::vector<double>{40.0}));
        EXPECT_EQ(p.totalProgress(), 40.0);
    }
}

TEST(Progress, StateChangesAndReset) {
    Progress p;
    Emissions e(p);
    p.progress(42.0);
    // Resuming what is not paused emits nothing, and neither does a second abort below. Once
    // aborted, a pause is refused as well.
    p.resume();
    EXPECT_EQ(e.resumed, 0);
    p.abort();
    p.abort();
    EXPECT_EQ(e.aborted, 1);
    p.pause();
    EXPECT_FALSE(p.isPaused());
    EXPECT_THROW(p.checkAbort(), aborted);
    // The status and the sub-range never cancel.
    p.status("still reported");
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(p.range(10.0, 20.0));

    // The sum is taken before reset() and compared after it: the state goes back to its start
    // without a signal, even though value, status and abort flag all change.
    const std::size_t emitted = e.progress.size() + e.total.size() + e.status + e.aborted + e.resumed;
    p.reset();
    EXPECT_EQ(e.progress.size() + e.total.size() + e.status + e.aborted + e.resumed, emitted);
    EXPECT_EQ(p.value(), 0.0);
    EXPECT_EQ(p.subrangeMin(), 0.0);
    EXPECT_EQ(p.subrangeMax(), 100.0);
    EXPECT_EQ(p.statusText(), "");
    EXPECT_FALSE(p.isAborted());
    EXPECT_FALSE(p.isPaused());
    EXPECT_NO_THROW(p.checkAbort());
}

TEST(Progress, PauseResumeAndAbortFromOtherThreads) {
    Progress p;
    Emissions e(p);
    std::atomic<int> steps{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> threw{false};
    std::thread working([&] {
        try {
            while (!stop.load()) {
                // checkAbort() is the one point where this loop can be held or ended: it blocks
                // during a pause and throws after an abort.
                p.checkAbort();
                ++steps;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } catch (const aborted& error) {
            threw = std::string(error.what()) == "Aborted by user";
        }
    });
    // Some steps must have run first, so that the pause meets a loop that is really turning.
    ASSERT_TRUE(waitFor([&] { return steps.load() > 5; }));
    std::thread([&] { p.pause(); }).join();
    ASSERT_TRUE(waitFor([&] { return e.paused == 1; }));
    const int held = steps.load();
    // At 200 microseconds a step, 30 milliseconds leave room for up to about 150 steps, so a loop
    // that was not held would show in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(steps.load(), held);

    std::thread([&] { p.resume(); }).join();
    ASSERT_TRUE(waitFor([&] { return steps.load() > held + 5; }));
    EXPECT_EQ(e.resumed, 1);

    // An abort while the working thread waits in a pause wakes it up; it throws at once.
    std::thread([&] { p.pause(); }).join();
    ASSERT_TRUE(waitFor([&] { return e.paused == 2; }));
    std::thread([&] { p.abort(); }).join();
    // The join would hang if the abort left the thread waiting in its pause. It also has to come
    // before threw is read.
    working.join();
    EXPECT_TRUE(threw.load());
    // One resume comes from resume() and the second from the abort, which ends the pause before
    // the thread throws.
    EXPECT_EQ(e.resumed, 2);
    EXPECT_EQ(e.aborted, 1);
}

TEST(Progress, RetryQuestions) {
    Progress p;
    int asked = 0;
    bool answer = false;
    // The answer goes back through the pointer. The slot runs directly inside the emit, so it is
    // in place when onException() goes on.
    QObject::connect(&p, &Progress::retryRequested, [&](const std::exception*, bool* result) {
        ++asked;
        *result = answer;
    });
    // onException() works on the exception being handled, so it has to be called from inside a
    // catch block. The auto parameter keeps the concrete type of what is thrown.
    auto failWith = [&](auto exception) {
        try {
            throw exception;
        } catch (...) {
            p.onException();
        }
    };
    // An abort and a permanent error are thrown on without a question, so asked stays 0. A
    // runtime_error is asked about and thrown on when the answer is no.
    EXPECT_THROW(failWith(aborted()), aborted);
    EXPECT_THROW(failWith(permanent_error("permanent")), permanent_error);
    EXPECT_EQ(asked, 0);
    EXPECT_THROW(failWith(std::runtime_error("flaky")), std::runtime_error);
    EXPECT_EQ(asked, 1);
    answer = true;
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(failWith(std::runtime_error("flaky")));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: flaky\n");
    // An int is no std::exception, so it is thrown on unasked although the answer is now yes;
    // asked stays at the 2 from the two flaky errors.
    EXPECT_THROW(failWith(42), int);
    EXPECT_EQ(asked, 2);
    // With no exception being handled the call simply returns.
    EXPECT_NO_THROW(p.onException());
}

TEST(ProgressWorker, SynchronousRunsKeepResultDurationAndError) {
    int started = 0;
    int finished = 0;
    BodyWorker failing([](ProgressWorker&) { throw std::runtime_error("body failed"); });
    QObject::connect(&failing, &ProgressWorker::started, [&] { ++started; });
    QObject::connect(&failing, &ProgressWorker::finished, [&] { ++finished; });
    // The body's exception does not leave run(). It is kept in error(), and finished is still
    // emitted.
    failing.run();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(failing.result());
    EXPECT_TRUE(failing.isFinished());
    EXPECT_FALSE(failing.isRunning());
    EXPECT_THROW(failing.error().rethrowIfFailed(), std::runtime_error);

    // Run again while running: nothing happens, not even a second start.
    int reentrantStarts = 0;
    BodyWorker reentrant([](ProgressWorker& self) {
        self.run();
        self.setResult(true);
    });
    QObject::connect(&reentrant, &ProgressWorker::started, [&] { ++reentrantStarts; });
    reentrant.run();
    EXPECT_EQ(reentrantStarts, 1);
    EXPECT_TRUE(reentrant.result());
    EXPECT_GE(reentrant.duration(), 0.0);

    // Without a function the run ends with a false result but no error, so a false result alone
    // does not mean that something was thrown.
    RunnableProgressWorker empty;
    empty.run();
    EXPECT_FALSE(empty.result());
    EXPECT_FALSE(empty.error().failed());

    RunnableProgressWorker predicate;
    predicate.setFunction([](const ProgressCallback&) { return false; });
    predicate.run();
    EXPECT_FALSE(predicate.result());
    // A function that returns nothing counts as successful once it ends without throwing, which
    // also replaces the false result of the previous run.
    predicate.setFunction([](const ProgressCallback&) {});
    predicate.run();
    EXPECT_TRUE(predicate.result());
}

TEST(ProgressWorker, AsynchronousRunCarriesTheGeoidContextAndEndsCleanly) {
    ScopedCoreApplication application;
    const auto context = std::make_shared<CoordinateOperationContext>();
    const GeoidContextPtr previous = setGeoidContext(context);
    GeoidContextPtr seen;
    std::thread::id bodyThread;
    {
        RunnableProgressWorker worker;
        // The context was current while the worker was built and is put back before the run. That
        // the body still sees it shows the worker takes it at construction, not at runAsync().
        setGeoidContext(previous);
        worker.setFunction([&](const ProgressCallback& progress) {
            seen = getGeoidContext();
            bodyThread = std::this_thread::get_id();
            progress.progress(50.0);
        });
        worker.runAsync();
        worker.wait();
        EXPECT_TRUE(worker.result());
        EXPECT_EQ(seen, context);
        EXPECT_NE(bodyThread, std::this_thread::get_id());
        // Once the thread object is gone the worker reads neither running nor finished.
        QCoreApplication::processEvents();
        // Without a running event loop processEvents() leaves deferred deletions in the queue, so
        // they are sent explicitly. The order matters: the events handled first may be what posts
        // the deletion.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_FALSE(worker.isRunning());
        EXPECT_FALSE(worker.isFinished());
        // Waiting with no thread left must return at once.
        worker.wait();
    }

    // A worker destroyed while its thread runs waits for the body.
    std::atomic<bool> done{false};
    {
        RunnableProgressWorker worker;
        worker.setFunction([&](const ProgressCallback&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            done = true;
        });
        // The scope ends right after the start, most likely while the body still sleeps. The body
        // writes to done by reference, so done is declared outside the scope and outlives the
        // worker.
        worker.runAsync();
    }
    EXPECT_TRUE(done.load());
}
