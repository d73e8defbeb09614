/*
 * Checks the BMP, TGA, PNM, SGI and DDS readers, and the writers of all but SGI, against outside
 * programs and byte by byte. ImageMagick makes files that are read here, and files written here
 * are decoded by ImageMagick and Pillow; across programs, both sides are brought to interleaved
 * RGBA so that one byte comparison serves. The other tests build streams in memory from small
 * header helpers, which pins down offsets, row order and whether a failure comes at open or at the
 * first row. Scratch files have fixed names, so a result must be read before the next call
 * overwrites it.
 */
#include "image/formats/image_bmp.h"
#include "image/formats/image_dds.h"
#include "image/formats/image_pnm.h"
#include "image/formats/image_sgi.h"
#include "image/formats/image_tga.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "image/format_test_helpers.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::runCommand;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// Two noise images, one opaque and one with alpha, as the sources of every outside-made fixture.
struct Sources {
    // Fixed seeds make the noise repeatable. The 7 x 5 size is deliberately awkward for the
    // formats: 21-byte RGB rows need padding to 24 in a bitmap, and neither side is a multiple of
    // the 4-pixel DXT block.
    explicit Sources(const TempDir& dir) : rgb(dir.file("src.png")), rgba(dir.file("srca.png")) {
        EXPECT_TRUE(testing_support::haveTool("convert"));
        runCommand("convert -size 7x5 xc: -seed 3 +noise Random -depth 8 " + rgb);
        // Alpha is set to one constant half-transparent value, so a reader that drops it or fills
        // in 255 fails the comparison.
        runCommand("convert -size 7x5 xc: -seed 4 +noise Random -channel A -evaluate set 50% +channel "
                   "-alpha on -depth 8 " + rgba);
    }
    std::string rgb, rgba;
};

// What ImageMagick makes of a file: interleaved RGBA samples of the given depth, little-endian.
std::string magickRgba(const TempDir& dir, const std::string& path, int depth = 8) {
    // The raw output has no header: 7 x 5 pixels give 140 bytes at depth 8 and 280 at depth 16.
    // Little-endian order lets the 16-bit case be compared with samples as they lie in memory on a
    // little-endian machine.
    const std::string raw = dir.file("magick.raw");
    const auto r = runCommand("convert '" + path + "' -depth " + std::to_string(depth) + " -endian LSB rgba:" + raw);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return readFileBytes(raw);
}

std::string ourRgba(const std::string& path, DataType type = DT_UINT8) {
    ImageTagMap tags;
    return imageBytes(readImage(path, ChannelLayout::fromFormat(ChannelLayout::RGBA), type, 0, tags));
}

int largestDifference(const std::string& a, const std::string& b) {
    // Unequal sizes return a value above every tolerance, so a missing or short image fails
    // instead of being compared in part.
    if (a.size() != b.size())
        return 1 << 30;
    int most = 0;
    // The cast to uint8_t keeps bytes from 128 up from turning negative where char is signed.
    // Bytes are compared, not samples: 0x0100 against 0x00FF would give 255, so a 16-bit
    // comparison makes sense only with tolerance 0.
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return most;
}

// Each sample is (37x + 11y + 71c) mod 256, times scale: x = 2, y = 1, c = 1 gives 156. The
// unequal factors make swapped channels, rows or columns show up. A float image needs a scale of
// 1/255 to stay within 0 to 1.
template <class T> typed_image<T> pattern(uint64_t width, uint64_t height, int32_t format, T scale) {
    const ChannelLayout layout = ChannelLayout::fromFormat(format);
    typed_image<T> image(width, height, layout.count);
    image.setLayout(layout);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < layout.count; ++c)
                image.at(x, y, c) = T(((x * 37 + y * 11 + c * 71) % 256) * scale);
    return image;
}

// Opens a reader on bytes held in memory.
template <class Reader> struct OpenBytes {
    // The reader goes on taking rows from the stream after open, so both live in one object;
    // stream is declared first and therefore destroyed last.
    explicit OpenBytes(const std::string& bytes) : stream(bytes) { opened = reader.open(stream, {}); }
    std::istringstream stream;
    Reader reader;
    bool opened = false;
};

// The braces build a string from a list of characters, so zero bytes are kept. le16(0x1234) gives
// 34 12, and be16 gives 12 34.
std::string le16(uint32_t v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(uint32_t v) { return {char(v >> 8 & 0xFF), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// A 14-byte file header and a 40-byte info header make the default offset of 54. The file size
// field stays 0. A negative height passes through the unsigned cast as two's complement, so -2 is
// stored as FE FF FF FF.
std::string bmpHeader(int32_t width, int32_t height, uint16_t bits, uint32_t offset = 54, uint32_t colours = 0) {
    return "BM" + le32(0) + le32(0) + le32(offset) + le32(40) + le32(uint32_t(width)) + le32(uint32_t(height)) +
           le16(1) + le16(bits) + le32(0) + le32(0) + le32(0) + le32(0) + le32(colours) + le32(0);
}

// 18 bytes: no id field and no colour map, nine zeros for the colour map description and the
// origin, then size, depth and descriptor. Type 2 is plain true colour and 10 its run-length form;
// descriptor 0x20 puts the top row first.
std::string tgaHeader(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0x20) {
    return std::string{0, 0, char(type)} + std::string(9, '\0') + le16(width) + le16(height) +
           std::string{char(depth), char(descriptor)};
}

// The twelve bytes of fields are padded to the fixed 512, where the pixels of a plain file or the
// row tables of a run-length file begin. The 1 after storage, at offset 3, is the bytes per
// sample.
std::string sgiHeader(uint8_t storage, uint16_t x, uint16_t y, uint16_t z) {
    std::string h = be16(474) + std::string{char(storage), 1} + be16(3) + be16(x) + be16(y) + be16(z);
    return h + std::string(512 - h.size(), '\0');
}

// 128 bytes with the magic. Height comes before width, and fourCC must point to at least four
// characters, which are copied without a terminator.
std::string ddsHeader(uint32_t width, uint32_t height, uint32_t linearSize, const char* fourCC = "DXT1") {
    return "DDS " + le32(124) + le32(0x000A1007) + le32(height) + le32(width) + le32(linearSize) + le32(0) + le32(1) +
           std::string(44, '\0') + le32(32) + le32(4) + std::string(fourCC, 4) + std::string(20, '\0') +
           le32(0x1000) + std::string(16, '\0');
}

}  // namespace

TEST(RasterFormats, FilesMadeByImageMagickReadToItsPixels) {
    TempDir dir;
    const Sources src(dir);
    struct Case {
        const char* name;
        std::string command;  // convert options between the source and the output
        bool alpha;
        int depth;
        int tolerance;
    };
    const Case cases[] = {
        {"p4.bmp", "-type Palette -colors 12 -compress None BMP3:", false, 8, 0},
        {"p8.bmp", "-type Palette -compress None BMP3:", false, 8, 0},
        {"t24.bmp", "-type TrueColor BMP3:", false, 8, 0},
        {"t32.bmp", "-type TrueColorAlpha ", true, 8, 0},
        // Without an orientation ImageMagick stores its top row first under a bottom-up descriptor (Pillow
        // reads such files upside down as well): the fixtures say where their origin is.
        {"rle.tga", "-type TrueColor -compress RLE -orient TopLeft ", false, 8, 0},
        {"rlea.tga", "-type TrueColorAlpha -compress RLE -orient TopLeft ", true, 8, 0},
        {"plain.tga", "-type TrueColor -compress None -orient TopLeft ", false, 8, 0},
        {"grey.pgm", "-colorspace Gray ", false, 8, 0},
        {"deep.ppm", "-depth 16 ", false, 16, 0},
        {"rle.sgi", "-compress RLE ", false, 8, 0},
        {"plain.sgi", "-compress None ", false, 8, 0},
        {"dxt1.dds", "-define dds:compression=dxt1 -define dds:mipmaps=0 ", false, 8, 2},
        {"dxt5.dds", "-define dds:compression=dxt5 ", true, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(c.name);
        const std::string command = c.command;
        // A format prefix such as BMP3: is the last word of its command and has to be joined to
        // the output path: "-type TrueColor BMP3:" splits into the options "-type TrueColor " and
        // the output "BMP3:" plus target. The dds: defines contain a colon too, but their commands
        // end in a space, so the last word is empty and the output is the bare target.
        const size_t colon = command.find(':');
        const std::string out = colon == std::string::npos ? target : command.substr(command.rfind(' ') + 1) + target;
        const std::string options = colon == std::string::npos ? command : command.substr(0, command.rfind(' ') + 1);
        const auto made = runCommand("convert " + (c.alpha ? src.rgba : src.rgb) + " " + options + out);
        ASSERT_EQ(made.exit_code, 0) << made.output;
        // The expected pixels come from the made file, not from the source, so palette reduction
        // and DXT loss affect both sides alike. What remains is the rounding of blended DXT
        // colours, hence the tolerance of 2.
        const std::string expected = magickRgba(dir, target, c.depth);
        const std::string ours = ourRgba(target, c.depth == 16 ? DT_UINT16 : DT_UINT8);
        ASSERT_EQ(ours.size(), expected.size());
        EXPECT_LE(largestDifference(ours, expected), c.tolerance);
    }

    // A float grey map from ImageMagick: its rows run bottom to top and its positive scale says big-endian.
    const std::string pfm = dir.file("f.pfm");
    ASSERT_EQ(runCommand("convert " + src.rgb + " -colorspace Gray -depth 32 -define quantum:format=floating-point " +
                         pfm).exit_code, 0);
    // Both sides are reduced from float to 8 bits, where rounding may differ by one step.
    EXPECT_LE(largestDifference(ourRgba(pfm), magickRgba(dir, pfm)), 1);
}

TEST(RasterFormats, WrittenFilesOpenInImageMagickAndPil) {
    TempDir dir;
    struct Case {
        const char* name;
        int32_t format;
        bool pil;
        int tolerance;
    };
    // DXT1 keeps red and blue in five bits, in steps of 255 / 31, about 8.2; rounding to the
    // nearest step is off by about 4 at most, which sets the tolerance for c.dds.
    const Case cases[] = {
        {"c.bmp", ChannelLayout::RGB, true, 0},   {"g.bmp", ChannelLayout::Gray, true, 0},
        {"c.tga", ChannelLayout::RGBA, true, 0},  {"c.ppm", ChannelLayout::RGB, true, 0},
        {"g.pgm", ChannelLayout::Gray, true, 0},  {"c.dds", ChannelLayout::RGBA, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        // For c.dds the pattern is overwritten block by block: pixel (5, 4) in channel 1 gets 90 +
        // 60 + 70 = 220, and the mask 0xF8 makes it 216.
        auto image = pattern<uint8_t>(9, 6, c.format, 1);
        // Blocks of one opaque colour each, which DXT1 keeps up to its 5:6:5 rounding.
        if (std::string(c.name) == "c.dds")
            for (uint64_t y = 0; y < 6; ++y)
                for (uint64_t x = 0; x < 9; ++x)
                    for (uint64_t k = 0; k < 4; ++k)
                        image.at(x, y, k) = k == 3 ? 255 : uint8_t(((x / 4) * 90 + (y / 4) * 60 + k * 70) % 256 & 0xF8);
        saveImage(path, image);
        const std::string expected =
            imageBytes(image.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_UINT8));
        // Outside decoders are asked as well as our own reader, because a mistake shared by our
        // writer and reader would cancel out in a round trip.
        EXPECT_LE(largestDifference(magickRgba(dir, path), expected), c.tolerance);
        EXPECT_LE(largestDifference(ourRgba(path), expected), c.tolerance);
        const auto pil = runPython(dir, "import sys\nfrom PIL import Image\n"
                                        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA').tobytes())\n",
                                   path + " " + dir.file("pil.raw"));
        ASSERT_EQ(pil.exit_code, 0) << pil.output;
        EXPECT_LE(largestDifference(readFileBytes(dir.file("pil.raw")), expected), c.tolerance);
    }

    // Float grey round-trips exactly, and ImageMagick sees the same rows (bottom row stored first).
    const std::string pfm = dir.file("f.pfm");
    auto floats = pattern<float>(5, 4, ChannelLayout::Gray, 1.0f / 255);
    saveImage(pfm, floats);
    ImageTagMap tags;
    const any_image back = readImage(pfm, ChannelLayout(), DT_UNDEFINED, 0, tags);
    ASSERT_EQ(back.type, DT_FLOAT32);
    EXPECT_EQ(imageBytes(back), imageBytes(floats));
    EXPECT_LE(largestDifference(magickRgba(dir, pfm),
                                imageBytes(floats.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_UINT8))),
              1);
    // The row after the header is the bottom one.
    const std::string file = readFileBytes(pfm);
    float first;
    // The last 4 rows x 5 samples x 4 bytes are the pixels, so counting back from the end skips
    // the text header whatever its length. memcpy avoids an unaligned read, and the match shows
    // that samples are stored in the machine's byte order.
    std::memcpy(&first, file.data() + file.size() - 4 * 5 * 4, 4);
    EXPECT_EQ(first, floats.at(0, 3, 0));
}

TEST(RasterFormats, LayoutRules) {
    // A grey bitmap keeps a 256-entry grey palette before its pixels at 1078.
    std::ostringstream grey;
    ASSERT_TRUE(writeImageToStream(grey, ImageFormatBMP, pattern<uint8_t>(3, 2, ChannelLayout::Gray, 1), {}));
    const std::string g = grey.str();
    // Three grey bytes are padded to a 4-byte row, twice, after the 54 header bytes and 1024
    // palette bytes.
    ASSERT_EQ(g.size(), 1078u + 2 * 4);
    EXPECT_EQ(g.substr(54 + 4 * 200, 4), std::string("\xC8\xC8\xC8\0", 4));

    // A bitmap honours its pixel-data offset, and "MB" and a negative height (top-down) are understood.
    std::string top = bmpHeader(3, -2, 24, 60) + "gap!!!";
    // The offset of 60 is the 54 header bytes plus the six of "gap!!!"; a reader that assumed 54
    // would return the filler as pixels.
    top[0] = 'M', top[1] = 'B';
    top += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\0\0\0", 24);
    OpenBytes<ImageReaderBMP> bmp(top);
    ASSERT_TRUE(bmp.opened);
    // Shared by the checks below; nine bytes hold the widest row among them, three pixels of three
    // channels.
    uint8_t row[9];
    ASSERT_TRUE(bmp.reader.readScanline(0, row));
    // Row 0 is the first stored row, with each pixel turned from the file's blue, green, red to
    // red, green, blue and the three padding bytes left out.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(row), 9), std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07"));
    // A TGA descriptor without bit 0x20 stores the bottom row first.
    OpenBytes<ImageReaderTGA> bottomUp(tgaHeader(2, 1, 2, 24, 0) + "abcdef");
    ASSERT_TRUE(bottomUp.opened);
    // Row 0 is the second stored triple, "def", turned from BGR to RGB.
    ASSERT_TRUE(bottomUp.reader.readScanline(0, row));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(row), 3), "fed");
    // A 16-bit bitmap opens but delivers no rows.
    OpenBytes<ImageReaderBMP> sixteen(bmpHeader(2, 2, 16) + std::string(8, '\0'));
    ASSERT_TRUE(sixteen.opened);
    EXPECT_FALSE(sixteen.reader.readScanline(0, row));

    // 16-bit samples of maximum 1023 come back full-range; rows go forwards only.
    const std::string deep = std::string("P6\n# made by hand\n2 2\n1023\n") + be16(1023) + be16(1) + be16(512) +
                             std::string(6, '\x01') + std::string(12, '\0');
    OpenBytes<ImageReaderPNM> pnm(deep);
    ASSERT_TRUE(pnm.opened);
    EXPECT_EQ(pnm.reader.info.type, DT_UINT16);
    uint16_t samples[6];
    ASSERT_TRUE(pnm.reader.readScanline(0, samples));
    // The factor is 65536 / 1024 = 64, so the maximum of 1023 becomes 65472 and not 65535.
    EXPECT_EQ(samples[0], 1023 * 64);
    EXPECT_EQ(samples[1], 64);
    EXPECT_EQ(samples[2], 512 * 64);
    ASSERT_TRUE(pnm.reader.readScanline(1, samples));
    EXPECT_FALSE(pnm.reader.readScanline(0, samples));

    // A TGA writer takes rows top to bottom only; a 5 x 3 DXT1 texture holds 16 bytes of blocks.
    std::ostringstream tga;
    ImageWriterTGA writer;
    ImageInfo description;
    description.width = 2, description.height = 2, description.channels = 3, description.type = DT_UINT8;
    description.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
    ASSERT_TRUE(writer.open(tga, description));
    // Row 0 has not been written yet, so row 1 is refused.
    EXPECT_FALSE(writer.writeScanline(1, row));
    std::ostringstream dds;
    ASSERT_TRUE(writeImageToStream(dds, ImageFormatDDS, pattern<uint8_t>(5, 3, ChannelLayout::RGBA, 1), {}));
    // 5 x 3 pixels round up to 2 x 1 blocks of 8 bytes, behind the 128-byte header.
    EXPECT_EQ(dds.str().size(), 128u + 16);
    OpenBytes<ImageReaderDDS> texture(dds.str());
    ASSERT_TRUE(texture.opened);
    // The true width is kept, not the 8 pixels that the blocks cover.
    EXPECT_EQ(texture.reader.info.width, 5u);

    // An SGI file of four channels has no roles.
    OpenBytes<ImageReaderSGI> sgi(sgiHeader(0, 1, 1, 4) + "abcd");
    ASSERT_TRUE(sgi.opened);
    EXPECT_EQ(sgi.reader.info.channels, 4u);
    EXPECT_FALSE(sgi.reader.info.layout().has(ChannelRole::R));
    ASSERT_TRUE(sgi.reader.readScanline(0, row));
    // SGI stores one plane after another; with a single pixel each plane is one byte, and the row
    // joins the four.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(row), 4), "abcd");
}

TEST(RasterFormats, CraftedHeadersAreRefused) {
    struct Case {
        const char* name;
        ImageFormat format;
        std::string bytes;
        bool opens;  // opens, but its first row must fail
    };
    // The high bit of 0x83 marks a run and the low seven bits hold the length less one: four
    // pixels for an image of two.
    const std::string rleOverrun = tgaHeader(10, 2, 1, 24) + std::string("\x83", 1) + "rgb";
    // The tables at 512 hold one start and one length, so the row's data begins at 520. The byte
    // 03 with its high bit clear repeats x three times, in a row of two.
    const std::string sgiRun = sgiHeader(1, 2, 1, 1) + be32(520) + be32(4) + std::string("\x03x\0\0", 4);
    // The run gives two pixels and the zero byte ends the record, one short of the row of three.
    const std::string sgiShort = sgiHeader(1, 3, 1, 1) + be32(520) + be32(3) + std::string("\x02x\0", 3);
    // The huge entries declare gigabytes behind at most 100 bytes and must fail at open, before a
    // row is asked for. Others miss by little: "pnm short" has 15 of 16 bytes, and "sgi record
    // past end" starts its record exactly where the file stops. An 8 x 8 DXT1 image needs four
    // blocks, 32 bytes: "dds size mismatch" declares 8, while "dds blocks past end" declares 32
    // but holds 16. In "tga rle truncated" the packet byte 01 promises two literal pixels and one
    // follows.
    const Case cases[] = {
        {"bmp huge", ImageFormatBMP, bmpHeader(65535, 65535, 24) + std::string(64, '\0'), false},
        {"bmp offset past end", ImageFormatBMP, bmpHeader(1, 1, 24, 4000) + std::string(4, '\0'), false},
        {"bmp rle", ImageFormatBMP, [] { std::string h = bmpHeader(1, 1, 8); h[30] = 1; return h + std::string(1028, '\0'); }(), false},
        {"bmp truncated header", ImageFormatBMP, bmpHeader(1, 1, 24).substr(0, 30), false},
        {"tga huge", ImageFormatTGA, tgaHeader(2, 65535, 65535, 24) + std::string(100, '\0'), false},
        {"tga rle huge", ImageFormatTGA, tgaHeader(10, 65535, 65535, 32) + std::string(100, '\x7F'), false},
        {"tga rle overrun", ImageFormatTGA, rleOverrun, true},
        {"tga rle truncated", ImageFormatTGA, tgaHeader(10, 4, 1, 24) + std::string("\x01rgb", 4), true},
        {"pnm huge", ImageFormatPNM, "P6\n65535 65535\n255\n" + std::string(100, '\0'), false},
        {"pnm short", ImageFormatPNM, "P5\n4 4\n255\n" + std::string(15, '\0'), false},
        {"pnm no size", ImageFormatPNM, "P5\n4 x\n255\n" + std::string(16, '\0'), false},
        {"pnm maximum 0", ImageFormatPNM, "P5\n1 1\n0\n" + std::string(1, '\0'), false},
        {"sgi huge", ImageFormatSGI, sgiHeader(0, 65535, 65535, 3) + std::string(100, '\0'), false},
        {"sgi tables past end", ImageFormatSGI, sgiHeader(1, 65535, 65535, 3) + std::string(100, '\0'), false},
        {"sgi record past end", ImageFormatSGI, sgiHeader(1, 2, 1, 1) + be32(520) + be32(400), false},
        {"sgi run past row", ImageFormatSGI, sgiRun, true},
        {"sgi short row", ImageFormatSGI, sgiShort, true},
        {"sgi two bytes", ImageFormatSGI, [] { std::string h = sgiHeader(0, 1, 1, 1); h[3] = 2; return h + "ab"; }(), false},
        {"dds huge", ImageFormatDDS, ddsHeader(65535, 65535, 0xFFFFFFFF) + std::string(100, '\0'), false},
        {"dds size mismatch", ImageFormatDDS, ddsHeader(8, 8, 8) + std::string(32, '\0'), false},
        {"dds blocks past end", ImageFormatDDS, ddsHeader(8, 8, 32) + std::string(16, '\0'), false},
        {"dds unknown block", ImageFormatDDS, ddsHeader(4, 4, 8, "ATI2") + std::string(8, '\0'), false},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream stream(c.bytes);
        auto reader = createImageReader(c.format);
        ASSERT_TRUE(reader);
        const bool opened = reader->open(stream, {});
        ASSERT_EQ(opened, c.opens);
        if (opened) {
            // Two bytes per sample and some spare leave room for what a reader stores before it
            // notices the damage.
            std::vector<uint8_t> row(reader->info.width * reader->info.channels * 2 + 16);
            EXPECT_FALSE(reader->readScanline(0, row.data()));
        }
    }
    const std::string messages = testing::internal::GetCapturedStderr();
    // The messages show that these two rows failed for the intended reason; a bare false could
    // come from any other check.
    EXPECT_NE(messages.find("TGA error: a run-length packet runs past the image"), std::string::npos) << messages;
    EXPECT_NE(messages.find("SGI error: a run goes past the end of its row"), std::string::npos) << messages;
}
