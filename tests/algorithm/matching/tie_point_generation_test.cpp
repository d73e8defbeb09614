// Stationary track removal, colour accumulation, and runs that must leave the frame's tie points as they
// were when their keypoints do not fit their photos.

#include <gtest/gtest.h>

#include <algorithm>

#include "algorithm/features/keypoints.h"
#include "algorithm/matching/keypoint_store.h"
#include "algorithm/matching/matching_driver.h"
#include "algorithm/matching/pair_preselection.h"
#include "algorithm/matching/tie_point_generation.h"
#include "core/exceptions.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "image/image_io.h"
#include "support/test_support.h"

namespace {

// Runs the stages of tie point generation one at a time on hand-made input, small enough to count
// the expected tracks by hand. Two cameras share a 100 by 80 sensor; at() makes single projections
// and assetOf() attaches them to the frame as an asset, which the stationary track and thinning
// stages then take along with the frame. The failure test goes through matchPhotos instead, with
// stored keypoints and real image files. The frustum test builds its own chunk, as it needs
// cameras with poses.
struct TwoCameras {
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<Sensor> sensor = chunk->addSensor();
    std::vector<std::shared_ptr<CameraBase>> bases;

    TwoCameras() {
        sensor->setSize(100, 80);
        for (int i = 0; i < 2; ++i) {
            bases.push_back(chunk->addCamera());
            bases.back()->setSensor(sensor);
        }
    }
    std::vector<MatchItem> items() const {
        return {{6, bases[0]->key()}, {6, bases[1]->key()}};
    }
};

TiePoints::Projection at(uint32_t track, float x, float y, float size) {
    TiePoints::Projection p;
    p.coord[0] = x;
    p.coord[1] = y;
    p.size = size;
    p.track_id = track;
    return p;
}

// An asset with n uncoloured tracks and the two cameras' projection sets.
std::shared_ptr<TiePoints> assetOf(TwoCameras& s, uint64_t n, const TiePoints::ProjectionsPtr& a,
                                   const TiePoints::ProjectionsPtr& b) {
    auto tp = std::make_shared<TiePoints>();
    auto tracks = std::make_shared<TiePoints::Tracks>();
    // The number of colour entries sets the track count, so a track exists here even when just one
    // camera observes it.
    tracks->colors.create(n, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
    tp->setTracks(tracks);
    tp->setCameraProjections(s.bases[0]->key(), a);
    tp->setCameraProjections(s.bases[1]->key(), b);
    s.frame->setTiePoints(tp);
    return tp;
}

}  // namespace

TEST(StationaryTracks, NeighboursBySizeAndDistance) {
    TwoCameras s;
    // Track 0: 3 px apart, sizes 1 and 1.5 (stationary); track 1: 6 px apart; track 2: sizes 1 and 2.5;
    // track 3: one observation.
    auto a = std::make_shared<TiePoints::Projections>(), b = std::make_shared<TiePoints::Projections>();
    // Tracks 1 and 2 each miss one condition alone: track 1 keeps the size ratio of 1.5 but moves
    // too far, and track 2 moves 1 px but has a ratio of 2.5. A rule that looked at distance or
    // size alone would remove one of them too.
    a->records = {at(0, 10, 10, 1), at(1, 30, 30, 1), at(2, 50, 50, 1), at(3, 70, 70, 1)};
    b->records = {at(0, 13, 10, 1.5f), at(1, 36, 30, 1.5f), at(2, 50, 51, 2.5f)};
    const auto tp = assetOf(s, 4, a, b);
    testing::internal::CaptureStdout();
    removeStationaryTracks(*s.frame, s.items(), *tp);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("removing stationary tracks..."), std::string::npos);
    // Track 0 goes out of the four, and its projections go with it: the second camera had three
    // records and keeps two. The track with a single observation stays, as it has nothing to be
    // compared with.
    EXPECT_EQ(tp->trackCount(), 3u) << out;
    EXPECT_EQ(tp->projectionsOfCamera(s.bases[1]->key(), true, nullptr)->records.size(), 2u);
}

TEST(TrackColors, MeansOfKeypointColours) {
    MatchingSettings settings;
    settings.colorLayout = ChannelLayout::fromFormat(ChannelLayout::RGB);
    settings.colorDataType = DT_FLOAT32;
    any_image row(2, 1, 3, DT_UINT8);
    row.setLayout(settings.colorLayout);
    const uint8_t values[6] = {10, 20, 30, 20, 40, 50};
    std::copy(values, values + 6, static_cast<uint8_t*>(row.rowAddress(0)));
    // Eight floats make two tracks of four: one for each RGB channel and one for the divisor of
    // the mean.
    std::vector<float> sums(2 * 4, 0.0f);
    // Each pair is a track and a column in the row, so both pixels go to track 0 and none to track
    // 1.
    accumulateRowColors(settings, row, {{0, 0}, {0, 1}}, sums);
    // The row is two pixels wide, so column 2 is just past its end. The means below are taken from
    // the same sums, so the refused call must not have added to them.
    EXPECT_THROW(accumulateRowColors(settings, row, {{0, 2}}, sums), assertion_error);
    TiePoints tp;
    setTrackColors(settings, tp, sums);
    const auto tracks = tp.tracks();
    ASSERT_EQ(tracks->trackCount(), 2u);
    // The means of the two pixels are (10 + 20) / 2 = 15, (20 + 40) / 2 = 30 and (30 + 50) / 2 =
    // 40.
    EXPECT_FLOAT_EQ(float(tracks->colors.channelValue(0, 0)), 15);
    EXPECT_FLOAT_EQ(float(tracks->colors.channelValue(0, 1)), 30);
    EXPECT_FLOAT_EQ(float(tracks->colors.channelValue(0, 2)), 40);
    // A track without a colour sample comes out as 0, not as the NaN of 0 / 0.
    EXPECT_FLOAT_EQ(float(tracks->colors.channelValue(1, 0)), 0);
}

TEST(MatchingRunFailures, KeypointsOfAnotherImageSizeLeaveTheTiePoints) {
    registerKeypointSetFactory();
    TwoCameras s;
    testing_support::TempDir dir;
    any_image pixels(100, 80, 3, DT_UINT8);
    pixels.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    std::fill_n(static_cast<uint8_t*>(pixels.rowAddress(0)), 100 * 80 * 3, uint8_t(90));
    for (const auto& base : s.bases) {
        const std::string path = dir.file("IMG_" + std::to_string(base->key()) + ".png");
        saveImage(path, pixels);
        ASSERT_TRUE(s.frame->camera(base->key())->openPhoto(path));
    }
    // Stored keypoints of both cameras, one of them detected on an image of another size.
    auto block = std::make_shared<KeypointBlock>();
    for (int i = 0; i < 2; ++i) {
        auto set = std::make_shared<Keypoints>();
        // The photos are 100 by 80, so the first set fits and the second, at a width of 120, does
        // not.
        set->width = i == 0 ? 100 : 120;
        set->height = 80;
        storeKeypoints(*block, keypointKey(6, s.bases[size_t(i)]->key(), 1, 0), set);
    }
    auto existing = std::make_shared<TiePoints>();
    existing->addKeypointBlock(block);
    // The block has to be on the frame's asset before the run, since that is where the run finds
    // the stored keypoints.
    s.frame->setTiePoints(existing);
    MatchingSettings settings;
    PairPreselection preselection;
    preselection.reference = false;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    std::string failure;
    try {
        matchPhotos(s.frame, settings, s.items(), preselection, progress);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The message carries the size of the stored set, 120 by 80, followed by the size of the
    // photo, 100 by 80.
    EXPECT_EQ(failure, "Assertion \"2014473572 120 80 100 80\" failed at line 496") << out;
    // This compares pointers: the frame must hold the very same asset, not an equal copy.
    EXPECT_EQ(s.frame->tiePoints(), existing);
    EXPECT_EQ(existing->trackCount(), 0u);
}

TEST(PairPreselection, FrustumFilter) {
    // Cameras 0 and 1 look down at the same ground, camera 2 looks up, camera 3 is not aligned; item 4 is a
    // laser scan.
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto sensor = chunk->addSensor();
    sensor->setSize(100, 80);
    Calibration c(int(Calibration().type), 100, 80);
    c.f = 80;
    sensor->setUserCalibration(c);
    std::vector<MatchItem> items;
    for (int i = 0; i < 4; ++i) {
        auto base = chunk->addCamera();
        base->setSensor(sensor);
        matrix4x4<double> pose = matrix4x4<double>::identity();
        pose(0, 3) = 3.0 * i;
        pose(2, 3) = 10;
        // Turning y and z over makes the camera look down from z = 10; with the identity, camera 2
        // looks up along +z. A view is 100 / 80 as wide as its depth, so ten units down those of
        // cameras 0 and 1 are 12.5 wide and overlap, being 3 apart.
        if (i < 2) pose(1, 1) = pose(2, 2) = -1;
        // Camera 3 has a pose computed but not set, which is what leaves it unaligned.
        if (i != 3) base->setTransform(pose);
        items.push_back({6, base->key()});
    }
    items.push_back({22, 7});
    MatchingSettings settings;
    SortedVector store;
    allPairs(settings, items, store);
    testing::internal::CaptureStdout();
    frustumFilter(*frame, items, store);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("found 4 frustum intersections"), std::string::npos) << out;
    // Camera 3 has no frustum to test, so its pairs with the other cameras are kept and counted
    // among the four. Camera 2 loses its pairs with 0 and 1, and nothing is left with the scan.
    // Comparing vectors checks the order of the store as well.
    EXPECT_EQ(std::vector<ItemPair>(store.begin(), store.end()),
              (std::vector<ItemPair>{{0, 1}, {0, 3}, {1, 3}, {2, 3}}));
}

TEST(Thinning, PerPhotoQuotaOverTheGrid) {
    TwoCameras s;
    // 60 tracks spread over the first photo; the second sees tracks 0-9 only.
    auto a = std::make_shared<TiePoints::Projections>(), b = std::make_shared<TiePoints::Projections>();
    // The tracks form a grid of 10 by 6, with x from 5 to 86 and y from 5 to 65, so they cover
    // most of the 100 by 80 photo.
    for (uint32_t t = 0; t < 60; ++t) a->records.push_back(at(t, float(5 + (t % 10) * 9), float(5 + (t / 10) * 12), 1));
    for (uint32_t t = 0; t < 10; ++t) b->records.push_back(at(t, float(5 + t * 9), 40, 2));
    const auto tp = assetOf(s, 60, a, b);
    testing::internal::CaptureStdout();
    // A limit above the number of tracks in either photo keeps them all.
    const auto all = thinTiePoints(*s.frame, tp, 100);
    const auto few = thinTiePoints(*s.frame, tp, 16);
    const auto again = thinTiePoints(*s.frame, tp, 16);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("selected 60 tracks out of 60"), std::string::npos) << out;
    EXPECT_EQ(all->trackCount(), 60u);
    // About the limit per photo: the sparse photo's 10 tracks first, then the dense one tops up to 16.
    EXPECT_GE(few->trackCount(), 16u);
    // The upper bound is a full quota of 16 from the dense photo plus the 10 tracks of the sparse
    // one, as if no track served both.
    EXPECT_LE(few->trackCount(), 26u);
    // A second run on the same input must keep as many tracks as the first.
    EXPECT_EQ(again->trackCount(), few->trackCount());
    EXPECT_EQ(tp->trackCount(), 60u);  // the input is not changed
    EXPECT_THROW(thinTiePoints(*s.frame, nullptr, 10), null_tie_points);
}
