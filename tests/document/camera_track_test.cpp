/*
 * Checks scalebar measurement, camera tracks, chessboard storage and animation sampling against
 * values worked out by hand or, for rotations, by scipy. The chunk tests build up state step by
 * step, so each expectation depends on the transforms, scale, reference or metadata set just
 * before it. A path given to a track becomes keyframe cameras in the chunk and is rebuilt from
 * them on reading. A bare CameraAnimation is sampled without a chunk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "document/camera_base.h"
#include "document/camera_track.h"
#include "document/chessboard.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/scalebar.h"
#include "document/scalebar_base.h"
#include "support/test_support.h"

namespace {

// The offset goes into the last column, so the matrix acts on column vectors; the rotation part
// stays the identity.
matrix4x4<double> translation(double x, double y, double z) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

}  // namespace

TEST(ScalebarMeasurement, CameraEndsInTheScaledChunk) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    auto a = chunk->addCamera();
    auto b = chunk->addCamera();
    auto base = chunk->addScalebar(a, b);
    auto bar = frame->scalebar(base->key());
    ASSERT_TRUE(bar);
    a->setOwnTransform(translation(0, 0, 0));

    // At this point b has no transform yet, so even a scaled chunk gives no distance.
    ScalebarMeasurement unaligned;
    Transform scaled;
    scaled.setScale(2.5);
    chunk->setTransform(scaled);
    Scalebar::measurement(unaligned, bar);
    EXPECT_FALSE(unaligned.distance);

    b->setOwnTransform(translation(1, 0, 0));
    // Both cameras are now placed, so the scale dropped here is the one thing lacking.
    chunk->resetTransform();
    ScalebarMeasurement noScale;
    Scalebar::measurement(noScale, bar);
    EXPECT_FALSE(noScale.distance) << "an aligned chunk without scale has no lengths";

    // The cameras lie 1 apart in chunk units, so a scale of 2.5 gives a distance of 2.5. The error
    // is measured minus reference, 2.5 - 2.4 = 0.1, with its sign kept.
    chunk->setTransform(scaled);
    ScalebarBase::Reference reference;
    reference.distance = 2.4;
    reference.distancePresent = true;
    base->setReference(reference);
    ScalebarMeasurement measured;
    Scalebar::measurement(measured, bar);
    ASSERT_TRUE(measured.distance);
    EXPECT_DOUBLE_EQ(*measured.distance, 2.5);
    ASSERT_TRUE(measured.error);
    EXPECT_NEAR(*measured.error, 0.1, 1e-12);

    // A disabled reference takes away the error but not the measured distance.
    reference.enabled = false;
    base->setReference(reference);
    ScalebarMeasurement disabled;
    Scalebar::measurement(disabled, bar);
    EXPECT_TRUE(disabled.distance);
    EXPECT_FALSE(disabled.error);

    ScalebarMeasurement orphan;
    // A bar without an owner is a caller's mistake and throws, unlike the cases above, which just
    // leave the distance empty.
    EXPECT_THROW(Scalebar::measurement(orphan, std::make_shared<Scalebar>(nullptr, base)), null_chunk);
}

TEST(CameraTrack, SettingsAndMissionValues) {
    auto chunk = Chunk::createDetached();
    auto track = chunk->addCameraTrack();
    EXPECT_EQ(track->keyframeCount(), 0u);
    EXPECT_EQ(track->duration(), 30);
    EXPECT_EQ(track->fieldOfView(), 30);
    EXPECT_FALSE(track->loop());
    EXPECT_EQ(track->interpolation(), 1);
    EXPECT_TRUE(track->path().label.empty());

    EXPECT_FALSE(track->hasReferenceAltitude());
    // Zero is a real altitude, so whether one is set cannot be told from the value alone.
    track->setReferenceAltitude(0);
    EXPECT_TRUE(track->hasReferenceAltitude());
    EXPECT_EQ(track->referenceAltitude(), 0);

    track->setMinPitch(-45);
    EXPECT_EQ(track->minPitch(), -45);
    MetaData meta = track->meta();
    meta.setValue("PlanMission/MinPitch", "-30");
    track->setMeta(meta);
    // With the PlanMission entry present, the getter goes on returning -30 whatever the setter
    // stores.
    track->setMinPitch(-60);
    EXPECT_EQ(track->minPitch(), -30) << "the older key wins";
    EXPECT_FALSE(track->hasMaxPitch());

    auto camera = chunk->addCamera();
    // The default speed of 1 and speeds that are not positive leave no metadata entry, and reading
    // without an entry gives 1.0.
    for (double speed : {1.0, 0.0, -2.0}) {
        CameraTrack::setKeyframeSpeed(*camera, speed);
        EXPECT_FALSE(camera->meta().contains("AnimationSpeed"));
        EXPECT_EQ(CameraTrack::keyframeSpeed(*camera), 1.0);
    }
    CameraTrack::setKeyframeSpeed(*camera, 2.5);
    EXPECT_EQ(CameraTrack::keyframeSpeed(*camera), 2.5);
    EXPECT_EQ(CameraTrack::keyframeAircraftAction(*camera), 0);
    meta = camera->meta();
    // The action may be stored as the text "true", which has to read as the number 1.
    meta.setValue("PlanMission/AircraftAction", "true");
    camera->setMeta(meta);
    EXPECT_EQ(CameraTrack::keyframeAircraftAction(*camera), 1);

    // A key may occur more than once, and removing it drops each occurrence: {3, 5, 3} without 3
    // is {5}.
    track->setKeyframes({3, 5, 3});
    track->removeKeyframes({3});
    EXPECT_EQ(track->keyframes(), (KeyList{5}));
}

TEST(CameraTrack, PathRoundTripsThroughKeyframeCameras) {
    auto chunk = Chunk::createDetached();
    auto track = chunk->addCameraTrack();
    CameraAnimation path;
    path.label = "flight";
    path.duration = 12;
    path.loop = true;
    // Components run x, y, z, w, the order scipy uses. The first two are not of unit length and
    // the third has a negative w, so both scaling and sign are put to the test.
    const double quaternions[3][4] = {{0, 0, 0, 2}, {0.1, -0.3, 0.2, 0.9}, {-0.5, 0.5, 0.5, -0.5}};
    for (int i = 0; i < 3; ++i) {
        CameraAnimation::Viewpoint v;
        v.location = vector3<double>(10.0 * i, i * i, -i);
        v.rotation = {quaternions[i][0], quaternions[i][1], quaternions[i][2], quaternions[i][3]};
        v.speed = 1 + i;
        v.aircraftAction = i;
        path.viewpoints.push_back(v);
    }
    track->setPath(path);
    ASSERT_EQ(track->keyframeCount(), 3u);
    // The cameras that setPath creates are of the keyframe kind, so a filter for regular ones
    // finds none.
    EXPECT_EQ(track->keyframeKeys(camera_filter::Keyframe).size(), 3u);
    EXPECT_TRUE(track->keyframeKeys(camera_filter::Regular).empty());

    const CameraAnimation back = track->path();
    EXPECT_EQ(back.label, "flight");
    EXPECT_EQ(back.duration, 12);
    EXPECT_TRUE(back.loop);
    std::vector<double> input, output;
    for (int i = 0; i < 3; ++i) {
        const auto& v = back.viewpoints[i];
        EXPECT_NEAR(v.location.x, 10.0 * i, 1e-12);
        EXPECT_NEAR(v.location.y, i * i, 1e-12);
        EXPECT_EQ(v.speed, 1 + i);
        EXPECT_EQ(v.aircraftAction, i);
        for (int k = 0; k < 4; ++k) {
            input.push_back(quaternions[i][k]);
            output.push_back(v.rotation[k]);
        }
    }
    // scipy normalises the inputs; ours come back as unit quaternions, equal up to sign.
    const std::vector<double> unit = testing_support::runPython(
        "from scipy.spatial.transform import Rotation\n"
        "import numpy as np\n"
        "q = np.array(data).reshape(3, 4)\n"
        "out.extend(Rotation.from_quat(q).as_quat().ravel())\n",
        input);
    ASSERT_EQ(unit.size(), 12u);
    for (int i = 0; i < 3; ++i) {
        double dot = 0;
        // Opposite quaternions describe the same rotation, hence the absolute value. A result that
        // is parallel but not of unit length still fails, since the product would not be 1.
        for (int k = 0; k < 4; ++k) dot += unit[4 * i + k] * output[4 * i + k];
        EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9) << "viewpoint " << i;
    }

    // Segment measures sqrt(102)/1.5 and sqrt(110)/2.5, plus the closing segment when looping.
    const double a = std::sqrt(102.0) / 1.5, b = std::sqrt(10 * 10 + 3 * 3 + 1) / 2.5, c = std::sqrt(20 * 20 + 4 * 4 + 2 * 2) / 2;
    // A segment's measure is its length over the mean speed of its ends: speeds 1, 2 and 3 give
    // 1.5, 2.5 and, for the way back, 2. The measures are then scaled to fill the duration, so
    // keyframe 1 falls at 12 * 6.73 / 21.18, about 3.82.
    EXPECT_NEAR(track->keyframeTime(1), 12 * a / (a + b + c), 1e-12);
    EXPECT_EQ(track->keyframeTime(0), 0);
    // Index 3 is one past the last keyframe and gives 0 instead of failing.
    EXPECT_EQ(track->keyframeTime(3), 0);
    const matrix4x4<double> start = track->transformAt(0);
    EXPECT_NEAR(start(0, 3), 0, 1e-12);
    // The first quaternion, {0, 0, 0, 2}, normalises to no rotation, so the pose starts with a 1
    // on the diagonal.
    EXPECT_NEAR(start(0, 0), 1, 1e-12);

    // setKeyframes takes a key that names no camera; the failure comes when the path is read.
    track->setKeyframes({track->keyframes()[0], 999});
    EXPECT_THROW(track->path(), null_camera);
    track->setKeyframes({});
    EXPECT_NO_THROW(track->transformAt(1)) << "an empty track samples the default pose";
}

TEST(Chessboard, ProjectionsRoundTripTheirStoredForm) {
    Chessboard board;
    auto list = std::make_shared<Chessboard::Projections>();
    // Storage keeps two decimals and no z: 7.126 is written as 7.13, 1.234 comes back as 1.23, and
    // the z of 9 comes back as 0.
    list->push_back({vector3<double>(1.234, 5.678, 9), vector2<double>(12.5, 7.126), false});
    board.setProjections(4, list);
    board.setProjections(2, nullptr);
    DocNode element("chessboard");
    board.writeXml(element);
    ASSERT_EQ(element.childCount(), 1u) << "an entry without a list is not written";
    const DocNode* corner = element.child(0)->child(0);
    EXPECT_EQ(corner->attribute("img_x"), "12.50");
    EXPECT_EQ(corner->attribute("img_y"), "7.13");
    EXPECT_EQ(corner->attribute("valid"), "false");

    element.child(0)->addChild("corner");
    Chessboard read;
    read.readXml(element);
    const auto back = read.projections(4);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_DOUBLE_EQ((*back)[0].objectPoint.x, 1.23);
    EXPECT_DOUBLE_EQ((*back)[0].objectPoint.y, 5.68);
    EXPECT_EQ((*back)[0].objectPoint.z, 0);
    EXPECT_FALSE((*back)[0].valid);
    EXPECT_TRUE((*back)[1].valid) << "a corner without attributes";

    // The clone must hold its own lists, not share the pointers, or this write would show up in
    // the board it came from.
    auto clone = read.clone();
    (*clone->projections(4))[0].valid = true;
    EXPECT_FALSE((*read.projections(4))[0].valid);
    // Key 77 was never stored; removing it is harmless.
    read.removeCameras({4, 77}, ProgressCallback());
    EXPECT_TRUE(read.cameraKeys().empty());

    DocNode bad("chessboard");
    // Unlike a corner, a projections element with no attributes is refused.
    bad.addChild("projections");
    EXPECT_THROW(read.readXml(bad), std::runtime_error);
}

TEST(CameraAnimation, LinearAndSmoothSampling) {
    CameraAnimation path;
    // An empty path samples a default viewpoint: speed 1 and an all-zero quaternion, not the
    // identity.
    EXPECT_EQ(path.interpolate(0, 1).speed, 1.0);
    EXPECT_EQ(path.interpolate(1, 1).rotation, (std::array<double, 4>{0, 0, 0, 0}));
    const auto add = [&](double x, double y, double speed, std::array<double, 4> q) {
        CameraAnimation::Viewpoint v;
        v.location = vector3<double>(x, y, 0);
        v.rotation = q;
        v.speed = speed;
        path.viewpoints.push_back(v);
    };
    add(0, 0, 1, {0, 0, 0, 1});
    add(10, 0, 3, {0, 0, 0, 1});
    path.duration = 5;
    // The speed grows along the segment, so half the time covers less than half the way.
    EXPECT_NEAR(path.interpolate(0, 2.5).location.x, 3.75, 1e-12);
    // Times past the end stay at the last viewpoint.
    EXPECT_NEAR(path.interpolate(0, 99).location.x, 10, 1e-12);
    EXPECT_EQ(path.interpolate(2, 1).location.x, 0);

    add(10, 10, 1, {0, 0, std::sin(0.5), std::cos(0.5)});
    // This is a turn of 2 radians about z with all signs flipped, so the spline meets a neighbour
    // in the opposite half of quaternion space. The check of the end rotation therefore takes the
    // absolute value.
    add(0, 10, 1, {0, 0, -std::sin(1.0), -std::cos(1.0)});
    const auto start = path.interpolate(1, 0);
    const auto end = path.interpolate(1, path.duration);
    EXPECT_NEAR(start.location.x, 0, 1e-9);
    EXPECT_NEAR(start.location.y, 0, 1e-9);
    EXPECT_NEAR(end.location.x, 0, 1e-9);
    EXPECT_NEAR(end.location.y, 10, 1e-9);
    EXPECT_NEAR(std::fabs(end.rotation[3]), std::cos(1.0), 1e-9);
    const auto middle = path.interpolate(1, path.keyframeTime(1));
    EXPECT_NEAR(middle.location.x, 10, 1e-9) << "the spline passes through its viewpoints";
    // Steps of 0.25 add up exactly in binary, so the last sample falls right on the duration.
    for (double t = 0; t <= path.duration; t += 0.25) {
        const auto v = path.interpolate(1, t);
        EXPECT_TRUE(std::isfinite(v.location.x) && std::isfinite(v.location.y) && std::isfinite(v.rotation[3])) << t;
    }
    // Looping adds the segment from the last viewpoint back to the first, which needs spline
    // neighbours across the seam.
    path.loop = true;
    for (double t = 0; t <= path.duration; t += 0.25) EXPECT_TRUE(std::isfinite(path.interpolate(1, t).location.x));

    CameraAnimation still;
    // Two viewpoints in one place give a path of zero length, and zero quaternions have no
    // direction; neither may end in a division by zero.
    still.viewpoints.resize(2);
    EXPECT_EQ(still.interpolate(1, 3).location.x, 0);
    EXPECT_EQ(still.interpolate(1, 3).rotation, (std::array<double, 4>{0, 0, 0, 0}));
    still.viewpoints.resize(1);
    still.viewpoints[0].location = vector3<double>(4, 5, 6);
    EXPECT_EQ(still.interpolate(1, 3).location.x, 4);
}
