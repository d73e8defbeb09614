/*
 * Checks the quality values of the AnalyzeImages task against an independent measure, then its
 * thread arithmetic. The first test makes one sharp photo and two blurred copies, lets scipy
 * confirm their order, runs the task on a chunk holding them and reads the values back from the
 * camera metadata of the frame. Its steps build on each other, as the last one compares a repeated
 * measurement with the first run. The second test calls threadCount directly and then runs the
 * task on an empty chunk.
 */
#include <gtest/gtest.h>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/workspace.h"
#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/task_analyze_images.h"

#include <cstdlib>
#include <sstream>

using photo_test::makeTask;
using testing_support::runCommand;
using testing_support::TempDir;

namespace {

// A camera without the entry reads as -1, so a photo the task skipped cannot pass the check for a
// positive value.
double quality(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& camera) {
    return std::strtod(frame->camera(camera->key())->meta().value("Image/Quality", "-1").c_str(), nullptr);
}

}  // namespace

// Photos blurred by ImageMagick rank below the sharp one, in the order a Laplacian variance gives them.
TEST(AnalyzeImagesTask, BlurredPhotosRankBelowSharpOnesAsALaplacianVarianceDoes) {
    ASSERT_TRUE(testing_support::haveTool("convert"));
    TempDir dir;
    const std::string sharp = dir.file("sharp.jpg");
    // Edges in every direction: a rotated checkerboard with shapes on it.
    ASSERT_EQ(runCommand("convert -size 400x300 pattern:checkerboard -scale 400% -rotate 17 -gravity center -crop "
                         "320x240+0+0 +repage -fill white -draw 'circle 160,120 160,60' -quality 95 " + sharp)
                  .exit_code,
              0);
    std::vector<std::string> files{sharp};
    for (const char* blur : {"0x2", "0x4"}) {
        files.push_back(dir.file(std::string("blur") + blur + ".jpg"));
        ASSERT_EQ(runCommand("convert " + sharp + " -blur " + blur + " -quality 95 " + files.back()).exit_code, 0);
    }
    const std::string check = dir.file("laplace.py");
    testing_support::writeFileBytes(check, "import sys, numpy as np\nfrom PIL import Image\nfrom scipy import ndimage\n"
                                           "for f in sys.argv[1:]:\n"
                                           "    a = np.asarray(Image.open(f).convert('L'), dtype=float)\n"
                                           "    print(ndimage.laplace(a).var())\n");
    // The script prints one variance per argument, so v[0] to v[2] follow the order sharp, 0x2,
    // 0x4.
    const auto scipy = runCommand(std::string(testing_support::systemPython()) + " " + check + " " + files[0] + " " +
                                  files[1] + " " + files[2]);
    ASSERT_EQ(scipy.exit_code, 0) << scipy.output;
    std::istringstream variances(scipy.output);
    double v[3];
    variances >> v[0] >> v[1] >> v[2];
    // Asserted first because ranking the task's values proves nothing unless the fixtures
    // themselves are strictly ordered.
    ASSERT_GT(v[0], v[1]);
    ASSERT_GT(v[1], v[2]);

    const auto document = Workspace::create();
    const auto chunk = document->addChunk();
    runTaskOnChunk(*makeTask("AddPhotos", {{"filenames", Variant(files)}}), chunk, ProgressCallback());
    const auto spare = chunk->addCamera();  // no photo: no value, no mark
    const auto frame = chunk->frameAt(0);
    // Three photos plus the spare camera.
    ASSERT_EQ(chunk->cameras(camera_filter::Regular).size(), 4u);
    // The cameras of the three files, in the order of the list above.
    std::vector<std::shared_ptr<CameraBase>> cameras;
    // The file list drives the outer loop, so cameras[i] belongs to files[i] whatever order the
    // chunk holds them in. The spare camera has no photo and drops out.
    for (const std::string& file : files)
        for (const auto& camera : chunk->cameras(camera_filter::Regular)) {
            const auto photo = frame->camera(camera->key())->photo();
            if (photo && photo->path() == file) cameras.push_back(camera);
        }
    ASSERT_EQ(cameras.size(), 3u);

    // Keys naming no camera of the frame: every regular camera is analysed.
    std::string printed;
    {
        // The destructor gives std::cout its own buffer back, so the text has to be copied out
        // before the block ends.
        const photo_test::CapturedStream out(std::cout);
        makeTask("AnalyzeImages", {{"cameras", Variant(std::vector<std::uint32_t>{900, 901})}})
            ->applyToChunk(chunk, ProgressCallback());
        printed = out.text();
    }
    EXPECT_NE(printed.find("Biggest image size is: 320x240\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n***\n"), std::string::npos) << printed;
    const double q[3] = {quality(frame, cameras[0]), quality(frame, cameras[1]), quality(frame, cameras[2])};
    EXPECT_GT(q[0], q[1]);
    EXPECT_GT(q[1], q[2]);
    // Together with the two checks above this makes all three values positive.
    EXPECT_GT(q[2], 0);
    EXPECT_FALSE(frame->camera(spare->key())->meta().contains("Image/Quality"));

    // One camera by key, measured again through an absent mask: the same value, overwritten.
    MetaData meta = frame->camera(cameras[1]->key())->meta();
    // A planted value: if the task passed over this camera, it would still read 7 and not the
    // first measurement.
    meta.setValue("Image/Quality", "7");
    frame->camera(cameras[1]->key())->setMeta(meta);
    makeTask("AnalyzeImages", {{"cameras", Variant(std::vector<std::uint32_t>{std::uint32_t(cameras[1]->key())})},
                               {"filter_mask", Variant(true)}})
        ->applyToChunk(chunk, ProgressCallback());
    EXPECT_DOUBLE_EQ(quality(frame, cameras[1]), q[1]);
}

TEST(AnalyzeImagesTask, ThreadsFollowTheMemoryAtThirtyBytesPerPixel) {
    const std::uint64_t gib = 1ull << 30;
    // 48,000,000 pixels at 30 bytes take 1.44e9 bytes, and 20 GiB (21,474,836,480 bytes) holds
    // 14.9 of these, rounded down to 14.
    EXPECT_EQ(TaskAnalyzeImages::threadCount(20 * gib, 8000ull * 6000, 32), 14);
    // Memory would allow 14, but the last argument caps the result at 8.
    EXPECT_EQ(TaskAnalyzeImages::threadCount(20 * gib, 8000ull * 6000, 8), 8);
    // Memory for less than one image still gives one thread.
    EXPECT_EQ(TaskAnalyzeImages::threadCount(1000, 8000ull * 6000, 32), 1);
    // Zero pixels give no size to divide by, and the result is one thread.
    EXPECT_EQ(TaskAnalyzeImages::threadCount(20 * gib, 0, 32), 1);

    // A chunk without regular cameras: nothing analysed, the task is not offered.
    const auto chunk = Workspace::create()->addChunk();
    TaskAnalyzeImages task;
    EXPECT_FALSE(task.isApplicableToChunk(chunk));
    std::string printed;
    {
        const photo_test::CapturedStream out(std::cout);
        // Run in spite of the refusal above: the task must finish without an image and report one
        // thread, as threadCount does for zero pixels.
        task.applyToChunk(chunk, ProgressCallback());
        printed = out.text();
    }
    EXPECT_NE(printed.find("Biggest image size is: 0x0\nUsing 1 threads.\nExpected memory usage: 0 GB\n\n"),
              std::string::npos)
        << printed;
}
