/*
 * Checks the WebP and JPEG XL support against the codecs' own command line programs in both
 * directions: files saved here are decoded by them, and files they make are read here. Smooth
 * synthetic images serve as input. Lossy WebP is judged by its error, and the lossless paths by
 * equal bytes. Cut or altered files must end in a refused open or a failed scanline. XMP and EXIF
 * tags are followed through JPEG XL files as well.
 */
#include "image/formats/image_jxl.h"
#include "image/formats/image_webp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// The wave stays between 0.05 and 0.95 of the scale, so with 255 the bytes run from about 12 to
// 242 and never clip. The slow change suits lossy coding, and the phase step of 1.3 makes the
// channels differ.
template <class T> typed_image<T> smooth(uint64_t width, uint64_t height, int32_t format, double scale) {
    const ChannelLayout layout = ChannelLayout::fromFormat(format);
    typed_image<T> image(width, height, layout.count);
    image.setLayout(layout);
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t c = 0; c < layout.count; ++c)
                image.at(x, y, c) = T(scale * (0.5 + 0.45 * std::sin(0.11 * double(x) + 0.07 * double(y) + 1.3 * double(c))));
    return image;
}

// With the default layout and type nothing is requested, so the image comes back with the channels
// and sample type the file has.
any_image readBack(const std::string& path, const ChannelLayout& layout = ChannelLayout(), DataType type = DT_UNDEFINED) {
    ImageTagMap tags;
    return readImage(path, layout, type, 0, tags);
}

// The RGBA samples another program's decoding gives, through ImageMagick's raw writer.
std::string rawRgba(const std::string& path, const std::string& raw) {
    const auto r = runCommand("convert '" + path + "' -depth 8 rgba:" + raw);
    // ASSERT cannot be used in a function that returns a value, so a failed conversion is recorded
    // and the size check in the caller stops the test.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return readFileBytes(raw);
}

}  // namespace

TEST(WebP, LossyImagesDecodeCloseInOtherReaders) {
    TempDir dir;
    const std::string path = dir.file("c.webp");
    const auto rgb = smooth<uint8_t>(64, 48, ChannelLayout::RGB, 255);
    saveImage(path, rgb);
    runTool("dwebp", path + " -pam -o " + dir.file("d.pam"));
    const std::string theirs = rawRgba(dir.file("d.pam"), dir.file("d.raw"));
    // Opaque alpha is added so that both sides have four bytes per pixel.
    const std::string ours = imageBytes(rgb.convertTo(ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_UINT8));
    ASSERT_EQ(theirs.size(), ours.size());
    double squares = 0;
    size_t samples = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Alpha must be exactly opaque and stays out of the mean; its zero errors would make the
        // colour match look better than it is.
        if (i % 4 == 3) {
            EXPECT_EQ(uint8_t(theirs[i]), 255);
            continue;
        }
        const double d = double(uint8_t(theirs[i])) - double(uint8_t(ours[i]));
        squares += d * d;
        ++samples;
    }
    // This is the peak signal-to-noise ratio. More than 35 dB means a mean squared error below
    // 65025 / 10^3.5, about 20.6, or roughly 4.5 steps per sample. A perfect match gives infinity
    // and passes.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (squares / double(samples))), 35.0);
    // Our reader gives the same pixels as dwebp.
    EXPECT_EQ(imageBytes(readBack(path, ChannelLayout::fromFormat(ChannelLayout::RGBA), DT_UINT8)), theirs);
    EXPECT_EQ(runTool("webpinfo", path).find("ALPH"), std::string::npos);

    // Alpha gives an ALPH chunk; a lower quality a smaller file.
    auto rgba = smooth<uint8_t>(64, 48, ChannelLayout::RGBA, 255);
    saveImage(path, rgba);
    EXPECT_NE(runTool("webpinfo", path).find("ALPH"), std::string::npos);
    const size_t at90 = readFileBytes(path).size();
    // Only the quality differs from the save before, so the size can be compared directly.
    saveImage(path, rgba, ImageTagMap{{ImageTag::Quality, Variant::fromInt(40)}});
    EXPECT_LT(readFileBytes(path).size(), at90);
}

TEST(WebP, FilesFromCwebpAndDamagedOnes) {
    TempDir dir;
    const std::string png = dir.file("s.png");
    saveImage(png, smooth<uint8_t>(20, 10, ChannelLayout::RGBA, 255));
    const std::string lossless = dir.file("l.webp");
    // Lossless coding allows a byte comparison with the PNG, and -exact keeps the colours under
    // transparent pixels unchanged as well.
    runTool("cwebp", "-quiet -lossless -exact " + png + " -o " + lossless);
    const any_image back = readBack(lossless);
    ASSERT_EQ(back.channels, 4u);
    EXPECT_EQ(imageBytes(back), imageBytes(readBack(png)));

    // Truncated: the header still opens, the pixels do not decode.
    const std::string file = readFileBytes(lossless);
    std::istringstream cut(file.substr(0, file.size() / 2));
    ImageReaderWebP reader;
    ASSERT_TRUE(reader.open(cut, {}));
    std::vector<uint8_t> row(20 * 4);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.readScanline(0, row.data()));
    // A lossless image whose header declares 16384 x 16384 pixels in a few bytes is refused before anything
    // is decoded.
    std::string huge = file.substr(0, 64);
    // In a plain lossless WebP the size follows the signature byte at offset 20: 14 bits of width
    // less one, then 14 bits of height less one. Three full bytes and the low four bits of the
    // next set all 28, giving 16383 + 1 both ways; the upper four bits hold other fields and are
    // kept.
    huge[21] = char(0xFF), huge[22] = char(0xFF), huge[23] = char(0xFF), huge[24] = char(huge[24] | 0x0F);
    std::istringstream crafted(huge);
    ImageReaderWebP second;
    EXPECT_FALSE(second.open(crafted, {}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exceeds what the file can hold"), std::string::npos);
}

TEST(JpegXL, LosslessFilesMatchDjxlAndCarryExif) {
    TempDir dir;
    const std::string path = dir.file("c.jxl");
    const auto rgb = smooth<uint8_t>(33, 17, ChannelLayout::RGB, 255);
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Tavisol");
    tags[ImageTag::Xmp] = bytesTag("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    saveImage(path, rgb, tags);
    runTool("djxl", path + " " + dir.file("d.png") + " --quiet");
    // The tags are stored beside the pixels and must not alter them, so djxl's result has to equal
    // the source exactly.
    EXPECT_EQ(imageBytes(readBack(dir.file("d.png"))), imageBytes(rgb));
    EXPECT_EQ(runTool("exiftool", "-s3 -Make " + path), "Tavisol\n");
    ImageTagMap back;
    const any_image image = readImage(path, ChannelLayout(), DT_UNDEFINED, 0, back);
    EXPECT_EQ(imageBytes(image), imageBytes(rgb));
    EXPECT_EQ(back[ImageTag::Make].toString(), "Tavisol");
    EXPECT_EQ(tagBytes(back[ImageTag::Xmp]), "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>");
    // Without tags there are no boxes but the codestream's.
    saveImage(path, rgb);
    // Box types stand as plain text in the file, so a search of the raw bytes is enough.
    EXPECT_EQ(readFileBytes(path).find("Exif"), std::string::npos);
}

TEST(JpegXL, ExtraChannelsAndFloatsRoundTrip) {
    TempDir dir;
    struct Case {
        const char* name;
        ChannelLayout layout;
        uint64_t channels;
        DataType type;
        int64_t alpha;  // expected alpha role on reading
    };
    ChannelLayout rgbDepth = ChannelLayout::fromFormat(ChannelLayout::RGB);
    // Raising the count above the three RGB roles adds a channel without a role, which must
    // survive without being taken for alpha.
    rgbDepth.count = 4;
    ChannelLayout rgbaDepth = ChannelLayout::fromFormat(ChannelLayout::RGBA);
    rgbaDepth.count = 5;
    ChannelLayout plain;
    plain.count = 3;
    // An alpha of -1 means that no channel has that role. The unnamed case checks that three
    // channels without roles do not gain one.
    const Case cases[] = {
        {"rgba uint16", ChannelLayout::fromFormat(ChannelLayout::RGBA), 4, DT_UINT16, 3},
        {"rgb and depth float", rgbDepth, 4, DT_FLOAT32, -1},
        {"rgba and depth float", rgbaDepth, 5, DT_FLOAT32, 3},
        {"three unnamed channels", plain, 3, DT_UINT8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        any_image image(9, 7, c.channels, c.type);
        image.setLayout(c.layout);
        const any_image source = smooth<float>(9, 7, ChannelLayout::RGB, 1.0).convertTo(ChannelLayout::fromFormat(ChannelLayout::RGB), DT_FLOAT32);
        for (uint64_t y = 0; y < 7; ++y)
            for (uint64_t x = 0; x < 9; ++x)
                for (uint64_t k = 0; k < c.channels; ++k) {
                    // The source has three channels, so channel 3 repeats channel 0 and channel 4
                    // repeats channel 1. Halving them keeps a mix-up with the colours from going
                    // unnoticed.
                    const double v = static_cast<const float*>(source.rowAddress(y))[x * 3 + k % 3] * (k >= 3 ? 0.5 : 1.0);
                    uint8_t* p = static_cast<uint8_t*>(image.rowAddress(y)) + (x * c.channels + k) * image.elem_size;
                    // Floats reach about 0.95 * 7.5 = 7.1, so clamping to the range 0 to 1 would
                    // be caught. The sample type is known only at run time, so values are copied
                    // in as bytes.
                    if (c.type == DT_FLOAT32) { const float f = float(v * 7.5); std::memcpy(p, &f, 4); }
                    else if (c.type == DT_UINT16) { const uint16_t u = uint16_t(v * 65535); std::memcpy(p, &u, 2); }
                    else *p = uint8_t(v * 255);
                }
        const std::string path = dir.file("x.jxl");
        saveImage(path, image);
        const any_image back = readBack(path);
        ASSERT_EQ(back.channels, c.channels);
        ASSERT_EQ(back.type, c.type);
        EXPECT_EQ(back.role(ChannelRole::A), c.alpha);
        // Equal bytes are required even for floats, as saving without a quality tag is expected to
        // be lossless here.
        EXPECT_EQ(imageBytes(back), imageBytes(image));
    }
}

TEST(JpegXL, FilesFromCjxlAndDamagedOnes) {
    TempDir dir;
    const std::string png = dir.file("s.png");
    saveImage(png, smooth<uint8_t>(20, 10, ChannelLayout::RGBA, 255));
    const std::string path = dir.file("c.jxl");
    // A distance of 0 makes cjxl lossless, so the bytes can be compared with the PNG.
    runTool("cjxl", png + " " + path + " -d 0 --quiet");
    EXPECT_EQ(imageBytes(readBack(path)), imageBytes(readBack(png)));

    const std::string file = readFileBytes(path);
    for (const size_t keep : {size_t(0), size_t(10), file.size() / 2}) {
        SCOPED_TRACE(keep);
        std::istringstream cut(file.substr(0, keep));
        ImageReaderJXL reader;
        // A cut file may be refused at once or only when pixels are wanted. Both are accepted, but
        // an opened reader must not deliver its first row.
        if (!reader.open(cut, {}))
            continue;
        // Sized for a row of the uncut image, 20 RGBA pixels, in case the reader does write to it.
        std::vector<uint8_t> row(20 * 4);
        EXPECT_FALSE(reader.readScanline(0, row.data()));
    }
}
