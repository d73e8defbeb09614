// The captions of the workspace tree, without a translator installed (source texts, counts filled in).

#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/information.h"
#include "document/mesh.h"
#include "crs/coordinate_system.h"
#include "crs/ortho_projection.h"
#include "document/elevation.h"
#include "document/mesh_model.h"
#include "document/orthomosaic.h"
#include "document/tiled_model.h"
#include "document/point_cloud.h"
#include "document/shape.h"
#include "document/transform.h"
#include "document/workspace.h"
#include "document/workspace_captions.h"

#include <gtest/gtest.h>

// Counts appear only where there is something to count, and the workspace and chunk captions
// choose different ones: laser scans show in the first, markers and frames in the second.
TEST(WorkspaceCaptions, DocumentChunkAndComponentSummaries) {
    auto document = Workspace::create();
    EXPECT_EQ(workspaceCaption(document), "Workspace (0 chunks)");

    auto first = document->addChunk();
    first->setLabel("North");
    // Only its label and the mark: one frame, nothing counted.
    EXPECT_EQ(chunkCaption(first), "North");
    for (int i = 0; i < 60; ++i) first->addCamera();
    first->addMarker();
    // Only one of the two point clouds is marked as a laser scan, so the workspace caption counts
    // 1 and not 2.
    auto scan = first->addPointCloud();
    scan->setLaserScan(true);
    first->addPointCloud();

    auto second = document->addChunk();
    second->setLabel("South");
    for (int i = 0; i < 40; ++i) second->addCamera();
    // A chunk starts with one frame, so one more makes the "2 frames" expected below. A single
    // frame is not mentioned.
    second->addFrame();
    // Images are summed over the chunks: 60 + 40 = 100.
    EXPECT_EQ(workspaceCaption(document), "Workspace (2 chunks, 100 images, 1 laser scans)");
    EXPECT_EQ(chunkCaption(first), "North (60 images, 1 markers)");
    EXPECT_EQ(chunkCaption(second), "South (40 images, 2 frames)");

    struct Case {
        bool translation, rotation, scale, translationLocked, rotationLocked, scaleLocked;
        const char* mark;
    };
    // With all parts present and locked the mark is [R]; with only the scale locked it is [S]. A
    // rotation alone, unlocked, gives [T]. Locks on parts that are absent give no mark.
    for (const Case& c : {Case{true, true, true, true, true, true, " [R]"}, Case{true, true, true, false, false, true, " [S]"},
                          Case{false, true, false, false, false, false, " [T]"}, Case{false, false, false, true, true, true, ""}}) {
        Transform t;
        t.hasTranslation = c.translation;
        t.hasRotation = c.rotation;
        t.hasScale = c.scale;
        t.translationLocked = c.translationLocked;
        t.rotationLocked = c.rotationLocked;
        t.scaleLocked = c.scaleLocked;
        EXPECT_EQ(transformMark(t), c.mark);
    }

    auto component = first->addComponent();
    component->setLabel("Component 1");
    const auto cameras = first->cameras();
    // The component counts the cameras that point to it, 7 of the chunk's 60. Its mark follows the
    // count.
    for (int i = 0; i < 7; ++i) cameras[i]->setComponent(component);
    Transform scaled;
    scaled.hasScale = true;
    scaled.scaleLocked = true;
    component->setTransform(scaled);
    EXPECT_EQ(componentCaption(component), "Component 1 (7 cameras) [S]");

    // A null object gives an empty caption, so callers need no check of their own.
    EXPECT_EQ(workspaceCaption(nullptr), "");
    EXPECT_EQ(chunkCaption(nullptr), "");
}

TEST(WorkspaceCaptions, ProductsShapesAndFixedTexts) {
    auto model = std::make_shared<MeshModel>();
    auto mesh = std::make_shared<Mesh>();
    // Only the number of faces matters here, so default faces will do. Digits are grouped in
    // threes.
    mesh->faces.resize(1234567);
    model->setData(mesh);
    model->setMetaValue("BuildDepthMaps/downscale", "4");
    EXPECT_EQ(modelCaption(model), "3D Model (1,234,567 faces, Medium quality)");
    // A downscale of 3 has no quality name, so that part of the caption is dropped and the count
    // stays.
    model->setMetaValue("BuildDepthMaps/downscale", "3");
    EXPECT_EQ(modelCaption(model), "3D Model (1,234,567 faces)");

    // A point cloud without a chunk entry has no name of its own; its count and quality still show.
    auto cloud = std::make_shared<PointCloud>();
    PointCloudStatistics stats;
    stats.validCount = 2500;
    cloud->setStatistics(stats, true);
    cloud->setMetaValue("BuildDepthMaps/downscale", "2");
    EXPECT_EQ(pointCloudCaption(cloud), " (2,500 points, High quality)");

    // Rasters give their full size and ground resolution; a tiled model its levels and resolution.
    auto ortho = std::make_shared<Orthomosaic>();
    ortho->setSize(4000, 3000);
    // The extent is 200 m wide over 4000 pixels and 150 m high over 3000, 0.05 m per pixel either
    // way, shown as 5 cm. The corners are given as left and top, then right and bottom.
    ortho->setExtent({499900, 150}, {500100, 0});
    ortho->setProjection(OrthoProjection(CoordinateSystem("EPSG::32633"), matrix4x4<double>::identity()));
    EXPECT_EQ(orthomosaicCaption(ortho), " (4000x3000, 5 cm/pix)");
    auto dem = std::make_shared<Elevation>();
    dem->setDimensions(1000, 500);
    // 2000 over 1000 pixels and 1000 over 500 both give 2 m per pixel.
    dem->setExtent({0, 1000}, {2000, 0});
    EXPECT_EQ(elevationCaption(dem), " (1000x500, 2 m/pix)");
    auto tiled = std::make_shared<TiledModel>();
    tiled->setMetaValue("BuildTiledModel/nlevels", "5");
    // The unit follows the size of the value: 0.0025 m reads as 2.5 mm, and below 1234.5 m reads
    // as 1.23 km, rounded to three digits.
    tiled->setMetaValue("BuildTiledModel/resolution", "0.0025");
    EXPECT_EQ(tiledModelCaption(tiled), " (5 levels, 2.5 mm/pix)");
    EXPECT_EQ(resolutionText(1234.5), "1.23 km/pix");

    auto polygon = std::make_shared<Shape>(0);
    // The ring has six points, but the last repeats the first and is not counted, which leaves 5
    // vertices. A shape without a label is called "Unnamed".
    polygon->setGeometry(Geometry::fromType(3, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5, 2, 0}, {0, 1, 0}, {0, 0, 0}}, false));
    EXPECT_EQ(shapeCaption(polygon), "Unnamed (Polygon, 5 vertices)");
    auto point = std::make_shared<Shape>(1);
    point->setLabel("P1");
    point->setGeometry(Geometry::fromType(1, {{3, 4, 0}}, false));
    EXPECT_EQ(shapeCaption(point), "P1 (Point)");
    // A label holding "%2" is shown as it is, not filled in.
    point->setLabel("%2 mark");
    EXPECT_EQ(shapeCaption(point), "%2 mark (Point)");

    std::array<std::uint64_t, 8> counts{};
    EXPECT_EQ(shapeCountsText(counts), "");
    EXPECT_EQ(shapeGroupCaption("Layer", counts), "Layer");
    // The index is the geometry type, with the same numbers that fromType takes above: 1 for
    // points, 3 for polygons. Types with a count of zero are left out.
    counts[1] = 3;
    counts[3] = 1200;
    EXPECT_EQ(shapeCountsText(counts), "(3 Point, 1,200 Polygon)");
    EXPECT_EQ(shapeGroupCaption("Layer", counts), "Layer (3 Point, 1,200 Polygon)");

    // 4063 is the sum of bits 0 to 4 and 6 to 11; it reads "All" without bit 5.
    EXPECT_EQ(calibrationParamsCaption(4063), "All");
    EXPECT_EQ(calibrationParamsCaption(0), "None");
    // Bit 0 is f and bit 6 is k1. In the next check two bits are set but one name appears, so a
    // bit without a name is passed over.
    EXPECT_EQ(calibrationParamsCaption(1u | 1u << 6), "f, k1");
    EXPECT_EQ(calibrationParamsCaption(1u << 17 | 1u << 19), "s4");

    EXPECT_EQ(dataSourceName(10), "Depth maps + Laser scans");
    // Numbers without a name, negative ones included, give an empty text and not a substitute
    // name.
    EXPECT_EQ(dataSourceName(13), "");
    EXPECT_EQ(dataSourceName(-1), "");
    EXPECT_EQ(qualityName(16), "Lowest quality");
    EXPECT_EQ(qualityName(3), "");
}
