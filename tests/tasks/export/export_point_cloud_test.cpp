// The point cloud export task on a hand-made frame: eleven tie points on a line, track t at (t, t/2, 2)
// with colour (t, 2t, 3t). Files are read back by a reader of Python's standard library; converted
// coordinates are compared with pyproj.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "crs/coordinate_system.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "support/test_support.h"
#include "tasks/export/task_export_point_cloud.h"

using namespace testing_support;

namespace {

// Eleven evenly spaced points put the 10th and 90th percentiles exactly on tracks 1 and 9, and the
// block test's grid depends on that.
constexpr int kPoints = 11;

// Members are initialised in the order they are declared, so chunk has to stand before frame,
// which is made from it.
struct Scene {
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<TiePoints> tiePoints = std::make_shared<TiePoints>();

    Scene() {
        frame->setTiePoints(tiePoints);
        auto tracks = std::make_shared<TiePoints::Tracks>();
        auto points = std::make_shared<TiePoints::Points>();
        for (int t = 0; t < kPoints; ++t) {
            const std::uint8_t rgb[3] = {std::uint8_t(t), std::uint8_t(2 * t), std::uint8_t(3 * t)};
            // Colours go in by track order, so the colour at position t belongs to the point whose
            // track_id is t.
            tracks->colors.append(rgb, 1);
            TiePoints::Point p;
            p.coord[0] = float(t);
            p.coord[1] = 0.5f * float(t);
            p.coord[2] = 2;
            p.flags = tie_point_flags::Valid;
            p.track_id = std::uint32_t(t);
            points->records.push_back(p);
        }
        tiePoints->setTracks(tracks);
        tiePoints->setPoints(points);
    }
};

TaskExportPointCloud tieTask(const std::string& path) {
    TaskExportPointCloud task;
    task.params().path = path;
    task.params().source_data = DataSource::TiePointsData;
    return task;
}

// The path goes into the command unquoted, so it must hold no spaces or shell characters. When the
// reader fails, its output is still returned, and the caller's comparison then fails as well.
std::string readBack(const std::string& path) {
    const CommandResult run = runCommand(std::string(systemPython()) + " " CORVANTIS_TEST_DATA
                                         "/formats/read_points.py " + path);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// Reader lines of the binary PLY vertices of the tracks from `first` to `last`.
std::string plyRows(int first, int last) {
    std::string rows;
    char line[96];
    for (int t = first; t <= last; ++t) {
        // %g drops trailing zeros, as the reader's lines do: track 3 becomes "3 1.5 2 3 6 9".
        std::snprintf(line, sizeof line, "%g %g 2 %d %d %d\n", double(t), 0.5 * t, t, 2 * t, 3 * t);
        rows += line;
    }
    return rows;
}

// Follows the encoding and the point count on the reader's first line, so a full expectation is
// "binary_little_endian 4 ", this header, then the rows.
const char kPlyHeader[] = "float:x float:y float:z uchar:red uchar:green uchar:blue\n";

}  // namespace

TEST(ExportPointCloud, RefusesWhatItCannotExportInTheOrderOfItsChecks) {
    // The suffix of path picks the format, and message must equal the exception's whole text.
    // Since each case stops at the first check that fails, a change in the order of the checks can
    // change the message.
    struct Case {
        const char* path;
        bool tiePointSource;
        bool emptyFrame;
        const char* message;
    };
    const Case cases[] = {
        {"x.abc", true, false, "Unsupported format: .abc"},
        {"noextension", true, false, "Unsupported format: "},
        // The default source is the dense cloud, which the frame does not have.
        {"x.ply", false, false, "Null point cloud"},
        {"x.ply", true, true, "Null tie points"},
        // Import-only formats have no writer.
        {"x.txt", true, false, "Null writer"},
        {"x.las", true, false, "Saving point clouds in LAS format is not supported yet"},
        // The container format always exports point clouds.
        {"x.oc3", true, false, "Null point cloud"},
        {"x.3tz", true, false, "Saving point clouds in Cesium 3D Tiles format is not supported yet"},
    };
    Scene scene;
    // A second frame of the same chunk that never gets tie points.
    const std::shared_ptr<Frame> empty = scene.chunk->addFrame();
    const ProgressCallback quiet;
    for (const Case& c : cases) {
        TaskExportPointCloud task = tieTask(c.path);
        if (!c.tiePointSource) task.params().source_data = DataSource::PointCloudData;
        try {
            task.process(c.emptyFrame ? empty : scene.frame, quiet);
            // Reached only when process did not throw. ADD_FAILURE does not end the test, so the
            // remaining cases still run.
            ADD_FAILURE() << c.path << " exported";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.path;
        }
    }
    TaskExportPointCloud task = tieTask("x.ply");
    EXPECT_THROW(task.process(std::shared_ptr<Frame>(), quiet), null_frame);
    EXPECT_TRUE(task.isApplicableToChunk(scene.chunk));
    EXPECT_FALSE(task.isApplicableToChunk(Chunk::createDetached()));
    // Once point_clouds names a key, even a chunk without tie points counts as applicable.
    task.params().point_clouds = {7};
    EXPECT_TRUE(task.isApplicableToChunk(Chunk::createDetached()));
}

TEST(ExportPointCloud, FormatFromAnUpperCaseExtensionAndTheRegionClip) {
    Scene scene;
    TempDir dir;
    // The folders made/here do not exist yet, so the export has to create them.
    const std::string path = dir.file("made/here/cloud.PLY");
    TaskExportPointCloud task = tieTask(path);
    // x from 2 to 5 (all y): the clip box also keeps every z.
    task.params().region = bbox2<double>(2, -100, 5, 100);
    testing::internal::CaptureStdout();
    task.process(scene.frame, ProgressCallback());
    // The size line counts the points before the clip: 11, although only four reach the file.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "point cloud size: 11 points\n");
    // Both edges of the region belong to it: tracks 2 and 5 lie exactly on x = 2 and x = 5 and are
    // kept.
    EXPECT_EQ(readBack(path), "binary_little_endian 4 " + std::string(kPlyHeader) + plyRows(2, 5));

    // Text encoding and no colours, as the parameters say.
    task.params().region = bbox2<double>();
    task.params().binary = false;
    task.params().save_point_color = false;
    testing::internal::CaptureStdout();
    task.process(scene.frame, ProgressCallback());
    testing::internal::GetCapturedStdout();
    const std::string back = readBack(path);
    // The default region clips nothing, so all 11 points are back. Text output declares its
    // coordinates as double, where the binary file had float.
    EXPECT_EQ(back.substr(0, back.find('\n')), "ascii 11 double:x double:y double:z");
}

TEST(ExportPointCloud, AFailedExportLeavesAnEarlierFileAsItWas) {
    // Fails at the first progress report while points are being written.
    struct Failing : ProgressCallback {
        void progress(double) const override { throw std::runtime_error("stopped"); }
    };
    Scene scene;
    TempDir dir;
    const std::string path = dir.file("cloud.ply");
    // Stands for the result of an earlier export, which must survive until a new one is complete.
    writeFileBytes(path, "earlier");
    TaskExportPointCloud task = tieTask(path);
    testing::internal::CaptureStdout();
    EXPECT_THROW(task.process(scene.frame, Failing()), std::runtime_error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFileBytes(path), "earlier");
    // No half-written file may stay behind beside the target either.
    EXPECT_FALSE(pathExists(path + ".tmp"));
}

TEST(ExportPointCloud, BlocksAreWrittenInOneRunOrScheduledAsWorkItems) {
    // The block grid covers the 10th to 90th percentile box of the points: x 1..9, y 0.5..4.5; blocks of
    // 3 m give 3 columns and 2 rows.
    Scene scene;
    TempDir dir;
    TaskExportPointCloud task = tieTask(dir.file("cloud.ply"));
    task.params().split_in_blocks = true;
    // The column and row counts are rounded up: 8 m of x over 3 m is 2.67, so 3 columns; 4 m of y
    // over 3 m is 1.33, so 2 rows.
    task.params().block_width = 3;
    task.params().block_height = 3;
    // Makes this one process call write every block itself. The second half of the test leaves the
    // default, which only schedules them.
    task.params().subdivide_task = false;
    testing::internal::CaptureStdout();
    task.process(scene.frame, ProgressCallback());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "point cloud size: 11 points\nexporting 6 blocks (3x2)\n");
    // With blocks on, the given path serves only as the pattern for the block names.
    EXPECT_FALSE(pathExists(dir.file("cloud.ply")));
    // In the names i is the column and j the row, so the loops cover cloud-0-0 to cloud-2-1.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_TRUE(pathExists(dir.file("cloud-" + std::to_string(i) + "-" + std::to_string(j) + ".ply")));
    // Block (1, 0): x 4..7, y 0.5..3.5.
    EXPECT_EQ(readBack(dir.file("cloud-1-0.ply")), "binary_little_endian 4 " + std::string(kPlyHeader) + plyRows(4, 7));

    // A folder of its own, so that blocks written by the first run can't be mistaken for output of
    // the scheduling run.
    TempDir later;
    TaskExportPointCloud scheduling = tieTask(later.file("cloud.ply"));
    scheduling.params().split_in_blocks = true;
    scheduling.params().block_width = 3;
    scheduling.params().block_height = 3;
    testing::internal::CaptureStdout();
    scheduling.process(scene.frame, ProgressCallback());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(pathExists(later.file("cloud-0-0.ply")));
    // All blocks share a single entry with an item count; a block is told apart by its work item
    // index alone.
    ASSERT_EQ(scheduling.subtasks().size(), 1u);
    const SubtaskEntry& entry = scheduling.subtasks().front();
    EXPECT_EQ(entry.itemCount, 6u);
    // The cast is to a reference, so a subtask of another type throws std::bad_cast. The item
    // belongs to the entry, so scheduling has to outlive its use here.
    auto& item = dynamic_cast<TaskExportPointCloud&>(*entry.task);
    EXPECT_EQ(item.params().subtask, 1);
    // The item needs the grid width to turn its index into a block: index 4 gives column 4 % 3 = 1
    // and row 4 / 3 = 1.
    EXPECT_EQ(item.params().grid_width, 3);
    // Work item 4 is column 1 of row 1; a work item prints no size line.
    item.setWorkitemIndex(4);
    testing::internal::CaptureStdout();
    item.process(scene.frame, ProgressCallback());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Block (1, 1) starts at x 4 and y 3.5. Track 7 at (7, 3.5) is the only one inside, and as it
    // lies on the shared edge it is in block (1, 0) too.
    EXPECT_EQ(readBack(later.file("cloud-1-1.ply")), "binary_little_endian 1 " + std::string(kPlyHeader) + plyRows(7, 7));
}

// Only the last suffix is split off, so cloud.ply.gz keeps .ply in front of the indices, and a dot
// in a folder name does not count as a suffix.
TEST(ExportPointCloud, BlockFileNamesTakeTheIndicesBeforeTheSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"out/cloud.las", "out/cloud-2-0.las"},
        {"out/cloud", "out/cloud-2-0"},
        {"out/cloud.ply.gz", "out/cloud.ply-2-0.gz"},
        {"out.d/cloud", "out.d/cloud-2-0"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(blockFilePath(path, 2, 0), expected) << path;
}

TEST(ExportPointCloud, AnOutputSystemConvertsAsPyprojDoes) {
    // Internal coordinates are geocentric metres around a point in Austria.
    Scene scene;
    scene.chunk->setCrs(CoordinateSystem(4326), CoordinateSystem());
    Transform transform;
    transform.translationValue = {4101000.0, 1099000.0, 4717000.0};
    // Rotation and scale are switched on but keep their default values. The Python check adds only
    // the translation, so these defaults have to leave the points unchanged.
    transform.hasTranslation = true;
    transform.hasRotation = true;
    transform.hasScale = true;
    scene.chunk->setTransform(transform);
    ASSERT_TRUE(scene.chunk->hasTransform());
    TempDir dir;
    TaskExportPointCloud task = tieTask(dir.file("utm.obj"));
    task.params().crs = CoordinateSystem(32633);
    ASSERT_TRUE(task.params().crs.isValid());
    // The shift is subtracted from the written coordinates, which is why the check adds 500000 and
    // 5000000 back before it compares.
    task.params().shift = {500000, 5000000, 0};
    testing::internal::CaptureStdout();
    task.process(scene.frame, ProgressCallback());
    testing::internal::GetCapturedStdout();

    const std::string check = dir.file("check.py");
    // The reference goes from geocentric to geodetic coordinates and from there to UTM, while the
    // height stays ellipsoidal. row[1:4] skips the "v" that starts an OBJ vertex line. A failed
    // assert gives a non-zero exit code, which is all the test looks at.
    writeFileBytes(check, R"(import sys
from pyproj import Transformer
to_geodetic = Transformer.from_crs('EPSG:4978', 'EPSG:4979', always_xy=True)
to_utm = Transformer.from_crs('EPSG:4326', 'EPSG:32633', always_xy=True)
rows = [line.split() for line in open(sys.argv[1])]
assert len(rows) == 11, len(rows)
worst = 0
for t, row in enumerate(rows):
    lon, lat, h = to_geodetic.transform(4101000.0 + t, 1099000.0 + 0.5 * t, 4717000.0 + 2)
    e, n = to_utm.transform(lon, lat)
    got = [float(v) for v in row[1:4]]
    worst = max(worst, abs(got[0] + 500000 - e), abs(got[1] + 5000000 - n), abs(got[2] - h))
assert worst < 1e-3, worst
)");
    const CommandResult checked = runCommand(std::string(systemPython()) + " " + check + " " + dir.file("utm.obj"));
    EXPECT_EQ(checked.exit_code, 0) << checked.output;
}
