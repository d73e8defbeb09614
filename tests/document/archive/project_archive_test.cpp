#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_system.h"
#include "core/zip_writer.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/images.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/masks.h"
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

namespace {

using testing_support::TempDir;

std::string python(const std::string& script) {
    const std::string file = filesystem::tempFileName(filesystem::tempRoot(), "archive");
    testing_support::writeFileBytes(file, script);
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + file);
    filesystem::removeFile(file);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

std::string bytesOf(const shared_buffer& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

shared_buffer bufferOf(const std::string& text) { return shared_buffer(text.data(), text.size()); }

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
        out << "chunk " << chunk->key() << " enabled " << chunk->enabled() << "\n";
        for (const auto& group : chunk->cameraGroups()) out << " group " << group->key() << " " << group->label() << " " << group->type() << "\n";
        for (const auto& group : chunk->markerGroups()) out << " marker group " << group->key() << " " << group->label() << "\n";
        for (const auto& camera : chunk->cameras()) {
            out << " camera " << camera->key() << " type " << camera->type() << " group "
                << (camera->group() ? camera->group()->key() : -1) << " master " << camera->masterKey();
            if (camera->hasOwnTransform())
                for (double v : camera->ownTransform().m) out << " " << v;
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

bool save(const std::shared_ptr<Workspace>& document, const std::string& path, const std::string& version,
          int level = 6) {
    ProjectArchiveWriter writer;
    if (!version.empty()) EXPECT_TRUE(writer.setVersion(version)) << version;
    writer.setCompressionLevel(level);
    return writer.write(document, path, ProgressCallback());
}

std::shared_ptr<Workspace> load(const std::string& path) {
    auto document = Workspace::create();
    ProjectArchiveReader reader(document);
    reader.read(path, ProgressCallback());
    return document;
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
        {"parent", head + frameCamera + "../x" + tail, "../x"},
        {"absolute", head + frameCamera + "/etc/x" + tail, "/etc/x"},
        {"nested", head + frameCamera + "a/../../x" + tail, "a/../../x"},
        {"no doc", "", "doc.xml"},
        {"dangling sensor",
         head + "<cameras><camera id=\"0\" sensor_id=\"5\"/></cameras></chunk></chunks></document>",
         "Invalid camera.sensor_id: 5"},
        {"newer", "<document version=\"2.3.3\"/>", "Unsupported project version"},
        {"root", "<project/>", "Invalid project file"},
    };
    for (const auto& c : cases) {
        const std::string path = writeArchive(dir.file(c.name + ".qlz"), c.xml, {{"x", "outside"}});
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
    EXPECT_FALSE(testing_support::pathExists(dir.path() + "/../x"));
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
