// Grid-balanced selection: the grid size, the quota water-filling and the two forms on photo and 3D sets.

#include <gtest/gtest.h>

#include <algorithm>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoint_selection.h"
#include "algorithm/features/keypoints.h"

namespace {

TEST(KeypointSelection, QuotasAndGrid) {
    EXPECT_EQ(cellQuotas({1, 5, 10, 10}, 26, 12), (std::vector<uint64_t>{1, 4, 4, 3}));
    EXPECT_EQ(cellQuotas({0, 2, 9}, 11, 20), (std::vector<uint64_t>{0, 2, 9}));  // a total above the points
    Keypoints photo;
    photo.width = photo.height = 100;
    photo.points.resize(1);
    Keypoints cloud;
    cloud.points.resize(1);
    const struct {
        uint64_t total, photoCells, cloudCells;
    } cases[] = {{1000, 121, 125}, {31, 1, 1}, {32, 4, 8}};
    for (const auto& c : cases) {
        EXPECT_EQ(match::KeypointToCellMapper<Keypoints>(photo, c.total, false).cellCount, c.photoCells) << c.total;
        EXPECT_EQ(match::KeypointToCellMapper<Keypoints>(cloud, c.total, false).cellCount, c.cloudCells) << c.total;
    }
}

Keypoints grid(int side, uint64_t dim) {
    Keypoints k;
    k.width = k.height = 100;
    k.dimension = dim;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            KeypointRecord r;
            r.x = 100.0f * (x + 0.5f) / side;
            r.y = 100.0f * (y + 0.5f) / side;
            r.response = float((x * 7 + y * 3) % 11);
            r.size = float((x * 5 + y) % 13);
            k.points.push_back(r);
        }
    k.classSizes = {uint32_t(side * side)};
    k.descriptors.assign(k.points.size() * dim, 1);
    return k;
}

TEST(KeypointSelection, SpreadsByResponseAndSizeAndKeepsDescriptors) {
    const Keypoints source = grid(20, 4);
    Keypoints out;
    const std::vector<uint64_t> kept = selectKeypoints(source, out, 40, 0, false);
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(out.descriptors.size(), 160u);
    // 4 cells (f = 2): ten points each, the strongest of each quarter.
    int perQuarter[4] = {};
    for (const KeypointRecord& p : out.points) ++perQuarter[(p.x >= 50) + 2 * (p.y >= 50)];
    EXPECT_EQ(std::vector<int>(perQuarter, perQuarter + 4), (std::vector<int>{10, 10, 10, 10}));
    // One cell with a quota of 3 and equal counts: one by response (3 * 0.5 rounded down), two by size.
    Keypoints three = grid(3, 0);
    Keypoints picked;
    selectKeypoints(three, picked, 2, 2, true);
    EXPECT_EQ(picked.points.size(), 4u);
    // The in-place form leaves a set alone when the total is 0 or not below its count.
    Keypoints same = grid(3, 0);
    EXPECT_EQ(selectKeypoints(same, 0, 0, false).size(), 9u);
    EXPECT_EQ(selectKeypoints(same, 9, 0, false).size(), 9u);
    // A point at x = width lies in no cell of the copy form.
    Keypoints edge = grid(2, 0);
    edge.points[0].x = 100;
    selectKeypoints(edge, picked, 0, 0, false);
    EXPECT_EQ(picked.points.size(), 3u);
}

TEST(KeypointSelection, PlanarAndFarFacePointsOfCloudsStayInTheGrid) {
    FeaturePoints cloud;
    for (int i = 0; i < 200; ++i)
        cloud.push_back(KeyPoint{float(i % 20), float(i / 20), 5.0f, 1.0f + float(i % 7), 0, float(i), 0, 0, 0}, nullptr);
    FeaturePoints out;
    // All z equal (a planar scan) and points on the box's far faces: all are selectable.
    EXPECT_EQ(selectKeypoints(cloud, out, 0, 0, false).size(), 200u);
    EXPECT_EQ(selectKeypoints(cloud, out, 64, 0, false).size(), 64u);
    FeaturePoints described;
    described.resize(1, 4);
    EXPECT_THROW(selectKeypoints(described, out, 1, 0, false), std::runtime_error);
}

}  // namespace
