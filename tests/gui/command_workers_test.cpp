// Command and batch workers with fake commands and fake project tasks: targets, counts, saving between steps,
// and the jobs that run them (finishing lines, background saving of a failed job).

#include "gui/command_workers.h"
#include "gui/job_manager.h"
#include "gui/project_tasks.h"
#include "shell_test_support.h"

#include "core/exceptions.h"
#include "document/chunk.h"
#include "document/workspace.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <regex>

namespace {

// Checks the command and batch workers by the text lines that fake commands and fake project tasks
// leave in one shared log. The fixture registers the fake tasks, builds a workspace with three
// chunks and gives the same log to the commands a test creates. A test then configures a worker,
// runs it directly or as a job of a JobManager, and takes the log to compare the exact order of
// steps and saves. Commands and tasks keep a reference to the log, so it has to outlive them. The
// log locks a mutex because jobs may write to it from another thread.
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    // Moving the vector out leaves it empty, so the next call returns just what was logged since
    // this one. The tests rely on that to check several runs of one worker separately.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(entries);
    }
};

// Saves only record themselves, with the sub-range the progress had at that moment.
class FakeProjectTasks : public ProjectTasks {
public:
    explicit FakeProjectTasks(Log& log) : log_(log) {}
    void loadProject(const std::shared_ptr<Workspace>&, const ProjectLoadParameters& parameters,
                     const ProgressCallback&) override {
        log_.add("load " + parameters.path);
    }
    void saveProject(const std::shared_ptr<Workspace>&, const ProjectSaveParameters& parameters,
                     const ProgressCallback& progress) override {
        std::string range;
        // The pointer form of the cast yields null for a callback that is not a Progress, and the
        // entry is then logged without a range. The bounds are cut to whole numbers, so a full
        // range reads " 0-100".
        if (auto* p = dynamic_cast<const Progress*>(&progress))
            range = " " + std::to_string(static_cast<int>(p->subrangeMin())) + "-" +
                    std::to_string(static_cast<int>(p->subrangeMax()));
        log_.add("save " + parameters.path + range);
    }

private:
    Log& log_;
};

// A command that logs the entry point it was called through. The word "timed" in an entry
// separates the timed methods from the InContext ones, so the expected logs also fix which of the
// two a worker uses. Chunks whose keys are in failingChunks make it throw.
class FakeCommand : public AbstractCommand {
public:
    FakeCommand(std::string name, int target, Log& log, std::set<int> failingChunks = {})
        : name_(std::move(name)), target_(target), log_(log), failing_(std::move(failingChunks)) {}

    QString title() const override { return QString::fromStdString(name_); }
    int targetKind() const override { return target_; }
    // Answers from the public set of chunk keys below, which a test fills itself. Left empty, it
    // makes every chunk count as unprocessed.
    bool isProcessed(const std::shared_ptr<Chunk>& chunk) const override { return processed.count(chunk->key()) > 0; }

    void executeInContext(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        run("chunk " + std::to_string(chunk->key()), chunk->key(), progress);
    }
    void executeDocumentInContext(const std::shared_ptr<Workspace>& document, const ProgressCallback&) override {
        log_.add(name_ + " document " + document->path());
    }
    void executeTimed(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        run("timed chunk " + std::to_string(chunk->key()), chunk->key(), progress);
    }
    void executeDocumentTimed(const std::shared_ptr<Workspace>& document, const ProgressCallback&) override {
        log_.add(name_ + " timed document " + document->path());
    }

    std::set<int> processed;

private:
    void run(const std::string& what, int key, const ProgressCallback& progress) {
        // The order matters: an aborted run throws here and leaves no entry, while a chunk that is
        // set to fail is logged first and so still shows up as attempted.
        progress.checkAbort();
        log_.add(name_ + " " + what);
        if (failing_.count(key)) throw std::runtime_error(name_ + " failed on chunk " + std::to_string(key));
    }

    std::string name_;
    int target_;
    Log& log_;
    std::set<int> failing_;
};

class CommandWorkersTest : public ::testing::Test {
protected:
    void SetUp() override {
        setProjectTasks(std::make_shared<FakeProjectTasks>(log_));
        document_ = Workspace::create();
        for (int i = 0; i < 3; ++i) chunks_.push_back(document_->addChunk());
    }
    // The fake tasks refer to log_, which dies with the fixture, so they are unregistered before
    // that.
    void TearDown() override { setProjectTasks(nullptr); }

    Log log_;
    std::shared_ptr<Workspace> document_;
    std::vector<std::shared_ptr<Chunk>> chunks_;
};

// Leaves job.chunks as it was constructed; a test that uses ListedChunks has to fill it in
// afterwards.
BatchJob batchJob(std::shared_ptr<AbstractCommand> command, int target) {
    BatchJob job;
    job.command = std::move(command);
    job.target = target;
    return job;
}

std::string key(const std::shared_ptr<Chunk>& chunk) {
    return std::to_string(chunk->key());
}

}  // namespace

// One worker runs three times with the same command while the path, the save option and the chunk
// change in between. The run itself therefore has to look at them each time, not just the setter.
TEST_F(CommandWorkersTest, CommandRunsOnItsChunkOrTheDocumentAndSavesWhenAsked) {
    auto command = std::make_shared<FakeCommand>("Align", AbstractCommand::ChunkTarget, log_);
    CommandProgressWorker worker;
    EXPECT_THROW(worker.setChunkCommand(command, nullptr), null_chunk);
    EXPECT_THROW(worker.setDocumentCommand(command, nullptr), null_document);
    worker.setChunkCommand(command, chunks_[1]);
    EXPECT_EQ(worker.title(), "Align");
    // Only a chunk was handed over, so the worker has to find the document through it.
    EXPECT_EQ(worker.document(), document_);

    // Without a project path the option to save has nothing to save to.
    command->saveProject = true;
    worker.run();
    EXPECT_TRUE(worker.result());
    EXPECT_EQ(log_.take(), (std::vector<std::string>{"Align chunk " + key(chunks_[1])}));

    document_->setPath("/projects/p.qlx");
    // A sub-range left over from earlier must not leak into the run: the save below is expected to
    // see 0-100, where a leftover would be logged as 30-40.
    worker.progress().range(30.0, 40.0);
    worker.run();
    EXPECT_EQ(log_.take(), (std::vector<std::string>{"Align chunk " + key(chunks_[1]), "save /projects/p.qlx 0-100"}));

    // A chunk removed before the run: the command runs on the document.
    document_->removeChunk(chunks_[1]->key());
    // With saving off, the document step has to be the only entry of the next run.
    command->saveProject = false;
    worker.run();
    EXPECT_EQ(log_.take(), (std::vector<std::string>{"Align document /projects/p.qlx"}));

    // A failing command ends the run without a result.
    auto failing =
        std::make_shared<FakeCommand>("Fail", AbstractCommand::ChunkTarget, log_, std::set<int>{chunks_[0]->key()});
    CommandProgressWorker failed;
    failed.setChunkCommand(failing, chunks_[0]);
    // run() does not let the exception out. It is kept in the worker, and error() throws it again
    // on request.
    failed.run();
    EXPECT_FALSE(failed.result());
    EXPECT_THROW(failed.error().rethrowIfFailed(), std::runtime_error);
}

TEST_F(CommandWorkersTest, BatchCountsDoneAndFailedTargetsPerJob) {
    auto list = std::make_shared<BatchJobList>();
    list->jobs.push_back(batchJob(
        std::make_shared<FakeCommand>("First", AbstractCommand::ChunkTarget, log_, std::set<int>{chunks_[1]->key()}),
        BatchJob::AllChunks));
    list->jobs.push_back(
        batchJob(std::make_shared<FakeCommand>("Second", AbstractCommand::ChunkTarget, log_), BatchJob::AllChunks));
    BatchJob none =
        batchJob(std::make_shared<FakeCommand>("None", AbstractCommand::ChunkTarget, log_), BatchJob::ListedChunks);
    // No chunk of the document is meant to have this key, so the job selects nothing although its
    // list is not empty.
    none.chunks = {12345};
    list->jobs.push_back(none);

    BatchProgressWorker worker;
    worker.setDocument(document_);
    worker.setBatchList(list);
    EXPECT_EQ(worker.jobCount(), 3u);
    EXPECT_EQ(worker.jobStatus(1).title, "Second");
    // Each update is kept as job, done, failed, total; the trailing double is dropped. run() is
    // called directly here, so the vector needs no lock.
    std::vector<std::vector<int>> updates;
    QObject::connect(&worker, &BatchProgressWorker::jobUpdated, [&](int job, int done, int failed, int total, double) {
        updates.push_back({job, done, failed, total});
    });
    testing::internal::CaptureStderr();
    worker.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: First failed on chunk " + key(chunks_[1]) + "\n");

    EXPECT_TRUE(worker.result());
    const BatchProgressWorker::JobStatus first = worker.jobStatus(0);
    // First succeeds on chunks 0 and 2 and throws on chunk 1: 2 done, 1 failed, 3 in total. The
    // failure stops neither the remaining chunk nor the next job.
    EXPECT_EQ(std::vector<std::size_t>({first.done, first.failed, first.total}), (std::vector<std::size_t>{2, 1, 3}));
    const BatchProgressWorker::JobStatus second = worker.jobStatus(1);
    EXPECT_EQ(std::vector<std::size_t>({second.done, second.failed, second.total}),
              (std::vector<std::size_t>{3, 0, 3}));
    // A target that selects no chunk: one update with all counts 0, and the job counts as completed.
    EXPECT_EQ(updates.back(), (std::vector<int>{2, 0, 0, 0}));
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](const auto& u) { return u[0] == 2; }), 1);
    // After the run the current index stands one past the last job, equal to jobCount().
    EXPECT_EQ(worker.currentJob(), 3u);
    // Jobs 0 and 1 each announce themselves once and then once for each of their 3 chunks, the
    // empty job 2 just once: 4 + 4 + 1 = 9.
    EXPECT_EQ(updates.size(), 1u + 3u + 1u + 3u + 1u);

    // Out of range: nothing changes and nothing is announced.
    const std::size_t count = updates.size();
    worker.updateJob(7, 1, 1, 2, 0.0);
    EXPECT_EQ(updates.size(), count);
    // An unknown index gives a blank status instead of an exception: null title, zero total.
    EXPECT_TRUE(worker.jobStatus(7).title.isNull());
    EXPECT_EQ(worker.jobStatus(7).total, 0u);
}

TEST_F(CommandWorkersTest, BatchSavesBeforeEveryStepAndOnTheWorkersDocument) {
    document_->setPath("/projects/p.qlx");
    auto list = std::make_shared<BatchJobList>();
    list->save_project = true;
    list->jobs.push_back(batchJob(std::make_shared<FakeCommand>("Report", AbstractCommand::DocumentTarget, log_), 0));
    list->jobs.push_back(batchJob(std::make_shared<FakeCommand>("Script", AbstractCommand::DocumentTarget, log_), 0));
    auto unprocessed = std::make_shared<FakeCommand>("Mesh", AbstractCommand::ChunkTarget, log_);
    // Chunks 0 and 2 count as processed, which leaves chunk 1 as the only target of Mesh.
    unprocessed->processed = {chunks_[0]->key(), chunks_[2]->key()};
    list->jobs.push_back(batchJob(unprocessed, BatchJob::UnprocessedChunks));

    BatchProgressWorker worker;
    worker.setDocument(document_);
    worker.setBatchList(list);
    worker.run();
    EXPECT_TRUE(worker.result());
    const std::string save = "save /projects/p.qlx 0-100";
    // Three steps give four saves: one ahead of each step and a last one that keeps the result of
    // the final step.
    EXPECT_EQ(log_.take(), (std::vector<std::string>{save, "Report timed document /projects/p.qlx", save,
                                                     "Script timed document /projects/p.qlx", save,
                                                     "Mesh timed chunk " + key(chunks_[1]), save}));
}

TEST_F(CommandWorkersTest, JobsOfCommandsAndBatches) {
    ScopedCoreApplication application;
    document_->setPath("/projects/p.qlx");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        JobManager manager;
        auto* batch = new BatchProgressWorker;
        auto list = std::make_shared<BatchJobList>();
        list->jobs.push_back(batchJob(std::make_shared<FakeCommand>("Align", AbstractCommand::ChunkTarget, log_),
                                      BatchJob::ActiveChunk));
        batch->setDocument(document_);
        batch->setBatchList(list);
        // From here to the end of the block this variable hides the helper function batchJob(), so
        // further batch jobs have to be built above this line.
        const auto batchJob = manager.makeJob(batch);
        EXPECT_EQ(batchJob->kind(), Job::BatchKind);
        EXPECT_EQ(batchJob->document(), document_);

        // A background command job that fails still saves the document as the work left it, and unloads it.
        auto* failing = new CommandProgressWorker;
        failing->setChunkCommand(std::make_shared<FakeCommand>("Broken", AbstractCommand::ChunkTarget, log_,
                                                               std::set<int>{chunks_[2]->key()}),
                                 chunks_[2]);
        const auto failingJob = manager.makeJob(failing);
        EXPECT_EQ(failingJob->kind(), Job::CommandKind);
        failingJob->setBackground(true);

        manager.enqueueJob(batchJob);
        manager.enqueueJob(failingJob);
        ASSERT_TRUE(waitFor([&] { return manager.jobCount() == 0; }));
        JobInfo info;
        // The job has left the queue by now, but its record can still be looked up by id.
        ASSERT_TRUE(manager.jobInfo(failingJob->id(), info));
        EXPECT_EQ(info.title, "Broken");
        EXPECT_EQ(info.documentPath, "/projects/p.qlx");
        EXPECT_TRUE(info.failed);
        EXPECT_TRUE(info.background);
    }
    // Read only after the block has destroyed the manager, so that output written up to its end is
    // included.
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // In these lines exit code 1 stands for success and 0 for failure, the reverse of a process
    // status. The middle part of the pattern lets other lines stand between the two.
    EXPECT_TRUE(std::regex_search(out, std::regex("Finished batch processing in [0-9.e+-]+ sec \\(exit code 1\\)\n"
                                                  "(.*\n)*Finished processing in [0-9.e+-]+ sec \\(exit code 0\\)\n")))
        << out;
    // A failure inside a job is prefixed with the document path, where the batch worker run
    // directly wrote "Error: ".
    EXPECT_NE(errors.find("/projects/p.qlx: Broken failed on chunk " + key(chunks_[2]) + "\n"), std::string::npos)
        << errors;
    const std::vector<std::string> entries = log_.take();
    // The batch uses the timed entry point and the command worker the plain one. Neither was asked
    // to save, so the single save comes from the failed background job.
    EXPECT_EQ(entries, (std::vector<std::string>{"Align timed chunk " + key(chunks_[0]),
                                                 "Broken chunk " + key(chunks_[2]), "save /projects/p.qlx 0-100"}));
    // The fixture still holds the workspace, so it exists but has been unloaded.
    EXPECT_FALSE(document_->isLoaded());
}
