/*
 * Tests the block container: how it groups projections into tracks, guards its indices, marks,
 * removes and fixes points and cameras, and computes a few totals. The blocks are filled by hand
 * with just the fields an operation reads, and several tests alter one field between two calls to
 * show which condition decides. Tracks and projections are tied together by offsets: track t owns
 * the projections from trackOffsets[t] up to, but not including, trackOffsets[t + 1].
 */
#include "algorithm/sfm/block.h"
#include "core/exceptions.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using SFM::Block;
using SFM::Projection;

// The x value encodes track and image, for example 72 for track 7 in image 2. The default frame,
// all bits set, stands for no frame.
Projection projection(uint32_t track, uint32_t image, uint64_t frame = ~uint64_t(0)) {
    Projection p;
    p.trackIndex = track;
    p.imageIndex = image;
    p.frameIndex = frame;
    p.x = float(10 * track + image);
    return p;
}

TEST(Block, AddProjectionsGroupsTracksAndCopiesFrames) {
    Block b;
    b.images.resize(4);
    std::vector<Projection> batch{projection(7, 2, 0), projection(3, 1), projection(7, 0, 0), projection(5, 3),
                                  projection(3, 0)};
    std::vector<SFM::ProjectionFrame> frames(1);
    frames[0].values[9] = 1.0f;
    b.addProjections(batch, frames);
    EXPECT_EQ(b.tracks, (std::vector<uint32_t>{3, 7}));
    // Two tracks need three offsets; track id 7 is entry 1 and owns projections 2 and 3.
    EXPECT_EQ(b.trackOffsets, (std::vector<uint64_t>{0, 2, 4}));
    ASSERT_EQ(b.projections.size(), 4u);
    EXPECT_EQ(b.projections[0].imageIndex, 0u);  // ascending image order within a track
    EXPECT_EQ(b.projections[1].imageIndex, 1u);
    // Within the block trackIndex is the position in b.tracks, so the incoming id 7 has become 1.
    EXPECT_EQ(b.projections[2].trackIndex, 1u);
    ASSERT_EQ(b.freeProjections.size(), 1u);
    EXPECT_EQ(b.freeProjections[0].trackIndex, 5u);  // a single projection keeps its chunk track id
    // Every projection gets its own copy of its frame.
    EXPECT_EQ(b.projectionFrames.size(), 2u);
    EXPECT_EQ(b.projections[2].frameIndex, 0u);
    EXPECT_EQ(b.projections[3].frameIndex, 1u);

    // Neither track has a second projection, so no track is added and the free projections grow
    // from one to three.
    std::vector<Projection> singles{projection(9, 1), projection(8, 2)};
    b.addProjections(singles, {});
    EXPECT_EQ(b.trackOffsets.size(), b.tracks.size() + 1);
    EXPECT_EQ(b.trackOffsets.back(), b.projections.size());
    EXPECT_EQ(b.freeProjections.size(), 3u);
    EXPECT_EQ(SFM::compareProjections(projection(3, 1), projection(3, 1)), 0);
    // The track decides before the image: 3 against 2 gives 1, although image 1 is lower than
    // image 5.
    EXPECT_EQ(SFM::compareProjections(projection(3, 1), projection(2, 5)), 1);
}

TEST(Block, IndexChecksGiveTheirMessages) {
    Block b;
    b.images.resize(2);
    std::vector<Projection> batch{projection(0, 0), projection(0, 1)};
    b.addProjections(batch, {});
    auto message = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const memory_failure& e) {
            return e.what();
        }
        return "";
    };
    // The second argument has no effect on the lookup; it is the caller's own number and comes
    // back in the message, which is compared in full.
    EXPECT_EQ(message([&] { b.trackProjections(1, 77); }), "Assertion \"2981619368 77 1 2\" failed at line 252");
    EXPECT_EQ(message([&] { b.image(2, 12); }), "Assertion \"2219384713 12 2 2\" failed at line 265");
    // A track that begins at 2 and ends at 1 must be refused.
    b.trackOffsets = {2, 1};
    EXPECT_EQ(message([&] { b.trackProjections(0, 5); }), "Assertion \"3632191222 5 2 1 2\" failed at line 257");
    // The range is in order but ends at 3 with only two projections stored.
    b.trackOffsets = {0, 3};
    EXPECT_EQ(message([&] { b.trackProjections(0, 5); }), "Assertion \"1379071541 5 3 2\" failed at line 258");
    EXPECT_EQ(message([] { SFM::indexOutOfRange(int32_t(1234), 5u, 5, 3125); }), "Assertion \"1234 5 5\" failed at line 3125");
}

TEST(Block, FreeFrozenPrunedAndUnstablePoints) {
    Block b;
    b.sensors.resize(1);
    b.sensors[0].enabled = 1;
    b.stations.resize(2);
    b.cameras.resize(2);
    for (int c = 0; c < 2; ++c) {
        b.cameras[c].stationIndex = c;
        b.cameras[c].componentIndex = 0;
        b.cameras[c].aligned = 1;
        b.cameras[c].fixed = 1;
        b.stations[c].positioned = 1;
        SFM::Image im;
        im.cameraIndex = c;
        im.sensorIndex = 0;
        b.images.push_back(im);
    }
    // Both images still observe both points, but only one of their cameras now counts as aligned.
    b.cameras[1].aligned = 0;
    std::vector<Projection> batch{projection(0, 0), projection(0, 1), projection(1, 0), projection(1, 1)};
    b.addProjections(batch, {});
    for (uint32_t t = 0; t < 2; ++t) {
        SFM::Point p;
        p.trackIndex = t;
        p.componentIndex = 0;
        p.flags = SFM::Point::kValid;
        b.points.push_back(p);
    }
    // Fixed cameras with a fully locked sensor and both offsets fixed: frozen; a free offset location frees them.
    b.sensors[0].fixedMask = SFM::kStandardCalibrationMask;
    b.images[0].paramMask = b.images[1].paramMask = SFM::kStandardCalibrationMask;
    b.sensors[0].offsetRotationFixed = 1;
    b.sensors[0].offsetLocationFixed = 1;
    b.markFrozenPoints();
    EXPECT_TRUE(b.points[0].flags & SFM::Point::kFrozen);
    // Marking a second time has to clear the flag as well as set it, and must leave the validity
    // of the point untouched.
    b.sensors[0].offsetLocationFixed = 0;
    b.markFrozenPoints();
    EXPECT_FALSE(b.points[0].flags & SFM::Point::kFrozen);
    EXPECT_TRUE(b.points[0].valid());
    // Only one of the two cameras is aligned: a minimum of 2 removes both points, 0 nothing.
    EXPECT_EQ(b.removeUnstablePoints(0), 0u);
    EXPECT_EQ(b.removeUnstablePoints(2), 2u);
    b.sensors[0].offsetLocationFixed = 1;
    // One flag per point, where 0 drops and 1 keeps: the first point goes and the one on track 1
    // stays. Read as a list of indices, the same argument would name both points.
    b.prunePoints({0, 1});
    ASSERT_EQ(b.points.size(), 1u);
    EXPECT_EQ(b.points[0].trackIndex, 1u);
}

TEST(Block, FixAlignedCamerasChecksBeforeItChangesAnything) {
    Block b;
    b.sensors.resize(1);
    b.sensors[0].enabled = 1;
    b.stations.resize(2);
    b.stations[0].positioned = 1;
    for (int c = 0; c < 2; ++c) {
        SFM::Camera cam;
        cam.stationIndex = c;
        cam.aligned = 1;
        b.cameras.push_back(cam);
        SFM::Image im;
        im.cameraIndex = c;
        im.sensorIndex = 0;
        b.images.push_back(im);
    }
    // Camera 1 is aligned but its station has no position. Camera 0 comes first and meets the
    // condition, so it would already be fixed if checking and changing were done in one pass.
    EXPECT_THROW(b.fixAlignedCameras(), assertion_error);
    EXPECT_FALSE(b.cameras[0].fixed);
    EXPECT_EQ(b.sensors[0].fixedMask, 0u);
    b.stations[1].positioned = 1;
    b.fixAlignedCameras();
    EXPECT_TRUE(b.cameras[1].fixed && b.stations[1].fixed && b.images[1].velocityFixed);
    EXPECT_EQ(b.sensors[0].fixedMask, SFM::kStandardCalibrationMask);
}

TEST(Block, StatisticsScaleCountCommonAndRays) {
    Block empty;
    testing::internal::CaptureStdout();
    empty.printStatistics();
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // output.
    EXPECT_TRUE(out.rfind("block: 0 sensors, 0 cameras, 0 points, 0 projections\nblock_sensors: 0 MB (0 MB allocated)\n", 0) == 0)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 8);

    Block b;
    b.stations.resize(1);
    b.stations[0].position = {2, 4, 6};
    b.stations[0].positioned = 1;
    // A factor of zero leaves the block as it is. Other factors divide the coordinates: 6 becomes
    // 3 for a factor of 2.
    b.scale(0.0);
    EXPECT_EQ(b.stations[0].position.x, 2.0);
    b.scale(2.0);
    EXPECT_EQ(b.stations[0].position.z, 3.0);

    Block a, c;
    for (Block* x : {&a, &c}) {
        x->tracks = {10, 20, 30};
        for (uint32_t t = 0; t < 3; ++t) {
            SFM::Point p;
            p.trackIndex = t;
            p.flags = SFM::Point::kValid;
            x->points.push_back(p);
        }
    }
    c.points[1].flags = 0;
    // Tracks 10 and 30 are common; 20 is not counted, because its point is invalid in one of the
    // blocks.
    EXPECT_EQ(a.countCommon(c), 2u);
    std::swap(c.points[0], c.points[2]);
    EXPECT_THROW(a.countCommon(c), assertion_error);  // unsorted keys would be undercounted

    // Parallel rays have no single nearest point, and the result is the mean of the origins, (0 +
    // 2) / 2 = 1. The second direction has length 2, so unit length is not required.
    const std::vector<geom::Ray> parallel{{{0, 0, 0}, {0, 0, 1}}, {{2, 0, 0}, {0, 0, 2}}};
    const vector3<double> mean = SFM::intersectRays(parallel);
    EXPECT_EQ(mean.x, 1.0);
    // The rays pass each other without meeting. Their nearest points are (1, 0, 0) and (1, 0, 1),
    // and the result lies halfway between them at z = 0.5.
    const std::vector<geom::Ray> crossing{{{0, 0, 0}, {1, 0, 0}}, {{1, -1, 1}, {0, 1, 0}}};
    const vector3<double> X = SFM::intersectRays(crossing);
    EXPECT_NEAR(X.x, 1.0, 1e-12);
    EXPECT_NEAR(X.z, 0.5, 1e-12);
}

}  // namespace
