/*
 * Runs network jobs through runJob against a real project saved in a temporary storage root. A
 * probe task that splits into stages shows how follow-up work is recorded on the job instead of
 * being run at once, and how a stage then runs as a job of its own. The other tests check which
 * code and message each failure leaves on the job, that paths beyond the root and script code are
 * refused, and that credentials do not reach the output. Results are read by opening the project
 * again, so they show what was saved.
 */
#include <gtest/gtest.h>

#include <regex>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "network/dispatch_client.h"
#include "network/job_params.h"
#include "support/test_support.h"
#include "task_test_support.h"
#include "tasks/framework/job_runner.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_registry.h"

namespace {

const ProgressCallback silent;

// A chunk-level task that queues a per-frame stage and a merge stage, as the split tasks do.
class StagedParams final : public AbstractTaskParams {
public:
    std::string name() const override { return "StagedProbe"; }
    // Only stage 1 works on frames; the undivided job (0) and the merge stage (2) take a chunk.
    // The kind of target a job must carry therefore depends on the stage already decoded.
    TaskTarget target() const override { return subtask == 1 ? TaskTarget::Frame : TaskTarget::Chunk; }
    const SubtaskTableEntry* subtaskTable() const override {
        // Static because the caller gets a bare pointer that has to outlive this call. The entry
        // with a null name ends the table.
        static const SubtaskTableEntry table[] = {{1, "perFrame"}, {2, "merge"}, {0, nullptr}};
        return table;
    }
    void serializeParams(ParamMap& map, const ParamCodecOptions& options) override {
        // A fresh instance supplies the defaults, so the default given to the codec cannot drift
        // from the member initialisers.
        const StagedParams d;
        ParamCodec c(map, options);
        c.param("failure", failure, d.failure, "What goes wrong.");
        c.param("note", note, d.note, "A note.");
        c.subtask(*this, subtask);
    }
    // Selects what StagedTask::fail throws; any other value, such as the default empty one, lets
    // the task run.
    std::string failure;  // "abort", "permanent", "empty"
    std::string note;
    std::int32_t subtask = 0;
};

class StagedTask final : public AbstractTask {
public:
    const StagedParams& params() const override { return params_; }
    StagedParams& params() override { return params_; }

    void process(const std::shared_ptr<Chunk>& chunk, const ProgressCallback& progress) override {
        // Failing comes first, so a failed run counts nothing, queues no stage and leaves the
        // chunk unchanged.
        fail(progress);
        ++localRuns;
        if (params_.subtask == 0) {
            // Each stage is a copy of this task that differs only in its subtask number, so it
            // carries the job's other parameters along. Both copies are made before either stage
            // is queued.
            auto perFrame = std::make_shared<StagedTask>(*this);
            perFrame->params_.subtask = 1;
            auto merge = std::make_shared<StagedTask>(*this);
            merge->params_.subtask = 2;
            // This form takes the objects to work on and gives one target per frame. The form
            // below takes a number of work items instead. The last argument of both comes back as
            // the record's duration_ratio.
            addSubtask(perFrame, chunk->frames(), 100);
            addSubtask(merge, 1, 0);
        }
        chunk->setLabel("processed");
    }
    void process(const std::shared_ptr<Frame>& frame, const ProgressCallback& progress) override {
        fail(progress);
        ++localRuns;
        // The metadata is changed in a copy and has to be set back on the frame to take effect.
        MetaData meta = frame->meta();
        meta.setValue("Probe/note", params_.note);
        frame->setMeta(meta);
    }

    // Static because runJob makes its own task objects, which the tests never see. The count
    // survives from one test to the next, so a test that reads it must reset it first.
    static inline int localRuns = 0;

private:
    // Three ways to fail that runJob has to tell apart: a user abort, a permanent error whose text
    // is kept, and an exception with an empty text, for which runJob supplies a message.
    void fail(const ProgressCallback&) const {
        if (params_.failure == "abort") throw aborted();
        if (params_.failure == "permanent") throw permanent_error("No cameras to work with");
        if (params_.failure == "empty") throw std::runtime_error("");
    }
    StagedParams params_;
};

// The worker's storage root with one saved project: a chunk with two frames.
class JobRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        task_test::installJsonCodec();
        registerTasks();
        AbstractTask::registerTask<StagedTask>(true);
        testing_support::runCommand("mkdir -p '" + root.file("projects") + "'");
        auto document = Workspace::create();
        document->setPath(root.file("projects/site.qlx"));
        document->setFilesPath(root.file("projects/site.files/project.zip"));
        auto chunk = document->addChunk();
        // One call is enough for two frames, since the new chunk already has one.
        chunk->addFrame();
        chunkKey = chunk->key();
        for (const auto& frame : chunk->frames()) frameKeys.push_back(frame->key());
        // The lock is held only around the save and given back before any job opens the same
        // project.
        ASSERT_TRUE(document->lock(false));
        document->save(silent);
        document->unlock();
        client.setRootPath(root.path());
    }
    // The registry outlives the fixture, so the probe is taken out again and other tests do not
    // find it.
    void TearDown() override { taskRegistry().erase("StagedProbe"); }

    // Builds a job as a worker would receive it: a project path relative to the root, one work
    // item and a running timer. Tests change single fields afterwards, before the call of runJob.
    std::shared_ptr<network::JobParams> job(const std::string& task, const Json::Value& target,
                                            const Json::Value& params = Json::Value(Json::objectValue)) {
        auto j = std::make_shared<network::JobParams>();
        j->path = "projects/site.qlx";
        j->task_name = task;
        j->task_params = params;
        j->target = target;
        j->workitem_count = 1;
        j->timer.start();
        return j;
    }

    // Loads the project from disk into a new document, so a check fails if the job changed its
    // data only in memory.
    std::shared_ptr<Chunk> reopened() {
        auto document = Workspace::create();
        EXPECT_TRUE(document->openProject(root.file("projects/site.qlx")));
        return document->findChunk(chunkKey);
    }

    testing_support::TempDir root;
    network::DispatchClient client;
    Object::key_t chunkKey = 0;
    std::vector<Object::key_t> frameKeys;
};

// A frame is addressed by the pair of chunk key and frame key, whereas a chunk target is a bare
// number.
Json::Value frameTarget(Object::key_t chunk, Object::key_t frame) {
    Json::Value target(Json::arrayValue);
    target.append(Json::UInt(chunk));
    target.append(Json::UInt(frame));
    return target;
}

}  // namespace

TEST_F(JobRunnerTest, StagesGoBackToTheServerAndRunAsTheirOwnJobs) {
    StagedTask::localRuns = 0;
    Json::Value params(Json::objectValue);
    params["note"] = "first pass";
    auto top = job("StagedProbe", Json::UInt(chunkKey), params);
    top->processing_time = 30;
    // Captures until the end of the test, so the header lines of both jobs collect here and are
    // checked together.
    task_test::CapturedStream out(std::cout);
    ASSERT_TRUE(runJob(&client, top, silent));
    // Had the stages run here as well, the count would be 4: the job itself, two frames and the
    // merge.
    EXPECT_EQ(StagedTask::localRuns, 1);
    EXPECT_EQ(reopened()->label(), "processed");
    ASSERT_EQ(top->tasks.size(), 2u);
    EXPECT_EQ(top->tasks[0].subtask_name, "perFrame");
    EXPECT_EQ(top->tasks[0].targets.size(), 2u);
    EXPECT_DOUBLE_EQ(top->tasks[0].duration_ratio, 100);
    EXPECT_EQ(top->tasks[1].subtask_name, "merge");
    EXPECT_EQ(top->tasks[1].workitem_count, 1u);
    EXPECT_FALSE(top->error);
    EXPECT_FALSE(top->memory_usage.isNone());

    // The first follow-up, as the server hands it to a worker: its stage parameters over the job's.
    auto stage = job("StagedProbe", top->tasks[0].targets[1], params);
    // The stage is chosen by name and its parameters come from the record that the first job left
    // behind.
    stage->subtask_name = top->tasks[0].subtask_name;
    stage->subtask_params = top->tasks[0].subtask_params;
    // The job's own parameters still say "first pass", so the checks below prove that the stage's
    // value wins.
    stage->subtask_params["note"] = "second pass";
    // The index counts from 0, so item 1 of 2 is printed as (2/2).
    stage->workitem_index = 1;
    stage->workitem_count = 2;
    ASSERT_TRUE(runJob(&client, stage, silent));
    // Target 1 belongs to the second frame, because targets follow the order of the chunk's
    // frames.
    EXPECT_EQ(reopened()->frameByKey(frameKeys[1])->meta().value("Probe/note"), "second pass");
    EXPECT_TRUE(stage->tasks.empty());

    // Task name, then optionally a stage with its position, then optionally the parameters after a
    // colon.
    const std::regex header(R"(^StagedProbe(\.[A-Za-z]+ \(\d+/\d+\))?(: .*)?$)");
    const auto printed = task_test::lines(out.text());
    ASSERT_EQ(printed.size(), 2u);
    for (const std::string& line : printed) EXPECT_TRUE(std::regex_match(line, header)) << line;
    EXPECT_EQ(printed[0], "StagedProbe: note = first pass");
    EXPECT_EQ(printed[1], "StagedProbe.perFrame (2/2): note = second pass, subtask = perFrame");
}

TEST_F(JobRunnerTest, FailuresBecomeCodesAndMessages) {
    Json::Value abort(Json::objectValue), permanent(Json::objectValue), empty(Json::objectValue);
    abort["failure"] = "abort";
    permanent["failure"] = "permanent";
    empty["failure"] = "empty";
    Json::Value stray(Json::arrayValue);
    // An array with a single negative number is neither a chunk key nor a pair of keys.
    stray.append(-1);
    auto wrongCase = job("StagedProbe", Json::UInt(chunkKey));
    // Differs from the table's "perFrame" only in its first letter: stage names are matched with
    // regard to case.
    wrongCase->subtask_name = "PerFrame";
    // The rows fail at different points: finding the task, finding its target, decoding the stage,
    // and inside the task. A chunk number given to the frame-level MatchPhotos is an invalid
    // target, while a well-formed pair with an unknown key is a null chunk or frame.
    const struct {
        std::shared_ptr<network::JobParams> job;
        const char* code;
        std::string message;
    } cases[] = {
        {job("NoSuchTask", Json::UInt(chunkKey)), "generic-error", "Can't create task: NoSuchTask"},
        {job("StagedProbe", Json::UInt(chunkKey + 7)), "invalid-operation", "Null chunk"},
        {job("MatchPhotos", frameTarget(chunkKey, 99)), "invalid-operation", "Null frame"},
        {job("MatchPhotos", frameTarget(chunkKey + 7, frameKeys[0])), "invalid-operation", "Null chunk"},
        {job("MatchPhotos", Json::UInt(chunkKey)), "invalid-operation", "Invalid task target"},
        {job("StagedProbe", stray), "invalid-operation", "Invalid task target"},
        {job("StagedProbe", Json::UInt(chunkKey), abort), "processing-aborted", "Aborted by user"},
        {job("StagedProbe", Json::UInt(chunkKey), permanent), "invalid-operation", "No cameras to work with"},
        {job("StagedProbe", Json::UInt(chunkKey), empty), "generic-error", "Unexpected error"},
        {wrongCase, "generic-error", "Internal error in decoding StagedProbe subtask"},
        {job("BuildDem", Json::UInt(chunkKey)), "generic-error", "Not implemented"},
    };
    for (const auto& c : cases) {
        task_test::CapturedStream out(std::cout);
        // New captures for each case, so that the exact comparison below sees the error line of
        // this job alone.
        task_test::CapturedStream errors(std::cerr);
        EXPECT_FALSE(runJob(&client, c.job, silent)) << c.message;
        ASSERT_TRUE(c.job->error) << c.message;
        EXPECT_EQ(c.job->error->type, c.code) << c.message;
        EXPECT_EQ(c.job->error->message, c.message);
        EXPECT_EQ(c.job->error->worker_id, -1);
        EXPECT_EQ(errors.text(), "Error: " + c.message + "\n");
        EXPECT_TRUE(c.job->tasks.empty());
    }
}

TEST_F(JobRunnerTest, NothingOutsideTheRootOrInlineCodeRuns) {
    testing_support::TempDir elsewhere;
    Json::Value outside(Json::objectValue);
    outside["path"] = elsewhere.file("model.obj");
    Json::Value climbing(Json::objectValue);
    climbing["path"] = "../outside.obj";
    Json::Value script(Json::objectValue);
    script["code"] = "import os; os.system('touch " + elsewhere.file("ran") + "')";
    auto badProject = job("StagedProbe", Json::UInt(chunkKey));
    // Climbs out of the root by name into the other temporary directory. The expected message
    // names the path itself, so the refusal does not depend on a project being there.
    badProject->path = "../" + filesystem::fileName(elsewhere.path()) + "/site.qlx";
    const struct {
        std::shared_ptr<network::JobParams> job;
        std::string message;
    } cases[] = {
        {job("ExportModel", frameTarget(chunkKey, frameKeys[0]), outside),
         "Invalid parameter: path lies outside of the network storage root: " + elsewhere.file("model.obj")},
        {job("ExportModel", frameTarget(chunkKey, frameKeys[0]), climbing),
         "Invalid parameter: path leaves the network storage root: ../outside.obj"},
        {job("RunScript", Json::Value(), script), "Running script code is not allowed on this worker"},
        {badProject, "Invalid project path: " + badProject->path},
    };
    for (const auto& c : cases) {
        task_test::CapturedStream out(std::cout);
        task_test::CapturedStream errors(std::cerr);
        EXPECT_FALSE(runJob(&client, c.job, silent));
        ASSERT_TRUE(c.job->error);
        EXPECT_EQ(c.job->error->type, "invalid-operation") << c.message;
        EXPECT_EQ(c.job->error->message, c.message);
        EXPECT_TRUE(out.text().empty()) << "nothing starts: " << out.text();
    }
    // The refused script would have created this marker with its touch command.
    EXPECT_FALSE(testing_support::pathExists(elsewhere.file("ran")));

    // A worker started to allow scripts passes the code on (the script task itself is not here yet).
    client.setAllowScripts(true);
    auto allowed = job("RunScript", Json::Value(), script);
    task_test::CapturedStream errors(std::cerr);
    EXPECT_FALSE(runJob(&client, allowed, silent));
    // Getting as far as the task's own error, and not the refusal above, shows that the setting
    // let the code through.
    EXPECT_EQ(allowed->error->message, "Not implemented");
}

TEST_F(JobRunnerTest, CredentialsStayOutOfEveryText) {
    Json::Value params(Json::objectValue);
    params["title"] = "Quarry";
    params["password"] = "pa55-word";
    params["token"] = "tok-4711";
    params["username"] = "surveyor";
    auto publish = job("PublishData", frameTarget(chunkKey, frameKeys[0]), params);
    task_test::CapturedStream out(std::cout);
    task_test::CapturedStream errors(std::cerr);
    EXPECT_FALSE(runJob(&client, publish, silent));
    // Joins the three places a secret could show up: the header, the error line and the message
    // kept on the job. The job must have failed, or there is no error to read.
    const std::string printed = out.text() + errors.text() + publish->error->message;
    // The harmless title must appear; otherwise an empty header would let the search for secrets
    // pass without proving anything.
    EXPECT_NE(out.text().find("title = Quarry"), std::string::npos) << out.text();
    for (const char* secret : {"pa55-word", "tok-4711", "surveyor"})
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
}
