/*
 * Exercises the camera alignment task from planning to cleanup, mostly on a small chunk without
 * tie points, so that the failure and undo paths can run without real images. A staged run is
 * driven by hand: processing the top task makes the task folder and the subtasks, the first of
 * these writes the files, copies of it with another subtask number act as later stages, and the
 * last one cleans up. These steps share the chunk and the folder in cache_path, so their order
 * matters. The last tests place cameras from reference positions alone and compare the poses with
 * headings and geocentric coordinates worked out separately.
 */
#include <gtest/gtest.h>

#include <array>
#include <iostream>

#include "core/file_system.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "photo_test_support.h"
#include "support/test_support.h"
#include "camera/euler_angles.h"
#include "crs/coordinate_system.h"
#include "tasks/photo/partition_groups.h"
#include "tasks/photo/pose_math.h"
#include "tasks/photo/task_align_cameras.h"

using photo_test::CapturedStream;
using photo_test::makeTask;
using testing_support::pathExists;
using testing_support::TempDir;

namespace {

// A chunk of a saved project: its data folder exists, so the staged chain can run.
struct SavedChunk {
    // Members are initialised in the order of declaration: dir has to precede folder, and document
    // has to precede chunk, because each later one is built from the earlier. Destruction runs the
    // other way, so the chunk and the document go before the temporary folder.
    TempDir dir;
    std::shared_ptr<Workspace> document = Workspace::create();
    std::shared_ptr<Chunk> chunk = document->addChunk();
    std::string folder = dir.file("project.files/0");

    // Gives three cameras, IMG_0 to IMG_2, without poses. The path names a chunk.zip that is not
    // written here, so the folder starts out empty and the tests can require it to be empty again
    // after a run.
    SavedChunk() {
        filesystem::createDirectories(folder);
        chunk->setPath(folder + "/chunk.zip");
        for (int i = 0; i < 3; ++i) {
            const auto camera = chunk->addCamera();
            camera->setLabel("IMG_" + std::to_string(i));
            // The first pass creates the sensor and the later passes fetch it by index 0, so the
            // three cameras share one sensor.
            camera->setSensor(i == 0 ? chunk->addSensor() : chunk->sensorAt(0));
        }
    }
};

// The shift sits in row 0, column 3, which is where the tests read it back to tell one pose from
// another.
matrix4x4<double> translation(double x) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = x;
    return m;
}

}  // namespace

TEST(AlignCamerasTask, MinImageOfAPhotoChunkIsNotCutByMissingLaserScans) {
    SavedChunk s;
    // With three enabled cameras a limit of 2 passes through, while 5 is cut to 3. Once one camera
    // is disabled the same 5 is cut to 2, so disabled cameras do not count.
    EXPECT_EQ(limitMinImage(s.chunk, 2), 2);
    EXPECT_EQ(limitMinImage(s.chunk, 5), 3);
    s.chunk->cameraAt(1)->setEnabled(false);
    EXPECT_EQ(limitMinImage(s.chunk, 5), 2);
}

TEST(AlignCamerasTask, SelectionKeepsAlignedCamerasAndDropsUnknownKeys) {
    SavedChunk s;
    const auto aligned = s.chunk->cameraAt(0);
    aligned->setTransform(translation(1));
    const auto task = std::make_shared<TaskAlignCameras>();
    // The list holds the third camera and a key that none of the chunk's cameras is expected to
    // have; the aligned camera is left out on purpose.
    task->params().cameras = {std::uint32_t(s.chunk->cameraAt(2)->key()), 999u};
    const std::int32_t third = s.chunk->cameraAt(2)->key();
    const AlignmentSelection selection = task->selectObjects(s.chunk);
    // The aligned camera is selected although the parameters do not list it, the third because
    // they do, and 999 leaves no entry and raises no error.
    EXPECT_EQ(selection, (AlignmentSelection{{6, std::int32_t(aligned->key())},
                                             {6, third}}));
}

// A run that finds no alignment (no tie points here) fails and leaves the chunk as it was, though reset_alignment
// asked for the current poses to go first; the staged run leaves no task folder, and the error comes back.
TEST(AlignCamerasTask, FailedAlignmentLeavesTheChunkAndNoFolder) {
    // Runs the same checks unstaged and staged. The chunk is built anew in each pass, so nothing
    // the first run did can hide a fault of the second.
    for (const bool staged : {false, true}) {
        SavedChunk s;
        const auto camera = s.chunk->cameraAt(0);
        camera->setTransform(translation(2));
        const auto sensor = s.chunk->sensorAt(0);
        Calibration calibration = sensor->calibration();
        // A recognisable focal length makes a reset visible: a calibration that was cleared or
        // estimated again would not read back as exactly 1234.
        calibration.f = 1234;
        sensor->setCalibration(calibration);
        const auto task = makeTask("AlignCameras", {{"reset_alignment", Variant(true)},
                                                    {"subdivide_task", Variant(staged)}});
        ASSERT_TRUE(task);
        // The exact exception type is left open, since both ways of running have to fail here but
        // need not fail at the same step.
        EXPECT_THROW(runTaskOnChunk(*task, s.chunk, ProgressCallback()), std::exception);
        EXPECT_TRUE(camera->hasTransform()) << staged;
        EXPECT_EQ(camera->transform()(0, 3), 2.0);
        EXPECT_TRUE(sensor->hasCalibration());
        EXPECT_EQ(sensor->calibration().f, 1234);
        EXPECT_TRUE(filesystem::listFolder(s.folder, true, true).empty()) << staged;
        EXPECT_EQ(s.chunk->meta().value("AlignCameras/duration"), "");
    }
}

TEST(AlignCamerasTask, StagedRunTakesAFreshTaskFolder) {
    SavedChunk s;
    // Occupies the plain name beforehand, so the task has to move on to the next free one,
    // align.1, instead of sharing a folder with files that are not its own.
    filesystem::createDirectory(s.folder + "/align");
    TaskAlignCameras task;
    // With no subtask chosen, process only plans: it makes the folder and fills subtasks(), and
    // the caller then runs them. That is why the two entries can be inspected before any stage has
    // started.
    task.process(s.chunk, ProgressCallback());
    ASSERT_EQ(task.subtasks().size(), 2u);
    const auto& initialize = static_cast<const TaskAlignCamerasParams&>(task.subtasks()[0].task->params());
    const auto& cleanup = static_cast<const TaskAlignCamerasParams&>(task.subtasks()[1].task->params());
    EXPECT_EQ(initialize.subtask, 1);
    EXPECT_EQ(task.subtasks()[0].weight, 99);
    EXPECT_EQ(cleanup.subtask, 6);
    // The cleanup has to run after a failed stage too, otherwise the task folder would stay behind
    // and a reset alignment would not come back.
    EXPECT_TRUE(cleanup.runOnAbort());
    EXPECT_EQ(initialize.cache_path, s.folder + "/align.1");
    EXPECT_TRUE(filesystem::isDirectory(s.folder + "/align.1"));
}

// The cleanup removes only an "align" folder beside the chunk's data; anything else is refused, before any
// removal, and an empty path removes nothing.
TEST(AlignCamerasTask, CleanupRefusesForeignFolders) {
    // The refused targets outside, keep and project.files/align really exist, so the checks after
    // the loop can prove that a refusal came before any removal.
    SavedChunk s;
    TempDir outside;
    filesystem::createDirectories(outside.file("align"));
    filesystem::createDirectories(s.folder + "/keep");
    filesystem::createDirectories(s.dir.file("project.files/align"));
    struct Case {
        std::string path;
        bool refused;
    };
    // Each refused path breaks the rule in its own way: right name but wrong parent, right parent
    // but wrong name, and two that look right until ".." is resolved. With the chunk's data in
    // project.files/0, "/../align" leads to project.files/align, a sibling of the data folder, and
    // "/align/.." leads back to the data folder itself.
    const std::vector<Case> cases = {
        {"", false},
        {outside.file("align"), true},
        {s.folder + "/keep", true},
        {s.folder + "/../align", true},
        {s.folder + "/align/..", true},
    };
    for (const Case& c : cases) {
        const auto task = makeTask("AlignCameras", {{"subtask", Variant("cleanup")}, {"cache_path", Variant(c.path)}});
        if (c.refused)
            EXPECT_THROW(runTaskOnChunk(*task, s.chunk, ProgressCallback()), std::runtime_error) << c.path;
        else
            EXPECT_NO_THROW(runTaskOnChunk(*task, s.chunk, ProgressCallback()));
    }
    EXPECT_TRUE(pathExists(outside.file("align")));
    EXPECT_TRUE(pathExists(s.folder + "/keep"));
    EXPECT_TRUE(pathExists(s.dir.file("project.files/align")));

    // A stage given a folder elsewhere refuses to start.
    s.chunk->cameraAt(0)->setTransform(translation(5));
    // reset_alignment is on so that a late check would show: if the stage cleared the poses before
    // looking at its folder, the shift of 5 would be lost.
    const auto stage = makeTask("AlignCameras", {{"subtask", Variant("initialize")},
                                                 {"cache_path", Variant(outside.file("align"))},
                                                 {"reset_alignment", Variant(true)}});
    EXPECT_THROW(runTaskOnChunk(*stage, s.chunk, ProgressCallback()), std::runtime_error);
    EXPECT_EQ(s.chunk->cameraAt(0)->transform()(0, 3), 5.0);

    // The accepted case: a numbered name directly inside the data folder passes, and the nested
    // folder shows that the removal is recursive.
    filesystem::createDirectories(s.folder + "/align.3/inner");
    const auto task = makeTask("AlignCameras", {{"subtask", Variant("cleanup")}, {"cache_path", Variant(s.folder + "/align.3")}});
    runTaskOnChunk(*task, s.chunk, ProgressCallback());
    EXPECT_FALSE(pathExists(s.folder + "/align.3"));
}

// A stage that fails on a damaged file reports the file's message and path; the cleanup that runs after it puts
// back the alignment that reset_alignment took away and removes the task folder.
TEST(AlignCamerasTask, InjectedStageFailureIsUndoneByTheCleanup) {
    SavedChunk s;
    const auto camera = s.chunk->cameraAt(0);
    camera->setTransform(translation(3));
    TaskAlignCameras top;
    top.params().reset_alignment = true;
    // Planning already takes the poses away when reset_alignment is set, before any stage runs.
    // From here on the cleanup is what can bring them back.
    top.process(s.chunk, ProgressCallback());
    ASSERT_EQ(top.subtasks().size(), 2u);
    EXPECT_FALSE(camera->hasTransform());
    // Subtasks are held by their base type, so a cast is needed to reach the path helpers. The
    // shared pointer keeps the same task object, with the cache path that planning gave it.
    const auto initialize = std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[0].task);
    initialize->process(s.chunk, ProgressCallback());
    const std::string matches = initialize->matchesPath();
    // Eight bytes are the entry count alone, so the first stage has found no matching pairs and
    // still writes a valid file for the next stage.
    EXPECT_EQ(testing_support::readFileBytes(matches).size(), 8u);
    // Five bytes are too few even for the 8-byte count, so the loader has to fail at its first
    // read.
    testing_support::writeFileBytes(matches, std::string(5, '\0'));

    // Copying the first stage carries over its cache path and the other parameters; changing the
    // subtask number then gives a later stage that works in the same folder.
    TaskAlignCameras align(*initialize);
    align.params().subtask = 2;
    EXPECT_EQ(photo_test::errorMessage([&] { align.process(s.chunk, ProgressCallback()); }),
              "Can't load match counts: " + matches);
    TaskAlignCameras merge(*initialize);
    merge.params().subtask = 4;
    // The level selects the groups file, so the path in the expected message has to be the one for
    // level 1.
    merge.params().level = 1;
    EXPECT_EQ(photo_test::errorMessage([&] { merge.process(s.chunk, ProgressCallback()); }),
              "Can't load group: " + initialize->groupsPath(1));

    // Runs last and on the same chunk, as it would after an abort. The pose has to return with its
    // old shift of 3, not merely exist.
    const auto cleanup = std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[1].task);
    cleanup->process(s.chunk, ProgressCallback());
    EXPECT_TRUE(camera->hasTransform());
    EXPECT_EQ(camera->transform()(0, 3), 3.0);
    EXPECT_TRUE(filesystem::listFolder(s.folder, true, true).empty());
}

// A camera group that cannot be aligned (no tie points) is reported by its number and stored with its cameras
// unaligned, so that the later stages still find one block file per group.
TEST(AlignCamerasTask, UnalignableGroupIsStoredUnaligned) {
    SavedChunk s;
    TaskAlignCameras top;
    top.process(s.chunk, ProgressCallback());
    const auto initialize = std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[0].task);
    initialize->process(s.chunk, ProgressCallback());
    // One group with all three cameras replaces whatever partition the first stage left at level
    // 0. The outer index is the group number that the warning and the block file name use.
    std::vector<std::vector<std::array<std::int32_t, 2>>> groups(1);
    for (const auto& camera : s.chunk->cameras()) groups[0].push_back({6, std::int32_t(camera->key())});
    savePartitionGroups(groups, initialize->groupsPath(0));
    TaskAlignCameras align(*initialize);
    align.params().subtask = 2;
    // The capture has to be in place before process runs, because the warning goes to standard
    // output while the stage works.
    CapturedStream out(std::cout);
    align.process(s.chunk, ProgressCallback());
    EXPECT_NE(out.text().find("Warning: camera group 0 could not be aligned"), std::string::npos) << out.text();
    std::vector<CameraBlock> blocks;
    // The file is read back by level 0 and group 0. It must hold one block even though the
    // alignment failed, since a missing file would stop the merging stages.
    loadBlocks(blocks, initialize->blocksPath(0, 0));
    ASSERT_EQ(blocks.size(), 1u);
    for (const SFM::Camera& camera : blocks[0]->cameras) EXPECT_FALSE(camera.aligned);
    // Finishes the staged run so that its folder is removed the regular way.
    std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[1].task)->process(s.chunk, ProgressCallback());
}

TEST(AlignCamerasTask, UnknownSubtaskIsRefused) {
    SavedChunk s;
    TaskAlignCameras task;
    // An unknown number has to throw; falling through without work would make a mistaken stage
    // look finished.
    task.params().subtask = 9;
    EXPECT_THROW(task.process(s.chunk, ProgressCallback()), std::runtime_error);
}

namespace {

// Cameras of one sensor with enabled reference positions only, by key.
std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess> camerasAt(const std::shared_ptr<Chunk>& chunk,
                                                                        const std::vector<vector3<double>>& positions) {
    const auto sensor = chunk->addSensor();
    std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess> cameras;
    for (const auto& position : positions) {
        const auto camera = chunk->addCamera();
        camera->setSensor(sensor);
        // A location counts only together with its flag. No rotation is given, so headings have to
        // come from the positions.
        CameraBase::Reference reference;
        reference.location = position;
        reference.hasLocation = true;
        camera->setReference(reference);
        // The callers walk this map with a running index into positions, so they rely on KeyLess
        // giving the order in which the cameras were added.
        cameras[camera->key()] = camera;
    }
    return cameras;
}

}  // namespace

// Cameras on a local grid (first axis east, second north) with positions only: each is placed on its position,
// looking along its shorter step to a neighbour of its group; an aligned camera keeps its pose.
TEST(AlignCamerasByReference, PositionsAndHeadingsFromNeighbours) {
    struct Case {
        std::vector<vector3<double>> positions;
        std::vector<double> headings;
    };
    // In the second case the first camera has one neighbour, 10 to the east, hence 90. The middle
    // one has steps of 10 east and about 7.07 north-east, takes the shorter and gets 45. The last
    // looks along the step that led to it, also 45. In the first case all steps point north, hence
    // 0.
    const std::vector<Case> cases = {
        {{{0, 0, 0}, {0, 10, 0}, {0, 30, 0}}, {0, 0, 0}},
        {{{0, 0, 5}, {10, 0, 5}, {15, 5, 5}}, {90, 45, 45}},
    };
    for (const Case& c : cases) {
        const auto document = Workspace::create();
        const auto chunk = document->addChunk();
        chunk->setCrs(CoordinateSystem("LOCAL"), CoordinateSystem("LOCAL"));
        const auto cameras = camerasAt(chunk, c.positions);
        alignCamerasByReference(chunk, cameras);
        // Read after the alignment, which may set the chunk transform; a copy taken earlier would
        // not match the poses.
        const matrix4x4<double> chunkMatrix = chunk->transform().matrix();
        std::size_t i = 0;
        for (const auto& [key, camera] : cameras) {
            ASSERT_TRUE(camera->hasTransform()) << i;
            const matrix4x4<double> pose = camera->transform();
            // The camera centre is the fourth column of its pose in chunk coordinates, and the
            // chunk matrix carries it to the grid. There is no division by the fourth component,
            // so the chunk matrix must end in the row 0, 0, 0, 1.
            vector3<double> centre{};
            for (int r = 0; r < 3; ++r)
                centre[r] = chunkMatrix(r, 0) * pose(0, 3) + chunkMatrix(r, 1) * pose(1, 3) +
                            chunkMatrix(r, 2) * pose(2, 3) + chunkMatrix(r, 3);
            for (int r = 0; r < 3; ++r) EXPECT_NEAR(centre[r], c.positions[i][r], 1e-9) << i;
            // The pose is compared without the chunk matrix, so on a local grid its rotation alone
            // has to give the heading, with pitch and roll at zero.
            const matrix3x3<double> expected = ypr2mat(c.headings[i], 0, 0);
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(pose(r, k), expected(r, k), 1e-9) << i;
            ++i;
        }
    }
}

TEST(AlignCamerasByReference, WithoutReferencesNothingChanges) {
    SavedChunk s;
    std::map<Object::key_t, std::shared_ptr<CameraBase>, KeyLess> cameras;
    for (const auto& camera : s.chunk->cameras()) cameras[camera->key()] = camera;
    // The map is filled but no camera has a location, so the call must return quietly and leave
    // both the chunk transform and the poses unset. A null chunk, in contrast, is an error.
    alignCamerasByReference(s.chunk, cameras);
    EXPECT_FALSE(s.chunk->transform().hasScale);
    for (const auto& camera : s.chunk->cameras()) EXPECT_FALSE(camera->hasTransform());
    EXPECT_THROW(alignCamerasByReference(nullptr, cameras), std::exception);
}

// Geographic references along a meridian: each camera's centre is its position in geocentric coordinates as
// PROJ computes it, and it looks north in the plane tangent to the ellipsoid (heading 0).
TEST(AlignCamerasByReference, GeographicReferencesLandOnTheirGeocentricPositions) {
    const auto document = Workspace::create();
    const auto chunk = document->addChunk();
    chunk->setCrs(CoordinateSystem(4326), CoordinateSystem());
    // Longitude, latitude, height. The latitude steps of 0.0001 and 0.0002 degrees are roughly 11
    // and 22 metres, both northward, so each camera should get heading 0.
    const std::vector<vector3<double>> positions = {{7.25, 46.5, 500}, {7.25, 46.5001, 510}, {7.25, 46.5003, 505}};
    const auto cameras = camerasAt(chunk, positions);
    std::vector<double> data;
    for (const auto& position : positions) data.insert(data.end(), {position.x, position.y, position.z});
    alignCamerasByReference(chunk, cameras);
    // EPSG:4979 is the geographic system with heights and EPSG:4978 the geocentric one, so the 500
    // metres take part in the conversion. always_xy makes PROJ take longitude first, as the
    // positions are stored.
    const std::vector<double> geocentric = testing_support::runPython(R"(
from pyproj import Transformer
t = Transformer.from_crs('EPSG:4979', 'EPSG:4978', always_xy=True)
for i in range(0, len(data), 3):
    out.extend(t.transform(data[i], data[i + 1], data[i + 2]))
)",
                                                                      data);
    ASSERT_EQ(geocentric.size(), data.size());
    const matrix4x4<double> chunkMatrix = chunk->transform().matrix();
    const double toRadians = 3.14159265358979323846 / 180.0;
    std::size_t i = 0;
    for (const auto& [key, camera] : cameras) {
        ASSERT_TRUE(camera->hasTransform()) << i;
        const matrix4x4<double> pose = camera->transform();
        // Pose first, then chunk: the product takes camera coordinates straight to geocentric
        // ones, so its fourth column is the centre and its upper left part the rotation to check.
        const matrix4x4<double> world = pose_math::multiply(chunkMatrix, pose);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(world(r, 3) / world(3, 3), geocentric[3 * i + r], 1e-4) << i;
        // East, north and up of the ellipsoid at the position, as the columns of the expected rotation.
        const double l = positions[i].x * toRadians, p = positions[i].y * toRadians;
        // At longitude 0 and latitude 0 the columns become east (0, 1, 0), north (0, 0, 1) and up
        // (1, 0, 0), a quick check when signs are changed.
        const double enu[3][3] = {{-std::sin(l), -std::sin(p) * std::cos(l), std::cos(p) * std::cos(l)},
                                  {std::cos(l), -std::sin(p) * std::sin(l), std::cos(p) * std::sin(l)},
                                  {0, std::cos(p), std::sin(p)}};
        const matrix3x3<double> heading = ypr2mat(0, 0, 0);
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) {
                double expected = 0;
                // Turns the heading matrix from the local east, north, up frame into the
                // geocentric one. The result is compared with unscaled entries, so the product of
                // chunk and pose must also have a scale of 1.
                for (int m = 0; m < 3; ++m) expected += enu[r][m] * heading(m, k);
                EXPECT_NEAR(world(r, k), expected, 1e-6) << i << " " << r << k;
            }
        ++i;
    }
}
