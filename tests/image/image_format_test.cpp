/*
 * Checks how image formats are named and recognised, both from a path's extension and from the
 * leading bytes of the content. Content detection is tried on short hand-written signatures and
 * then on real files produced by ImageMagick and bzip2. It has a stream and a buffer overload, and
 * the generated images go through both, which must agree. The last test runs external programs, so
 * it depends on what is installed.
 */
#include "image/image_format.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "image/fixed_buffer.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// Lets the tables hold plain strings while exercising the stream overload.
ImageFormat detectBytes(const std::string& bytes) {
    std::istringstream stream(bytes);
    return detectImageFormat(stream);
}

// Brings a signature up to 16 bytes so that a short head is not rejected for its length alone.
// resize would also cut a longer head, so heads must stay within 16 bytes.
std::string padded(std::string head) {
    head.resize(16, '\x01');
    return head;
}

TEST(ImageFormatTest, NamesExtensionsAndMimeTypes) {
    // Case is ignored and only the last suffix counts, so scan.tif.bz2 is BZ2. A dot in a folder
    // name does not count as an extension.
    EXPECT_EQ(imageFormatFromExtension("/data/photo.JPEG"), ImageFormatJPEG);
    EXPECT_EQ(imageFormatFromExtension("a.Tiff"), ImageFormatTIFF);
    EXPECT_EQ(imageFormatFromExtension("scan.tif.bz2"), ImageFormatBZ2);
    EXPECT_EQ(imageFormatFromExtension("/data/folder.png/file"), ImageFormatNone);
    EXPECT_EQ(imageFormatFromExtension("gray.pgm"), ImageFormatPNM);
    EXPECT_EQ(imageFormatFromExtension("float.pfm"), ImageFormatPNM);
    // The mapping is not symmetrical: .pnm is the extension given for PNM below, yet it is not
    // recognised when read from a path.
    EXPECT_EQ(imageFormatFromExtension("written.pnm"), ImageFormatNone);
    EXPECT_EQ(imageFormatFromExtension("tile.terrain"), ImageFormatTerrain);
    EXPECT_EQ(imageFormatFromExtension("texture.ktx"), ImageFormatKTX);
    EXPECT_EQ(imageFormatFromExtension("noextension"), ImageFormatNone);

    EXPECT_EQ(imageFormatExtension(ImageFormatPNM), ".pnm");
    EXPECT_EQ(imageFormatExtension(ImageFormatJPEG), ".jpg");
    EXPECT_EQ(imageFormatExtension(ImageFormatBZ2), "");
    // Numbers cast to the enum, including a negative one, give an empty string, so callers need no
    // range check first.
    EXPECT_EQ(imageFormatExtension(ImageFormat(22)), "");
    EXPECT_EQ(imageFormatExtension(ImageFormat(-1)), "");
    EXPECT_EQ(imageFormatMimeType(ImageFormatDDS), "image/vnd-ms.dds");
    EXPECT_EQ(imageFormatMimeType(ImageFormatKTX), "image/ktx2");
    EXPECT_EQ(imageFormatMimeType(ImageFormatTerrain), "application/vnd.quantized-mesh");
    // A known format may still lack a MIME type; an empty string reports that.
    EXPECT_EQ(imageFormatMimeType(ImageFormatBMP), "");
    EXPECT_EQ(imageFormatName(ImageFormatCR2), "Canon CR2");
    EXPECT_EQ(imageFormatName(ImageFormatJP2), "JPEG 2000");
    EXPECT_EQ(imageFormatName(ImageFormatBZ2), "");
    EXPECT_EQ(imageFormatName(ImageFormatNone), "");
}

TEST(ImageFormatTest, SignaturesThatNoToolHereWrites) {
    struct Case {
        // A std::string, because signatures contain zero bytes. A plain literal ends at its first
        // zero, so the rows that pass a length do so to keep the bytes after it.
        std::string bytes;
        ImageFormat format;
    };
    // The CR rows split the literal after \x00 because C is a hex digit and would be read as part
    // of the escape. They also show that CR2 needs little-endian order and version byte 2;
    // otherwise the file counts as an ordinary TIFF.
    const Case cases[] = {
        {padded("\xFF\x0A"), ImageFormatJXL},
        {padded(std::string("\x00\x00\x00\x0CJXL \x0D\x0A", 10)), ImageFormatJXL},
        {padded("\xABKTX 20\xBB\x0D\x0A"), ImageFormatKTX},
        {padded("\xABKTX 11\xBB\x0D\x0A"), ImageFormatNone},
        {padded(std::string("II*\x00\x10\x00\x00\x00" "CR\x02\x00", 12)), ImageFormatCR2},
        {padded(std::string("II*\x00\x10\x00\x00\x00" "CR\x03\x00", 12)), ImageFormatTIFF},
        {padded(std::string("MM\x00*\x00\x00\x00\x10" "CR\x02\x01", 12)), ImageFormatTIFF},
        {padded("\xED\xFE"), ImageFormatSEQ},
        {padded("Ss"), ImageFormatARA},
        {padded(std::string("\x00\x00\x02", 3)), ImageFormatTGA},
        {padded(std::string("\x00\x01\x01", 3)), ImageFormatNone},
        {padded("PF\n8 8\n"), ImageFormatNone},
        {padded("P4\n8 8\n"), ImageFormatNone},
        {padded("BZh91AY&SY"), ImageFormatBZ2},
        {padded("RIFFxxxxAVI "), ImageFormatWebP},
        {padded("GIF89a"), ImageFormatNone},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHD", ImageFormatNone},  // 15 bytes only
    };
    for (const Case& c : cases)
        EXPECT_EQ(detectBytes(c.bytes), c.format) << c.bytes;

    std::istringstream bad(padded("\xFF\xD8"));
    // The bytes are a valid JPEG start, so only the stream's state can lead to ImageFormatNone
    // here.
    bad.setstate(std::ios_base::badbit);
    EXPECT_EQ(detectImageFormat(bad), ImageFormatNone);
    // tellg reports -1 on a failed stream, so the state is cleared before the position is read.
    bad.clear();
    EXPECT_EQ(bad.tellg(), std::streampos(0));  // nothing was read

    // A default-constructed buffer has no bytes to inspect and must give ImageFormatNone.
    EXPECT_EQ(detectImageFormat(shared_buffer()), ImageFormatNone);
    EXPECT_EQ(detectImageFormat(shared_buffer(padded("\xFF\xD8"))), ImageFormatJPEG);
}

// When ImageMagick cannot write a format, the Debian package that brings its coder (as scripts/packages
// names it), so that a failure says what to install rather than only "no encode delegate".
std::string missingCoderHint(const std::string& output, const std::string& target) {
    // Two spellings of the same ImageMagick error are accepted. For other failures the hint stays
    // empty, so the message does not blame a missing package.
    if (output.find("no encode delegate") == std::string::npos && output.find("NoEncodeDelegate") == std::string::npos)
        return std::string();
    // Without a dot, rfind returns npos, and adding 1 wraps to 0, so the whole name is taken.
    const std::string extension = target.substr(target.rfind('.') + 1);
    const char* package = extension == "exr" ? "libmagickcore-6.q16-6-extra" : "libmagickcore-6.q16-6";
    return "\nImageMagick has no coder for ." + extension + ": install the Debian package " + package +
           " (scripts/install-deps does)";
}

// Files written by ImageMagick (and bzip2), one per format it can make, recognised by content.
TEST(ImageFormatTest, RecognisesFilesMadeByImageMagick) {
    // A missing tool fails the test instead of skipping it.
    ASSERT_TRUE(testing_support::haveTool("convert"));
    ASSERT_TRUE(testing_support::haveTool("bzip2"));
    TempDir dir;
    struct Case {
        const char* target;  // ImageMagick's output name, with a format prefix where the extension is not enough
        const char* options;
        ImageFormat format;
    };
    const Case cases[] = {
        {"a.jpg", "", ImageFormatJPEG},
        {"a.tif", "", ImageFormatTIFF},
        {"b.tif", "-endian MSB", ImageFormatTIFF},
        {"TIFF64:c.tif", "", ImageFormatTIFF},
        {"a.png", "", ImageFormatPNG},
        {"a.bmp", "", ImageFormatBMP},
        {"a.exr", "", ImageFormatEXR},
        {"a.pgm", "-colorspace gray", ImageFormatPNM},
        {"a.ppm", "", ImageFormatPNM},
        {"a.pfm", "-colorspace gray", ImageFormatPNM},
        {"a.sgi", "", ImageFormatSGI},
        {"a.tga", "-type TrueColor -compress none", ImageFormatTGA},
        {"a.dds", "", ImageFormatDDS},
        {"a.jp2", "", ImageFormatJP2},
        {"J2K:a.j2k", "", ImageFormatJP2},
        {"a.webp", "", ImageFormatWebP},
    };
    for (const Case& c : cases) {
        std::string target = c.target;
        std::string prefix;
        // A format prefix has to stand before the whole path, not before the file name.
        // "TIFF64:c.tif" is split into "TIFF64:" and "c.tif", so the directory can go between
        // them.
        const size_t colon = target.find(':');
        if (colon != std::string::npos) {
            prefix = target.substr(0, colon + 1);
            target = target.substr(colon + 1);
        }
        const std::string path = dir.file(target);
        // The options stay unquoted so the shell splits them into words; prefix and path are
        // quoted together as one argument.
        const auto made = testing_support::runCommand("convert -size 17x9 gradient:red-blue " +
                                                      std::string(c.options) + " '" + prefix + path + "'");
        ASSERT_EQ(made.exit_code, 0) << made.output << missingCoderHint(made.output, target);
        const std::string bytes = testing_support::readFileBytes(path);
        EXPECT_EQ(detectBytes(bytes), c.format) << c.target;
        const shared_buffer buffer(bytes);
        EXPECT_EQ(detectImageFormat(buffer), c.format) << c.target;
    }
    // Uses the a.png left by the loop above, so that row must stay in the table. -k keeps the
    // original, and bzip2 adds .bz2 to the name.
    const auto packed = testing_support::runCommand("bzip2 -k '" + dir.file("a.png") + "'");
    ASSERT_EQ(packed.exit_code, 0) << packed.output;
    EXPECT_EQ(detectBytes(testing_support::readFileBytes(dir.file("a.png.bz2"))), ImageFormatBZ2);
}

}  // namespace
