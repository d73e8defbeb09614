#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/file_system.h"
#include "core/path_names.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "image/metadata/meta_data.h"
#include "photo_test_support.h"
#include "support/test_support.h"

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

    std::vector<std::shared_ptr<CameraBase>> cameras = chunk->cameras();
    std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a->label() < b->label(); });
    std::vector<double> centres;
    for (const auto& camera : cameras) {
        ASSERT_TRUE(camera->hasTransform()) << camera->label();
        const vector3<double> c = camera->center();
        centres.insert(centres.end(), {c.x, c.y, c.z});
    }
    EXPECT_NE(chunk->meta().value("AlignCameras/duration"), "");
    const std::vector<double> out = testing_support::runPython(
        "import csv, numpy as np\n"
        "rows = sorted(csv.DictReader(open(r'''" + folder_->path() + "/poses.csv''')), key=lambda r: r['label'])\n"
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
    ASSERT_EQ(out.size(), 2u);
    EXPECT_LT(out[0], 0.001 * out[1]) << "error " << out[0] << " of extent " << out[1];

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
}
