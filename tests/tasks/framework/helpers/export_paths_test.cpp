/*
 * Checks how one export path template turns into a path for each asset. The first test covers the
 * split into folder, stem and extension and the insertion of a {frame} field; the second builds on
 * both, naming the paths of assets in a chunk. That test passes the same path map to successive
 * calls, and after the first one it looks only at the keys just passed.
 */
#include "document/asset_base.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "tasks/framework/helpers/export_paths.h"

#include <gtest/gtest.h>

TEST(ExportPaths, TemplatesSplitAndTakeTheFrameField) {
    struct Case {
        const char* path;
        const char* folder;
        const char* stem;
        const char* extension;
        const char* framed;
    };
    // The extension starts at the last dot of the file name, so ".hidden" has an empty stem and
    // the dot in "run.2" stays in the folder. A path that already has a frame field comes back
    // unchanged.
    const Case cases[] = {
        {"/data/dem.tif", "/data/", "dem", ".tif", "/data/dem{frame}.tif"},
        {"/data/out", "/data/", "out", "", "/data/out{frame}"},
        {".hidden", "", "", ".hidden", "{frame}.hidden"},
        {"/data/run.2/out", "/data/run.2/", "out", "", "/data/run.2/out{frame}"},
        {"C:\\exports\\model.obj", "C:\\exports\\", "model", ".obj", "C:\\exports\\model{frame}.obj"},
        {"/data/f{frame:03}.tif", "/data/", "f{frame:03}", ".tif", "/data/f{frame:03}.tif"},
    };
    for (const Case& c : cases) {
        const PathTemplateParts parts = splitPathTemplate(c.path);
        EXPECT_EQ(parts.folder, c.folder) << c.path;
        EXPECT_EQ(parts.stem, c.stem) << c.path;
        EXPECT_EQ(parts.extension, c.extension) << c.path;
        EXPECT_EQ(withFrameField(c.path), c.framed) << c.path;
    }
}

TEST(ExportPaths, OnePathPerAssetNamedAfterItsLabel) {
    const auto chunk = Workspace::create()->addChunk();
    const int model = 23, cloud = 22;
    auto first = chunk->addAsset(model, nullptr);
    auto second = chunk->addAsset(model, nullptr);
    first->setLabel("Model 1");
    second->setLabel("Model 1");
    std::map<int, std::string> paths;
    // Key 77 belongs to neither asset and must leave no entry, since the whole map is compared.
    // The label replaces the stem "model", its space becomes an underscore, and the second
    // "Model_1" gets a 2 appended to stay unique.
    assetExportPaths(chunk, model, {int(first->key()), int(second->key()), 77}, "/out/model.obj", paths, false);
    EXPECT_EQ(paths, (std::map<int, std::string>{{int(first->key()), "/out/Model_1.obj"},
                                                 {int(second->key()), "/out/Model_12.obj"}}));

    auto a = chunk->addAsset(cloud, nullptr);
    auto b = chunk->addAsset(cloud, nullptr);
    // Without labels the template's own stem is kept, and again only the second path is numbered.
    assetExportPaths(chunk, cloud, {int(a->key()), int(b->key())}, "/data/result.laz", paths, false);
    EXPECT_EQ(paths[int(a->key())], "/data/result.laz");
    EXPECT_EQ(paths[int(b->key())], "/data/result2.laz");
    assetExportPaths(chunk, cloud, {int(a->key())}, "/data/r{frame:03}.laz", paths, true);
    EXPECT_EQ(paths[int(a->key())], "/data/r{frame:03}.laz");
    a->setLabel("DEM");
    // The label replaces "dem", and {frame} is added because this template has no frame field of
    // its own.
    assetExportPaths(chunk, cloud, {int(a->key())}, "/data/dem.tif", paths, true);
    EXPECT_EQ(paths[int(a->key())], "/data/DEM{frame}.tif");
}
