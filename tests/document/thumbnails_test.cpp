/*
 * Checks the thumbnails asset: which image format is chosen for which pixels, how the container is
 * laid out, and when image bytes are read or written. The first test takes one set of images from
 * encoding through storing, storing again and reopening, and follows the state of the entries on
 * the way. The second loads containers written by hand, to separate entries that are skipped from
 * documents that are refused.
 */
#include <gtest/gtest.h>

#include "core/doc_node.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/thumbnails.h"
#include "image/image_format.h"
#include "saved_project_fixture.h"

using testing_support::pathExists;
using testing_support::runCommand;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// Fills the rows byte by byte and not by element, so the same loop serves 8-bit and 16-bit images.
// Values wrap at 256: the last byte of an 8-bit image with four channels is 31 * 7 + 5 * 13 = 282,
// stored as 26.
any_image gradient(std::uint64_t channels, DataType type) {
    any_image image(8, 6, channels, type);
    for (std::uint64_t y = 0; y < image.height; ++y) {
        auto* row = static_cast<std::uint8_t*>(image.rowAddress(y));
        for (std::uint64_t x = 0; x < image.width * channels * image.elem_size; ++x)
            row[x] = static_cast<std::uint8_t>(x * 7 + y * 13);
    }
    ChannelLayout layout = ChannelLayout::fromFormat(channels == 4 ? ChannelLayout::RGBA : ChannelLayout::RGB);
    if (channels == 3 || channels == 4) image.setLayout(layout);
    return image;
}

// The member holds the word "bytes" and no image, which is enough because loading does not decode
// it. Without a member name the archive has the index alone, so that a path in it leads nowhere.
void writeArchive(const std::string& path, const std::string& index, const std::string& member = std::string()) {
    ZipWriter writer;
    writer.open(path);
    if (!member.empty()) writer.addFile(member, "bytes", false);
    writer.addFile("doc.xml", index);
    writer.close();
}

}  // namespace

// The steps build on each other: later checks depend on which entries are already in the container
// and which are still only in memory.
TEST(Thumbnails, StoresEachFormatStoredAndReadsImagesOnlyWhenAsked) {
    TempDir dir;
    saved_project::Project project(dir);
    auto thumbnails = std::make_shared<Thumbnails>();
    EXPECT_TRUE(Thumbnails::encodeImage(any_image()).empty());
    // The pixels choose the format: three 8-bit channels give JPEG, a fourth channel gives PNG,
    // and 16-bit data gives TIFF.
    const shared_buffer jpeg = Thumbnails::encodeImage(gradient(3, DT_UINT8));
    const shared_buffer png = Thumbnails::encodeImage(gradient(4, DT_UINT8));
    const shared_buffer tiff = Thumbnails::encodeImage(gradient(3, DT_UINT16));
    EXPECT_EQ(detectImageFormat(jpeg), ImageFormatJPEG);
    EXPECT_EQ(detectImageFormat(png), ImageFormatPNG);
    EXPECT_EQ(detectImageFormat(tiff), ImageFormatTIFF);
    // Set out of order on purpose of the listing below, which comes out sorted by camera: 2, 3, 7.
    thumbnails->setThumbnail(7, jpeg);
    thumbnails->setThumbnail(2, png);
    thumbnails->setThumbnail(3, tiff);
    thumbnails->setThumbnail(4, shared_buffer());
    project.frame->setThumbnails(thumbnails);
    thumbnails->store(silent);

    // The frame's first thumbnails were saved with the project: these get a folder of their own.
    const std::string container = project.frameFolder() + "/thumbnails.1/thumbnails.zip";
    EXPECT_EQ(thumbnails->path(), container);
    // An empty image is left out; images are stored as they are, the document deflated and last.
    EXPECT_EQ(saved_project::zipMembers(container), "c2.png 0\nc3.tif 0\nc7.jpg 0\ndoc.xml 8\n");
    ZipReader reader;
    reader.open(container);
    std::string text;
    reader.readMember("doc.xml", text);
    const auto root = parseXml(text);
    EXPECT_EQ(root->attribute("version"), "1.2.0");
    // Camera 4 has an empty image and gets no element either, so the index names just what the
    // archive holds. That puts camera 7 at position 2.
    ASSERT_EQ(root->childCount(), 3u);
    EXPECT_EQ(root->child(2)->attribute("camera_id"), "7");
    EXPECT_EQ(root->child(2)->attribute("path"), "c7.jpg");

    // ImageMagick reads each member as the format and depth it was written in.
    for (const char* member : {"c2.png", "c3.tif", "c7.jpg"}) {
        std::string bytes;
        reader.readMember(member, bytes);
        testing_support::writeFileBytes(dir.file(member), bytes);
    }
    ASSERT_TRUE(testing_support::haveTool("identify"));
    const auto identified = runCommand("identify -format '%m %z %wx%h\\n' " + dir.file("c2.png") + " " +
                                       dir.file("c3.tif") + " " + dir.file("c7.jpg"));
    // The TIFF keeps 16 bits; the two other formats have 8.
    EXPECT_EQ(identified.output, "PNG 8 8x6\nTIFF 16 8x6\nJPEG 8 8x6\n");

    // Storing keeps the bytes in memory but marks the entry as backed by the container, so the
    // next store has no reason to write it.
    EXPECT_EQ(thumbnails->entry(7).state, ThumbnailEntry::Read);
    EXPECT_FALSE(thumbnails->isModified());
    // An image still only in memory (the empty one) makes the next store write; without it nothing does.
    thumbnails->removeCamera(4);
    thumbnails->store(silent);
    // Once the file is deleted only a write could bring it back, which makes the skipped store
    // visible.
    filesystem::removeFile(container);
    thumbnails->store(silent);
    EXPECT_FALSE(pathExists(container));

    // Setting an image again makes it new, even with the same bytes. The store then writes the
    // whole container, including the two images that did not change.
    thumbnails->setThumbnail(7, jpeg);
    thumbnails->store(silent);
    auto reopened = std::make_shared<Thumbnails>(container);
    reopened->load(silent);
    EXPECT_EQ(reopened->entry(3).state, ThumbnailEntry::Stored);
    // The total is known from the archive without reading the images: camera 2 is still in the
    // Stored state further down.
    EXPECT_EQ(reopened->dataSize(), jpeg.size() + png.size() + tiff.size());
    EXPECT_EQ(reopened->thumbnail(3).toString(), tiff.toString());
    EXPECT_EQ(reopened->entry(3).state, ThumbnailEntry::Read);
    // With false the bytes are returned but not kept, so the entry stays as it was; the plain call
    // above turned camera 3 to Read.
    EXPECT_EQ(reopened->thumbnail(2, false).toString(), png.toString());
    EXPECT_EQ(reopened->entry(2).state, ThumbnailEntry::Stored);
    EXPECT_TRUE(reopened->thumbnail(9).empty());
    EXPECT_FALSE(reopened->hasThumbnail(4));

    // Two cameras are mapped to the same key and the image of 7 replaces that of 2. Camera 3 is
    // not in the map and is dropped.
    reopened->remapCameras({{2, 2}, {7, 2}});
    EXPECT_EQ(reopened->cameraKeys(), (KeySet{2}));
    EXPECT_EQ(reopened->thumbnail(2).toString(), jpeg.toString());
    EXPECT_TRUE(reopened->isModified());
}

// An entry with a negative camera or without a path is passed over; one that names an absent
// member fails the load.
TEST(Thumbnails, IgnoresIncompleteEntriesAndRefusesMissingMembers) {
    TempDir dir;
    const std::string ignored = dir.file("ignored.zip");
    writeArchive(ignored,
                 "<thumbnails version=\"1.2.0\"><thumbnail camera_id=\"-1\" path=\"c1.jpg\"/>"
                 "<thumbnail camera_id=\"2\"/><thumbnail camera_id=\"3\" path=\"c3.jpg\"/></thumbnails>",
                 "c3.jpg");
    auto thumbnails = std::make_shared<Thumbnails>(ignored);
    thumbnails->load(silent);
    EXPECT_EQ(thumbnails->cameraKeys(), (KeySet{3}));
    EXPECT_EQ(thumbnails->thumbnail(3).toString(), "bytes");

    struct Case {
        const char* document;
        const char* message;
    };
    // The first document has no version and still gets as far as looking for its member. The
    // second fails at the name of its root.
    for (const Case& c :
         {Case{"<thumbnails><thumbnail camera_id=\"2\" path=\"c2.jpg\"/></thumbnails>", "Can't find file: c2.jpg"},
          Case{"<photos/>", "Invalid thumbnails document"}}) {
        const std::string path = dir.file("bad.zip");
        writeArchive(path, c.document);
        auto bad = std::make_shared<Thumbnails>(path);
        try {
            bad->load(silent);
            ADD_FAILURE() << c.document;
        } catch (const std::exception& e) {
            // Searches for the message instead of comparing it, so the error may carry more text
            // around it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(bad->isLoaded());
    }
}
