#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_system.h"
#include "core/path_names.h"
#include "core/zip_writer.h"
#include "camera/rolling_shutter.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/transform.h"
#include "document/frame.h"
#include "document/images.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/masks.h"
#include "document/mesh_model.h"
#include "document/texture.h"
#include "document/photo.h"
#include "document/project_archive.h"
#include "document/project_archive_elements.h"
#include "document/project_io.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/thumbnails.h"
#include "document/workspace.h"
#include "document/document_fixture.h"
#include "support/test_support.h"
#include "archive_helpers.h"

namespace {

using testing_support::TempDir;
using archive_helpers::load;
using archive_helpers::python;
using archive_helpers::save;

std::string bytesOf(const shared_buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

typed_image<std::uint8_t> pattern(int seed) {
    typed_image<std::uint8_t> image(13, 7, 1);
    for (std::uint64_t y = 0; y < image.height; ++y)
        for (std::uint64_t x = 0; x < image.width; ++x) image.at(x, y, 0) = std::uint8_t((x * 17 + y * 31 + seed) % 256);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    return image;
}

// The shared fixture plus what an archive carries beyond keys and labels: camera groups, a marker group
// without members, poses, photos, stored images, masks and thumbnails.
std::shared_ptr<Workspace> makeDocument(const std::string& photoFolder) {
    auto document = Workspace::create();
    document_fixture::fill(document);
    const auto chunk = document->chunkAt(0);
    const auto group = chunk->addCameraGroup(nullptr);
    group->setLabel("flight 2");
    group->setType(CameraGroup::Station);
    // Grouped cameras come after the ungrouped ones in the archive, so the order survives only when they
    // are last in the chunk too.
    chunk->cameraAt(3)->setGroup(group);
    chunk->addMarkerGroup(nullptr)->setLabel("empty group");
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose.m[3] = 10.5;
    pose.m[7] = -3.25;
    chunk->cameraAt(0)->setTransform(pose);
    chunk->sensorAt(0)->setRollingShutterEnabled(true);
    chunk->cameraAt(0)->setRollingShutter(RollingShutter(vector3<double>{0.001, -0.002, 0.0005}, vector3<double>{0.1, 0, -0.05}));
    Transform transform;
    transform.setTranslation(vector3<double>{100.5, -20, 3});
    transform.setScale(2.5);
    matrix3x3<double> rotation = matrix3x3<double>::identity();
    rotation.m[0] = 0, rotation.m[1] = -1, rotation.m[3] = 1, rotation.m[4] = 0;
    transform.setRotation(rotation);
    transform.scaleLocked = true;
    chunk->setTransform(transform);
    oriented_bbox3<double> region;
    region.center = vector3<double>{1, 2, 3};
    region.size = vector3<double>{10, 20, 5};
    chunk->setRegion(region);
    chunk->setCrs(CoordinateSystem(4326), CoordinateSystem());
    Transform part;
    part.setTranslation(vector3<double>{7, 8, 9});
    chunk->components()[0]->setTransform(part);
    const auto sensor = chunk->sensorAt(0);
    sensor->setSize(4000, 3000);
    Calibration calibration(1, 4000, 3000);
    calibration.f = 3500.25;
    calibration.k1 = -0.125;
    sensor->setCalibration(calibration);
    auto keyframe = chunk->addCamera();
    keyframe->setLabel("key");
    keyframe->setType(1);
    keyframe->setGroup(group);
    MarkerBase::Reference reference;
    reference.location = vector3<double>{1, 2, 3};
    reference.hasLocation = true;
    reference.accuracy = vector3<double>{0.5, 0.5, 1};
    reference.hasAccuracy = true;
    chunk->markers()[0]->setReference(reference);

    const auto frame = chunk->frameAt(0);
    auto images = std::make_shared<Images>();
    images->setImage(chunk->cameraAt(0)->key(), encodeMask(pattern(1)));
    frame->setImages(images);
    auto masks = std::make_shared<Masks>();
    masks->setMask(chunk->cameraAt(2)->key(), encodeMask(pattern(3)));
    frame->setMasks(masks);
    auto thumbnails = std::make_shared<Thumbnails>();
    thumbnails->setThumbnail(chunk->cameraAt(0)->key(), encodeMask(pattern(7)));
    frame->setThumbnails(thumbnails);
    for (const auto& camera : frame->cameras())
        camera->setPhoto(std::make_shared<Photo>(photoFolder + "/photos/" + camera->cameraBase()->label() + ".jpg"));

    // Thumbnails in the second chunk too: names count across the whole archive.
    const auto second = document->chunkAt(1);
    auto secondThumbs = std::make_shared<Thumbnails>();
    secondThumbs->setThumbnail(second->cameraAt(0)->key(), encodeMask(pattern(8)));
    second->frameAt(0)->setThumbnails(secondThumbs);
    return document;
}

std::string fullDump(const std::shared_ptr<Workspace>& document) {
    std::ostringstream out;
    out << document_fixture::dump(document);
    for (const auto& chunk : document->chunks()) {
        out << "chunk " << chunk->key() << " enabled " << chunk->enabled() << " transform";
        for (double v : chunk->transform().matrix().m) out << " " << v;
        out << " crs " << chunk->crs().title();
        out << " locked " << chunk->transform().scaleLocked << " region " << chunk->region().center[1] << " "
            << chunk->region().size[1] << "\n";
        for (const auto& component : chunk->components())
            out << " component " << component->key() << " t " << component->transform().translation()[2] << "\n";
        for (const auto& group : chunk->cameraGroups()) out << " group " << group->key() << " " << group->label() << " " << group->type() << "\n";
        for (const auto& group : chunk->markerGroups()) out << " marker group " << group->key() << " " << group->label() << "\n";
        for (const auto& camera : chunk->cameras()) {
            out << " camera " << camera->key() << " type " << camera->type() << " group "
                << (camera->group() ? camera->group()->key() : -1) << " master " << camera->masterKey();
            if (camera->hasOwnTransform())
                for (double v : camera->ownTransform().m) out << " " << v;
            if (camera->hasRollingShutter())
                out << " shutter " << camera->rollingShutter().translation[0] << " " << camera->rollingShutter().rotation.m[1];
            out << "\n";
        }
        for (const auto& sensor : chunk->sensorList()) {
            out << " sensor " << sensor->key() << " " << sensor->width() << "x" << sensor->height();
            if (sensor->hasCalibration()) out << " f " << sensor->storedCalibration().f << " k1 " << sensor->storedCalibration().k1;
            out << "\n";
        }
        for (const auto& marker : chunk->markers()) {
            const auto r = marker->reference();
            out << " marker " << marker->key() << " ref " << r.hasLocation << " " << r.location[0] << " " << r.location[2]
                << " acc " << r.hasAccuracy << " " << r.accuracy[0] << " " << r.accuracy[2] << "\n";
        }
        for (const auto& frame : chunk->frames())
            for (const auto& camera : frame->cameras()) {
                out << " frame " << frame->key() << " camera " << camera->key();
                if (camera->photo()) out << " photo " << camera->photo()->path();
                if (frame->images() && frame->images()->hasImage(camera->key()))
                    out << " image " << frame->images()->image(camera->key()).size();
                if (frame->masks() && frame->masks()->hasMask(camera->key()))
                    out << " mask " << frame->masks()->mask(camera->key()).size();
                if (frame->thumbnails() && frame->thumbnails()->hasThumbnail(camera->key()))
                    out << " thumb " << std::hash<std::string>()(bytesOf(frame->thumbnails()->thumbnail(camera->key())));
                out << "\n";
            }
    }
    return out.str();
}

TEST(ProjectArchive, VersionTextsAndGates) {
    ProjectArchiveWriter writer;
    EXPECT_FALSE(writer.setVersion("2.2"));
    EXPECT_FALSE(writer.setVersion("2.2.0.0"));
    EXPECT_FALSE(writer.setVersion(""));
    EXPECT_FALSE(writer.setVersion("3.0.0"));
    EXPECT_EQ(formatVersion(writer.version(), 3), "2.2.0");
    EXPECT_TRUE(writer.setVersion("1.3.0"));
    EXPECT_TRUE(writer.versionBefore(VersionNumber{1, 4, 0, -1}));
    EXPECT_FALSE(writer.versionBefore(VersionNumber{1, 3, 0, -1}));
    EXPECT_EQ(supportedSaveVersions().size(), 15u);
    EXPECT_EQ(entryExtension("mask0.contour"), ".contour");
    EXPECT_EQ(entryExtension("a.b/thumb1.jpg"), ".jpg");
    EXPECT_THROW(entryExtension("noextension"), std::runtime_error);
}

// Every writable version: doc.xml first and deflated, the root version, and the elements each version
// gates, as an independent reader sees them.
TEST(ProjectArchive, EveryVersionIsReadByZipfileAndElementTree) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    std::string list;
    for (const std::string& version : supportedSaveVersions()) {
        const std::string path = dir.file("v" + version + ".qlz");
        ASSERT_TRUE(save(document, path, version)) << version;
        list += "'" + path + "',";
    }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "for path in [" + list + "]:\n"
        "    z = zipfile.ZipFile(path)\n"
        "    assert z.testzip() is None\n"
        "    first = z.infolist()[0]\n"
        "    assert first.filename == 'doc.xml' and first.compress_type == zipfile.ZIP_DEFLATED, path\n"
        "    root = ET.fromstring(z.read('doc.xml'))\n"
        "    v = root.get('version')\n"
        "    t = tuple(int(p) for p in v.split('.'))\n"
        "    assert path.endswith('v' + v + '.qlz'), (path, v)\n"
        "    assert (root.find('chunks') is not None) == (t >= (1, 1, 0)), v\n"
        "    chunks = root.findall('chunks/chunk') if t >= (1, 1, 0) else root.findall('chunk')\n"
        "    assert len(chunks) == 2, v\n"
        "    c = chunks[0]\n"
        "    assert (c.find('sensors') is not None) == (t >= (0, 9, 1)), v\n"
        "    assert (c.find('components') is not None) == (t >= (1, 7, 0)), v\n"
        "    assert (c.find('cameras') is not None) == (t > (0, 8, 5)), v\n"
        "    assert (c.find('photo_set') is not None) == (t == (0, 8, 5)), v\n"
        "    assert (c.find('ground_control') is not None) == (t < (1, 1, 0)), v\n"
        "    assert (c.find('frames') is not None) == (t >= (1, 1, 0)), v\n"
        "    if t == (1, 3, 0):\n"
        "        sensors = c.findall('sensors/sensor')\n"
        "        assert len(sensors) == 1 and len(sensors[0].findall('plane')) == 2, v\n"
        "        assert not any(s.get('master_id') for s in c.iter('sensor')), v\n"
        "    if t >= (1, 4, 0):\n"
        "        assert [s.get('master_id') for s in c.findall('sensors/sensor')] == [None, '0'], v\n"
        "    keyframes = [x for x in c.iter('camera') if x.get('type') == 'keyframe']\n"
        "    assert bool(keyframes) == (t >= (1, 5, 0)), v\n"
        "    if t >= (1, 3, 0):\n"
        "        assert [g.get('label') for g in c.findall('markers/group')] == ['empty group'], v\n"
        "    masks = c.findall('frames/frame/masks')\n"
        "    assert bool(masks) == (t >= (2, 2, 0)), v\n"
        "    names = z.namelist()\n"
        "    assert len(names) == len(set(names))\n"
        "    if t >= (1, 1, 0):\n"
        "        assert 'thumb0.png' in names and 'thumb1.png' in names, (v, names)\n"
        "        for info in z.infolist()[1:]:\n"
        "            assert info.compress_type == zipfile.ZIP_STORED, (v, info.filename)\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

TEST(ProjectArchive, CurrentVersionReloadsEqualWithStoredMembersUnchanged) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    const std::string path = dir.file("project.qlz");
    ASSERT_TRUE(save(document, path, ""));
    const auto reopened = load(path);
    EXPECT_EQ(fullDump(reopened), fullDump(document));
    EXPECT_EQ(reopened->chunkAt(0)->frameAt(0)->camera(0)->photo()->path(), dir.path() + "/photos/IMG_10.jpg");
    EXPECT_TRUE(reopened->chunkAt(0)->cameraAt(0)->hasRollingShutter());
    EXPECT_FALSE(CoordinateSystem(4326).title().empty());
    EXPECT_EQ(reopened->chunkAt(0)->crs().title(), CoordinateSystem(4326).title());

    // The members are the document's bytes, unchanged; the photo path is relative to the archive.
    const auto chunk = document->chunkAt(0);
    const std::string image = bytesOf(chunk->frameAt(0)->images()->image(chunk->cameraAt(0)->key()));
    const std::string mask = bytesOf(chunk->frameAt(0)->masks()->mask(chunk->cameraAt(2)->key()));
    testing_support::writeFileBytes(dir.file("image.bin"), image);
    testing_support::writeFileBytes(dir.file("mask.bin"), mask);
    ASSERT_TRUE(testing_support::haveTool("unzip"));
    const auto unzipped = testing_support::runCommand("unzip -p " + path + " image0.png | cmp - " + dir.file("image.bin") +
                                                      " && unzip -p " + path + " mask0.png | cmp - " +
                                                      dir.file("mask.bin") + " && unzip -tq " + path);
    EXPECT_EQ(unzipped.exit_code, 0) << unzipped.output;
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "root = ET.fromstring(zipfile.ZipFile('" + path + "').read('doc.xml'))\n"
        "print(sorted(p.get('path') for p in root.iter('photo'))[0])\n");
    EXPECT_NE(out.find("photos/IMG_10.jpg"), std::string::npos) << out;
    EXPECT_EQ(out.find(dir.path()), std::string::npos) << out;
}

TEST(ProjectArchive, LevelZeroStoresEveryMember) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    const std::string path = dir.file("stored.qlz");
    ASSERT_TRUE(save(document, path, "", 0));
    const std::string out = python(
        "import zipfile\n"
        "z = zipfile.ZipFile('" + path + "')\n"
        "assert z.testzip() is None\n"
        "print(set(i.compress_type for i in z.infolist()))\n");
    EXPECT_NE(out.find("{0}"), std::string::npos) << out;
    EXPECT_EQ(fullDump(load(path)), fullDump(document));
}

// An older version keeps every object by position; a reader of 1.1.0 and later keeps the keys.
TEST(ProjectArchive, KeysSurviveFromOneOneOnAndArePositionsBefore) {
    TempDir dir;
    auto document = Workspace::create();
    auto chunk = document->addChunk();
    chunk->addSensorWithKey(7, nullptr)->setLabel("s7");
    auto camera = chunk->addCameraWithKey(12, nullptr);
    camera->setLabel("c12");
    camera->setSensor(chunk->sensor(7));
    ASSERT_TRUE(save(document, dir.file("new.qlz"), "1.1.0"));
    ASSERT_TRUE(save(document, dir.file("old.qlz"), "0.9.1"));
    const auto fresh = load(dir.file("new.qlz"))->chunkAt(0);
    ASSERT_TRUE(fresh->camera(12));
    EXPECT_EQ(fresh->camera(12)->sensor()->key(), 7);
    const auto old = load(dir.file("old.qlz"))->chunkAt(0);
    ASSERT_TRUE(old->camera(0));
    EXPECT_EQ(old->camera(0)->label(), "c12");
    EXPECT_EQ(old->camera(0)->sensor()->label(), "s7");
}

std::string writeArchive(const std::string& path, const std::string& xml,
                         const std::vector<std::pair<std::string, std::string>>& members = {}) {
    ZipWriter zip;
    zip.open(path);
    if (!xml.empty()) zip.addFile("doc.xml", xml);
    for (const auto& [name, data] : members) zip.addFile(name, data);
    zip.close();
    return path;
}

// Bad archives give clear errors, write nothing outside and leave the caller's document as it was.
TEST(ProjectArchive, BadArchivesLeaveTheDocumentAsItWas) {
    TempDir dir;
    // A name beside the temporary folder that nothing else on the machine uses.
    const std::string escape = dir.path().substr(dir.path().rfind('/') + 1) + "-escaped";
    const std::string head = "<document version=\"2.2.0\"><chunks><chunk id=\"0\" label=\"x\">";
    const std::string frameCamera = "<sensors><sensor id=\"0\" label=\"s\"/></sensors>"
                                    "<cameras><camera id=\"0\" sensor_id=\"0\"/></cameras><frames><frame id=\"0\"><cameras>"
                                    "<camera camera_id=\"0\"><thumbnail path=\"";
    const std::string tail = "\"/></camera></cameras></frame></frames></chunk></chunks></document>";
    struct Case {
        std::string name;
        std::string xml;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"parent", head + frameCamera + "../" + escape + tail, "../" + escape},
        {"absolute", head + frameCamera + "/etc/x" + tail, "/etc/x"},
        {"nested", head + frameCamera + "a/../../" + escape + tail, "a/../../" + escape},
        {"no doc", "", "doc.xml"},
        {"dangling sensor",
         head + "<cameras><camera id=\"0\" sensor_id=\"5\"/></cameras></chunk></chunks></document>",
         "Invalid camera.sensor_id: 5"},
        {"newer", "<document version=\"2.3.3\"/>", "Unsupported project version"},
        {"root", "<project/>", "Invalid project file"},
    };
    for (const auto& c : cases) {
        const std::string path = writeArchive(dir.file(c.name + ".qlz"), c.xml, {{escape, "outside"}});
        auto document = Workspace::create();
        document->addChunk()->setLabel("kept");
        try {
            ProjectArchiveReader(document).read(path, ProgressCallback());
            ADD_FAILURE() << c.name;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
        ASSERT_EQ(document->chunkCount(), 1u) << c.name;
        EXPECT_EQ(document->chunkAt(0)->label(), "kept") << c.name;
    }
    EXPECT_FALSE(testing_support::pathExists(dir.path() + "/../" + escape));
}

TEST(ProjectArchive, MissingMembersLeaveProductsWithoutData) {
    TempDir dir;
    const std::string xml =
        "<document version=\"2.2.0\"><chunks next_id=\"4\" active_id=\"3\"><chunk id=\"3\" label=\"only\">"
        "<cameras><camera id=\"0\"/></cameras><frames><frame id=\"0\"><cameras><camera camera_id=\"0\">"
        "<thumbnail path=\"thumb0.jpg\"/><image path=\"image0.jpg\"/></camera></cameras></frame></frames>"
        "</chunk></chunks></document>";
    const auto document = load(writeArchive(dir.file("sparse.qlz"), xml, {{"thumb0.jpg", "\xFF\xD8\xFF thumb"}}));
    ASSERT_EQ(document->chunkCount(), 1u);
    EXPECT_EQ(document->activeChunkKey(), 3);
    EXPECT_EQ(document->nextChunkKey(), 4u);
    const auto frame = document->chunkAt(0)->frameAt(0);
    ASSERT_TRUE(frame->thumbnails());
    EXPECT_TRUE(frame->thumbnails()->hasThumbnail(0));
    EXPECT_TRUE(!frame->images() || !frame->images()->hasImage(0));
}

// The front: format by extension, backslashes, the temporary file and binding to the new archive.
TEST(ProjectIo, FormatsByExtensionAndSaveThroughTemporaryFile) {
    EXPECT_EQ(projectFormatForLoad("a/B.QLX", true), ProjectFormat::ProjectFile);
    EXPECT_EQ(projectFormatForLoad("a.qlz", false), ProjectFormat::Archive);
    EXPECT_EQ(projectFormatForLoad("a.opz", false), ProjectFormat::CalibrationProject);
    EXPECT_EQ(projectFormatForLoad("a.zip", true), ProjectFormat::Archive);
    EXPECT_EQ(projectFormatForLoad("a.zip", false), ProjectFormat::ProjectFile);
    EXPECT_EQ(projectFormatForSave("noext", true), ProjectFormat::Archive);
    EXPECT_EQ(projectFormatForSave("x.zip", false), ProjectFormat::ProjectFile);
    EXPECT_EQ(normalizeProjectPath("C:\\data\\p.qlz"), "C:/data/p.qlz");

    TempDir dir;
    const auto document = makeDocument(dir.path());
    ProjectSaveOptions options;
    options.version = "9.9.9";  // not writable: the newest version, no error
    std::string target = dir.file("sub/folder/p.qlz");
    std::replace(target.begin(), target.end(), '/', '\\');
    EXPECT_EQ(saveProject(document, target, options, ProgressCallback()), ProjectFormat::Archive);
    EXPECT_EQ(document->path(), dir.file("sub/folder/p.qlz"));
    EXPECT_FALSE(testing_support::pathExists(dir.file("sub/folder/p.qlz.tmp")));

    auto reopened = Workspace::create();
    const auto result = loadProject(reopened, dir.file("sub/folder/p.qlz"), ProjectLoadOptions(), ProgressCallback());
    EXPECT_EQ(result.format, ProjectFormat::Archive);
    EXPECT_TRUE(result.needsCompletion);
    EXPECT_EQ(reopened->path(), dir.file("sub/folder/p.qlz"));
    EXPECT_FALSE(reopened->isModified(true));
    EXPECT_EQ(fullDump(reopened), fullDump(document));
}

}  // namespace

namespace {

// Outlines of a contour member are filled and inverted: inside masked (0), outside kept (255), as an
// independent drawing of the same outlines shows. Counts the member cannot hold are refused.
TEST(ProjectArchive, ContourMasksAreFilledAndInverted) {
    TempDir dir;
    const std::string contour = "2\n4\n3.0 2.0\n17.0 2.0\n17.0 9.0\n3.0 9.0\n4\n20.0 12.0\n31.0 12.0\n31.0 25.0\n20.0 25.0\n";
    const auto xml = [](const std::string& mask) {
        return "<document version=\"2.1.0\"><chunks><chunk id=\"0\"><sensors><sensor id=\"0\" label=\"s\">"
               "<resolution width=\"40\" height=\"30\"/></sensor></sensors><cameras><camera id=\"0\" sensor_id=\"0\"/>"
               "</cameras><frames><frame id=\"0\"><cameras><camera camera_id=\"0\"><mask path=\"" + mask +
               "\"/></camera></cameras></frame></frames></chunk></chunks></document>";
    };
    const auto document = load(writeArchive(dir.file("contour.qlz"), xml("mask0.contour"), {{"mask0.contour", contour}}));
    const auto frame = document->chunkAt(0)->frameAt(0);
    ASSERT_TRUE(frame->masks() && frame->masks()->hasMask(0));
    testing_support::writeFileBytes(dir.file("mask.png"), bytesOf(frame->masks()->mask(0)));
    testing_support::writeFileBytes(dir.file("mask.contour"), contour);
    const std::string out = python(
        "import numpy\n"
        "from PIL import Image, ImageDraw\n"
        "words = open('" + dir.file("mask.contour") + "').read().split()\n"
        "n = int(words[0]); pos = 1\n"
        "drawn = Image.new('L', (40, 30), 0)\n"
        "draw = ImageDraw.Draw(drawn)\n"
        "for i in range(n):\n"
        "    m = int(words[pos]); pos += 1\n"
        "    pts = [(float(words[pos + 2 * k]), float(words[pos + 2 * k + 1])) for k in range(m)]; pos += 2 * m\n"
        "    # Outlines run along pixel edges; Pillow fills the pixels its vertices touch, so draw on the\n"
        "    # pixel indices of the covered cells.\n"
        "    xs = [p[0] for p in pts]; ys = [p[1] for p in pts]\n"
        "    draw.polygon([(min(xs), min(ys)), (max(xs) - 1, min(ys)), (max(xs) - 1, max(ys) - 1), (min(xs), max(ys) - 1)], fill=255)\n"
        "expected = 255 - numpy.asarray(drawn)\n"
        "actual = numpy.asarray(Image.open('" + dir.file("mask.png") + "'))\n"
        "assert actual.shape == (30, 40), actual.shape\n"
        "assert (actual == expected).all(), numpy.argwhere(actual != expected)[:5]\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;

    struct Bad {
        std::string text;
        std::string message;
    };
    for (const Bad& bad : std::vector<Bad>{{"999999999\n1\n", "Invalid contour file"},
                                           {"1\n100000\n1 2\n", "Invalid contour file"},
                                           {"1\n3\n1 2 3\n", "Invalid contour file"}}) {
        const std::string path = writeArchive(dir.file("bad.qlz"), xml("m.contour"), {{"m.contour", bad.text}});
        auto target = Workspace::create();
        try {
            ProjectArchiveReader(target).read(path, ProgressCallback());
            ADD_FAILURE() << bad.text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(bad.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(target->chunkCount(), 0u);
    }
    // A contour file that starts with 0 keeps every pixel.
    const auto empty = load(writeArchive(dir.file("empty.qlz"), xml("m.contour"), {{"m.contour", "0\n"}}));
    const auto image = decodeMask(empty->chunkAt(0)->frameAt(0)->masks()->mask(0));
    EXPECT_EQ(image.width, 40u);
    EXPECT_EQ(image.at(39, 29, 0), 255);
    EXPECT_EQ(image.at(0, 0, 0), 255);
}

std::shared_ptr<Workspace> labelled(const std::string& label) {
    auto document = Workspace::create();
    document->addChunk()->setLabel(label);
    return document;
}

std::string chunkLabelOf(const std::string& path) {
    return python("import zipfile, xml.etree.ElementTree as ET\n"
                  "z = zipfile.ZipFile('" + path + "')\n"
                  "assert z.testzip() is None\n"
                  "print('label=' + ET.fromstring(z.read('doc.xml')).find('chunks/chunk').get('label'))\n");
}

// A save killed at any point leaves the target as the old or the new archive, never a broken one; the
// next save leaves no temporary file behind.
TEST(ProjectIo, KilledSavesLeaveTheOldOrTheNewArchive) {
    TempDir dir;
    const std::string target = dir.file("p.qlz");
    struct Case {
        archive::SaveStage stage;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{archive::SaveStage::BeforeFirstMember, "label=old"},
                                           {archive::SaveStage::InsideMember, "label=old"},
                                           {archive::SaveStage::BeforeRename, "label=old"},
                                           {archive::SaveStage::AfterRename, "label=new"}}) {
        saveProjectArchive(labelled("old"), target, ProjectSaveOptions(), ProgressCallback());
        const auto fresh = labelled("new");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            archive::setSaveTestHook([&](archive::SaveStage stage) {
                if (stage == c.stage) ::kill(::getpid(), SIGKILL);
            });
            try {
                saveProjectArchive(fresh, target, ProjectSaveOptions(), ProgressCallback());
            } catch (...) {
            }
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << static_cast<int>(c.stage);
        EXPECT_NE(chunkLabelOf(target).find(c.expected), std::string::npos) << static_cast<int>(c.stage);
    }
    saveProjectArchive(labelled("again"), target, ProjectSaveOptions(), ProgressCallback());
    EXPECT_FALSE(testing_support::pathExists(target + ".tmp"));
    EXPECT_NE(chunkLabelOf(target).find("label=again"), std::string::npos);
}

}  // namespace

#include "document/calibration_project.h"
#include "document/chessboard.h"

namespace {

// A project of the lens calibration tool, made with zipfile: sensors from its groups, labels from the
// photos' common model, layer and focal length, calibrations with the corner-based principal point moved
// to the centre, poses and chessboard corners.
TEST(CalibrationProject, ZipfileProjectOpensAsOneChunk) {
    TempDir dir;
    const std::string path = dir.file("lens.opz");
    python(
        "import zipfile\n"
        "doc = '''<?xml version=\"1.0\"?>\n"
        "<document version=\"1.0.0\">\n"
        " <group>\n"
        "  <photo><location path=\"shots\\\\a.mpo\" layer=\"0\"/>\n"
        "   <meta name=\"model\" value=\"FinePix REAL 3D W3\"/><meta name=\"flength\" value=\"6.3\"/>\n"
        "   <meta name=\"width\" value=\"4000\"/><meta name=\"height\" value=\"3000\"/><meta name=\"iso\" value=\"0\"/>\n"
        "   <transform>1 0 0 5  0 1 0 6  0 0 1 7  0 0 0 1</transform>\n"
        "   <calibration type=\"frame\"><f>3000</f><cx>2010</cx><cy>1490</cy><k1>0.01</k1></calibration>\n"
        "   <corner obj_x=\"0\" obj_y=\"0\" img_x=\"10.5\" img_y=\"20.25\"/>\n"
        "   <corner obj_x=\"1\" obj_y=\"0\" img_x=\"30\" img_y=\"21\" valid=\"false\"/>\n"
        "   <corner img_x=\"3\" img_y=\"4\"/>\n"
        "  </photo>\n"
        "  <photo><location path=\"shots/b.mpo\" layer=\"0\"/>\n"
        "   <meta name=\"model\" value=\"FinePix REAL 3D W3\"/><meta name=\"flength\" value=\"6.3\"/>\n"
        "  </photo>\n"
        " </group>\n"
        " <group><photo><location path=\"/abs/c.jpg\"/><meta name=\"model\" value=\"X\"/></photo>\n"
        "  <photo><location path=\"d.jpg\"/><meta name=\"model\" value=\"Y\"/></photo></group>\n"
        " <group/>\n"
        "</document>'''\n"
        "with zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('doc.xml', doc)\n");
    auto document = Workspace::create();
    document->addChunk()->setLabel("replaced");
    const auto result = loadProject(document, path, ProjectLoadOptions(), ProgressCallback());
    EXPECT_EQ(result.format, ProjectFormat::CalibrationProject);
    EXPECT_TRUE(document->isReadOnly());
    ASSERT_EQ(document->chunkCount(), 1u);
    const auto chunk = document->chunkAt(0);
    const auto sensors = chunk->sensorList();
    ASSERT_EQ(sensors.size(), 3u);
    EXPECT_EQ(sensors[0]->label(), "FinePix REAL 3D W3 L (6.3 mm)");
    EXPECT_EQ(sensors[1]->label(), "unknown");
    EXPECT_EQ(sensors[2]->label(), "unknown");
    EXPECT_EQ(sensors[0]->width(), 4000u);
    const Calibration calibration = sensors[0]->storedCalibration();
    EXPECT_EQ(calibration.width, 4000u);
    EXPECT_DOUBLE_EQ(calibration.cx, 10);
    EXPECT_DOUBLE_EQ(calibration.cy, -10);
    EXPECT_DOUBLE_EQ(calibration.f, 3000);

    ASSERT_EQ(chunk->cameraCount(), 4u);
    const auto first = chunk->cameraAt(0);
    EXPECT_EQ(first->label(), "a.mpo");
    EXPECT_EQ(first->sensor(), sensors[0]);
    EXPECT_DOUBLE_EQ(first->transform().m[3], 5);
    EXPECT_DOUBLE_EQ(first->transform().m[11], 7);
    const auto frame = chunk->frameAt(0);
    EXPECT_EQ(frame->camera(first->key())->photo()->path(), dir.path() + "/shots/a.mpo");
    EXPECT_EQ(frame->camera(chunk->cameraAt(2)->key())->photo()->path(), "/abs/c.jpg");
    EXPECT_FALSE(frame->camera(first->key())->photo()->meta().contains("Exif/ISOSpeedRatings"));
    ASSERT_TRUE(frame->chessboard());
    const auto list = frame->chessboard()->projections(first->key());
    ASSERT_TRUE(list);
    const Chessboard::Projections& corners = *list;
    ASSERT_EQ(corners.size(), 3u);
    EXPECT_DOUBLE_EQ(corners[0].imagePoint[1], 20.25);
    EXPECT_TRUE(corners[0].valid);
    EXPECT_FALSE(corners[1].valid);
    EXPECT_DOUBLE_EQ(corners[1].objectPoint[0], 1);
    EXPECT_DOUBLE_EQ(corners[2].objectPoint[0], 0);
    EXPECT_TRUE(frame->chessboard()->hasProjections(chunk->cameraAt(1)->key()));
    EXPECT_TRUE(frame->chessboard()->projections(chunk->cameraAt(1)->key())->empty());

    // A root of another name is refused and the document keeps what it had.
    python("import zipfile\n"
           "with zipfile.ZipFile('" + dir.file("bad.opz") + "', 'w') as z:\n"
           "    z.writestr('doc.xml', '<project/>')\n");
    try {
        CalibrationProjectReader(document).read(dir.file("bad.opz"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid document");
    }
    EXPECT_EQ(document->chunkAt(0)->cameraCount(), 4u);
}

}  // namespace

#include "document/tie_points_fixture.h"

namespace {

// Tie points: tracks, the points of each component and the projections of each camera come back equal,
// and the entries are PLY members that zipfile finds deflated.
TEST(ProjectArchive, TiePointsReloadEqual) {
    TempDir dir;
    tie_fixture::AlignedChunk scene(3);
    const auto second = scene.chunk->addComponent();
    auto tiePoints = std::make_shared<TiePoints>();
    tiePoints->setTracks(tie_fixture::tracks(4));
    tiePoints->setComponentPoints(scene.component->key(),
                                  tie_fixture::points({tie_fixture::point(1, 2, 3, 0), tie_fixture::point(4, 5, 6, 2)}));
    tiePoints->setComponentPoints(second->key(), tie_fixture::points({tie_fixture::point(-1, 0.5f, 9, 3)}));
    tiePoints->setCameraProjections(0, tie_fixture::projections({tie_fixture::projection(10, 20, 0),
                                                                  tie_fixture::projection(11, 21, 2)}));
    tiePoints->setCameraProjections(2, tie_fixture::projections({tie_fixture::projection(30.5f, 40.25f, 3)}));
    scene.install(tiePoints);
    const std::string path = dir.file("tie.qlz");
    ASSERT_TRUE(save(scene.document, path, ""));

    const auto frame = load(path)->chunkAt(0)->frameAt(0);
    const auto read = frame->tiePoints();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->trackCount(), 4u);
    EXPECT_EQ(read->tracks()->colors.bytes, tiePoints->tracks()->colors.bytes);
    for (const auto component : {scene.component->key(), second->key()}) {
        const auto a = tiePoints->componentPoints(component), b = read->componentPoints(component);
        ASSERT_TRUE(b) << component;
        ASSERT_EQ(b->records.size(), a->records.size());
        for (std::size_t i = 0; i < a->records.size(); ++i) {
            EXPECT_EQ(b->records[i].track_id, a->records[i].track_id);
            EXPECT_FLOAT_EQ(b->records[i].coord[2], a->records[i].coord[2]);
        }
    }
    EXPECT_EQ(read->projectedCameras(), (KeySet{0, 2}));
    const auto projections = read->projectionsOfCamera(2, false, nullptr);
    ASSERT_EQ(projections->records.size(), 1u);
    EXPECT_FLOAT_EQ(projections->records[0].coord[1], 40.25f);
    EXPECT_EQ(projections->records[0].track_id, 3u);

    const std::string out = python(
        "import zipfile\n"
        "z = zipfile.ZipFile('" + path + "')\n"
        "names = z.namelist()\n"
        "print(names)\n"
        "for n in ['tracks0.ply', 'points0.ply', 'points1.ply', 'projections0.ply', 'projections1.ply']:\n"
        "    assert z.getinfo(n).compress_type == zipfile.ZIP_DEFLATED, n\n"
        "    assert z.read(n).startswith(b'ply'), n\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace

namespace {

// Version 0.8.5 keeps photos in a photo set: they come back with their paths, poses, sensors made from
// their sizes, and masks that went through contour text unchanged.
TEST(ProjectArchive, OldestPhotoSetKeepsPhotosPosesAndMasks) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    const std::string path = dir.file("old.qlz");
    ASSERT_TRUE(save(document, path, "0.8.5"));
    const auto chunk = load(path)->chunkAt(0);
    const auto source = document->chunkAt(0);
    const auto frame = chunk->frameAt(0);
    ASSERT_EQ(frame->cameras().size(), source->frameAt(0)->cameras().size());
    for (const auto& camera : frame->cameras()) {
        ASSERT_TRUE(camera->photo());
        EXPECT_EQ(camera->cameraBase()->label(), filesystem::fileName(camera->photo()->path()));
        EXPECT_TRUE(camera->cameraBase()->sensor());
    }
    const auto first = frame->cameraAt(0);
    EXPECT_EQ(first->photo()->path(), dir.path() + "/photos/IMG_10.jpg");
    EXPECT_DOUBLE_EQ(first->cameraBase()->transform().m[3], 10.5);
    EXPECT_EQ(first->cameraBase()->sensor()->width(), 4000u);
    EXPECT_EQ(first->photo()->meta().value("File/ImageWidth"), "4000");
    // A camera whose sensor has no size keeps no invented photo size.
    EXPECT_EQ(frame->cameraAt(1)->photo()->meta().value("File/ImageWidth"), "0");
    EXPECT_DOUBLE_EQ(first->cameraBase()->sensor()->storedCalibration().f, 3500.25);
    EXPECT_DOUBLE_EQ(first->cameraBase()->sensor()->storedCalibration().k1, -0.125);

    // The masked camera had sensor 0 (4000 x 3000); its mask is the 13 x 7 pattern drawn into that size.
    const auto masked = frame->cameraAt(2);
    ASSERT_TRUE(frame->masks() && frame->masks()->hasMask(masked->key()));
    const auto image = decodeMask(frame->masks()->mask(masked->key()));
    const auto expected = pattern(3);
    ASSERT_EQ(image.width, 4000u);
    for (std::uint64_t y = 0; y < 10; ++y)
        for (std::uint64_t x = 0; x < 16; ++x) {
            const int want = (x < expected.width && y < expected.height && expected.at(x, y, 0) != 255) ? 0 : 255;
            ASSERT_EQ(image.at(x, y, 0), want) << x << " " << y;
        }
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "z = zipfile.ZipFile('" + path + "')\n"
        "root = ET.fromstring(z.read('doc.xml'))\n"
        "assert root.get('version') == '0.8.5'\n"
        "photos = root.findall('chunk/photo_set/photo')\n"
        "assert photos and all(p.get('enabled') in ('yes', 'no') for p in photos)\n"
        "contours = [c.get('path') for c in root.iter('contour')]\n"
        "assert contours == ['photo0.contour'], contours\n"
        "assert z.getinfo('photo0.contour').compress_type == zipfile.ZIP_DEFLATED\n"
        "print('ok')\n");
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

// Before frames, marker projections are chunk-level "location" children naming their frame by position.
TEST(ProjectArchive, MarkerProjectionsBeforeFramesKeepTheirFrame) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    for (const std::string version : {"0.9.1", "1.0.0", "1.1.0", "2.2.0"}) {
        const std::string path = dir.file("markers" + version + ".qlz");
        ASSERT_TRUE(save(document, path, version));
        const auto chunk = load(path)->chunkAt(0);
        ASSERT_EQ(chunk->frameCount(), 3u) << version;
        const auto marker = chunk->frameAt(1)->marker(chunk->markers()[0]->key());
        ASSERT_TRUE(marker->hasProjection(2)) << version;
        EXPECT_FLOAT_EQ(marker->projection(2).x, 12.5f) << version;
        EXPECT_FLOAT_EQ(marker->projection(2).y, 7.25f) << version;
        EXPECT_FALSE(chunk->frameAt(0)->marker(chunk->markers()[0]->key())->hasProjection(2)) << version;
    }
}

// Before 1.1.0 the references and accuracies travel in the ground control element, by archive id.
TEST(ProjectArchive, GroundControlBeforeOneOneCarriesReferences) {
    TempDir dir;
    const auto document = makeDocument(dir.path());
    const auto chunk = document->chunkAt(0);
    CameraBase::Reference reference;
    reference.location = vector3<double>{10, 20, 30.5};
    reference.hasLocation = true;
    reference.rotation = vector3<double>{90, 1, 2};
    reference.hasRotation = true;
    reference.locationEnabled = false;
    chunk->cameraAt(2)->setReference(reference);
    ScalebarBase::Reference distance;
    distance.distance = 1.25;
    distance.distancePresent = true;
    chunk->scalebars()[0]->setReference(distance);
    ChunkAccuracy accuracy;
    accuracy.tiepoint = 0.75;
    accuracy.cameraLocation = vector3<double>{3, 3, 3};
    accuracy.scalebar = 0.002;
    chunk->setAccuracy(accuracy);
    for (const std::string version : {"0.8.5", "1.0.0"}) {
        const std::string path = dir.file("gc" + version + ".qlz");
        ASSERT_TRUE(save(document, path, version));
        const auto read = load(path)->chunkAt(0);
        // The photo set of 0.8.5 numbers cameras by their photos; camera 2 keeps position 2 in both forms.
        const auto camera = read->cameraAt(2);
        const auto got = camera->reference();
        EXPECT_TRUE(got.hasLocation && got.hasRotation) << version;
        EXPECT_DOUBLE_EQ(got.location[2], 30.5) << version;
        EXPECT_DOUBLE_EQ(got.rotation[0], 90) << version;
        EXPECT_FALSE(got.locationEnabled) << version;
        EXPECT_DOUBLE_EQ(read->markers()[0]->reference().location[2], 3) << version;
        EXPECT_TRUE(read->scalebars()[0]->reference().distancePresent) << version;
        EXPECT_DOUBLE_EQ(read->scalebars()[0]->reference().distance, 1.25) << version;
        EXPECT_DOUBLE_EQ(read->accuracy().tiepoint, 0.75) << version;
        EXPECT_DOUBLE_EQ(read->accuracy().cameraLocation[1], 3) << version;
        EXPECT_DOUBLE_EQ(read->accuracy().scalebar, 0.002) << version;
    }
}

// The oldest one-file layout: a photo set under the root, with legacy property names, a corner-based
// principal point, a stereo camera's two halves and an exterior contour strip.
TEST(ProjectArchive, RootPhotoSetOfTheOldestLayout) {
    TempDir dir;
    const std::string xml =
        "<document><photo_set>"
        "<photo id=\"0\"><location path=\"a\\b.mpo\" image_index=\"0\"/>"
        "<meta name=\"width\" value=\"4000\"/><meta name=\"height\" value=\"3000\"/>"
        "<meta name=\"model\" value=\"FinePix REAL 3D W3\"/><meta name=\"flength\" value=\"6.3\"/>"
        "<meta name=\"make\" value=\"\"/><meta name=\"exposure\" value=\"0\"/>"
        "<calibration class=\"user\"><fx>3000</fx><fy>3000</fy><cx>2010</cx><cy>1490</cy></calibration>"
        "<transform class=\"refined\">1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 1</transform>"
        "<transform class=\"optimized\">1 0 0 4 0 1 0 5 0 0 1 6 0 0 0 1</transform></photo>"
        "<camera id=\"1\"><location path=\"a/b.mpo\" image_index=\"1\"/>"
        "<meta name=\"width\" value=\"4000\"/><meta name=\"height\" value=\"3000\"/>"
        "<meta name=\"model\" value=\"FinePix REAL 3D W3\"/><meta name=\"flength\" value=\"6.3\"/>"
        "<contour path=\"photo0.contour\" strip=\"exterior\"/></camera>"
        "<photo id=\"2\" label=\"kept\"/>"
        "</photo_set></document>";
    const auto document =
        load(writeArchive(dir.file("oldest.qlz"), xml, {{"photo0.contour", "1\n4\n0 0\n10 0\n10 10\n0 10\n"}}));
    ASSERT_EQ(document->chunkCount(), 1u);
    const auto chunk = document->chunkAt(0);
    EXPECT_EQ(chunk->label(), "Chunk 1");
    const auto frame = chunk->frameAt(0);
    const auto left = frame->cameraAt(0), right = frame->cameraAt(1), bare = frame->cameraAt(2);
    EXPECT_EQ(left->photo()->path(), dir.path() + "/a/b.mpo");
    EXPECT_EQ(right->cameraBase()->label(), "b.mpo [2]");
    EXPECT_EQ(bare->cameraBase()->label(), "kept");
    EXPECT_EQ(left->cameraBase()->sensor()->label(), "FinePix REAL 3D W3 L (6.3 mm)");
    EXPECT_EQ(right->cameraBase()->sensor()->label(), "FinePix REAL 3D W3 R (6.3 mm)");
    EXPECT_NE(left->cameraBase()->sensor(), right->cameraBase()->sensor());
    const MetaData meta = left->photo()->meta();
    EXPECT_EQ(meta.value("File/ImageWidth"), "4000");
    EXPECT_FALSE(meta.contains("width"));
    EXPECT_FALSE(meta.contains("Exif/Make"));
    EXPECT_FALSE(meta.contains("Exif/ExposureTime"));
    EXPECT_EQ(meta.value("Exif/Model"), "FinePix REAL 3D W3");
    const Calibration user = left->cameraBase()->sensor()->userCalibration();
    EXPECT_DOUBLE_EQ(user.cx, 10);
    EXPECT_DOUBLE_EQ(user.cy, -10);
    EXPECT_DOUBLE_EQ(left->cameraBase()->transform().m[3], 4);
    // An exterior strip: the outline encloses what is kept.
    const auto mask = decodeMask(frame->masks()->mask(right->key()));
    EXPECT_EQ(mask.at(5, 5, 0), 255);
    EXPECT_EQ(mask.at(50, 50, 0), 0);
}

}  // namespace

namespace {

// Structure cameras of the oldest archives: a 3 x 4 camera matrix becomes the pose and the sensor's
// calibration, as an RQ factorisation by scipy gives them; R and t, when both are there, win over it.
TEST(ProjectArchive, StructureCamerasFactorTheirCameraMatrix) {
    TempDir dir;
    const std::string path = dir.file("structure.qlz");
    const std::string out = python(
        "import numpy, scipy.linalg, zipfile\n"
        "K = numpy.array([[1210.0, 3.0, 330.0], [0, 1200.0, 250.0], [0, 0, 1]])\n"
        "a, b = 0.3, -0.2\n"
        "Rz = numpy.array([[numpy.cos(a), -numpy.sin(a), 0], [numpy.sin(a), numpy.cos(a), 0], [0, 0, 1]])\n"
        "Rx = numpy.array([[1, 0, 0], [0, numpy.cos(b), -numpy.sin(b)], [0, numpy.sin(b), numpy.cos(b)]])\n"
        "R = Rz @ Rx\n"
        "c = numpy.array([1.5, -2.0, 10.0])\n"
        "P = 2.5 * K @ numpy.hstack([R, (-R @ c)[:, None]])\n"
        "k, r = scipy.linalg.rq(P[:, :3])\n"
        "s = numpy.diag(numpy.sign(numpy.diag(k)))\n"
        "k, r = k @ s, s @ r\n"
        "k = k / k[2, 2]\n"
        "centre = -numpy.linalg.solve(P[:, :3], P[:, 3])\n"
        "text = ' '.join(repr(v) for v in P.flatten())\n"
        "R2 = numpy.eye(3); t2 = numpy.array([1.0, 2.0, 3.0])\n"
        "doc = ('<document version=\"0.9.0\"><chunk label=\"old\">'\n"
        "       '<cameras><camera id=\"0\"><resolution width=\"640\" height=\"480\"/></camera>'\n"
        "       '<camera id=\"1\"><resolution width=\"800\" height=\"600\"/></camera></cameras>'\n"
        "       '<structure><camera photo_id=\"0\"><P>' + text + '</P><K>0.1 0.2 0.3 0.4</K></camera>'\n"
        "       '<camera photo_id=\"1\"><P>' + text + '</P><R>1 0 0 0 1 0 0 0 1</R><t>1 2 3</t></camera>'\n"
        "       '</structure></chunk></document>')\n"
        "with zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    z.writestr('doc.xml', doc)\n"
        "print(' '.join(repr(v) for v in list(k.flatten()) + list(r.flatten()) + list(centre)))\n");
    std::istringstream in(out);
    std::vector<double> expected;
    for (double v; in >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), 21u) << out;
    const auto chunk = load(path)->chunkAt(0);
    const auto first = chunk->camera(0), second = chunk->camera(1);
    ASSERT_TRUE(first && second);
    const matrix4x4<double> pose = first->transform();
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col)  // camera to world: the transpose of R
            EXPECT_NEAR(pose.m[row * 4 + col], expected[9 + col * 3 + row], 1e-9) << row << col;
        EXPECT_NEAR(pose.m[row * 4 + 3], expected[18 + row], 1e-9) << row;
    }
    const Calibration calibration = first->sensor()->storedCalibration();
    EXPECT_NEAR(calibration.f, expected[4], 1e-6);
    EXPECT_NEAR(calibration.b1, expected[0] - expected[4], 1e-6);
    EXPECT_NEAR(calibration.b2, expected[1], 1e-6);
    EXPECT_NEAR(calibration.cx, expected[2] - 320, 1e-6);
    EXPECT_NEAR(calibration.cy, expected[5] - 240, 1e-6);
    EXPECT_DOUBLE_EQ(calibration.k1, 0.1);
    EXPECT_DOUBLE_EQ(calibration.p2, 0.3);
    EXPECT_DOUBLE_EQ(calibration.p1, 0.4);
    // R and t: the camera sits at -R^T t. (A camera of its own size, so that its sensor is its own.)
    EXPECT_DOUBLE_EQ(second->transform().m[3], -1);
    EXPECT_DOUBLE_EQ(second->transform().m[11], -3);
}

}  // namespace

namespace {

// The oldest one-file documents keep the model under the root, beside the photos.
TEST(ProjectArchive, RootModelOfTheOldestLayoutGoesToTheFirstFrame) {
    TempDir dir;
    const std::string xml =
        "<document><photo id=\"0\" label=\"a\"/>"
        "<model><mesh path=\"model0.ply\"/><texture path=\"model0.png\"/></model></document>";
    const auto document = load(writeArchive(dir.file("model.qlz"), xml, {}));
    ASSERT_EQ(document->chunkCount(), 1u);
    const auto model = document->chunkAt(0)->frameAt(0)->model();
    ASSERT_TRUE(model);
    ASSERT_EQ(model->textures().size(), 1u);
    // Without its mesh member the model has no data and its pages are not read.
    EXPECT_EQ(model->faceCount(), 0u);
}

}  // namespace
