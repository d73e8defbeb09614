/*
 * Tests how tasks are turned into the records sent to a network server. One test writes a record
 * as JSON and reads it back in Python, another checks that stage records hold only their
 * differences from the parent job, and a third compares overlap counts with a second
 * implementation of the rule in Python. The helpers jsonText and python connect the two sides:
 * records become one line of JSON, a script checks them, and its printed text is compared.
 */
#include <gtest/gtest.h>

#include <jsoncpp/json/writer.h>

#include <random>

#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "network/network_task.h"
#include "support/test_support.h"
#include "task_test_support.h"
#include "tasks/framework/network_task_records.h"

namespace {

// An empty indentation puts the text on one line without spaces, and JsonCpp sorts object members
// by name, so results can be compared with plain literals.
std::string jsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Runs a check script with Debian's interpreter on a JSON text given as its first argument.
std::string python(const std::string& script, const std::string& json) {
    testing_support::TempDir dir;
    testing_support::writeFileBytes(dir.file("check.py"), script);
    testing_support::writeFileBytes(dir.file("input.json"), json);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " +
                                                    dir.file("check.py") + " " + dir.file("input.json"));
    // A failed assert in the script ends with a nonzero exit code and is reported here; the output
    // is returned either way for the caller to compare.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// Only carries parameters and is never processed here. Its params_ is public so that tests can set
// the stage number directly, and the same class serves as job and as stage.
class StageTask final : public AbstractTask {
public:
    const TaskBuildDemParams& params() const override { return params_; }
    TaskBuildDemParams& params() override { return params_; }
    TaskBuildDemParams params_;
};

}  // namespace

TEST(NetworkTaskRecords, RecordsReadBackWithoutEmptyMembers) {
    task_test::installJsonCodec();
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    chunk->addFrame();
    TaskBuildDemParams params;
    params.resolution = 0.25;
    params.subdivide_task = false;
    NetworkTask record = toNetworkTask(params, chunk->frames());
    EXPECT_EQ(record.title, "Build DEM");
    EXPECT_EQ(record.params_text, "resolution = 0.25, subdivide_task = off");

    // A member without content has to be left out of the JSON, not written as empty. The assert
    // looks at the top level only, so the false subdivide_task inside params is allowed.
    const std::string check = R"(
import json, sys
record = json.load(open(sys.argv[1]))
def empty(v):
    return v in ("", [], {}, 0, False, None)
assert not [k for k, v in record.items() if empty(v)], record
print(record["name"], record["title"], json.dumps(record["targets"]), sorted(record["params"]),
      record.get("workitem_count"), record["continue_on_error"], "run_on_abort" in record)
)";
    // The None at the end means that workitem_count is absent, as the targets already define the
    // work, and the last False that run_on_abort is absent. Each frame appears as a pair of chunk
    // key and frame key.
    const std::string expected = "BuildDem Build DEM [[" + std::to_string(chunk->key()) + ", " +
                                 std::to_string(chunk->frames()[0]->key()) + "], [" + std::to_string(chunk->key()) +
                                 ", " + std::to_string(chunk->frames()[1]->key()) +
                                 "]] ['resolution', 'subdivide_task'] None True False\n";
    EXPECT_EQ(python(check, jsonText(network::taskToJson(record))), expected);

    // An empty list of frames means no work at all, with 0 items, whereas a task given without any
    // list below counts as 1 item.
    const NetworkTask none = toNetworkTask(params, std::vector<std::shared_ptr<Frame>>());
    EXPECT_TRUE(none.targets.empty());
    EXPECT_EQ(none.workitem_count, 0u);
    EXPECT_EQ(toNetworkTask(TaskAlignChunksParams()).workitem_count, 1u);
    EXPECT_EQ(jsonText(toNetworkTask(params, std::vector<std::shared_ptr<Chunk>>{chunk}).targets[0]),
              std::to_string(chunk->key()));
}

TEST(NetworkTaskRecords, StageRecordsCarryWhatDiffersFromTheJob) {
    task_test::installJsonCodec();
    StageTask job;
    job.params_.resolution = 0.5;
    job.params_.north_up = false;
    ParamMap parent;
    // The parent map holds the job's own values, and the stage records are reduced against it.
    job.params_.encodeParams(parent, true, false);

    // Copied after the job's values are set, so resolution and north_up start out equal to the
    // parent's.
    auto sameButStage = std::make_shared<StageTask>(job);
    sameButStage->params_.subtask = 1;
    auto resetsDefault = std::make_shared<StageTask>(job);
    resetsDefault->params_.subtask = 2;
    resetsDefault->params_.north_up = true;  // back to its default
    auto other = std::make_shared<StageTask>(job);
    other->params_.subtask = 10;
    job.addSubtask(sameButStage, 3, 90);
    job.addSubtask(resetsDefault, 1, 10);

    std::vector<NetworkTask> records;
    subtaskRecords(job, parent, records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].name.empty());
    EXPECT_EQ(records[0].subtask_name, "processFrame");
    // The resolution of 0.5 differs from the default but equals the parent's, so the stage number,
    // written by name, is all that remains.
    EXPECT_EQ(jsonText(records[0].subtask_params), R"({"subtask":"processFrame"})");
    EXPECT_EQ(records[0].workitem_count, 3u);
    EXPECT_DOUBLE_EQ(records[0].duration_ratio, 90);
    EXPECT_TRUE(records[0].continue_on_error);
    // The default value true must be written out here. Without it the job's false would still
    // apply when the stage is laid over the job.
    EXPECT_EQ(jsonText(records[1].subtask_params), R"({"north_up":true,"subtask":"finalizeFrames"})");

    // Cleanup stages go on after failures.
    std::vector<NetworkTask> cleanup;
    StageTask plain;
    plain.addSubtask(other, 1, 0);
    subtaskRecords(plain, ParamMap(), cleanup);
    EXPECT_TRUE(cleanup[0].run_on_abort);
}

TEST(NetworkTaskRecords, OverlapCountsFollowTheConflictRule) {
    task_test::installJsonCodec();
    // Chunk level, frame level, exports of both levels and document level.
    const std::vector<std::string> names{"BuildDem", "MatchPhotos", "ExportModel", "ExportCameras", "AlignChunks"};
    // The standard fixes the output of mt19937, and plain remainders are taken from it, so the
    // lists are the same on each platform.
    std::mt19937 random(20240611);
    Json::Value all(Json::arrayValue);
    std::vector<std::vector<NetworkTask>> lists;
    for (int list = 0; list < 40; ++list) {
        std::vector<NetworkTask> records;
        const int count = 1 + int(random() % 8);
        for (int i = 0; i < count; ++i) {
            NetworkTask record;
            record.name = names[random() % names.size()];
            // Zero targets are possible too; such a record conflicts only with document-level
            // tasks. The same chunk may also be drawn twice.
            const int targets = int(random() % 3);
            for (int t = 0; t < targets; ++t) {
                const unsigned chunk = random() % 3;
                // The tasks whose targets are pairs must be those marked "frame" in the script's
                // levels table, because the script takes t[0] of them as the chunk.
                if (record.name == "MatchPhotos" || record.name == "ExportModel") {
                    Json::Value pair(Json::arrayValue);
                    pair.append(chunk);
                    pair.append(unsigned(random() % 4));
                    record.targets.push_back(pair);
                } else {
                    record.targets.push_back(Json::Value(chunk));
                }
            }
            records.push_back(record);
        }
        setOverlapCounts(records);
        Json::Value item(Json::arrayValue);
        for (const NetworkTask& record : records) {
            Json::Value r;
            r["name"] = record.name;
            r["targets"] = Json::Value(Json::arrayValue);
            for (const auto& t : record.targets) r["targets"].append(t);
            r["overlap"] = Json::UInt64(record.overlap_count);
            item.append(r);
        }
        all.append(item);
    }
    // Counts for each record how many directly preceding ones it can run beside, going backwards
    // and stopping at the first conflict. Two exports never conflict, a document-level task
    // conflicts with everything else, and other records conflict when they share a chunk, even for
    // different frames of it. It prints the number of counts that differ.
    const std::string check = R"(
import json, sys
levels = {"BuildDem": "chunk", "MatchPhotos": "frame", "ExportModel": "frame", "ExportCameras": "chunk",
          "AlignChunks": "document"}
def scope(r):
    level = levels[r["name"]]
    keys = {t if level == "chunk" else t[0] for t in r["targets"]} if level != "document" else set()
    return r["name"].startswith("Export"), level == "document", keys
def conflict(a, b):
    if a[0] and b[0]:
        return False
    return a[1] or b[1] or bool(a[2] & b[2])
bad = 0
for records in json.load(open(sys.argv[1])):
    scopes = [scope(r) for r in records]
    for i, r in enumerate(records):
        n = 0
        for j in range(i - 1, -1, -1):
            if conflict(scopes[i], scopes[j]):
                break
            n += 1
        bad += n != r["overlap"]
print(bad)
)";
    EXPECT_EQ(python(check, jsonText(all)), "0\n");

    // The example of three builds: the third may run alongside the second, not the first.
    std::vector<NetworkTask> three(3);
    three[0].name = three[1].name = "BuildDem";
    three[2].name = "BuildOrthomosaic";
    three[0].targets = {Json::Value(1)};
    three[1].targets = {Json::Value(2)};
    three[2].targets = {Json::Value(1)};
    // The second build works on chunk 2 and passes the first, giving 1. The third passes the
    // second but stops at the first, which also has chunk 1, giving 1 as well.
    setOverlapCounts(three);
    EXPECT_EQ(three[0].overlap_count, 0u);
    EXPECT_EQ(three[1].overlap_count, 1u);
    EXPECT_EQ(three[2].overlap_count, 1u);
    // A record of an unknown task waits for everything before it.
    three[1].name = "NoSuchTask";
    // The counts are computed anew on the same records. The third now stops at the unknown task
    // right before it, so its count falls from 1 to 0.
    setOverlapCounts(three);
    EXPECT_EQ(three[1].overlap_count, 0u);
    EXPECT_EQ(three[2].overlap_count, 0u);
}
