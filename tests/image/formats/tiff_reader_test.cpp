/*
 * Reads TIFF files written by other tools and compares the decoded pixels with values known from
 * the script that wrote them. makeTiff runs a short Python script that leaves a file in a
 * temporary directory, OpenTiff opens a reader on it, and readWhole and sample fetch the image and
 * single values from it. The reader is stateful: its info and the pixels read belong to the frame
 * selected last. The later tests feed truncated, garbage and oversized input, which must be
 * refused, and then valid files that must still read.
 */
#include "image/formats/image_reader_tiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "image/format_test_helpers.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using namespace format_test;

namespace {

// Runs a Python script that writes sys.argv[1] with numpy, tifffile and GDAL at hand.
std::string makeTiff(const TempDir& dir, const std::string& name, const std::string& body) {
    // The prelude ends in a newline, so body has to start at column 0. It can use np, tifffile,
    // gdal, struct and drv without importing them. GDAL scripts end with ds = None because
    // dropping the dataset is what closes and writes the file.
    const std::string path = dir.file(name);
    const auto result = runPython(dir,
                                  "import sys, struct\nimport numpy as np\nimport tifffile\nfrom osgeo import gdal\n"
                                  "drv = gdal.GetDriverByName('GTiff')\n" + body,
                                  path);
    // A failed script is recorded here but does not stop the test. The path is returned anyway,
    // and the caller's check of opened then ends the test.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return path;
}

// Keeps the stream and its reader together. Members are built in declaration order and destroyed
// in reverse, so file exists before reader and outlives it. The open call stands in the
// constructor body because the initializer of opened has run by then and can no longer overwrite
// the result. Tests must check opened before they use info or read pixels.
struct OpenTiff {
    explicit OpenTiff(const std::string& path) : file(path, std::ios::binary) { opened = reader.open(file, {}); }
    std::ifstream file;
    ImageReaderTIFF reader;
    bool opened = false;
};

// Reads the frame that is current in the reader, so after selectFrame it returns that page and not
// the first one.
any_image readWhole(OpenTiff& t) {
    return readImage(&t.reader, ChannelLayout(), DT_UNDEFINED);
}

// T must be the sample type the image really has, since the row is only cast and neither type nor
// range is checked. Channels are interleaved: channel 1 of pixel 5 in a two-channel image is
// element 11 of its row.
template <class T> T sample(const any_image& image, uint64_t x, uint64_t y, uint64_t c) {
    return static_cast<const T*>(image.rowAddress(y))[x * image.channels + c];
}

}  // namespace

TEST(TiffReader, BitDepthsAndSampleFormatsOfOtherTools) {
    TempDir dir;
    // 1-bit MinIsWhite: 0 is white.
    OpenTiff bilevel(makeTiff(dir, "bw.tif", "a = np.zeros((4, 8), bool); a[1, 3] = True\n"
                                             "tifffile.imwrite(sys.argv[1], a, photometric='miniswhite')\n"));
    ASSERT_TRUE(bilevel.opened);
    EXPECT_EQ(bilevel.reader.info.type, DT_UINT8);
    const any_image bw = readWhole(bilevel);
    // The array holds zeros except at x = 3, y = 1, so with 0 meaning white the background comes
    // out as 255 and the single set bit as 0.
    EXPECT_EQ(sample<uint8_t>(bw, 0, 0, 0), 255);
    EXPECT_EQ(sample<uint8_t>(bw, 3, 1, 0), 0);

    // 12-bit grey, packed: values shifted to 16 bits.
    OpenTiff twelve(makeTiff(dir, "g12.tif", "ds = drv.Create(sys.argv[1], 5, 3, 1, gdal.GDT_UInt16, ['NBITS=12'])\n"
                                             "ds.GetRasterBand(1).WriteArray(np.arange(15, dtype=np.uint16).reshape(3, 5) * 273)\n"
                                             "ds = None\n"));
    ASSERT_TRUE(twelve.opened);
    EXPECT_EQ(twelve.reader.info.type, DT_UINT16);
    const any_image g12 = readWhole(twelve);
    // The last pixel is 14 * 273 = 3822, or 0xEEE, which becomes 0xEEE0: the low four bits are
    // filled with zeros, not with a repeat of the high ones. A row of five samples takes 60 bits
    // and is padded to 8 bytes, so later rows also check that each row starts on a byte boundary.
    EXPECT_EQ(sample<uint16_t>(g12, 4, 2, 0), uint16_t((14 * 273) << 4));
    EXPECT_EQ(sample<uint16_t>(g12, 1, 0, 0), uint16_t(273 << 4));

    // 16-bit RGB with alpha in separate planes.
    OpenTiff planes(makeTiff(dir, "rgba16.tif",
                             "a = (np.arange(6 * 4 * 4, dtype=np.uint16) * 997).reshape(4, 6, 4)\n"
                             "tifffile.imwrite(sys.argv[1], np.moveaxis(a, 2, 0), photometric='rgb', planarconfig='separate', "
                             "extrasamples=[2], rowsperstrip=3, compression='zlib')\n"));
    ASSERT_TRUE(planes.opened);
    EXPECT_EQ(planes.reader.info.channels, 4u);
    EXPECT_EQ(planes.reader.info.roles[int(ChannelRole::R)], 0);
    EXPECT_EQ(planes.reader.info.roles[int(ChannelRole::A)], 3);
    // With 3 rows to a strip and 4 rows in all, row 3 sits alone in the short second strip of each
    // plane. The expected value wraps at 16 bits just as numpy's does: for channel 0 it is 92 *
    // 997 = 91724, stored as 26188.
    const any_image rgba = readWhole(planes);
    for (uint64_t c = 0; c < 4; ++c)
        EXPECT_EQ(sample<uint16_t>(rgba, 5, 3, c), uint16_t(((3 * 6 + 5) * 4 + c) * 997)) << c;

    // Floats through the floating-point predictor, and 24-bit floats written byte by byte.
    OpenTiff floats(makeTiff(dir, "f32.tif", "ds = drv.Create(sys.argv[1], 8, 5, 1, gdal.GDT_Float32, ['COMPRESS=DEFLATE', 'PREDICTOR=3'])\n"
                                             "ds.GetRasterBand(1).WriteArray(np.linspace(-5, 5, 40, dtype=np.float32).reshape(5, 8))\n"
                                             "ds = None\n"));
    ASSERT_TRUE(floats.opened);
    EXPECT_EQ(floats.reader.info.type, DT_FLOAT32);
    // This is the last sample of the last row. The predictor stores byte differences along the
    // row, so an error anywhere before it would carry through to here.
    EXPECT_FLOAT_EQ(sample<float>(readWhole(floats), 7, 4, 0), 5.0f);
    // The raw literal passes \x00 on for Python to interpret. In an ordinary literal it would be a
    // real zero byte, and the conversion to std::string would stop there. The pixel data follows
    // the 8-byte header, the entry count, ten 12-byte entries and the 4-byte link, hence at 8 + 2
    // + 120 + 4 = 134. As an example, -2.25 is -1.125 * 2, so it has exponent 64 and fraction
    // 0x2000 and is stored as 0xC02000.
    const std::string fp24 = R"(
# A minimal little-endian TIFF with 24-bit float samples (sign, 7 exponent bits biased by 63, 16 fraction bits).
def f24(v):
    if v == 0: return 0
    s = 0x800000 if v < 0 else 0
    m, e = abs(v), 0
    while m >= 2: m, e = m / 2, e + 1
    while m < 1: m, e = m * 2, e - 1
    return s | ((e + 63) << 16) | int(round((m - 1) * 65536))
values = [0.5, 1.0, -2.25, 1024.0, 3.0, -0.125]
data = b''.join(struct.pack('<I', f24(v))[:3] for v in values)
entries = [(256, 3, 1, 3), (257, 3, 1, 2), (258, 3, 1, 24), (259, 3, 1, 1), (262, 3, 1, 1),
           (273, 4, 1, 8 + 2 + 10 * 12 + 4), (277, 3, 1, 1), (278, 3, 1, 2), (279, 4, 1, len(data)), (339, 3, 1, 3)]
ifd = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + struct.pack('<I', 0)
open(sys.argv[1], 'wb').write(b'II*\x00' + struct.pack('<I', 8) + ifd + data)
)";
    OpenTiff narrow(makeTiff(dir, "f24.tif", fp24));
    ASSERT_TRUE(narrow.opened);
    EXPECT_EQ(narrow.reader.info.type, DT_FLOAT32);
    const any_image f24 = readWhole(narrow);
    // All six values fit in 16 fraction bits without rounding, so they are compared exactly.
    const float expected[6] = {0.5f, 1.0f, -2.25f, 1024.0f, 3.0f, -0.125f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(sample<float>(f24, uint64_t(i % 3), uint64_t(i / 3), 0), expected[i]) << i;
}

TEST(TiffReader, PaletteAndJpegColour) {
    TempDir dir;
    OpenTiff palette(makeTiff(dir, "p4.tif",
                              "ds = drv.Create(sys.argv[1], 8, 2, 1, gdal.GDT_Byte, ['NBITS=4'])\n"
                              "ct = gdal.ColorTable()\n"
                              "for i, c in enumerate([(255, 0, 0, 255), (0, 128, 0, 255), (10, 20, 250, 255)]):\n"
                              "    ct.SetColorEntry(i, c)\n"
                              "ds.GetRasterBand(1).SetRasterColorTable(ct)\n"
                              "ds.GetRasterBand(1).WriteArray(np.array([[0, 1, 2, 0, 1, 2, 0, 1]] * 2, dtype=np.uint8))\n"
                              "ds = None\n"));
    ASSERT_TRUE(palette.opened);
    EXPECT_EQ(palette.reader.info.channels, 3u);
    EXPECT_EQ(palette.reader.info.type, DT_UINT8);
    // The file holds palette indices, two to a byte, and the reader returns their colours. Pixel 0
    // has index 0 (red), pixel 1 index 1 (green 128) and pixel 2 index 2 (10, 20, 250), so both
    // halves of a byte are covered.
    const any_image p = readWhole(palette);
    EXPECT_EQ(sample<uint8_t>(p, 0, 1, 0), 255);
    EXPECT_EQ(sample<uint8_t>(p, 1, 1, 1), 128);
    EXPECT_EQ(sample<uint8_t>(p, 2, 0, 2), 250);
    EXPECT_EQ(sample<uint8_t>(p, 2, 0, 1), 20);

    OpenTiff jpeg(makeTiff(dir, "ycbcr.tif",
                           "ds = drv.Create(sys.argv[1], 32, 16, 3, gdal.GDT_Byte, ['COMPRESS=JPEG', 'PHOTOMETRIC=YCBCR'])\n"
                           "for b, v in enumerate([200, 100, 50]):\n"
                           "    ds.GetRasterBand(b + 1).WriteArray(np.full((16, 32), v, np.uint8))\n"
                           "ds = None\n"));
    ASSERT_TRUE(jpeg.opened);
    EXPECT_EQ(jpeg.reader.info.roles[int(ChannelRole::B)], 2);
    // The pixels are stored as YCbCr but must come back as RGB. JPEG is lossy, hence the tolerance
    // of 4. The flat colour keeps reduced chroma resolution from adding errors at edges.
    const any_image rgb = readWhole(jpeg);
    EXPECT_NEAR(sample<uint8_t>(rgb, 10, 10, 0), 200, 4);
    EXPECT_NEAR(sample<uint8_t>(rgb, 10, 10, 1), 100, 4);
    EXPECT_NEAR(sample<uint8_t>(rgb, 10, 10, 2), 50, 4);
}

TEST(TiffReader, MissingTilesTakeTheNoDataValue) {
    TempDir dir;
    // Only the right-hand tile, from x = 32, is written. SPARSE_OK lets GDAL leave the left one
    // out of the file altogether, so its pixels have to come from the no-data value.
    OpenTiff sparse(makeTiff(dir, "sparse.tif",
                             "ds = drv.Create(sys.argv[1], 64, 32, 2, gdal.GDT_Float32, ['TILED=YES', 'BLOCKXSIZE=32', "
                             "'BLOCKYSIZE=32', 'SPARSE_OK=TRUE'])\n"
                             "for b in (1, 2):\n"
                             "    ds.GetRasterBand(b).SetNoDataValue(-9999)\n"
                             "    ds.GetRasterBand(b).WriteArray(np.full((32, 32), 7.5, np.float32), 32, 0)\n"
                             "ds = None\n"));
    ASSERT_TRUE(sparse.opened);
    EXPECT_EQ(sparse.reader.info.tileWidth, 32u);
    EXPECT_EQ(sparse.reader.info.tags[ImageTag::GdalNodata].toString(), "-9999");
    const any_image image = readWhole(sparse);
    // x = 3 lies in the absent tile and x = 40 in the written one. Both channels of the absent
    // tile must be filled, not just the first.
    EXPECT_EQ(sample<float>(image, 3, 3, 0), -9999.0f);
    EXPECT_EQ(sample<float>(image, 3, 3, 1), -9999.0f);
    EXPECT_EQ(sample<float>(image, 40, 3, 1), 7.5f);
}

TEST(TiffReader, PagesAndBigTiff) {
    TempDir dir;
    const std::string path = makeTiff(dir, "pages.tif",
                                      "with tifffile.TiffWriter(sys.argv[1], bigtiff=True) as t:\n"
                                      "    for k in range(3):\n"
                                      "        t.write(np.full((4 + k, 6, 2), k + 1, np.uint8), photometric='minisblack', "
                                      "extrasamples=[1], description='page %d' % k)\n");
    // Makes sure the file really has the BigTIFF layout; otherwise the test could pass on a
    // classic TIFF.
    EXPECT_NE(runTool("tiffdump", path).find("<BigTIFF>"), std::string::npos);
    OpenTiff pages(path);
    ASSERT_TRUE(pages.opened);
    // Two channels, grey and alpha: the second takes the alpha role, and there is no red, which is
    // shown by -1.
    EXPECT_EQ(pages.reader.info.roles[int(ChannelRole::A)], 1);
    EXPECT_EQ(pages.reader.info.roles[int(ChannelRole::R)], -1);
    EXPECT_EQ(pages.reader.info.tags[ImageTag::ImageDescription].toString(), "page 0");
    // Page k is 4 + k rows high and filled with k + 1. Row 4 exists in page 1 but not in page 0,
    // so reading it as 2 shows that both the size and the data have changed. Going back to page 0
    // and on to page 2 checks that info is renewed each time.
    ASSERT_TRUE(pages.reader.selectFrame(1));
    EXPECT_EQ(pages.reader.info.height, 5u);
    EXPECT_EQ(sample<uint8_t>(readWhole(pages), 5, 4, 1), 2);
    ASSERT_TRUE(pages.reader.selectFrame(0));
    EXPECT_EQ(pages.reader.info.height, 4u);
    ASSERT_TRUE(pages.reader.selectFrame(2));
    EXPECT_EQ(pages.reader.info.tags[ImageTag::ImageDescription].toString(), "page 2");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pages.reader.selectFrame(5));
    testing::internal::GetCapturedStderr();
    // A failed selection does not leave the previous page current: the frame number becomes the
    // all-ones value.
    EXPECT_EQ(pages.reader.currentFrame(), ~uint64_t(0));

    std::ifstream file(path, std::ios::binary);
    std::vector<ImageInfo> infos;
    // Lists one entry per page from a fresh stream, with no format named by the caller.
    ASSERT_TRUE(readImageInfos(file, ImageFormatNone, infos));
    EXPECT_EQ(infos.size(), 3u);
}

TEST(TiffReader, DamagedFilesAreRefused) {
    TempDir dir;
    const std::string good = readFileBytes(makeTiff(dir, "good.tif", "tifffile.imwrite(sys.argv[1], np.ones((8, 8), np.uint8))\n"));
    testing::internal::CaptureStderr();
    // Every cut short of the whole file is an error: no read may hand back pixels the file does not hold.
    for (size_t n = 0; n < good.size(); ++n) {
        // A cut may be reported by an empty image or by an exception, and either counts as a
        // refusal. The cuts start at length 0, an empty stream.
        std::istringstream in(good.substr(0, n));
        ImageTagMap metadata;
        bool failed = false;
        try {
            failed = readImage(in, ImageFormatTIFF, ChannelLayout(), DT_UNDEFINED, 0, metadata).empty();
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed) << "cut at " << n << " of " << good.size();
    }
    // The uncut file must still read correctly, which shows that the failures above come from the
    // cuts and not from the file itself.
    std::istringstream whole(good);
    ImageTagMap metadata;
    const any_image all = readImage(whole, ImageFormatTIFF, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    ASSERT_EQ(all.width, 8u);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 8; ++x) EXPECT_EQ(static_cast<const uint8_t*>(all.rowAddress(y))[x], 1);
    // The explicit length 8 keeps the zero byte inside the literal. The bytes after it place the
    // first directory at offset 0x7FFFFFFF, far beyond the 72 bytes of the stream.
    std::istringstream garbage(std::string("II*\0\xFF\xFF\xFF\x7F", 8) + std::string(64, '\x01'));
    ImageReaderTIFF reader;
    EXPECT_FALSE(reader.open(garbage, {}));
    testing::internal::GetCapturedStderr();
}

// A strip or tile larger than its file could decode to, at the best ratio of its compression, is refused at
// open: the fuzzer's file declares 268435472 x 12 float RGB pixels in 1883 bytes, and a region read used to
// allocate a 3 GB scanline. Files near the real limits still read: all-zero images under deflate, whose
// strips approach deflate's 1032:1, and under PackBits.
TEST(TiffReader, DeclaredSizeBeyondTheFileIsRefused) {
    testing::internal::CaptureStderr();
    std::ifstream fuzzed(testing_support::dataPath("image/formats/fuzz/tiff_declared_width.tif"), std::ios::binary);
    // Without this check a missing test file would also make open fail, and the test would pass
    // for the wrong reason.
    ASSERT_TRUE(fuzzed);
    ImageReaderTIFF reader;
    EXPECT_FALSE(reader.open(fuzzed, {}));
    // A height of 3331260428 rows without strip tables: libtiff's estimated tables alone would take 26 GB,
    // which the single-allocation limit refuses, so the directory does not read.
    std::ifstream estimated(testing_support::dataPath("image/formats/fuzz/tiff_estimated_strips.tif"),
                            std::ios::binary);
    ASSERT_TRUE(estimated);
    ImageReaderTIFF refused;
    EXPECT_FALSE(refused.open(estimated, {}));
    // Capturing ends here, before the valid files are made and read.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("declared image size"), std::string::npos);

    TempDir dir;
    for (const char* compression : {"DEFLATE", "PACKBITS"}) {
        // BLOCKYSIZE=2000 puts the whole image in one strip of 6000000 bytes. At 1032:1 deflate
        // could bring that down to about 5.8 KB. PackBits turns at most 128 equal bytes into 2, a
        // ratio of 64:1, so it needs at least 93750 bytes. A limit set too tight for either method
        // would refuse these files.
        OpenTiff zeros(makeTiff(dir, std::string(compression) + ".tif",
                                std::string("ds = drv.Create(sys.argv[1], 3000, 2000, 1, gdal.GDT_Byte, "
                                            "['BLOCKYSIZE=2000', 'ZLEVEL=9', 'COMPRESS=") +
                                    compression + "'])\nds.GetRasterBand(1).Fill(0)\nds = None\n"));
        ASSERT_TRUE(zeros.opened) << compression;
        const any_image image = readWhole(zeros);
        ASSERT_EQ(image.width, 3000u) << compression;
        // The last pixel of the last row is only reached once the whole strip has been decoded.
        EXPECT_EQ(static_cast<const uint8_t*>(image.rowAddress(1999))[2999], 0);
    }
}
