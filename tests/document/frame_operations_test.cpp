/*
 * Checks how a frame's world extent grows from its cameras and other contents, which markers get
 * projections, and that removing nothing raises no change signal. The first test works on a nearly
 * empty frame with one camera. The second adds one kind of content after another to the same
 * frame, so each expected box also covers what the earlier cases added and the order of the cases
 * matters. It replaces the tiled model reader factory and the point cloud store backend for its
 * duration and sets both back to null at the end.
 */
#include <gtest/gtest.h>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "document/shapes.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/point_cloud.h"
#include "document/tiled_model.h"
#include "document/trajectory.h"
#include "document/trajectory_data.h"
#include "document/transform.h"
#include "point_cloud_test_store.h"
#include "crs/crs_transformer.h"
#include "crs/matrix_ops.h"
#include <functional>

namespace {

// Counts the change signals of chunk objects from its construction on. The signal belongs to the
// class and not to one object, so create this after the set-up steps, whose signals would be
// counted too.
struct ChunkFlags : sigslot::has_slots {
    ChunkFlags() { ChunkObject::changed.connect(this, &ChunkFlags::onChanged); }
    void onChanged(ChunkObject*, int) { ++count; }
    int count = 0;
};

// A tiled model whose geometry is the unit cube, whatever the tile transform.
class CubeTiledReader : public TiledModelReader {
public:
    void open(const std::shared_ptr<TiledModel>&) override {}
    // Moves each cube corner by the tile transform first and by the transformer second, so the box
    // is built in the target system and stays right under rotation.
    bbox3<double> boundingBox(const CrsTransformer& transformer, const matrix4x4<double>& tileTransform) override {
        bbox3<double> box;
        for (int i = 0; i < 8; ++i) {
            // The three bits of i choose x, y and z: i = 5 gives the corner (1, 0, 1).
            const vector3<double> corner((i & 1) ? 1.0 : 0.0, (i & 2) ? 1.0 : 0.0, (i & 4) ? 1.0 : 0.0);
            const vector3<double> p = crsmath::apply(tileTransform, corner);
            box.add(transformer.toCrs(p));
        }
        return box;
    }
    void samplePoints(std::vector<vector3<double>>&, const matrix4x4<double>&) override {}
};

}  // namespace

TEST(FrameOperations, ExtentsLeaveEmptyContentsOutAndMarkersArePlaced) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    // Shapes without any coordinates add nothing to the box.
    frame->setShapes(std::make_shared<Shapes>());
    // An empty box has its minimum above its maximum, which is what the checks test for.
    const bbox3<double> none = frame->worldExtent();
    EXPECT_GT(none.min.x, none.max.x);
    EXPECT_GT(chunk->worldBoundingBox().min.z, chunk->worldBoundingBox().max.z);

    auto sensor = chunk->addSensor();
    sensor->setSize(100, 80);
    sensor->setFocalLength(50.0);
    // A focal length of 50 at a pixel size of 0.01 makes 5000 pixels.
    sensor->setPixelSize(0.01, 0.01);
    auto camera = chunk->addCamera();
    camera->setSensor(sensor);
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(0, 3) = 2.0;
    camera->setOwnTransform(pose);
    const bbox3<double> box = frame->worldExtent();
    // One camera contributes only its centre, so the box is a single point with equal minimum and
    // maximum.
    EXPECT_EQ(box.min.x, 2.0);
    EXPECT_EQ(box.max.x, 2.0);
    EXPECT_EQ(chunk->worldBoundingBox().max.x, 2.0);

    // In front of the camera: a projection near the image centre; behind it: none, the location still set.
    auto seen = frame->createMarkerAt({2.0, 0.0, 10.0}, false);
    ASSERT_EQ(seen->projections().size(), 1u);
    // The point lies straight ahead of the camera at x = 2, so it falls on the middle of the 100
    // pixel wide image. The tolerance of 1 leaves room for how the centre is counted.
    EXPECT_NEAR(seen->projections().begin()->second.x, 50.0, 1.0);
    auto hidden = frame->createMarkerAt({2.0, 0.0, -10.0}, false);
    EXPECT_TRUE(hidden->projections().empty());
    EXPECT_TRUE(hidden->markerBase()->reference().hasLocation);
    EXPECT_EQ(hidden->markerBase()->reference().location.z, -10.0);

    // Removing no shapes marks nothing.
    ChunkFlags flags;
    frame->removeShapes(KeySet{});
    frame->removeShapeGroups(KeySet{}, true);
    EXPECT_EQ(flags.count, 0);
}

TEST(FrameOperations, ExtentGathersCloudsModelsTiledModelsAndTrajectoriesInWorldCoordinates) {
    const auto backend = test_store::install();
    setTiledModelReaderFactory([] { return std::make_unique<CubeTiledReader>(); });
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    Transform transform;
    // With scale 2 and this shift, a chunk point (1, 2, 3) lands at (1002, 4, 6) in the world.
    transform.setTranslation({1000, 0, 0});
    transform.setRotation(matrix3x3<double>::identity());
    transform.setScale(2.0);
    chunk->setTransform(transform);
    struct Case {
        const char* what;
        std::function<void()> add;
        bbox3<double> expected;  // the box so far, in world coordinates
    };
    const std::vector<Case> cases = {
        {"mesh",
         [&] {
             auto mesh = std::make_shared<Mesh>();
             mesh->vertices.push_back({{0.0f, 0.0f, 0.0f}});
             mesh->vertices.push_back({{1.0f, 2.0f, 3.0f}});
             auto model = std::make_shared<MeshModel>();
             model->setData(mesh);
             frame->setModel(model);
         },
         {{1000, 0, 0}, {1002, 4, 6}}},
        {"tiled model",
         [&] {
             auto tiled = std::make_shared<TiledModel>();
             // The cube spans z from -5 to -4 in the chunk, which is -10 to -8 in the world. Its x
             // and y stay within the mesh's box, so only the lower z moves.
             matrix4x4<double> m = matrix4x4<double>::identity();
             m(2, 3) = -5;
             tiled->setMatrix(m);
             frame->setTiledModel(tiled);
         },
         {{1000, 0, -10}, {1002, 4, 6}}},
        {"trajectory",
         [&] {
             auto data = std::make_shared<TrajectoryData>();
             TrajectoryPosition p;
             // -3 * 2 + 1000 = 994 becomes the new lower x.
             p.location = {-3, 0, 0};
             data->positions.push_back(p);
             auto path = std::make_shared<Trajectory>();
             path->setPositions(data);
             frame->setTrajectory(path);
         },
         {{994, 0, -10}, {1002, 4, 6}}},
        {"point cloud",
         [&] {
             auto cloud = std::make_shared<PointCloud>();
             cloud->addTile(std::make_shared<PointCloud::Tile>(
                 PointCloud::Tile{"", {}, std::make_shared<test_store::MemoryStore>(test_store::sampleCloud())}));
             // A shift of 10 in the chunk is 20 in the world, the bound that the check on
             // cloudBox.max.y uses.
             matrix4x4<double> m = matrix4x4<double>::identity();
             m(1, 3) = 10;
             cloud->setTransformRecord(m);
             frame->setPointCloud(cloud);
         },
         {{994, 0, -10}, {1002, 4, 6}}},
    };
    bbox3<double> cloudBox;
    for (const Case& c : cases) {
        c.add();
        bbox3<double> expected = c.expected;
        if (std::string(c.what) == "point cloud") {
            // The cloud's share is computed here instead of being written in the table. The
            // product applies the cloud's own matrix first and the chunk transform second.
            cloudBox = frame->pointCloud()->boundingBoxByMatrix(
                crsmath::mul(transform.matrix(), frame->pointCloud()->toChunk()), ProgressCallback());
            ASSERT_FALSE(cloudBox.isEmpty());
            EXPECT_GT(cloudBox.max.y, 20.0);  // the cloud's own transform counts
            expected.add(cloudBox.min);
            expected.add(cloudBox.max);
        }
        const bbox3<double> box = frame->worldExtent();
        for (std::size_t a = 0; a < 3; ++a) {
            EXPECT_NEAR(box.min[a], expected.min[a], 1e-9) << c.what << " " << a;
            EXPECT_NEAR(box.max[a], expected.max[a], 1e-9) << c.what << " " << a;
        }
    }
    // Both settings outlast the test body, so a later test would otherwise get the cube reader or
    // this store.
    setTiledModelReaderFactory(nullptr);
    setPointCloudStoreBackend(nullptr);
}
