/*
 * Drives a probe member of the point cloud task family through a local run, a lone clean-up stage,
 * an unsaved document and a chain of network jobs, and checks which folders and containers are
 * left. The probe's work is one small container per cloud with the cloud key in its metadata, so a
 * result can be told from its source. savedSite builds the project on disk that three of the tests
 * start from, and those tests compare the path each cloud ends up with against folders next to the
 * frame. The JSON codec is installed once before the first test, and the network test depends on
 * it for its job parameters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_writer.h"
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/point_cloud.h"
#include "document/workspace.h"
#include "network/dispatch_client.h"
#include "network/job_params.h"
#include "support/test_support.h"
#include "task_test_support.h"
#include "tasks/framework/abstract_point_cloud_task.h"
#include "tasks/framework/job_runner.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_registry.h"

using testing_support::pathExists;

namespace {

const ProgressCallback silent;

// A point cloud container whose document carries `label` in its metadata.
void writeCloudContainer(const std::string& path, const std::string& label) {
    ZipWriter writer;
    writer.open(path);
    writer.addFile("doc.xml",
                   "<dense_cloud version=\"1.2.0\"><meta><property name=\"Info/probe\" value=\"" + label +
                       "\"/></meta></dense_cloud>",
                   true);
    writer.close();
}

// A member of the point cloud family whose work writes a container, skips a cloud or fails on one.
class ProbeCloudParams final : public TaskParamsBase<ProbeCloudParams> {
public:
    static constexpr const char* kName = "ProbeCloud";
    // The numbers in the three masks are stages of kSubtasks, with 0 for the start. The start and
    // finalizeFrames take a chunk, cleanupPointClouds also runs after an abort, and processFrame
    // and processPointCloud let the run go on after an error.
    static constexpr std::uint64_t kChunkStages = stageMask({0, 2});
    static constexpr std::uint64_t kRunOnAbortStages = stageMask({5});
    static constexpr std::uint64_t kContinueOnErrorStages = stageMask({1, 3});
    // The {0, nullptr} entry ends the table, so a new stage has to go before it.
    static constexpr SubtaskTableEntry kSubtasks[] = {{1, "processFrame"},       {2, "finalizeFrames"},
                                                      {3, "processPointCloud"},  {4, "finalizePointClouds"},
                                                      {5, "cleanupPointClouds"}, {0, nullptr}};
    // The freshly constructed `d` supplies the default of each parameter, so the initial values of
    // the members are the only place where defaults are written down. Parameters with a null
    // description stay out of the description export.
    void serializeParams(ParamMap& map, const ParamCodecOptions& options) override {
        const ProbeCloudParams d;
        ParamCodec c(map, options);
        c.param("skip", skip, d.skip, "A point cloud left as it is.");
        c.param("fail", fail, d.fail, "A point cloud whose work fails.");
        c.param("point_cloud", point_cloud, d.point_cloud, "Point cloud key to process.");
        c.param("point_clouds", point_clouds, d.point_clouds, "List of point clouds to process.");
        c.param("replace_asset", replace_asset, d.replace_asset, "Replace source point cloud with processed one.");
        c.param("frames", frames, d.frames, "List of frames to process.");
        c.path("data_folder", data_folder, d.data_folder, nullptr);
        c.paths("data_folders", data_folders, d.data_folders, nullptr);
        c.param("source_point_cloud", source_point_cloud, d.source_point_cloud, nullptr);
        c.param("target_point_cloud", target_point_cloud, d.target_point_cloud, nullptr);
        c.param("target_point_clouds", target_point_clouds, d.target_point_clouds, nullptr);
        c.subtask(*this, subtask);
    }

    // Cloud keys in these tests start at 0, so -1 matches no cloud and both switches are off.
    std::int32_t skip = -1;
    std::int32_t fail = -1;
    std::uint32_t point_cloud = 0xFFFFFFFFu;
    ParamKeySet point_clouds;
    bool replace_asset = true;
    ParamKeySet frames;
    std::string data_folder;
    std::vector<std::string> data_folders;
    std::uint32_t source_point_cloud = 0xFFFFFFFFu;
    std::uint32_t target_point_cloud = 0xFFFFFFFFu;
    ParamKeyMap target_point_clouds;
    std::int32_t subtask = 0;
};

class ProbeCloudTask final : public AbstractPointCloudTask<ProbeCloudTask, ProbeCloudParams> {
public:
    // Expects source_point_cloud and data_folder to be filled in for the cloud at hand. An unset
    // source key of 0xFFFFFFFF turns into -1 in the cast, which equals the default of `fail`, so
    // the stage throws instead of writing a container for no cloud.
    void processPointCloud(const std::shared_ptr<Frame>&, const ProgressCallback&) override {
        const auto key = static_cast<std::int32_t>(params_.source_point_cloud);
        if (key == params_.fail) throw std::runtime_error("cloud " + std::to_string(key) + " failed");
        // A skipped cloud writes nothing and raises no error; its working folder simply stays
        // without a container, which is the case the tests expect the clean-up to remove.
        if (key != params_.skip)
            writeCloudContainer(params_.data_folder + "/dense_cloud.zip", "cloud " + std::to_string(key));
    }
};

// A saved project "site" below `root` whose frame holds three point clouds with containers of their own.
std::shared_ptr<Workspace> savedSite(const std::string& root) {
    testing_support::runCommand("mkdir -p '" + root + "'");
    auto document = Workspace::create();
    // Paths and lock are set up before the first save, and the folder of the frame is only asked
    // for after it.
    document->setPath(root + "/site.qlx");
    document->setFilesPath(root + "/site.files/project.zip");
    auto chunk = document->addChunk();
    // The clouds get the keys 0, 1 and 2, which the tests use as literals.
    for (int i = 0; i < 3; ++i) chunk->addPointCloud();
    EXPECT_TRUE(document->lock(false));
    document->save(silent);
    const auto frame = chunk->frames()[0];
    const std::string folder = filesystem::parentPath(frame->path());
    // Each cloud gets its own folder, scan0 to scan2, so that it shows afterwards which source
    // containers were dropped and which stayed.
    for (const auto key : chunk->assetBaseKeys(object_type::PointCloud, 0)) {
        const std::string scan = folder + "/scan" + std::to_string(key);
        filesystem::createDirectories(scan);
        // The label "source" differs from the "cloud N" label of the probe, so a container that
        // was never processed can be recognised by its metadata.
        writeCloudContainer(scan + "/dense_cloud.zip", "source");
        frame->setPointCloudByKey(key, std::make_shared<PointCloud>(scan + "/dense_cloud.zip"));
    }
    // The second save stores the container paths in the project; without it a reader of the file
    // would not see the clouds set after the first save. The document is returned still locked.
    document->save(silent);
    return document;
}

std::string frameFolderOf(const std::shared_ptr<Workspace>& document) {
    return filesystem::parentPath(document->chunks()[0]->frames()[0]->path());
}

// GoogleTest runs SetUp once before the first test and takes ownership of the object, so nothing
// here may delete it. The constant exists only to make the registration happen during static
// initialization.
struct Registered : ::testing::Environment {
    void SetUp() override { task_test::installJsonCodec(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Registered);

}  // namespace

TEST(PointCloudTask, LocalRunWorksInFoldersBesideTheFrameAndKeepsOnlyResults) {
    testing_support::TempDir dir;
    auto document = savedSite(dir.path());
    auto chunk = document->chunks()[0];
    const std::string folder = frameFolderOf(document);

    ProbeCloudTask task;
    EXPECT_TRUE(task.isApplicableToChunk(chunk));
    task.params().skip = 2;
    // Runs the stages from start to clean-up in this process. The clouds are given dense_cloud,
    // dense_cloud.1 and dense_cloud.2, and the last one is removed because cloud 2 wrote no
    // container into it.
    task.applyToChunk(chunk, silent);
    // Clouds 0 and 1 now live in the folders they were made in; the folder of the skipped cloud is gone.
    const auto frame = chunk->frames()[0];
    EXPECT_EQ(frame->pointCloudByKey(0)->path(), folder + "/dense_cloud/dense_cloud.zip");
    EXPECT_EQ(frame->pointCloudByKey(1)->path(), folder + "/dense_cloud.1/dense_cloud.zip");
    EXPECT_EQ(frame->pointCloudByKey(2)->path(), folder + "/scan2/dense_cloud.zip");
    EXPECT_FALSE(pathExists(folder + "/dense_cloud.2"));

    // A second run takes the next free names, the freed one again among them; a failing cloud stops its
    // frame's later stages but not the clean-up.
    task.params().skip = -1;
    // dense_cloud and dense_cloud.1 now hold live clouds, so the three clouds of this run work in
    // the folders numbered 2 to 4.
    task.params().fail = 1;
    EXPECT_THROW(task.applyToChunk(chunk, silent), std::runtime_error);
    for (const char* name : {"dense_cloud.2", "dense_cloud.3", "dense_cloud.4"})
        EXPECT_FALSE(pathExists(folder + "/" + name)) << name;
    // Cloud 0 does not fail itself, but its new result is dropped with the working folder because
    // the failure of cloud 1 keeps the finalizing stage from running. The frame must still point
    // at the container of the first run.
    EXPECT_EQ(frame->pointCloudByKey(0)->path(), folder + "/dense_cloud/dense_cloud.zip");
    EXPECT_TRUE(pathExists(folder + "/dense_cloud/dense_cloud.zip"));
}

TEST(PointCloudTask, CleanUpLeavesForeignFoldersAlone) {
    testing_support::TempDir dir;
    auto document = savedSite(dir.path());
    auto chunk = document->chunks()[0];
    const std::string folder = frameFolderOf(document);
    testing_support::TempDir outside;
    filesystem::createDirectories(folder + "/important");
    testing_support::writeFileBytes(folder + "/important/keep.txt", "keep");

    // Cloud 2 lives in a folder named like a working folder.
    filesystem::createDirectories(folder + "/dense_cloud.7");
    writeCloudContainer(folder + "/dense_cloud.7/dense_cloud.zip", "moved");
    chunk->frames()[0]->setPointCloudByKey(2, std::make_shared<PointCloud>(folder + "/dense_cloud.7/dense_cloud.zip"));

    // A clean-up stage whose folder list names a folder of the user's, another cloud's container folder and a
    // folder outside the project.
    ProbeCloudTask cleanup;
    // Sets the stage by number and calls it alone, so the folder list is what the test wrote and
    // not what an earlier stage worked out.
    cleanup.params().subtask = 5;
    cleanup.params().data_folders = {folder + "/important", folder + "/dense_cloud.7", outside.path()};
    // Captures the error stream because a refused folder is reported there and does not make the
    // stage throw.
    task_test::CapturedStream errors(std::cerr);
    cleanup.applyToFrame(chunk->frames()[0], silent);
    EXPECT_TRUE(pathExists(folder + "/important/keep.txt"));
    EXPECT_TRUE(pathExists(folder + "/dense_cloud.7/dense_cloud.zip"));
    EXPECT_TRUE(pathExists(outside.path()));
    // One line for each of the three folders, so none is passed over silently.
    EXPECT_EQ(task_test::lines(errors.text()).size(), 3u);

    // Two folders now face the three clouds of the frame. This is the only change since the call
    // that succeeded, and it makes the stage throw before it looks like a normal clean-up.
    cleanup.params().data_folders.pop_back();
    EXPECT_THROW(cleanup.applyToFrame(chunk->frames()[0], silent), assertion_error);
    // Stage 4 is not in kChunkStages, and running it on a chunk throws.
    cleanup.params().subtask = 4;
    EXPECT_THROW(cleanup.process(chunk, silent), std::runtime_error);
}

TEST(PointCloudTask, UnsavedFramesWorkInTemporaryFoldersAndGetNewEntries) {
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    const auto source = chunk->addPointCloud();
    const auto scan = chunk->addPointCloud();
    // Only one of the two clouds is a laser scan, so the checks at the end can tell whether the
    // flag is carried over to the copy.
    scan->setLaserScan(true);
    chunk->frames()[0]->setPointCloudByKey(source->key(), std::make_shared<PointCloud>());
    chunk->frames()[0]->setPointCloudByKey(scan->key(), std::make_shared<PointCloud>());

    ProbeCloudTask task;
    // With replacement off the sources keep their entries and each result needs a new one.
    task.params().replace_asset = false;
    task_test::CapturedStream out(std::cout);
    task.applyToChunk(chunk, silent);
    std::vector<std::string> folders;
    for (const std::string& line : task_test::lines(out.text())) {
        const std::string prefix = "Working in temporary directory ";
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test. It is an ASSERT because the substr below would cut a wrong path out of any other
        // line.
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        folders.push_back(line.substr(prefix.size()));
    }
    ASSERT_EQ(folders.size(), 2u);
    for (const std::string& folder : folders) {
        EXPECT_EQ(filesystem::parentPath(folder), filesystem::tempRoot());
        // The folders are gone once the run returns, although the results made in them are still
        // held by the frame.
        EXPECT_FALSE(pathExists(folder)) << folder;
    }
    // Two new entries hold the results; the scan's copy is no default cloud, the photo cloud's copy is.
    const auto keys = chunk->assetBaseKeys(object_type::PointCloud, 0);
    // Two sources with keys 0 and 1 plus two results with keys 2 and 3. Key 2 is the copy of the
    // photo cloud and key 3 the copy of the scan, in the order of their sources.
    ASSERT_EQ(keys.size(), 4u);
    const auto frame = chunk->frames()[0];
    for (Object::key_t key : keys) EXPECT_TRUE(frame->pointCloudByKey(key)) << key;
    EXPECT_TRUE(chunk->pointCloudBase(3)->isLaserScan());
    EXPECT_EQ(chunk->defaultAssetKey(object_type::PointCloud), 2);
}

TEST(PointCloudTask, StagesRunAsNetworkJobs) {
    testing_support::TempDir root;
    Object::key_t chunkKey = 0;
    {
        // The inner block gives up the lock and the document before the first job starts, because
        // the jobs open the project from disk themselves.
        auto document = savedSite(root.file("projects"));
        chunkKey = document->chunks()[0]->key();
        document->unlock();
    }
    // The jobs name their task by text, so the probe has to be in the registry while they run.
    AbstractTask::registerTask<ProbeCloudTask>(true);
    network::DispatchClient client;
    client.setRootPath(root.path());
    Json::Value params(Json::objectValue);
    params["skip"] = 2;

    // The server's part: every item of a record becomes a job; its follow-ups run on the item's target.
    std::vector<std::string> stages;
    // Plays one record depth first: a job's follow-ups are finished before the next item of the
    // same record starts. The target is passed down, so a follow-up without targets of its own
    // works on the target of the job that issued it.
    std::function<void(const NetworkTask&, const Json::Value&)> run = [&](const NetworkTask& record,
                                                                          const Json::Value& target) {
        // A record with targets makes one job per target; otherwise workitem_count says how many
        // jobs share the inherited target. The top record has no targets and a count of 1, so it
        // becomes a single job on the chunk.
        const std::uint64_t count = record.targets.empty() ? record.workitem_count : record.targets.size();
        for (std::uint64_t i = 0; i < count; ++i) {
            auto job = std::make_shared<network::JobParams>();
            job->path = "projects/site.qlx";
            job->task_name = "ProbeCloud";
            job->task_params = params;
            job->subtask_name = record.subtask_name;
            job->subtask_params = record.subtask_params;
            job->target = record.targets.empty() ? target : record.targets[i];
            job->workitem_index = i;
            job->workitem_count = count;
            task_test::CapturedStream out(std::cout);
            // A failed ASSERT leaves only this call of the lambda, so the test body goes on and
            // still takes the probe out of the registry.
            ASSERT_TRUE(runJob(&client, job, silent)) << job->error->message;
            stages.push_back(record.subtask_name.empty() ? "start" : record.subtask_name);
            for (const NetworkTask& next : job->tasks) run(next, job->target);
        }
    };
    NetworkTask top;
    top.workitem_count = 1;
    run(top, Json::Value(Json::UInt(chunkKey)));
    // The registry outlives the test, so the probe is removed again by name.
    taskRegistry().erase("ProbeCloud");

    // The three clouds, their finalizing and their clean-up all come before finalizeFrames,
    // because everything below processFrame is played first.
    EXPECT_EQ(stages, (std::vector<std::string>{"start", "processFrame", "processPointCloud", "processPointCloud",
                                                "processPointCloud", "finalizePointClouds", "cleanupPointClouds",
                                                "finalizeFrames"}));
    // The jobs changed the project on disk, so the results are read from a newly opened document.
    auto document = Workspace::create();
    ASSERT_TRUE(document->openProject(root.file("projects/site.qlx")));
    const std::string folder = frameFolderOf(document);
    const auto frame = document->chunks()[0]->frames()[0];
    EXPECT_EQ(frame->pointCloudByKey(0)->path(), folder + "/dense_cloud/dense_cloud.zip");
    EXPECT_EQ(frame->pointCloudByKey(1)->path(), folder + "/dense_cloud.1/dense_cloud.zip");
    const auto result = frame->pointCloudByKey(1);
    result->load(silent);
    // The label shows that the container was written by the job for cloud 1 and is not a copy of
    // its source.
    EXPECT_EQ(result->meta().value("Info/probe"), "cloud 1");
    EXPECT_EQ(frame->pointCloudByKey(2)->path(), folder + "/scan2/dense_cloud.zip");
    EXPECT_FALSE(pathExists(folder + "/dense_cloud.2"));
    // The replaced containers went with the save that replaced them.
    EXPECT_FALSE(pathExists(folder + "/scan0"));
}
