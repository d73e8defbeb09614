/*
 * Checks how a chunk derives its region from the geometry in its frames. Synthetic points with
 * known centre, size and tilt go in as tie points, mesh vertices, a point cloud or a tiled model,
 * and the estimated box is compared with those figures. Tie points are used first, with outliers
 * rejected; the other sources step in when there are no usable ones. Cameras and the coordinate
 * system then affect the size of the box and the direction of its normal.
 */
#include <gtest/gtest.h>

#include <random>

#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/chunk_region.h"
#include "document/frame.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/point_cloud.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/tiled_model.h"
#include "document/transform.h"
#include "point_cloud_test_store.h"
#include "support/test_support.h"
#include "tie_points_fixture.h"

namespace {

// A flat cluster 40 x 20 x 2 around (100, 50, 10), tilted about z, with 1 % of the points scattered far away.
std::vector<vector3<double>> cluster(std::size_t count) {
    // The fixed seed gives the same points on each run, so the tolerances below do not meet a new
    // sample every time.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    std::vector<vector3<double>> points;
    const double c = std::cos(0.3), s = std::sin(0.3);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 40 * unit(random), y = 20 * unit(random), z = 2 * unit(random);
        // Indices 7, 107, 207 and so on are scattered up to 200 from the centre along each axis.
        // Index 17, which a later test uses, thus belongs to the cluster.
        if (i % 100 == 7)
            points.push_back({100 + 400 * unit(random), 50 + 400 * unit(random), 10 + 400 * unit(random)});
        else
            points.push_back({100 + c * x - s * y, 50 + s * x + c * y, 10 + z});
    }
    return points;
}

// Coordinates are narrowed to float here. An invalid point keeps its position and track and merely
// lacks the flag.
TiePoints::Point tiePoint(const vector3<double>& p, std::uint32_t track, bool valid = true) {
    TiePoints::Point point;
    point.coord[0] = float(p.x);
    point.coord[1] = float(p.y);
    point.coord[2] = float(p.z);
    point.flags = valid ? tie_point_flags::Valid : 0;
    point.track_id = track;
    return point;
}

// Hands out a fixed grid of 11 x 6 points on the plane z = 0, under the tile transform.
class GridTiledReader : public TiledModelReader {
public:
    void open(const std::shared_ptr<TiledModel>&) override {}
    bbox3<double> boundingBox(const CrsTransformer&, const matrix4x4<double>&) override { return {}; }
    // The matrix is ignored and the 66 points are added as they are, so the lift to z = 100
    // expected below has to come from the caller.
    void samplePoints(std::vector<vector3<double>>& points, const matrix4x4<double>&) override {
        for (int i = 0; i <= 10; ++i)
            for (int j = 0; j <= 5; ++j) points.push_back({double(i), double(j), 0.0});
    }
};

// The transposed rotation turns the offset from the centre into the box's own axes, where each
// part is compared with half the size. The small slack keeps points lying right on a face inside.
bool holds(const oriented_bbox3<double>& region, const vector3<double>& p) {
    const vector3<double> local = region.rotation.transposed() * (p - region.center);
    for (std::size_t a = 0; a < 3; ++a)
        if (std::fabs(local[a]) > region.size[a] / 2 + 1e-9) return false;
    return true;
}

// A sensor of 100 x 80 pixels with a narrow view (focal length 5000 pixels).
std::shared_ptr<Sensor> narrowSensor(Chunk& chunk) {
    auto sensor = chunk.addSensor();
    // A focal length of 50 over a pixel size of 0.01 makes the 5000 pixels. Half the width is 50
    // pixels, so the view reaches just 1 unit sideways per 100 of depth.
    sensor->setSize(100, 80);
    sensor->setFocalLength(50.0);
    sensor->setPixelSize(0.01, 0.01);
    return sensor;
}

// The pose has no rotation, so the camera looks along the chunk's positive z from the given place.
std::shared_ptr<CameraBase> cameraAt(Chunk& chunk, const std::shared_ptr<Sensor>& sensor, const vector3<double>& at) {
    auto camera = chunk.addCamera();
    camera->setSensor(sensor);
    matrix4x4<double> pose = matrix4x4<double>::identity();
    for (std::size_t a = 0; a < 3; ++a) pose(a, 3) = at[a];
    camera->setOwnTransform(pose);
    return camera;
}

}  // namespace

TEST(ChunkRegion, RobustBoundsMatchAnIndependentNeighbourSearch) {
    const auto points = cluster(3000);
    matrix4x4<double> matrix = matrix4x4<double>::identity();
    // The matrix shifts x and doubles z. Doubling z alters the distances between neighbours, so
    // the points must be transformed before outliers are judged.
    matrix(0, 3) = -100.0;
    matrix(2, 2) = 2.0;
    const bbox3<double> box = robustBounds(points, matrix);
    std::vector<double> data;
    for (const auto& p : points) {
        data.push_back(p.x);
        data.push_back(p.y);
        data.push_back(p.z);
    }
    // The script repeats the rule with a k-d tree. The query counts the point itself, so column 9
    // is the distance to the ninth other point. A zero distance counts as infinite, and a point
    // stays if its distance is below twice the value at the 10 % position. Rounding to float
    // matches the precision of the code under test.
    const auto expected = testing_support::runPython(
        "import numpy as np\n"
        "from scipy.spatial import cKDTree\n"
        "p = np.array(data).reshape(-1, 3)\n"
        "p[:, 0] -= 100.0\n"
        "p[:, 2] *= 2.0\n"
        "p = p.astype(np.float32).astype(np.float64)\n"
        "d, _ = cKDTree(p).query(p, k=10)\n"
        "d = d[:, 9]\n"
        "d[d == 0] = np.inf\n"
        "q = np.sort(d)[int(np.floor(0.1 * len(d)))]\n"
        "keep = p[d < 2 * q]\n"
        "out.extend(list(keep.min(axis=0)) + list(keep.max(axis=0)) + [len(keep)])\n",
        data);
    ASSERT_EQ(expected.size(), 7u);
    for (std::size_t a = 0; a < 3; ++a) {
        EXPECT_NEAR(box.min[a], expected[a], 1e-4) << a;
        EXPECT_NEAR(box.max[a], expected[3 + a], 1e-4) << a;
    }
    // Of 3000 points 30 are scattered, so this makes sure that at least 11 points were dropped and
    // the comparison covers real rejection.
    EXPECT_LT(expected[6], 2990.0);
    // One point has no neighbours to judge it by; two points of one cluster keep each other.
    EXPECT_GT(robustBounds({{1, 2, 3}}, matrix).min.x, robustBounds({{1, 2, 3}}, matrix).max.x);
    // The single point above gives a box whose minimum exceeds its maximum, which is how an empty
    // box shows; here both points survive and span the box.
    const bbox3<double> pair = robustBounds({{0, 0, 0}, {1, 1, 1}}, matrix4x4<double>::identity());
    EXPECT_EQ(pair.min.x, 0.0);
    EXPECT_EQ(pair.max.z, 1.0);
}

TEST(ChunkRegion, ResetRegionFollowsTheTiePointsAndLeavesOutliersOut) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto tiePoints = std::make_shared<TiePoints>();
    auto set = std::make_shared<TiePoints::Points>();
    std::uint32_t track = 0;
    for (const auto& p : cluster(5000)) set->records.push_back(tiePoint(p, track++));
    // The points must be in place before resetRegions runs, as the region is worked out at that
    // moment.
    tiePoints->setComponentPoints(kNoKey, set);
    frame->setTiePoints(tiePoints);
    chunk->resetRegions();
    const oriented_bbox3<double> region = chunk->region();
    // The box spans the cluster along its own axes (40 x 20 x 2 plus margins), not the scattered points.
    EXPECT_NEAR(region.center.x, 100.0, 1.0);
    EXPECT_NEAR(region.center.y, 50.0, 1.0);
    EXPECT_NEAR(region.center.z, 10.0, 0.5);
    // The lower limits make sure the cluster fits in; the upper ones lie far below the 400 or so
    // that the scattered points span.
    EXPECT_GT(region.size.x, 40.0);
    EXPECT_LT(region.size.x, 60.0);
    EXPECT_GT(region.size.y, 20.0);
    EXPECT_LT(region.size.y, 40.0);
    EXPECT_LT(region.size.z, 14.0);
    // An axis may point either way, so only its absolute value is compared. The first axis has to
    // recover the tilt of 0.3, and the third the thin direction of the cluster.
    EXPECT_NEAR(std::fabs(region.rotation(0, 0)), std::cos(0.3), 0.02);
    EXPECT_NEAR(std::fabs(region.rotation(2, 2)), 1.0, 0.01);
}

TEST(ChunkRegion, ModelVerticesServeWhenThereAreNoTiePoints) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto mesh = std::make_shared<Mesh>();
    // The vertices run from 0 to 49 in x and from 0 to 9.5 in y, which puts the centre at 24.5 and
    // 4.75.
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 20; ++j) mesh->vertices.push_back({{float(i), float(j) * 0.5f, 1.0f + 0.01f * float(i % 3)}});
    auto model = std::make_shared<MeshModel>();
    model->setData(mesh);
    frame->setModel(model);
    chunk->resetRegions();
    const oriented_bbox3<double> region = chunk->region();
    EXPECT_NEAR(region.center.x, 24.5, 0.5);
    EXPECT_NEAR(region.center.y, 4.75, 0.5);
    // Exact bounds, with margins a tenth of those of tie points (a frame without tie points).
    EXPECT_GT(region.size.x, 49.0);
    // The margins may add less than 3 to the 49, much less than the tie point test allows.
    EXPECT_LT(region.size.x, 52.0);
    EXPECT_GT(region.size.y, 9.5);
    EXPECT_LT(region.size.y, 11.5);
}

TEST(ChunkRegion, SourcesAfterInvalidTiePointsAreCloudsThenTheTiledModel) {
    const auto backend = test_store::install();
    setTiledModelReaderFactory([] { return std::make_unique<GridTiledReader>(); });
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto tiePoints = std::make_shared<TiePoints>();
    auto set = std::make_shared<TiePoints::Points>();
    // These lie near x = 1000, so counting even one of them would pull the box far from the grid.
    for (std::uint32_t t = 0; t < 50; ++t) set->records.push_back(tiePoint({1000.0 + t, 0, 0}, t, false));
    tiePoints->setComponentPoints(kNoKey, set);
    frame->setTiePoints(tiePoints);
    auto tiled = std::make_shared<TiledModel>();
    matrix4x4<double> placement = matrix4x4<double>::identity();
    placement(2, 3) = 100.0;
    tiled->setMatrix(placement);
    frame->setTiledModel(tiled);
    // The tiled model's grid, lifted to z = 100; the invalid tie points count for nothing.
    const oriented_bbox3<double> fromTiled = chunk->estimateRegion(nullptr);
    EXPECT_NEAR(fromTiled.center.x, 5.0, 1e-9);
    EXPECT_NEAR(fromTiled.center.y, 2.5, 1e-9);
    EXPECT_NEAR(fromTiled.center.z, 100.0, 1e-9);
    EXPECT_TRUE(holds(fromTiled, {10, 5, 100}));
    EXPECT_FALSE(holds(fromTiled, {1000, 0, 0}));

    // A point cloud comes before the tiled model.
    auto cloud = std::make_shared<PointCloud>();
    cloud->addTile(std::make_shared<PointCloud::Tile>(
        PointCloud::Tile{"", {}, std::make_shared<test_store::MemoryStore>(test_store::sampleCloud())}));
    frame->setPointCloud(cloud);
    std::vector<vector3<double>> sample;
    // The sample is taken in chunk coordinates, the same ones the region uses.
    cloud->samplePoints(sample, cloud->toChunk(), ProgressCallback());
    // Without this check an empty sample would let the loop below pass without testing anything.
    ASSERT_FALSE(sample.empty());
    const oriented_bbox3<double> fromCloud = chunk->estimateRegion(nullptr);
    for (const auto& p : sample) EXPECT_TRUE(holds(fromCloud, p));
    // The grid's corner lies outside, so the tiled model was not mixed in with the cloud.
    EXPECT_FALSE(holds(fromCloud, {10, 5, 100}));
    setTiledModelReaderFactory(nullptr);
    setPointCloudStoreBackend(nullptr);
}

TEST(ChunkRegion, GeoreferencedChunksPutTheNormalAlongTheLocalVertical) {
    auto chunk = Chunk::createDetached();
    chunk->setCrs(CoordinateSystem("EPSG::4326"), CoordinateSystem("EPSG::4978"));
    auto frame = chunk->addFrame();
    const double lat = 45.0 * M_PI / 180, lon = 10.0 * M_PI / 180, turn = 0.5;
    Transform transform;
    // These are the WGS 84 ellipsoid figures, and n is its prime vertical radius at the latitude.
    // The translation built from it puts the chunk's origin on the ellipsoid at 45 degrees north,
    // 10 degrees east.
    const double e2 = 0.00669437999014, n = 6378137.0 / std::sqrt(1 - e2 * std::sin(lat) * std::sin(lat));
    transform.setTranslation(
        {n * std::cos(lat) * std::cos(lon), n * std::cos(lat) * std::sin(lon), n * (1 - e2) * std::sin(lat)});
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    rotation(0, 0) = rotation(1, 1) = std::cos(turn);
    rotation(0, 1) = -std::sin(turn);
    rotation(1, 0) = std::sin(turn);
    transform.setRotation(rotation);
    transform.setScale(1.0);
    chunk->setTransform(transform);
    auto tiePoints = std::make_shared<TiePoints>();
    auto set = std::make_shared<TiePoints::Points>();
    std::uint32_t track = 0;
    // The cluster is moved to the origin, so it lies at the place whose vertical is checked.
    for (const auto& p : cluster(2000)) set->records.push_back(tiePoint(p - vector3<double>{100, 50, 10}, track++));
    tiePoints->setComponentPoints(kNoKey, set);
    frame->setTiePoints(tiePoints);
    // The cameras look up along the chunk's z: left to them, the normal would point down.
    const auto sensor = narrowSensor(*chunk);
    for (int i = 0; i < 3; ++i) cameraAt(*chunk, sensor, {double(i), 0, -50});
    const oriented_bbox3<double> region = chunk->estimateRegion(nullptr);
    const vector3<double> upWorld{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
    // The transform leads from the chunk to the world, so the transposed rotation brings the
    // world's vertical back into the chunk.
    const vector3<double> up = rotation.transposed() * upWorld;
    const vector3<double> normal{region.rotation(0, 2), region.rotation(1, 2), region.rotation(2, 2)};
    // No absolute value here: the normal must point up, not down. The cluster's thin direction, z,
    // would give just sin 45, about 0.71, so the vertical has to override the shape.
    EXPECT_NEAR(normal.dot(up), 1.0, 1e-6);
}

TEST(ChunkRegion, CamerasSeeingOnlyTracksOutsideTheBoxGrowIt) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto tiePoints = std::make_shared<TiePoints>();
    auto set = std::make_shared<TiePoints::Points>();
    std::uint32_t track = 0;
    for (const auto& p : cluster(3000)) set->records.push_back(tiePoint(p - vector3<double>{100, 50, 10}, track++));
    // Two sparse rows far from the cluster, which outlier rejection leaves out.
    const std::uint32_t rowA = track;
    // Row A runs from z = 50 to z = 630 in steps of 20, far sparser than the cluster.
    for (int i = 0; i < 30; ++i) set->records.push_back(tiePoint({300, 0, 50.0 + 20 * i}, track++));
    const std::uint32_t rowB = track;
    for (int i = 0; i < 30; ++i) set->records.push_back(tiePoint({-300, 0, 50.0 + 20 * i}, track++));
    tiePoints->setComponentPoints(kNoKey, set);
    tiePoints->setTracks(tie_fixture::tracks(track));
    frame->setTiePoints(tiePoints);
    const oriented_bbox3<double> before = chunk->estimateRegion(nullptr);
    // The far end of row A must start outside, or finding it inside later would prove nothing.
    ASSERT_FALSE(holds(before, {300, 0, 630}));
    // Neither camera sees the box. The first sees row A only and brings it in; the second sees row B and
    // one point of the cluster, so it adds nothing.
    const auto sensor = narrowSensor(*chunk);
    // From here the cluster is about 300 off to the side at a depth near 1000, where the view
    // reaches some 10 units, while row A lies straight ahead.
    const auto a = cameraAt(*chunk, sensor, {300, 0, -1000});
    const auto b = cameraAt(*chunk, sensor, {-300, 0, -1000});
    std::vector<TiePoints::Projection> seenA, seenB;
    for (std::uint32_t t = 0; t < 30; ++t) {
        seenA.push_back({});
        seenA.back().track_id = rowA + t;
        seenB.push_back({});
        seenB.back().track_id = rowB + t;
    }
    seenB.push_back({});
    // Track 17 is a cluster point inside the box. This one projection is enough to keep the second
    // camera from growing the region.
    seenB.back().track_id = 17;
    tiePoints->setCameraProjections(a->key(), tie_fixture::projections(seenA));
    tiePoints->setCameraProjections(b->key(), tie_fixture::projections(seenB));
    const oriented_bbox3<double> after = chunk->estimateRegion(nullptr);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(holds(after, {300, 0, 50.0 + 20 * i})) << i;
    // This is the end of row B nearest to the cluster, so no part of the row was brought in on its
    // account.
    EXPECT_FALSE(holds(after, {-300, 0, 50}));
}
