/*
 * Tests how depth maps are stored, reopened, copied and rejected. A container archive holds an
 * index that names block archives, and the blocks hold the encoded images of the cameras, each
 * with a document of its own. The tests set records, call store, then open a second object from
 * the container's path, so that what they compare comes from disk. Further tests inspect the image
 * formats with outside tools, copy maps into other frames, remove cameras across project sessions
 * and feed in broken documents.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/doc_node.h"
#include "core/zip_reader.h"
#include "document/depth_maps.h"
#include "document/workspace.h"
#include "image/image_io.h"
#include "saved_project_fixture.h"
#include "stored_frame.h"

using testing_support::runCommand;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// Depths that PXR24 keeps exactly (few mantissa bits), with a hole of no depth at (1, 1).
typed_image<float> depthPattern(std::uint64_t width, std::uint64_t height, float base) {
    typed_image<float> image(width, height, 1);
    // The values run from base to base + 7.5 in steps of a half. With base 5, the pixel (133, 3)
    // gives (133 + 9) % 16 = 14, so 5 + 7 = 12.
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) image.at(x, y, 0) = base + 0.5f * float((x + 3 * y) % 16);
    image.at(1, 1, 0) = 0.0f;
    return image;
}

typed_image<unsigned char> confidencePattern(std::uint64_t width, std::uint64_t height) {
    typed_image<unsigned char> image(width, height, 1);
    // The remainder keeps values within a byte: the pixel (149, 39) gives 1082 % 251 = 78.
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) image.at(x, y, 0) = static_cast<unsigned char>((x * 7 + y) % 251);
    return image;
}

std::shared_ptr<DepthMap> record(float base, bool confidence, int sensorType = 1) {
    auto result = std::make_shared<DepthMap>();
    // At 150 pixels the image is wider than one 128-pixel tile, so reading it back has to join two
    // tiles. The calibration below carries the same size.
    result->setDepthImage(depthPattern(150, 40, base));
    if (confidence) result->setConfidenceImage(confidencePattern(150, 40));
    result->calibration = Calibration(sensorType, 150, 40);
    return result;
}

// Compares exactly, with no tolerance, which suits factors such as 2 that floats multiply without
// rounding. A failed assertion leaves this helper only; the calling test goes on.
void expectSameDepth(const typed_image<float>& actual, const typed_image<float>& expected, float factor = 1.0f) {
    ASSERT_EQ(actual.width, expected.width);
    ASSERT_EQ(actual.height, expected.height);
    for (std::uint64_t y = 0; y < expected.height; ++y)
        for (std::uint64_t x = 0; x < expected.width; ++x)
            ASSERT_EQ(actual.at(x, y, 0), expected.at(x, y, 0) * factor) << x << "," << y;
}

// Goes to the archive directly, so the checks see what was written and not what a DepthMaps object
// holds in memory.
std::string readMember(const std::string& archive, const std::string& member) {
    ZipReader reader;
    reader.open(archive);
    std::string text;
    reader.readMember(member, text);
    return text;
}

}  // namespace

TEST(DepthMaps, BlockArchivesCarryTheVersionOfTheirFeaturesAndReadBack) {
    struct Case {
        const char* name;
        bool levels;
        bool confidence;
        int sensorType;
        const char* version;
        const char* members;
    };
    // The block's version depends on what it contains: levels, confidence images or a camera of
    // sensor type 3 raise it. Once any camera has a second level, all members move into level
    // folders, so camera 3 appears under 0/ although it has one level. Members are ordered by
    // level and then by camera, though 12 is set before 3.
    const std::vector<Case> cases = {
        {"plain", false, false, 1, "1.2.0", "d3.exr 0\nd12.exr 0\ndoc.xml 8\n"},
        {"levels", true, false, 1, "1.5.0", "0/d3.exr 0\n0/d12.exr 0\n1/d12.exr 0\ndoc.xml 8\n"},
        {"confidence", true, true, 1, "1.6.3",
         "0/d3.exr 0\n0/c3.tif 0\n0/d12.exr 0\n0/c12.tif 0\n1/d12.exr 0\n1/c12.tif 0\ndoc.xml 8\n"},
        {"fisheye", false, false, 3, "2.3.0", "d3.exr 0\nd12.exr 0\ndoc.xml 8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stored_frame::StoredFrame s;
        auto depthMaps = std::make_shared<DepthMaps>();
        s.frame->setDepthMaps(depthMaps);
        // Only camera 12 takes the sensor type of the case while camera 3 keeps type 1, so a
        // single camera is enough to raise the block's version.
        depthMaps->setDepthMap(12, 0, record(10.0f, c.confidence, c.sensorType));
        depthMaps->setDepthMap(3, 0, record(20.0f, c.confidence));
        if (c.levels) depthMaps->setDepthMap(12, 1, record(30.0f, c.confidence));
        depthMaps->setMetaValue("BuildDepthMaps/downscale", "4");
        // Setting maps creates no files; the container and its block appear with store.
        EXPECT_TRUE(depthMaps->files().empty());
        depthMaps->store(silent);

        const std::string container = depthMaps->path();
        const std::string folder = filesystem::parentPath(container);
        EXPECT_EQ(filesystem::fileName(container), "depth_maps.zip");
        EXPECT_EQ(depthMaps->files(), (std::set<std::string>{container, folder + "/data0.zip"}));
        EXPECT_EQ(saved_project::zipMembers(folder + "/data0.zip"), c.members);
        EXPECT_EQ(saved_project::zipMembers(container), "doc.xml 8\n");
        const auto block = parseXml(readMember(folder + "/data0.zip", "doc.xml"));
        EXPECT_EQ(block->attribute("version"), c.version);
        EXPECT_EQ(block->findChildren("depth_map")[0]->hasAttribute("level"), c.levels);
        const auto index = parseXml(readMember(container, "doc.xml"));
        // The index keeps version 1.2.0 in all four cases; only the block's version varies.
        EXPECT_EQ(index->attribute("version"), "1.2.0");
        EXPECT_EQ(index->findChild("blocks")->findChild("block")->attribute("path"), "data0.zip");

        // A second object built from the path has to read everything from the archives, including
        // the meta value and the calibration.
        auto reopened = std::make_shared<DepthMaps>(container);
        EXPECT_EQ(reopened->cameraKeys(), (KeySet{3, 12}));
        EXPECT_EQ(reopened->levelCount(), c.levels ? 2u : 1u);
        EXPECT_EQ(reopened->depthMapLevels(12).size(), c.levels ? 2u : 1u);
        EXPECT_EQ(reopened->meta().value("BuildDepthMaps/downscale"), "4");
        EXPECT_EQ(reopened->calibration(12).type, c.sensorType);
        EXPECT_EQ(reopened->calibration(12).width, 150u);
        const auto loaded = reopened->depthMap(12, 0);
        ASSERT_TRUE(loaded);
        expectSameDepth(loaded->depthImage(), depthPattern(150, 40, 10.0f));
        if (c.levels) expectSameDepth(reopened->depthMap(12, 1)->depthImage(), depthPattern(150, 40, 30.0f));
        if (c.confidence) {
            const auto confidence = loaded->confidenceImage();
            const auto expected = confidencePattern(150, 40);
            // Must hold before the comparison below reads 150 bytes of the first row. The last
            // pixel stands for the far end of the image.
            ASSERT_EQ(confidence.width, 150u);
            EXPECT_EQ(std::memcmp(confidence.row(0), expected.row(0), 150), 0);
            EXPECT_EQ(confidence.at(149, 39, 0), expected.at(149, 39, 0));
        }
        // A private copy leaves the block's own record without its bytes.
        EXPECT_FALSE(reopened->blocks()[0]->find(12, 0)->loaded);
    }
}

TEST(DepthMaps, ImagesAreTiledPxr24ExrAndTiledLzwTiff) {
    const auto depth = record(5.0f, true);
    TempDir dir;
    // The record holds its images already encoded, so its bytes can be written out as files and
    // examined by tools that share no code with the writer.
    testing_support::writeFileBytes(dir.file("d.exr"), depth->depthData);
    testing_support::writeFileBytes(dir.file("c.tif"), depth->confidenceData);
    const auto exr = runCommand("exrheader " + dir.file("d.exr"));
    ASSERT_EQ(exr.exit_code, 0) << exr.output;
    EXPECT_NE(exr.output.find("channels (type chlist):\n    Z, 32-bit floating-point"), std::string::npos)
        << exr.output;
    EXPECT_EQ(exr.output.find("    Y,"), std::string::npos);
    EXPECT_NE(exr.output.find("compression (type compression): pxr24"), std::string::npos) << exr.output;
    EXPECT_NE(exr.output.find("tile size 128 by 128 pixels"), std::string::npos) << exr.output;
    const auto tiff = runCommand("tiffinfo " + dir.file("c.tif"));
    ASSERT_EQ(tiff.exit_code, 0) << tiff.output;
    EXPECT_NE(tiff.output.find("Tile Width: 128 Tile Length: 128"), std::string::npos) << tiff.output;
    EXPECT_NE(tiff.output.find("Compression Scheme: LZW"), std::string::npos) << tiff.output;
    EXPECT_NE(tiff.output.find("Bits/Sample: 8"), std::string::npos) << tiff.output;

    // Regions: a zero-width one decodes nothing, a window reads just its pixels.
    ImageRegion empty;
    empty.x0 = empty.x1 = 5;
    empty.y0 = 0;
    empty.y1 = 10;
    EXPECT_TRUE(depth->depthImage(empty).empty());
    ImageRegion window;
    // The upper bounds are exclusive, so the window is 10 by 2 pixels, and it starts beyond the
    // first 128-pixel tile. Its pixel (3, 1) is (133, 3) of the full image.
    window.x0 = 130, window.x1 = 140, window.y0 = 2, window.y1 = 4;
    const auto part = depth->depthImage(window);
    ASSERT_EQ(part.width, 10u);
    EXPECT_EQ(part.at(3, 1, 0), depthPattern(150, 40, 5.0f).at(133, 3, 0));

    DepthMap bad;
    // A second channel and a wrong element type fail in different ways: the first as a runtime
    // error, the second as a bad cast.
    EXPECT_THROW(bad.setDepthImage(typed_image<float>(4, 4, 2)), std::runtime_error);
    EXPECT_THROW(bad.setDepthImage(typed_image<unsigned char>(4, 4, 1)), std::bad_cast);
    bad.depthData = "x";
    // An empty image is no error: it clears the stored bytes.
    bad.setDepthImage(typed_image<float>());
    EXPECT_TRUE(bad.depthData.empty());
}

TEST(DepthMaps, NewResultsGoToANewBlockAndCopiesScaleDepths) {
    stored_frame::StoredFrame s;
    auto depthMaps = std::make_shared<DepthMaps>();
    s.frame->setDepthMaps(depthMaps);
    depthMaps->setDepthMap(4, 0, record(8.0f, false));
    depthMaps->setDepthMap(6, 0, record(9.0f, false));
    depthMaps->store(silent);
    const std::string folder = depthMaps->folder();
    // Kept to show later that a second store leaves the first archive unchanged byte for byte.
    const std::string first = testing_support::readFileBytes(folder + "/data0.zip");
    EXPECT_EQ(depthMaps->modifiedDataSize(), 0u);
    // Storing again with nothing new writes nothing.
    depthMaps->store(silent);
    EXPECT_FALSE(testing_support::pathExists(folder + "/data1.zip"));

    // Only camera 6 is new, so the next store adds data1.zip. Both archives now hold a map for
    // camera 6, and camera 4 is in the first alone.
    depthMaps->setDepthMap(6, 0, record(40.0f, false));
    depthMaps->store(silent);
    EXPECT_EQ(testing_support::readFileBytes(folder + "/data0.zip"), first);
    ASSERT_TRUE(testing_support::pathExists(folder + "/data1.zip"));
    auto reopened = std::make_shared<DepthMaps>(depthMaps->path());
    // The later block shadows the earlier one.
    expectSameDepth(reopened->depthMap(6)->depthImage(), depthPattern(150, 40, 40.0f));
    expectSameDepth(reopened->depthMap(4)->depthImage(), depthPattern(150, 40, 8.0f));

    // Into a frame with a folder: new archives in a new folder, cameras renumbered, depths doubled.
    auto target = s.chunk->addFrame();
    target->setPath(s.dir.file("chunk/1/frame.zip"));
    filesystem::createDirectories(s.dir.file("chunk/1"));
    matrix4x4<double> scaled = matrix4x4<double>::identity();
    // A quarter turn about z combined with a scale of 2: each of the first three columns has
    // length 2. Just that scale affects depths; the turn and the shift of 100 do not.
    scaled(0, 0) = 0.0, scaled(0, 1) = -2.0, scaled(1, 0) = 2.0, scaled(1, 1) = 0.0, scaled(2, 2) = 2.0;
    scaled(0, 3) = 100.0;
    // The map also selects: camera 6 becomes 16, and camera 4, which it does not mention, is left
    // out of the copy.
    const KeyMap map{{6, 16}};
    const auto copied = std::dynamic_pointer_cast<DepthMaps>(reopened->copyTransformed(target, kNoKey, &map, &scaled, silent));
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->path(), s.dir.file("chunk/1/depth_maps/depth_maps.zip"));
    EXPECT_EQ(copied->cameraKeys(), (KeySet{16}));
    // Both blocks hold camera 6; the copy keeps the shadowing order.
    expectSameDepth(copied->depthMap(16)->depthImage(), depthPattern(150, 40, 40.0f), 2.0f);
    // The hole must stay exactly 0, as that value means no depth.
    EXPECT_EQ(copied->depthMap(16)->depthImage().at(1, 1, 0), 0.0f);
    EXPECT_EQ(target->depthMaps(), copied);

    // A frame without a folder keeps the copy in memory; a rotation alone copies the bytes unchanged.
    const auto detached = Chunk::createDetached();
    auto loose = detached->addFrame();
    matrix4x4<double> rotation = scaled;
    // Turns the matrix into scale 1 and keeps its shift, so no depth changes and the encoded bytes
    // can be compared as they are. Passing no key map keeps all camera keys.
    rotation(0, 1) = -1.0, rotation(1, 0) = 1.0, rotation(2, 2) = 1.0;
    const auto inMemory =
        std::dynamic_pointer_cast<DepthMaps>(reopened->copyTransformed(loose, kNoKey, nullptr, &rotation, silent));
    EXPECT_TRUE(inMemory->path().empty());
    EXPECT_EQ(inMemory->depthMap(4)->depthData, reopened->depthMap(4)->depthData);

    // Renumbering keeps level 0 of mapped cameras only.
    copied->setDepthMap(16, 1, record(1.0f, false));
    copied->setDepthMap(2, 0, record(1.0f, false));
    copied->remapCameras(KeyMap{{16, 5}});
    EXPECT_EQ(copied->cameraKeys(), (KeySet{5}));
    EXPECT_EQ(copied->levelCount(), 1u);
}

TEST(DepthMaps, RemovedCamerasStayGoneAfterSavingAndReopeningTheProject) {
    TempDir dir;
    {
        // The scopes end one session before the next begins, so each later step works from the
        // saved project and not from objects still in memory.
        saved_project::Project project(dir);
        auto depthMaps = std::make_shared<DepthMaps>();
        project.frame->setDepthMaps(depthMaps);
        for (int camera : {1, 2, 3}) depthMaps->setDepthMap(camera, 0, record(float(camera), camera == 2));
        project.document->save(silent);
        // The three cameras share one block, so there are two files: the container and that block.
        EXPECT_EQ(depthMaps->files().size(), 2u);
    }
    {
        auto document = Workspace::create();
        ASSERT_TRUE(document->openProject(dir.file("site.qlx")));
        document->lock(false);
        auto depthMaps = document->findChunk(0)->frameAt(0)->depthMaps();
        ASSERT_TRUE(depthMaps);
        EXPECT_EQ(depthMaps->cameraKeys(), (KeySet{1, 2, 3}));
        // Camera 2 is the one with a confidence image, so its removal concerns both kinds of
        // image. The change is made and saved before the lock is released.
        depthMaps->removeCameras(KeySet{2}, silent);
        document->save(silent);
        document->unlock();
    }
    auto document = Workspace::create();
    ASSERT_TRUE(document->openProject(dir.file("site.qlx")));
    auto depthMaps = document->findChunk(0)->frameAt(0)->depthMaps();
    ASSERT_TRUE(depthMaps);
    EXPECT_EQ(depthMaps->cameraKeys(), (KeySet{1, 3}));
    expectSameDepth(depthMaps->depthMap(3)->depthImage(), depthPattern(150, 40, 3.0f));
    // Saving must not leave temporary files in the folder.
    for (const auto& file : filesystem::listFiles(depthMaps->folder()))
        EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
}

TEST(DepthMaps, CraftedContainersFailClearlyAndLeaveFilesAlone) {
    stored_frame::StoredFrame s;
    auto depthMaps = std::make_shared<DepthMaps>();
    s.frame->setDepthMaps(depthMaps);
    auto twoChannels = std::make_shared<DepthMap>();
    {
        // setDepthImage refuses two channels, so the image is encoded here and its bytes put into
        // the record directly. Storing does not decode them; the error comes when the image is
        // read.
        typed_image<float> image(8, 8, 2);
        std::ostringstream out;
        ASSERT_TRUE(writeImageToStream(out, ImageFormatEXR, image, ImageTagMap()));
        twoChannels->depthData = out.str();
    }
    depthMaps->setDepthMap(7, 0, twoChannels);
    depthMaps->setDepthMap(8, 0, record(1.0f, false));
    depthMaps->store(silent);
    const std::string container = depthMaps->path();
    const std::string block = depthMaps->folder() + "/data0.zip";

    EXPECT_THROW(
        {
            try {
                std::make_shared<DepthMaps>(container)->depthMap(7)->depthImage();
            } catch (const std::runtime_error& e) {
                // EXPECT_THROW checks the type alone, so the text is compared here and the
                // exception passed on to it.
                EXPECT_STREQ(e.what(), "Unexpected channel count");
                throw;
            }
        },
        std::runtime_error);

    // inBlock tells which of the two archives gets its document replaced. The error text is
    // compared as a prefix, so a message may go on after it.
    struct Case {
        const char* name;
        bool inBlock;
        std::string xml;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"outside", false, "<depth_maps version=\"1.2.0\"><blocks><block path=\"../../x.zip\"/></blocks></depth_maps>",
         "Path outside of the asset folder: ../../x.zip"},
        {"root", false, "<depth_map version=\"1.2.0\"/>", "Invalid document"},
        {"newer", false, "<depth_maps version=\"9.0.0\"/>", "Unsupported project version"},
        {"missing member", true, "<depth_maps version=\"1.2.0\"><depth_map camera_id=\"8\" path=\"d9.exr\"/></depth_maps>",
         "Can't find file: d9.exr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.inBlock ? block : container;
        const std::string saved = testing_support::readFileBytes(target);
        stored_frame::rewriteDocument(target, c.xml);
        // Taken after the rewrite, so that the comparison below shows whether the failed reading
        // altered the archive.
        const std::string crafted = testing_support::readFileBytes(target);
        testing::internal::CaptureStdout();
        try {
            // Asking for the keys after opening covers errors from either step. The line below is
            // reached only if neither throws.
            std::make_shared<DepthMaps>(container)->cameraKeys();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
        }
        // Ends the capture that keeps messages out of the test log. GoogleTest allows one capture
        // of standard output at a time, so it must end before the next case starts another.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing_support::readFileBytes(target), crafted);
        // Puts the valid archive back, so that each case has just one broken document.
        testing_support::writeFileBytes(target, saved);
    }
    // A record without a camera or a path is passed over.
    stored_frame::rewriteDocument(block, "<depth_maps version=\"1.2.0\"><depth_map path=\"d8.exr\"/>"
                                         "<depth_map camera_id=\"8\" path=\"\"/></depth_maps>");
    EXPECT_TRUE(std::make_shared<DepthMaps>(container)->cameraKeys().empty());
}

TEST(DepthMaps, BlocksKeptElsewhereMoveIntoTheContainerFolder) {
    stored_frame::StoredFrame s;
    // A builder's block archive outside the frame.
    filesystem::createDirectories(s.dir.file("work"));
    const std::string outside = s.dir.file("work/block.zip");
    auto source = std::make_shared<DepthMapsBlock>();
    source->setDepthMap(5, 0, record(6.0f, false));
    // Written straight from a block object, so the archive exists before any container refers to
    // it.
    source->write(outside, nullptr, silent, 1.0);

    auto depthMaps = std::make_shared<DepthMaps>();
    s.frame->setDepthMaps(depthMaps);
    // Adds the archive by its path alone. After store, the file list names the copy in the
    // container's folder and no longer the outside path, and the reopened object finds camera 5
    // through the container.
    depthMaps->addBlock(outside);
    depthMaps->store(silent);
    const std::string inside = depthMaps->folder() + "/data0.zip";
    EXPECT_EQ(depthMaps->files(), (std::set<std::string>{depthMaps->path(), inside}));
    auto reopened = std::make_shared<DepthMaps>(depthMaps->path());
    ASSERT_TRUE(reopened->depthMap(5));
    expectSameDepth(reopened->depthMap(5)->depthImage(), depthPattern(150, 40, 6.0f));
}
