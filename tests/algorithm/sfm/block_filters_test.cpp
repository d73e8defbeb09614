#include "algorithm/sfm/block.h"
#include "algorithm/sfm/synthetic_block.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using SFM::Block;

// Four nadir cameras over a field, noise-free, with a sensor accuracy of 2 px.
Block filterBlock(synthetic::TrueScene& truth) {
    synthetic::BlockSettings s;
    s.gridX = 2;
    s.gridY = 2;
    s.obliques = 0;
    s.points = 40;
    s.noise = 0.0;
    Block b = synthetic::makeBlock(s, truth);
    b.sensors[0].accuracy = 2.0;
    return b;
}

uint64_t validCount(const Block& b) {
    uint64_t n = 0;
    for (const SFM::Point& p : b.points) n += p.valid() ? 1 : 0;
    return n;
}

TEST(PointFilters, FarPointsByTheSmallerOfThresholdAndAccuracy) {
    synthetic::TrueScene truth;
    Block b = filterBlock(truth);
    const uint64_t all = validCount(b);
    const uint64_t first = b.trackOffsets[0];
    b.projections[first].x += 3.0f;  // 3 px off: beyond the accuracy of 2
    b.projections[b.trackOffsets[1]].x += 1.5f;
    const struct {
        SFM::ResidualThresholds thresholds;
        uint64_t removed;
    } cases[] = {{{0.0, 0.0}, 1}, {{10.0, 0.0}, 1}, {{1.0, 0.0}, 2}};
    for (const auto& c : cases) {
        for (SFM::Point& p : b.points) p.flags = SFM::Point::kValid;
        EXPECT_EQ(b.removeFarPoints(c.thresholds), c.removed) << c.thresholds.pixel;
        EXPECT_EQ(validCount(b), all - c.removed);
    }
}

TEST(PointFilters, InaccurateInvisibleAndWeakPoints) {
    synthetic::TrueScene truth;
    Block b = filterBlock(truth);
    // A point seen by one camera only (its other projections on an unaligned camera).
    b.cameras[3].aligned = 0;
    uint64_t lonely = 0;
    for (uint64_t i = 0; i < b.points.size(); ++i) {
        const auto [first, last] = b.trackProjections(b.points[i].trackIndex, 0);
        uint64_t counted = 0;
        for (uint64_t k = first; k < last; ++k) counted += b.cameras[b.images[b.projections[k].imageIndex].cameraIndex].aligned;
        if (counted == 1) ++lonely;
    }
    EXPECT_EQ(b.removeInaccuratePoints(1e-4), lonely);
    b.cameras[3].aligned = 1;

    // Behind the cameras.
    for (SFM::Point& p : b.points) p.flags = SFM::Point::kValid;
    b.points[0].z = 100.0;
    EXPECT_EQ(b.removeInvisiblePoints(), 1u);
    EXPECT_FALSE(b.points[0].valid());

    // Weak: at most two aligned cameras change nothing; a point in exactly two unlinked cameras goes, unless
    // the two share a station or another point or control point links them.
    for (SFM::Point& p : b.points) p.flags = SFM::Point::kValid;
    Block two = b;
    two.cameras[2].aligned = two.cameras[3].aligned = 0;
    EXPECT_EQ(two.removeWeakPoints(), 0u);
    Block pair;
    pair.sensors = b.sensors;
    pair.stations.resize(4);
    for (int c = 0; c < 4; ++c) {
        SFM::Camera cam;
        cam.stationIndex = c == 1 ? 0 : c;
        cam.aligned = 1;
        pair.cameras.push_back(cam);
        SFM::Image im;
        im.cameraIndex = c;
        im.sensorIndex = 0;
        pair.images.push_back(im);
    }
    std::vector<SFM::Projection> batch;
    auto seen = [&](uint32_t track, std::initializer_list<uint32_t> images) {
        for (uint32_t i : images) {
            SFM::Projection pr;
            pr.trackIndex = track;
            pr.imageIndex = i;
            batch.push_back(pr);
        }
    };
    seen(0, {2, 3});     // unlinked pair
    seen(1, {0, 1});     // two cameras of one station
    seen(2, {0, 2});     // linked by control point 0 below
    pair.addProjections(batch, {});
    for (uint32_t t = 0; t < 3; ++t) {
        SFM::Point p;
        p.trackIndex = t;
        p.flags = SFM::Point::kValid;
        pair.points.push_back(p);
    }
    SFM::ControlPoint cp;
    cp.observations.resize(2);
    cp.observations[0].imageIndex = 0;
    cp.observations[1].imageIndex = 2;
    pair.controlPoints.push_back(cp);
    EXPECT_EQ(pair.removeWeakPoints(), 1u);
    EXPECT_FALSE(pair.points[0].valid());
    EXPECT_TRUE(pair.points[1].valid() && pair.points[2].valid());
    EXPECT_GT(b.meanPointAccuracy(), 0.0);
}

TEST(PointFilters, VarianceAndImageErrors) {
    synthetic::TrueScene truth;
    Block b = filterBlock(truth);
    EXPECT_LT(b.pointVariance().first, 1e-3);  // noise-free but for the single-precision pixels
    // One point with residuals 3 and 4 in its first two images, the others removed.
    for (SFM::Point& p : b.points) p.flags = 0;
    SFM::Point& p = b.points[0];
    p.flags = SFM::Point::kValid;
    const auto [first, last] = b.trackProjections(p.trackIndex, 0);
    ASSERT_GE(last - first, 2u);
    b.projections[first].x += 3.0f;
    b.projections[first + 1].y += 4.0f;
    for (uint64_t k = first + 2; k < last; ++k) b.cameras[b.images[b.projections[k].imageIndex].cameraIndex].aligned = 0;
    EXPECT_NEAR(b.pointVariance().first, std::sqrt(25.0 / 3.0), 1e-4);
    std::vector<double> errors;
    b.imageErrors(errors);
    EXPECT_NEAR(errors[b.projections[first].imageIndex], 3.0, 1e-4);
    for (uint64_t k = first + 2; k < last; ++k) EXPECT_EQ(errors[b.projections[k].imageIndex], 0.0);
    Block none;
    EXPECT_EQ(none.pointVariance(), std::make_pair(0.0, 0.0));
}

}  // namespace
