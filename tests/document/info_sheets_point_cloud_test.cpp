#include <gtest/gtest.h>

#include "sheet_render.h"

#include <string>

#include "core/progress_callback.h"
#include "crs/display_text.h"
#include "document/chunk.h"
#include "document/depth_maps.h"
#include "document/frame.h"
#include "document/info_sheets.h"
#include "document/information.h"
#include "document/point_cloud.h"
#include "document/point_cloud_test_store.h"
#include "tie_points_fixture.h"

namespace {

using sheet_render::render;

std::shared_ptr<PointCloud> sampleCloud(const std::shared_ptr<Frame>& frame) {
    auto cloud = std::make_shared<PointCloud>();
    auto tile = std::make_shared<PointCloud::Tile>();
    tile->data = test_store::sampleCloud().serialize();
    cloud->addTile(tile);
    frame->setPointCloud(cloud);
    cloud->updateStatistics(ProgressCallback());
    return cloud;
}

// The sample store: five live points (classes 2, 2, 5, 5, 6; one deleted point of class 3) with colours,
// normals and confidences 0 to 5.
TEST(PointCloudSheet, RowsInOrderWithRangesAndClasses) {
    test_store::install();
    tie_fixture::AlignedChunk scene(1);
    const auto cloud = sampleCloud(scene.frame);
    matrix4x4<double> scale = matrix4x4<double>::identity();
    scale.m[0] = scale.m[5] = scale.m[10] = 2;
    cloud->setTransformRecord(scale);
    MetaData meta;
    meta.setValue("BuildDenseCloud/max_neighbors", "50");
    cloud->setMeta(meta);

    Information::Sheet sheet;
    pointCloudInformation(cloud, sheet);
    const std::string text = render(sheet);
    const double step = cloud->coordinatePrecision();
    ASSERT_NE(step, 0);
    const std::string expected = "Points=5\nCoordinate precision=" + lengthText(2 * step) +
                                 "\nPoint attributes=\n  Color=" +
                                 bandsSummary(cloud->bands(), static_cast<DataType>(cloud->dataType())) +
                                 "\n  Normal=\n  Confidence=0 - 5\nPoint classes=\n  Ground=2\n"
                                 "  High Vegetation=2\n  Building=1\n";
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    // Parameters recorded under the older group name show as point cloud generation parameters.
    Information::Sheet parameters;
    pointCloudParameterRows(cloud->buildMeta(), parameters);
    EXPECT_FALSE(parameters.empty());
    EXPECT_NE(text.find(render(parameters)), std::string::npos) << text;

    Information::Sheet none;
    pointCloudInformation(nullptr, none);
    EXPECT_TRUE(none.empty());
    Information::Sheet dispatched;
    assetInformation(cloud, dispatched);
    EXPECT_EQ(render(dispatched), text);
}

// Attributes the store reports only as per-node ranges: the deleted point of leaf 1 carries values outside
// every range and must not widen them; a leaf whose vector is short has no values for it.
TEST(PointCloudSheet, StoreRangesOfLidarAttributes) {
    test_store::install();
    tie_fixture::AlignedChunk scene(1);
    test_store::Cloud store = test_store::sampleCloud();
    store.layout.colors = store.layout.normals = store.layout.confidence = false;
    store.layout.intensity = store.layout.sourceId = store.layout.timestamp = true;
    store.layout.rowIndex = store.layout.columnIndex = true;
    test_store::Node& first = store.nodes[1];
    test_store::Node& second = store.nodes[2];
    first.intensity = {0, 4095, 12, 65535};
    second.intensity = {100, 200};
    first.sourceId = {7, 7, 9, 0};
    second.sourceId = {12, 8};
    first.timestamp = {1010.5, 1000.04, 1020, 5};
    second.timestamp = {1125.04, 1100};
    second.columnIndex = {4000000000u, 3};
    first.columnIndex = {1};  // shorter than the node: absent there
    // Row indices are declared by the layout but no node has them.

    auto cloud = std::make_shared<PointCloud>();
    auto tile = std::make_shared<PointCloud::Tile>();
    tile->data = store.serialize();
    cloud->addTile(tile);
    scene.frame->setPointCloud(cloud);
    cloud->updateStatistics(ProgressCallback());

    Information::Sheet sheet;
    pointCloudInformation(cloud, sheet);
    const std::string text = render(sheet);
    const std::string expected = "Point attributes=\n  Intensity=0 - 4095\n  Source ID=7 - 12\n  Timestamp=1000.0 / +" +
                                 formatDuration(125) + "\n  Row index=\n  Column index=3 - 4000000000\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(PointCloudSheet, ChunkSheetHasDepthMapsAndPointCloudSections) {
    test_store::install();
    tie_fixture::AlignedChunk scene(1);
    scene.frame->setDepthMaps(std::make_shared<DepthMaps>());
    const auto cloud = sampleCloud(scene.frame);
    Information::Sheet sheet;
    frameInformation(scene.frame, sheet, ProgressCallback());
    std::string titles;
    for (const auto& section : sheet) titles += section.name + ";";
    EXPECT_EQ(titles, "General;Depth Maps;Point Cloud;");
    // An empty depth maps asset still has its section, with its count.
    ASSERT_FALSE(sheet[1].children.empty());
    EXPECT_EQ(sheet[1].children[0].value, "0");
    EXPECT_EQ(sheet[2].children[0].value, "5");
}

}  // namespace
