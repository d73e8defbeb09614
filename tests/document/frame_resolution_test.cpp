#include <gtest/gtest.h>

#include <cmath>

#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/chunk_services.h"
#include "document/frame.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/point_cloud.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "point_cloud_test_store.h"

namespace {

std::shared_ptr<Sensor> sensorOf(Chunk& chunk, std::uint64_t width, std::uint64_t height, double focalMm) {
    auto sensor = chunk.addSensor();
    sensor->setSize(width, height);
    sensor->setFocalLength(focalMm);
    sensor->setPixelSize(0.01, 0.01);
    return sensor;
}

matrix4x4<double> translation(double x, double y, double z) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

}  // namespace

TEST(FrameResolution, RecordedValuesFirstThenTiePoints) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto cloud = std::make_shared<PointCloud>();
    frame->setAsset(object_type::PointCloud, cloud);
    const ProgressCallback silent;
    struct Case {
        const char* resolution;
        const char* downscale;
        double expected;
    };
    const std::vector<Case> cases = {
        {"0.01", "4", 0.0025}, {"1/100", "true", 0.01},
        // Without a downscale the cloud's own spacing counts.
        {"0.01", "0", 0.01}, {"0.02", nullptr, 0.02}, {"-1", "2", 0.0},
    };
    for (const Case& c : cases) {
        MetaData meta;
        meta.setValue("BuildPointCloud/resolution", c.resolution);
        if (c.downscale) meta.setValue("BuildDepthMaps/downscale", c.downscale);
        cloud->setMeta(meta);
        EXPECT_DOUBLE_EQ(frame->estimateResolution(silent, true), c.expected) << c.resolution;
    }

    // Tie points of an aligned chunk, through the matching engine's estimate, in chunk units.
    auto camera = chunk->addCamera();
    camera->setSensor(chunk->addSensor());
    camera->setOwnTransform(matrix4x4<double>::identity());
    frame->setTiePoints(std::make_shared<TiePoints>());
    chunk_services::setTiePointResolution([](Frame&, const ProgressCallback&) { return 0.5; });
    Transform t;
    t.setScale(2.0);
    chunk->setTransform(t);
    EXPECT_DOUBLE_EQ(frame->estimateResolution(silent, true), 0.25);
    // A transform of scale 0 gives no tie point estimate rather than an infinite one.
    t.setScale(0.0);
    chunk->setTransform(t);
    EXPECT_EQ(frame->estimateResolution(silent, true), 0.0);
    chunk_services::setTiePointResolution(nullptr);
}

TEST(FrameResolution, LaserScansFromTheirStationsAndTheMeshFromTheNearestVertexSeen) {
    const auto backend = test_store::install();
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    const ProgressCallback silent;
    // Nothing to estimate from, and the mesh step not wanted: 0 without touching anything.
    EXPECT_EQ(frame->estimateResolution(silent, true), 0.0);

    // A scan of two leaves of 4 x 4 x 4 boxes with 16 cells a side; one point deleted.
    test_store::Cloud store;
    store.nodes.resize(3);
    store.nodes[0].children[0] = 1;
    store.nodes[0].children[7] = 2;
    auto at = [](std::uint32_t i, std::uint8_t classByte) {
        PointCloudPoint p = test_store::point(classByte);
        p.position[0] = p.position[1] = p.position[2] = i;
        return p;
    };
    store.nodes[1].parent = store.nodes[2].parent = 0;
    store.nodes[1].points = {at(0, 1), at(15, 1), at(8, 0x81)};
    store.nodes[2].points = {at(8, 1)};
    const auto scanBase = chunk->addPointCloud();
    scanBase->setLaserScan(true);
    auto scan = std::make_shared<PointCloud>();
    scan->addTile(std::make_shared<PointCloud::Tile>(
        PointCloud::Tile{"", {}, std::make_shared<test_store::MemoryStore>(store)}));
    frame->setPointCloudByKey(scanBase->key(), scan);
    // The station at (4, 4, -10) looks along +z with a focal length of 50 pixels.
    auto station = chunk->addCamera();
    station->setSensor(sensorOf(*chunk, 100, 100, 0.5));
    station->setOwnTransform(translation(4, 4, -10));
    station->setPointCloud(scanBase);
    double expected = 0.0;
    for (const double c : {0.125, 3.875, 6.125})
        expected += std::sqrt((c - 4) * (c - 4) * 2 + (c + 10) * (c + 10)) / 50.0 / 3.0;
    EXPECT_NEAR(frame->estimateResolution(silent, true), expected, 1e-12);
    setPointCloudStoreBackend(nullptr);
}

TEST(FrameResolution, MeshEstimateUsesTheNearestVertexInView) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    const ProgressCallback silent;
    auto group = chunk->addAssetGroup(object_type::MeshModel, nullptr);
    chunk->setDefaultAssetGroupKey(object_type::MeshModel, group->key());
    const auto modelBase = chunk->addModel();
    modelBase->setGroup(group);
    modelBase->setTransform(translation(0, 0, 10));
    // A dense patch 10 units ahead of the model's origin, and one vertex close by but out of view.
    auto mesh = std::make_shared<Mesh>();
    for (int i = -20; i <= 20; ++i)
        for (int j = -20; j <= 20; ++j) mesh->vertices.push_back({{0.05f * float(i), 0.05f * float(j), 10.0f}});
    mesh->vertices.push_back({{5.0f, 0.0f, -8.0f}});
    auto model = std::make_shared<MeshModel>();
    model->setData(mesh);
    frame->setModelByKey(modelBase->key(), model);
    ASSERT_TRUE(frame->hasModelInDefaultGroup());
    EXPECT_EQ(frame->estimateResolution(silent, true), 0.0);
    EXPECT_EQ(frame->estimateResolution(silent, false), 0.0);  // no aligned camera yet
    // A camera at the origin with a focal length of 5000 pixels sees the patch 20 units away.
    auto camera = chunk->addCamera();
    camera->setSensor(sensorOf(*chunk, 100, 80, 50.0));
    camera->setOwnTransform(matrix4x4<double>::identity());
    EXPECT_NEAR(frame->estimateResolution(silent, false), 20.0 / 5000.0, 1e-12);
    // A model outside the default group is not one of those the estimate reads.
    modelBase->setGroup(nullptr);
    EXPECT_FALSE(frame->hasModelInDefaultGroup());
    EXPECT_EQ(frame->estimateResolution(silent, false), 0.0);
}
