#include <gtest/gtest.h>

#include <random>

#include "document/chunk.h"
#include "document/chunk_region.h"
#include "document/frame.h"
#include "document/mesh.h"
#include "document/mesh_model.h"
#include "document/tie_points.h"
#include "support/test_support.h"

namespace {

// A flat cluster 40 x 20 x 2 around (100, 50, 10), tilted about z, with 1 % of the points scattered far away.
std::vector<vector3<double>> cluster(std::size_t count) {
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    std::vector<vector3<double>> points;
    const double c = std::cos(0.3), s = std::sin(0.3);
    for (std::size_t i = 0; i < count; ++i) {
        const double x = 40 * unit(random), y = 20 * unit(random), z = 2 * unit(random);
        if (i % 100 == 7)
            points.push_back({100 + 400 * unit(random), 50 + 400 * unit(random), 10 + 400 * unit(random)});
        else
            points.push_back({100 + c * x - s * y, 50 + s * x + c * y, 10 + z});
    }
    return points;
}

}  // namespace

TEST(ChunkRegion, RobustBoundsMatchAnIndependentNeighbourSearch) {
    const auto points = cluster(3000);
    matrix4x4<double> matrix = matrix4x4<double>::identity();
    matrix(0, 3) = -100.0;
    matrix(2, 2) = 2.0;
    const bbox3<double> box = robustBounds(points, matrix);
    std::vector<double> data;
    for (const auto& p : points) {
        data.push_back(p.x);
        data.push_back(p.y);
        data.push_back(p.z);
    }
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
    EXPECT_LT(expected[6], 2990.0);
    // One point has no neighbours to judge it by; two points of one cluster keep each other.
    EXPECT_GT(robustBounds({{1, 2, 3}}, matrix).min.x, robustBounds({{1, 2, 3}}, matrix).max.x);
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
    for (const auto& p : cluster(5000)) {
        TiePoints::Point point;
        point.coord[0] = float(p.x);
        point.coord[1] = float(p.y);
        point.coord[2] = float(p.z);
        point.flags = tie_point_flags::Valid;
        point.track_id = track++;
        set->records.push_back(point);
    }
    tiePoints->setComponentPoints(kNoKey, set);
    frame->setTiePoints(tiePoints);
    chunk->resetRegions();
    const oriented_bbox3<double> region = chunk->region();
    // The box spans the cluster along its own axes (40 x 20 x 2 plus margins), not the scattered points.
    EXPECT_NEAR(region.center.x, 100.0, 1.0);
    EXPECT_NEAR(region.center.y, 50.0, 1.0);
    EXPECT_NEAR(region.center.z, 10.0, 0.5);
    EXPECT_GT(region.size.x, 40.0);
    EXPECT_LT(region.size.x, 60.0);
    EXPECT_GT(region.size.y, 20.0);
    EXPECT_LT(region.size.y, 40.0);
    EXPECT_LT(region.size.z, 14.0);
    EXPECT_NEAR(std::fabs(region.rotation(0, 0)), std::cos(0.3), 0.02);
    EXPECT_NEAR(std::fabs(region.rotation(2, 2)), 1.0, 0.01);
}

TEST(ChunkRegion, ModelVerticesServeWhenThereAreNoTiePoints) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto mesh = std::make_shared<Mesh>();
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
    EXPECT_LT(region.size.x, 52.0);
    EXPECT_GT(region.size.y, 9.5);
    EXPECT_LT(region.size.y, 11.5);
}
