/*
 * Exercises markers on small detached chunks: how measurements count as observations, when a
 * marker has a position, how that position is triangulated and cached, and which edits are
 * announced. Recorders connect to the static change signals and log the flags, so a comparison
 * covers both the number and the order of announcements. The caching test installs a process-wide
 * estimator and lookup for its duration; the lookup calls back into the marker on a miss, which
 * leads to the estimator and its counter.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "camera/calibration.h"
#include "core/exceptions.h"
#include "document/asset_base.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/marker_position_cache.h"
#include "document/sensor.h"

namespace {

// The signal is static, so changes of frame objects anywhere in the process are logged, not just
// those of one marker. Deriving from has_slots disconnects the recorder when it is destroyed, so
// it can live on the stack.
struct FrameObjectRecorder : sigslot::has_slots {
    FrameObjectRecorder() { FrameObject::changed.connect(this, &FrameObjectRecorder::onChanged); }
    void onChanged(FrameObject*, int flags) { flagsSeen.push_back(flags); }
    std::vector<int> flagsSeen;
};

struct ChunkObjectRecorder : sigslot::has_slots {
    ChunkObjectRecorder() { ChunkObject::changed.connect(this, &ChunkObjectRecorder::onChanged); }
    void onChanged(ChunkObject* object, int flags) {
        // Sensors, groups and other chunk objects share this signal; without the check their
        // changes would mix with those of the markers.
        if (object->kind() == object_type::MarkerBase) flagsSeen.push_back(flags);
    }
    std::vector<int> flagsSeen;
};

// A chunk whose cameras are aligned in its active component.
struct AlignedChunk {
    AlignedChunk() {
        component = chunk->addComponent();
        chunk->setActiveComponent(component->key());
        frame = chunk->addFrame();
        sensor = chunk->addSensor();
        // A fixed location makes the cameras of one rig position count as one observation, as the
        // rig case below shows, so it is switched off for the shared sensor.
        sensor->setFixedLocation(false);
        // The chunk owns the marker's description and the frame owns its measurements; both are
        // found under the same key.
        marker = frame->marker(chunk->addMarker()->key());
    }

    // A camera counts as aligned here once it has the component and a transform. The rotation
    // stays identity and the centre fills the fourth column, so the camera sits at the centre and
    // looks along +z.
    std::shared_ptr<CameraBase> addCamera(const vector3<double>& centre = {}) {
        auto camera = chunk->addCamera();
        camera->setSensor(sensor);
        camera->setComponent(component);
        matrix4x4<double> pose = matrix4x4<double>::identity();
        pose(0, 3) = centre.x;
        pose(1, 3) = centre.y;
        pose(2, 3) = centre.z;
        camera->setTransform(pose);
        return camera;
    }

    // A second call for the same camera replaces its measurement, which the tests use to pin one
    // or change its depth. A z of 0 stands for no depth.
    void measure(key_t camera, float x = 10, float y = 20, float z = 0, bool pinned = false) {
        Marker::Projection p;
        p.x = x;
        p.y = y;
        p.z = z;
        // A default projection is not valid and would not be counted.
        p.valid = true;
        p.pinned = pinned;
        marker->setProjection(camera, p);
    }

    // Initialised here so that it exists before the constructor body, which builds everything else
    // from it.
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Component> component;
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Sensor> sensor;
    std::shared_ptr<Marker> marker;
};

// Stand-ins for the alignment engine's estimator and the processing helpers' cache lookup.
struct FakePositionServices {
    // The estimator returns the marker's key and the pinned flag as coordinates, so a result shows
    // what it was computed for. It captures this, so the hooks must be cleared before the object
    // goes away.
    FakePositionServices() {
        setMarkerPositionEstimator([this](const std::shared_ptr<const Marker>& marker, std::array<double, 4>& point,
                                          bool pinnedOnly, bool) {
            ++estimates;
            point = {double(marker->key()), pinnedOnly ? 1.0 : 0.0, 0, 1};
            return true;
        });
        setMarkerPositionLookup([](MarkerPositionCache& cache, const std::shared_ptr<const Marker>& marker,
                                   bool pinnedOnly, bool option) {
            PositionCacheKey key;
            // Dereferences the frame, so a marker without one must not get here.
            key.frame = static_cast<std::uint32_t>(marker->frame()->key());
            key.object = marker->key();
            key.flag0 = pinnedOnly;
            key.flag1 = option;
            PositionCacheValue value;
            if (!cache.lookup(key, value)) {
                // Leads to the estimator above, so a miss raises the counter by one and a hit
                // leaves it alone.
                const auto point = marker->computePosition(pinnedOnly, option);
                for (int i = 0; i < 4; ++i) value.values[i] = point[i];
                value.valid = true;
                cache.store(key, value);
            }
            return std::array<double, 4>{value.values[0], value.values[1], value.values[2], value.values[3]};
        });
    }
    ~FakePositionServices() {
        // Empty functions unregister both hooks; otherwise later tests would call into a destroyed
        // object.
        setMarkerPositionEstimator({});
        setMarkerPositionLookup({});
    }
    std::atomic<int> estimates{0};
};

}  // namespace

TEST(Marker, ObservationCountsFollowStationsRigsDepthAndScans) {
    AlignedChunk s;
    // Two photos from one camera station count once.
    auto station = s.chunk->addCameraGroup();
    station->setType(CameraGroup::Station);
    auto a = s.addCamera(), b = s.addCamera();
    a->setGroup(station);
    b->setGroup(station);
    s.measure(a->key());
    s.measure(b->key());
    EXPECT_EQ(s.marker->observationCount(false), 1);
    EXPECT_TRUE(s.marker->hasSingleObservation());
    // The station gives one viewing ray, and a position needs at least two observations.
    EXPECT_FALSE(s.marker->hasPosition(false));

    // Two unrelated cameras count twice; an invalid measurement and one in an unaligned camera not at all.
    auto c = s.addCamera();
    s.measure(c->key());
    EXPECT_EQ(s.marker->observationCount(false), 2);
    // Added directly to the chunk, so it has neither component nor transform and is not aligned.
    auto unaligned = s.chunk->addCamera();
    s.measure(unaligned->key());
    auto d = s.addCamera();
    Marker::Projection invalid;
    s.marker->setProjection(d->key(), invalid);
    EXPECT_EQ(s.marker->observationCount(false), 2);
    // The invalid measurement is still stored, so its camera is listed even though it does not
    // count.
    EXPECT_EQ(s.marker->projectionCameraKeys().count(d->key()), 1u);

    // Only pinned measurements with pinnedOnly.
    EXPECT_EQ(s.marker->observationCount(true), 0);
    // Replaces the unpinned measurement of the same camera, leaving one pinned entry among the
    // others.
    s.measure(c->key(), 10, 20, 0, true);
    EXPECT_EQ(s.marker->observationCount(true), 1);

    // The cameras of one rig position with a fixed plane location count once.
    AlignedChunk rig;
    auto master = rig.chunk->addSensor(), slave = rig.chunk->addSensor();
    slave->setMaster(master);
    auto front = rig.addCamera(), side = rig.addCamera();
    front->setSensor(master);
    side->setSensor(slave);
    side->setMaster(front);
    rig.measure(front->key());
    rig.measure(side->key());
    EXPECT_EQ(rig.marker->observationCount(false), 1);
    // With both sensors released from the fixed location, the two cameras of the rig position are
    // separate observations: 1 becomes 2.
    slave->setFixedLocation(false);
    master->setFixedLocation(false);
    EXPECT_EQ(rig.marker->observationCount(false), 2);

    // A depth measurement on a depth sensor counts once more.
    AlignedChunk depth;
    depth.sensor->setMetaValue("has_depth", "true");
    auto camera = depth.addCamera();
    depth.measure(camera->key(), 10, 20, 3.5f);
    // One for the image point and one for the depth of 3.5. Measuring again with depth 0 takes the
    // second away.
    EXPECT_EQ(depth.marker->observationCount(false), 2);
    depth.measure(camera->key(), 10, 20, 0);
    EXPECT_EQ(depth.marker->observationCount(false), 1);

    // A measurement in an aligned laser scan counts twice, so it alone gives a position.
    AlignedChunk scan;
    auto cloud = scan.chunk->addPointCloud();
    cloud->setTransform(matrix4x4<double>::identity());
    Marker::Projection p;
    p.valid = true;
    // The scan is addressed by type and key, so its measurement stays out of the camera keys
    // checked below.
    scan.marker->setProjection(ObjectKey{object_type::PointCloud, cloud->key()}, p);
    EXPECT_EQ(scan.marker->observationCount(false), 2);
    EXPECT_TRUE(scan.marker->hasPosition(false));
    EXPECT_TRUE(scan.marker->projectionCameraKeys().empty());
}

TEST(Marker, ProjectionEditsMarkTheFrameAndAnnounce) {
    AlignedChunk s;
    FrameObjectRecorder recorder;
    Marker::Projection p;
    p.x = 1;
    // Clears the mark left by building the scene, so the later check can only see the edits.
    s.frame->setModifiedSilently(false);
    // The chunk has no camera 3; storing a measurement does not require one.
    s.marker->setProjection(3, p);
    p.x = 2;
    s.marker->setProjection(3, p);
    EXPECT_EQ(s.marker->projections().size(), 1u);
    EXPECT_EQ(s.marker->projection(3).x, 2);
    // Adding and replacing are announced alike, once per call.
    EXPECT_EQ(recorder.flagsSeen, (std::vector<int>{4096, 4096}));
    EXPECT_TRUE(s.frame->isModified());

    s.frame->setModifiedSilently(false);
    // Removing a measurement that is not there is no edit: the frame stays unmarked and nothing is
    // announced.
    s.marker->removeProjection(9);
    EXPECT_FALSE(s.frame->isModified());
    EXPECT_EQ(recorder.flagsSeen.size(), 2u);
    EXPECT_FALSE(s.marker->projection(9).valid);

    // Camera removal marks the frame, whether or not something went, and leaves announcing to the frame.
    s.marker->removeCameraProjections(KeySet{42});
    EXPECT_TRUE(s.frame->isModified());
    EXPECT_EQ(recorder.flagsSeen.size(), 2u);
    s.marker->removeProjection(3);
    EXPECT_EQ(recorder.flagsSeen.size(), 3u);
    EXPECT_TRUE(s.marker->projections().empty());

    // The covariance has its own flag and makes this the fourth announcement, the number the
    // suppressed edit below must not raise.
    s.marker->setPositionCovariance({});
    EXPECT_EQ(recorder.flagsSeen.back(), 8192);

    // Suppressed notifications still mark the frame.
    s.frame->setModifiedSilently(false);
    s.marker->setFlag(true);
    s.marker->setProjection(4, p);
    EXPECT_TRUE(s.frame->isModified());
    EXPECT_EQ(recorder.flagsSeen.size(), 4u);
    s.marker->setFlag(false);

    // A marker whose frame has no chunk cannot filter its cameras.
    auto orphan = std::make_shared<Marker>(nullptr, s.marker->markerBase());
    orphan->setProjection(1, p);
    // Filter 0 keeps all cameras and so needs no chunk; filter 1 has to look at the cameras and
    // throws without one. The count gives 0 for the same marker instead of throwing.
    EXPECT_EQ(orphan->projectionCameraKeys(0).size(), 1u);
    EXPECT_THROW(orphan->projectionCameraKeys(1), null_chunk);
    EXPECT_EQ(orphan->observationCount(false), 0);
}

TEST(Marker, ReferenceLocationGivesAPositionInAReferencedChunk) {
    AlignedChunk s;
    Transform transform;
    transform.setTranslation({0, 0, 0});
    transform.setRotation(matrix3x3<double>::identity());
    transform.setScale(1);
    s.chunk->setTransform(transform);
    // The transform is an identity, but it has to be set: the reference location is usable in a
    // chunk that is itself referenced.
    ASSERT_TRUE(s.chunk->hasTransform());
    MarkerBase::Reference reference;
    reference.location = {1, 2, 3};
    reference.hasLocation = true;
    s.marker->markerBase()->setReference(reference);
    // There are no measurements yet, so the position can come from the reference alone.
    EXPECT_TRUE(s.marker->hasPosition(false));
    reference.enabled = false;
    s.marker->markerBase()->setReference(reference);
    EXPECT_FALSE(s.marker->hasPosition(false));
    // With the reference disabled, two aligned cameras at different places supply the two
    // observations needed.
    s.measure(s.addCamera()->key());
    s.measure(s.addCamera({1, 0, 0})->key());
    EXPECT_TRUE(s.marker->hasPosition(false));
}

TEST(Marker, TriangulatesValidMeasurementsOfAlignedCameras) {
    AlignedChunk s;
    Calibration calibration(1, 1000, 1000);
    calibration.f = 1000;
    s.sensor->setCalibration(calibration);
    // The point (0.5, 0, 10) seen from (0, 0, 0) and (1, 0, 0), looking along +z.
    auto a = s.addCamera({0, 0, 0});
    auto b = s.addCamera({1, 0, 0});
    vector2<double> pa, pb;
    ASSERT_TRUE(calibration.project(vector3<double>(0.5, 0, 10), pa));
    // Seen from the camera at x = 1 the point lies at 0.5 - 1 = -0.5.
    ASSERT_TRUE(calibration.project(vector3<double>(-0.5, 0, 10), pb));
    s.measure(a->key(), float(pa.x), float(pa.y));
    // An unlikely start value shows that a failed triangulation leaves the output untouched.
    vector3<double> point(7, 7, 7);
    EXPECT_FALSE(s.marker->triangulate(point));
    EXPECT_EQ(point, vector3<double>(7, 7, 7));
    s.measure(b->key(), float(pb.x), float(pb.y));
    ASSERT_TRUE(s.marker->triangulate(point));
    EXPECT_NEAR(point.x, 0.5, 1e-3);
    EXPECT_NEAR(point.y, 0.0, 1e-3);
    // Depth is the least certain axis, hence the wider tolerance. At distance 10 with f = 1000 and
    // baseline 1, one pixel moves the depth by about 100 / 1000 = 0.1 but the sideways position by
    // about 10 / 1000 = 0.01.
    EXPECT_NEAR(point.z, 10.0, 1e-2);
}

TEST(Marker, PositionCacheRecomputesAfterAnyFrameChangeOnly) {
    FakePositionServices services;
    AlignedChunk s;
    auto other = s.frame->marker(s.chunk->addMarker()->key());
    const auto first = s.marker->position(false, false);
    EXPECT_EQ(first[0], double(s.marker->key()));
    s.marker->position(false, false);
    other->position(false, false);
    // One estimate for each of the two markers; the repeated request was answered from the cache.
    EXPECT_EQ(services.estimates.load(), 2);
    // Another flag is another entry.
    EXPECT_EQ(s.marker->position(true, false)[1], 1.0);
    EXPECT_EQ(services.estimates.load(), 3);

    // A change of any frame object empties the chunk's cache.
    Marker::Projection p;
    other->setProjection(1, p);
    s.marker->position(false, false);
    // The edit was on the other marker, yet this marker's entry was dropped too.
    EXPECT_EQ(services.estimates.load(), 4);
    s.marker->position(false, false);
    EXPECT_EQ(services.estimates.load(), 4);

    // Without a chunk nothing is cached.
    auto orphan = std::make_shared<Marker>(nullptr, s.marker->markerBase());
    orphan->position(false, false);
    orphan->position(false, false);
    // Two calls without a chunk add two estimates, 4 + 2 = 6.
    EXPECT_EQ(services.estimates.load(), 6);
}

TEST(MarkerBase, FiltersAndChangeFlags) {
    auto chunk = Chunk::createDetached();
    auto regular = chunk->addMarker();
    auto internal = chunk->addMarker();
    internal->setType(MarkerBase::Internal);
    auto fiducial = chunk->addFiducial();
    fiducial->setEnabled(false);
    regular->setSelected(true);
    struct Case {
        int mask;
        bool regular, internal, fiducial;
    };
    // Set bits are conditions that must hold together, while 0 sets none. Bits 1, 2 and 4 ask for
    // different types, so 3 and 6 match nothing. 12 rejects the fiducial because it is disabled,
    // and 16 matches the one selected marker.
    for (const Case& c : {Case{0, true, true, true}, Case{1, true, false, false}, Case{2, false, true, false},
                          Case{3, false, false, false}, Case{4, false, false, true}, Case{6, false, false, false},
                          Case{9, true, false, false}, Case{12, false, false, false}, Case{16, true, false, false}}) {
        EXPECT_EQ(regular->matchesFilter(c.mask), c.regular) << c.mask;
        EXPECT_EQ(internal->matchesFilter(c.mask), c.internal) << c.mask;
        EXPECT_EQ(fiducial->matchesFilter(c.mask), c.fiducial) << c.mask;
    }

    ChunkObjectRecorder recorder;
    // Setting the type it already has is silent, whereas setting the same sensor twice below is
    // announced twice.
    regular->setType(MarkerBase::Regular);
    EXPECT_TRUE(recorder.flagsSeen.empty());
    regular->setType(MarkerBase::Internal);
    auto sensor = chunk->addSensor();
    regular->setSensor(sensor);
    regular->setSensor(sensor);
    auto group = chunk->addMarkerGroup();
    regular->setGroup(group);
    regular->setReference(MarkerBase::Reference());
    // In order: type, the sensor twice, group and reference. The recorder's filter keeps the added
    // sensor and group out of the list.
    EXPECT_EQ(recorder.flagsSeen, (std::vector<int>{256, 1024, 1024, 512, 2048}));
    EXPECT_EQ(regular->group(), group);

    // A copy takes type and reference but neither sensor nor group.
    MarkerBase::Reference reference;
    reference.location = {4, 5, 6};
    reference.hasLocation = true;
    // The source gets a sensor so that the missing one in the copy proves it was left behind.
    fiducial->setSensor(sensor);
    fiducial->setReference(reference);
    auto copy = chunk->addMarker(fiducial);
    EXPECT_EQ(copy->type(), MarkerBase::Fiducial);
    EXPECT_EQ(copy->reference().location, (vector3<double>{4, 5, 6}));
    EXPECT_EQ(copy->sensor(), nullptr);
    EXPECT_EQ(copy->group(), nullptr);
}
