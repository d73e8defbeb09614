/*
 * Exercises how tasks are run: retries, frame loops, queued stages, progress ranges and the
 * assertion message. ProbeTask stands in for a real task, with its level and cleanup flag held in
 * ProbeParams and its work passed in as a function that may throw, report progress or queue stages
 * through addSubtask. Each process overload records the call before starting the work, so the
 * tests can read afterwards what was reached, even when the work threw. RetryingProgress plays the
 * caller who decides whether a failed run is tried again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/exceptions.h"
#include "crs/coordinate_operation_context.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "task_test_support.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/param_codec.h"

namespace {

// A task whose level, stage flag and work are set by the test.
class ProbeParams final : public AbstractTaskParams {
public:
    std::string name() const override { return "Probe"; }
    TaskTarget target() const override { return level; }
    // When true, the task still runs as a stage after an earlier stage has failed.
    bool runOnAbort() const override { return cleanup; }

    TaskTarget level = TaskTarget::Chunk;
    bool cleanup = false;
};

// The work receives the task as an argument, so it can call addSubtask or workitemIndex without
// capturing a shared_ptr to its own task, which would be an ownership cycle. The records are
// public for the tests to read.
class ProbeTask final : public AbstractTask {
public:
    const ProbeParams& params() const override { return params_; }
    ProbeParams& params() override { return params_; }

    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        // Counted before the work runs, so attempts that throw are included; the retry test
        // depends on this.
        ++calls;
        lastChunk = chunk;
        // Taken during the run because the context is gone again once applyToChunk returns.
        lastContext = getGeoidContext();
        // Tests may pass nullptr as work; calling an empty std::function would throw
        // std::bad_function_call.
        if (work) work(*this, progress);
    }
    void process(const std::shared_ptr<Workspace>&, const ProgressCallback& progress) override {
        ++calls;
        if (work) work(*this, progress);
    }
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override {
        ++calls;
        // Stored before the work runs, so the work can read frames.back() as the frame it is being
        // run for.
        frames.push_back(frame);
        if (work) work(*this, progress);
    }

    static std::shared_ptr<ProbeTask> make(TaskTarget level,
                                           std::function<void(ProbeTask&, const ProgressCallback&)> work,
                                           bool cleanup = false) {
        auto task = std::make_shared<ProbeTask>();
        task->params_.level = level;
        task->params_.cleanup = cleanup;
        task->work = std::move(work);
        return task;
    }

    std::function<void(ProbeTask&, const ProgressCallback&)> work;
    int calls = 0;
    std::shared_ptr<Chunk> lastChunk;
    GeoidContextPtr lastContext;
    std::vector<std::shared_ptr<Frame>> frames;

private:
    ProbeParams params_;
};

// Asks for another try a given number of times (-1: always), then gives up.
class RetryingProgress : public ProgressCallback {
public:
    explicit RetryingProgress(int retries) : retries_(retries) {}
    // Returning asks for another try, and rethrowing gives up. The bare throw needs an exception
    // in flight, so this may only be called from within a handler. With 2 retries the first two
    // failures count down to 0 and the third is rethrown, which makes three calls.
    void onException() const override {
        if (retries_ == 0) throw;
        if (retries_ > 0) --retries_;
    }

private:
    // Mutable because the callback is handed on as const, yet has to count down.
    mutable int retries_;
};

// A new chunk already has one frame, so the loop starts at 1: asking for 3 adds two.
std::shared_ptr<Chunk> chunkWithFrames(const std::shared_ptr<Workspace>& document, int frames) {
    auto chunk = document->addChunk();
    for (int i = 1; i < frames; ++i) chunk->addFrame();
    return chunk;
}

}  // namespace

TEST(TaskRunner, RetriesAreTheCallbacksToDecideAndAreBounded) {
    // With -1 the callback never gives up, so the runner's own limit ends the loop after the first
    // try plus kMaxRetries.
    for (const auto& [retries, calls] : {std::pair{2, 3}, {-1, 1 + AbstractTask::kMaxRetries}, {0, 1}}) {
        auto task = ProbeTask::make(TaskTarget::Chunk,
                                    [](ProbeTask&, const ProgressCallback&) { throw std::runtime_error("flaky"); });
        RetryingProgress progress(retries);
        EXPECT_THROW(task->applyToChunk(nullptr, progress), std::runtime_error);
        EXPECT_EQ(task->calls, calls) << retries;
    }
    // A chunk-level task reaches its work with a missing chunk, under a context of its own.
    auto task = ProbeTask::make(TaskTarget::Chunk, nullptr);
    task->applyToChunk(nullptr, ProgressCallback());
    EXPECT_EQ(task->calls, 1);
    EXPECT_FALSE(task->lastChunk);
    EXPECT_TRUE(task->lastContext);
    EXPECT_FALSE(getGeoidContext());

    auto perFrame = ProbeTask::make(TaskTarget::Frame, nullptr);
    // A frame-level task has to get its frames from the chunk, so a missing chunk fails before any
    // work is reached.
    EXPECT_THROW(perFrame->applyToChunk(nullptr, ProgressCallback()), null_chunk);
    EXPECT_EQ(perFrame->calls, 0);
}

// Frames 0 and 2 fail while frame 1 succeeds. All three are still visited once, each failure is
// printed, and the exception that leaves applyToChunk is the last one, from frame 2.
TEST(TaskRunner, FramesFailOneByOne) {
    auto document = Workspace::create();
    auto chunk = chunkWithFrames(document, 3);
    const auto frames = chunk->frames();
    auto task = ProbeTask::make(TaskTarget::Frame, [&](ProbeTask& self, const ProgressCallback&) {
        const auto frame = self.frames.back();
        if (frame != frames[1]) throw std::runtime_error("bad frame " + std::to_string(frame->key()));
    });
    task_test::ProgressRecorder progress;
    task_test::CapturedStream errors(std::cerr);
    try {
        task->applyToChunk(chunk, progress);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "bad frame " + std::to_string(frames[2]->key()));
    }
    EXPECT_EQ(task->frames, frames);
    const auto printed = task_test::lines(errors.text());
    ASSERT_EQ(printed.size(), 2u);
    for (const std::string& line : printed) EXPECT_EQ(line.rfind("Error: bad frame ", 0), 0u) << line;
    ASSERT_FALSE(progress.values.empty());
    // Progress reaches its end although two of the three frames failed.
    EXPECT_DOUBLE_EQ(progress.values.back(), 100);

    // A single frame's failure is only rethrown.
    auto single = Workspace::create();
    auto one = chunkWithFrames(single, 1);
    // Placed on top of the capture above. Destruction in reverse order first puts back that
    // capture's buffer and then the stream's own.
    task_test::CapturedStream quiet(std::cerr);
    EXPECT_THROW(task->applyToChunk(one, ProgressCallback()), std::runtime_error);
    EXPECT_TRUE(quiet.text().empty());
    // Running over frames is refused for a task whose level is the chunk.
    EXPECT_THROW(ProbeTask::make(TaskTarget::Chunk, nullptr)->applyToFrames(one, one->frameKeys(), ProgressCallback()),
                 std::runtime_error);
}

TEST(TaskRunner, StagesShareTheRangeAndStopAfterFailuresUnlessTheyCleanUp) {
    auto document = Workspace::create();
    auto chunk = chunkWithFrames(document, 4);
    std::vector<std::string> runs;
    // Label and fail are captured by value because the work outlives this call, while runs is
    // shared by all stages. Progress is reported before the throw, so a failing item still shows
    // where its share ends.
    const auto stage = [&](const std::string& label, bool fail, bool cleanup) {
        return ProbeTask::make(
            TaskTarget::Chunk,
            [&runs, label, fail](ProbeTask& self, const ProgressCallback& progress) {
                runs.push_back(label + std::to_string(self.workitemIndex()) + "/" +
                               std::to_string(self.workitemCount()));
                progress.progress(100);
                if (fail && self.workitemIndex() == 1) throw std::runtime_error(label + " failed");
            },
            cleanup);
    };
    auto perFrame = ProbeTask::make(TaskTarget::Frame, [&](ProbeTask& self, const ProgressCallback&) {
        runs.push_back("f" + std::to_string(self.workitemIndex()) + "/" + std::to_string(self.workitemCount()));
    });
    auto a = stage("a", false, false), b = stage("b", true, false), c = stage("c", false, false),
         d = stage("d", false, true);
    auto parent = ProbeTask::make(TaskTarget::Chunk, [&](ProbeTask& self, const ProgressCallback&) {
        // The queued weights add up to 20 + 30 + 10 + 10 + 0 = 70, which leaves 0 to 30 for the
        // parent's own work. Stage a splits its 30 over two items of 15, and b its 10 over three
        // items of 3.33.
        self.addSubtask(perFrame, chunk->frames(), 20);
        self.addSubtask(a, 2, 30);
        self.addSubtask(b, 3, 10);
        self.addSubtask(c, 1, 10);
        self.addSubtask(d, 1, 0);
        self.addSubtask(a, 0, 50);  // nothing to run: not queued
    });
    parent->setElapsed(12.5);
    EXPECT_DOUBLE_EQ(parent->elapsed(), 12.5);
    task_test::ProgressRecorder progress;
    EXPECT_THROW(runTaskOnChunk(*parent, chunk, progress), std::runtime_error);
    // b throws in its second item, so its third item and the whole of c are missing; d runs
    // because it is marked for cleanup. The exception of b still reaches the caller.
    EXPECT_EQ(runs, (std::vector<std::string>{"f0/4", "f1/4", "f2/4", "f3/4", "a0/2", "a1/2", "b0/3", "b1/3", "d0/1"}));
    EXPECT_EQ(perFrame->frames, chunk->frames());
    // The list can still be read after the failed run and includes c, which never ran.
    EXPECT_EQ(parent->subtasks().size(), 5u);
    // The stages take the top 70 %: the frames 30 to 50, a's two items end at 65 and 80, b's first at 83.33.
    for (double expected : {65.0, 80.0, 80.0 + 10.0 / 3})
        EXPECT_NE(std::find_if(progress.values.begin(), progress.values.end(),
                               [&](double v) { return std::abs(v - expected) < 1e-9; }),
                  progress.values.end())
            << expected;
    // The stages counted the parent's run on: its timer went on from the carried 12.5 seconds.
    EXPECT_GE(d->elapsed(), 12.5);

    // Weights above 100 in all never carry progress past its end.
    task_test::ProgressRecorder capped;
    auto heavy = ProbeTask::make(TaskTarget::Chunk, [&](ProbeTask& self, const ProgressCallback&) {
        // 80 and 80 ask for 160 of the 100 available, so the shares have to be limited.
        self.addSubtask(stage("x", false, false), 1, 80);
        self.addSubtask(stage("y", false, false), 1, 80);
    });
    runTaskOnChunk(*heavy, chunk, capped);
    EXPECT_LE(*std::max_element(capped.values.begin(), capped.values.end()), 100.0);
}

TEST(TaskRunner, StagesQueuedByStagesRunInsideTheirItem) {
    std::vector<std::string> runs;
    auto inner =
        ProbeTask::make(TaskTarget::Document, [&](ProbeTask&, const ProgressCallback&) { runs.push_back("inner"); });
    auto middle = ProbeTask::make(TaskTarget::Document, [&](ProbeTask& self, const ProgressCallback&) {
        runs.push_back("middle");
        self.addSubtask(inner, 1, 100);
    });
    auto last =
        ProbeTask::make(TaskTarget::Document, [&](ProbeTask&, const ProgressCallback&) { runs.push_back("last"); });
    auto top = ProbeTask::make(TaskTarget::Document, [&](ProbeTask& self, const ProgressCallback&) {
        self.addSubtask(middle, 1, 50);
        self.addSubtask(last, 1, 50);
    });
    // A copy of a task with queued stages carries none of them once queued.
    auto copy = std::make_shared<ProbeTask>(*top);
    copy->addSubtask(inner, 1, 0);
    EXPECT_EQ(copy->subtasks().size(), 1u);
    // The copy has the same work as top, yet the run below shows one round of stages only: what
    // was queued before a run starts is not carried into it.
    top->addSubtask(copy, 1, 0);
    EXPECT_TRUE(copy->subtasks().empty());

    top->applyToDocument(Workspace::create(), ProgressCallback());
    // inner comes before last, so stages queued by middle are finished before the next stage of
    // top begins.
    EXPECT_EQ(runs, (std::vector<std::string>{"middle", "inner", "last"}));
}

// The code keeps its sign, a negative line number is shown as 0, and the operands are printed as
// unsigned 64-bit numbers, so ~0 becomes 18446744073709551615. The subject of the exception is the
// code alone, as text.
TEST(TaskRunner, ComparisonAssertionNamesTheCheck) {
    const struct {
        std::int64_t code;
        int line;
        std::uint64_t lhs, rhs;
        const char* message;
        const char* subject;
    } cases[] = {
        {49327349874LL, 247, 3, 2, "Assertion \"49327349874 3 2\" failed at line 247", "49327349874"},
        {7, -5, 0, ~std::uint64_t(0), "Assertion \"7 0 18446744073709551615\" failed at line 0", "7"},
        {-12, 9, 1, 1, "Assertion \"-12 1 1\" failed at line 9", "-12"},
    };
    for (const auto& c : cases) {
        try {
            throwAssertionError(c.code, c.line, c.lhs, c.rhs);
        } catch (const assertion_error& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.subject, c.subject);
        }
    }
}
