// Structure building on a synthetic chunk: cameras over a field of points, tie points made by projecting the
// points, the hierarchical build with its group and merge lines, and the builder's parameters and errors.

#include <gtest/gtest.h>

#include <eigen3/Eigen/Dense>
#include <cmath>
#include <random>

#include "algorithm/matching/structure_builder.h"
#include "algorithm/matching/tie_point_services.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "document/tie_points.h"

namespace {

// Builds a chunk whose cameras, poses and points are known, so that what StructureBuilder recovers
// can be measured. The constructor projects the points into the cameras and stores them as tie
// points but sets no poses; tests then align the chunk, or set the true poses and triangulate.
// Track t is point t throughout, which lets results be compared by index. An alignment fixes the
// scene only up to position, rotation and scale, so centreError removes a similarity before it
// measures. The builder reports on stdout, which the tests capture and search for its group and
// merge lines.
struct SyntheticChunk {
    // The frame and the sensor below are created from the chunk in their initialisers, so it has
    // to stay declared ahead of them.
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Frame> frame = chunk->addFrame();
    std::shared_ptr<Sensor> sensor = chunk->addSensor();
    std::vector<std::shared_ptr<CameraBase>> cameras;
    std::vector<Eigen::Vector3d> centres;
    std::vector<Eigen::Matrix3d> rotations;  // world to camera
    std::vector<Eigen::Vector3d> points;
    uint64_t width = 1000, height = 750;
    double focal = 800;

    // Cameras on a strip looking down at a bumpy field; every point is seen by the cameras that see it.
    explicit SyntheticChunk(int count, int pointsPerCamera = 300) {
        sensor->setSize(width, height);
        Calibration c(int(Calibration().type), width, height);
        c.f = focal;
        sensor->setUserCalibration(c);
        std::mt19937 random(5);
        std::uniform_real_distribution<double> u(0, 1);
        const double length = 4.0 * count;
        // The points reach 10 units past the first camera and past the end of the strip. From a
        // height of 25 a photo covers about 1000 / 800 * 25 = 31 by 23 units, so cameras 4 apart
        // share most of their view.
        for (int i = 0; i < 4000 + pointsPerCamera * count; ++i) {
            const double x = -10 + (length + 20) * u(random), y = -15 + 30 * u(random);
            // The relief is several units high, so the points do not lie in one plane.
            points.emplace_back(x, y, 2 * std::sin(x / 7) + 1.5 * std::cos(y / 5) + u(random));
        }
        for (int i = 0; i < count; ++i) {
            // The centres weave in y and cycle through heights 25, 26 and 27. On a straight line
            // they would leave the rotation about that line open when centreError fits its
            // similarity.
            centres.emplace_back(4.0 * i, 3.0 * std::sin(i * 0.7), 25 + (i % 3));
            const double a = 0.05 * std::sin(i * 1.3), b = 0.05 * std::cos(i * 0.9);
            Eigen::Matrix3d down;
            // Turning y and z over is a half turn about x, a proper rotation; it points the
            // camera's viewing axis, +z, down at the field.
            down << 1, 0, 0, 0, -1, 0, 0, 0, -1;
            // The tilts stay within 0.05 rad, about 3 degrees, so the photos differ in attitude
            // but still look at the field.
            rotations.push_back(Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix() *
                                Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()).toRotationMatrix() * down);
            auto base = chunk->addCamera();
            base->setSensor(sensor);
            base->setLabel("IMG_" + std::to_string(i));
            cameras.push_back(base);
        }
        auto tiePoints = std::make_shared<TiePoints>();
        auto tracks = std::make_shared<TiePoints::Tracks>();
        // One colour entry per point gives as many tracks as points, including those that too few
        // cameras see to be triangulated.
        tracks->colors.create(points.size(), ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8);
        tiePoints->setTracks(tracks);
        std::normal_distribution<double> noise(0, 0.3);
        for (int i = 0; i < count; ++i) {
            auto set = std::make_shared<TiePoints::Projections>();
            for (uint32_t t = 0; t < points.size(); ++t) {
                // This is the world to camera step, R * (X - C). For a camera without tilt at
                // height 25, a point straight below at z = 0 becomes (0, 0, 25) and lands on the
                // image centre, (500, 375).
                const Eigen::Vector3d p = rotations[size_t(i)] * (points[t] - centres[size_t(i)]);
                // A point behind the camera would otherwise be divided by a negative depth and
                // land in the image mirrored.
                if (p.z() <= 0) continue;
                const double x = focal * p.x() / p.z() + width / 2.0, y = focal * p.y() / p.z() + height / 2.0;
                // The test is on the exact position and the noise is added after it; the 1 px
                // border is more than three standard deviations of 0.3, so few projections can
                // leave the image.
                if (x < 1 || y < 1 || x > width - 1 || y > height - 1) continue;
                TiePoints::Projection r;
                r.coord[0] = float(x + noise(random));
                r.coord[1] = float(y + noise(random));
                r.size = 2;
                r.track_id = t;
                r.keypoint = int32_t(t);
                set->records.push_back(r);
            }
            tiePoints->setCameraProjections(cameras[size_t(i)]->key(), set);
        }
        frame->setTiePoints(tiePoints);
    }

    // Centre error after the best similarity, relative to the extent of the true centres; -1 when a camera
    // is not aligned.
    double centreError() const {
        const size_t n = cameras.size();
        Eigen::MatrixXd A(3, n), B(3, n);
        for (size_t i = 0; i < n; ++i) {
            // Callers must check for -1 separately, since it would pass an upper limit on the
            // error.
            if (!cameras[i]->isAligned(false)) return -1;
            const vector3<double> c = cameras[i]->center();
            A.col(Eigen::Index(i)) = Eigen::Vector3d(c[0], c[1], c[2]);
            B.col(Eigen::Index(i)) = centres[i];
        }
        // The fit maps the recovered centres onto the true ones, and the last argument lets it
        // solve for scale as well, so the error comes out in the units of the scene.
        const Eigen::Matrix4d T = Eigen::umeyama(A, B, true);
        double worst = 0, extent = 0;
        for (size_t i = 0; i < n; ++i) {
            const Eigen::Vector3d p = (T * A.col(Eigen::Index(i)).homogeneous()).head<3>();
            worst = std::max(worst, (p - B.col(Eigen::Index(i))).norm());
            // The extent is the largest distance between two true centres, so the chunk needs at
            // least two cameras, or the division below would be by zero.
            for (size_t j = 0; j < n; ++j) extent = std::max(extent, (centres[i] - centres[j]).norm());
        }
        return worst / extent;
    }
};

}  // namespace

TEST(StructureBuilder, ParametersAndMethods) {
    StructureBuilder builder;
    const SFM::Params p = builder.blockParams();
    // The angle is in radians and equals 2 degrees.
    EXPECT_DOUBLE_EQ(p.minTriangulationAngle, 0.03490658503988659);
    EXPECT_EQ(p.minInliers, 10u);
    EXPECT_EQ(p.minPointObservations, 2u);
    EXPECT_EQ(p.maxPlacements, 3);
    builder.setDefaultFlags();
    EXPECT_TRUE(builder.adaptive_fitting);
    EXPECT_TRUE(builder.filter_sigma);

    SyntheticChunk s(3);
    // The chunk has tie points but neither poses nor triangulated points, and that still counts as
    // a fresh start.
    EXPECT_FALSE(hasRelativeAlignment(*s.chunk));
    EXPECT_TRUE(isFreshStart(*s.chunk, chunkCameraObjects(*s.chunk)));
    ProgressCallback progress;
    // Both values of method are refused with an exception, even though the chunk itself could be
    // aligned.
    for (const int method : {0, 3}) {
        builder.method = method;
        EXPECT_THROW(estimateCameraLocations(builder, *s.chunk, chunkCameraObjects(*s.chunk), progress),
                     std::runtime_error);
    }
}

TEST(StructureBuilder, CountsTracksPerCameraPair) {
    SyntheticChunk s(3);
    StructureBuilder builder;
    MatchCounts counts;
    testing::internal::CaptureStdout();
    builder.countMatches(*s.chunk, chunkCameraObjects(*s.chunk), counts);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("processing matches... done in "), std::string::npos);
    // Against a direct count of the tracks both cameras see.
    const auto tp = s.frame->tiePoints();
    for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) {
            // Sets of track ids make this count independent of the order of the projections.
            std::set<uint32_t> ta, tb;
            for (const auto& r : tp->projectionsOfCamera(s.cameras[size_t(a)]->key(), true, nullptr)->records)
                ta.insert(r.track_id);
            for (const auto& r : tp->projectionsOfCamera(s.cameras[size_t(b)]->key(), true, nullptr)->records)
                tb.insert(r.track_id);
            uint32_t common = 0;
            for (const uint32_t t : ta) common += tb.count(t) ? 1 : 0;
            const std::pair<int32_t, int32_t> ka{6, s.cameras[size_t(a)]->key()}, kb{6, s.cameras[size_t(b)]->key()};
            // The extra parentheses are needed because the macro would split its arguments at the
            // commas inside the braces.
            EXPECT_EQ((counts[{ka, kb}]), common);
        }
    // A marker seen (validly) on cameras 0 and 1 adds one to their pair; an invalid projection adds nothing.
    const std::pair<int32_t, int32_t> k0{6, s.cameras[0]->key()}, k1{6, s.cameras[1]->key()}, k2{6, s.cameras[2]->key()};
    // The counts are copied here because the second call fills the same object. Expecting exactly
    // one more also shows that the call starts afresh instead of adding to the old numbers.
    const uint32_t before01 = counts[{k0, k1}], before02 = counts[{k0, k2}];
    auto marker = s.frame->marker(s.chunk->addMarker()->key());
    Marker::Projection seen;
    seen.valid = true;
    marker->setProjection(s.cameras[0]->key(), seen);
    marker->setProjection(s.cameras[1]->key(), seen);
    // The marker is now on cameras 0 and 2 as well, but with the valid flag off on the latter, so
    // their count must stay.
    seen.valid = false;
    marker->setProjection(s.cameras[2]->key(), seen);
    testing::internal::CaptureStdout();
    builder.countMatches(*s.chunk, chunkCameraObjects(*s.chunk), counts);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ((counts[{k0, k1}]), before01 + 1);
    EXPECT_EQ((counts[{k0, k2}]), before02);
}

namespace {

// Runs the full estimate and checks the poses against the truth. It returns the captured output
// through a parameter because ASSERT macros need a void function; when one fails, it leaves this
// function and the calling test goes on.
void expectAllAligned(SyntheticChunk& s, std::string& out) {
    StructureBuilder builder;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    bool ok = false;
    std::string failure;
    // The exception is held back so that the capture can be ended first and its text shown with
    // the failure.
    try {
        ok = estimateCameraLocations(builder, *s.chunk, chunkCameraObjects(*s.chunk), progress);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(failure, "") << out;
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("groups: "), std::string::npos);
    EXPECT_NE(out.find("n groups: "), std::string::npos);
    EXPECT_EQ(builder.unalignedCameras, 0u);
    const double error = s.centreError();
    EXPECT_GE(error, 0) << out;
    // Eight cameras span 28 units along the strip, so this limit allows the worst centre to be off
    // by about 0.14.
    EXPECT_LT(error, 0.005) << out;
    ErrorStatistics stats;
    tiePointErrorStatistics(s.frame->tiePoints(), stats, progress);
    EXPECT_GT(stats.count, 1000u);
    EXPECT_LT(stats.rms, 1.0);
}

}  // namespace

TEST(StructureBuilder, HierarchicalBuildAlignsEveryCamera) {
    SyntheticChunk s(8);
    std::string out;
    expectAllAligned(s, out);
    EXPECT_NE(out.find("n groups: 1, total: 8"), std::string::npos) << out;
}

// Two groups of a strip, aligned apart and merged by their relative transform.
TEST(StructureBuilder, GroupsAlignedApartAndMerged) {
    SyntheticChunk s(12, 200);
    AlignmentObjects first, second;
    // Cameras 0 to 5 go to the first group and 6 to 11 to the second. They have no camera in
    // common, so what ties them together is the tracks seen from both sides.
    for (int i = 0; i < 12; ++i) (i < 6 ? first : second).emplace(6, s.cameras[size_t(i)]->key());
    StructureBuilder builder;
    MatchCounts counts;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    builder.countMatches(*s.chunk, chunkCameraObjects(*s.chunk), counts);
    bool ok = false;
    std::string failure;
    try {
        // The groups are handed in directly, which fixes the split for the test, and the counts
        // must have been filled by countMatches before.
        ok = builder.alignGroups(*s.chunk, {first, second}, counts, progress);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(failure, "") << out;
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("2 blocks: 6 6"), std::string::npos) << out;
    EXPECT_NE(out.find("scheduled 1 merging groups"), std::string::npos) << out;
    EXPECT_NE(out.find("final block size: 12"), std::string::npos) << out;
    // One similarity is fitted over all twelve centres, so a group left with its own scale or
    // position would show up as error.
    const double error = s.centreError();
    EXPECT_GE(error, 0) << out;
    EXPECT_LT(error, 0.005) << out;
}

TEST(StructureBuilder, TriangulatesTiePointsFromTheCameras) {
    SyntheticChunk s(5);
    // The true poses: camera to world is [R^T | centre].
    for (std::size_t i = 0; i < s.cameras.size(); ++i) {
        matrix4x4<double> pose = matrix4x4<double>::identity();
        for (int r = 0; r < 3; ++r) {
            // The stored rotation is world to camera, and its inverse is its transpose, hence the
            // swapped indices.
            for (int c = 0; c < 3; ++c) pose(std::size_t(r), std::size_t(c)) = s.rotations[i](c, r);
            pose(std::size_t(r), 3) = s.centres[i][r];
        }
        s.cameras[i]->setTransform(pose);
    }
    StructureBuilder builder;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    builder.triangulateTiePoints(*s.chunk, progress);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto points = s.frame->tiePoints()->points();
    ASSERT_TRUE(points) << out;
    uint64_t valid = 0;
    double worst = 0;
    for (const auto& p : points->records) {
        // A homogeneous coordinate of 0 means a point at infinity, which the division below could
        // not handle.
        if (!p.valid() || p.coord[3] == 0) continue;
        ++valid;
        const Eigen::Vector3d x(p.coord[0] / p.coord[3], p.coord[1] / p.coord[3], p.coord[2] / p.coord[3]);
        // The cameras sit at their true poses, so the points come out in the true frame and are
        // compared by track id without fitting a similarity.
        worst = std::max(worst, (x - s.points[p.track_id]).norm());
    }
    EXPECT_GT(valid, 1000u) << out;
    // A pixel covers about 25 / 800 = 0.03 units on the ground, so noise of 0.3 px moves a ray by
    // about 0.01. Depth is less certain where rays meet at a small angle, and this limit holds for
    // the worst point.
    EXPECT_LT(worst, 0.5) << out;
    EXPECT_TRUE(hasRelativeAlignment(*s.chunk));
    EXPECT_FALSE(isFreshStart(*s.chunk, chunkCameraObjects(*s.chunk)));
    // The cameras did not move.
    EXPECT_NEAR(s.cameras[2]->center()[0], s.centres[2].x(), 1e-9);
}
