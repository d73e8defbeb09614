/*
 * Writes JPEG files from synthetic gradients and tags, then checks them with exiftool and Pillow
 * as well as the project's own reader. Tests on whole images go through saveImage, which throws
 * file_io_error when the metadata cannot be written. The tests of missing rows and of a zero size
 * drive ImageWriterJPEG directly, where failures come back as false. There the calls follow a set
 * order: open, then writeScanline from row 0 upwards without gaps, then finish.
 */
#include "image/formats/image_writer_jpeg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/exceptions.h"
#include "image/format_test_helpers.h"
#include "image/formats/image_reader_jpeg.h"
#include "image/image_io.h"
#include "image/metadata/meta_data.h"
#include "image/metadata/xmp_packet_writer.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// The mask keeps the low eight bits, so the ramp wraps: in a 64 x 48 image the first channel at x
// = 63, y = 47 is 252 + 94 = 346, stored as 90. A channel count other than 1 or 3 is laid out as
// RGBA, so it must be 4.
typed_image<uint8_t> gradient(uint64_t width, uint64_t height, uint64_t channels) {
    typed_image<uint8_t> image(width, height, channels);
    image.setLayout(ChannelLayout::fromFormat(channels == 1   ? ChannelLayout::Gray
                                              : channels == 3 ? ChannelLayout::RGB
                                                              : ChannelLayout::RGBA));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < channels; ++c)
                image.at(x, y, c) = uint8_t((x * 4 + y * 2 + c * 60) & 0xFF);
    return image;
}

ImageTagMap photoTags(const std::string& xmp) {
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Tavisol");
    tags[ImageTag::Model] = Variant("Q1 Survey");
    tags[ImageTag::FocalLength] = Variant(4.5);
    tags[ImageTag::GPSLatitudeRef] = Variant("N");
    // Degrees, minutes and seconds: 51 + 30 / 60 + 36 / 3600 = 51.51, and the longitude is 7 / 60
    // + 39 / 3600 = 0.1275. The numbers stay positive, and the reference letters carry the
    // hemisphere.
    tags[ImageTag::GPSLatitude] = Variant(std::vector<double>{51, 30, 36});
    tags[ImageTag::GPSLongitudeRef] = Variant("W");
    tags[ImageTag::GPSLongitude] = Variant(std::vector<double>{0, 7, 39});
    tags[ImageTag::GPSAltitude] = Variant(35.0);
    tags[ImageTag::Xmp] = bytesTag(xmp);
    return tags;
}

}  // namespace

TEST(JpegWriter, ExifAndXmpReadBackUnchangedByOutsideReaders) {
    TempDir dir;
    MetaData meta;
    meta.setValue("Camera/CameraType", "frame");
    // The characters <, > and & have to be escaped in XML, so a missing or doubled escape would
    // show in exiftool's output.
    meta.setValue("Tiff/Software", "Corvantis <survey> & co");
    const std::string xmp = makeXmpPacket(meta);
    const std::string path = dir.file("photo.jpg");
    saveImage(path, gradient(64, 48, 3), photoTags(xmp));

    // The # suffix asks exiftool for the plain number instead of formatted text, and the single
    // quotes stop the shell from expanding the $ names.
    const std::string exif = runTool("exiftool", "-p '$Make|$Model|$FocalLength|$GPS:GPSLatitude#|$GPSLatitudeRef#|"
                                                 "$GPS:GPSLongitude#|$GPSLongitudeRef#|$GPSAltitude|$XMP-tiff:Software' " + path);
    EXPECT_EQ(exif, "Tavisol|Q1 Survey|4.5 mm|51.51|N|0.1275|W|35 m|Corvantis <survey> & co\n");
    writeFileBytes(dir.file("xmp.sh"), "exiftool -b -XMP '" + path + "' > '" + dir.file("xmp.out") + "'");
    testing_support::runCommand("sh " + dir.file("xmp.sh"));
    EXPECT_EQ(readFileBytes(dir.file("xmp.out")), xmp);

    // 0x8769 and 0x8825 point to the Exif and GPS directories, and 0x920A is the focal length. The
    // lines are read below in the order in which the script prints them.
    const std::string pil = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
exif = im.getexif()
focal = exif.get_ifd(0x8769)[0x920A]
gps = exif.get_ifd(0x8825)
print(im.format, im.mode, im.size[0], im.size[1])
print(exif[0x010F], '|', exif[0x0110], sep='')
print(focal.numerator, focal.denominator)
print(gps[1], [float(v) for v in gps[2]], gps[3], [float(v) for v in gps[4]])
ident = b'http://ns.adobe.com/xap/1.0/\x00'
packets = [data[len(ident):] for name, data in im.applist if name == 'APP1' and data.startswith(ident)]
print(packets == [open(sys.argv[2], 'rb').read()])
px = im.getpixel((10, 20))
print(px)
)";
    writeFileBytes(dir.file("expected.xmp"), xmp);
    const std::string out = runPython(dir, pil, path + " " + dir.file("expected.xmp")).output;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "JPEG RGB 64 48") << out;
    std::getline(lines, line);
    EXPECT_EQ(line, "Tavisol|Q1 Survey");
    std::getline(lines, line);
    // 4.5 is stored as a fraction with the largest 32-bit numerator: 4294967295 / 4.5 =
    // 954437176.67, cut to 954437176. The quotient still equals 4.5 to eight decimals.
    EXPECT_EQ(line, "4294967295 954437176");
    std::getline(lines, line);
    EXPECT_EQ(line, "N [51.0, 30.0, 36.0] W [0.0, 7.0, 39.0]");
    std::getline(lines, line);
    EXPECT_EQ(line, "True");
    std::getline(lines, line);
    // Lossy, but close to the written (40 + 40, 40 + 40 + 60, 40 + 40 + 120).
    int r, g, b;
    ASSERT_EQ(std::sscanf(line.c_str(), "(%d, %d, %d)", &r, &g, &b), 3) << line;
    EXPECT_NEAR(r, 80, 12);
    EXPECT_NEAR(g, 140, 12);
    EXPECT_NEAR(b, 200, 12);
}

TEST(JpegWriter, ChannelLayoutsAndQuality) {
    TempDir dir;
    saveImage(dir.file("rgba.jpg"), gradient(32, 16, 4));
    saveImage(dir.file("grey.jpg"), gradient(32, 16, 1));
    ImageTagMap low;
    low[ImageTag::Quality] = Variant::fromInt(20);
    saveImage(dir.file("q20.jpg"), gradient(32, 16, 3), low);
    saveImage(dir.file("q90.jpg"), gradient(32, 16, 3));
    const std::string out = runPython(dir, R"(
import sys
from PIL import Image
for name in sys.argv[1:]:
    im = Image.open(name)
    print(im.mode, im.size)
)", dir.file("rgba.jpg") + " " + dir.file("grey.jpg")).output;
    EXPECT_EQ(out, "RGB (32, 16)\nL (32, 16)\n");
    EXPECT_LT(readFileBytes(dir.file("q20.jpg")).size(), readFileBytes(dir.file("q90.jpg")).size());

    // A quality alone makes no Exif segment: it would hold a TIFF header without a directory, which outside
    // readers report as corrupt.
    std::vector<JpegSegment> segments;
    std::string scan;
    ASSERT_TRUE(splitJpegHeader(readFileBytes(dir.file("q20.jpg")), segments, scan));
    bool exif = false;
    // Segment bytes start with marker and length, so the identifier is at 4. It has to be compared
    // because XMP segments use the same 0xE1 marker.
    for (const JpegSegment& s : segments)
        exif = exif || (s.marker == 0xE1 && s.bytes.substr(4, 6) == std::string("Exif\0\0", 6));
    EXPECT_FALSE(exif);
    const std::string pil = runPython(dir, R"(
import sys
from PIL import Image
print(len(Image.open(sys.argv[1]).getexif()))
)", dir.file("q20.jpg")).output;
    EXPECT_EQ(pil, "0\n");
}

TEST(JpegWriter, MissingRowsComeOutBlack) {
    std::ostringstream out;
    ImageWriterJPEG writer;
    ImageInfo description;
    description.width = 16;
    description.height = 16;
    description.channels = 1;
    description.type = DT_UINT8;
    description.roles[int(ChannelRole::I)] = 0;
    ASSERT_TRUE(writer.open(out, description));
    const std::vector<uint8_t> white(16, 255);
    // Eight rows fill one row of 8 x 8 blocks exactly, so the edge between white and black falls
    // on a block border and does not blur either side.
    for (uint64_t row = 0; row < 8; ++row)
        ASSERT_TRUE(writer.writeScanline(row, white.data()));
    // After row 7 the writer accepts only row 8, so the repeated 3 and the 9 that skips a row are
    // both refused. finish then fills rows 8 to 15 with black.
    EXPECT_FALSE(writer.writeScanline(3, white.data()));
    EXPECT_FALSE(writer.writeScanline(9, white.data()));
    ASSERT_TRUE(writer.finish());

    std::istringstream in(out.str());
    ImageTagMap metadata;
    const any_image back = readImage(in, ImageFormatJPEG, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    ASSERT_EQ(back.height, 16u);
    const typed_image<uint8_t> pixels(back);
    EXPECT_GT(pixels.at(4, 2, 0), 240);
    EXPECT_LT(pixels.at(4, 14, 0), 15);
}

TEST(JpegWriter, MetadataTooLargeForASegmentIsReported) {
    TempDir dir;
    const std::string path = dir.file("kept.jpg");
    saveImage(path, gradient(16, 16, 3));
    const std::string before = readFileBytes(path);

    struct Case {
        const char* name;
        ImageTagMap tags;
    };
    ImageTagMap bigXmp;
    bigXmp[ImageTag::Xmp] = bytesTag(std::string(70000, 'x'));
    ImageTagMap bigExif;
    bigExif[ImageTag::ImageDescription] = Variant(std::string(70000, 'd'));
    // A segment's length is a 16-bit number, so 70000 bytes cannot be expressed. The save must
    // throw and leave the file from the earlier save unchanged.
    for (const Case& c : {Case{"xmp", bigXmp}, Case{"exif", bigExif}}) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_THROW(saveImage(path, gradient(16, 16, 3), c.tags), file_io_error);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("does not fit in a marker segment"), std::string::npos) << message;
        EXPECT_EQ(readFileBytes(path), before);
    }
    // Just below the limit the packet is written.
    ImageTagMap fits;
    // 29 is the length of the XMP identifier with its closing NUL, so identifier and packet
    // together take up exactly kMaxSegmentPayload bytes.
    fits[ImageTag::Xmp] = bytesTag(std::string(ImageWriterJPEG::kMaxSegmentPayload - 29, 'x'));
    saveImage(path, gradient(16, 16, 3), fits);
    std::ifstream file(path, std::ios::binary);
    ImageReaderJPEG reader;
    ASSERT_TRUE(reader.open(file, {}));
    EXPECT_EQ(tagBytes(reader.info.tags[ImageTag::Xmp]).size(), ImageWriterJPEG::kMaxSegmentPayload - 29);
}

TEST(JpegWriter, ZeroSizeIsRefused) {
    std::ostringstream out;
    ImageWriterJPEG writer;
    ImageInfo description;
    testing::internal::CaptureStderr();
    // The description is left as constructed, with no size set. Matching the whole of stderr also
    // shows that nothing else is printed.
    EXPECT_FALSE(writer.open(out, description));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zero image size\n");
}
