/*
 * Saves images as TIFF in several layouts and compressions and checks the files from two sides:
 * external tools inspect the directory and decode the pixels, and the project's own reader must
 * return the same image. Sample values come from a position-dependent pattern, so that misplaced
 * blocks show. The outside decoding passes through a raw file of interleaved bytes, which is then
 * compared row by row with the source image. Most checks use text printed by libtiff's tools, GDAL
 * and exiftool, and so depend on the wording of those programs.
 */
#include "image/formats/image_writer_tiff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/omp_toggle.h"
#include "image/format_test_helpers.h"
#include "image/formats/image_reader_tiff.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// The remainder by 251 keeps values within a byte for each sample type. Neighbouring blocks
// differ: 256 columns on, x * 7 grows by 1792, which is 35 modulo 251, and 32 rows on, y * 13
// grows by 416, which is 165. The term taken modulo 17 shifts this by at most 16, so it cannot
// cancel either.
template <class T> typed_image<T> pattern(uint64_t width, uint64_t height, uint64_t channels, ChannelLayout::Format layout) {
    typed_image<T> image(width, height, channels);
    image.setLayout(ChannelLayout::fromFormat(layout));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < channels; ++c)
                image.at(x, y, c) = T((x * 7 + y * 13 + c * 101 + (x * y) % 17) % 251);
    return image;
}

// Shape and type are compared first, so the row length computed from one image is valid for both.
// Rows are compared through their addresses, which leaves any padding between them out of account.
bool sameSamples(const any_image& a, const any_image& b) {
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.type != b.type)
        return false;
    const size_t rowBytes = a.width * a.channels * a.elem_size;
    for (uint64_t y = 0; y < a.height; ++y)
        if (std::memcmp(a.rowAddress(y), b.rowAddress(y), rowBytes) != 0)
            return false;
    return true;
}

// The tags spread over three directories: Make and Software in the main one, exposure time and
// focal length in EXIF, the rest in GPS. The latitude is in degrees, minutes and seconds: 51 +
// 30/60 + 36/3600 = 51.51.
ImageTagMap exifAndGps() {
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Tavisol");
    tags[ImageTag::Software] = Variant("Corvantis");
    tags[ImageTag::ExposureTime] = Variant(0.004);
    tags[ImageTag::FocalLength] = Variant(35.0);
    tags[ImageTag::GPSLatitudeRef] = Variant("N");
    tags[ImageTag::GPSLatitude] = Variant(std::vector<double>{51, 30, 36});
    tags[ImageTag::GPSAltitude] = Variant(120.0);
    return tags;
}

// Every pixel as an outside reader decodes the file must equal the image written: a misplaced strip or tile
// shows even where per-channel totals would agree. tifffile decodes deflate by itself; LZW needs a codec
// package it may lack, so those files are read through GDAL.
enum class OutsideReader { Tifffile, Gdal };

// Usable for uint8 images only, since the expected output line names that type. It returns void
// because the ASSERT macros need that; a failed one leaves this helper, and the calling test goes
// on.
void expectOutsideReadsSamples(const TempDir& dir, const std::string& path, const any_image& image,
                               OutsideReader reader) {
    const std::string raw = dir.file("outside.raw");
    // GDAL delivers colour images with the band axis first, so the script moves it last to match
    // the interleaved rows here. A two-dimensional array is reported as one channel.
    const auto result = runPython(dir, std::string(R"(
import sys
import numpy as np
)") + (reader == OutsideReader::Tifffile ? R"(
import tifffile
a = tifffile.imread(sys.argv[1])
)" : R"(
from osgeo import gdal
a = gdal.Open(sys.argv[1]).ReadAsArray()
if a.ndim == 3:
    a = np.moveaxis(a, 0, 2)
)") + R"(
print(a.shape[1], a.shape[0], a.shape[2] if a.ndim == 3 else 1, a.dtype)
np.ascontiguousarray(a).tofile(sys.argv[2])
)", path + " " + raw);
    ASSERT_EQ(result.output, std::to_string(image.width) + " " + std::to_string(image.height) + " " +
                                 std::to_string(image.channels) + " uint8\n");
    const std::string pixels = readFileBytes(raw);
    const size_t rowBytes = image.width * image.channels * image.elem_size;
    // Guards the comparison below against reading beyond a short raw file.
    ASSERT_EQ(pixels.size(), rowBytes * image.height);
    for (uint64_t y = 0; y < image.height; ++y)
        ASSERT_EQ(std::memcmp(pixels.data() + y * rowBytes, image.rowAddress(y), rowBytes), 0) << "row " << y;
}

}  // namespace

TEST(TiffWriter, LzwStripsWithExifAndGpsAgreeWithOutsideTools) {
    TempDir dir;
    const std::string path = dir.file("strips.tif");
    // 200 rows in strips of 32 give seven strips, the last with 200 - 192 = 8 rows; the count of
    // StripOffsets below rests on this.
    const auto image = pattern<uint8_t>(300, 200, 3, ChannelLayout::RGB);
    saveImage(path, image, exifAndGps());

    const std::string info = runTool("tiffinfo", path);
    EXPECT_NE(info.find("Image Width: 300 Image Length: 200"), std::string::npos) << info;
    EXPECT_NE(info.find("Rows/Strip: 32"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: LZW"), std::string::npos) << info;
    EXPECT_NE(info.find("Photometric Interpretation: RGB color"), std::string::npos) << info;
    EXPECT_NE(info.find("Make: Tavisol"), std::string::npos) << info;
    EXPECT_NE(info.find("EXIFIFDOffset"), std::string::npos) << info;
    EXPECT_NE(info.find("GPSIFDOffset"), std::string::npos) << info;
    EXPECT_NE(info.find("--- EXIF directory within directory 0"), std::string::npos) << info;
    EXPECT_NE(info.find("ExposureTime: 0.004000"), std::string::npos) << info;
    EXPECT_NE(info.find("FocalLength: 35.000000"), std::string::npos) << info;
    EXPECT_NE(info.find("Latitude: 51.000000,30.000000,36.000000"), std::string::npos) << info;
    const std::string dump = runTool("tiffdump", path);
    EXPECT_NE(dump.find("StripOffsets (273) LONG (4) 7<"), std::string::npos) << dump;
    EXPECT_NE(dump.find("RowsPerStrip (278) SHORT (3) 1<32>"), std::string::npos) << dump;
    // Both pointers must have the type IFD (13), not a plain LONG.
    EXPECT_NE(dump.find("34665 (0x8769) IFD (13) 1<"), std::string::npos) << dump;
    EXPECT_NE(dump.find("34853 (0x8825) IFD (13) 1<"), std::string::npos) << dump;
    // The # after GPSLatitude asks exiftool for the bare number, and the exposure time of 0.004 s
    // is printed as 1/250.
    const std::string exif = runTool("exiftool", "-p '$ExposureTime|$FocalLength|$GPSLatitude#|$GPSAltitude' " + path);
    EXPECT_EQ(exif, "1/250|35.0 mm|51.51|120 m\n");
    expectOutsideReadsSamples(dir, path, image, OutsideReader::Gdal);

    ImageTagMap metadata;
    const any_image back = readImage(path, ChannelLayout(), DT_UNDEFINED, 0, metadata);
    EXPECT_TRUE(sameSamples(back, image));
    EXPECT_EQ(metadata[ImageTag::Make].toString(), "Tavisol");
    // The value is stored as a fraction, so it is compared with a tolerance.
    EXPECT_NEAR(metadata[ImageTag::ExposureTime].toDouble(), 0.004, 1e-9);
    EXPECT_EQ(metadata[ImageTag::GPSLatitude].toDoubleArray(), (std::vector<double>{51, 30, 36}));
    // 5 is the TIFF code for LZW, which the writer picked by itself, as the tags passed in name no
    // compression.
    EXPECT_EQ(metadata[ImageTag::Compression].toInt32(), 5);
}

TEST(TiffWriter, DeflateTilesCompressedInParallel) {
    TempDir dir;
    const std::string path = dir.file("tiles.tif");
    // 1000 pixels need four tiles of 256 each way, 16 in all. The tiles at the right and bottom
    // edges hold only 1000 - 768 = 232 columns or rows of image.
    const auto image = pattern<uint8_t>(1000, 1000, 3, ChannelLayout::RGB);
    ImageTagMap tags = exifAndGps();
    // Compression 8 is Adobe's deflate, and predictor 2 stores horizontal differences, which a
    // reader must add up again.
    tags[ImageTag::Compression] = Variant::fromInt(8);
    tags[ImageTag::Predictor] = Variant::fromInt(2);
    tags[ImageTag::TileWidth] = Variant::fromInt(256);
    tags[ImageTag::TileHeight] = Variant::fromInt(256);
    saveImage(path, image, tags);

    const std::string info = runTool("tiffinfo", path);
    EXPECT_NE(info.find("Tile Width: 256 Tile Length: 256"), std::string::npos) << info;
    EXPECT_NE(info.find("Compression Scheme: AdobeDeflate"), std::string::npos) << info;
    EXPECT_NE(info.find("Predictor: horizontal differencing 2"), std::string::npos) << info;
    EXPECT_NE(info.find("ExposureTime: 0.004000"), std::string::npos) << info;
    const std::string dump = runTool("tiffdump", path);
    EXPECT_NE(dump.find("TileByteCounts (325) LONG (4) 16<"), std::string::npos) << dump;
    const std::string gdal = runTool("gdalinfo", path);
    EXPECT_NE(gdal.find("Size is 1000, 1000"), std::string::npos) << gdal;
    EXPECT_NE(gdal.find("Block=256x256"), std::string::npos) << gdal;
    EXPECT_NE(gdal.find("COMPRESSION=DEFLATE"), std::string::npos) << gdal;
    expectOutsideReadsSamples(dir, path, image, OutsideReader::Tifffile);
    ImageTagMap metadata;
    EXPECT_TRUE(sameSamples(readImage(path, ChannelLayout(), DT_UNDEFINED, 0, metadata), image));
    EXPECT_EQ(metadata[ImageTag::GPSAltitude].toDouble(), 120);

    // The same on one thread gives the same file.
    const std::string parallel = readFileBytes(path);
    {
        // The toggle lives only in this block, around the one save that is to run serially.
        OMPToggle serial(false);
        saveImage(path, image, tags);
    }
    // Byte equality means that neither the order of the tiles nor their offsets may depend on
    // which thread finishes first.
    EXPECT_EQ(readFileBytes(path), parallel);

    // Below twice the tile size the library compresses the tiles itself.
    const auto small = pattern<uint8_t>(300, 300, 3, ChannelLayout::RGB);
    saveImage(dir.file("small.tif"), small, tags);
    EXPECT_TRUE(sameSamples(readImage(dir.file("small.tif"), ChannelLayout(), DT_UNDEFINED, 0, metadata), small));
}

TEST(TiffWriter, PhotometricAndExtraSamplesFromRoles) {
    TempDir dir;
    // The expected channel count is that of the file, which can be lower than that of the image
    // when a compression drops alpha.
    struct Case {
        const char* name;
        any_image image;
        ImageTagMap tags;
        const char* photometric;
        const char* extra;  // tiffdump's ExtraSamples line, or null for none
        uint64_t channels;
    };
    typed_image<uint8_t> twoChannels(8, 8, 2);
    ChannelLayout greyAlpha = ChannelLayout::fromFormat(ChannelLayout::GrayAlpha);
    twoChannels.setLayout(greyAlpha);
    // No layout is set, so no channel has a role: the first is written as grey and the other four
    // as extra samples of unspecified meaning (0).
    typed_image<uint8_t> fiveChannels(8, 8, 5);
    ImageTagMap jpeg;
    jpeg[ImageTag::Compression] = Variant::fromInt(7);
    jpeg[ImageTag::Quality] = Variant::fromInt(80);
    std::vector<Case> cases;
    // Photometric 2 is RGB, 1 is grey with black as zero and 6 is YCbCr. Extra sample type 2 is
    // alpha not multiplied into the colours.
    cases.push_back({"rgba16", pattern<uint16_t>(8, 8, 4, ChannelLayout::RGBA), {}, "Photometric (262) SHORT (3) 1<2>",
                     "ExtraSamples (338) SHORT (3) 1<2>", 4});
    cases.push_back({"greyalpha", twoChannels, {}, "Photometric (262) SHORT (3) 1<1>", "ExtraSamples (338) SHORT (3) 1<2>", 2});
    cases.push_back({"five", fiveChannels, {}, "Photometric (262) SHORT (3) 1<1>", "ExtraSamples (338) SHORT (3) 4<0 0 0 0>", 5});
    // JPEG compression keeps the three colours only: no extra sample is declared, and three
    // channels come back from four.
    cases.push_back({"jpegrgba", pattern<uint8_t>(16, 16, 4, ChannelLayout::RGBA), jpeg, "Photometric (262) SHORT (3) 1<6>",
                     nullptr, 3});
    cases.push_back({"jpeggrey", pattern<uint8_t>(16, 16, 1, ChannelLayout::Gray), jpeg, "Photometric (262) SHORT (3) 1<1>",
                     nullptr, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".tif");
        saveImage(path, c.image, c.tags);
        const std::string dump = runTool("tiffdump", path);
        EXPECT_NE(dump.find(c.photometric), std::string::npos) << dump;
        if (c.extra)
            EXPECT_NE(dump.find(c.extra), std::string::npos) << dump;
        else
            EXPECT_EQ(dump.find("ExtraSamples"), std::string::npos) << dump;
        std::ifstream file(path, std::ios::binary);
        ImageInfo info;
        ASSERT_TRUE(readImageInfo(file, ImageFormatNone, 0, info));
        EXPECT_EQ(info.channels, c.channels);
    }
    // The JPEG-compressed colour file reads back close to what was written.
    ImageTagMap metadata;
    const any_image back = readImage(dir.file("jpegrgba.tif"), ChannelLayout(), DT_UNDEFINED, 0, metadata);
    // Index 3 is the jpegrgba case, so this depends on the order in which the cases were added.
    const any_image original = cases[3].image;
    // Both indices address green in column 5: 5 * 3 + 1 = 16 in the three-channel result and 5 * 4
    // + 1 = 21 in the RGBA source. The margin of 12 allows for the JPEG loss.
    EXPECT_NEAR(static_cast<const uint8_t*>(back.rowAddress(5))[5 * 3 + 1], static_cast<const uint8_t*>(original.rowAddress(5))[5 * 4 + 1], 12);

    // Types without a TIFF encoding, and an empty image, are refused.
    typed_image<int64_t> wide(4, 4, 1);
    std::ostringstream out;
    EXPECT_FALSE(writeImageToStream(out, ImageFormatTIFF, wide, {}));
    ImageWriterTIFF writer;
    testing::internal::CaptureStderr();
    // A default ImageInfo has no size, and the writer must refuse it with exactly this message.
    EXPECT_FALSE(writer.open(out, ImageInfo()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zero image size\n");
}
