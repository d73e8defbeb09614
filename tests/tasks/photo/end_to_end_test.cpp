#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/file_system.h"
#include "core/path_names.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "image/metadata/meta_data.h"
#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/component_split.h"
#include "tasks/photo/partition_groups.h"
#include "tasks/photo/task_align_cameras.h"

using photo_test::makeTask;
using testing_support::TempDir;

namespace {

// Rendered once per test run: a textured scene seen by known cameras, with the true poses in poses.csv.
class SamplePhotos : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempDir>();
        if (const char* ready = std::getenv("CORVANTIS_SAMPLE_PHOTOS")) {
            // A folder rendered before, for runs during development.
            for (const std::string& file : filesystem::listFiles(ready))
                testing_support::writeFileBytes(folder_->file(filesystem::fileName(file)),
                                                testing_support::readFileBytes(file));
            return;
        }
        const std::string tool = std::string(CORVANTIS_TEST_DATA) + "/../../tools/sample/make_sample_photos.py";
        const auto made = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + tool + " " +
                                                      folder_->path() + " --count 8 --width 1024 --height 683");
        ASSERT_EQ(made.exit_code, 0) << made.output;
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static std::vector<std::string> photos() {
        std::vector<std::string> files;
        for (const std::string& file : filesystem::listFiles(folder_->path()))
            if (filesystem::extensionLower(file) == ".jpg") files.push_back(file);
        std::sort(files.begin(), files.end());
        return files;
    }

    static std::unique_ptr<TempDir> folder_;
};

std::unique_ptr<TempDir> SamplePhotos::folder_;

// The largest camera-centre error after the best similarity (numpy) from the estimated centres, ordered by
// label, to the true ones of poses.csv, and the extent of the true centres.
std::vector<double> centreError(const std::string& folder, const std::vector<double>& centres) {
    return testing_support::runPython(
        "import csv, numpy as np\n"
        "rows = sorted(csv.DictReader(open(r'''" + folder + "/poses.csv''')), key=lambda r: r['label'])\n"
        "truth = np.array([[float(r['x']), float(r['y']), float(r['z'])] for r in rows])\n"
        "est = np.array(data).reshape(-1, 3)\n"
        "mt, me = truth.mean(0), est.mean(0)\n"
        "a, b = truth - mt, est - me\n"
        "u, s, vt = np.linalg.svd(a.T @ b)\n"
        "d = np.sign(np.linalg.det(u @ vt))\n"
        "D = np.diag([1, 1, d])\n"
        "R = u @ D @ vt\n"
        "scale = (s * np.diag(D)).sum() / (b ** 2).sum()\n"
        "fitted = scale * (R @ b.T).T + mt\n"
        "out.append(float(np.linalg.norm(fitted - truth, axis=1).max()))\n"
        "out.append(float(np.linalg.norm(truth.max(0) - truth.min(0))))\n",
        centres);
}

std::vector<std::shared_ptr<CameraBase>> camerasByLabel(const std::shared_ptr<Chunk>& chunk) {
    std::vector<std::shared_ptr<CameraBase>> cameras = chunk->cameras();
    std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
    return cameras;
}

// The staged chain with the cameras split into two groups: each group aligns as a block of its own, the
// blocks are merged through the block files, and the joined result is as accurate as a local run. The block
// files have the stored layout (count, offset table, records that state their own size), read by Python.
void alignTwoGroupsThroughTheTaskFolder(const std::shared_ptr<Chunk>& chunk, const std::string& data,
                                        const std::string& truth) {
    for (const auto& camera : chunk->cameras()) camera->resetTransform();
    chunk->setMeta(MetaData());
    TaskAlignCameras top;
    top.process(chunk, ProgressCallback());
    ASSERT_EQ(top.subtasks().size(), 2u);
    auto initialize = std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[0].task);
    initialize->process(chunk, ProgressCallback());
    const std::string folder = initialize->params().cache_path;

    // The partition the stages work from, replaced by two groups: neighbours on the ring of oblique views with
    // two views from above each.
    const std::vector<std::shared_ptr<CameraBase>> cameras = camerasByLabel(chunk);
    ASSERT_EQ(cameras.size(), 8u);
    std::vector<std::vector<std::array<std::int32_t, 2>>> groups(2);
    const int groupOf[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    for (std::size_t i = 0; i < cameras.size(); ++i) groups[groupOf[i]].push_back({6, std::int32_t(cameras[i]->key())});
    savePartitionGroups(groups, initialize->groupsPath(0));

    TaskAlignCameras align(*initialize);
    align.params().subtask = 2;
    for (std::uint64_t g = 0; g < groups.size(); ++g) {
        align.setWorkitemIndex(g);
        align.setWorkitemCount(groups.size());
        align.process(chunk, ProgressCallback());
    }
    TaskAlignCameras update(*initialize);
    update.params().subtask = 3;
    runTaskOnChunk(update, chunk, ProgressCallback());

    for (const std::string name : {"matches.dat", "align0.grp", "blocks0_0.dat", "blocks0_1.dat", "blocks0.dat",
                                   "align1.grp", "blocks1_0.dat"})
        EXPECT_TRUE(testing_support::pathExists(folder + "/" + name)) << name;
    const std::vector<double> layout = testing_support::runPython(
        "import struct, os\n"
        "for name in ['blocks0_0.dat', 'blocks0_1.dat', 'blocks1_0.dat']:\n"
        "    b = open(os.path.join(r'''" + folder + "''', name), 'rb').read()\n"
        "    n, first = struct.unpack_from('<QQ', b, 0)\n"
        "    size, = struct.unpack_from('<Q', b, first)\n"
        "    out.extend([n, first, first + size - len(b)])\n"
        "b = open(os.path.join(r'''" + folder + "''', 'blocks0.dat'), 'rb').read()\n"
        "n, = struct.unpack_from('<Q', b, 0)\n"
        "out.append(n)\n"
        "out.extend(struct.unpack_from('<%di' % (2 * n), b, 8))\n",
        {});
    EXPECT_EQ(layout, (std::vector<double>{1, 16, 0, 1, 16, 0, 1, 16, 0, 2, 0, 0, 1, 0}));

    std::vector<double> centres;
    for (const auto& camera : cameras) {
        ASSERT_TRUE(camera->hasTransform()) << camera->label();
        const vector3<double> c = camera->center();
        centres.insert(centres.end(), {c.x, c.y, c.z});
    }
    const std::vector<double> out = centreError(truth, centres);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[0], 0.001 * out[1]) << "error " << out[0] << " of extent " << out[1];
    EXPECT_NE(chunk->meta().value("AlignCameras/duration"), "");

    auto cleanup = std::static_pointer_cast<TaskAlignCameras>(top.subtasks()[1].task);
    cleanup->process(chunk, ProgressCallback());
    EXPECT_FALSE(filesystem::isDirectory(folder));
    EXPECT_TRUE(filesystem::listFolder(data, true, true).empty());
    EXPECT_TRUE(cameras[0]->hasTransform()) << "a completed run is kept";
}

}  // namespace

// Photos in, matched, aligned: every camera aligns, and after the best similarity to the true poses the camera
// centres are off by less than 0.1 % of the extent of the camera positions.
TEST_F(SamplePhotos, AddMatchAlignFromTheRegistry) {
    const std::vector<std::string> files = photos();
    ASSERT_EQ(files.size(), 8u);
    const auto document = Workspace::create();
    const auto chunk = document->addChunk();
    makeTask("AddPhotos", {{"filenames", Variant(files)}})->applyToChunk(chunk, ProgressCallback());
    ASSERT_EQ(chunk->cameraCount(), 8u);
    makeTask("MatchPhotos", {{"downscale", Variant(1)}})->applyToChunk(chunk, ProgressCallback());
    ASSERT_TRUE(chunk->hasTiePoints());
    // Not saved: the alignment runs in this process.
    makeTask("AlignCameras", {})->applyToChunk(chunk, ProgressCallback());

    std::vector<std::shared_ptr<CameraBase>> cameras = camerasByLabel(chunk);
    std::vector<double> centres;
    for (const auto& camera : cameras) {
        ASSERT_TRUE(camera->hasTransform()) << camera->label();
        const vector3<double> c = camera->center();
        centres.insert(centres.end(), {c.x, c.y, c.z});
    }
    EXPECT_NE(chunk->meta().value("AlignCameras/duration"), "");
    const std::vector<double> out = centreError(folder_->path(), centres);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[0], 0.001 * out[1]) << "error " << out[0] << " of extent " << out[1];

    // Three cameras split off into a component of their own keep their poses.
    const matrix4x4<double> kept = cameras[0]->transform();
    splitComponents(chunk, {{6, cameras[0]->key()}, {6, cameras[1]->key()}, {6, cameras[2]->key()}}, ProgressCallback());
    EXPECT_EQ(chunk->componentCount(), 2u);
    EXPECT_NE(cameras[0]->component(), cameras[5]->component());
    EXPECT_EQ(cameras[0]->component(), cameras[2]->component());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cameras[0]->transform()(i, 3), kept(i, 3), 1e-6);
    // Merged again through their shared tie points: one component, the cameras where they were.
    std::set<Object::key_t> parts;
    for (const auto& component : chunk->components()) parts.insert(component->key());
    mergeComponents(chunk, parts, ProgressCallback());
    EXPECT_EQ(chunk->componentCount() - chunk->unusedComponentKeys().size(), 1u);
    EXPECT_EQ(cameras[0]->component(), cameras[5]->component());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(cameras[0]->transform()(i, 3), kept(i, 3), 1e-3 * out[1]);

    // The same task in a saved project runs as stages in a task folder beside the chunk's data: it aligns the
    // cameras again, records the same entries and leaves no folder behind.
    const std::set<std::string> localKeys = chunk->meta().keys();
    TempDir project;
    const std::string data = project.file("project.files/0");
    filesystem::createDirectories(data);
    chunk->setPath(data + "/chunk.zip");
    for (const auto& camera : cameras) camera->resetTransform();
    chunk->setMeta(MetaData());
    makeTask("AlignCameras", {})->applyToChunk(chunk, ProgressCallback());
    for (const auto& camera : cameras) EXPECT_TRUE(camera->hasTransform()) << camera->label();
    EXPECT_EQ(chunk->meta().keys(), localKeys);
    EXPECT_TRUE(filesystem::listFolder(data, true, true).empty());

    // Once more with the camera groups set to two: the blocks go through the block files of the task folder.
    alignTwoGroupsThroughTheTaskFolder(chunk, data, folder_->path());
}
