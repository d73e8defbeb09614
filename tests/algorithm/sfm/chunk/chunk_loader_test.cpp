/*
 * Checks how a chunk is translated into an SFM::Block and back. The tests build a small scene,
 * load it into a block, compare the block's records with the scene, and in some cases edit the
 * block, save it to the chunk and load again to see what survives. Objects are addressed by a kind
 * and a key, with kind 6 for cameras and 22 for laser scans, while block records refer to one
 * another by index. Scenes and blocks are local to a test, but the trajectory sampler factory is
 * set through a free function and must be reset by the test that installs it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "algorithm/sfm/chunk_loader.h"
#include "camera/euler_angles.h"
#include "algorithm/sfm/chunk/chunk_scene.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "document/antenna.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "crs/coordinate_system.h"
#include "document/camera_group.h"
#include "document/marker.h"
#include "document/point_cloud.h"
#include "document/marker_base.h"
#include "document/scalebar_base.h"

using chunk_scene::load;
using chunk_scene::Scene;

namespace {

// Compares component by component, so the tolerance bounds each axis and not the distance.
// Failures are reported at these lines, which is why looping callers may want a trace of their
// own.
void expectNear(const vector3<double>& a, const vector3<double>& b, double tolerance = 1e-9) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Turns counterclockwise about z for column vectors, with indices in (row, column) order. The sine
// at (1, 0) is positive, which lets the tests tell a rotation from its transpose.
matrix3x3<double> rotationZ(double radians) {
    matrix3x3<double> r = matrix3x3<double>::identity();
    r(0, 0) = r(1, 1) = std::cos(radians);
    r(0, 1) = -std::sin(radians);
    r(1, 0) = std::sin(radians);
    return r;
}

}  // namespace

// A rig (slave sensor with an offset, slave camera of camera 0), a station group and an antenna: the records
// that the loader shares, and the values that survive a load, a save and another load.
TEST(ChunkLoader, LoadSaveLoadKeepsCalibrationsRigAntennaAndPoses) {
    Scene scene(3, 0);
    auto slaveSensor = scene.chunk->addSensor();
    slaveSensor->setSize(1000, 800);
    slaveSensor->setCalibration(chunk_scene::frameCalibration());
    slaveSensor->setMaster(scene.sensor);
    slaveSensor->setPlaneLocation({0.1, 0.0, 0.02}, matrix3x3<double>());
    slaveSensor->setPlaneRotation(rotationZ(0.05), matrix3x3<double>());
    slaveSensor->setFixedLocation(false);
    slaveSensor->setFixedRotation(false);
    scene.cameras[2]->setSensor(slaveSensor);
    // Three cameras thus give three images but two poses: image 2 refers to the pose of image 0
    // and keeps its own sensor, whose offset places it.
    scene.cameras[2]->setMaster(scene.cameras[0]);
    Antenna antenna = scene.sensor->antenna();
    antenna.location.reference = {0.5, 0.0, 0.1};
    antenna.location.hasReference = true;
    antenna.location.accuracy = {0.0, 0.5, 0.25};
    antenna.location.fixed = false;
    scene.sensor->setAntenna(antenna);

    SFM::Block block = load(scene);
    ASSERT_EQ(block.cameras.size(), 2u);  // the slave shares its master's pose
    ASSERT_EQ(block.images.size(), 3u);
    ASSERT_EQ(block.sensors.size(), 2u);
    ASSERT_EQ(block.antennas.size(), 1u);
    EXPECT_EQ(block.images[2].cameraIndex, block.images[0].cameraIndex);
    EXPECT_EQ(block.images[2].sensorIndex, 1u);
    const SFM::Sensor& slave = block.sensors[1];
    EXPECT_FALSE(slave.isMaster);
    EXPECT_TRUE(slave.enabled);
    expectNear(slave.offsetLocation, {0.1, 0.0, 0.02});
    EXPECT_NEAR(slave.offsetRotation(0, 1), rotationZ(0.05)(1, 0), 1e-12);  // transposed on load
    const matrix3x3<double> axes = scene.sensor->axesMatrix();
    // The antenna reference is given in the sensor's axes and passes through axesMatrix on its way
    // into the block, so the raw vector is not what the block holds.
    expectNear(block.antennas[0].locationReference, axes * vector3<double>{0.5, 0.0, 0.1});
    // Weights are reciprocal accuracies: 0.5 gives 2 and 0.25 gives 4.
    expectNear(block.antennas[0].locationWeights, {1.0, 2.0, 4.0});  // an accuracy of 0 weighs 1
    EXPECT_TRUE(block.cameras[1].aligned);
    expectNear(block.stations[block.cameras[1].stationIndex].position, {1.0, 0.0, 0.0});

    // The new values differ from the loaded ones, so a save that skipped one of these fields would
    // show up in the second load.
    block.sensors[0].calibration.f = 1012.5;
    block.sensors[0].calibration.k1 = -0.02;
    block.sensors[1].offsetLocation = {0.12, -0.01, 0.0};
    block.sensors[1].offsetRotation = rotationZ(-0.1);
    block.antennas[0].location = {0.55, 0.01, 0.12};
    block.stations[block.cameras[1].stationIndex].position = {1.25, 0.5, -0.125};
    block.cameras[1].rotation = rotationZ(0.2);
    // An image carries a calibration beside its sensor's, so both get the same focal length to
    // keep the block consistent before saving.
    block.images[1].calibration.f = 1012.5;
    SFM::saveChunk(block, *scene.chunk);

    // Loads into a fresh block, so what is compared below can come only from the chunk.
    SFM::Block again = load(scene);
    ASSERT_EQ(again.sensors.size(), 2u);
    EXPECT_DOUBLE_EQ(again.sensors[0].calibration.f, 1012.5);
    EXPECT_DOUBLE_EQ(again.sensors[0].calibration.k1, -0.02);
    expectNear(again.sensors[1].offsetLocation, {0.12, -0.01, 0.0});
    // Compares the rotation untransposed: the save must undo the transposition made on load, or
    // the sign of the sines would flip.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(again.sensors[1].offsetRotation[i], rotationZ(-0.1)[i], 1e-12);
    expectNear(again.antennas[0].location, {0.55, 0.01, 0.12});
    expectNear(again.stations[again.cameras[1].stationIndex].position, {1.25, 0.5, -0.125});
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(again.cameras[1].rotation[i], rotationZ(0.2)[i], 1e-12);
    EXPECT_DOUBLE_EQ(again.images[1].calibration.f, 1012.5);
}

TEST(ChunkLoader, LoadingTwiceAddsNothingAndStationGroupsShareOneStation) {
    Scene scene(3, 0);
    auto group = scene.chunk->addCameraGroup();
    // Cameras 0 and 1 share the group's station and camera 2 gets its own, which makes two
    // stations. The poses stay separate, so there are still three cameras.
    group->setType(CameraGroup::Station);
    scene.cameras[0]->setGroup(group);
    scene.cameras[1]->setGroup(group);
    SFM::Block block = load(scene);
    EXPECT_EQ(block.cameras.size(), 3u);
    EXPECT_EQ(block.stations.size(), 2u);
    EXPECT_EQ(block.cameras[0].stationIndex, block.cameras[1].stationIndex);
    // Loads the same selection into the block that already holds it. The loader has to recognise
    // known ids and reuse their records, or the counts would double.
    SFM::loadObjects(block, *scene.chunk, scene.selection(), SFM::Params());
    EXPECT_EQ(block.images.size(), 3u);
    EXPECT_EQ(block.cameras.size(), 3u);
    EXPECT_EQ(block.sensorIds.size(), 1u);
}

TEST(ChunkLoader, TiePointsBecomeTracksAndStoredPoints) {
    Scene scene(3, 6);
    auto tiePoints = scene.installTiePoints();
    // Track 5's stored point is at infinity; track 4's is not valid, so its point stays unset (and is kept for
    // triangulation: its cameras are free).
    auto stored = tiePoints->componentPoints(scene.component->key());
    // The fourth coordinate is homogeneous, so zero makes the point a direction. It still counts
    // as valid, and track 4 alone fails the validity check below.
    stored->records[5].coord[3] = 0.0f;
    stored->records[4].flags = 0;
    SFM::Block block = load(scene, true);
    ASSERT_EQ(block.tracks.size(), 6u);
    // Six tracks seen by three cameras give 18 projections.
    ASSERT_EQ(block.projections.size(), 18u);
    ASSERT_EQ(block.points.size(), 6u);
    for (size_t i = 0; i < block.points.size(); ++i) EXPECT_EQ(block.points[i].valid(), i != 4) << i;
    EXPECT_TRUE(block.points[5].atInfinity);
    EXPECT_NEAR(block.points[0].x, scene.points[0].x, 1e-6);
    EXPECT_NEAR(block.points[3].z, scene.points[3].z, 1e-6);
    // Key points land on the projections with the pixel mapping of the camera model.
    const auto range = block.trackProjections(0, 1);
    const vector2<double> expected = scene.pixel(1, scene.points[0]);
    bool found = false;
    for (uint64_t k = range.first; k < range.second; ++k)
        if (block.projections[k].imageIndex == 1) {
            found = true;
            EXPECT_NEAR(block.projections[k].x, expected.x, 1e-3);
            EXPECT_NEAR(block.projections[k].y, expected.y, 1e-3);
        }
    EXPECT_TRUE(found);
}

// Every malformed input is refused at load with an error that names the object.
TEST(ChunkLoader, BadInputIsRefusedNamingTheObject) {
    // A case spoils one thing in a fresh scene and names a part of the message that must come
    // back. The lambdas capture nothing, as they have to convert to plain function pointers.
    struct Case {
        const char* name;
        void (*spoil)(Scene&);
        const char* message;
    };
    const Case cases[] = {
        {"pose", [](Scene& s) {
             auto pose = chunk_scene::cameraPose(1);
             pose(1, 3) = std::numeric_limits<double>::quiet_NaN();
             s.cameras[1]->setTransform(pose);
         },
         "pose of camera 1"},
        {"reference", [](Scene& s) {
             CameraBase::Reference r;
             r.hasLocation = true;
             // An infinite value must be refused just as NaN is in the other cases.
             r.location = {1, std::numeric_limits<double>::infinity(), 0};
             s.cameras[2]->setReference(r);
         },
         "reference location of camera 2"},
        {"track", [](Scene& s) {
             auto set = s.chunk->frameAt(0)->tiePoints()->projectionsOfCamera(s.cameras[0]->key(), true, nullptr);
             // The record is edited in place through the returned pointer. The scene has tracks 0
             // to 5, so 99 refers to none of them.
             set->records[3].track_id = 99;
         },
         "Track 99 of the tie point projections of camera 0"},
        {"key point", [](Scene& s) {
             auto set = s.chunk->frameAt(0)->tiePoints()->projectionsOfCamera(s.cameras[1]->key(), true, nullptr);
             set->records[2].coord[1] = std::numeric_limits<float>::quiet_NaN();
         },
         "a key point of tie point projections of camera 1"},
        {"foreign sensor", [](Scene& s) {
             auto elsewhere = s.document->addChunk();
             // The sensor exists in the same document but in another chunk, so the check must be
             // about membership and not about a null pointer.
             s.cameras[1]->setSensor(elsewhere->addSensor());
         },
         "of camera 1 is not in the chunk"},
        {"stored point", [](Scene& s) {
             auto points = s.chunk->frameAt(0)->tiePoints()->componentPoints(s.component->key());
             // With six tracks, 6 is the first id out of range, which tests the exact limit.
             points->records.back().track_id = 6;
         },
         "track 6 of component 0 is beyond"},
        {"marker", [](Scene& s) {
             auto marker = s.chunk->addMarker();
             MarkerBase::Reference r;
             r.hasLocation = true;
             r.location = {0, 0, std::numeric_limits<double>::quiet_NaN()};
             marker->setReference(r);
         },
         "reference location of marker 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case keeps one spoiled value from causing the error expected of
        // another.
        Scene scene(3, 6);
        scene.installTiePoints();
        c.spoil(scene);
        try {
            load(scene, true);
            // Reached when the load accepts the bad input. An exception of another type is not
            // caught here and fails the whole test.
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Scans of a group that fixes them relative to each other share one pose; a georeferenced scan fixes its
// component's transform and locks it.
TEST(ChunkLoader, LaserScanStations) {
    Scene scene(0, 0);
    auto group = scene.chunk->addAssetGroup(22, nullptr);
    group->setFixed(true);
    // The group's own transform belongs to the shared pose, while the scans' transforms of 0.5 and
    // -0.5 become the offsets of their sensors.
    group->setTransform(chunk_scene::cameraPose(3));
    auto first = scene.chunk->addPointCloud();
    auto second = scene.chunk->addPointCloud();
    auto alone = scene.chunk->addPointCloud();
    for (const auto& scan : {first, second}) scan->setGroup(group);
    first->setTransform(chunk_scene::cameraPose(0.5));
    second->setTransform(chunk_scene::cameraPose(-0.5));
    auto geo = scene.chunk->addComponent();
    // A separate component, because the georeferenced scan determines the transform of the
    // component it is in.
    alone->setComponent(geo);
    // Georeferenced in the chunk's own world system.
    const CoordinateSystem world =
        scene.chunk->worldCrs().isValid() ? scene.chunk->worldCrs() : CoordinateSystem(std::string("LOCAL"));
    ASSERT_TRUE(world.isValid());
    alone->setCrs(world, world);
    matrix4x4<double> placed = chunk_scene::cameraPose(1000);
    placed(2, 3) = 250;
    alone->setTransform(placed);

    SFM::Block block;
    SFM::loadChunk(block, *scene.chunk, {{22, first->key()}, {22, second->key()}, {22, alone->key()}}, SFM::Params());
    ASSERT_EQ(block.images.size(), 3u);
    ASSERT_EQ(block.cameras.size(), 2u);
    EXPECT_EQ(block.images[0].cameraIndex, block.images[1].cameraIndex);
    EXPECT_EQ(block.stations.size(), 2u);
    // The shared pose is registered under a kind of its own and not under the scans' kind 22.
    EXPECT_EQ(block.cameraIds[0].kind, 35);
    EXPECT_EQ(block.sensors[0].offsetLocation.x, 0.5);
    EXPECT_EQ(block.sensors[1].offsetLocation.x, -0.5);
    EXPECT_EQ(block.sensors[0].calibration.type, 9);
    EXPECT_TRUE(block.sensors[0].hasDepth);

    const SFM::Camera& scanPose = block.cameras[1];
    ASSERT_NE(scanPose.componentIndex, SFM::kNone);
    const SFM::Component& component = block.components[scanPose.componentIndex];
    EXPECT_EQ(component.key, geo->key());
    EXPECT_TRUE(component.locked);
    // The component takes over the whole placement, x = 1000 and z = 250, which leaves the scan's
    // station at the origin of the component.
    EXPECT_EQ(component.translation.x, 1000.0);
    EXPECT_EQ(component.translation.z, 250.0);
    EXPECT_TRUE(scanPose.aligned && scanPose.fixed && scanPose.fixedReference);
    const SFM::Station& station = block.stations[scanPose.stationIndex];
    EXPECT_TRUE(station.fixed);
    EXPECT_NEAR(station.position.x, 0.0, 1e-9);
    // The literal is the double just below 100000 and the comparison is exact, so a weight of
    // 100000 would fail.
    EXPECT_EQ(scanPose.locationWeights.x, 99999.99999999999);
}

// Markers become one control point per component with their references and observations; scale bars join
// them with their weights.
TEST(ChunkLoader, ControlPointsAndScaleBarsFromMarkers) {
    Scene scene(3, 0);
    auto other = scene.chunk->addComponent();
    // Splits the cameras over two components, so the marker's three projections divide into two
    // observations for the first component and one for the second.
    scene.cameras[2]->setComponent(other);
    auto exact = scene.chunk->addMarker();
    auto loose = scene.chunk->addMarker();
    auto disabled = scene.chunk->addMarker();
    disabled->setEnabled(false);
    MarkerBase::Reference reference;
    reference.hasLocation = true;
    reference.hasAccuracy = true;
    reference.location = {1, 2, 3};
    reference.accuracy = {0, 0, 0};
    exact->setReference(reference);
    Marker::Projection projection;
    projection.x = 100;
    projection.y = 50;
    projection.size = 2;
    projection.valid = true;
    for (int c = 0; c < 3; ++c) scene.frame->marker(exact->key())->setProjection(ObjectKey{6, scene.cameras[c]->key()}, projection);
    // The other fields keep their values, so dx alone makes the loader leave out this projection
    // and the loose marker ends up without observations.
    projection.dx = 4;  // a rectangle is no point measurement
    scene.frame->marker(loose->key())->setProjection(ObjectKey{6, scene.cameras[0]->key()}, projection);
    auto bar = scene.chunk->addScalebar(exact, loose);
    ScalebarBase::Reference distance;
    distance.distance = 2.5;
    distance.distancePresent = true;
    distance.accuracy = 0;
    distance.accuracyPresent = true;
    bar->setReference(distance);
    scene.chunk->addScalebar(exact, disabled)->setReference(distance);

    SFM::Block block;
    SFM::loadObjects(block, *scene.chunk, scene.selection(), SFM::Params());
    ASSERT_EQ(block.components.size(), 2u);
    // Points are ordered by marker and then by component: 0 and 1 belong to the exact marker, 2
    // and 3 to the loose one. The disabled marker gets none.
    ASSERT_EQ(block.controlPoints.size(), 4u);  // two markers, two components
    const SFM::ControlPoint& first = block.controlPoints[0];
    EXPECT_EQ(first.componentIndex, 0u);
    EXPECT_TRUE(first.hasReference && first.exactReference);
    expectNear(first.referencePosition, {1, 2, 3});
    // A marker accuracy of 0 means an exact reference, flagged as such and given weight 1. The
    // scale bar below treats the same accuracy differently.
    expectNear(first.referenceWeights, {1, 1, 1});
    ASSERT_EQ(first.observations.size(), 2u);  // camera 2 is in the other component
    EXPECT_EQ(first.observations[0].x, 100.0);
    EXPECT_DOUBLE_EQ(first.observations[0].weight, 1.0);  // 1 / 0.5 px, divided by the size 2
    EXPECT_EQ(block.controlPoints[1].componentIndex, 1u);
    EXPECT_EQ(block.controlPoints[1].observations.size(), 1u);
    EXPECT_FALSE(block.controlPoints[2].hasReference);
    EXPECT_TRUE(block.controlPoints[2].observations.empty());
    // One remaining bar and two components give two records. The first joins points 0 and 2, the
    // two markers within component 0.
    ASSERT_EQ(block.scalebars.size(), 2u);  // the bar to the disabled marker is left out
    EXPECT_EQ(block.scalebars[0].end0, 0u);
    EXPECT_EQ(block.scalebars[0].end1, 2u);
    EXPECT_EQ(block.scalebars[0].distance, 2.5);
    EXPECT_EQ(block.scalebars[0].weight, 0.0);  // an accuracy of 0 gives no weight
}

TEST(ChunkLoader, ExpansionSelectsNeighboursOfAlignedImages) {
    Scene scene(4, 0);
    SFM::Block block;
    SFM::loadObjects(block, *scene.chunk, {{6, 0}, {6, 1}}, SFM::Params());
    // Image 1 stays in the block but no longer counts as aligned, so a match with it must not
    // bring in a new image.
    block.cameras[1].aligned = 0;
    const auto key = [](int k) { return std::make_pair(6, k); };
    SFM::CandidatePairs pairs;
    pairs[{key(0), key(2)}] = 10;  // neighbour of an aligned image
    // The image already in the block comes second here, so the order within a pair must not
    // matter. Camera 3 has only this pair and one with zero matches, and is therefore left out.
    pairs[{key(3), key(1)}] = 10;  // neighbour of an unaligned one only
    pairs[{key(0), key(1)}] = 10;  // both in the block
    pairs[{key(0), key(3)}] = 0;   // no matches
    pairs[{key(0), std::make_pair(22, 5)}] = 10;  // laser scans never join
    EXPECT_EQ(SFM::expansionSelection(block, pairs, *scene.chunk), (SFM::ObjectSelection{key(2)}));

    // Compaction keeps the valid finite points and renumbers their tracks in order of first use.
    block.tracks = {40, 41, 42};
    block.points.resize(4);
    const uint32_t tracks[4] = {2, 0, 2, 1};
    for (size_t i = 0; i < 4; ++i) {
        block.points[i].trackIndex = tracks[i];
        block.points[i].flags = SFM::Point::kValid;
    }
    block.points[1].atInfinity = 1;
    block.points[3].flags = 0;
    // Points 1 (at infinity) and 3 (not valid) go. Points 0 and 2 both use index 2, so the track
    // list shrinks to {42} and both now refer to index 0.
    SFM::compactPoints(block);
    ASSERT_EQ(block.points.size(), 2u);
    EXPECT_EQ(block.tracks, (std::vector<uint32_t>{42}));
    EXPECT_EQ(block.points[1].trackIndex, 0u);
}

TEST(ChunkLoader, LoadChunkPlacesControlPointsFromTheirProjections) {
    Scene scene(3, 0);
    auto marker = scene.chunk->addMarker();
    // The marker gets no reference, so its position can only be found by intersecting the rays of
    // the three projections.
    const vector3<double> X{0.4, -0.3, 9.0};
    for (int c = 0; c < 3; ++c) {
        const vector2<double> p = scene.pixel(c, X);
        Marker::Projection projection;
        projection.x = float(p.x);
        projection.y = float(p.y);
        projection.valid = true;
        scene.frame->marker(marker->key())->setProjection(ObjectKey{6, scene.cameras[c]->key()}, projection);
    }
    SFM::Block block;
    SFM::loadChunk(block, *scene.chunk, scene.selection(), SFM::Params());
    ASSERT_EQ(block.controlPoints.size(), 1u);
    ASSERT_TRUE(block.controlPoints[0].hasPosition);
    // The pixels were rounded to float, which is one reason for a wider tolerance than the
    // default.
    expectNear(block.controlPoints[0].position, X, 1e-3);
}

namespace {

// Origin (1, 0, 0) and a quarter turn about z at every time.
class TurnedSampler : public SFM::TrajectorySampler {
public:
    // Ignores the time, so a wrong time passed by the loader goes unnoticed; what can be seen is
    // whether the sampler was applied at all.
    void sample(double, vector3<double>& origin, matrix3x3<double>& frame) const override {
        origin = {1, 0, 0};
        frame = rotationZ(M_PI / 2);
    }
};

}  // namespace

// A scan's measurements (tie points and markers) enter in the scanner's frame at their time, the tie points
// with their weight frames.
TEST(ChunkLoader, LaserScanMeasurementsBecomeProjections) {
    Scene scene(2, 2);
    auto tiePoints = scene.installTiePoints();
    auto scan = scene.chunk->addPointCloud();
    scan->setTransform(chunk_scene::cameraPose(0));
    auto cloud = std::make_shared<PointCloud>();
    // The resolution is read from this text property and must arrive as the sphericalResolution of
    // the scan's sensor.
    cloud->setMetaValue("BuildPointCloud/resolution", "0.025");
    scene.frame->setPointCloudByKey(scan->key(), cloud);
    auto set = std::make_shared<TiePoints::Projections>();
    // Both records have the same coordinates and differ in track and time, so a difference between
    // the loaded projections comes from the sampling.
    for (std::uint32_t t = 0; t < 2; ++t) {
        TiePoints::Projection r;
        r.coord[0] = 2;
        r.coord[1] = 3;
        r.z = 4;
        r.size = 0.5f;
        r.time = t;  // track 0 at time 0: no sampling
        r.track_id = t;
        r.dir[3] = r.dir[4] = r.dir[5] = 2;
        set->records.push_back(r);
    }
    tiePoints->setProjections(ProjectionKey{ObjectKey{22, scan->key()}, 2}, set);
    auto marker = scene.chunk->addMarker();
    Marker::Projection measurement;
    measurement.x = 2;
    measurement.y = 3;
    measurement.z = 4;
    measurement.time = 7;
    measurement.valid = true;
    scene.frame->marker(marker->key())->setProjection(ObjectKey{22, scan->key()}, measurement);
    // The factory outlives the block and the scene. It is reset on both the normal and the
    // throwing path, or later tests would load scans through this sampler.
    SFM::setTrajectorySamplerFactory([] { return std::make_unique<TurnedSampler>(); });
    SFM::Block block;
    SFM::ObjectSelection selection = scene.selection();
    selection.emplace(22, scan->key());
    try {
        SFM::loadObjects(block, *scene.chunk, selection, SFM::Params());
        SFM::loadTiePoints(block, *scene.chunk, SFM::Params());
    } catch (...) {
        SFM::setTrajectorySamplerFactory(nullptr);
        throw;
    }
    SFM::setTrajectorySamplerFactory(nullptr);
    ASSERT_EQ(block.controlPoints.size(), 1u);
    ASSERT_EQ(block.controlPoints[0].observations.size(), 1u);
    const SFM::ControlObservation& measured = block.controlPoints[0].observations[0];
    // At time 7 the measurement (2, 3, 4) loses the origin (1, 0, 0) and turns to (3, -1, 4), the
    // same conversion as for the tie point of track 1.
    EXPECT_NEAR(measured.x, 3.0, 1e-6);
    EXPECT_NEAR(measured.y, -1.0, 1e-6);
    EXPECT_EQ(measured.transform[9], 1.0);
    const uint32_t scanImage = 0;  // scans load before cameras
    ASSERT_EQ(block.imageIds[scanImage].kind, 22);
    EXPECT_EQ(block.sensors[block.images[scanImage].sensorIndex].sphericalResolution, 0.025);
    int seen = 0;
    for (const SFM::Projection& p : block.projections) {
        // The two cameras also see these tracks, so their projections have to be passed over.
        if (p.imageIndex != scanImage) continue;
        ++seen;
        // Stops the test before an index out of range is used on the next line.
        ASSERT_LT(p.frameIndex, block.projectionFrames.size());
        const auto& f = block.projectionFrames[p.frameIndex].values;
        EXPECT_EQ(f[3], 2.0f);
        if (block.tracks[p.trackIndex] == 0) {
            EXPECT_EQ(p.x, 2.0f);
            EXPECT_EQ(p.depth, 4.0f);
            EXPECT_EQ(f[6], 0.0f);
        } else {
            // F^T (p - O) with F a quarter turn: (2 - 1, 3) turns to (3, -1).
            EXPECT_NEAR(p.x, 3.0f, 1e-6);
            EXPECT_NEAR(p.y, -1.0f, 1e-6);
            // This entry is 0 for the record at time 0 and 1 for the sampled one, in line with the
            // x of the sampler's origin.
            EXPECT_EQ(f[6], 1.0f);
        }
    }
    // Without this count the test would pass if the scan's projections had not been loaded.
    EXPECT_EQ(seen, 2);
}

TEST(ChunkLoader, WeightValuesRoundTrip) {
    // The six values differ in size and sign, so a swapped pair or a lost sign on the way through
    // the matrix cannot cancel out.
    const float values[6] = {0.1f, -0.2f, 0.3f, 2.0f, 0.5f, 4.0f};
    float back[6];
    SFM::weightValuesFromMatrix(SFM::weightMatrixFromValues(values), back);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(back[i], values[i], 1e-5) << i;
    // All zeros stand for no weighting: the result must be exactly the identity and not a zero
    // matrix.
    const float zero[6] = {};
    EXPECT_EQ(SFM::weightMatrixFromValues(zero), matrix3x3<float>::identity());
}

// The scans of one trajectory share its sensor, whose offsets go back into the trajectory's record.
TEST(ChunkLoader, TrajectoryScansShareOneSensorAndKeepTheirOffsets) {
    Scene scene(0, 0);
    auto trajectory = scene.chunk->addTrajectory();
    // The antenna is edited as a copy and takes effect through setAntenna, so the call at the end
    // is needed.
    Antenna offset = trajectory->antenna();
    offset.location.reference = {0.1, 0.2, 0.3};
    offset.location.hasReference = true;
    offset.location.fixed = false;
    offset.rotation.reference = {10, 5, -3};
    offset.rotation.hasReference = true;
    offset.rotation.fixed = false;
    trajectory->setAntenna(offset);
    auto first = scene.chunk->addPointCloud();
    auto second = scene.chunk->addPointCloud();
    for (const auto& scan : {first, second}) {
        scan->setTrajectoryBase(trajectory);
        scan->setTransform(chunk_scene::cameraPose(1));
    }
    SFM::Block block;
    const SFM::ObjectSelection scans{{22, first->key()}, {22, second->key()}};
    SFM::loadObjects(block, *scene.chunk, scans, SFM::Params());
    ASSERT_EQ(block.sensors.size(), 1u);
    EXPECT_EQ(block.images[1].sensorIndex, 0u);
    EXPECT_EQ(block.sensorIds[0].kind, 36);
    const matrix3x3<double> R = ypr2mat(10, 5, -3);
    // The record holds a rotation R and a shift t, the block the inverse: p = R q + t solved for q
    // gives a shift of -(R transposed) t.
    expectNear(block.sensors[0].offsetLocation, (R.transposed() * vector3<double>{0.1, 0.2, 0.3}) * -1.0);

    block.sensors[0].offsetLocation = {0.5, -0.25, 0.125};
    block.sensors[0].offsetRotation = ypr2mat(20, -4, 1);
    // A full covariance of the rotation increments: the record holds it turned into the trajectory's axes.
    const matrix3x3<double> C{{4e-6, 1e-6, -5e-7, 1e-6, 9e-6, 2e-6, -5e-7, 2e-6, 1.6e-5}};
    // C is symmetric with nonzero terms off the diagonal, so leaving out the turn or turning the
    // wrong way changes the saved matrix.
    block.sensors[0].offsetRotationCovariance = C;
    SFM::saveChunk(block, *scene.chunk);
    const Antenna saved = trajectory->antenna();
    EXPECT_TRUE(saved.location.hasEstimate && saved.rotation.hasEstimate);
    expectNear(saved.rotation.estimate, {20, -4, 1}, 1e-9);
    const matrix3x3<double> S = ypr2mat(20, -4, 1);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Sums one element of S C S transposed. The entries of C are around 1e-6, hence the
            // tolerance of 1e-15 below.
            double turned = 0;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) turned += S(r, i) * C(i, j) * S(c, j);
            EXPECT_NEAR(saved.rotation.covariance(r, c), turned, 1e-15) << r << "," << c;
        }
    SFM::Block again;
    SFM::loadObjects(again, *scene.chunk, scans, SFM::Params());
    // The reference set at the start would give another offset, so a match shows that the load
    // prefers the saved estimate.
    expectNear(again.sensors[0].offsetLocation, {0.5, -0.25, 0.125});
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(again.sensors[0].offsetRotation[i], ypr2mat(20, -4, 1)[i], 1e-12);

    // A non-finite trajectory value is refused before anything is written.
    again.sensors[0].offsetRotation = ypr2mat(30, 0, 0);
    // Element 4 is the middle of the diagonal. The rotation just above is changed to a finite new
    // value, so writing it before the check on the covariance would be visible afterwards.
    again.sensors[0].offsetRotationCovariance[4] = std::numeric_limits<double>::quiet_NaN();
    try {
        SFM::saveChunk(again, *scene.chunk);
        ADD_FAILURE() << "saved";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("trajectory " + std::to_string(trajectory->key())), std::string::npos)
            << e.what();
    }
    // Still the angles of the first save: the refused save must leave the trajectory as it was.
    expectNear(trajectory->antenna().rotation.estimate, {20, -4, 1}, 1e-9);
}
