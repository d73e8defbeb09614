#include "document/camera_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/sensor.h"
#include "support/test_support.h"

namespace {

matrix4x4<double> pose(double yaw, double pitch, double roll, double x, double y, double z) {
    const matrix3x3<double> R = ypr2mat(yaw, pitch, roll);
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = R(r, c);
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

void setPlane(Sensor& sensor, const matrix4x4<double>& offset) {
    matrix3x3<double> R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = offset(r, c);
    sensor.setPlaneRotation(R, matrix3x3<double>());
    sensor.setPlaneLocation(vector3<double>(offset(0, 3), offset(1, 3), offset(2, 3)), matrix3x3<double>());
}

void expectNear(const matrix4x4<double>& a, const matrix4x4<double>& b, double tolerance = 1e-12) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << "element " << i;
}

void append(std::vector<double>& data, const matrix4x4<double>& m) {
    data.insert(data.end(), m.m, m.m + 16);
}

// Records the change flags announced for one object.
struct FlagRecorder : sigslot::has_slots {
    explicit FlagRecorder(const ChunkObject* watched) : object(watched) {
        ChunkObject::changed.connect(this, &FlagRecorder::onChanged);
    }
    void onChanged(ChunkObject* o, int flags) {
        if (o == object) seen.push_back(flags);
    }
    const ChunkObject* object;
    std::vector<int> seen;
};

}  // namespace

// Three sensors of one rig carry their cameras by their plane offsets; a laser-scan station is placed by
// its scan. Every pose is compared with the same products computed by numpy.
TEST(CameraBase, RigAndStationPosesComposeAsInNumpy) {
    auto chunk = Chunk::createDetached();
    auto s0 = chunk->addSensor(), s1 = chunk->addSensor(), s2 = chunk->addSensor(), s3 = chunk->addSensor();
    s1->setMaster(s0);
    s2->setMaster(s0);
    const matrix4x4<double> S0 = pose(0, 0, 0, 0.01, 0, 0), S1 = pose(10, -5, 2, 0.1, 0.02, -0.03),
                            S2 = pose(-20, 3, 90, -0.1, 0.05, 0.2), S3 = pose(0, 90, 0, 0, 0, 0.3);
    setPlane(*s0, S0);
    setPlane(*s1, S1);
    setPlane(*s2, S2);
    setPlane(*s3, S3);

    auto c0 = chunk->addCamera(), c1 = chunk->addCamera(), c2 = chunk->addCamera(), c3 = chunk->addCamera();
    c0->setSensor(s0);
    c1->setSensor(s1);
    c2->setSensor(s2);
    c3->setSensor(s3);
    c1->setMaster(c0);
    c2->setMaster(c0);
    const matrix4x4<double> own = pose(33, -12, 4, 100.5, -20.25, 7);
    c0->setOwnTransform(own);
    // A slave's own matrix takes no part in its pose.
    c1->setOwnTransform(pose(1, 2, 3, 4, 5, 6));

    auto scan = chunk->addPointCloud();
    const matrix4x4<double> T = pose(-45, 0, 10, 3, 4, 5);
    scan->setTransform(T);
    c3->setPointCloud(scan);
    const matrix4x4<double> station = pose(5, 6, 7, 0.5, 0.25, 1);
    c3->setOwnTransform(station);

    std::vector<double> data;
    for (const auto& m : {own, S0, S1, S2, T, station, S3}) append(data, m);
    const std::vector<double> expected = testing_support::runPython(R"(
import numpy as np
m = [np.array(data[16*i:16*i+16]).reshape(4, 4) for i in range(7)]
own, S0, S1, S2, P, station, S3 = m
for r in (own @ S0, own @ S1, own @ S2, P @ station @ S3):
    out.extend(r.ravel().tolist())
)",
                                                                    data);
    ASSERT_EQ(expected.size(), 64u);
    const std::shared_ptr<CameraBase> cameras[] = {c0, c1, c2, c3};
    for (int k = 0; k < 4; ++k) {
        matrix4x4<double> e;
        std::copy(expected.begin() + 16 * k, expected.begin() + 16 * k + 16, e.m);
        expectNear(cameras[k]->transform(), e);
    }
    EXPECT_TRUE(c2->hasTransform());
    EXPECT_EQ(c2->rigKeys(), (KeySet{c0->key(), c1->key(), c2->key()}));
    EXPECT_EQ(c1->planeIndex(), 1);
    EXPECT_EQ(c2->planes().size(), 3u);
    EXPECT_EQ(c2->planes()[0], c0);

    // setTransform is the inverse of transform for a master and for a station.
    const matrix4x4<double> target = pose(70, 10, -20, 1, 2, 3);
    c0->setTransform(target);
    expectNear(c0->transform(), target);
    c3->setTransform(target);
    expectNear(c3->transform(), target);

    // A station is posed only while its scan's reference is compatible; its raw matrix is used even
    // without a pose of its own.
    auto bare = chunk->addCamera();
    bare->setPointCloud(scan);
    expectNear(bare->poseMatrix(), matrix4x4<double>());
}

TEST(CameraBase, PoseNormalisationMirrorsAndRollingShutter) {
    auto chunk = Chunk::createDetached();
    auto camera = chunk->addCamera();
    expectNear(camera->ownTransform(), matrix4x4<double>::identity(), 0);
    EXPECT_EQ(camera->center(), vector3<double>(0, 0, 0));

    // A rotation scaled by 2 with m33 = 2: the rotation and half the translation.
    matrix4x4<double> scaled = pose(30, 0, 0, 4, 6, 8);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) scaled(r, c) *= 2;
    scaled(3, 3) = 2;
    camera->setOwnTransform(scaled);
    expectNear(camera->ownTransform(), pose(30, 0, 0, 2, 3, 4));

    // m33 = 0: nothing to divide by; the projective row is dropped.
    matrix4x4<double> flat = pose(0, 0, 0, 1, 2, 3);
    flat(3, 3) = 0;
    flat(3, 0) = 5;
    camera->setOwnTransform(flat);
    expectNear(camera->ownTransform(), pose(0, 0, 0, 1, 2, 3));

    // A mirror is no pose: refused, the stored pose stays.
    matrix4x4<double> mirror = pose(0, 0, 0, 9, 9, 9);
    mirror(0, 0) = -1;
    EXPECT_THROW(camera->setOwnTransform(mirror), std::invalid_argument);
    expectNear(camera->ownTransform(), pose(0, 0, 0, 1, 2, 3));

    // transformBy scales the stored rolling shutter by the mean axis scale, with compensation on or off.
    auto sensor = chunk->addSensor();
    camera->setSensor(sensor);
    const RollingShutter shutter(vector3<double>(0.01, 0.02, 0), vector3<double>(1, -2, 0.5));
    matrix4x4<double> three = matrix4x4<double>::identity();
    three(0, 0) = three(1, 1) = three(2, 2) = 3;
    for (bool compensated : {true, false}) {
        sensor->setRollingShutterEnabled(compensated);
        camera->setRollingShutter(shutter);
        camera->transformBy(three);
        sensor->setRollingShutterEnabled(true);
        const RollingShutter moved = camera->rollingShutter();
        EXPECT_NEAR(moved.translation.x, 3, 1e-12) << compensated;
        EXPECT_NEAR(moved.translation.y, -6, 1e-12);
        EXPECT_NEAR(moved.rotationVector.y, 0.02, 1e-12);
    }
    sensor->setRollingShutterEnabled(false);
    EXPECT_TRUE(camera->rollingShutter().isZero());
    EXPECT_TRUE(camera->hasRollingShutter());

    // transformBy moves an aligned camera; resetTransform without a pose clears the component only.
    camera->setOwnTransform(pose(0, 0, 0, 1, 0, 0));
    camera->transformBy(three);
    EXPECT_NEAR(camera->center().x, 3, 1e-12);
    camera->resetTransform();
    EXPECT_FALSE(camera->hasTransform());
    EXPECT_TRUE(camera->rollingShutter().isZero());
    auto component = chunk->addComponent();
    camera->setComponent(component);
    FlagRecorder flags(camera.get());
    camera->resetTransform();
    EXPECT_EQ(camera->component(), nullptr);
    EXPECT_EQ(flags.seen, (std::vector<int>{camera_flags::Component}));

    // A pose that is not finite is found and reset with a message.
    camera->setOwnTransform(pose(0, 0, 0, NAN, 0, 0));
    EXPECT_TRUE(camera->isAligned(false));
    camera->setLabel("DSC_0042");
    testing::internal::CaptureStdout();
    camera->validateTransform();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error detected in transform matrix, camera DSC_0042\n");
    EXPECT_FALSE(camera->hasTransform());
}

TEST(CameraBase, RigMastersFiltersAndFlags) {
    auto chunk = Chunk::createDetached();
    auto a = chunk->addCamera(), b = chunk->addCamera(), c = chunk->addCamera();
    EXPECT_EQ(a->master(), a);
    EXPECT_EQ(a->rigKeys(), (KeySet{a->key()}));

    FlagRecorder flags(b.get());
    b->setMaster(b);
    EXPECT_TRUE(flags.seen.empty());
    b->setMaster(a);
    EXPECT_EQ(flags.seen, (std::vector<int>{camera_flags::Master}));
    EXPECT_EQ(a->slaveKeys(), (KeySet{b->key()}));
    try {
        c->setMaster(b);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't set slave camera as master");
    }
    try {
        a->setMaster(c);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't set master camera as slave");
    }
    EXPECT_EQ(a->masterKey(), a->key());
    // Moving a slave to another master.
    b->setMaster(c);
    EXPECT_TRUE(a->slaveKeys().empty());
    EXPECT_EQ(c->slaveKeys(), (KeySet{b->key()}));
    EXPECT_EQ(rigKeysOf(KeySet{b->key()}, chunk), (KeySet{b->key(), c->key()}));
    EXPECT_EQ(masterKeysOf(KeySet{a->key(), b->key(), 99}, chunk), (KeySet{a->key(), c->key()}));
    EXPECT_THROW(rigKeysOf(KeySet{}, nullptr), null_chunk);

    // Enabling and selecting a master carries its slaves.
    c->setEnabled(false);
    EXPECT_FALSE(b->enabled());
    c->setSelected(true);
    EXPECT_TRUE(b->selected());

    struct FilterCase {
        int mask;
        bool a, b, c;
    };
    a->setType(CameraBase::Keyframe);
    c->setOwnTransform(matrix4x4<double>::identity());
    const FilterCase cases[] = {
        {0, true, true, true},
        {camera_filter::Regular | camera_filter::Keyframe, false, false, false},
        {camera_filter::Keyframe, true, false, false},
        {camera_filter::Regular, false, true, true},
        {camera_filter::Enabled, true, false, false},
        {camera_filter::Selected, false, true, true},
        {camera_filter::Master, true, false, true},
        {camera_filter::Slave, false, true, false},
        {camera_filter::Aligned, false, true, true},
        {camera_filter::NoLaserScan, true, true, true},
        {camera_filter::LaserScan, false, false, false},
    };
    for (const FilterCase& f : cases) {
        EXPECT_EQ(a->matchesFilter(f.mask), f.a) << f.mask;
        EXPECT_EQ(b->matchesFilter(f.mask), f.b) << f.mask;
        EXPECT_EQ(c->matchesFilter(f.mask), f.c) << f.mask;
    }
    EXPECT_THROW(a->matchesFilter(camera_filter::PrimaryLayer), null_sensor);

    // A camera of an inactive component is not aligned, one without component is.
    auto active = chunk->addComponent(), other = chunk->addComponent();
    chunk->setActiveComponent(active->key());
    c->setComponent(other);
    EXPECT_FALSE(c->isAligned(false));
    EXPECT_TRUE(c->isAligned(true));
    c->setComponent(nullptr);
    EXPECT_TRUE(c->isAligned(false));

    // Orientation codes.
    struct Turn {
        int from;
        int left;
        int right;
    };
    for (const Turn& t : {Turn{0, 8, 6}, Turn{1, 8, 6}, Turn{2, 8, 6}, Turn{3, 6, 8}, Turn{6, 1, 3}, Turn{8, 3, 1}}) {
        a->setOrientation(t.from);
        a->rotateLeft();
        EXPECT_EQ(a->orientation(), t.left) << t.from;
        a->setOrientation(t.from);
        a->rotateRight();
        EXPECT_EQ(a->orientation(), t.right) << t.from;
    }
    a->setOrientation(1);
    for (int i = 0; i < 4; ++i) a->rotateLeft();
    EXPECT_EQ(a->orientation(), 1);
    c->setOrientation(6);
    EXPECT_EQ(b->effectiveOrientation(), 6);

    FlagRecorder typeFlags(a.get());
    a->setType(CameraBase::Keyframe);
    a->setSensor(nullptr);
    a->setGroup(nullptr);
    EXPECT_EQ(typeFlags.seen, (std::vector<int>{camera_flags::Sensor, camera_flags::Group}));

    // Without a chunk, enabling fails before anything changes.
    auto detached = std::make_shared<CameraBase>(std::weak_ptr<Chunk>(), 7);
    EXPECT_THROW(detached->setEnabled(false), null_chunk);
    EXPECT_TRUE(detached->enabled());
    EXPECT_THROW(detached->setSelected(true), null_chunk);
    EXPECT_FALSE(detached->selected());
}

TEST(CameraBase, PlanesShareASensorAndCameraGroups) {
    auto chunk = Chunk::createDetached();
    auto master = chunk->addSensor(), slave = chunk->addSensor();
    slave->setMaster(master);
    slave->setLayerIndex(1);
    auto m = chunk->addCamera(), first = chunk->addCamera(), second = chunk->addCamera();
    m->setSensor(master);
    first->setSensor(slave);
    second->setSensor(slave);
    first->setMaster(m);
    second->setMaster(m);
    // Two cameras of one sensor: the later one stands for the plane.
    const auto planes = m->planes();
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[1], second);
    EXPECT_EQ(first->rigKeysWithLayer(1), (KeySet{first->key(), second->key()}));
    EXPECT_EQ(m->rigLayerIndices(), (std::set<int>{0, 1}));
    EXPECT_EQ(m->planesWithLayer(1), (std::vector<std::shared_ptr<CameraBase>>{second}));

    // Camera groups: folders and stations.
    auto group = chunk->addCameraGroup();
    EXPECT_EQ(group->type(), CameraGroup::Folder);
    EXPECT_TRUE(group->enabled());
    FlagRecorder flags(group.get());
    group->setType(CameraGroup::Folder);
    EXPECT_EQ(flags.seen, (std::vector<int>{0x100}));
    EXPECT_TRUE(group->matchesFilter(4));
    EXPECT_FALSE(group->matchesFilter(8));
    EXPECT_FALSE(group->matchesFilter(4 | 8));
    group->setType(CameraGroup::Station);
    EXPECT_TRUE(group->matchesFilter(8 | 1));
    EXPECT_FALSE(group->matchesFilter(8 | 2));
}

TEST(CameraBase, EffectiveCalibrationAndOverlap) {
    auto chunk = Chunk::createDetached();
    auto camera = chunk->addCamera();
    Calibration own(1, 4000, 3000);
    own.f = 3456;
    own.k1 = 0.25;
    camera->setCalibration(own);
    // Without a sensor there is no calibration to project with, whatever the camera holds.
    EXPECT_EQ(camera->calibration(), Calibration());
    EXPECT_EQ(camera->ownCalibration(), own);

    auto sensor = chunk->addSensor();
    sensor->setSize(4000, 3000);
    Calibration adjusted(1, 4000, 3000);
    adjusted.f = 3000;
    adjusted.k1 = -0.1;
    sensor->setCalibration(adjusted);
    camera->setSensor(sensor);
    EXPECT_EQ(camera->calibration().k1, -0.1);
    // Image-variant parameters come from the camera, unless they are fixed.
    sensor->setPhotoParams(1 << Calibration::K1 | 1 << Calibration::F);
    sensor->setFixedParams(1 << Calibration::F);
    EXPECT_EQ(camera->calibration().k1, 0.25);
    EXPECT_EQ(camera->calibration().f, sensor->initialCalibration().f);
    camera->resetCalibration();
    EXPECT_EQ(camera->calibration().k1, 0);
    // A copy takes the source's own calibration, or none; never the source's links.
    auto copy = chunk->addCamera(camera);
    EXPECT_FALSE(copy->hasCalibration());
    EXPECT_EQ(copy->sensor(), nullptr);
    copy->setCalibration(own);
    copy->copyFrom(*chunk->addCamera());
    EXPECT_FALSE(copy->hasCalibration());

    // An RPC camera projects with its own model alone.
    sensor->setType(8);
    camera->setCalibration(own);
    EXPECT_EQ(camera->calibration(), own);

    // Spherical cameras have no frustum and always overlap.
    sensor->resetCalibration();
    sensor->setType(4);
    auto other = chunk->addCamera();
    EXPECT_TRUE(camera->overlaps(*other));

    // Two frame cameras side by side overlap; facing away from each other they do not.
    sensor->setType(1);
    other->setSensor(sensor);
    camera->resetCalibration();
    camera->setOwnTransform(pose(0, 0, 0, 0, 0, 0));
    other->setOwnTransform(pose(0, 0, 0, 1, 0, 0));
    camera->setMetaValue("far_plane", "100");
    other->setMetaValue("far_plane", "200/2");
    EXPECT_TRUE(camera->overlaps(*other));
    matrix4x4<double> behind = pose(0, 0, 0, 1, 0, -1000);
    behind(2, 2) = -1;
    behind(1, 1) = -1;
    other->setOwnTransform(behind);
    EXPECT_FALSE(camera->overlaps(*other));
}

// Copies of the calibration and the reference taken while another thread replaces them are always one of
// the written values, never a mix and never freed memory.
TEST(CameraBase, ConcurrentCopiesSeeWholeValues) {
    auto chunk = Chunk::createDetached();
    auto camera = chunk->addCamera();
    Calibration values[2] = {Calibration(1, 4000, 3000), Calibration(2, 6000, 4000)};
    values[0].f = 3000;
    values[0].corrections.coeffs.assign(64, 0.5);
    values[1].f = 5000;
    values[1].corrections.coeffs.assign(200, -0.25);
    CameraBase::Reference references[2];
    references[0].location = {1, 2, 3};
    references[0].hasLocation = true;
    references[1].location = {-7, -8, -9};
    references[1].rotation = {10, 20, 30};
    references[1].hasRotation = true;

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const Calibration c = camera->ownCalibration();
                if (!(c == values[0] || c == values[1] || c == Calibration())) ++bad;
                const CameraBase::Reference r = camera->reference();
                if (!(r == references[0] || r == references[1] || r == CameraBase::Reference())) ++bad;
            }
        });
    for (int i = 0; i < 20000; ++i) {
        camera->setCalibration(values[i % 2]);
        if (i % 7 == 0) camera->resetCalibration();
        camera->setReference(references[i % 2]);
    }
    stop.store(true);
    for (auto& thread : readers) thread.join();
    EXPECT_EQ(bad.load(), 0);
}

// Without a plane offset of its own a plane is placed by its reference offset, taken in the rig master's
// axes and brought into chunk units.
TEST(CameraBase, PlaneFromTheReferenceOffset) {
    auto chunk = Chunk::createDetached();
    Transform scale;
    scale.setScale(2.0);
    chunk->setTransform(scale);
    auto sensor = chunk->addSensor();
    sensor->resetPlaneLocation();
    sensor->resetPlaneRotation();
    Sensor::Reference reference;
    reference.location = {1, 2, 3};
    reference.hasLocation = true;
    sensor->setReference(reference);
    const matrix4x4<double> offset = sensor->planeTransform();
    EXPECT_DOUBLE_EQ(offset(0, 3), 0.5);
    EXPECT_DOUBLE_EQ(offset(1, 3), -1);
    EXPECT_DOUBLE_EQ(offset(2, 3), -1.5);
    EXPECT_FALSE(sensor->hasPlaneOffset());
    auto camera = chunk->addCamera();
    camera->setSensor(sensor);
    camera->setOwnTransform(matrix4x4<double>::identity());
    EXPECT_FALSE(camera->isAligned(true));

    // A reference rotation of a slave: master axes, the angles, the slave's own axes.
    auto slave = chunk->addSensor();
    slave->setMaster(sensor);
    slave->resetPlaneRotation();
    reference = Sensor::Reference();
    reference.rotation = {0, 0, 90};
    reference.hasRotation = true;
    slave->setReference(reference);
    const matrix4x4<double> turned = slave->planeTransform();
    const matrix3x3<double> expected =
        sensor->axesMatrix() * opk2mat(0, 0, 90) * matrix3x3<double>(sensor->axesMatrix().transposed());
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(turned(r, c), expected(r, c), 1e-15);
    EXPECT_DOUBLE_EQ(turned(0, 3), 0);
}
