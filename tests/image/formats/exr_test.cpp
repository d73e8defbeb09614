/*
 * Writes EXR files and reads them back to check channel names and roles, metadata, tiles, mip
 * levels, a custom blob attribute and the handling of damaged input. Files come from the project's
 * writer or straight from the OpenEXR library, so the reader also meets channel sets that the
 * writer tests do not produce. The headers are inspected with the exrheader tool, independently of
 * the reader. The damage test accepts either an exception or an empty image as failure.
 */
#include "image/formats/image_reader_exr.h"
#include "image/formats/image_writer_exr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>

#include "image/format_test_helpers.h"
#include "image/formats/exr_blob_attribute.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// Each value is a multiple of 0.25 and, at the sizes used here, below 2048, so floats hold it
// exactly and files can be compared bit by bit.
typed_image<float> floats(uint64_t width, uint64_t height, uint64_t channels, const ChannelLayout& layout) {
    typed_image<float> image(width, height, channels);
    image.setLayout(layout);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < channels; ++c)
                image.at(x, y, c) = float(x) * 0.25f + float(y) * 2 + float(c) * 100;
    return image;
}

// A scanline file with the named channels, written straight through the library.
void writeChannels(const std::string& path, const std::vector<std::pair<std::string, Imf::PixelType>>& channels) {
    Imf::Header header(4, 3);
    for (const auto& [name, type] : channels)
        header.channels().insert(name, Imf::Channel(type));
    std::vector<std::vector<char>> planes;
    Imf::FrameBuffer frame;
    for (const auto& [name, type] : channels) {
        // Four bytes per sample are enough for each pixel type, and half samples simply use two of
        // them. The outer vector may grow, but moving the inner vectors keeps their buffers, so
        // the pointers already given to the frame buffer stay valid. The planes must live until
        // writePixels returns.
        planes.emplace_back(4 * 3 * 4, 0);
        // The strides are 4 bytes per sample and 16 per row of four samples.
        frame.insert(name, Imf::Slice(type, planes.back().data(), 4, 16));
    }
    Imf::OutputFile file(path.c_str(), header);
    file.setFrameBuffer(frame);
    file.writePixels(3);
}

ImageInfo infoOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    ImageInfo info;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(readImageInfo(in, ImageFormatNone, 0, info));
    return info;
}

}  // namespace

TEST(Exr, ChannelsRolesAndMetadataRoundTrip) {
    TempDir dir;
    const std::string path = dir.file("rgba.exr");
    typed_image<uint8_t> rgba(8, 4, 4);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x)
            for (uint64_t c = 0; c < 4; ++c)
                rgba.at(x, y, c) = uint8_t(x * 30 + c);
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Tavisol");
    tags[ImageTag::Xmp] = bytesTag(std::string("<x:xmpmeta/>"));
    saveImage(path, rgba, tags);
    const std::string header = runTool("exrheader", path);
    EXPECT_NE(header.find("A, 32-bit floating-point"), std::string::npos) << header;
    EXPECT_NE(header.find("R, 32-bit floating-point"), std::string::npos) << header;
    // The two kinds of metadata travel separately: camera tags as a binary blob, the XMP packet as
    // a string.
    EXPECT_NE(header.find("exif (type blob)"), std::string::npos) << header;
    EXPECT_NE(header.find("xmp (type string)"), std::string::npos) << header;
    EXPECT_NE(header.find("zip, multi-scanline blocks"), std::string::npos) << header;

    ImageTagMap back;
    const any_image image = readImage(path, ChannelLayout(), DT_UNDEFINED, 0, back);
    ASSERT_EQ(image.type, DT_FLOAT32);
    ASSERT_EQ(image.channels, 4u);
    EXPECT_EQ(image.roles[int(ChannelRole::R)], 0);
    EXPECT_EQ(image.roles[int(ChannelRole::A)], 3);
    // Bytes are scaled to 0..1 on the way into the float channels: column 5, channel 3 was 153, so
    // 153 / 255 = 0.6. Row 2 holds the same values as the others.
    EXPECT_FLOAT_EQ(static_cast<const float*>(image.rowAddress(2))[5 * 4 + 3], float(5 * 30 + 3) / 255.0f);
    EXPECT_EQ(back[ImageTag::Make].toString(), "Tavisol");
    EXPECT_EQ(tagBytes(back[ImageTag::Xmp]), "<x:xmpmeta/>");
    // The file keeps its channels sorted by name, A, B, G, R, so the reader has to put them back
    // into role order.
    EXPECT_EQ(back[ImageTag::ChannelNames].toStringList(), (std::vector<std::string>{"R", "G", "B", "A"}));

    // Channels without roles keep neutral names.
    ChannelLayout none;
    none.count = 2;
    typed_image<float> two = floats(3, 2, 2, none);
    saveImage(dir.file("two.exr"), two);
    const std::string plain = runTool("exrheader", dir.file("two.exr"));
    EXPECT_NE(plain.find("unknown 0, 32-bit floating-point"), std::string::npos) << plain;
    EXPECT_NE(plain.find("unknown 1, 32-bit floating-point"), std::string::npos) << plain;

    // Names tell the roles, case aside; the rest follow in the file's order.
    writeChannels(dir.file("layers.exr"), {{"diffuse.B", Imf::HALF}, {"diffuse.G", Imf::HALF}, {"diffuse.R", Imf::HALF},
                                           {"specular.R", Imf::HALF}, {"Z", Imf::HALF}});
    // The library sorts the channels as Z, diffuse.B, diffuse.G, diffuse.R, specular.R. The colour
    // roles move to the front, and specular.R comes last without a role because diffuse.R has
    // already taken R.
    const ImageInfo layers = infoOf(dir.file("layers.exr"));
    EXPECT_EQ(layers.type, DT_FLOAT16);
    EXPECT_EQ(layers.tags.at(ImageTag::ChannelNames).toStringList(),
              (std::vector<std::string>{"diffuse.R", "diffuse.G", "diffuse.B", "Z", "specular.R"}));
    EXPECT_EQ(layers.roles[int(ChannelRole::Z)], 3);
    // Channels of different types share one image type, so a half and an integer channel are both
    // read as 32-bit float.
    writeChannels(dir.file("mixed.exr"), {{"a", Imf::HALF}, {"b", Imf::UINT}});
    EXPECT_EQ(infoOf(dir.file("mixed.exr")).type, DT_FLOAT32);
    // Both names would fit the luminance role. "LUM.Y" sorts before "y" and gets it, and as no
    // channel is floating-point the integers are kept.
    writeChannels(dir.file("uint.exr"), {{"LUM.Y", Imf::UINT}, {"y", Imf::UINT}});
    const ImageInfo luminance = infoOf(dir.file("uint.exr"));
    EXPECT_EQ(luminance.type, DT_UINT32);
    EXPECT_EQ(luminance.roles[int(ChannelRole::I)], 0);
    EXPECT_EQ(luminance.tags.at(ImageTag::ChannelNames).toStringList()[0], "LUM.Y");
}

TEST(Exr, TilesCompressionAndMipLevels) {
    TempDir dir;
    // The size is no multiple of the tile size: 1001 = 15 x 64 + 41 and 600 = 18 x 32 + 24, so the
    // right and bottom tiles are partly filled. Row 599 lies in the last, short row of tiles.
    const auto image = floats(1001, 600, 3, ChannelLayout::fromFormat(ChannelLayout::RGB));
    ImageTagMap tiled;
    tiled[ImageTag::TileWidth] = Variant::fromInt(64);
    tiled[ImageTag::TileHeight] = Variant::fromInt(32);
    tiled[ImageTag::Compression] = Variant("piz");
    saveImage(dir.file("tiles.exr"), image, tiled);
    const std::string header = runTool("exrheader", dir.file("tiles.exr"));
    EXPECT_NE(header.find("tile size 64 by 32"), std::string::npos) << header;
    EXPECT_NE(header.find("piz"), std::string::npos) << header;
    ImageTagMap metadata;
    const any_image back = readImage(dir.file("tiles.exr"), ChannelLayout(), DT_UNDEFINED, 0, metadata);
    ASSERT_EQ(back.width, 1001u);
    for (uint64_t y : {0u, 333u, 599u})
        ASSERT_EQ(std::memcmp(back.rowAddress(y), image.rowAddress(y), 1001 * 3 * 4), 0) << y;

    // Two fallbacks at once: the compression name is matched by case, so "PIZ" gives the default
    // zip, and a tile width without a height gives scanlines.
    tiled[ImageTag::Compression] = Variant("PIZ");
    tiled.erase(ImageTag::TileHeight);
    saveImage(dir.file("scan.exr"), image, tiled);
    const std::string scan = runTool("exrheader", dir.file("scan.exr"));
    EXPECT_NE(scan.find("zip, multi-scanline blocks"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("tiles"), std::string::npos) << scan;

    // Mip levels made by the library's own tool are frames.
    for (const char* rounding : {"-d", "-u"}) {
        const std::string mip = dir.file(std::string("mip") + rounding + ".exr");
        runTool("exrmaketiled", std::string("-m ") + rounding + " " + dir.file("scan.exr") + " " + mip);
        std::ifstream in(mip, std::ios::binary);
        ImageReaderEXR reader;
        ASSERT_TRUE(reader.open(in, {}));
        ASSERT_TRUE(reader.selectFrame(1));
        EXPECT_EQ(reader.info.width, rounding[1] == 'd' ? 500u : 501u);
        EXPECT_EQ(reader.info.height, 300u);
        ASSERT_TRUE(reader.selectFrame(2));
        EXPECT_EQ(reader.info.width, rounding[1] == 'd' ? 250u : 251u);
        EXPECT_EQ(reader.info.height, 150u);
        // Reads the level selected last, so the image must have the size of frame 2 and not of the
        // full picture.
        const any_image level = readImage(&reader, ChannelLayout(), DT_UNDEFINED);
        EXPECT_EQ(level.width, reader.info.width);
        EXPECT_FALSE(reader.selectFrame(20));
    }
}

TEST(Exr, BlobAttributeKeepsItsBytesAndRefusesLies) {
    TempDir dir;
    // The library has to know the blob type before it reads a file, or the typed look-up below
    // would find no such attribute.
    registerBlobAttribute();
    // The empty blob covers a count of 0 with no bytes behind it.
    for (const ExrBlob& value : {ExrBlob{}, ExrBlob{0, 1, 2, 250}}) {
        const std::string path = dir.file("blob.exr");
        Imf::Header header(2, 2);
        header.channels().insert("Y", Imf::Channel(Imf::FLOAT));
        header.insert("payload", ExrBlobAttribute(value));
        std::vector<float> pixels(4, 0.5f);
        Imf::FrameBuffer frame;
        frame.insert("Y", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data()), 4, 8));
        {
            Imf::OutputFile file(path.c_str(), header);
            file.setFrameBuffer(frame);
            file.writePixels(2);
        }
        EXPECT_NE(runTool("exrheader", path).find("payload (type blob)"), std::string::npos);
        std::ifstream in(path, std::ios::binary);
        ImageReaderEXR::Stream stream;
        stream.in = &in;
        Imf::InputFile file(stream);
        const auto* read = file.header().findTypedAttribute<ExrBlobAttribute>("payload");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value(), value);

        if (!value.empty()) {
            // A count beyond the attribute's size is refused instead of being read past the attribute.
            std::string bytes = readFileBytes(path);
            const size_t at = bytes.find(std::string("payload\0blob\0", 13));
            ASSERT_NE(at, std::string::npos);
            // The 13 bytes are the attribute's name and type with their terminators. The library's
            // 4-byte attribute size comes next, and then the blob's own count.
            const size_t count = at + 13 + 4;
            // This is the top byte of a little-endian count, so 4 becomes 0x7F000004, while the
            // attribute still holds four bytes of data. The reader must turn the library's
            // exception into false and a message.
            bytes[count + 3] = char(0x7F);
            writeFileBytes(dir.file("liar.exr"), bytes);
            std::ifstream liar(dir.file("liar.exr"), std::ios::binary);
            ImageReaderEXR reader;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(reader.open(liar, {}));
            EXPECT_NE(testing::internal::GetCapturedStderr().find("openexr error: "), std::string::npos);
        }
    }
}

// Damaged files end in an error, never in a reader that parses stale buffer contents for ever.
TEST(Exr, DamagedFilesEndInAnError) {
    TempDir dir;
    const std::string path = dir.file("small.exr");
    typed_image<uint8_t> grey(16, 8, 1);
    for (uint64_t y = 0; y < 8; ++y)
        for (uint64_t x = 0; x < 16; ++x) grey.at(x, y, 0) = uint8_t(x + y);
    saveImage(path, grey, ImageTagMap());
    const std::string good = readFileBytes(path);
    std::vector<std::string> damaged;
    // Cuts the file at every 40th byte, beginning with an empty one. The complete file is not
    // among them.
    for (size_t n = 0; n < good.size(); n += 40) damaged.push_back(good.substr(0, n));
    // A fixed seed gives the same damage on every run.
    std::mt19937 random(3);
    for (int k = 0; k < 8; ++k) {
        std::string bytes = good;
        // The first 8 bytes, magic number and version, stay intact, so the file still passes as
        // EXR and the damage is met while the header is parsed.
        for (size_t i = 8; i < std::min<size_t>(bytes.size(), 120); ++i) bytes[i] = char(random());
        damaged.push_back(bytes);
    }
    testing::internal::CaptureStderr();
    for (const std::string& bytes : damaged) {
        std::istringstream in(bytes);
        ImageTagMap metadata;
        bool failed = false;
        try {
            failed = readImage(in, ImageFormatEXR, ChannelLayout(), DT_UNDEFINED, 0, metadata).empty();
        } catch (const std::exception&) {
            failed = true;
        }
        // Truncated files have to fail. A scrambled file has its full length and may still decode,
        // so for those the check is that reading comes to an end.
        EXPECT_TRUE(failed || bytes.size() == good.size()) << bytes.size() << " bytes";
    }
    // Ends the capture and drops the expected error messages, which would otherwise fill the test
    // output.
    testing::internal::GetCapturedStderr();
}
