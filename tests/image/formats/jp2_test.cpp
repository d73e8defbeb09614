/*
 * Checks JPEG 2000 reading and writing against the OpenJPEG command-line tools and GDAL. Files are
 * made in a temporary directory, decoded once by the project and once by the outside tool, and the
 * pixel bytes compared. One test takes a GeoTIFF to JP2 with its georeferencing, one reads
 * opj_compress output at full and reduced size, and one gives damaged bytes to the reader from
 * memory.
 */
#include "image/formats/image_jp2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "image/format_test_helpers.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

any_image readBack(const std::string& path, ImageTagMap* tags = nullptr) {
    ImageTagMap unused;
    return readImage(path, ChannelLayout(), DT_UNDEFINED, 0, tags ? *tags : unused);
}

// The sine part stays within 27 to 227 and the modulo adds 0 to 10, so no sample leaves the 8-bit
// range before the cast. The factor c + 1 gives each channel its own pattern, so swapped channels
// would show.
typed_image<uint8_t> texture(uint64_t width, uint64_t height, uint64_t channels) {
    typed_image<uint8_t> image(width, height, channels);
    image.setLayout(ChannelLayout::fromFormat(channels == 3 ? ChannelLayout::RGB : ChannelLayout::Gray));
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < channels; ++c)
                image.at(x, y, c) = uint8_t(127 + 100 * std::sin(0.05 * double(x * (c + 1)) + 0.09 * double(y)) +
                                            double((x * 7 + y * 13) % 11));
    return image;
}

// Returns the name together with its value, from the first match up to a comma or newline:
// "tdx=128, tdy=128" searched for "tdx=" gives "tdx=128". With no delimiter the length is too
// large and substr clips it to the rest of the text.
std::string field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name);
    if (at == std::string::npos)
        return "";
    return text.substr(at, text.find_first_of(",\n", at) - at);
}

}  // namespace

TEST(Jpeg2000, GeoTiffBecomesGeoJp2WithTheSameGeotransform) {
    TempDir dir;
    const std::string tif = dir.file("ortho.tif");
    const auto made = runPython(dir, R"(
import sys
import numpy as np
from osgeo import gdal, osr
d = gdal.GetDriverByName('GTiff').Create(sys.argv[1], 300, 200, 3, gdal.GDT_Byte)
d.SetGeoTransform((500000.0, 0.25, 0, 4100000.0, 0, -0.25))
s = osr.SpatialReference(); s.ImportFromEPSG(32633); d.SetProjection(s.ExportToWkt())
y, x = np.mgrid[0:200, 0:300]
for b in range(3):
    d.GetRasterBand(b + 1).WriteArray(((x * (b + 2) + y * 3 + (x * y) % 7) % 256).astype(np.uint8))
d = None
)", tif);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ImageTagMap tags;
    const any_image image = readBack(tif, &tags);
    ASSERT_TRUE(tags.count(ImageTag::GeoKeyDirectory));
    // The tags read from the GeoTIFF carry the georeferencing into the JP2. Quality 100 is what
    // selects the reversible wavelet asserted below.
    tags[ImageTag::TileWidth] = Variant::fromInt(128);
    tags[ImageTag::TileHeight] = Variant::fromInt(128);
    tags[ImageTag::Quality] = Variant::fromInt(100);
    const std::string jp2 = dir.file("ortho.jp2");
    saveImage(jp2, image, tags);
    // The signature box is 12 bytes long and starts with that length. The explicit count is needed
    // because the literal begins with NUL bytes.
    EXPECT_EQ(readFileBytes(jp2).substr(0, 12), std::string("\0\0\0\x0CjP  \x0D\x0A\x87\x0A", 12));

    const std::string dump = runTool("opj_dump", "-i " + jp2);
    EXPECT_EQ(field(dump, "tdx="), "tdx=128") << dump;
    EXPECT_EQ(field(dump, "tdy="), "tdy=128");
    EXPECT_EQ(field(dump, "numlayers="), "numlayers=1");
    EXPECT_EQ(field(dump, "numresolutions="), "numresolutions=6");
    EXPECT_EQ(field(dump, "qmfbid="), "qmfbid=1");  // reversible

    const std::string ours = runTool("gdalinfo", jp2);
    const std::string theirs = runTool("gdalinfo", tif);
    for (const char* key : {"Origin = ", "Pixel Size = "})
        EXPECT_EQ(field(ours, key), field(theirs, key)) << ours;
    EXPECT_NE(ours.find("UTM zone 33N"), std::string::npos);

    // Lossless: opj_decompress and our reader give the GeoTIFF's pixels.
    runTool("opj_decompress", "-i " + jp2 + " -o " + dir.file("d.png") + " -quiet");
    EXPECT_EQ(imageBytes(readBack(dir.file("d.png"))), imageBytes(image));
    EXPECT_EQ(imageBytes(readBack(jp2)), imageBytes(image));

    // Quality 90 uses the 9/7 wavelet and a rate; without georeferencing the library writes the boxes.
    saveImage(jp2, image, ImageTagMap{{ImageTag::TileWidth, Variant::fromInt(0)}, {ImageTag::TileHeight, Variant::fromInt(0)}});
    const std::string lossy = runTool("opj_dump", "-i " + jp2);
    EXPECT_EQ(field(lossy, "qmfbid="), "qmfbid=0");
    EXPECT_EQ(field(lossy, "tdx="), "tdx=300");  // one tile over the image
    // GeoJP2 keeps its georeferencing in a uuid box, and the two tags passed here hold none.
    EXPECT_EQ(readFileBytes(jp2).find("uuid"), std::string::npos);
}

TEST(Jpeg2000, FilesFromOpjCompressReadAsOpjDecompressGives) {
    TempDir dir;
    const std::string png = dir.file("s.png");
    saveImage(png, texture(150, 90, 3));
    for (const std::string name : {"s.j2k", "s.jp2"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        // Tiles of 64 x 64, four resolutions and a compression ratio of 8. The ratio discards
        // data, so the reader is compared with opj_decompress and not with the source texture.
        runTool("opj_compress", "-i " + png + " -o " + path + " -t 64,64 -n 4 -r 8");
        runTool("opj_decompress", "-i " + path + " -o " + dir.file("full.png") + " -quiet");
        const any_image full = readBack(path);
        EXPECT_EQ(full.width, 150u);
        EXPECT_EQ(imageBytes(full), imageBytes(readBack(dir.file("full.png"))));

        // Scale denominator 3 decodes two levels down (1/4), as opj_decompress -r 2 does.
        runTool("opj_decompress", "-i " + path + " -o " + dir.file("r.png") + " -r 2 -quiet");
        std::ifstream file(path, std::ios::binary);
        ImageReaderJP2 reader;
        ASSERT_TRUE(reader.open(file, ImageTagMap{{ImageTag::ScaleDenominator, Variant::fromInt(3)}}));
        // Sizes round up: 150 / 4 = 37.5 gives 38, while the 64-pixel tile divides evenly to 16.
        EXPECT_EQ(reader.info.width, 38u);
        EXPECT_EQ(reader.info.tileWidth, 16u);
        const any_image reduced = readImage(&reader, ChannelLayout(), DT_UNDEFINED);
        EXPECT_EQ(imageBytes(reduced), imageBytes(readBack(dir.file("r.png"))));
        // Four resolutions leave no fifth level to decode at 1/16.
        std::ifstream again(path, std::ios::binary);
        ImageReaderJP2 tooSmall;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(tooSmall.open(again, ImageTagMap{{ImageTag::ScaleDenominator, Variant::fromInt(16)}}));
        testing::internal::GetCapturedStderr();
    }
}

TEST(Jpeg2000, CraftedFilesAreRefused) {
    TempDir dir;
    const std::string png = dir.file("s.png");
    saveImage(png, texture(40, 30, 1));
    runTool("opj_compress", "-i " + png + " -o " + dir.file("s.j2k") + " -n 3");
    runTool("opj_compress", "-i " + png + " -o " + dir.file("s.jp2") + " -n 3");
    const std::string j2k = readFileBytes(dir.file("s.j2k"));
    const std::string jp2 = readFileBytes(dir.file("s.jp2"));
    // Guards the offsets patched below: with the SIZ marker right after the two-byte start marker,
    // the image size is at 8 and 12 and the tile size at 24 and 28.
    ASSERT_EQ(j2k.substr(2, 2), "\xFF\x51");
    // Writes v most significant byte first, as JPEG 2000 stores integers: 4000 becomes 00 00 0F
    // A0. The bytes come in by value, so the sound file stays usable for the next case.
    auto patch32 = [](std::string bytes, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char(v >> (24 - 8 * i));
        return bytes;
    };
    // Image and tile of 65535 x 65535 in a file of a few hundred bytes.
    std::string huge = j2k;
    for (size_t at : {8, 12, 24, 28})
        huge = patch32(huge, at, 65535);
    struct Case {
        const char* name;
        std::string bytes;
        bool opens;  // the header is sound; the damage is in the data
    };
    // Bytes 0 to 3 of the JP2 are the length of its first box. A length of 0 means that the box
    // runs to the end of the file, which leaves no codestream after it.
    const Case cases[] = {
        {"65535 x 65535 image and tile", huge, false},
        {"signature box longer than the file", patch32(jp2, 0, 4000), false},
        {"a box of length 0 before the codestream", patch32(jp2, 0, 0), false},
        {"cut inside the boxes", jp2.substr(0, 30), false},
        {"empty", std::string(), false},
        {"cut inside the codestream", j2k.substr(0, j2k.size() / 2), true},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream stream(c.bytes);
        ImageReaderJP2 reader;
        ASSERT_EQ(reader.open(stream, {}), c.opens);
        if (!c.opens)
            continue;
        // The library may deliver what a cut codestream still holds; it must not read past it.
        any_image image(reader.info.width, reader.info.height, reader.info.channels, reader.info.type);
        image.setLayout(reader.info.layout());
        reader.read(0, 0, image, {});
    }
    testing::internal::GetCapturedStderr();
}
