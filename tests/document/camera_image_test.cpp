// Camera::image on real files: a 16-bit TIFF made by ImageMagick with EXIF exposure written by exiftool,
// corrected and compared with numpy; channel order, half floats, stored images and bad input.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "image/formats/image_reader_png.h"
#include "image/image_io.h"
#include "support/test_support.h"
#include "camera_scene.h"

using testing_support::runCommand;
using testing_support::TempDir;

namespace {

constexpr uint64_t W = 40, H = 30;

using Scene = CameraScene;

uint16_t sampleAt(uint64_t x, uint64_t y, uint64_t c) {
    return uint16_t((x * 1531 + y * 727 + c * 20011 + x * y * 13) % 65536);
}

// An RGB 16-bit TIFF of the samples above, with the exposure of 1/100 s, f/4, ISO 200 in its EXIF block.
std::string makeExposedTiff(const TempDir& dir) {
    std::string raw;
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t x = 0; x < W; ++x)
            for (uint64_t c = 0; c < 3; ++c) {
                const uint16_t v = sampleAt(x, y, c);
                raw.push_back(char(v & 0xff));
                raw.push_back(char(v >> 8));
            }
    testing_support::writeFileBytes(dir.file("samples.rgb"), raw);
    const std::string tiff = dir.file("IMG_0042.tif");
    EXPECT_TRUE(testing_support::haveTool("convert"));
    EXPECT_TRUE(testing_support::haveTool("exiftool"));
    auto made = runCommand("convert -size " + std::to_string(W) + "x" + std::to_string(H) +
                           " -depth 16 -endian LSB rgb:" + dir.file("samples.rgb") + " " + tiff);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    auto tagged = runCommand("exiftool -q -overwrite_original -ExposureTime=0.01 -FNumber=4 -ISO=200 " + tiff);
    EXPECT_EQ(tagged.exit_code, 0) << tagged.output;
    return tiff;
}

// A PNG reader that reports the file's channels as B, G, R, A, as a BGRA photo format would.
class BgraReader : public ImageReaderPNG {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override {
        if (!ImageReaderPNG::open(stream, options)) return false;
        if (info.channels == 4) {
            info.roles[int(ChannelRole::B)] = 0;
            info.roles[int(ChannelRole::G)] = 1;
            info.roles[int(ChannelRole::R)] = 2;
            info.roles[int(ChannelRole::A)] = 3;
        }
        return true;
    }
};

}  // namespace

// The full correction of a 16-bit photo: one vignetting band with every term, the exposure of the EXIF
// block folded into c0 (lowered by ln 800), float normalisation and sRGB linearisation, sample by sample
// against numpy; a tile reads the same samples as the whole image.
TEST(CameraImage, CorrectedTiffMatchesNumpy) {
    TempDir dir;
    const std::string tiff = makeExposedTiff(dir);
    Scene s;
    s.sensor->setSize(W, H);
    ASSERT_TRUE(s.camera->openPhoto(tiff));
    EXPECT_EQ(s.base->label(), "IMG_0042.tif");
    EXPECT_NEAR(parseRational(s.camera->photo()->meta().value("Exif/ExposureTime")), 0.01, 1e-12);

    Vignetting band;
    band.bands.resize(1);
    band.bands[0].setExponentCoefficients({0.05, 0.1, -0.08, 0.3, 0.2, -0.05, 0.02, -0.03, 0.04, 0.01});
    band.bands[0].setOffsetCoefficients({500, 100, -50, 40, 30, -20, 10, 5, -8, 3});
    s.sensor->setVignetting(band);

    const int flags = radiometric_flags::Vignetting | radiometric_flags::Exposure | radiometric_flags::ForceNormalization;
    const Vignetting record = s.camera->radiometricCorrection(flags);
    ASSERT_TRUE(record.toFloat);
    ASSERT_TRUE(record.exposureNormalized);
    EXPECT_NEAR(record.bands[0].c0, 0.05 - std::log(800.0), 1e-6);

    const any_image image = s.camera->fullImage(flags, s.progress);
    ASSERT_EQ(image.type, DT_FLOAT32);
    ASSERT_EQ(image.width, W);
    ASSERT_EQ(image.channels, 3u);

    std::vector<double> data;
    for (double c : record.bands[0].exponentCoefficients()) data.push_back(c);
    for (double d : record.bands[0].offsetCoefficients()) data.push_back(d);
    const std::string script = R"(
import numpy as np
W, H = )" + std::to_string(W) + ", " + std::to_string(H) + R"(
c = np.array(data[:10]); d = np.array(data[10:20])
raw = np.fromfile(")" + dir.file("samples.rgb") + R"(", dtype="<u2").reshape(H, W, 3)
s = (raw.astype(np.float32) / np.float32(65535)).astype(np.float64)
t = s
s = np.where(t > 0.04045, ((t + 0.055) / 1.055) ** 2.4, t / 12.92)
x = -1 + 2 * (np.arange(W) + 0.5) / W
y = -1 + 2 * (np.arange(H) + 0.5) / H
X, Y = np.meshgrid(x, y)
def poly(p):
    return (p[0] + p[1]*X + p[2]*Y + p[3]*X*X + p[4]*Y*Y + p[5]*X*Y + p[6]*X**3 + p[7]*Y**3
            + p[8]*X*X*Y + p[9]*X*Y*Y)
v = (s - poly(d)[:, :, None] / 65535.0) * np.exp(-poly(c))[:, :, None]
out.extend(v.astype(np.float32).ravel().tolist())
)";
    const std::vector<double> expected = testing_support::runPython(script, data);
    ASSERT_EQ(expected.size(), W * H * 3);
    const typed_image<float> got(image);
    size_t off = 0;
    for (uint64_t y = 0; y < H; ++y)
        for (uint64_t i = 0; i < W * 3; ++i) {
            const double e = expected[y * W * 3 + i];
            if (std::fabs(got.row(y)[i] - e) > 2e-7 * std::max(1.0, std::fabs(e))) ++off;
        }
    EXPECT_EQ(off, 0u);

    // A tile is corrected as part of the whole photo; the region is clamped at the right and bottom edges.
    const any_image tile = s.camera->image(ImageRegion{13, 7, 1000, 25}, flags, s.progress);
    ASSERT_EQ(tile.width, W - 13);
    ASSERT_EQ(tile.height, 18u);
    const typed_image<float> t(tile);
    for (uint64_t y = 0; y < tile.height; ++y)
        for (uint64_t i = 0; i < tile.width * 3; ++i) ASSERT_EQ(t.row(y)[i], got.row(y + 7)[13 * 3 + i]);

    // Without flags the samples are the file's own.
    const typed_image<uint16_t> plain(s.camera->fullImage(0, s.progress));
    EXPECT_EQ(plain.at(5, 4, 2), sampleAt(5, 4, 2));
    ChannelLayout layout;
    DataType type = DT_UNDEFINED;
    s.camera->imageFormat(layout, type);
    EXPECT_EQ(layout, ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_EQ(type, DT_UINT16);
    s.sensor->setNormalizeSensitivity(true);
    s.sensor->setNormalizeToFloat(true);
    s.camera->imageFormat(layout, type);
    EXPECT_EQ(type, DT_FLOAT32);
}

TEST(CameraImage, ChannelOrderHalfFloatsAndStoredImages) {
    TempDir dir;
    // Four channels whose reader says B, G, R, A come back as R, G, B.
    typed_image<uint8_t> rgba(3, 2, 4);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 3; ++x)
            for (uint64_t c = 0; c < 4; ++c) rgba.at(x, y, c) = uint8_t(10 * c + x + 100 * y);
    rgba.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    saveImage(dir.file("quad.png"), rgba);
    registerImageReader(ImageFormatPNG, [] { return std::make_unique<BgraReader>(); });
    Scene s;
    s.sensor->setSize(3, 2);
    ASSERT_TRUE(s.camera->openPhoto(dir.file("quad.png")));
    const typed_image<uint8_t> swapped(s.camera->fullImage(0, s.progress));
    registerImageReader(ImageFormatPNG, nullptr);
    ASSERT_EQ(swapped.channels, 3u);
    EXPECT_EQ(swapped.at(1, 1, 0), 20 + 1 + 100);
    EXPECT_EQ(swapped.at(1, 1, 1), 10 + 1 + 100);
    EXPECT_EQ(swapped.at(1, 1, 2), 0 + 1 + 100);
    EXPECT_EQ(swapped.role(ChannelRole::R), 0);

    // A single channel stays single; a half-float photo stays half without flags and widens with them.
    typed_image<half> gray(3, 2, 1);
    for (uint64_t y = 0; y < 2; ++y)
        for (uint64_t x = 0; x < 3; ++x) gray.at(x, y, 0) = half(0.25f * float(x + y));
    saveImage(dir.file("gray.exr"), gray);
    ASSERT_TRUE(s.camera->openPhoto(dir.file("gray.exr")));
    const any_image kept = s.camera->fullImage(0, s.progress);
    EXPECT_EQ(kept.type, DT_FLOAT16);
    EXPECT_EQ(kept.channels, 1u);
    const any_image widened = s.camera->fullImage(radiometric_flags::BlackLevel, s.progress);
    EXPECT_EQ(widened.type, DT_FLOAT32);
    EXPECT_FLOAT_EQ(typed_image<float>(widened).at(2, 1, 0), 0.75f);

    // A photo without a file reads the image its frame stores, and fails without one.
    s.camera->setPhoto(std::make_shared<Photo>());
    EXPECT_THROW(s.camera->fullImage(0, s.progress), file_io_error);
    try {
        s.camera->fullImage(0, s.progress);
    } catch (const file_io_error& e) {
        EXPECT_STREQ(e.what(), "Can't load image: ");
        EXPECT_EQ(e.code, 0);
    }
    s.camera->setStoredImage(compressImage(rgba, ImageFormatPNG));
    const typed_image<uint8_t> stored(s.camera->image(ImageRegion{1, 0, 3, 2}, 0, s.progress));
    ASSERT_EQ(stored.width, 2u);
    EXPECT_EQ(stored.at(0, 1, 2), 20 + 1 + 100);
    ChannelLayout layout;
    DataType type = DT_UNDEFINED;
    s.camera->imageFormat(layout, type);
    EXPECT_EQ(layout, ChannelLayout::fromFormat(ChannelLayout::RGB));
    EXPECT_EQ(type, DT_UINT8);
}

TEST(CameraImage, BadInput) {
    TempDir dir;
    const std::string tiff = makeExposedTiff(dir);
    Scene s;
    // No photo: an empty image, but no format.
    EXPECT_TRUE(s.camera->fullImage(0, s.progress).empty());
    ChannelLayout layout;
    DataType type = DT_UNDEFINED;
    EXPECT_THROW(s.camera->imageFormat(layout, type), null_photo);

    // A missing file changes nothing.
    s.base->setLabel("");
    EXPECT_FALSE(s.camera->openPhoto(dir.file("missing.tif")));
    EXPECT_EQ(s.camera->photo(), nullptr);
    EXPECT_EQ(s.sensor->width(), 0u);
    EXPECT_EQ(s.base->label(), "");

    // The first photo sizes an empty sensor; a photo of another size is refused.
    ASSERT_TRUE(s.camera->openPhoto(tiff));
    EXPECT_EQ(s.sensor->width(), W);
    s.sensor->setSize(W + 1, H);
    try {
        s.camera->fullImage(0, s.progress);
        FAIL() << "no size check";
    } catch (const image_size_mismatch& e) {
        EXPECT_EQ(std::string(e.what()), "Image size mismatch: " + tiff);
    }
    s.sensor->setSize(W, H);

    // Regions: inverted means whole; starting beyond the image or holding nothing is an error.
    EXPECT_EQ(s.camera->image(ImageRegion{5, 5, 1, 1}, 0, s.progress).width, W);
    EXPECT_THROW(s.camera->image(ImageRegion{W + 5, 0, W + 9, 4}, 0, s.progress), std::out_of_range);
    EXPECT_THROW(s.camera->image(ImageRegion{3, 3, 3, 9}, 0, s.progress), std::out_of_range);

    // A truncated file gives the decoder's error, not part of an image.
    const std::string bytes = testing_support::readFileBytes(tiff);
    const std::string cut = dir.file("cut.tif");
    testing_support::writeFileBytes(cut, bytes.substr(0, bytes.size() / 2));
    auto truncated = std::make_shared<Photo>(cut);
    truncated->setMeta(s.camera->photo()->meta());
    s.camera->setPhoto(truncated);
    EXPECT_ANY_THROW(s.camera->fullImage(0, s.progress));
}
