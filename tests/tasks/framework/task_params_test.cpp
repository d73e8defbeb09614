/*
 * Checks how parameter sets are written to and read from a ParamMap, and what the registered tasks
 * start with. SampleParams covers the kinds of declaration in a small set, and its single
 * serializeParams serves writing, describing and ordering, chosen by the codec options. The later
 * tests walk through the registry and compare defaults of real parameter sets. The registry is
 * filled once before the first test. The storage root is process-wide state, so each test that
 * uses portable paths sets it first.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

#include "core/exceptions.h"
#include "core/network_root.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/param_codec.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_registry.h"

namespace {

// A parameter set with one parameter of each kind of declaration.
class SampleParams final : public AbstractTaskParams {
public:
    std::string name() const override { return "SampleTask"; }
    TaskTarget target() const override { return TaskTarget::Chunk; }
    // The table is a function static, so the returned pointer stays valid, and its {0, nullptr}
    // entry marks the end. Stage 0 has no name in it.
    const SubtaskTableEntry* subtaskTable() const override {
        static const SubtaskTableEntry table[] = {{1, "prepare"}, {2, "merge"}, {0, nullptr}};
        return table;
    }
    // The order of these calls is visible outside: it gives the positions in the ordering mode, so
    // moving a line changes the result.
    void serializeParams(ParamMap& map, const ParamCodecOptions& options) override {
        const SampleParams d;
        ParamCodec c(map, options);
        c.param("count", count, d.count, "Number of items.");
        // An empty description is not the same as a null one. The empty text shows up when
        // defaults are included, while `keys` with its null pointer stays hidden in both
        // description modes.
        c.param("quality", quality, d.quality, "");
        c.param("source", source, d.source, "Source data.");
        c.param("keys", keys, d.keys, nullptr);
        c.path("path", path, d.path, "Output path.");
        // The stage needs the parameter set itself because it travels by name, and the name comes
        // from the set's own table.
        c.subtask(*this, subtask);
    }

    std::int32_t count = 4;
    float quality = 0.5f;
    DataSource source = DataSource::PointCloudData;
    ParamKeySet keys;
    std::string path;
    std::int32_t subtask = 0;
};

// Names the five switches in one fixed order so that each case below fits on a line; the order
// here must match the order of the arguments there.
ParamCodecOptions options(bool write, bool descriptions, bool order, bool includeDefaults, bool portablePaths) {
    ParamCodecOptions o;
    o.write = write;
    o.descriptions = descriptions;
    o.order = order;
    o.includeDefaults = includeDefaults;
    o.portablePaths = portablePaths;
    return o;
}

// The map is sorted by name, so the text does not depend on the order in which entries were
// written.
std::string describe(const ParamMap& map) {
    std::string text;
    for (const auto& [name, value] : map) {
        std::string shown = value.toString();
        // The enum is stored under its own type tag and is shown by number, so PointCloudData
        // reads source#1. In the description mode the entry is plain text and does not take this
        // branch.
        if (value.isType(Variant::typeTag<DataSource>()))
            shown = "source#" + std::to_string(static_cast<int>(value.value<DataSource>()));
        text += (text.empty() ? "" : " ") + name + "=" + shown;
    }
    return text;
}

struct RegisteredTasks : ::testing::Environment {
    void SetUp() override { registerTasks(); }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new RegisteredTasks);

}  // namespace

TEST(TaskParams, ExchangeModes) {
    setNetworkRootPath("/srv/share");
    // Every member except quality and source differs from its default, which is why those two
    // appear only when defaults are included.
    SampleParams changed;
    changed.count = 7;
    // Given out of order on purpose; the set sorts them, and the text reads 3;9.
    changed.keys = {9, 3};
    changed.path = "/srv/share/out/a.tif";
    changed.subtask = 2;
    struct Case {
        const char* what;
        ParamCodecOptions options;
        ParamMap start;
        std::string expected;
    };
    const ParamMap foreign{{"zzz", Variant("kept")}, {"count", Variant("overwritten")}};
    const Case cases[] = {
        {"changed values only; the stage by name",
         options(true, false, false, false, false),
         {},
         "count=7 keys=3;9 path=/srv/share/out/a.tif subtask=merge"},
        {"all values",
         options(true, false, false, true, false),
         {},
         "count=7 keys=3;9 path=/srv/share/out/a.tif quality=0.5 source=source#1 subtask=merge"},
        {"portable paths are relative to the storage root",
         options(true, false, false, false, true),
         {},
         "count=7 keys=3;9 path=out/a.tif subtask=merge"},
        {"foreign entries stay, same names are overwritten", options(true, false, false, false, false), foreign,
         "count=7 keys=3;9 path=/srv/share/out/a.tif subtask=merge zzz=kept"},
        {"descriptions leave out empty texts and hidden parameters",
         options(true, true, false, false, false),
         {},
         "count=Number of items. path=Output path. source=Source data."},
        {"descriptions with empty texts",
         options(true, true, false, true, false),
         {},
         "count=Number of items. path=Output path. quality= source=Source data."},
        {"positions count from the entries already there",
         options(true, false, true, true, false),
         {{"zzz", Variant("kept")}},
         "count=1 keys=4 path=5 quality=2 source=3 zzz=kept"},
    };
    for (const Case& c : cases) {
        // Works on a copy of the starting entries because serializeParams adds to the map it is
        // given and leaves unrelated names in it. In the ordering case the one entry already there
        // makes `count` start at 1, and `path` as the fifth declaration gets 5.
        ParamMap map = c.start;
        changed.serializeParams(map, c.options);
        EXPECT_EQ(describe(map), c.expected) << c.what;
    }

    ParamMap empty;
    // A set at its defaults writes nothing, so an empty map means that nothing was changed.
    SampleParams().encodeParams(empty, false, false);
    EXPECT_TRUE(empty.empty());
}

TEST(TaskParams, ReadingIgnoresWhatDoesNotConvertAndResolvesPortablePaths) {
    setNetworkRootPath("/srv/share");
    SampleParams params;
    // A value that does not convert is passed over without an error and does not stop the others:
    // "many" leaves count at 4, while 0.25 is still taken. The number 6 is accepted for the enum,
    // the doubled 5 collapses in the set, and the relative path is joined to the root.
    params.decodeParams({{"count", Variant("many")},
                         {"quality", Variant(0.25)},
                         {"source", Variant(6)},
                         {"keys", Variant(std::vector<std::int32_t>{5, 1, 5})},
                         {"path", Variant("jobs/b.tif")},
                         {"unknown", Variant(1)}},
                        true);
    EXPECT_EQ(params.count, 4);
    EXPECT_FLOAT_EQ(params.quality, 0.25f);
    EXPECT_EQ(params.source, DataSource::DepthMapsData);
    EXPECT_EQ(params.keys, (ParamKeySet{1, 5}));
    EXPECT_EQ(params.path, "/srv/share/jobs/b.tif");

    // Placeholder and empty paths travel as they are; a path that climbs out of the root is refused.
    for (const std::string& path : {std::string("{projectfolder}/x.tif"), std::string()}) {
        params.decodeParams({{"path", Variant(path)}}, true);
        EXPECT_EQ(params.path, path);
    }
    EXPECT_THROW(params.decodeParams({{"path", Variant("../etc/passwd")}}, true), invalid_parameter);
    // A value of an unrelated type is ignored for the enum as well, so the source keeps what the
    // first call gave it.
    params.decodeParams({{"source", Variant::fromValue(CoordinateSystem())}}, false);
    EXPECT_EQ(params.source, DataSource::DepthMapsData);

    params.setParameter("count", Variant(11));
    // Setting is lenient and reading is strict: "eleven" leaves 11 in place and an unknown name is
    // ignored, but asking for an unknown parameter throws.
    params.setParameter("count", Variant("eleven"));
    params.setParameter("nothing", Variant(1));
    EXPECT_EQ(params.parameter("count").toInt32(), 11);
    EXPECT_THROW(params.parameter("nothing"), std::runtime_error);

    ParamMap exported;
    // Named parameters are exported even at their default, so count=4 appears; a name the set does
    // not have is left out.
    SampleParams().serialize(exported, {"count", "nothing"});
    EXPECT_EQ(describe(exported), "count=4");
}

TEST(TaskParams, SubtaskNamesDecodeExactly) {
    SampleParams params;
    params.decodeParams({{"subtask", Variant("merge")}}, false);
    EXPECT_EQ(params.subtask, 2);
    // An empty name, another case and a trailing space are each refused. Unlike other parameters,
    // a stage that cannot be read must throw, since ignoring it would run a different stage.
    for (const char* bad : {"", "Merge", "merge "}) {
        try {
            params.decodeParams({{"subtask", Variant(bad)}}, false);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Internal error in decoding SampleTask subtask");
        }
    }
    // The three failed attempts leave the earlier stage untouched.
    EXPECT_EQ(params.subtask, 2);
    // A number without a table entry cannot be written as a name, so encoding throws.
    params.subtask = 9;
    ParamMap map;
    EXPECT_THROW(params.encodeParams(map, false, false), std::runtime_error);

    // Without a stage table every stage name fails, both ways.
    TaskAddPhotosParams photos;
    EXPECT_THROW(photos.decodeSubtask("prepare"), std::runtime_error);
    EXPECT_THROW(photos.encodeSubtask(1), std::runtime_error);

    // The displayed name is split at the capitals, and Dem is additionally turned into the
    // upper-case DEM.
    EXPECT_EQ(photos.displayName(), "Add Photos");
    EXPECT_EQ(TaskBuildDemParams().displayName(), "Build DEM");
    EXPECT_EQ(TaskBuildSeamlinesParams().displayName(), "Build Seamlines");
    EXPECT_EQ(splitCamelCase("X"), "X");
}

TEST(TaskParams, EveryTaskIsRegisteredAndStartsAtItsDefaults) {
    const auto tasks = AbstractTask::listTasks();
    // The exact number is repeated for taskParamsNames below, so adding or removing a task means
    // changing both.
    ASSERT_EQ(tasks.size(), 93u);
    int unscripted = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0) {
            // Strictly less, so the list is sorted and holds no name twice.
            EXPECT_LT(tasks[i - 1].first, tasks[i].first);
        }
        unscripted += tasks[i].second ? 0 : 1;
        const auto params = createTaskParams(tasks[i].first);
        ASSERT_TRUE(params) << tasks[i].first;
        EXPECT_EQ(params->name(), tasks[i].first);
        ParamMap changed;
        // A new set must encode to nothing, which catches a member whose initial value differs
        // from the default its serializer compares with.
        params->encodeParams(changed, false, false);
        // The text after the check is evaluated only on failure, when the map has an entry;
        // begin() of an empty map could not be dereferenced.
        EXPECT_TRUE(changed.empty()) << tasks[i].first << " " << changed.begin()->first;
        const auto task = AbstractTask::createTask(tasks[i].first);
        ASSERT_TRUE(task);
        // Each call makes a new task, so two users of the same name do not share parameters.
        EXPECT_NE(task, AbstractTask::createTask(tasks[i].first));
    }
    EXPECT_EQ(unscripted, 9);
    EXPECT_EQ(taskParamsNames().size(), 93u);

    // Names have to match exactly: "buildDem" fails on its first letter, and the empty name finds
    // nothing.
    for (const char* unknown :
         {"OverlayDifference", "RematchLaserScans", "RemoveLightingInteractive", "", "buildDem"}) {
        EXPECT_FALSE(createTaskParams(unknown)) << unknown;
        EXPECT_FALSE(AbstractTask::createTask(unknown)) << unknown;
    }
    // The registered name and the class name have their words in a different order, so one cannot
    // be derived from the other.
    EXPECT_TRUE(std::dynamic_pointer_cast<TaskOverlayDifferenceParams>(createTaskParams("DifferenceOverlay")));

    // The document, chunk and stage-dependent levels of the table.
    EXPECT_EQ(createTaskParams("RunScript")->target(), TaskTarget::Document);
    EXPECT_EQ(createTaskParams("AddPhotos")->target(), TaskTarget::Chunk);
    EXPECT_EQ(createTaskParams("BuildTexture")->target(), TaskTarget::Frame);
    // The level of this task depends on the stage: 0 and 2 work on the chunk, 1 and 10 on a frame.
    TaskBuildDemParams dem;
    for (const auto& [stage, level] :
         {std::pair{0, TaskTarget::Chunk}, {1, TaskTarget::Frame}, {2, TaskTarget::Chunk}, {10, TaskTarget::Frame}}) {
        dem.subtask = stage;
        EXPECT_EQ(dem.target(), level) << stage;
    }
    // The loop left the stage at 10, and both answers are for that stage.
    EXPECT_TRUE(dem.runOnAbort());
    EXPECT_FALSE(dem.continueOnError());

    TaskBuildTiledModelParams tiled;
    // The defaults pass validation, so the exception below comes from face_count alone.
    tiled.validate();
    tiled.face_count = 0;
    EXPECT_THROW(tiled.validate(), std::runtime_error);
}

TEST(TaskParams, DefaultsOfTheTables) {
    // The static cast does not check the type, so the name and the class must belong together here
    // and in the casts below.
    const auto dem = std::static_pointer_cast<TaskBuildDemParams>(createTaskParams("BuildDem"));
    EXPECT_EQ(dem->source_data, DataSource::PointCloudData);
    EXPECT_EQ(dem->interpolation, InterpolationMode::EnabledInterpolation);
    EXPECT_EQ(dem->nodata_value, -32767.0f);
    EXPECT_EQ(dem->level_count, 10);
    EXPECT_EQ(dem->block_level_count, 5);
    EXPECT_EQ(dem->tgv_iteration_num, 5000);
    EXPECT_EQ(dem->asset, 0xFFFFFFFFu);
    // An empty region is stored inside out, with the lower bound at the largest double and the
    // upper bound at the most negative one.
    EXPECT_TRUE(dem->region.isEmpty());
    EXPECT_EQ(dem->region.x0, DBL_MAX);
    EXPECT_EQ(dem->region.x1, -DBL_MAX);

    const auto chunks = std::static_pointer_cast<TaskAlignChunksParams>(createTaskParams("AlignChunks"));
    const auto match = std::static_pointer_cast<TaskMatchPhotosParams>(createTaskParams("MatchPhotos"));
    // The two sets share the keypoint limit but not the neighbour checks, 200 against 64, so their
    // defaults have to be kept separately.
    EXPECT_EQ(chunks->keypoint_limit, 40000);
    EXPECT_EQ(chunks->match_neighbour_checks, 200);
    EXPECT_EQ(match->keypoint_limit, 40000);
    EXPECT_EQ(match->neighbour_checks, 64);
    EXPECT_EQ(match->ntrees, 8);
    const auto align = std::static_pointer_cast<TaskAlignCamerasParams>(createTaskParams("AlignCameras"));
    // The literals carry the f suffix because the comparison is exact; 0.004 as a double is not
    // equal to the float.
    EXPECT_EQ(align->filter_threshold, 0.004f);
    EXPECT_EQ(align->inaccurate_threshold, 0.0001f);

    const auto raster = std::static_pointer_cast<TaskExportRasterParams>(createTaskParams("ExportRaster"));
    EXPECT_EQ(raster->title, "Orthomosaic");
    EXPECT_EQ(raster->format, RasterFormat::RasterFormatTiles);
    EXPECT_EQ(raster->block_width, 10000);
    EXPECT_EQ(raster->block_height, 10000);
    EXPECT_EQ(raster->min_zoom_level, -1);
    EXPECT_EQ(raster->max_zoom_level, -1);
    EXPECT_EQ(raster->dimension, 4096);
    EXPECT_EQ(raster->image_compression.jpeg_quality, 90);

    const auto cameras = std::static_pointer_cast<TaskExportCamerasParams>(createTaskParams("ExportCameras"));
    const auto tiled = std::static_pointer_cast<TaskExportTiledModelParams>(createTaskParams("ExportTiledModel"));
    // Compared as whole structs, so a change in any compared field shows. The two exports start
    // with different settings.
    EXPECT_EQ(cameras->image_compression, (ImageCompression{false, true, false, true, 5, 99}));
    EXPECT_EQ(tiled->image_compression, (ImageCompression{false, false, false, false, 5, 90}));
    EXPECT_EQ(std::static_pointer_cast<TaskExportOrthophotosParams>(createTaskParams("ExportOrthophotos"))
                  ->image_compression.jpeg_quality,
              90);

    const auto mission = std::static_pointer_cast<TaskPlanMissionParams>(createTaskParams("PlanMission"));
    EXPECT_EQ(mission->min_pitch, -90);
    EXPECT_EQ(mission->overlap, 65);
    // The six keys start at the all-ones value, which cannot be mistaken for the valid key 0.
    for (std::uint32_t key : {mission->home_point, mission->safety_zone, mission->restricted_zone,
                              mission->interesting_zone, mission->powerlines, mission->sensor})
        EXPECT_EQ(key, 0xFFFFFFFFu);

    const auto reference = std::static_pointer_cast<TaskImportReferenceParams>(createTaskParams("ImportReference"));
    EXPECT_EQ(reference->format, ReferenceFormat::ReferenceFormatCSV);
    EXPECT_EQ(reference->items, ReferenceItems::ReferenceItemsAll);
    EXPECT_DOUBLE_EQ(reference->threshold, 0.1);

    // The publishing hillshade renders like the raster export's.
    const auto publish = std::static_pointer_cast<TaskPublishDataParams>(createTaskParams("PublishData"));
    // Compared with the raster export and not with literals, so a changed default on one side
    // alone fails here.
    EXPECT_EQ(publish->hillshade_enable, raster->hillshade_enable);
    EXPECT_EQ(publish->hillshade_azimuth, raster->hillshade_azimuth);
    EXPECT_EQ(publish->hillshade_altitude, raster->hillshade_altitude);
    EXPECT_EQ(publish->elevation_mode, raster->elevation_mode);
    // The whole set is compared, so a missing name fails as much as an extra one.
    EXPECT_EQ(publish->secretParameters(), (std::set<std::string>{"password", "token", "username"}));
}
