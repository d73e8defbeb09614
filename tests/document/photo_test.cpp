/*
 * Checks Photo against image files made during the test with Pillow and ImageMagick and against
 * values read by exiftool, so the metadata is compared with an outside reader. The tests cover
 * opening and failed opening, shared metadata, the choice of a TIFF page for a thumbnail, labels
 * and paths, and finding depth pages by their XMP type. The layer of a photo is a page index
 * counted from zero, while its label shows it counted from one.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "document/photo.h"
#include "document/processing_settings.h"
#include "image/formats/image_tags.h"
#include "image/metadata/xmp_packet_writer.h"
#include "support/test_support.h"

using testing_support::pathExists;
using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

void run(const std::string& command) {
    // A failed assertion leaves only this helper; the calling test is marked as failed but carries
    // on.
    const auto result = runCommand(command);
    ASSERT_EQ(result.exit_code, 0) << command << "\n" << result.output;
}

// The four numbers exiftool reports for the file, as numbers (-n).
std::vector<double> exiftoolValues(const std::string& path) {
    // The option -s3 prints bare values, one per line in the order asked for. A missing tag prints
    // nothing, which is why the caller first checks that there are four values.
    const auto result = runCommand("exiftool -n -s3 -ImageWidth -ImageHeight -Orientation -FocalLength '" + path + "'");
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::istringstream in(result.output);
    std::vector<double> values;
    for (double v; in >> v;) values.push_back(v);
    return values;
}

}  // namespace

TEST(Photo, MetadataAgreesWithExiftool) {
    ASSERT_TRUE(testing_support::haveTool("exiftool"));
    TempDir dir;
    const std::string path = dir.file("IMG_0042.jpg");
    run(std::string(systemPython()) + " -c \"from PIL import Image; Image.new('RGB', (320, 240), (90, 120, 30)).save('" +
        path + "', quality=90)\"");
    // Orientation 6 and a focal length of 35.5 differ from the defaults, so a tag that was not
    // read cannot pass unnoticed.
    run("exiftool -q -overwrite_original -n -Orientation=6 -FocalLength=35.5 -Make=Tavisol '" + path + "'");
    const std::vector<double> expected = exiftoolValues(path);
    ASSERT_EQ(expected.size(), 4u);

    Photo photo;
    ASSERT_TRUE(photo.open(path));
    EXPECT_EQ(photo.path(), path);
    EXPECT_EQ(photo.width(), int(expected[0]));
    EXPECT_EQ(photo.height(), int(expected[1]));
    EXPECT_EQ(photo.orientation(), int(expected[2]));
    EXPECT_DOUBLE_EQ(photo.focalLength(), expected[3]);
    EXPECT_TRUE(photo.meta().contains("System/FileSize"));
    EXPECT_TRUE(photo.meta().contains("System/FileModifyDate"));
    EXPECT_EQ(photo.imageMeta(0).value("Exif/Orientation"), "6");

    // A clone shares the metadata until one of the two replaces it.
    const auto copy = photo.clone();
    // The metadata is changed in a copy and then set as a whole. That detaches the clone, and the
    // original still reports orientation 6.
    MetaData changed = copy->meta();
    changed.setValue("Exif/Orientation", "1");
    copy->setMeta(changed);
    EXPECT_EQ(photo.orientation(), 6);
    EXPECT_EQ(copy->orientation(), 1);

    // A failed open leaves the record as it was.
    EXPECT_FALSE(photo.open(dir.file("missing.jpg"), 3));
    EXPECT_EQ(photo.path(), path);
    EXPECT_EQ(photo.layer(), 0u);
    EXPECT_EQ(photo.width(), int(expected[0]));

    Photo missing;
    // Setting a path does not open the file. Accessors then give a zero or an empty image for a
    // missing file, while imageMeta() throws and names the path.
    missing.setPath(dir.file("missing.jpg"));
    EXPECT_EQ(missing.orientation(), 0);
    EXPECT_TRUE(missing.thumbnail(64, 64, silent).empty());
    try {
        missing.imageMeta(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't load image: " + dir.file("missing.jpg"));
    }
}

TEST(Photo, ThumbnailWalksTheTiffPyramid) {
    ASSERT_TRUE(pathExists("/usr/bin/convert"));
    TempDir dir;
    const std::string path = dir.file("pyramid.tif");
    // Each page has a colour of its own, so the thumbnail tells which page was read. The grey page has
    // another channel layout and is passed over; the last one is no half of the one before and ends the walk.
    run("/usr/bin/convert -size 4000x3000 xc:red -size 2000x1500 xc:lime -size 1000x750 xc:blue "
        "-size 600x450 xc:gray50 -size 500x375 xc:magenta -size 300x300 xc:yellow -compress zip '" +
        path + "'");
    const auto pages = runCommand("identify -format '%wx%h %[channels]\\n' '" + path + "'");
    ASSERT_EQ(pages.exit_code, 0) << pages.output;
    // Makes sure the installed tool wrote the grey page and its neighbours with the layouts the
    // walk depends on.
    EXPECT_NE(pages.output.find("600x450 gray\n500x375 srgb\n300x300 srgb"), std::string::npos) << pages.output;
    Photo photo;
    ASSERT_TRUE(photo.open(path));
    EXPECT_EQ(photo.width(), 4000);
    struct Case {
        std::uint64_t size;
        std::uint64_t width, height;
        std::uint8_t rgb[3];
    };
    // A size of 192 or 100 ends at the 500-pixel magenta page, the last one in the chain. A size
    // of 800 reads the 2000-pixel page although 1000 pixels would be enough, and 3000 can only use
    // the first page. The 4:3 shape is kept, so 192 gives a height of 144.
    for (const Case& c : {Case{192, 192, 144, {255, 0, 255}}, Case{100, 100, 75, {255, 0, 255}},
                          Case{800, 800, 600, {0, 255, 0}}, Case{3000, 3000, 2250, {255, 0, 0}}}) {
        const any_image thumbnail = photo.thumbnail(c.size, c.size, silent);
        ASSERT_EQ(thumbnail.type, DT_UINT8);
        ASSERT_EQ(thumbnail.channels, 3u);
        EXPECT_EQ(thumbnail.width, c.width);
        EXPECT_EQ(thumbnail.height, c.height);
        // Every page has one flat colour, so a single pixel identifies the page.
        const auto* pixel = static_cast<const std::uint8_t*>(thumbnail.rowAddress(thumbnail.height / 2));
        for (int k = 0; k < 3; ++k) EXPECT_EQ(pixel[k], c.rgb[k]) << c.size;
    }
    // A later layer never looks at the pages after it.
    photo.setLayer(2);
    const any_image layer = photo.thumbnail(100, 100, silent);
    EXPECT_EQ(layer.width, 100u);
    // Layer 2 is the blue 1000 x 750 page, so the third sample is full. Starting from the first
    // layer, the same size gave magenta.
    EXPECT_EQ(static_cast<const std::uint8_t*>(layer.rowAddress(0))[2], 255);
    EXPECT_EQ(photo.label(), "pyramid.tif [3]");
}

TEST(Photo, PathsLabelsAndPageKinds) {
    Photo photo;
    photo.setPath("C:\\data\\flight 1\\DSC_0001.JPG");
    EXPECT_EQ(photo.path(), "C:/data/flight 1/DSC_0001.JPG");
    EXPECT_EQ(photo.label(), "DSC_0001.JPG");
    photo.setLayer(1);
    // The suffix appears only for layers after the first, with the layer number raised by one.
    EXPECT_EQ(photo.label(), "DSC_0001.JPG [2]");

    MetaData depth;
    depth.setValue("Camera/ImageType", "depth");
    ImageTagMap entries;
    entries[ImageTag::Xmp] = bytesTag(makeXmpPacket(depth));
    EXPECT_FALSE(Photo::isColorPage(entries));
    MetaData colour;
    colour.setValue("Camera/ImageType", "color");
    entries[ImageTag::Xmp] = bytesTag(makeXmpPacket(colour));
    EXPECT_TRUE(Photo::isColorPage(entries));
    // A page without an XMP packet counts as a colour page.
    EXPECT_TRUE(Photo::isColorPage(ImageTagMap()));

    // The cloud path is used only when the settings say so.
    photo.setCloudPath("s3:\\bucket\\DSC_0001.JPG");
    EXPECT_EQ(photo.filePath(), photo.path());
    // The settings are shared by the whole program, so cloud mode is switched off again below;
    // otherwise later tests would get cloud paths as well.
    ProcessingSettings settings = processingSettings();
    settings.cloudMode = true;
    setProcessingSettings(settings);
    EXPECT_EQ(photo.filePath(), "s3:/bucket/DSC_0001.JPG");
    settings.cloudMode = false;
    setProcessingSettings(settings);
}

TEST(Photo, DepthPagesAreFoundByTheirXmpType) {
    TempDir dir;
    const std::string path = dir.file("scan.tif");
    MetaData depth;
    depth.setValue("Camera/ImageType", "depth");
    testing_support::writeFileBytes(dir.file("depth.xmp"), makeXmpPacket(depth));
    // Pillow writes the float page with the XMP packet (TIFF tag 700) this program reads the kind from.
    run(std::string(systemPython()) + " -c \"import numpy; from PIL import Image; "
        "d = (numpy.arange(48, dtype=numpy.float32).reshape(6, 8) * 0.5); "
        "Image.fromarray(d, mode='F').save('" + path + "', tiffinfo={700: open('" + dir.file("depth.xmp") +
        "', 'rb').read()})\"");
    Photo photo;
    ASSERT_TRUE(photo.open(path));
    EXPECT_FALSE(Photo::isColorPage(photo.imageEntries()));
    const typed_image<float> page = photo.depthImage();
    ASSERT_EQ(page.width, 8u);
    ASSERT_EQ(page.height, 6u);
    // The samples count up row by row in steps of 0.5, so column 3 of row 2 holds (16 + 3) * 0.5 =
    // 9.5.
    EXPECT_FLOAT_EQ(page.at(3, 2, 0), (2 * 8 + 3) * 0.5f);
    EXPECT_EQ(photo.depthImageInfo().width, 8u);
    // With no intensity page in the file the image is empty and its info reports a width of zero;
    // neither call throws.
    EXPECT_TRUE(photo.intensityImage().empty());
    EXPECT_EQ(photo.intensityImageInfo().width, 0u);
    // Another pixel type fails the cast instead of reading as floats.
    const std::string bytes = dir.file("bytes.tif");
    // This page is marked as depth in the same way but holds 8-bit samples.
    run(std::string(systemPython()) + " -c \"from PIL import Image; Image.new('L', (4, 4)).save('" + bytes +
        "', tiffinfo={700: open('" + dir.file("depth.xmp") + "', 'rb').read()})\"");
    Photo other;
    ASSERT_TRUE(other.open(bytes));
    EXPECT_THROW(other.depthImage(), std::bad_cast);
}
