// The projection cache and its ordering repair, the forward joins, the error statistics and the distance and
// resolution estimates, on small hand-made tie point sets.

#include <gtest/gtest.h>

#include <cmath>

#include "algorithm/matching/tie_point_services.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"

namespace {

// Builds a set from track numbers alone, in the order given; the other fields keep their defaults.
// Handing the tracks over out of order is how the ordering test gets an unsorted buffer.
TiePoints::ProjectionsPtr projectionsOf(const std::vector<uint32_t>& tracks) {
    auto set = std::make_shared<TiePoints::Projections>();
    for (const uint32_t t : tracks) {
        TiePoints::Projection p;
        p.track_id = t;
        set->records.push_back(p);
    }
    return set;
}

// The points also get the valid flag, so that code which skips unusable points still takes these.
TiePoints::PointsPtr pointsOf(const std::vector<uint32_t>& tracks) {
    auto set = std::make_shared<TiePoints::Points>();
    for (const uint32_t t : tracks) {
        TiePoints::Point p;
        p.track_id = t;
        p.flags = tie_point_flags::Valid;
        set->records.push_back(p);
    }
    return set;
}

// One aligned camera looking down the z axis from (0, 0, 10) at points on z = 0.
struct OneCamera {
    // Members are initialised in the order they stand, and frame, sensor and base are created
    // through chunk, so chunk has to stay first.
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<Sensor> sensor = chunk->addSensor();
    std::shared_ptr<CameraBase> base = chunk->addCamera();
    std::shared_ptr<TiePoints> tp = std::make_shared<TiePoints>();

    OneCamera() {
        sensor->setSize(200, 100);
        // With f = 100 and a distance of 10, a point (x, 0, 0) lands at pixel (100 + 100 * x / 10,
        // 50) = (100 + 10 * x, 50). The expected pixels of the tests below are worked out from
        // this.
        Calibration c(int(Calibration().type), 200, 100);
        c.f = 100;
        sensor->setUserCalibration(c);
        base->setSensor(sensor);
        // Camera to world: a half turn about x points the optical axis along world -z, while x
        // keeps its direction between world and image.
        matrix4x4<double> pose = matrix4x4<double>::identity();
        pose(1, 1) = -1;
        pose(2, 2) = -1;
        pose(2, 3) = 10;
        base->setTransform(pose);
        frame->setTiePoints(tp);
    }
};

}  // namespace

TEST(TiePointsCache, LeastRecentlyUsedAndReplacement) {
    auto tp = std::make_shared<TiePoints>();
    for (int32_t key : {1, 2, 3}) tp->setCameraProjections(key, projectionsOf({0, 1}));
    TiePointsCache cache(tp, 2);
    // After 1, 2, 1 the entry of key 2 is the one unused for longest, so loading 3 drops it.
    // Eviction by order of insertion would have dropped 1 instead.
    for (int32_t key : {1, 2, 1, 3}) EXPECT_TRUE(cache.projections(key));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(3));
    // Replacing a held entry must not count it twice, and the new set also has to reach the tie
    // points behind the cache: the check on track 5 reads them without going through the cache.
    cache.setProjections(1, projectionsOf({5}));
    EXPECT_EQ(cache.totalCost(), 2u);
    EXPECT_EQ(tp->projectionsOfCamera(1, true, nullptr)->records[0].track_id, 5u);
    // Capacity 0 keeps nothing but still answers.
    TiePointsCache none(tp, 0);
    EXPECT_TRUE(none.projections(2));
    EXPECT_EQ(none.size(), 0u);
}

TEST(TiePointsCache, OrderingRepairKeepsCovariancesWithTheirPoints) {
    OneCamera s;
    auto points = pointsOf({0, 3, 1});
    points->covariances.resize(3);
    // Tags every covariance with the track of its point, so a sort that moved the records but not
    // the covariances shows up as a mismatch.
    for (int i = 0; i < 3; ++i) points->covariances[size_t(i)](0, 0) = float(points->records[size_t(i)].track_id);
    s.tp->setPoints(points);
    s.tp->setCameraProjections(s.base->key(), projectionsOf({2, 0, 1}));
    TiePointsCache cache(s.tp, 10);
    testing::internal::CaptureStdout();
    cache.sortBuffers({s.frame->camera(s.base->key())});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("warning: fixed not sorted points buffer"), std::string::npos) << out;
    EXPECT_NE(out.find("warning: fixed 1 not sorted projections buffers"), std::string::npos) << out;
    const auto sorted = s.tp->points();
    // The repair installs a new set rather than sorting in place: whoever still holds the old
    // pointer goes on seeing the tracks 0, 3, 1.
    ASSERT_NE(sorted, points);
    EXPECT_TRUE(isTrackOrdered(*sorted));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(sorted->covariances[i](0, 0), float(sorted->records[i].track_id));
    EXPECT_FALSE(isTrackOrdered(*points));
    EXPECT_TRUE(isTrackOrdered(*cache.projections(s.base->key())));
    // Equal neighbours count as ordered, so a track may occur more than once.
    EXPECT_TRUE(isTrackOrdered(*pointsOf({0, 2, 2, 5})));
}

TEST(TiePointJoins, ForwardWalks) {
    std::vector<int32_t> indices;
    // One result per projection, with both inputs in ascending track order: track 3 is at index 1,
    // track 7 has no point and gives -1, track 9 is at index 2.
    pointIndicesOfProjections(*projectionsOf({3, 7, 9}), *pointsOf({1, 3, 9}), indices);
    EXPECT_EQ(indices, (std::vector<int32_t>{1, -1, 2}));
    std::vector<uint32_t> common;
    // A track repeated in the first set is repeated in the result, although the second set holds
    // it once.
    commonTracks(projectionsOf({2, 2, 5}), projectionsOf({2, 5}), common);
    EXPECT_EQ(common, (std::vector<uint32_t>{2, 2, 5}));
    // The vector still holds the previous result, so this also checks that the call empties it.
    commonTracks(projectionsOf({}), projectionsOf({2}), common);
    EXPECT_TRUE(common.empty());
    // Unlike the join over projections, tracks without a point are left out here instead of being
    // marked by -1.
    pointIndicesOfTracks({4, 8}, *pointsOf({}), common);
    EXPECT_TRUE(common.empty());
    pointIndicesOfTracks({1, 9}, *pointsOf({1, 3, 9}), common);
    EXPECT_EQ(common, (std::vector<uint32_t>{0, 2}));
}

TEST(TiePointStatistics, ErrorsDistanceAndResolution) {
    OneCamera s;
    // Points on the ground at x = -4..5, seen at their true pixels except one 2 px off.
    auto points = std::make_shared<TiePoints::Points>();
    auto set = std::make_shared<TiePoints::Projections>();
    for (uint32_t t = 0; t < 10; ++t) {
        TiePoints::Point p;
        p.coord[0] = float(t) - 4;
        p.track_id = t;
        p.flags = tie_point_flags::Valid;
        points->records.push_back(p);
        TiePoints::Projection q;
        q.coord[0] = float(100 + 10 * (double(t) - 4));
        q.coord[1] = 50 + (t == 3 ? 2.0f : 0.0f);
        q.size = 2;
        q.track_id = t;
        set->records.push_back(q);
    }
    // Leaves 9 points to count. The single residual of 2 px gives an rms of sqrt(2 * 2 / 9) =
    // 0.667, and divided by the projection size 2 it gives a normalised maximum of 1.
    points->records[9].flags = 0;
    s.tp->setPoints(points);
    s.tp->setCameraProjections(s.base->key(), set);
    ErrorStatistics stats;
    ZipReader reader;
    ASSERT_TRUE(stationErrorStatistics(s.tp, {6, s.base->key()}, stats, &reader));
    EXPECT_EQ(stats.count, 9u);
    EXPECT_NEAR(stats.max, 2.0, 1e-4);
    EXPECT_NEAR(stats.rms, std::sqrt(4.0 / 9), 1e-4);
    EXPECT_NEAR(stats.maxNormalized, 1.0, 1e-4);
    EXPECT_NEAR(stats.meanSize, 2.0, 1e-9);
    // A camera key without projections returns false and also clears the figures left by the call
    // before.
    EXPECT_FALSE(stationErrorStatistics(s.tp, {6, 999}, stats, &reader));
    EXPECT_EQ(stats.count, 0u);

    // The expected values fit the sorted element at n * p / 100 cut to an integer: 3 * 0.5 gives
    // index 1, 3 * 0.2 gives index 0, and 4 * 0.5 gives index 2, the upper of the two middle
    // values.
    std::vector<double> v{5, 1, 3};
    EXPECT_EQ(percentile(v, 50), 3);
    EXPECT_EQ(percentile(v, 20), 1);
    std::vector<double> w{4, 1, 3, 2};
    EXPECT_EQ(percentile(w, 50), 3);

    // Distances to the 9 valid points: sqrt(100 + x^2), x = -4..4; the 20th percentile is index 1.
    std::vector<double> d;
    for (int x = -4; x <= 4; ++x) d.push_back(100.0 + x * x);
    // The sorted squares start 100, 101, 101, so the distance is sqrt(101) = 10.05. Picking before
    // taking the root is fine because the root keeps the order. Divided by f = 100 it gives 0.1005
    // per pixel.
    const double expected = std::sqrt(percentile(d, 20));
    ProgressCallback progress;
    const auto [distance, resolution] = estimateCameraDistanceAndResolution(*s.frame, progress);
    EXPECT_NEAR(distance, expected, 1e-4);
    EXPECT_NEAR(resolution, expected / 100, 1e-6);
    EXPECT_NEAR(estimateGroundResolution(*s.frame, progress), expected / 100, 1e-6);
}

TEST(TiePointStatistics, SensorResidualGridAndPicking) {
    OneCamera s;
    // Tracks 0, 1: ground points projecting to (94, 50), observed 1 and 3 px to the left, sizes 1 and 2.
    // Tracks 2-4: points under the image centre at heights 5, 1 and 3 (5, 9 and 7 m from the camera).
    auto points = std::make_shared<TiePoints::Points>();
    auto set = std::make_shared<TiePoints::Projections>();
    const float coords[5][3] = {{-0.6f, 0, 0}, {-0.6f, 0, 0}, {0.01f, 0, 5}, {0.02f, 0, 1}, {0.015f, 0, 3}};
    const float observed[5][3] = {{93, 50, 1}, {91, 50, 2}, {100, 50, 1}, {100, 50, 1}, {100, 50, 1}};
    for (uint32_t t = 0; t < 5; ++t) {
        TiePoints::Point p;
        for (int k = 0; k < 3; ++k) p.coord[k] = coords[t][k];
        p.track_id = t;
        p.flags = tie_point_flags::Valid;
        points->records.push_back(p);
        TiePoints::Projection q;
        q.coord[0] = observed[t][0];
        q.coord[1] = observed[t][1];
        q.size = observed[t][2];
        q.track_id = t;
        set->records.push_back(q);
    }
    s.tp->setPoints(points);
    s.tp->setCameraProjections(s.base->key(), set);
    std::vector<vector2<double>> cells;
    ProgressCallback progress;
    // Cells are 50 by 50 px, so both shifted observations fall in column 1, row 1. The residual is
    // projected minus observed, weighted by 1 / size: (1 * 1 + 3 * 0.5) / (1 + 0.5) = 5 / 3. A
    // cell without observations stays zero.
    sensorResidualGrid(s.sensor, 4, 2, cells, progress);
    ASSERT_EQ(cells.size(), 8u);
    EXPECT_NEAR(cells[1 * 4 + 1].x, 5.0 / 3.0, 1e-4);
    EXPECT_NEAR(cells[0].x, 0.0, 1e-12);

    const auto camera = s.frame->camera(s.base->key());
    // Tracks 0 and 1 project 6 px from the centre, outside the radius of 3 px. Tracks 2 to 4
    // project about 0.2 px from it and are found.
    const auto feet = tiePointsNearPixelRay(*camera, 100, 50, 3);
    ASSERT_EQ(feet.size(), 3u);
    EXPECT_NEAR(feet[0][2], 5, 1e-4);  // the nearest to the ray first
    vector3<double> picked;
    // The pick settles on the middle height 3, not on the point nearest to the ray at height 5.
    // Its x is 0 although the points have x from 0.01 to 0.02, because the result lies on the ray
    // itself.
    ASSERT_TRUE(pickPointFromTiePoints(*camera, 100, 50, picked));
    EXPECT_NEAR(picked[2], 3, 1e-4);
    EXPECT_NEAR(picked[0], 0, 1e-6);
}
