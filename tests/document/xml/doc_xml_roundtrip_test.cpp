/*
 * Takes whole projects and single chunks through their XML form and back. A builder saves a
 * project holding a rig, references, a station group, markers and tie points; one test reopens it
 * and compares it with the objects still in memory, and another has a Python script read the saved
 * archives with that language's own zip and XML modules. The other tests stay in memory and cover
 * objects the document does not list, asset lists and the older plane form. The builder locks the
 * project before its first save, and both tests that use it unlock before reading the files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "camera/calibration.h"
#include "camera/rpc_model.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/component.h"
#include "document/doc_xml_common.h"
#include "document/doc_xml_chunk.h"
#include "document/project_dump.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/photo.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/tie_points.h"
#include "document/workspace.h"
#include "support/test_support.h"
#include "document/tie_points_fixture.h"

using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// Runs a script from a temporary file with one argument and returns what it printed. The file is
// removed before the exit code is checked, and that check does not stop the test, so the caller
// still gets the output of a failed script for its own comparison.
std::string python(const std::string& script, const std::string& argument) {
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "check");
    testing_support::writeFileBytes(file, script);
    const auto result = runCommand(std::string(systemPython()) + " " + file + " " + argument);
    filesystem::removeFile(file);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// A rotation about an oblique axis with a translation: every element of the pose differs.
matrix4x4<double> pose(double angle, double x, double y, double z) {
    const double c = std::cos(angle), s = std::sin(angle);
    const double ax = 0.48, ay = 0.6, az = 0.64;  // unit axis
    const double t = 1.0 - c;
    matrix4x4<double> m = matrix4x4<double>::identity();
    // The axis-angle rotation formula: the axis products times 1 - cos, plus cos on the diagonal
    // and the sine terms with opposite signs across it. It gives a true rotation only for an axis
    // of length 1, and 0.48, 0.6 and 0.64 qualify, as their squares 0.2304, 0.36 and 0.4096 add up
    // to 1. The bottom row stays 0 0 0 1 from the identity.
    m(0, 0) = c + ax * ax * t;
    m(0, 1) = ax * ay * t - az * s;
    m(0, 2) = ax * az * t + ay * s;
    m(1, 0) = ay * ax * t + az * s;
    m(1, 1) = c + ay * ay * t;
    m(1, 2) = ay * az * t - ax * s;
    m(2, 0) = az * ax * t - ay * s;
    m(2, 1) = az * ay * t + ax * s;
    m(2, 2) = c + az * az * t;
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

Calibration frameCalibration() {
    Calibration c(1, 6000, 4000);
    // This value and k1 have more digits than a short number format keeps. A writer that rounds
    // them would fail the exact calibration comparison after reopening.
    c.f = 4123.456789012345;
    c.cx = 12.25;
    c.cy = -7.125;
    c.b1 = 0.3;
    c.k1 = -0.1234567890123;
    c.k2 = 0.05;
    c.p1 = 1e-5;
    c.p2 = -2e-5;
    return c;
}

Calibration rpcCalibration() {
    Calibration c(8, 10000, 9000);
    // The reference points into c, so the setters below change the calibration that is returned.
    RPCModel& rpc = c.rpcForWrite();
    rpc.setImageOffset(vector2<double>(5000, 4500));
    rpc.setImageScale(vector2<double>(5000, 4500));
    rpc.setObjectOffset(vector3<double>(10.5, 45.25, 300));
    rpc.setObjectScale(vector3<double>(0.1, 0.1, 500));
    RationalFunction line{}, sample{};
    for (int i = 0; i < 40; ++i) {
        line[i] = 0.001 * (i + 1);
        sample[i] = -0.002 * (i + 1);
    }
    // Has to follow the loop, which had put 0.021 and -0.042 here. Twenty numbers make up a
    // numerator, so index 20 is the first term of the denominator, and 1 is its customary value.
    line[20] = sample[20] = 1.0;
    rpc.setLineCoefficients(line);
    rpc.setSampleCoefficients(sample);
    return c;
}

// What the tests need after a save: the workspace with its objects still in memory, for
// comparison, and the path of the project file, for opening it a second time.
struct Site {
    std::shared_ptr<Workspace> document;
    std::string pointer;
};

// Two chunks; the first with a rig of a master and a slave sensor, an RPC sensor, aligned cameras in a
// station group, a component, references, markers with a scale bar, the chunk's transform, region and
// system, photos and tie points.
Site writeSite(const TempDir& dir) {
    Site site;
    site.pointer = dir.file("site.qlx");
    auto document = Workspace::create();
    document->setPath(site.pointer);
    document->setFilesPath(dir.file("site.files/project.zip"));
    auto chunk = document->addChunk();
    document->addChunk()->setLabel("second");
    // The lock comes before the first save. That save still sees empty chunks; the content added
    // below reaches the disk with the second save at the end.
    EXPECT_TRUE(document->lock(false));
    document->save(silent);

    chunk->setLabel("aligned");
    auto master = chunk->addSensor(nullptr);
    master->setLabel("Body");
    master->setSize(6000, 4000);
    master->setPixelSize(0.0039, 0.0039);
    master->setFocalLength(16.0);
    master->setUserCalibration(frameCalibration());
    Calibration adjusted = frameCalibration();
    // The adjusted calibration differs from the user's by 1.5 in f, so swapping the two on reading
    // would show. The script expects them in the file as "initial" and "adjusted", in that order.
    adjusted.f += 1.5;
    master->setCalibration(adjusted);
    // Fixes the calibration as a whole, which the script looks for as the property "fixed". The
    // satellite sensor below goes through the parameter mask and is expected as a list of names
    // that starts with f.
    master->setCalibrationFixed(true);
    auto slave = chunk->addSensor(nullptr);
    slave->setLabel("Body");
    slave->setSize(6000, 4000);
    // Makes the second sensor part of the rig: it refers to its master, has layer 1 and gets a
    // plane location that is left free to be adjusted.
    slave->setMaster(master);
    slave->setLayerIndex(1);
    slave->setPlaneLocation(vector3<double>(0.1, 0.0, -0.02), matrix3x3<double>());
    slave->setFixedLocation(false);
    auto satellite = chunk->addSensor(nullptr);
    satellite->setLabel("Sat");
    // Type 8 is the one the XML calls "rpc", and it matches the 8 given to the calibration below.
    satellite->setType(8);
    satellite->setSize(10000, 9000);
    satellite->setCalibration(rpcCalibration());
    satellite->setFixedParams(Sensor::kFixedCalibrationMask);

    auto component = chunk->addComponent(nullptr);
    Component::Partition partition;
    // The partition holds plain keys, not pointers, so it can name cameras that are added further
    // down.
    partition.items = {ObjectKey{object_type::Camera, 0}, ObjectKey{object_type::Camera, 1}};
    // Two children are made and only the second is filled. The empty first one has to survive the
    // trip as well, or the trees would not compare equal.
    partition.children.resize(2);
    partition.children[1].items = {ObjectKey{object_type::PointCloud, 4}};
    component->setPartition(partition);
    auto station = chunk->addCameraGroup(nullptr);
    station->setLabel("Tripod");
    station->setType(CameraGroup::Station);
    for (int i = 0; i < 3; ++i) {
        auto camera = chunk->addCamera(nullptr);
        camera->setLabel("IMG_" + std::to_string(i) + ".JPG");
        camera->setSensor(master);
        camera->setComponent(component);
        // The numbers are chosen to strain the text form: 1/3 has no finite decimal, and -2.5e-7
        // needs an exponent. The angles are 0.3, 1.3 and 2.3, so no two cameras share a rotation.
        camera->setTransform(pose(0.3 + i, 1.0 / 3.0 + i, -2.5e-7 * i, 1234.5678901234567));
        // Only the last camera goes into the group, which leaves cameras both inside and outside
        // groups in one list. The script expects the group to be written first.
        if (i == 2) camera->setGroup(station);
        CameraBase::Reference reference;
        reference.location = vector3<double>(10.1 + i, 20.2, 30.3);
        reference.hasLocation = true;
        reference.locationAccuracy = vector3<double>(2, 2, 5);
        reference.hasLocationAccuracy = true;
        reference.rotation = vector3<double>(90, 0.5, -1);
        reference.hasRotation = true;
        // Present but switched off: the rotation must come back with its values and with this flag
        // still false.
        reference.rotationEnabled = false;
        camera->setReference(reference);
        camera->setMetaValue("File/Note", "n" + std::to_string(i));
    }
    auto slaveCamera = chunk->addCamera(nullptr);
    slaveCamera->setSensor(slave);
    // The slave camera gets a master and no transform of its own. The script checks that its
    // element is marked disabled and has no transform inside.
    slaveCamera->setMaster(chunk->cameras(0).front());
    slaveCamera->setEnabled(false);
    slaveCamera->setComponent(component);
    auto satCamera = chunk->addCamera(nullptr);
    satCamera->setSensor(satellite);
    // A calibration on the camera itself, apart from the one on its sensor, so the reopening test
    // can check that cameras keep their own.
    satCamera->setCalibration(rpcCalibration());

    auto a = chunk->addMarker(nullptr);
    a->setLabel("target 1");
    MarkerBase::Reference markerReference;
    markerReference.location = vector3<double>(1, 2, 3);
    markerReference.hasLocation = true;
    markerReference.accuracy = vector3<double>(0.01, 0.01, 0.01);
    markerReference.hasAccuracy = true;
    a->setReference(markerReference);
    auto b = chunk->addMarker(nullptr);
    b->setLabel("target 2");
    auto bar = chunk->addScalebar(a, b);
    ScalebarBase::Reference barReference;
    barReference.distance = 1.25;
    barReference.distancePresent = true;
    bar->setReference(barReference);

    Transform transform;
    // A quarter turn about z. With a translation that runs from 4e6 down to 1e-3, the three parts
    // of the transform are far apart in size and a loss of digits in one of them would show.
    transform.setRotation(matrix3x3<double>{0, -1, 0, 1, 0, 0, 0, 0, 1});
    transform.setTranslation(vector3<double>(4e6, 5e5, 1e-3));
    transform.setScale(0.123456789);
    chunk->setTransform(transform);
    oriented_bbox3<double> region;
    region.center = vector3<double>(0.5, -0.25, 2);
    region.size = vector3<double>(10, 20, 5);
    chunk->setRegion(region);
    chunk->setCrs(CoordinateSystem("EPSG::4326"), CoordinateSystem());

    // An explicit key and an unsorted keyframe list: the test wants key 3 back and the order 5, 2,
    // 9, so neither renumbering nor sorting would pass.
    auto track = chunk->addCameraTrackWithKey(3, nullptr);
    track->setLabel("flight");
    track->setKeyframes({5, 2, 9});

    auto frame = chunk->frameAt(0);
    const auto frameCameras = frame->cameras(0);
    for (std::size_t i = 0; i < frameCameras.size(); ++i)
        frameCameras[i]->setPhoto(std::make_shared<Photo>(dir.file("photos/IMG_" + std::to_string(i) + ".JPG")));
    // Both coordinates are exact in a float, so equality can be used after reading. The six zeros
    // fill the fields between the position and the two flags.
    frame->marker(a->key())->setProjection(Marker::cameraKey(frameCameras[0]->key()),
                                           Marker::Projection{1500.5f, 2000.25f, 0, 0, 0, 0, 0, 0, true, true});
    auto tiePoints = std::make_shared<TiePoints>();
    tiePoints->setTracks(tie_fixture::tracks(2));
    frame->setTiePoints(tiePoints);
    // This save must come after everything above. It also gives the tie points the file path that
    // the reopening test asks for.
    document->save(silent);
    site.document = document;
    return site;
}

}  // namespace

TEST(DocXml, AlignedChunkSavesAndReopensIdentically) {
    TempDir dir;
    Site site = writeSite(dir);
    const auto saved = site.document->chunkList().front();
    const std::string tiePath = saved->frameAt(0)->tiePointsUnloaded()->path();
    ASSERT_FALSE(tiePath.empty());
    // Gives up the builder's lock before a second workspace opens the same project. The saved
    // chunk stays in memory and serves as the expected result.
    site.document->unlock();

    auto reopened = Workspace::create();
    ASSERT_TRUE(reopened->openProject(site.pointer));
    const auto chunks = reopened->chunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1]->label(), "second");
    const auto chunk = chunks[0];
    EXPECT_EQ(chunk->label(), "aligned");

    const auto sensors = chunk->sensorList(0);
    const auto savedSensors = saved->sensorList(0);
    ASSERT_EQ(sensors.size(), 3u);
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        // Sensors are matched by position, so their order has to survive too; the cameras further
        // down are looked up by key instead.
        const auto& before = savedSensors[i];
        const auto& after = sensors[i];
        SCOPED_TRACE(before->label());
        EXPECT_EQ(after->key(), before->key());
        EXPECT_EQ(after->label(), before->label());
        EXPECT_EQ(after->type(), before->type());
        EXPECT_EQ(after->width(), before->width());
        EXPECT_EQ(after->height(), before->height());
        EXPECT_EQ(after->fixedParams(), before->fixedParams());
        EXPECT_EQ(after->photoParams(), before->photoParams());
        EXPECT_EQ(after->hasUserCalibration(), before->hasUserCalibration());
        // Compared with plain equality, which holds only if the text carries enough digits to give
        // back the same doubles. The guard skips sensors that have no such calibration.
        if (before->hasUserCalibration()) { EXPECT_TRUE(after->userCalibration() == before->userCalibration()); }
        EXPECT_EQ(after->hasCalibration(), before->hasCalibration());
        if (before->hasCalibration()) { EXPECT_TRUE(after->storedCalibration() == before->storedCalibration()); }
        EXPECT_EQ(after->masterKey(), before->masterKey());
        EXPECT_EQ(after->layerIndex(), before->layerIndex());
        EXPECT_EQ(after->pixelWidth(), before->pixelWidth());
        EXPECT_EQ(after->focalLength(), before->focalLength());
        EXPECT_EQ(after->hasPlaneLocation(), before->hasPlaneLocation());
        EXPECT_EQ(after->planeLocation(), before->planeLocation());
        EXPECT_EQ(after->fixedLocation(), before->fixedLocation());
        EXPECT_EQ(after->fixedRotation(), before->fixedRotation());
    }

    const auto cameras = chunk->cameras(0);
    const auto savedCameras = saved->cameras(0);
    ASSERT_EQ(cameras.size(), savedCameras.size());
    // Cameras outside groups are read first, so the order may change; keys stay.
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const auto& before = savedCameras[i];
        const auto after = chunk->camera(before->key());
        ASSERT_TRUE(after);
        SCOPED_TRACE(i);
        EXPECT_EQ(after->key(), before->key());
        EXPECT_EQ(after->label(), before->label());
        EXPECT_EQ(after->enabled(), before->enabled());
        EXPECT_EQ(after->masterKey(), before->masterKey());
        EXPECT_EQ(after->sensor()->key(), before->sensor()->key());
        EXPECT_EQ(after->hasTransform(), before->hasTransform());
        const auto m0 = before->transform(), m1 = after->transform();
        // Near the z translation of about 1234.57, neighbouring doubles are roughly 2.3e-13 apart,
        // so this tolerance allows about four steps there and no visible rounding.
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(m1[k], m0[k], 1e-12) << k;
        EXPECT_TRUE(after->reference() == before->reference());
        EXPECT_EQ(after->meta().value("File/Note"), before->meta().value("File/Note"));
        // -1 stands for "no group", so two cameras outside groups compare equal and a lost group
        // shows up as a different number. The component check works the same way.
        EXPECT_EQ(after->group() ? after->group()->key() : -1, before->group() ? before->group()->key() : -1);
        EXPECT_EQ(after->component() ? after->component()->key() : -1,
                  before->component() ? before->component()->key() : -1);
        EXPECT_EQ(after->hasCalibration(), before->hasCalibration());
        if (before->hasCalibration()) { EXPECT_TRUE(after->ownCalibration() == before->ownCalibration()); }
    }
    ASSERT_EQ(chunk->components(0).size(), 1u);
    EXPECT_TRUE(chunk->components(0)[0]->partition() == saved->components(0)[0]->partition());
    ASSERT_EQ(chunk->cameraGroups(0).size(), 1u);
    EXPECT_EQ(chunk->cameraGroups(0).front()->type(), CameraGroup::Station);
    EXPECT_EQ(chunk->cameraGroups(0).front()->label(), "Tripod");

    EXPECT_TRUE(chunk->transform() == saved->transform());
    EXPECT_EQ(chunk->region().center, saved->region().center);
    EXPECT_EQ(chunk->region().size, saved->region().size);
    // The comparison returns 0 for systems it finds equal.
    EXPECT_EQ(CoordinateSystem::compare(chunk->crs(), saved->crs()), 0);

    ASSERT_EQ(chunk->markers(0).size(), 2u);
    EXPECT_EQ(chunk->markers(0)[0]->label(), "target 1");
    EXPECT_EQ(chunk->markers(0)[0]->reference().location, vector3<double>(1, 2, 3));
    ASSERT_EQ(chunk->scalebars(0).size(), 1u);
    EXPECT_EQ(chunk->scalebars(0)[0]->reference().distance, 1.25);

    ASSERT_EQ(chunk->cameraTracks().size(), 1u);
    EXPECT_EQ(chunk->cameraTracks()[0]->key(), 3);
    EXPECT_EQ(chunk->cameraTracks()[0]->label(), "flight");
    EXPECT_EQ(chunk->cameraTracks()[0]->keyframes(), (KeyList{5, 2, 9}));

    const auto frame = chunk->frameAt(0);
    ASSERT_TRUE(frame->tiePointsUnloaded());
    // The reopened frame must refer to the same file as before; the points themselves are not
    // compared here.
    EXPECT_EQ(frame->tiePointsUnloaded()->path(), tiePath);
    const auto frameCameras = frame->cameras(0);
    ASSERT_FALSE(frameCameras.empty());
    ASSERT_TRUE(frameCameras[0]->photo());
    EXPECT_EQ(frameCameras[0]->photo()->path(), dir.file("photos/IMG_0.JPG"));
    const auto projection = frame->marker(chunk->markers(0)[0]->key())->projection(frameCameras[0]->key());
    EXPECT_EQ(projection.x, 1500.5f);
    EXPECT_TRUE(projection.pinned);
}

// The written containers as another reader sees them: one deflated doc.xml each, versions, attribute order,
// number texts that read back exactly.
TEST(DocXml, ContainersReadByPythonZipfileAndElementTree) {
    TempDir dir;
    Site site = writeSite(dir);
    site.document->unlock();
    // In the script, compression type 8 is deflate, and testzip returns None when it finds no
    // damaged member. Number texts are parsed and printed again with 17 significant digits, enough
    // to identify a double, and must match letter by letter: p1, set to 1e-5, has to read
    // 1.0000000000000001e-05. Marker positions are floats and need 9 digits. The checks on
    // attribute and element lists fix the order of writing, not just the presence of the names.
    const std::string script = R"PY(
import sys, zipfile, xml.etree.ElementTree as ET
root = sys.argv[1]
for name in ['project.zip', '0/chunk.zip', '0/0/frame.zip', '1/chunk.zip']:
    z = zipfile.ZipFile(root + '/' + name)
    assert z.namelist() == ['doc.xml'], (name, z.namelist())
    assert z.infolist()[0].compress_type == 8, name
    assert z.testzip() is None
doc = ET.fromstring(zipfile.ZipFile(root + '/project.zip').read('doc.xml'))
assert doc.tag == 'document' and doc.get('version') == '1.2.0', doc.attrib
assert [c.get('path') for c in doc.find('chunks')] == ['0/chunk.zip', '1/chunk.zip']
chunk = ET.fromstring(zipfile.ZipFile(root + '/0/chunk.zip').read('doc.xml'))
assert chunk.get('version') == '1.4.0', chunk.get('version')
assert list(chunk.attrib)[:2] == ['label', 'enabled']
order = [c.tag for c in chunk]
assert order[:5] == ['sensors', 'components', 'cameras', 'markers', 'scalebars'], order
assert order.index('frames') < order.index('transform') < order.index('reference') < order.index('region')
cams = chunk.find('cameras')
assert [c.tag for c in cams][0] == 'group'
for cam in chunk.iter('camera'):
    keys = [k for k in cam.attrib if k in ('id', 'sensor_id', 'component_id', 'master_id')]
    assert keys == [k for k in ['id', 'sensor_id', 'component_id', 'master_id'] if k in cam.attrib], keys
    assert list(cam.attrib)[0] == 'id'
slave = [c for c in chunk.iter('camera') if c.get('master_id') is not None]
assert len(slave) == 1 and slave[0].get('enabled') == 'false' and slave[0].find('transform') is None
def check(text):
    for word in text.split():
        assert word == '%.17g' % float(word), word
for cam in chunk.iter('camera'):
    t = cam.find('transform')
    if t is not None:
        assert len(t.text.split()) == 16
        check(t.text)
for tag in ('f', 'cx', 'cy', 'k1', 'p1', 'p2'):
    for e in chunk.iter(tag):
        check(e.text)
for e in chunk.iter('reference'):
    for k, v in e.attrib.items():
        if k not in ('enabled', 'rotation_enabled'):
            check(v)
sensor = chunk.find('sensors')[0]
assert sensor.find("property[@name='fixed']").get('value') == 'true'
assert [c.get('class') for c in sensor.findall('calibration')] == ['initial', 'adjusted']
rpc = [s for s in chunk.find('sensors') if s.get('type') == 'rpc'][0]
assert rpc.find('fixed_calibration_params').text.split()[0] == 'f'
assert len(rpc.find('calibration/line_num_coeff').text.split()) == 20
frame = ET.fromstring(zipfile.ZipFile(root + '/0/0/frame.zip').read('doc.xml'))
assert frame.tag == 'frame' and frame.get('version') == '1.4.0'
assert frame.find('cameras/camera/photo').get('path').endswith('photos/IMG_0.JPG')
loc = frame.find('markers/marker/location')
assert list(loc.attrib) == ['camera_id', 'pinned', 'x', 'y'], loc.attrib
for v in (loc.get('x'), loc.get('y')):
    assert v == '%.9g' % float(v)
assert frame.find('point_cloud') is not None, ET.tostring(frame)[:3000]
assert 'point_cloud' in frame.find('point_cloud').get('path'), frame.find('point_cloud').attrib
print('ok')
)PY";
    // The script prints ok as its last step, so this exact output means that it got past all its
    // asserts.
    EXPECT_EQ(python(script, dir.file("site.files")), "ok\n");
    // A third reader: unzip only tests the archive here, and reports damage through its exit code.
    const auto unzip = runCommand("unzip -tq " + dir.file("site.files/0/chunk.zip"));
    EXPECT_EQ(unzip.exit_code, 0) << unzip.output;
}

// Reading into a chunk that holds objects the document does not list removes them, with the links to them.
TEST(DocXml, ReadingReconcilesAnExistingChunk) {
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    auto keep = chunk->addSensorWithKey(0, nullptr);
    auto drop = chunk->addSensorWithKey(4, nullptr);
    auto camera = chunk->addCameraWithKey(0, nullptr);
    // The camera starts out linked to sensor 4, which the document below does not list, so the
    // read has to deal with a link to something it removes.
    camera->setSensor(drop);
    chunk->addCameraWithKey(7, nullptr);
    auto a = chunk->addMarker(nullptr);
    auto b = chunk->addMarker(nullptr);
    chunk->addScalebar(a, b);
    // Of the objects above, the document names only sensor 0, camera 0 and marker 0. It has no
    // scalebars element, and its camera names no sensor.
    const auto root = parseXml(
        "<chunk label=\"kept\"><sensors next_id=\"5\"><sensor id=\"0\" label=\"s0\"/></sensors>"
        "<cameras next_id=\"8\"><camera id=\"0\" label=\"c0\"/></cameras>"
        "<markers next_id=\"2\"><marker id=\"0\" label=\"m0\"/></markers></chunk>");
    ProjectDump dump;
    ASSERT_TRUE(doc_xml::readChunkContents(dump, *root, chunk, "", ""));
    EXPECT_EQ(chunk->label(), "kept");
    ASSERT_EQ(chunk->sensorList(0).size(), 1u);
    // This compares pointers: the sensor with a listed key must be the same object as before,
    // updated in place and not made anew. The same goes for the camera.
    EXPECT_EQ(chunk->sensorList(0)[0], keep);
    ASSERT_EQ(chunk->cameras(0).size(), 1u);
    EXPECT_EQ(chunk->cameras(0)[0], camera);
    // The camera itself stays, but its link to the removed sensor must be gone.
    EXPECT_FALSE(camera->sensor());
    EXPECT_EQ(chunk->markers(0).size(), 1u);
    // The bar goes along with the marker at one of its ends.
    EXPECT_TRUE(chunk->scalebars(0).empty());
}

// Asset entries with their groups, colours, blocks and flags, written and read back in memory.
TEST(DocXml, AssetListsKeepGroupsColoursAndBlocks) {
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    auto group = chunk->addAssetGroupWithKey(object_type::PointCloud, 2, nullptr);
    group->setLabel("scans");
    auto cloud = chunk->addAssetWithKey(object_type::PointCloud, 5, nullptr);
    cloud->setLabel("dense");
    // The link is written as the group's key, so the entry is expected to carry group_id 2, and
    // reading has to find the group again from that number.
    cloud->setGroup(group);
    cloud->setEnabled(false);
    cloud->setColor(0x44332211u);
    cloud->setBlockIndex({3, 4});
    auto model = chunk->addAssetWithKey(object_type::MeshModel, 0, nullptr);
    model->resetTransform();
    ProjectDump dump;
    DocNode root("chunk");
    ASSERT_TRUE(doc_xml::writeChunkContents(dump, root, chunk, ""));
    // The element names differ from the type names in the code: point clouds are listed as
    // dense_clouds and mesh models as models.
    const DocNode* list = root.findChild("dense_clouds");
    ASSERT_TRUE(list);
    const DocNode* entry = list->findChild("dense_cloud");
    EXPECT_EQ(entry->attribute("group_id"), "2");
    EXPECT_EQ(entry->attribute("enabled"), "false");
    // The top byte stays in front and the other three are written in reverse: 0x44332211 splits
    // into 44, 33, 22, 11 and comes out as 44 11 22 33.
    EXPECT_EQ(entry->findChild("color")->text(), "#44112233");
    EXPECT_EQ(entry->findChild("block")->findChild("index")->text(), "3 4");
    // A transform that was reset is written as an element without text, and reading that must
    // leave the model without a transform, as the last check below confirms.
    EXPECT_TRUE(root.findChild("models")->findChild("model")->findChild("transform")->text().empty());

    auto other = Workspace::create()->addChunk();
    // The tree is turned into text and parsed, so the reader works from what a file would contain
    // and not from the writer's own nodes.
    const auto text = parseXml(writeXml(root));
    ProjectDump readDump;
    ASSERT_TRUE(doc_xml::readChunkContents(readDump, *text, other, "", ""));
    const auto back = other->assetBase(object_type::PointCloud, 5);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->label(), "dense");
    EXPECT_FALSE(back->enabled());
    ASSERT_TRUE(back->group());
    EXPECT_EQ(back->group()->label(), "scans");
    EXPECT_EQ(back->color(), 0x44332211u);
    EXPECT_EQ(back->blockIndex(), (std::vector<std::int32_t>{3, 4}));
    EXPECT_FALSE(other->assetBase(object_type::MeshModel, 0)->hasTransform());
}

// Written for 1.3.0, a rig is one sensor and one camera with planes inside, calibrations in the "fx" form;
// reading that document builds the rig again.
TEST(DocXml, OlderTargetWritesRigsAsPlanes) {
    auto chunk = Workspace::create()->addChunk();
    auto master = chunk->addSensor(nullptr);
    master->setLabel("rig");
    master->setSize(4000, 3000);
    Calibration calibration(1, 4000, 3000);
    calibration.f = 1000;
    // A value other than 0 matters here: in the "fx" form b1 has no place of its own and is added
    // to f.
    calibration.b1 = 5;
    master->setCalibration(calibration);
    auto slave = chunk->addSensor(nullptr);
    // No layer index is set for this slave; the check after reading compares with whatever value
    // the sensor has.
    slave->setMaster(master);
    slave->setLabel("rig");
    auto camera = chunk->addCamera(nullptr);
    camera->setSensor(master);
    camera->setLabel("shot");
    camera->setTransform(pose(0.5, 1, 2, 3));
    auto second = chunk->addCamera(nullptr);
    second->setSensor(slave);
    second->setMaster(camera);
    ProjectDump dump;
    dump.setTargetVersion(doc_xml::version(1, 3, 0));
    DocNode root("chunk");
    ASSERT_TRUE(doc_xml::writeChunkContents(dump, root, chunk, ""));
    const DocNode* sensors = root.findChild("sensors");
    ASSERT_EQ(sensors->findChildren("sensor").size(), 1u);
    const auto planes = sensors->findChild("sensor")->findChildren("plane");
    ASSERT_EQ(planes.size(), 2u);
    // In this form the planes inside one sensor express the rig, so no link to a master is
    // written.
    EXPECT_FALSE(sensors->findChild("sensor")->hasAttribute("master_id"));
    const DocNode* adjusted = planes[0]->findChild("calibration");
    ASSERT_TRUE(adjusted);
    // fx is f + b1, here 1000 + 5. Reading has to split the sum again, which the check for b1 = 5
    // below confirms.
    EXPECT_EQ(adjusted->findChild("fx")->text(), "1005");
    const auto cameras = root.findChild("cameras")->findChildren("camera");
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0]->findChildren("plane").size(), 2u);

    auto other = Workspace::create()->addChunk();
    ProjectDump readDump;
    // The reading side gets the same version as the writing side, so that the document is taken as
    // one of the older form.
    readDump.setTargetVersion(doc_xml::version(1, 3, 0));
    ASSERT_TRUE(doc_xml::readChunkContents(readDump, *parseXml(writeXml(root)), other, "", ""));
    // One sensor element with two planes has to turn into two sensors again, and likewise for the
    // cameras.
    ASSERT_EQ(other->sensorList(0).size(), 2u);
    // The slave had no sensor element of its own in the document, yet it must be found under its
    // old key. The second camera is looked up in the same way below, with its links to the master
    // camera and the slave sensor.
    const auto readSlave = other->sensor(slave->key());
    ASSERT_TRUE(readSlave);
    EXPECT_EQ(readSlave->masterKey(), master->key());
    EXPECT_EQ(readSlave->layerIndex(), slave->layerIndex());
    EXPECT_EQ(other->sensor(master->key())->storedCalibration().b1, 5);
    ASSERT_EQ(other->cameras(0).size(), 2u);
    EXPECT_EQ(other->camera(second->key())->masterKey(), camera->key());
    EXPECT_EQ(other->camera(second->key())->sensor()->key(), slave->key());
}
