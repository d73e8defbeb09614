/*
 * Checks how chunk documents with faults or in older forms are read, and that an interrupted save
 * keeps the previous file. Most tests pass a literal XML string through readChunk, which packs it
 * in a container, loads it into a fresh chunk and turns an exception into its message. The chunk
 * is then inspected: after a failure it must be unloaded and empty, after a success it holds the
 * converted values. Two tests run the other way, writing a calibration in an older form and saving
 * a document while a hook injects an error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "camera/calibration.h"
#include "core/doc_node.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/progress_callback.h"
#include "core/zip_writer.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/marker_base.h"
#include "document/doc_xml_common.h"
#include "document/document_xml.h"
#include "document/project_dump.h"
#include "document/save_commit.h"
#include "document/sensor.h"
#include "document/workspace.h"
#include "support/test_support.h"

using testing_support::TempDir;

namespace {

const ProgressCallback silent;

void writeZip(const std::string& path, const std::string& xml) {
    filesystem::createDirectories(filesystem::parentPath(path));
    ZipWriter writer;
    writer.open(path);
    writer.addFile("doc.xml", xml);
    writer.close();
}

// Reads a chunk document into a fresh chunk of a fresh document; the error text, or "" on success.
std::string readChunk(const TempDir& dir, const std::string& body, std::shared_ptr<Chunk>* out = nullptr) {
    const std::string path = dir.file("p.files/0/chunk.zip");
    writeZip(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body);
    auto document = Workspace::create();
    auto chunk = Chunk::create(document, 0);
    // Starts the chunk as not loaded, so that isLoaded() afterwards tells whether the read
    // succeeded.
    chunk->setLoaded(false);
    // Handed out before the read, so the caller can inspect the chunk even when loading fails.
    if (out) *out = chunk;
    try {
        ProjectDump dump;
        loadChunkXml(dump, chunk, path, silent);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(DocXmlBadInput, DanglingAndMissingKeysFailWithTheirMessages) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"<chunk version=\"2.3.2\"><sensors next_id=\"1\"><sensor id=\"0\" label=\"s\"/></sensors>"
         "<cameras next_id=\"1\"><camera id=\"0\" sensor_id=\"7\"/></cameras></chunk>",
         "Invalid camera.sensor_id: 7"},
        {"<chunk version=\"2.3.2\"><cameras><camera label=\"x\"/></cameras></chunk>", "Missing camera id"},
        {"<chunk version=\"2.3.2\"><cameras><camera id=\"0\" component_id=\"3\"/></cameras></chunk>",
         "Invalid camera.component_id: 3"},
        {"<chunk version=\"2.3.2\"><cameras><camera id=\"0\" master_id=\"4\"/></cameras></chunk>",
         "Invalid camera.master_id: 4"},
        {"<chunk version=\"2.3.2\"><sensors><sensor id=\"0\" master_id=\"9\"/></sensors></chunk>",
         "Invalid sensor.master_id: 9"},
        {"<chunk version=\"2.3.2\"><sensors><sensor label=\"s\"/></sensors></chunk>", "Missing sensor id"},
        {"<chunk version=\"2.3.2\"><markers><marker id=\"0\"/><marker id=\"1\"/></markers><scalebars><scalebar "
         "id=\"0\"><endpoint marker_id=\"0\"/><endpoint marker_id=\"5\"/></scalebar></scalebars></chunk>",
         "Invalid scalebar.marker_id: 5"},
        {"<chunk version=\"2.3.2\"><frames><frame path=\"0/frame.zip\"/></frames></chunk>", "Missing frame id"},
        {"<chunk version=\"2.3.3\"/>", "Unsupported project version"},
        {"<project version=\"2.3.2\"/>", "Invalid document"},
        {"<chunk version=\"2.4\"/>", "Unsupported project version"},
        {"<chunk version=\"3\"/>", "Unsupported project version"},
        {"<chunk version=\"2.3.2.0\"/>", "Unsupported project version"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::shared_ptr<Chunk> chunk;
        // Standard output is captured around the read, because the hint about a newer version is
        // printed there and is not part of the exception's message.
        testing::internal::CaptureStdout();
        EXPECT_EQ(readChunk(dir, c.body, &chunk), c.message) << c.body;
        const std::string out = testing::internal::GetCapturedStdout();
        // The hint is compared only for the body with version 2.3.3, whose number it repeats.
        if (std::string(c.body).find("2.3.3") != std::string::npos) {
            EXPECT_EQ(out, "Software version 2.3.3 or later is required to open this file.\n");
        }
        // A failed read leaves the chunk unloaded and empty, so that the next access reads again.
        EXPECT_FALSE(chunk->isLoaded());
        EXPECT_TRUE(chunk->cameras(0).empty());
    }
}

TEST(DocXmlBadInput, OlderAndUnnumberedVersionsAreRead) {
    // A version may have two components, be absent or not be a number at all; none of these stops
    // the read. Only versions recognised as too new or malformed in the way shown above are
    // refused.
    for (const char* version : {" version=\"2.3.2\"", " version=\"2.3\"", " version=\"1.2.0\"", "",
                                " version=\"abc\""}) {
        TempDir dir;
        std::shared_ptr<Chunk> chunk;
        EXPECT_EQ(readChunk(dir, std::string("<chunk") + version + " label=\"x\"/>", &chunk), "") << version;
        EXPECT_TRUE(chunk->isLoaded());
        EXPECT_EQ(chunk->label(), "x");
    }
}

TEST(DocXmlBadInput, MalformedNumbersReadAsZeroAndOlderFormsAreAccepted) {
    TempDir dir;
    std::shared_ptr<Chunk> chunk;
    // Version 1.3.0 wrote the "fx" form with p1 and p2 swapped; a malformed k1 reads as 0.
    ASSERT_EQ(readChunk(dir,
                        "<chunk version=\"1.3.0\" label=\"old\"><sensors next_id=\"1\"><sensor id=\"0\" label=\"s\" "
                        "type=\"frame\"><resolution width=\"4000\" height=\"3000\"/><calibration class=\"adjusted\" "
                        "type=\"frame\"><resolution width=\"4000\" height=\"3000\"/><fx>1005</fx><fy>1000</fy>"
                        "<cx>2002</cx><cy>1499</cy><k1>abc</k1><p1>0.5</p1><p2>0.25</p2></calibration></sensor>"
                        "</sensors><cameras next_id=\"2\"><camera id=\"0\" sensor_id=\"0\" label=\"a\"><transform>1 0 0 "
                        "1 0 1 0 2 0 0 1 3 0 0 0 1</transform><reference x=\"1\" y=\"2\" z=\"3\" sxyz=\"12abc\" "
                        "enabled=\"yes\"/></camera><camera id=\"1\" sensor_id=\"-5\"/></cameras></chunk>",
                        &chunk),
              "");
    // The size is asserted first, since front() on an empty list would be undefined behaviour.
    ASSERT_EQ(chunk->sensorList(0).size(), 1u);
    // The older form is converted: f is fy = 1000 and b1 is fx - fy = 5. The principal point
    // becomes an offset from the image centre, so cx = 2002 - 4000 / 2 = 2 and cy = 1499 - 3000 /
    // 2 = -1.
    const Calibration c = chunk->sensorList(0).front()->storedCalibration();
    EXPECT_EQ(c.f, 1000);
    EXPECT_EQ(c.b1, 5);
    EXPECT_EQ(c.cx, 2);
    EXPECT_EQ(c.cy, -1);
    EXPECT_EQ(c.k1, 0);
    EXPECT_EQ(c.p1, 0.25);
    EXPECT_EQ(c.p2, 0.5);
    const auto camera = chunk->camera(0);
    // The sixteen numbers are stored row by row, so the 3 is the last entry of the third row.
    EXPECT_EQ(camera->transform()(2, 3), 3);
    // A number is read as far as it goes: "12abc" gives 12, while "abc" above has no leading
    // digits and gives 0. "yes" counts as true.
    EXPECT_EQ(camera->reference().locationAccuracy.x, 12);
    EXPECT_TRUE(camera->reference().locationEnabled);
    // A negative sensor_id means that the camera has no sensor. It is not an error, unlike the
    // dangling key 7 in the first test.
    EXPECT_FALSE(chunk->camera(1)->sensor());
    // Aligned cameras of a chunk without components get one.
    EXPECT_TRUE(camera->component());
}

TEST(DocXmlBadInput, CalibrationWrittenForOlderTargetsUsesTheirForms) {
    Calibration c(1, 4000, 3000);
    c.f = 1000;
    c.b1 = 5;
    c.cx = 2;
    c.p1 = 0.5;
    c.p2 = 0.25;
    DocNode parent("sensor");
    // Writing for 1.3.0 reverses the conversion of the previous test: fx = 1000 + 5, cx = 2 + 4000
    // / 2 = 2002, and p1 and p2 change places, so p1 holds 0.25.
    const DocNode* element = doc_xml::writeCalibration(parent, c, doc_xml::version(1, 3, 0));
    ASSERT_TRUE(element);
    EXPECT_EQ(element->findChild("fx")->text(), "1005");
    EXPECT_EQ(element->findChild("fy")->text(), "1000");
    EXPECT_EQ(element->findChild("cx")->text(), "2002");
    EXPECT_EQ(element->findChild("p1")->text(), "0.25");
    EXPECT_FALSE(element->findChild("f"));
    // The reader is given no version here, so it has to recognise the older form by its elements
    // and undo the swap as well.
    EXPECT_TRUE(doc_xml::readCalibration(element) == c);
    // A default frame calibration writes no "f" and reads back with the default focal length.
    const Calibration neutral(1, 4000, 3000);
    Calibration zero = neutral;
    // A focal length of 0 does not survive the round trip: the element is left out, and a missing
    // "f" reads as the default for the image size.
    zero.f = 0;
    DocNode other("sensor");
    const DocNode* written = doc_xml::writeCalibration(other, zero, doc_xml::version(2, 3, 2));
    EXPECT_FALSE(written->findChild("f"));
    EXPECT_EQ(doc_xml::readCalibration(written).f, neutral.f);
}

TEST(DocXmlBadInput, FailureBeforeTheRenameKeepsTheOldContainer) {
    TempDir dir;
    auto document = Workspace::create();
    document->setPath(dir.file("site.qlx"));
    document->setFilesPath(dir.file("site.files/project.zip"));
    auto chunk = document->addChunk();
    ASSERT_TRUE(document->lock(false));
    document->save(silent);
    const std::string path = dir.file("site.files/0/chunk.zip");
    // The bytes of the first save serve as the reference for both later comparisons.
    const std::string before = testing_support::readFileBytes(path);
    chunk->setLabel("changed");
    // The hook throws once the first temporary file exists, at a point where the real container
    // has not been replaced yet.
    SaveCommit::setTestHook([](SaveCommit::Stage stage) {
        if (stage == SaveCommit::Stage::AfterFirstTemporary) throw std::runtime_error("injected");
    });
    EXPECT_THROW(document->save(silent), std::runtime_error);
    // The hook is set on the class, not on this document, so leaving it in place would make later
    // saves fail too, including the one below.
    SaveCommit::setTestHook(nullptr);
    EXPECT_EQ(testing_support::readFileBytes(path), before);
    // The chunk has to stay modified after the failure; otherwise the next save would skip it and
    // the new label would be lost.
    EXPECT_TRUE(chunk->isModified(false));
    document->save(silent);
    EXPECT_NE(testing_support::readFileBytes(path), before);
    document->unlock();
}

TEST(DocXmlBadInput, FiducialsStoredWithOlderSensorsBecomeMarkers) {
    TempDir dir;
    std::shared_ptr<Chunk> chunk;
    ASSERT_EQ(readChunk(dir,
                        "<chunk version=\"1.2.0\"><sensors><sensor id=\"0\" label=\"film\"><fiducials>"
                        "<fiducial label=\"F1\" x=\"2.5\" y=\"3\"/><fiducial label=\"F2\" x=\"-1\" y=\"-4\"/>"
                        "</fiducials></sensor></sensors><markers next_id=\"1\"><marker id=\"0\" label=\"gcp\"/>"
                        "</markers></chunk>",
                        &chunk),
              "");
    const auto markers = chunk->markers(0);
    // The marker from the document comes first, followed by one for each of the sensor's two
    // fiducials.
    ASSERT_EQ(markers.size(), 3u);
    EXPECT_EQ(markers[1]->label(), "F1");
    EXPECT_EQ(markers[1]->type(), 2);
    // The sign of y is reversed on conversion, so 3 becomes -3; x is kept, and z is set to 1.
    EXPECT_EQ(markers[1]->reference().location, vector3<double>(2.5, -3, 1));
    EXPECT_EQ(markers[2]->label(), "F2");
    // New markers take consecutive keys that must not collide with the existing marker 0. The link
    // to sensor 0 records which sensor they came from.
    EXPECT_EQ(markers[2]->key(), markers[1]->key() + 1);
    ASSERT_TRUE(markers[2]->sensor());
    EXPECT_EQ(markers[2]->sensor()->key(), 0);
}

TEST(DocXmlBadInput, CameraShiftOfVersionOneOneSetsTheAntennas) {
    TempDir dir;
    std::shared_ptr<Chunk> chunk;
    ASSERT_EQ(readChunk(dir,
                        "<chunk version=\"1.1.0\"><sensors><sensor id=\"0\"/><sensor id=\"1\"/></sensors>"
                        "<settings><camera_shift x=\"0\" y=\"0\" z=\"-0.2\" yaw=\"0\" pitch=\"0\" roll=\"0\"/>"
                        "</settings></chunk>",
                        &chunk),
              "");
    // The old setting applied to the whole chunk, so both sensors receive it.
    for (const auto& sensor : chunk->sensorList(0)) {
        const Antenna antenna = sensor->antenna();
        // The antenna offset is the shift with its sign reversed, -0.2 becoming 0.2. The tolerance
        // allows for rounding in the conversion.
        EXPECT_NEAR(antenna.location.reference.z, 0.2, 1e-15);
        EXPECT_TRUE(antenna.location.hasReference);
        // Location and rotation are both marked as fixed, although the rotation in the document is
        // zero.
        EXPECT_TRUE(antenna.location.fixed);
        EXPECT_TRUE(antenna.rotation.fixed);
    }
}
