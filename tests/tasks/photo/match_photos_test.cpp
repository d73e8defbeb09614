/*
 * Runs the MatchPhotos task with parameters it must refuse and checks the message and that the
 * frame got no tie points.
 */
#include <gtest/gtest.h>

#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/task_match_photos.h"

using photo_test::makeJpeg;
using photo_test::makeTask;
using testing_support::TempDir;

// Parameter maps that cannot run are refused before the frame changes: a single photo, work item sizes of 0 or
// less, a stage the task does not have.
TEST(MatchPhotosTask, RefusesWhatCannotRun) {
    ASSERT_TRUE(testing_support::haveTool("convert"));
    TempDir dir;
    makeJpeg(dir.file("a.jpg"), 64, 48, 1);
    makeJpeg(dir.file("b.jpg"), 64, 48, 2);
    const auto document = Workspace::create();
    const auto chunk = document->addChunk();
    makeTask("AddPhotos", {{"filenames", Variant(std::vector<std::string>{dir.file("a.jpg"), dir.file("b.jpg")})}})
        ->applyToChunk(chunk, ProgressCallback());
    ASSERT_EQ(chunk->cameraCount(), 2u);
    struct Case {
        ParamMap map;
        const char* message;
    };
    // Two photos are in the chunk, so naming one key in the first case leaves a single photo and
    // no pair. The other cases keep both photos and break one size each.
    const std::vector<Case> cases = {
        {{{"cameras", Variant(std::vector<std::uint32_t>{std::uint32_t(chunk->cameraAt(0)->key())})}},
         "Not enough items"},
        {{{"workitem_size_cameras", Variant(0)}}, "Invalid work item size"},
        {{{"workitem_size_pairs", Variant(-3)}}, "Invalid work item size"},
    };
    for (const Case& c : cases) {
        try {
            makeTask("MatchPhotos", c.map)->applyToChunk(chunk, ProgressCallback());
            // Reached only if the task did not throw; the message tells which case it was.
            ADD_FAILURE() << c.message;
        } catch (const std::exception& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // The cases share one chunk, so tie points left by one would also show in the next.
        EXPECT_FALSE(chunk->frame()->hasTiePoints());
    }
    TaskMatchPhotos staged;
    staged.params().subtask = 8;
    // Calls process directly, with a stage number set by hand.
    EXPECT_THROW(staged.process(chunk->frame(), ProgressCallback()), std::runtime_error);
    EXPECT_TRUE(makeTask("MatchPhotos", {})->isApplicableToChunk(chunk));
}
