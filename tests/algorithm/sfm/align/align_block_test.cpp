/*
 * Runs the block alignment on generated scenes whose true poses are known and checks how close the
 * result comes. A scene is built with its observations, its poses are wiped to the state before
 * alignment, the alignment runs with its log captured, and the estimated centres are fitted onto
 * the true ones by a similarity, because the block's own frame and scale are free. Smaller tests
 * call single steps directly: pair estimation, resection, triangulation, removal of weak entities,
 * merging and reference transforms. The shared helpers rely on cameras, stations and true poses
 * being stored in the same order. Standard output is captured around the steps that log, and a
 * capture has to be closed before the next one opens.
 */
#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"
#include "algorithm/sfm/progress.h"
#include "algorithm/sfm/synthetic_block.h"

#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "geom/rotation.h"
#include "geom/spatial_transform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

namespace {

using SFM::Block;

// Wipes results but keeps observations, calibrations, indices and the tracks of the points. Flags
// and values are reset together, so a step that reads a pose without checking its flag does not
// find the true one by accident.
void forgetAlignment(Block& b) {
    for (SFM::Camera& c : b.cameras) {
        c.aligned = 0;
        c.rotation = matrix3x3<double>();
    }
    for (SFM::Station& s : b.stations) {
        s.positioned = 0;
        s.position = {};
    }
    for (SFM::Point& p : b.points) p.flags = 0;
    for (SFM::Sensor& s : b.sensors) {
        s.enabled = 0;
        s.adjustMask = 0;  // a new sensor: the alignment decides what to adjust
        // Mean of width and height, to which both tolerances are proportional: an extent of 3000
        // by 2000 gives 2500, hence an accuracy of 5 px and a threshold of 10 px.
        const double extent = 0.5 * ((s.extent[2] - s.extent[0]) + (s.extent[3] - s.extent[1]));
        s.accuracy = 0.002 * extent;
        s.pixelThreshold = 0.004 * extent;
    }
}

// The block of the synthetic scene with every pose, point and sensor state forgotten, as a loader delivers it.
Block unalignedBlock(const synthetic::BlockSettings& settings, synthetic::TrueScene& truth) {
    Block b = synthetic::makeBlock(settings, truth);
    forgetAlignment(b);
    return b;
}

// The grid and the obliques add up to 5 * 6 + 6 = 36 cameras, the number the first test looks for
// in the log. Tests that need a smaller scene change the fields afterwards.
synthetic::BlockSettings frameSettings() {
    synthetic::BlockSettings s;
    s.gridX = 5;
    s.gridY = 6;
    s.obliques = 6;
    s.points = 400;
    s.noise = 0.5;
    return s;
}

// Verbose output has to stay on, because several tests search the log for its lines.
SFM::Params alignParams() {
    SFM::Params p;
    p.ransacConfidence = 0.999;
    p.verbose = 1;
    return p;
}

// Runs the alignment and returns its log. An exception is held back until the capture is closed;
// otherwise the capture would stay open and the next one would fail. In that case ok keeps the
// value the caller gave it, so callers start it at false.
std::string alignQuietly(Block& b, bool& ok) {
    testing::internal::CaptureStdout();
    std::string failure;
    try {
        ok = b.align(alignParams(), nullptr);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (!failure.empty()) ADD_FAILURE() << failure;
    // Setting the variable shows the log of a run on stderr, which the capture does not touch.
    if (std::getenv("SFM_ALIGN_DUMP")) std::fprintf(stderr, "%s", out.c_str());
    return out;
}

uint64_t alignedCount(const Block& b) {
    uint64_t n = 0;
    for (const SFM::Camera& c : b.cameras) n += c.aligned;
    return n;
}

// Per-camera centre errors after the least-squares similarity onto the truth (aligned cameras only).
std::vector<double> centreErrors(const Block& b, const synthetic::TrueScene& truth) {
    std::vector<vector3<double>> estimated, reference;
    for (uint64_t i = 0; i < b.cameras.size(); ++i) {
        if (!b.cameras[i].aligned) continue;
        estimated.push_back(b.stations[b.cameras[i].stationIndex].position);
        reference.push_back(truth.centres[i]);
    }
    matrix4x4<double> T;
    if (!geom::findSimilarity3D(T, estimated.data(), reference.data(), estimated.size(), nullptr, true, nullptr))
        return {};
    std::vector<double> errors;
    for (uint64_t i = 0; i < estimated.size(); ++i)
        errors.push_back((SFM::applySimilarity(T, estimated[i]) - reference[i]).norm());
    return errors;
}

// An empty list gives infinity rather than zero: no aligned camera must not look like a perfect
// result.
double rms(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return v.empty() ? INFINITY : std::sqrt(s / double(v.size()));
}

TEST(BlockAlign, FrameBlockAlignsEveryCameraAsWellAsAnAdjustmentFromTheTruth) {
    synthetic::TrueScene truth;
    Block b = unalignedBlock(frameSettings(), truth);
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("processing block: 36 photos\n"), std::string::npos);
    EXPECT_NE(out.find("evaluating initial pair...\n"), std::string::npos);
    EXPECT_NE(out.find("finished sfm in "), std::string::npos);
    EXPECT_EQ(alignedCount(b), b.cameras.size()) << out;

    // The outside reference: the same observations adjusted from the true structure.
    synthetic::TrueScene truth2;
    Block reference = synthetic::makeBlock(frameSettings(), truth2);
    // The same tolerances that the wiped block gets from its extent, so that both blocks judge
    // residuals alike.
    for (SFM::Sensor& s : reference.sensors) {
        s.accuracy = 5.0;
        s.pixelThreshold = 10.0;
    }
    testing::internal::CaptureStdout();
    reference.optimize(20, 0, false, false, false, 1e-8, 1.0, 0, nullptr);
    testing::internal::GetCapturedStdout();
    // Each block is fitted onto its own truth before the comparison, so differences in frame and
    // scale drop out. The alignment may be at most twice as far off as the adjustment that began
    // at the solution; the added 1e-3 keeps the limit meaningful when that error is close to zero.
    const double aligned = rms(centreErrors(b, truth)), adjusted = rms(centreErrors(reference, truth2));
    EXPECT_LT(aligned, 2.0 * adjusted + 1e-3) << aligned << " vs " << adjusted;
}

// All 4 * 5 + 2 = 22 cameras have to be aligned although one observation in twenty is wrong.
TEST(BlockAlign, InjectedOutliersAreFilteredOut) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 4;
    s.gridY = 5;
    s.obliques = 2;
    s.points = 300;
    s.outliers = 0.05;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(alignedCount(b), b.cameras.size());
    // Outliers are 15 to 30 px off; what is left has the residuals of the 0.5 px noise.
    const auto [pixel, spatial] = b.pointVariance();
    // The limit is tight enough to notice outliers left in: 5 % of the observations at 15 px would
    // alone add 0.05 * 225 = 11 to the mean square. The spatial part is zero because no sensor
    // here measures depth.
    EXPECT_LT(pixel, 1.0);
    EXPECT_EQ(spatial, 0.0);
    EXPECT_LT(rms(centreErrors(b, truth)), 0.05);
}

// The listed values fit three quarters of the best count, rounded down and held between 2 and
// 1000: 99 * 0.75 = 74.25 gives 74, 2 * 0.75 = 1.5 is raised to 2, and 1951 * 0.75 = 1463 is cut
// to 1000.
TEST(BlockAlign, MinimumSupportRule) {
    const struct {
        uint64_t best, minimum;
    } cases[] = {{0, 2}, {2, 2}, {3, 2}, {4, 3}, {99, 74}, {100, 75}, {1951, 1000}, {1952, 1000}};
    for (const auto& c : cases) EXPECT_EQ(SFM::minimumSupport(c.best), c.minimum) << c.best;
}

TEST(BlockAlign, PoseResectionIgnoresOutliers) {
    synthetic::BlockSettings s = frameSettings();
    s.noise = 0.0;
    synthetic::TrueScene truth;
    Block b = synthetic::makeBlock(s, truth);
    b.sensors[0].pixelThreshold = 2.0;
    const uint64_t camera = 12;
    std::vector<vector3<double>> X;
    std::vector<vector2<double>> px;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> shift(20.0, 60.0);
    for (const SFM::Projection& p : b.projections) {
        if (p.imageIndex != camera) continue;
        // A projection holds the position of its track in the block, and the track entry holds the
        // number of the true point. Indexing the true points by trackIndex directly would pair
        // wrong points as soon as the two numberings differ.
        X.push_back(truth.points[b.tracks[p.trackIndex]]);
        px.push_back({p.x, p.y});
        // The size is read after the push, so the 5th, 10th, 15th and so on are moved. Shifts of
        // 20 to 60 px are far over the threshold of 2 px, so the moved ones cannot pass as inliers
        // of the true pose.
        if (X.size() % 5 == 0) px.back().x += shift(random);
    }
    ASSERT_GT(X.size(), 50u);
    matrix3x3<double> R;
    vector3<double> C;
    const uint64_t inliers = SFM::estimatePose(b.sensors[0], X, px, 0, R, C);
    // Four fifths of the points are untouched, so asking for three quarters leaves a little room
    // without letting a wrong pose through.
    EXPECT_GE(inliers, X.size() * 3 / 4);
    EXPECT_LT((C - truth.centres[camera]).norm(), 1e-3);
    // The product of one rotation with the transpose of the other is the remaining turn; the
    // length of its rotation vector is the angle in radians.
    EXPECT_LT(rotationMatrixToVector(R * truth.rotations[camera].transposed()).norm(), 1e-4);
}

// Every call of the sink cancels: the first progress report inside the alignment ends it.
class CancellingProgress : public SFM::Progress {
public:
    void progress(double) override { throw aborted("Aborted by user"); }
    void status(const char*) override {}
    void checkAbort() override { throw aborted("Aborted by user"); }
};

// Cancelling may leave some cameras aligned and others not. What has to hold afterwards is that an
// aligned camera stands on a positioned station, since its position is read from there.
TEST(BlockAlign, CancelEndsTheRunWithAConsistentBlock) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 3;
    s.gridY = 3;
    s.obliques = 0;
    s.points = 150;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    CancellingProgress cancel;
    testing::internal::CaptureStdout();
    try {
        b.align(alignParams(), &cancel);
        ADD_FAILURE() << "not cancelled";
    } catch (const aborted& e) {
        EXPECT_STREQ(e.what(), "Aborted by user");
    }
    testing::internal::GetCapturedStdout();
    for (const SFM::Camera& c : b.cameras)
        if (c.aligned) EXPECT_TRUE(b.stations[c.stationIndex].positioned);
}

TEST(BlockAlign, ImageIndexPastTheEndInATrackFailsTheOverlapCount) {
    synthetic::BlockSettings s = frameSettings();
    s.points = 30;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    // The first projection of the third track gets an index one past the last image, the smallest
    // value that is out of range.
    b.projections[b.trackOffsets[2]].imageIndex = uint32_t(b.images.size());
    std::vector<int32_t> attempts(b.cameras.size(), 0);
    try {
        b.alignInitialPair(alignParams(), attempts, nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const memory_failure& e) {
        const std::string what = e.what();
        // Compares the last 20 characters, which is the exact length of the expected ending, so
        // the text in front of it may vary.
        EXPECT_EQ(what.substr(what.size() - 20), " failed at line 3125") << what;
    }
    // The failure has to come before a pair is placed: no camera may be left half aligned.
    for (const SFM::Camera& c : b.cameras) EXPECT_FALSE(c.aligned);
}

// Two runs from equal input must agree bit for bit, so positions are compared without a tolerance.
// One thread rules out differences in the order in which threads finish or add up their parts.
TEST(BlockAlign, SingleThreadedRunsAreIdentical) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 4;
    s.gridY = 4;
    s.obliques = 2;
    s.points = 200;
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    Block results[2];
    for (Block& r : results) {
        synthetic::TrueScene truth;
        r = unalignedBlock(s, truth);
        bool ok = false;
        alignQuietly(r, ok);
        // An EXPECT, not an ASSERT: an ASSERT would leave the test before the thread count is
        // restored, and later tests would run on one thread.
        EXPECT_TRUE(ok);
    }
    omp_set_num_threads(threads);
    for (uint64_t i = 0; i < results[0].stations.size(); ++i)
        EXPECT_EQ(results[0].stations[i].position, results[1].stations[i].position);
    for (uint64_t i = 0; i < results[0].points.size(); ++i) EXPECT_EQ(results[0].points[i].x, results[1].points[i].x);
}

}  // namespace

namespace {

// Shots with the same station number share one position. The rotation takes world coordinates to
// camera coordinates, with z along the optical axis.
struct Shot {
    uint32_t station;
    vector3<double> centre;
    matrix3x3<double> rotation;
};

// A block of one frame sensor from explicit shots over explicit points (directions when atInfinity); with depth
// the sensor measures the distance along the optical axis.
Block shotBlock(const std::vector<Shot>& shots, const std::vector<vector3<double>>& points, bool atInfinity,
                bool depth, double noise, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    Block b;
    SFM::Sensor sensor;
    sensor.calibration = synthetic::trueCalibration();
    sensor.extent = {0.0, 0.0, 3000.0, 2000.0};
    sensor.offsetRotationFixed = 1;
    sensor.offsetLocationFixed = 1;
    sensor.hasDepth = depth;
    sensor.adjustMask = 0;
    b.sensors.push_back(sensor);
    SFM::Component component;
    b.components.push_back(component);
    uint32_t stations = 0;
    // Station numbers are indices, so the largest one plus one is the size. A number left out by
    // the shots would still get an empty station.
    for (const Shot& s : shots) stations = std::max(stations, s.station + 1);
    b.stations.resize(stations);
    for (const Shot& s : shots) {
        SFM::Camera c;
        c.stationIndex = s.station;
        c.componentIndex = 0;
        c.idIndex = uint32_t(b.cameras.size());
        b.cameras.push_back(c);
        SFM::Image im;
        im.calibration = sensor.calibration;
        // The camera has just been appended, so its index is the size minus one; idIndex above is
        // taken before the append and needs no correction.
        im.cameraIndex = uint32_t(b.cameras.size() - 1);
        im.sensorIndex = 0;
        b.images.push_back(im);
    }
    std::vector<SFM::Projection> batch;
    for (uint32_t p = 0; p < points.size(); ++p)
        for (uint32_t c = 0; c < shots.size(); ++c) {
            // A direction has no distance, so moving the camera does not change where it appears:
            // the centre is left out and rotation alone decides the pixel.
            const vector3<double> q = atInfinity ? shots[c].rotation * points[p]
                                                 : shots[c].rotation * (points[p] - shots[c].centre);
            vector2<double> px;
            // A point behind the camera could still project to a pixel inside the image, so the
            // sign of z is tested first.
            if (q.z <= 0.0 || !sensor.calibration.project(q, px)) continue;
            if (px.x < 0 || px.y < 0 || px.x >= 3000 || px.y >= 2000) continue;
            SFM::Projection pr;
            pr.imageIndex = c;
            pr.trackIndex = p;
            pr.x = float(px.x + noise * n(random));
            pr.y = float(px.y + noise * n(random));
            // The depth is z in the camera frame, not the length of the ray, with noise of 0.002
            // in scene units. Without depth the field keeps its default.
            if (depth) pr.depth = float(q.z + 0.002 * n(random));
            batch.push_back(pr);
        }
    b.addProjections(batch, {});
    // Points are made after the projections, because the number of tracks is known only once the
    // batch has been added.
    for (uint32_t t = 0; t < b.tracks.size(); ++t) {
        SFM::Point pt;
        pt.trackIndex = t;
        pt.componentIndex = 0;
        b.points.push_back(pt);
    }
    forgetAlignment(b);
    return b;
}

matrix3x3<double> yawPitch(double yaw, double pitch) {
    // Looking along +y of the world at zero yaw, level.
    const vector3<double> forward{std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), std::sin(pitch)};
    return synthetic::lookAt({0.0, 0.0, 0.0}, forward, 0.0);
}

// Eight shots turn about one point in steps of 0.45 rad, about 26 degrees. Without a baseline
// there is nothing to tell distance from, so the block must be built from directions.
TEST(BlockAlign, SameStationPanoramaAlignsWithPointsAtInfinity) {
    std::vector<Shot> shots;
    for (int k = 0; k < 8; ++k) shots.push_back({0, {}, yawPitch(0.45 * k, 0.05 * (k % 2))});
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<vector3<double>> directions;
    for (int p = 0; p < 600; ++p) {
        // The yaw runs from -0.3 to 3.075 while the shots look from 0 to 3.15, so the directions
        // cover the whole sweep and neighbouring shots share many of them.
        const double yaw = 0.45 * 7.5 * (0.5 + 0.5 * u(random)) - 0.3, pitch = 0.35 * u(random);
        directions.push_back({std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), std::sin(pitch)});
    }
    Block b = shotBlock(shots, directions, true, false, 0.3, 7);
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(alignedCount(b), b.cameras.size()) << out;
    uint64_t infinite = 0, valid = 0;
    for (const SFM::Point& p : b.points) {
        valid += p.valid();
        infinite += p.valid() && p.atInfinity;
    }
    EXPECT_GT(valid, 300u);
    // With one station, a valid point that is not at infinity would carry an invented distance.
    // The lower limit on valid keeps this from passing as zero equals zero.
    EXPECT_EQ(infinite, valid);
    // Relative rotations agree with the truth.
    for (uint64_t k = 1; k < shots.size(); ++k) {
        // The block as a whole may be turned in any way, so rotations are compared relative to the
        // first camera, where a common turn cancels out.
        const matrix3x3<double> est = b.cameras[k].rotation * b.cameras[0].rotation.transposed();
        const matrix3x3<double> tru = shots[k].rotation * shots[0].rotation.transposed();
        EXPECT_LT(rotationMatrixToVector(est * tru.transposed()).norm(), 2e-3) << k;
    }
}

// The stations stand 2.4 apart along x, about 8 in front of the points. No similarity is fitted
// here: the comparison must fail if the block comes out at another scale.
TEST(BlockAlign, DepthSensorStartsFromOneImageAtTrueScale) {
    std::vector<Shot> shots;
    std::vector<vector3<double>> points;
    std::mt19937 random(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int k = 0; k < 6; ++k) {
        const vector3<double> c{-6.0 + 2.4 * k, -8.0 + 0.3 * u(random), 1.5};
        shots.push_back({uint32_t(k), c, synthetic::lookAt(c, {c.x + 0.5 * u(random), 0.0, 0.0}, 0.05 * u(random))});
    }
    for (int p = 0; p < 500; ++p) points.push_back({12.0 * u(random), 2.0 * u(random), 3.0 * u(random)});
    Block b = shotBlock(shots, points, false, true, 0.3, 11);
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(alignedCount(b), b.cameras.size()) << out;
    // Depth fixes the scale: the distances between the stations are the true ones.
    for (uint64_t k = 1; k < shots.size(); ++k) {
        // Distances between stations do not depend on where the block lies or how it is turned, so
        // they show the scale directly. The tolerance is 1 % of the true distance.
        const double est = (b.stations[k].position - b.stations[0].position).norm();
        const double tru = (shots[k].centre - shots[0].centre).norm();
        EXPECT_NEAR(est, tru, 0.01 * tru) << k;
    }
}

}  // namespace

namespace {

// Two aligned cameras looking along +z with one track; the pixels are given.
Block twoViews(const vector3<double>& c0, const vector3<double>& c1, uint32_t stations, const vector2<double>& px0,
               const vector2<double>& px1, float depth0) {
    std::vector<Shot> shots = {{0, c0, matrix3x3<double>::identity()},
                               {stations - 1, c1, matrix3x3<double>::identity()}};
    // Without points the shots yield no observations. The block arrives wiped, so the poses and
    // the enabled flag have to be set again before points can be triangulated.
    Block b = shotBlock(shots, {}, false, depth0 != 0.0f, 0.0, 1);
    for (uint64_t i = 0; i < 2; ++i) {
        b.cameras[i].aligned = 1;
        b.cameras[i].rotation = matrix3x3<double>::identity();
        b.stations[b.cameras[i].stationIndex].positioned = 1;
        b.stations[b.cameras[i].stationIndex].position = shots[i].centre;
    }
    b.sensors[0].enabled = 1;
    std::vector<SFM::Projection> batch(2);
    batch[0].imageIndex = 0;
    batch[1].imageIndex = 1;
    batch[0].x = float(px0.x), batch[0].y = float(px0.y), batch[0].depth = depth0;
    batch[1].x = float(px1.x), batch[1].y = float(px1.y);
    b.addProjections(batch, {});
    b.points.resize(1);
    b.points[0].trackIndex = 0;
    b.points[0].componentIndex = 0;
    return b;
}

// Takes coordinates in the camera frame. The result of the projection is not checked, so the point
// has to lie in front of the camera, as the ones used here do at z = 10.
vector2<double> pixelOf(const Block& b, const vector3<double>& q) {
    vector2<double> px;
    b.sensors[0].calibration.project(q, px);
    return px;
}

TEST(BlockAlign, TriangulationCandidates) {
    // Used for its calibration alone; its own pixels do not matter.
    Block probe = twoViews({}, {}, 1, {}, {}, 0.0f);
    const vector3<double> X{0.3, -0.2, 10.0};
    const struct {
        const char* name;
        vector3<double> c1;
        uint32_t stations;
        vector2<double> px0, px1;
        float depth;
        bool valid, atInfinity;
        vector3<double> expected;
    } cases[] = {
        {"one station, centred sensors", {}, 1, pixelOf(probe, X), pixelOf(probe, X), 0.0f, true, true, X / X.norm()},
        {"one station with a depth", {}, 1, pixelOf(probe, X), pixelOf(probe, X), 10.0f, true, false, X},
        {"two stations", {1.0, 0.0, 0.0}, 2, pixelOf(probe, X), pixelOf(probe, X - vector3<double>{1.0, 0.0, 0.0}),
         0.0f, true, false, X},
        {"parallel rays of two stations", {1.0, 0.0, 0.0}, 2, pixelOf(probe, X), pixelOf(probe, X), 0.0f, false, false,
         {}},
    };
    for (const auto& c : cases) {
        Block b = twoViews({}, c.c1, c.stations, c.px0, c.px1, c.depth);
        b.sensors[0].accuracy = 1.0;
        EXPECT_EQ(b.triangulatePoints({0.0, 0.0}), c.valid ? 1u : 0u) << c.name;
        EXPECT_EQ(b.points[0].valid(), c.valid) << c.name;
        // A refused point has no position worth comparing.
        if (!c.valid) continue;
        EXPECT_EQ(bool(b.points[0].atInfinity), c.atInfinity) << c.name;
        EXPECT_LT((b.points[0].position() - c.expected).norm(), 1e-4) << c.name;
    }
    // A single usable projection gives no point.
    Block single = twoViews({}, {1.0, 0.0, 0.0}, 2, pixelOf(probe, X), pixelOf(probe, X), 0.0f);
    // Both pixels are still there, but an observation of a camera that is not aligned does not
    // count, which leaves one ray.
    single.cameras[1].aligned = 0;
    EXPECT_EQ(single.triangulatePoints({0.0, 0.0}), 0u);
}

TEST(BlockAlign, PointStepLogLine) {
    Block probe = twoViews({}, {}, 1, {}, {}, 0.0f);
    const vector3<double> X{0.3, -0.2, 10.0};
    Block b = twoViews({}, {1.0, 0.0, 0.0}, 2, pixelOf(probe, X), pixelOf(probe, X - vector3<double>{1.0, 0.0, 0.0}),
                       0.0f);
    b.sensors[0].accuracy = 1.0;
    SFM::Params p;
    p.verbose = 1;
    // A threshold of zero is left out of the line, and with both at zero the bracket goes too. The
    // numbers print without trailing zeros, 2.0 as 2.
    const struct {
        SFM::ResidualThresholds thresholds;
        const char* text;
    } cases[] = {{{1.5, 0.0}, "adding 1 points, 0 far (1.5 px threshold), "},
                 {{0.0, 0.0}, "adding 1 points, 0 far, "},
                 {{1.5, 2.0}, " far (1.5 px, 2 vx threshold), "}};
    for (const auto& c : cases) {
        // Puts the point back to not valid, so that each case has one point to add again.
        b.points[0].flags = 0;
        testing::internal::CaptureStdout();
        b.addPoints(p, c.thresholds);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

TEST(BlockAlign, UnsupportedEntitiesAreRemovedUntilNothingChanges) {
    synthetic::BlockSettings s;
    s.gridX = 2;
    s.gridY = 2;
    s.obliques = 0;
    s.points = 40;
    s.noise = 0.0;
    synthetic::TrueScene truth;
    const Block base = synthetic::makeBlock(s, truth);
    // Counts what holds a camera in place: its projections in valid points. A point that is not
    // valid gives no support although its projections are still stored.
    auto observations = [](const Block& b, uint32_t camera) {
        uint64_t n = 0;
        for (const SFM::Point& p : b.points) {
            if (!p.valid()) continue;
            const auto [first, last] = b.trackProjections(p.trackIndex, 0);
            for (uint64_t k = first; k < last; ++k) n += b.images[b.projections[k].imageIndex].cameraIndex == camera;
        }
        return n;
    };
    // Camera 3 loses every point but two: it goes, and so does its station.
    {
        Block b = base;
        uint64_t kept = 0;
        for (SFM::Point& p : b.points) {
            const auto [first, last] = b.trackProjections(p.trackIndex, 0);
            for (uint64_t k = first; k < last; ++k)
                if (b.projections[k].imageIndex == 3 && kept++ >= 2) p.flags = 0;
        }
        testing::internal::CaptureStdout();
        b.removeUnsupportedEntities(true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(b.cameras[3].aligned);
        EXPECT_FALSE(b.stations[3].positioned);
        EXPECT_NE(out.find("removed 1 cameras: 3\n"), std::string::npos) << out;
        EXPECT_NE(out.find("removed 1 stations\n"), std::string::npos) << out;
        // Removing a camera also takes support away from points and so from its neighbours;
        // whoever remains must still have at least three observations.
        for (uint32_t c = 0; c < 3; ++c) EXPECT_GE(observations(b, c), 3u);
    }
    // A fixed camera whose image motion is fixed needs no observation; a fixed station keeps its position.
    {
        Block b = base;
        for (SFM::Point& p : b.points) {
            const auto [first, last] = b.trackProjections(p.trackIndex, 0);
            for (uint64_t k = first; k < last; ++k)
                if (b.projections[k].imageIndex == 3) p.flags = 0;
        }
        b.cameras[3].fixed = 1;
        // With the pose and both velocities held, nothing about this camera is left to estimate,
        // so having no observation does no harm.
        b.images[3].angularVelocityFixed = b.images[3].velocityFixed = 1;
        testing::internal::CaptureStdout();
        b.removeUnsupportedEntities(true);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(b.cameras[3].aligned);
        // One free velocity is enough to make the camera need observations again, so it goes. Its
        // station is fixed now and stays positioned without it.
        b.images[3].velocityFixed = 0;
        b.stations[3].fixed = 1;
        testing::internal::CaptureStdout();
        b.removeUnsupportedEntities(false);
        // The argument turns the report off and not the removal: the camera is gone although
        // nothing was printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_FALSE(b.cameras[3].aligned);
        EXPECT_TRUE(b.stations[3].positioned);
    }
    // Nothing to remove: nothing printed.
    {
        Block b = base;
        testing::internal::CaptureStdout();
        b.removeUnsupportedEntities(true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace

namespace {

// The frame scene with a second sensor on every camera, turned by a few degrees and set off by a lever arm; the
// second sensor's offset is unknown to the block.
Block rigBlock(const synthetic::BlockSettings& s, synthetic::TrueScene& truth, matrix3x3<double>& offsetRotation,
               vector3<double>& offsetLocation) {
    Block b = unalignedBlock(s, truth);
    const double omega[3] = {0.02, -0.12, 0.03};
    rotationVectorToMatrix(omega, offsetRotation.m);
    offsetLocation = {3.0, 0.2, -0.1};
    // The copy takes over calibration, extent and tolerances. Both offset parts are released,
    // because the alignment has to find them.
    SFM::Sensor slave = b.sensors[0];
    slave.idIndex = 1;
    slave.isMaster = 0;
    slave.offsetRotationFixed = 0;
    slave.offsetLocationFixed = 0;
    b.sensors[0].idIndex = 0;
    b.sensors.push_back(slave);
    const uint64_t cameras = b.cameras.size();
    for (uint64_t c = 0; c < cameras; ++c) {
        // The image is copied out before the append, which may move the storage of the vector.
        SFM::Image im = b.images[c];
        im.sensorIndex = 1;
        b.images.push_back(im);
    }
    // Rebuild the projections of both sensors from the true points.
    std::mt19937 random(21);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<SFM::Projection> batch;
    for (uint32_t p = 0; p < truth.points.size(); ++p)
        for (uint32_t i = 0; i < b.images.size(); ++i) {
            const uint64_t c = b.images[i].cameraIndex;
            vector3<double> q = truth.rotations[c] * (truth.points[p] - truth.centres[c]);
            // The lever arm is given in the frame of the first sensor, so it is subtracted there
            // and the turn follows. Swapping the two steps would mean a different offset.
            if (b.images[i].sensorIndex == 1) q = offsetRotation * (q - offsetLocation);
            vector2<double> px;
            if (q.z <= 0.0 || !truth.calibration.project(q, px)) continue;
            if (px.x < 0 || px.y < 0 || px.x >= 3000 || px.y >= 2000) continue;
            SFM::Projection pr;
            pr.imageIndex = i;
            pr.trackIndex = p;
            pr.x = float(px.x + s.noise * n(random));
            pr.y = float(px.y + s.noise * n(random));
            batch.push_back(pr);
        }
    // Adding a batch extends what the block holds, so tracks, offsets, projections and the list of
    // free ones are emptied together; what was left in one of them would refer to entries that are
    // gone.
    b.tracks.clear();
    b.trackOffsets.clear();
    b.projections.clear();
    b.freeProjections.clear();
    b.addProjections(batch, {});
    // The points of the first build refer to old track numbers and have to be replaced too.
    b.points.assign(b.tracks.size(), SFM::Point());
    for (uint32_t t = 0; t < b.tracks.size(); ++t) {
        b.points[t].trackIndex = t;
        b.points[t].componentIndex = 0;
    }
    return b;
}

TEST(BlockAlign, RigOfTwoSensorsResectsTheSlaveOffset) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 4;
    s.gridY = 4;
    s.obliques = 2;
    s.points = 300;
    synthetic::TrueScene truth;
    matrix3x3<double> offsetRotation;
    vector3<double> offsetLocation;
    Block b = rigBlock(s, truth, offsetRotation, offsetLocation);
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(alignedCount(b), b.cameras.size()) << out;
    ASSERT_TRUE(b.sensors[1].enabled);
    // An angle does not depend on the scale of the block, so the turn is compared directly. The
    // lever arm is a length and needs the scale of the fitted similarity first.
    EXPECT_LT(rotationMatrixToVector(b.sensors[1].offsetRotation * offsetRotation.transposed()).norm(), 2e-3);
    // The lever arm in block units, against the block's scale from the camera centres.
    std::vector<vector3<double>> est, ref;
    for (uint64_t c = 0; c < b.cameras.size(); ++c) {
        est.push_back(b.stations[b.cameras[c].stationIndex].position);
        ref.push_back(truth.centres[c]);
    }
    matrix4x4<double> T;
    ASSERT_TRUE(geom::findSimilarity3D(T, est.data(), ref.data(), est.size(), nullptr, true, nullptr));
    const double scale = SFM::similarityScale(T);
    EXPECT_LT((b.sensors[1].offsetLocation * scale - offsetLocation).norm(), 0.02);
}

TEST(BlockAlign, CamerasWithExactReferencesArePlacedAndLockTheirComponent) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 3;
    s.gridY = 3;
    s.obliques = 0;
    s.points = 200;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    // Every camera gets its true pose as a reference marked as fixed.
    for (uint64_t c = 0; c < b.cameras.size(); ++c) {
        SFM::Camera& cam = b.cameras[c];
        cam.hasLocationReference = cam.hasRotationReference = cam.fixedReference = 1;
        cam.locationReference = truth.centres[c];
        cam.rotationFrame = matrix3x3<double>::identity();
        cam.angleConvention = 2;
        // Angles describe the turn from camera to world, hence the transpose. The convention
        // number has to be the one stored in angleConvention, or the angles would be read as
        // another rotation.
        cam.rotationAngles = mat2euler(truth.rotations[c].transposed(), 2);
        cam.locationWeights = cam.rotationWeights = {1.0, 1.0, 1.0};
    }
    bool ok = false;
    const std::string out = alignQuietly(b, ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(alignedCount(b), b.cameras.size()) << out;
    EXPECT_TRUE(b.components[0].locked);
    const SFM::Component& C = b.components[0];
    for (uint64_t c = 0; c < b.cameras.size(); ++c) {
        // The component maps block coordinates into the reference frame by scale, turn and shift.
        // An error below 1e-6, despite 0.5 px of noise, is possible only if the references
        // themselves fix the positions.
        const vector3<double> X = C.rotation * b.stations[b.cameras[c].stationIndex].position * C.scale + C.translation;
        EXPECT_LT((X - truth.centres[c]).norm(), 1e-6) << c;
    }
}

}  // namespace

namespace {

// Keeps the true poses that the generator writes, for tests of steps that expect an aligned block.
// An empty mask holds the calibration still, and the shared idIndex marks sensor records as
// belonging to one sensor, which the merging test builds on.
Block alignedSynthetic(synthetic::TrueScene& truth) {
    synthetic::BlockSettings s;
    s.gridX = 3;
    s.gridY = 2;
    s.obliques = 0;
    s.points = 120;
    s.noise = 0.3;
    Block b = synthetic::makeBlock(s, truth);
    for (SFM::Sensor& sn : b.sensors) {
        sn.accuracy = 5.0;
        sn.pixelThreshold = 10.0;
        sn.adjustMask = 0;
        sn.idIndex = 0;
    }
    return b;
}

TEST(BlockAlign, MergedBlockIsAcceptedOnlyWithCamerasAndResiduals) {
    SFM::Params p;
    p.pixelAccuracy = 1.0;
    synthetic::TrueScene truth;
    Block good = alignedSynthetic(truth);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(good.alignMerged(p, nullptr));
    // Every tie point unusable: the merge leaves no residual to judge and is refused.
    Block empty = alignedSynthetic(truth);
    // Moves every observation far outside the image while the cameras stay aligned, so the refusal
    // comes from the measurements and not from missing cameras.
    for (SFM::Projection& pr : empty.projections) pr.x = -1e6f;
    EXPECT_FALSE(empty.alignMerged(p, nullptr));
    testing::internal::GetCapturedStdout();
}

TEST(BlockAlign, ComponentReferenceTransformFromCameraReferences) {
    synthetic::TrueScene truth;
    Block b = alignedSynthetic(truth);
    // The reference frame: turned, scaled by 2 and shifted.
    const double omega[3] = {0.1, -0.2, 0.3};
    matrix3x3<double> R;
    rotationVectorToMatrix(omega, R.m);
    const vector3<double> t{100.0, 200.0, 5.0};
    const struct {
        // Two positions leave a turn about the line through them open, so no transform may be
        // reported. The case with three goes first on purpose: the second one then starts with a
        // transform in the component, and the failed estimate has to clear it.
        int references;
        bool found;
    } cases[] = {{3, true}, {2, false}};
    for (const auto& c : cases) {
        for (uint64_t i = 0; i < b.cameras.size(); ++i) {
            b.cameras[i].hasLocationReference = i < uint64_t(c.references);
            // Computed afresh for each case, because the first case moves the block before the
            // second begins.
            b.cameras[i].locationReference = R * b.stations[i].position * 2.0 + t;
            b.cameras[i].locationWeights = {1.0, 1.0, 1.0};
        }
        EXPECT_EQ(b.estimateReferenceTransform(0), c.found) << c.references;
        const SFM::Component& C = b.components[0];
        EXPECT_EQ(bool(C.hasTranslation), c.found);
        if (!c.found) continue;
        EXPECT_NEAR(C.scale, 2.0, 1e-9);
        EXPECT_LT((C.translation - t).norm(), 1e-6);
        EXPECT_LT(rotationMatrixToVector(C.rotation * R.transposed()).norm(), 1e-9);
        // Moving the component keeps the reference positions of its cameras.
        matrix4x4<double> M = matrix4x4<double>::identity();
        // Halves the block and shifts it by 3. To leave reference positions where they were, the
        // component has to undo this, so its scale must go from 2 to 4.
        M(0, 0) = M(1, 1) = M(2, 2) = 0.5;
        M(0, 3) = 3.0;
        const vector3<double> before = b.stations[4].position;
        b.transformComponent(0, M, false);
        const SFM::Component& D = b.components[0];
        EXPECT_LT((D.rotation * b.stations[4].position * D.scale + D.translation - (R * before * 2.0 + t)).norm(), 1e-9);
    }
}

TEST(BlockAlign, MergingAntennasAndSensorsAveragesByUse) {
    synthetic::TrueScene truth;
    Block b = alignedSynthetic(truth);
    b.antennas.resize(2);
    b.antennas[0].sensorKey = b.antennas[1].sensorKey = 7;
    b.antennas[0].location = {1.0, 0.0, 0.0};
    b.antennas[1].location = {5.0, 0.0, 0.0};
    // Cameras 0 and 1 use the first antenna, 2 and 3 the second, 4 and 5 none. The weights are 2
    // to 2, so x becomes (2 * 1 + 2 * 5) / 4 = 3. Camera 3 then has to refer to the remaining
    // record.
    for (uint64_t i = 0; i < b.cameras.size(); ++i) b.cameras[i].antennaIndex = i < 2 ? 0 : (i < 4 ? 1 : SFM::kNone);
    b.mergeAntennas();
    ASSERT_EQ(b.antennas.size(), 1u);
    EXPECT_NEAR(b.antennas[0].location.x, 3.0, 1e-12);
    EXPECT_EQ(b.cameras[3].antennaIndex, 0u);

    // Two records of one chunk sensor used by 1 and 5 images: the 1:5 mean focal length.
    Block c = alignedSynthetic(truth);
    c.sensors.push_back(c.sensors[0]);
    c.sensors[1].calibration.f = c.sensors[0].calibration.f + 60.0;
    // One of the six images moves to the second record, so the merged focal length is f0 + 60 * 1
    // / 6 = f0 + 10. A plain mean of the two records would give f0 + 30.
    c.images[0].sensorIndex = 1;
    const double f0 = c.sensors[0].calibration.f;
    testing::internal::CaptureStdout();
    c.mergeSensors();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.sensors.size(), 1u);
    EXPECT_NEAR(c.sensors[0].calibration.f, f0 + 10.0, 1e-9);
    EXPECT_EQ(c.images[0].sensorIndex, 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
}

}  // namespace

namespace {

// Camera 5 is taken out of an aligned block and given a reference in another frame. Resection has
// to place it in the block from the tie points, and its reference then places the whole component.
TEST(BlockAlign, CameraWithReferencePlacesItsComponentThroughTheLeverArm) {
    synthetic::TrueScene truth;
    Block b = alignedSynthetic(truth);
    const double omega[3] = {0.05, 0.1, -0.2};
    matrix3x3<double> Q;
    rotationVectorToMatrix(omega, Q.m);
    const vector3<double> T{50.0, -20.0, 3.0}, a{0.5, 0.2, 1.0};
    const double s = 2.0;
    SFM::Antenna antenna;
    antenna.location = a;
    b.antennas.push_back(antenna);
    const uint64_t k = 5;
    SFM::Camera& cam = b.cameras[k];
    const matrix3x3<double> R = truth.rotations[k];
    cam.aligned = 0;
    cam.rotation = matrix3x3<double>();  // an unplaced camera
    b.stations[cam.stationIndex].positioned = 0;
    cam.antennaIndex = 0;
    cam.hasLocationReference = cam.hasRotationReference = cam.fixedReference = 1;
    cam.rotationFrame = matrix3x3<double>::identity();
    cam.angleConvention = 2;
    cam.rotationAngles = mat2euler(Q * R.transposed(), 2);
    // The antenna offset is given in the camera frame, so the transposed rotation brings it into
    // block axes. It is added after the scaling, since it is a length in the reference frame and
    // not in block units.
    cam.locationReference = T + Q * (truth.centres[k] * s + R.transposed() * a);
    // A fresh component has no transform, so whatever is found in it afterwards comes from this
    // one camera.
    b.components[0] = SFM::Component();
    SFM::Params p;
    p.ransacConfidence = 0.999;
    ASSERT_TRUE(b.resectAll(p));
    ASSERT_TRUE(cam.aligned);
    // The position is still the one in block coordinates; the reference acts on the component and
    // does not pull the camera out of line with its neighbours.
    EXPECT_LT((b.stations[cam.stationIndex].position - truth.centres[k]).norm(), 0.02);
    EXPECT_LT(rotationMatrixToVector(cam.rotation * R.transposed()).norm(), 1e-3);
    const SFM::Component& C = b.components[0];
    EXPECT_NEAR(C.scale, 1.0, 1e-9);  // no depth: the resection does not set the scale
    EXPECT_TRUE(C.hasRotation && C.hasTranslation && C.locked);
}

}  // namespace

namespace {

TEST(BlockAlign, DamagedMeasurementsFailCleanlyOrAreFilteredOut) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 4;
    s.gridY = 4;
    s.obliques = 0;
    s.points = 250;
    // Lost pixel positions: the adjustment refuses them with its message, the block stays consistent.
    {
        synthetic::TrueScene truth;
        Block b = unalignedBlock(s, truth);
        // One projection in forty becomes not a number, spread over the tracks.
        for (uint64_t k = 0; k < b.projections.size(); k += 40) b.projections[k].x = NAN;
        testing::internal::CaptureStdout();
        try {
            b.align(alignParams(), nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find("coordinates are not finite"), std::string::npos) << e.what();
        }
        testing::internal::GetCapturedStdout();
        // The invariant of the cancel test has to hold after this failure as well.
        for (const SFM::Camera& c : b.cameras)
            if (c.aligned) EXPECT_TRUE(b.stations[c.stationIndex].positioned);
    }
    // A sensor without image size takes part without harm to the others.
    {
        synthetic::TrueScene truth;
        Block b = unalignedBlock(s, truth);
        SFM::Sensor odd = b.sensors[0];
        odd.idIndex = 1;
        // The image carries its own copy of the calibration, so the missing size is set in both
        // places to keep them in agreement.
        odd.calibration.width = odd.calibration.height = 0;
        b.sensors.push_back(odd);
        b.images[15].sensorIndex = 1;
        b.images[15].calibration = odd.calibration;
        bool ok = false;
        const std::string out = alignQuietly(b, ok);
        ASSERT_TRUE(ok) << out;
        // The camera with the odd sensor may stay out; the other fifteen have to be aligned.
        EXPECT_GE(alignedCount(b), b.cameras.size() - 1);
        for (const SFM::Point& p : b.points)
            if (p.valid()) EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
}

}  // namespace

namespace {

// Keeps the reported values in the order of the calls, so that the test can check their course and
// not just the last one.
class RecordingProgress : public SFM::Progress {
public:
    void progress(double percent) override { values.push_back(percent); }
    void status(const char*) override {}
    void checkAbort() override {}
    std::vector<double> values;
};

TEST(BlockAlign, ProgressStartsAfterThePairNeverFallsAndEndsAt100) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 3;
    s.gridY = 3;
    s.obliques = 0;
    s.points = 150;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    RecordingProgress progress;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(b.align(alignParams(), &progress));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(progress.values.empty());
    // The first report comes with two cameras of nine placed. Placing cameras fills the range up
    // to 95, so it reads 2 * 95 / 9 = 21.1; the remainder up to 100 belongs to the end of the run.
    EXPECT_DOUBLE_EQ(progress.values.front(), 2.0 * 95.0 / 9.0);
    for (uint64_t i = 1; i < progress.values.size(); ++i) EXPECT_GE(progress.values[i], progress.values[i - 1]) << i;
    EXPECT_EQ(progress.values.back(), 100.0);
}

TEST(BlockAlign, BruteForceEstimatorScoresEveryHypothesis) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 3;
    s.gridY = 3;
    s.obliques = 0;
    s.points = 150;
    synthetic::TrueScene truth;
    const Block b = unalignedBlock(s, truth);
    const SFM::InitialPair pair{100, 3, 4};
    const SFM::PositionEstimator estimator =
        SFM::makeBruteforcePositionEstimator(alignParams(), SFM::InitialPairParams::bruteForce(), pair, &b);
    SFM::InitialPairAlignment alignment;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(SFM::estimateInitialPairAlignment(b, alignment, pair, alignParams(), estimator));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("bruteforce estimator: n skipped: "), std::string::npos) << out;
    EXPECT_GT(alignment.count, 50);
    // The chosen hypothesis places the pair about as the truth does (it is not refined in pixel space).
    Block placed = b;
    std::vector<int32_t> attempts(placed.cameras.size(), 0);
    alignment.apply(placed, alignParams(), attempts);
    // The turn from camera 3 to camera 4, which does not depend on how the block as a whole is
    // turned. The limit of 0.05 rad is about 3 degrees.
    const matrix3x3<double> est = placed.cameras[4].rotation * placed.cameras[3].rotation.transposed();
    const matrix3x3<double> tru = truth.rotations[4] * truth.rotations[3].transposed();
    EXPECT_LT(rotationMatrixToVector(est * tru.transposed()).norm(), 0.05);
}

}  // namespace

namespace {

// The normalised image coordinates (x / z, y / z) of the pixels of one image, through the calibration.
void normalised(const Block& b, const std::vector<vector2<double>>& pixels, std::vector<double>& out) {
    for (const vector2<double>& px : pixels) {
        vector3<double> d;
        ASSERT_TRUE(b.sensors[0].calibration.unproject(px, d));
        out.push_back(d.x / d.z);
        out.push_back(d.y / d.z);
    }
}

TEST(BlockAlign, RelativeOrientationAndResectionAgreeWithOpenCV) {
    synthetic::BlockSettings s = frameSettings();
    s.noise = 0.0;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(s, truth);
    const uint64_t i = 7, j = 8;
    std::vector<vector2<double>> A, B;
    SFM::getPairCorrespondences(b, i, j, A, B);
    ASSERT_GT(A.size(), 100u);
    // The script gets one flat list: the count n first, then 2 * n numbers for the first image and
    // 2 * n for the second. It cuts the list by n, so the order here must match.
    std::vector<double> data = {double(A.size())};
    normalised(b, A, data);
    normalised(b, B, data);
    // Pixels are already normalised, hence focal length 1 and principal point 0 in the script. It
    // returns nine rotation entries row by row, then the centre of the second camera as a unit
    // vector, because two views do not reveal the length of the baseline.
    const std::vector<double> cv = testing_support::runPython(R"(
import numpy as np, cv2
n = int(data[0])
p = np.array(data[1:], dtype=np.float64)
a = p[:2 * n].reshape(n, 2)
b = p[2 * n:].reshape(n, 2)
E, mask = cv2.findEssentialMat(a, b, focal=1.0, pp=(0.0, 0.0), method=cv2.RANSAC, prob=0.999, threshold=1e-4)
_, R, t, _ = cv2.recoverPose(E[:3], a, b, focal=1.0, pp=(0.0, 0.0), mask=mask)
c = -R.T @ t.ravel()
out.extend(list(R.ravel()) + list(c / np.linalg.norm(c)))
)",
                                                              data);
    ASSERT_EQ(cv.size(), 12u);
    matrix3x3<double> Rcv;
    for (int k = 0; k < 9; ++k) Rcv.m[k] = cv[k];
    const vector3<double> ccv{cv[9], cv[10], cv[11]};
    matrix3x3<double> R;
    vector3<double> t;
    ASSERT_GT(SFM::estimatePairPose(b, i, j, R, t, alignParams(), SFM::makeDefaultPositionEstimator(alignParams())), 100);
    EXPECT_LT(rotationMatrixToVector(R * Rcv.transposed()).norm() * 180.0 / M_PI, 0.05);
    // Only the direction can be compared, so t is brought to unit length. Rounding can push the
    // product slightly over 1, where acos gives not a number; the minimum prevents that.
    EXPECT_LT(std::acos(std::min(1.0, (t / t.norm()).dot(ccv))) * 180.0 / M_PI, 0.1);

    // Resection of image 12 from the true points, against solvePnPRansac with the P3P solver.
    std::vector<vector3<double>> X;
    std::vector<vector2<double>> px;
    for (const SFM::Projection& p : b.projections) {
        if (p.imageIndex != 12) continue;
        X.push_back(truth.points[b.tracks[p.trackIndex]]);
        px.push_back({p.x, p.y});
    }
    // Again a flat list: the count, three coordinates per point, then two per pixel.
    std::vector<double> pnp = {double(X.size())};
    for (const auto& x : X) pnp.insert(pnp.end(), {x.x, x.y, x.z});
    normalised(b, px, pnp);
    const std::vector<double> cvPose = testing_support::runPython(R"(
import numpy as np, cv2
n = int(data[0])
X = np.array(data[1:1 + 3 * n], dtype=np.float64).reshape(n, 3)
x = np.array(data[1 + 3 * n:], dtype=np.float64).reshape(n, 2)
ok, rvec, tvec, inliers = cv2.solvePnPRansac(X, x, np.eye(3), None, reprojectionError=1e-3, flags=cv2.SOLVEPNP_P3P)
R, _ = cv2.Rodrigues(rvec)
out.extend(list(R.ravel()) + list(-R.T @ tvec.ravel()))
)",
                                                                  pnp);
    ASSERT_EQ(cvPose.size(), 12u);
    // Replaces the wider threshold that the wiped block derives from its extent.
    b.sensors[0].pixelThreshold = 2.0;
    matrix3x3<double> Rp;
    vector3<double> Cp;
    ASSERT_GT(SFM::estimatePose(b.sensors[0], X, px, 0, Rp, Cp), 50u);
    for (int k = 0; k < 9; ++k) Rcv.m[k] = cvPose[k];
    EXPECT_LT(rotationMatrixToVector(Rp * Rcv.transposed()).norm(), 1e-4);
    // The points carry true coordinates, so here the centre is determined with its length and can
    // be compared as it is.
    EXPECT_LT((Cp - vector3<double>{cvPose[9], cvPose[10], cvPose[11]}).norm(), 1e-3);
}

}  // namespace

namespace {

// A cancel by the caller has to leave the evaluation as an exception. Taken for a failed
// evaluation of one pair, it would let the run go on with the next.
TEST(BlockAlign, CallerCancelDuringPairEvaluationsIsPassedOn) {
    synthetic::BlockSettings s = frameSettings();
    s.gridX = 3;
    s.gridY = 3;
    s.obliques = 0;
    s.points = 150;
    synthetic::TrueScene truth;
    const Block b = unalignedBlock(s, truth);
    std::vector<SFM::InitialPairAlignment> slots(1);
    const SFM::InitialPair pair{100, 3, 4};
    // The evaluation expects slots that already hold an estimated pair, so one is filled
    // beforehand without a sink.
    ASSERT_TRUE(SFM::estimateInitialPairAlignment(b, slots[0], pair, alignParams(),
                                                  SFM::makeDefaultPositionEstimator(alignParams())));
    const SFM::InitialPairScore none;
    SFM::InitialPairAlignment best;
    CancellingProgress cancel;
    testing::internal::CaptureStdout();
    // The capture stays open across the throwing call and the second run, and is read once after
    // both.
    EXPECT_THROW(SFM::optimizeInitialPair(b, alignParams(), SFM::InitialPairParams::evaluation(), slots, none, best,
                                          &cancel),
                 aborted);
    // Without a cancel the evaluated pair becomes the best one.
    SFM::optimizeInitialPair(b, alignParams(), SFM::InitialPairParams::evaluation(), slots, none, best, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(best.count, slots[0].count);
    EXPECT_NE(out.find("optimal pair score: "), std::string::npos) << out;
}

}  // namespace
