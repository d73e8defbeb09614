#include "image/formats/image_reader_png.h"
#include "image/formats/image_writer_png.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/resource.h>
#include <unistd.h>

#include "image/format_test_helpers.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using namespace format_test;

namespace {

template <class T> typed_image<T> ramp(uint64_t width, uint64_t height, uint64_t channels, ChannelLayout layout, T step) {
    typed_image<T> image(width, height, channels);
    image.setLayout(layout);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < channels; ++c)
                image.at(x, y, c) = T((x + 3 * y + 11 * c) * step);
    return image;
}

std::string makePng(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    const auto result = runPython(dir, "import sys\nimport numpy as np\nfrom PIL import Image, PngImagePlugin\n"
                                       "from osgeo import gdal\n" + body, path);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return path;
}

struct OpenPng {
    explicit OpenPng(const std::string& path) : file(path, std::ios::binary) { opened = reader.open(file, {}); }
    std::ifstream file;
    ImageReaderPNG reader;
    bool opened = false;
};

}  // namespace

TEST(Png, ExifAndXmpChunksRoundTrip) {
    TempDir dir;
    const std::string path = dir.file("meta.png");
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Tavisol");
    tags[ImageTag::FocalLength] = Variant(4.5);
    const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    tags[ImageTag::Xmp] = bytesTag(xmp);
    saveImage(path, ramp<uint8_t>(32, 8, 3, ChannelLayout::fromFormat(ChannelLayout::RGB), 2), tags);

    const std::string check = runTool("pngcheck", "-vt " + path);
    EXPECT_NE(check.find("chunk eXIf"), std::string::npos) << check;
    EXPECT_NE(check.find("chunk iTXt"), std::string::npos) << check;
    EXPECT_NE(check.find("XML:com.adobe.xmp"), std::string::npos) << check;
    EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
    EXPECT_EQ(runTool("exiftool", "-p '$Make|$FocalLength' " + path), "Tavisol|4.5 mm\n");

    ImageTagMap back;
    const any_image image = readImage(path, ChannelLayout(), DT_UNDEFINED, 0, back);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(back[ImageTag::Make].toString(), "Tavisol");
    EXPECT_EQ(tagBytes(back[ImageTag::Xmp]), xmp);

    // Without tags neither chunk is written; XMP alone or a compression setting brings no eXIf chunk, which
    // would hold a header without a directory.
    saveImage(path, ramp<uint8_t>(4, 4, 1, ChannelLayout::fromFormat(ChannelLayout::Gray), 1));
    EXPECT_EQ(runTool("pngcheck", "-v " + path).find("eXIf"), std::string::npos);
    saveImage(path, ramp<uint8_t>(4, 4, 1, ChannelLayout::fromFormat(ChannelLayout::Gray), 1),
              ImageTagMap{{ImageTag::Xmp, bytesTag(xmp)}});
    const std::string both = runTool("pngcheck", "-v " + path);
    EXPECT_EQ(both.find("eXIf"), std::string::npos) << both;
    EXPECT_NE(both.find("iTXt"), std::string::npos);
    saveImage(path, ramp<uint8_t>(4, 4, 1, ChannelLayout::fromFormat(ChannelLayout::Gray), 1),
              ImageTagMap{{ImageTag::PngCompressionLevel, Variant::fromInt(9)}});
    EXPECT_EQ(runTool("pngcheck", "-v " + path).find("eXIf"), std::string::npos);

    // A packet with a zero byte inside cannot be a text chunk: the save is refused, not cut short.
    testing::internal::CaptureStderr();
    EXPECT_THROW(saveImage(path, ramp<uint8_t>(4, 4, 1, ChannelLayout::fromFormat(ChannelLayout::Gray), 1),
                           ImageTagMap{{ImageTag::Xmp, bytesTag(std::string("ab\0cd", 5))}}),
                 std::exception);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zero byte"), std::string::npos);
}

TEST(Png, SixteenBitSamplesRoundTripExactly) {
    TempDir dir;
    const std::string path = dir.file("deep.png");
    const auto image = ramp<uint16_t>(40, 30, 3, ChannelLayout::fromFormat(ChannelLayout::RGB), 257);
    saveImage(path, image);
    const std::string gdal = runPython(dir, R"(
import sys
from osgeo import gdal
a = gdal.Open(sys.argv[1]).ReadAsArray()
print(a.dtype, a.shape, int(a[2, 29, 39]), int(a[0, 1, 1]))
)", path).output;
    EXPECT_EQ(gdal, "uint16 (3, 30, 40) " + std::to_string(uint16_t((39 + 87 + 22) * 257)) + " " +
                        std::to_string(uint16_t(4 * 257)) + "\n");
    ImageTagMap metadata;
    const any_image back = readImage(path, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    ASSERT_EQ(back.type, DT_UINT16);
    for (uint64_t y = 0; y < 30; ++y)
        ASSERT_EQ(std::memcmp(back.rowAddress(y), image.rowAddress(y), 40 * 3 * 2), 0) << y;
}

TEST(Png, ColourTypesAndWriterLayouts) {
    TempDir dir;
    OpenPng palette(makePng(dir, "p.png", "im = Image.new('P', (4, 2))\n"
                                          "im.putpalette([255, 0, 0, 0, 255, 0])\n"
                                          "im.putpixel((1, 0), 1)\n"
                                          "im.save(sys.argv[1], transparency=1)\n"));
    ASSERT_TRUE(palette.opened);
    EXPECT_EQ(palette.reader.info.channels, 4u);
    EXPECT_EQ(palette.reader.info.roles[int(ChannelRole::A)], 3);
    const any_image p = readImage(&palette.reader, ChannelLayout(), DT_UNDEFINED);
    EXPECT_EQ(static_cast<const uint8_t*>(p.rowAddress(0))[4 + 3], 0);
    EXPECT_EQ(static_cast<const uint8_t*>(p.rowAddress(0))[3], 255);

    OpenPng grey(makePng(dir, "g2.png", "src = gdal.GetDriverByName('MEM').Create('', 8, 2, 1)\n"
                                        "src.GetRasterBand(1).WriteArray(np.array([[0, 1, 2, 3] * 2] * 2, np.uint8))\n"
                                        "gdal.GetDriverByName('PNG').CreateCopy(sys.argv[1], src, options=['NBITS=2'])\n"));
    ASSERT_TRUE(grey.opened);
    EXPECT_EQ(grey.reader.info.channels, 1u);
    EXPECT_EQ(grey.reader.info.roles[int(ChannelRole::I)], 0);
    EXPECT_EQ(grey.reader.info.type, DT_UINT8);

    struct Case {
        const char* name;
        any_image image;
        const char* mode;
    };
    ChannelLayout rgban = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    rgban.count = 5;
    rgban.role(ChannelRole::N) = 4;
    typed_image<int8_t> signedBytes(4, 4, 1);
    signedBytes.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    const std::vector<Case> cases = {
        {"rgban", ramp<uint8_t>(4, 4, 5, rgban, 1), "RGBA 8"},
        {"float", ramp<float>(4, 4, 1, ChannelLayout::fromFormat(ChannelLayout::Gray), 0.01f), "I 16"},
        {"int8", signedBytes, "L 8"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".png");
        saveImage(path, c.image);
        const std::string mode = runPython(dir, "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\n"
                                                "print(im.mode, 16 if im.mode.startswith('I') else 8)\n", path).output;
        EXPECT_EQ(mode, std::string(c.mode) + "\n") << c.name;
    }
    ImageWriterPNG writer;
    EXPECT_TRUE(writer.finish());
    EXPECT_TRUE(writer.finish());
}

TEST(Png, TextChunksAndDamagedFiles) {
    TempDir dir;
    OpenPng plainText(makePng(dir, "t.png", "info = PngImagePlugin.PngInfo()\n"
                                            "info.add_text('XML:com.adobe.xmp', '<x/>')\n"
                                            "Image.new('L', (2, 2)).save(sys.argv[1], pnginfo=info)\n"));
    ASSERT_TRUE(plainText.opened);
    ASSERT_EQ(plainText.reader.info.tags.count(ImageTag::Xmp), 1u);
    EXPECT_EQ(tagBytes(plainText.reader.info.tags[ImageTag::Xmp]), "");

    const std::string good = readFileBytes(makePng(dir, "good.png", "Image.new('RGB', (64, 64), (1, 2, 3)).save(sys.argv[1])\n"));
    testing::internal::CaptureStderr();
    std::istringstream notPng("GIF89a........");
    ImageReaderPNG refused;
    EXPECT_FALSE(refused.open(notPng, {}));
    for (size_t n = 0; n < good.size(); n += 5) {
        std::istringstream in(good.substr(0, n));
        ImageTagMap metadata;
        (void)readImage(in, ImageFormatPNG, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("libpng error: Invalid signature"), std::string::npos);
    EXPECT_NE(messages.find("libpng error: read error"), std::string::npos);

    // A stream that throws: the exception leaves the reader instead of a plain failure.
    struct Throwing : std::streambuf {
        int_type underflow() override { throw std::runtime_error("network lost"); }
    } buffer;
    std::istream in(&buffer);
    in.exceptions(std::ios_base::badbit);
    ImageReaderPNG reader;
    EXPECT_THROW(reader.open(in, {}), std::runtime_error);
}

namespace {

// A PNG of 100000 x 100000 grey pixels whose data holds only its first 16 rows (all zero); `interlace` sets
// the header's interlace method.
std::string makeDeclaredPng(const TempDir& dir, const std::string& name, int interlace) {
    const std::string path = dir.file(name);
    const auto made = runPython(dir, R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
rows = zlib.compress(b'\0' * 100001 * 16, 9)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, 100000, 8, 0, 0, 0, )" +
                                          std::to_string(interlace) + R"())
png += chunk(b'IDAT', rows) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)", path);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return path;
}

bool readRegion(const std::string& path, uint64_t y0, any_image& out) {
    std::ifstream in(path, std::ios::binary);
    ImageRegion region;
    region.x0 = 0;
    region.y0 = y0;
    region.x1 = 16;
    region.y1 = y0 + 16;
    ImageTagMap metadata;
    out = readImage(in, ImageFormatPNG, region, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    return !out.empty();
}

// In a child of a death test: a 16 x 16 region at the origin is read, all zero, with the address space bound
// to 1 GiB above what the process holds already.
bool regionReadUnderLimit(const std::string& path) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = rlim_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
    const rlimit bound{limit, limit};
    setrlimit(RLIMIT_AS, &bound);
    try {
        any_image region;
        bool ok = readRegion(path, 0, region) && region.width == 16 && region.height == 16;
        for (uint64_t y = 0; ok && y < 16; ++y)
            for (uint64_t x = 0; ok && x < 16; ++x)
                ok = static_cast<const uint8_t*>(region.rowAddress(y))[x] == 0;
        return ok;
    } catch (...) {
        return false;
    }
}

}  // namespace

// A tiny file that declares 100000 x 100000 pixels (10 GB): a 16 x 16 region read decodes the rows it needs
// and no more, under an address-space limit far below the declared image.
TEST(Png, RegionReadTakesMemoryForTheRegionOnly) {
    TempDir dir;
    const std::string path = makeDeclaredPng(dir, "declared.png", 0);
    EXPECT_EXIT(std::_Exit(regionReadUnderLimit(path) ? 0 : 1), testing::ExitedWithCode(0), "");

    // Rows past the data the file holds are an error, not zeros.
    testing::internal::CaptureStderr();
    any_image region;
    EXPECT_FALSE(readRegion(path, 40, region));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("libpng error"), std::string::npos);
}

// Interlaced passes spread each row over the whole file, so such images are decoded at once: the declared size
// is checked against what the file can hold before anything is allocated.
TEST(Png, InterlacedDeclaredSizeBeyondTheFileIsRefused) {
    TempDir dir;
    const std::string path = makeDeclaredPng(dir, "interlaced.png", 1);
    testing::internal::CaptureStderr();
    bool failed = false;
    try {
        any_image region;
        failed = !readRegion(path, 0, region);
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "the declared size decided the allocation";
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("declared image size"), std::string::npos);
    EXPECT_TRUE(failed);
}

// Rows asked for out of order: a row behind the decoded ones starts the decoding over.
TEST(Png, RowsReadOutOfOrder) {
    TempDir dir;
    OpenPng png(makePng(dir, "ramp.png", "a = (np.arange(40 * 30).reshape(30, 40) % 251).astype(np.uint8)\n"
                                          "Image.fromarray(a).save(sys.argv[1])\n"));
    ASSERT_TRUE(png.opened);
    std::vector<uint8_t> row(40);
    for (uint64_t y : {5u, 5u, 2u, 29u, 0u}) {
        ASSERT_TRUE(png.reader.readScanline(y, row.data())) << y;
        for (uint64_t x = 0; x < 40; ++x)
            ASSERT_EQ(row[x], (y * 40 + x) % 251) << x << "," << y;
    }
    EXPECT_FALSE(png.reader.readScanline(30, row.data()));
}

// libpng reserves a chunk at the length the file declares: the fuzzer's 170-byte file declares an iTXt
// chunk of 1.95 GB. The reader's allocator grants no more than the rest of the file can hold (at deflate's
// best ratio), so that file fails to open as damaged, while large text chunks that the file does hold still
// read: a compressed XMP packet of 4 MB.
TEST(Png, ChunkLengthsAreHeldToTheFile) {
    testing::internal::CaptureStderr();
    std::ifstream fuzzed(testing_support::dataPath("image/formats/fuzz/png_text_chunk_length.png"), std::ios::binary);
    ASSERT_TRUE(fuzzed);
    ImageReaderPNG refused;
    EXPECT_FALSE(refused.open(fuzzed, {}));
    testing::internal::GetCapturedStderr();

    TempDir dir;
    OpenPng png(makePng(dir, "xmp.png", "info = PngImagePlugin.PngInfo()\n"
                                        "info.add_itxt('XML:com.adobe.xmp', '<x>' + 'a' * (4 << 20) + '</x>', zip=True)\n"
                                        "Image.new('L', (8, 8)).save(sys.argv[1], pnginfo=info)\n"));
    ASSERT_TRUE(png.opened);
    ASSERT_EQ(png.reader.info.tags.count(ImageTag::Xmp), 1u);
    EXPECT_EQ(tagBytes(png.reader.info.tags[ImageTag::Xmp]).size(), (4u << 20) + 7);
}
