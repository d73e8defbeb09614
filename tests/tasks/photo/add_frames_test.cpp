/*
 * Checks that the frames of one chunk can be appended to another. The chunks are filled by running
 * the AddPhotos task on small generated images, then AddFrames runs on the target with the source
 * named by its key. The results are read back as photo paths per frame and camera, which shows
 * directly which source image ended up where. The second test covers the mismatches that must
 * leave the target as it was.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/workspace.h"
#include "photo_test_support.h"
#include "support/test_support.h"

using photo_test::makeJpeg;
using photo_test::makeTask;
using testing_support::TempDir;

namespace {

// The cameras come from a real import, so the files must exist, and the image sizes that AddFrames
// compares are those of the files.
std::shared_ptr<Chunk> chunkWithPhotos(const std::shared_ptr<Workspace>& document, const std::vector<std::string>& files) {
    const auto chunk = document->addChunk();
    const auto task = makeTask("AddPhotos", {{"filenames", Variant(files)}});
    runTaskOnChunk(*task, chunk, ProgressCallback());
    return chunk;
}

// Gives an empty text when the frame has no such camera or the camera has no photo, so a missing
// photo shows up as a failed comparison instead of a null access.
std::string photoPath(const std::shared_ptr<Frame>& frame, const std::shared_ptr<CameraBase>& camera) {
    const auto perFrame = frame->camera(camera->key());
    return perFrame && perFrame->photo() ? perFrame->photo()->path() : std::string();
}

}  // namespace

// Frames of another chunk become new frames of the target, each target camera taking the photo of the source
// camera at its position in the chunk's camera order, whatever the keys are.
TEST(AddFramesTask, CopiesFramesWithMappedCameraKeys) {
    ASSERT_TRUE(testing_support::haveTool("convert"));
    TempDir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back(dir.file("f" + std::to_string(i) + ".jpg"));
        makeJpeg(files.back(), 32, 24, i + 1);
    }
    const auto document = Workspace::create();
    const auto target = chunkWithPhotos(document, {files[0], files[1]});
    const auto source = document->addChunk();
    source->addCamera();  // a key the target does not use, removed from the order below by its type
    source->cameraAt(0)->setType(CameraBase::Keyframe);
    runTaskOnChunk(*makeTask("AddPhotos", {{"filenames", Variant(std::vector<std::string>{files[2], files[3]})}}),
                   source, ProgressCallback());
    // Guards the point of the test: with equal keys, a copy that matched cameras by key instead of
    // by position would pass as well.
    ASSERT_NE(source->cameras(camera_filter::Regular)[0]->key(), target->cameras(camera_filter::Regular)[0]->key());

    runTaskOnChunk(*makeTask("AddFrames", {{"chunk", Variant(std::uint32_t(source->key()))}}), target,
                   ProgressCallback());
    // The target's own frame stays first, and the source's single frame follows it. The source
    // photos files[2] and files[3] land on the target's first and second camera.
    ASSERT_EQ(target->frameCount(), 2u);
    const auto cameras = target->cameras(camera_filter::Regular);
    EXPECT_EQ(photoPath(target->frameAt(0), cameras[0]), files[0]);
    EXPECT_EQ(photoPath(target->frameAt(1), cameras[0]), files[2]);
    EXPECT_EQ(photoPath(target->frameAt(1), cameras[1]), files[3]);

    // The chunk into itself: every frame once more.
    runTaskOnChunk(*makeTask("AddFrames", {{"chunk", Variant(std::uint32_t(target->key()))}}), target,
                   ProgressCallback());
    // Two frames become four, so the source frames are settled before the first one is appended.
    // Frame 3 repeats frame 1, hence files[3] again on the second camera.
    ASSERT_EQ(target->frameCount(), 4u);
    EXPECT_EQ(photoPath(target->frameAt(3), cameras[1]), files[3]);
}

// The target has one 32 x 24 camera. One source differs only in width. The other has a matching
// first camera and a second one that is too many and also wider, and there the count is what gets
// reported.
TEST(AddFramesTask, MismatchesFailBeforeAnyChange) {
    ASSERT_TRUE(testing_support::haveTool("convert"));
    TempDir dir;
    makeJpeg(dir.file("a.jpg"), 32, 24, 1);
    makeJpeg(dir.file("b.jpg"), 40, 24, 2);
    const auto document = Workspace::create();
    const auto target = chunkWithPhotos(document, {dir.file("a.jpg")});
    const auto wider = chunkWithPhotos(document, {dir.file("b.jpg")});
    const auto two = chunkWithPhotos(document, {dir.file("a.jpg"), dir.file("b.jpg")});
    struct Case {
        ParamMap map;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{}, "Null chunk"},
        {{{"chunk", Variant(std::uint32_t(wider->key()))}}, "Camera resolution mismatch"},
        {{{"chunk", Variant(std::uint32_t(two->key()))}}, "Camera count mismatch"},
    };
    // All cases run on the same target, so a change left behind by one failure would also show in
    // the cases after it.
    for (const Case& c : cases) {
        try {
            runTaskOnChunk(*makeTask("AddFrames", c.map), target, ProgressCallback());
            ADD_FAILURE() << c.message;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        EXPECT_EQ(target->frameCount(), 1u);
    }
}
