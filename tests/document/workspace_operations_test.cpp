/*
 * Checks that saveProject writes a complete second project while the open document stays with its
 * own, and that a failed save removes what it began. The project is first saved in place, then
 * written under another name and opened in a fresh Workspace, so the comparison rests on what
 * reached the disk. A geoid grid whose file does not exist then forces the failure.
 */
#include <gtest/gtest.h>

#include "crs/coordinate_operation_context.h"
#include "document/camera_base.h"
#include "crs/geodetic_grid.h"
#include "document/depth_maps.h"
#include "saved_project_fixture.h"

using testing_support::pathExists;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// The values run from 0 to 14 across the image, so it is not a constant one.
std::shared_ptr<DepthMap> smallDepth() {
    auto record = std::make_shared<DepthMap>();
    typed_image<float> image(8, 8, 1);
    for (std::uint64_t y = 0; y < 8; ++y)
        for (std::uint64_t x = 0; x < 8; ++x) image.at(x, y, 0) = float(x + y);
    record->setDepthImage(image);
    return record;
}

}  // namespace

TEST(WorkspaceOperations, SaveProjectWritesANewProjectAndAFailureLeavesNone) {
    TempDir dir;
    saved_project::Project project(dir);
    project.chunk->setLabel("site chunk");
    project.chunk->addCamera()->setLabel("IMG_1");
    auto depthMaps = std::make_shared<DepthMaps>();
    project.frame->setDepthMaps(depthMaps);
    depthMaps->setDepthMap(0, 0, smallDepth());
    project.document->save(silent);

    const auto copy = project.document->saveProject(dir.file("other.qlx"), silent);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(pathExists(dir.file("other.qlx")));
    EXPECT_TRUE(pathExists(dir.file("other.files/project.zip")));
    // A separate Workspace has to read the files, since it shares no objects with the document
    // that wrote them.
    auto reopened = Workspace::create();
    ASSERT_TRUE(reopened->openProject(dir.file("other.qlx")));
    const auto chunk = reopened->findChunk(project.chunk->key());
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->label(), "site chunk");
    EXPECT_EQ(chunk->cameras().size(), 1u);
    const auto copied = chunk->frameAt(0)->depthMaps();
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->cameraKeys(), (KeySet{0}));
    // The copied depth maps must live in the new project's folder and not refer back to the source
    // project.
    EXPECT_NE(copied->path().find("other.files"), std::string::npos) << copied->path();
    // The source document is unchanged and still its own project.
    EXPECT_EQ(project.document->path(), dir.file("site.qlx"));

    // A geoid that cannot be copied fails the save, and nothing of the new project stays.
    auto context = std::make_shared<CoordinateOperationContext>();
    auto grid = std::make_shared<GeodeticGrid>();
    grid->path = dir.file("missing/geoid.tif");
    context->grids.push_back(grid);
    project.document->setGeoids(context);
    EXPECT_THROW(project.document->saveProject(dir.file("third.qlx"), silent), std::runtime_error);
    // Both the project file and its folder of data have to be gone, as either could be mistaken
    // for a saved project.
    EXPECT_FALSE(pathExists(dir.file("third.qlx")));
    EXPECT_FALSE(pathExists(dir.file("third.files")));
}
