/*
 * Tests the estimates for cameras and markers: positions, angles, errors against references and
 * deviations from covariances. GeoChunk builds a georeferenced chunk; MarkerScene adds two aligned
 * cameras, a marker and a FakeEstimator that answers in place of the alignment engine behind the
 * position cache. The comparison tests flatten their inputs into one list of doubles, have Python
 * recompute the results with numpy and pyproj, and read them back by index. The order of the
 * append calls must therefore match the slices in the script, and the script's output order the
 * indices in the checks.
 */
#include "camera/calibration.h"
#include "camera/euler_angles.h"
#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_position_cache.h"
#include "document/sensor.h"
#include "support/test_support.h"
#include "tasks/framework/helpers/camera_estimates.h"
#include "tasks/framework/helpers/marker_estimates.h"
#include "tasks/framework/helpers/marker_position_lookup.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

using testing_support::runPython;

// Geodetic helpers shared by the Python recomputations: WGS 84 geocentric <-> (lon, lat, h) with pyproj and
// the east-north-up rows at a geocentric point.
const char* kPythonGeodesy = R"(
import numpy as np
from pyproj import Transformer
to_geo = Transformer.from_crs('EPSG:4978', 'EPSG:4979', always_xy=True)
to_ecef = Transformer.from_crs('EPSG:4979', 'EPSG:4978', always_xy=True)
def enu(p):
    lon, lat, h = to_geo.transform(*p)
    l, f = np.radians(lon), np.radians(lat)
    return np.array([[-np.sin(l), np.cos(l), 0],
                     [-np.sin(f) * np.cos(l), -np.sin(f) * np.sin(l), np.cos(f)],
                     [np.cos(f) * np.cos(l), np.cos(f) * np.sin(l), np.sin(f)]])
def unit_cols(a):
    n = np.linalg.norm(a, axis=0)
    return a / np.where(n == 0, 1, n)
def even(a):
    return unit_cols(a) * np.sqrt((np.linalg.norm(a, axis=0) ** 2).mean())
)";

// A turn about one axis (0 x, 1 y, 2 z), right-handed.
matrix3x3<double> rotationAbout(int axis, double degrees) {
    const double a = degrees * M_PI / 180;
    // The next two axes in cyclic order keep the turn right-handed without a special sign for y:
    // axis 2 gives i = 0, j = 1, axis 1 gives i = 2, j = 0. At 90 degrees about z, r(1, 0) = 1
    // takes x to y.
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    matrix3x3<double> r = matrix3x3<double>::identity();
    r(i, i) = r(j, j) = std::cos(a);
    r(i, j) = -std::sin(a);
    r(j, i) = std::sin(a);
    return r;
}
// With 180 degrees this is diag(1, -1, -1), the attitude of a camera looking straight down in a
// chunk whose z points up.
matrix3x3<double> rotationX(double degrees) {
    return rotationAbout(0, degrees);
}
matrix3x3<double> rotationZ(double degrees) {
    return rotationAbout(2, degrees);
}

// Puts the camera centre c into the last column and leaves the bottom row at 0, 0, 0, 1, so the
// result takes camera coordinates to chunk coordinates.
matrix4x4<double> pose(const matrix3x3<double>& r, const vector3<double>& c) {
    matrix4x4<double> m = matrix4x4<double>::identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = r(i, j);
        m(i, 3) = c[i];
    }
    return m;
}

// The scripts read the sixteen values back row by row with reshape(4, 4).
void append(std::vector<double>& data, const matrix4x4<double>& m) {
    data.insert(data.end(), m.m, m.m + 16);
}
void append(std::vector<double>& data, const matrix3x3<double>& m) {
    data.insert(data.end(), m.m, m.m + 9);
}
void append(std::vector<double>& data, const vector3<double>& v) {
    data.insert(data.end(), {v.x, v.y, v.z});
}

// Reads expected from at to at + 2; callers check the size of the list first.
void expectNear(const vector3<double>& actual, const std::vector<double>& expected, std::size_t at, double tolerance) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[at + i], tolerance) << "component " << i;
}

// A georeferenced chunk near 45 N 10 E: chunk axes along east, north, up, scale 2, the cameras aligned.
struct GeoChunk {
    GeoChunk() {
        // Positions are reported in longitude, latitude and height, while the chunk transform
        // below leads to geocentric metres.
        chunk->setCrs(CoordinateSystem(4326), CoordinateSystem(4978));
        component = chunk->addComponent();
        chunk->setActiveComponent(component->key());
        frame = chunk->addFrame();
        sensor = chunk->addSensor();
        Calibration calibration(0, 1000, 800);
        // Only the focal length is set, so the optical axis meets the picture in its centre, (500,
        // 400), which the nadir test at the end relies on.
        calibration.f = 900;
        sensor->setCalibration(calibration);
        const vector3<double> origin =
            CoordinateSystem::transform({10.0, 45.0, 100.0}, CoordinateSystem(4326), CoordinateSystem(4978));
        const matrix4x4<double> enu =
            CoordinateSystem::localFrame(origin, CoordinateSystem(4978), CoordinateSystem(4326), false);
        // The rows of enu are the east, north and up directions in geocentric axes. The chunk
        // needs the opposite way, from its own axes to geocentric ones, and for a rotation that is
        // the transpose.
        matrix3x3<double> toWorld;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) toWorld(i, j) = enu(j, i);
        Transform transform;
        transform.setTranslation(origin);
        transform.setRotation(toWorld);
        // With scale 2 the chunk point (1, 2, 3) lies 2 m east, 4 m north and 6 m above the
        // origin.
        transform.setScale(2.0);
        chunk->setTransform(transform);
    }

    // Gives the camera the component and a pose, which make it aligned. Tests that want an
    // unaligned camera call chunk->addCamera() themselves.
    std::shared_ptr<CameraBase> addCamera(const matrix4x4<double>& cameraPose, bool withSensor = true) {
        auto camera = chunk->addCamera();
        if (withSensor) camera->setSensor(sensor);
        camera->setComponent(component);
        camera->setTransform(cameraPose);
        return camera;
    }

    // Its initialiser runs before the constructor body, which already needs the chunk.
    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
    std::shared_ptr<Component> component;
    std::shared_ptr<Frame> frame;
    std::shared_ptr<Sensor> sensor;
};

// Builds a symmetric matrix in which only the first two axes are coupled. For 0.04, 0.09 and off =
// 0.01 the product 0.0036 exceeds 0.0001, so it remains a valid covariance.
matrix3x3<double> covariance(double a, double b, double c, double off) {
    matrix3x3<double> m;
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    m(0, 1) = m(1, 0) = off;
    return m;
}

TEST(CameraEstimates, LocationsVariancesAndErrorsAgreeWithNumpy) {
    GeoChunk geo;
    Antenna antenna = geo.sensor->antenna();
    // The components differ from one another, so a swapped axis shows. This offset applies in the
    // sensor's axes, the bias below along east, north and up.
    antenna.location.reference = {0.1, 0.2, 0.3};
    antenna.location.hasReference = true;
    antenna.bias.reference = {0.5, -0.25, 1.0};
    antenna.bias.hasReference = true;
    geo.sensor->setAntenna(antenna);

    // Without a sensor there are no antenna offsets, and diag(1, -1, -1) takes the place of the
    // sensor's axes. Both the script and the check of the angles follow this split.
    for (const bool withSensor : {true, false}) {
        SCOPED_TRACE(withSensor ? "with sensor" : "without sensor");
        // A tilt of 170 instead of 180 degrees and a turn of 30 keep the camera off the chunk
        // axes, so that mixed-up axes change the result.
        const matrix4x4<double> cameraPose = pose(rotationZ(30) * rotationX(170), {3, -4, 20});
        auto camera = geo.addCamera(cameraPose, withSensor);
        camera->setLocationCovariance(covariance(0.04, 0.09, 0.25, 0.01));
        camera->setRotationCovariance(covariance(1e-4, 4e-4, 9e-4, 0));
        CameraBase::Reference reference;
        reference.location = {10.0001, 44.9999, 140.0};
        reference.hasLocation = true;
        reference.locationEnabled = false;
        camera->setReference(reference);

        CameraEstimates estimates;
        computeCameraEstimates(estimates, camera);
        ASSERT_TRUE(estimates.estimatedLocation.valid);
        ASSERT_TRUE(estimates.locationVariance.valid);
        // The error is there although the location reference is disabled.
        ASSERT_TRUE(estimates.locationError.valid);
        ASSERT_TRUE(estimates.estimatedRotation.valid);
        ASSERT_TRUE(estimates.rotationVariance.valid);
        // No rotation reference was set, so there is an estimate of the angles but nothing to
        // compare it with.
        EXPECT_FALSE(estimates.rotationError.valid);
        EXPECT_TRUE(estimates.estimatedLocation.enabled);
        EXPECT_FALSE(estimates.estimatedRotation.enabled);

        // The layout the script slices: chunk transform 0 to 15, camera pose 16 to 31, covariance
        // 32 to 40, reference 41 to 43, sensor flag 44, axes 45 to 53.
        std::vector<double> data;
        append(data, geo.chunk->transform().matrix());
        append(data, camera->transform());
        append(data, camera->locationCovariance());
        append(data, reference.location);
        data.push_back(withSensor ? 1 : 0);
        append(data, geo.sensor->axesMatrix());
        // Moves the camera centre by the antenna offset and bias, then converts it. even() gives
        // the columns of the chunk-to-local matrix one common length, the root mean square of
        // their norms, before the covariance is carried over. At scale 2 the variances 0.04, 0.09
        // and 0.25 become deviations of about 0.4, 0.6 and 1.0 metres.
        const std::vector<double> out = runPython(std::string(kPythonGeodesy) + R"(
Tk = np.array(data[0:16]).reshape(4, 4); Tc = np.array(data[16:32]).reshape(4, 4)
C = np.array(data[32:41]).reshape(3, 3); ref = np.array(data[41:44]); sensor = data[44] == 1
axes = np.array(data[45:54]).reshape(3, 3)  # the antenna's rotation offset is zero: its block is the axes
M = Tk @ Tc
rotM = unit_cols(M[:3, :3])
p = M[:3, 3] / M[3, 3]
if sensor:
    p = p + rotM @ axes @ np.array([0.1, 0.2, 0.3])
    p = p + enu(p).T @ np.array([0.5, -0.25, 1.0])
est = np.array(to_geo.transform(*p))
L = enu(p)
S = even(L @ Tk[:3, :3])
V = S @ C @ S.T
B = unit_cols(axes) if sensor else np.diag([1.0, -1.0, -1.0])
R = L @ rotM @ B
e = np.array(to_ecef.transform(*est)); r = np.array(to_ecef.transform(*ref))
err = enu(e) @ (e - r)
out.extend(est); out.extend(np.sqrt(np.diag(V))); out.extend(err); out.extend(R.flatten())
)",
                                                  data);
        ASSERT_EQ(out.size(), 18u);
        // Longitude and latitude are in degrees, where 1e-9 is about a tenth of a millimetre; the
        // height is in metres.
        EXPECT_NEAR(estimates.estimatedLocation.value.x, out[0], 1e-9);
        EXPECT_NEAR(estimates.estimatedLocation.value.y, out[1], 1e-9);
        EXPECT_NEAR(estimates.estimatedLocation.value.z, out[2], 1e-5);
        expectNear(estimates.locationVariance.value, out, 3, 1e-6);
        // Estimate minus reference in metres, along east, north and up at the estimated point, not
        // a difference of degrees.
        expectNear(estimates.locationError.value, out, 6, 1e-4);
        // Compared as matrices, since angles may jump by 360 degrees for the same attitude.
        const matrix3x3<double> R = euler2mat(estimates.estimatedRotation.value, EulerAnglesYPR);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], out[9 + i], 1e-7) << "rotation element " << i;

        // Angle deviations against a central difference of the angles under small turns about the
        // camera's own axes.
        matrix3x3<double> QB;  // L rot(M) B, as recomputed above
        for (int i = 0; i < 9; ++i) QB[i] = out[9 + i];
        matrix3x3<double> B = geo.sensor->axesMatrix();
        if (!withSensor) B = rotationX(180);
        // The step is in radians and the angles come out in degrees, so J holds degrees per
        // radian. That turns a covariance in square radians into deviations in degrees: 0.01 rad
        // is about 0.57 degrees.
        const double h = 1e-6;
        matrix3x3<double> J;
        for (int k = 0; k < 3; ++k) {
            auto turned = [&](double angle) {
                // Q small B = Q B (B^T small B).
                const matrix3x3<double> small = rotationAbout(k, angle * 180 / M_PI);
                return mat2euler(QB * B.transposed() * small * B, EulerAnglesYPR);
            };
            const vector3<double> plus = turned(h), minus = turned(-h);
            for (int i = 0; i < 3; ++i) {
                double d = plus[i] - minus[i];
                // Close to 180 degrees the two angles can fall on either side of the jump; without
                // the correction the quotient would be off by 360 / (2 * h).
                if (d > 180) d -= 360;
                if (d < -180) d += 360;
                J(i, k) = d / (2 * h);
            }
        }
        const matrix3x3<double> V = J * camera->rotationCovariance() * J.transposed();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(estimates.rotationVariance.value[i], std::sqrt(V(i, i)), 1e-4 * std::sqrt(V(i, i)));
    }
}

TEST(CameraEstimates, WhatAppliesAndWhatStays) {
    GeoChunk geo;
    CameraBase::Reference reference;
    reference.location = {10, 45, 120};
    reference.hasLocation = true;
    reference.rotation = {10, 0, 0};
    reference.hasRotation = true;

    // Unaligned: every member keeps what the caller put there.
    auto unaligned = geo.chunk->addCamera();
    // The camera has both references, so the missing results come from the missing alignment.
    unaligned->setReference(reference);
    CameraEstimates kept;
    // Values that no computation would yield here, to show that an invalid slot is left untouched.
    kept.locationError.value = {7, 8, 9};
    computeCameraEstimates(kept, unaligned);
    for (const ReferenceVector* slot : {&kept.estimatedLocation, &kept.estimatedRotation, &kept.locationError,
                                        &kept.rotationError, &kept.locationVariance, &kept.rotationVariance})
        EXPECT_FALSE(slot->valid);
    EXPECT_EQ(kept.locationError.value.y, 8);

    // Zero covariances give no variances.
    auto camera = geo.addCamera(pose(rotationX(180), {1, 2, 30}));
    camera->setReference(reference);
    CameraEstimates estimates;
    computeCameraEstimates(estimates, camera);
    EXPECT_TRUE(estimates.estimatedLocation.valid && estimates.estimatedRotation.valid);
    EXPECT_FALSE(estimates.locationVariance.valid);
    EXPECT_FALSE(estimates.rotationVariance.valid);
    ASSERT_TRUE(estimates.rotationError.valid);

    // Angle differences wrap once each way; the estimate is the same whatever the reference says.
    const double yaw = estimates.estimatedRotation.value.x;
    struct Case {
        double difference, wrapped;
    };
    for (const Case c : {Case{340, -20}, Case{-350, 10}, Case{-190, 170}, Case{179.5, 179.5}, Case{-90, -90}}) {
        // Sets the reference so that estimate minus reference is exactly c.difference before
        // wrapping: 340 becomes 340 - 360 = -20, -190 becomes 170, and 179.5 stays as it is.
        reference.rotation.x = yaw - c.difference;
        camera->setReference(reference);
        CameraEstimates wrapped;
        computeCameraEstimates(wrapped, camera);
        EXPECT_NEAR(wrapped.rotationError.value.x, c.wrapped, 1e-9) << c.difference;
    }

    // An unknown angle convention fails after the location members were filled.
    geo.chunk->setEulerAngles(7);
    CameraEstimates partial;
    EXPECT_THROW(computeCameraEstimates(partial, camera), std::runtime_error);
    EXPECT_TRUE(partial.estimatedLocation.valid);
    EXPECT_FALSE(partial.estimatedRotation.valid);
    // The location error comes after the angles, so it is not reached although the reference has a
    // location.
    EXPECT_FALSE(partial.locationError.valid);

    EXPECT_THROW(computeCameraEstimates(partial, std::shared_ptr<CameraBase>()), null_chunk);
}

TEST(CameraEstimates, RotationOnlyTransformNeedsAnEarthFixedCameraSystem) {
    for (const bool earthFixed : {true, false}) {
        GeoChunk geo;
        if (!earthFixed) geo.chunk->setCameraCrs(CoordinateSystem("LOCAL"));
        // With a rotation but no translation or scale, the chunk transform cannot place the
        // camera, yet it still gives directions. They lead to angles only if the camera system is
        // tied to the earth, which the local system is not.
        Transform transform;
        transform.setRotation(rotationZ(20));
        geo.chunk->setTransform(transform);
        auto camera = geo.addCamera(pose(rotationX(180), {1, 2, 3}));
        // Nonzero covariances, so that a missing deviation must come from the transform or the
        // system.
        camera->setLocationCovariance(covariance(1, 1, 1, 0));
        camera->setRotationCovariance(covariance(1e-4, 1e-4, 1e-4, 0));
        CameraEstimates estimates;
        computeCameraEstimates(estimates, camera);
        EXPECT_FALSE(estimates.estimatedLocation.valid);
        EXPECT_FALSE(estimates.locationVariance.valid);
        EXPECT_EQ(estimates.estimatedRotation.valid, earthFixed);
        EXPECT_EQ(estimates.rotationVariance.valid, earthFixed);
    }
}

// The alignment engine's part, for the duration of a test: answers (x, y, z, w) per marker key, counting.
struct FakeEstimator {
    FakeEstimator() {
        // The callback holds this, so the object must stay in place until its destructor withdraws
        // the hooks.
        setMarkerPositionEstimator([this](const std::shared_ptr<const Marker>& marker, std::array<double, 4>& point,
                                          bool, bool) {
            ++calls;
            // Runs in the middle of a position request, which lets a test change the chunk while
            // the cache waits for the answer.
            if (onCall) onCall();
            const auto found = answers.find(marker->key());
            // An unlisted marker has no position, which the callback reports as false.
            if (found == answers.end()) return false;
            point = found->second;
            return true;
        });
        installMarkerPositionCache();
    }
    ~FakeEstimator() {
        setMarkerPositionEstimator(nullptr);
        setMarkerPositionLookup(nullptr);
    }
    int calls = 0;
    std::map<Object::key_t, std::array<double, 4>> answers;
    std::function<void()> onCall;
};

// A georeferenced chunk with two aligned cameras looking down on a marker at (1, 2, 3).
struct MarkerScene : GeoChunk {
    MarkerScene() {
        first = geo().addCamera(pose(rotationX(180), {0, 0, 30}));
        second = geo().addCamera(pose(rotationX(180), {5, 0, 30}));
        base = chunk->addMarker();
        base->setLabel("point 10");
        marker = frame->marker(base->key());
        // The homogeneous form of (1, 2, 3) with w = 2, so code that forgets to divide by w gives
        // a wrong point.
        estimator.answers[base->key()] = {2, 4, 6, 2};
        measure(first, {0, 0});
        measure(second, {0, 0});
    }
    GeoChunk& geo() { return *this; }
    // The pixel at which the camera sees the true point (1, 2, 3). Measurements are set relative
    // to it, so their offset is the reprojection error.
    vector2<double> projected(const std::shared_ptr<CameraBase>& camera) {
        vector2<double> pixel;
        EXPECT_TRUE(frame->camera(camera->key())->cameraModel().project(vector3<double>(1, 2, 3), pixel));
        return pixel;
    }
    // Offset is in pixels. A nonzero (dx, dy) makes the measurement a line along that direction;
    // the default is a point. Setting a projection also empties the position cache.
    void measure(const std::shared_ptr<CameraBase>& camera, const vector2<double>& offset, float dx = 0,
                 float dy = 0) {
        const vector2<double> pixel = projected(camera) + offset;
        Marker::Projection p;
        p.x = float(pixel.x);
        p.y = float(pixel.y);
        p.dx = dx;
        p.dy = dy;
        p.valid = true;
        marker->setProjection(camera->key(), p);
    }

    // Built after the GeoChunk base and destroyed before it, so the hooks are gone while the chunk
    // still exists.
    FakeEstimator estimator;
    std::shared_ptr<CameraBase> first, second;
    std::shared_ptr<MarkerBase> base;
    std::shared_ptr<Marker> marker;
};

TEST(MarkerPositionCache, EntriesPerOptionAndFrameUntilAChange) {
    MarkerScene scene;
    auto& calls = scene.estimator.calls;
    const auto point = scene.marker->position(false, false);
    EXPECT_EQ(point, (std::array<double, 4>{2, 4, 6, 2}));
    scene.marker->position(false, false);
    EXPECT_EQ(calls, 1);
    scene.marker->position(true, false);
    scene.marker->position(false, true);
    // The two flags are part of the entry's key, so each new combination is computed once.
    EXPECT_EQ(calls, 3);

    // The same marker key in another frame is another entry.
    auto other = scene.chunk->addFrame();
    other->marker(scene.base->key())->position(false, false);
    EXPECT_EQ(calls, 4);

    // No position is an answer too.
    auto lost = scene.frame->marker(scene.chunk->addMarker()->key());
    // A w of 0 stands for no position. The second request is answered from the cache, so the count
    // grows by one.
    EXPECT_EQ(lost->position(false, false)[3], 0);
    lost->position(false, false);
    EXPECT_EQ(calls, 5);

    // A change of a frame object empties the cache.
    scene.measure(scene.first, {1, 0});
    scene.marker->position(false, false);
    EXPECT_EQ(calls, 6);

    // A clear that comes while a position is computed keeps that position out of the cache.
    scene.estimator.onCall = [&] { scene.chunk->clearPositionCache(); };
    scene.marker->position(true, true);
    scene.estimator.onCall = nullptr;
    scene.marker->position(true, true);
    // The seventh call is the one the clear interrupted; the eighth shows that its result was not
    // kept.
    EXPECT_EQ(calls, 8);
}

TEST(MarkerEstimates, EstimateErrorAndDeviationAgreeWithNumpy) {
    MarkerScene scene;
    MarkerBase::Reference reference;
    reference.location = {10.00002, 45.00001, 99.0};
    reference.hasLocation = true;
    // A disabled reference still gives an error.
    reference.enabled = false;
    scene.base->setReference(reference);
    // In chunk units, row by row. At scale 2 the deviations are about 2 * 0.2, 2 * 0.3 and 2 * 0.4
    // metres.
    scene.marker->setPositionCovariance({0.04, 0.01, 0, 0.01, 0.09, 0, 0, 0, 0.16});

    MarkerEstimates estimates;
    initMarkerEstimates(estimates);
    markerEstimates(estimates, scene.marker);
    ASSERT_TRUE(estimates.estimated.valid && estimates.error.valid && estimates.deviation.valid);

    std::vector<double> data;
    append(data, scene.chunk->transform().matrix());
    append(data, reference.location);
    const std::array<double, 9> c = scene.marker->positionCovariance();
    data.insert(data.end(), c.begin(), c.end());
    // Uses the point (1, 2, 3) directly, which is the estimator's answer divided by w. The input
    // is the transform at 0 to 15, the reference at 16 to 18 and the covariance at 19 to 27.
    const std::vector<double> out = runPython(std::string(kPythonGeodesy) + R"(
M = np.array(data[0:16]).reshape(4, 4); ref = np.array(data[16:19]); S = np.array(data[19:28]).reshape(3, 3)
w = (M @ np.array([1.0, 2.0, 3.0, 1.0]))
w = w[:3] / w[3]
r = np.array(to_ecef.transform(*ref))
B = even(enu(w) @ M[:3, :3])
out.extend(to_geo.transform(*w)); out.extend(enu(w) @ (w - r)); out.extend(np.sqrt(np.diag(B @ S @ B.T)))
)",
                                              data);
    ASSERT_EQ(out.size(), 9u);
    EXPECT_NEAR(estimates.estimated.value.x, out[0], 1e-9);
    EXPECT_NEAR(estimates.estimated.value.y, out[1], 1e-9);
    EXPECT_NEAR(estimates.estimated.value.z, out[2], 1e-5);
    expectNear(estimates.error.value, out, 3, 1e-4);
    expectNear(estimates.deviation.value, out, 6, 1e-9);

    // Without a chunk transform only the deviation remains, in chunk units.
    scene.chunk->setTransform(Transform());
    MarkerEstimates local;
    markerEstimates(local, scene.marker);
    EXPECT_FALSE(local.estimated.valid);
    EXPECT_FALSE(local.error.valid);
    ASSERT_TRUE(local.deviation.valid);
    // The square roots of 0.04 and 0.16, now without the chunk's scale.
    EXPECT_NEAR(local.deviation.value.x, 0.2, 1e-12);
    EXPECT_NEAR(local.deviation.value.z, 0.4, 1e-12);
}

TEST(MarkerEstimates, ProjectionErrorCountsPointsLinesAndOtherKinds) {
    MarkerScene scene;
    // A point measurement 5 px off, a line measurement off only along its direction, a camera that is
    // gone, and a measurement on another kind of object.
    scene.measure(scene.first, {3, 4});
    // The offset is -2 times the direction (3, 4), so the point lies 10 pixels away but exactly on
    // the line and adds no error.
    scene.measure(scene.second, {-6, -8}, 3, 4);
    Marker::Projection p;
    p.valid = true;
    scene.marker->setProjection(Marker::cameraKey(999), p);
    // This entry counts with no error of its own, while the missing and the unaligned camera do
    // not count.
    scene.marker->setProjection(ObjectKey{object_type::Marker, 1}, p);
    auto unaligned = scene.chunk->addCamera();
    scene.marker->setProjection(unaligned->key(), p);

    MarkerEstimates estimates;
    markerProjectionError(estimates, scene.marker);
    EXPECT_TRUE(estimates.projectionErrorValid);
    EXPECT_EQ(estimates.projectionCount, 3);
    // The squares are 25 for the point, 0 for the line and 0 for the other kind: the root of 25 /
    // 3 is about 2.89.
    EXPECT_NEAR(estimates.projectionError, std::sqrt(25.0 / 3.0), 1e-3);

    // No projection left that counts: zero, yet computed.
    scene.marker->removeProjections(ObjectKeySet{ObjectKey{object_type::Marker, 1}});
    // With the other kind removed, no marker position and both cameras unaligned, no entry is left
    // to count, and the valid flag stays off.
    scene.estimator.answers.clear();
    scene.first->resetTransform();
    scene.second->resetTransform();
    MarkerEstimates none;
    markerProjectionError(none, scene.marker);
    EXPECT_FALSE(none.projectionErrorValid);

    EXPECT_THROW(markerProjectionError(none, std::shared_ptr<Marker>()), null_frame);
}

TEST(MarkerEstimates, WorldPointAndLabelOrder) {
    MarkerScene scene;
    vector3<double> world;
    ASSERT_TRUE(markerWorldPoint(scene.chunk, scene.marker, false, world));
    // The expected point is M times (1, 2, 3, 1), once more the estimator's answer after the
    // division by w.
    const matrix4x4<double> M = scene.chunk->transform().matrix();
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(world[i], M(i, 0) * 1 + M(i, 1) * 2 + M(i, 2) * 3 + M(i, 3), 1e-6);
    EXPECT_FALSE(markerWorldPoint(nullptr, scene.marker, false, world));

    // A reference location alone places the marker only in a chunk without a transform.
    MarkerBase::Reference reference;
    reference.location = {10, 45, 50};
    reference.hasLocation = true;
    auto unmeasured = scene.chunk->addMarker();
    unmeasured->setReference(reference);
    // The estimator has no answer for this marker, so the reference is all that could place it.
    auto perFrame = scene.frame->marker(unmeasured->key());
    EXPECT_FALSE(markerWorldPoint(scene.chunk, perFrame, false, world));
    scene.chunk->setTransform(Transform());
    // The first argument is a camera here instead of the chunk. The point comes out in geocentric
    // metres, the chunk's second system.
    ASSERT_TRUE(markerWorldPoint(scene.first, perFrame, false, world));
    const vector3<double> geocentric =
        CoordinateSystem::transform({10, 45, 50}, CoordinateSystem(4326), CoordinateSystem(4978));
    EXPECT_NEAR((world - geocentric).norm(), 0, 1e-6);

    unmeasured->setLabel("point 9");
    // Numbers inside labels compare by value: as plain text "point 10" would come before "point
    // 9".
    EXPECT_TRUE(frameObjectLabelLess(perFrame, scene.marker));
    EXPECT_FALSE(frameObjectLabelLess(scene.marker, perFrame));
}

}  // namespace

namespace {

TEST(MarkerEstimates, ReferenceProjectionOfANadirCamera) {
    GeoChunk geo;
    // The camera gets no pose, so the projection has to build one from the references.
    auto camera = geo.chunk->addCamera();
    camera->setSensor(geo.sensor);
    CameraBase::Reference reference;
    reference.location = {10.0, 45.0, 200.0};
    reference.hasLocation = true;
    // Zero angles mean looking straight down; the camera is 100 m above the marker.
    reference.rotation = {0, 0, 0};
    reference.hasRotation = true;
    camera->setReference(reference);
    auto base = geo.chunk->addMarker();
    MarkerBase::Reference below;
    below.location = {10.0, 45.0, 100.0};
    below.hasLocation = true;
    base->setReference(below);
    const auto marker = geo.frame->marker(base->key());
    const auto perFrame = geo.frame->camera(camera->key());

    // Straight below the camera: the image centre.
    vector2<double> pixel;
    ASSERT_TRUE(projectMarkerReference(marker, perFrame, pixel));
    EXPECT_NEAR(pixel.x, 500, 1e-3);
    EXPECT_NEAR(pixel.y, 400, 1e-3);

    // A marker far off to the side falls outside the photo.
    below.location = {10.01, 45.0, 100.0};
    base->setReference(below);
    EXPECT_FALSE(projectMarkerReference(marker, perFrame, pixel));

    // Without a rotation reference there is no pose to project with.
    reference.hasRotation = false;
    camera->setReference(reference);
    EXPECT_FALSE(projectMarkerReference(marker, perFrame, pixel));
}

}  // namespace
