/*
 * Exercises the JPEG reader on files made with Pillow and exiftool and on bytes assembled by hand.
 * Most tests hold the file as a string, open an OpenJpeg on it and look at the reader's info, tags
 * and rows. To alter a header they split it into segments, change those and join them with the
 * scan data again. A second picture or a FLIR thermal record is reached with selectFrame, which
 * also changes info, so sizes must be read after that call.
 */
#include "image/formats/image_reader_jpeg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "image/camera_services_fake.h"
#include "image/format_test_helpers.h"
#include "image/image_io.h"
#include "image/metadata/photo_position.h"
#include "image/metadata/photo_tags.h"

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// A reader open on bytes held by the test.
struct OpenJpeg {
    explicit OpenJpeg(const std::string& bytes, const ImageTagMap& options = {}) : stream(bytes) {
        opened = reader.open(stream, options);
    }
    // Declared before the reader so that it is destroyed after it: rows are still read from this
    // stream once the constructor is done.
    std::istringstream stream;
    ImageReaderJPEG reader;
    bool opened = false;
};

// The script gets the output path as sys.argv[1]. Each call writes the same made.jpg, so the bytes
// are returned, and a later call in the same directory leaves earlier results intact.
std::string makeJpeg(const TempDir& dir, const std::string& python) {
    const std::string path = dir.file("made.jpg");
    const auto result = runPython(dir, "import sys\nfrom PIL import Image\n" + python, path);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return readFileBytes(path);
}

// The buffer is sized from the frame selected at the time of the call, with one byte per sample,
// so it suits 8-bit frames and not the 16-bit thermal one.
std::vector<uint8_t> row(ImageReaderJPEG& reader, uint64_t y) {
    std::vector<uint8_t> buffer(reader.info.width * reader.info.channels);
    EXPECT_TRUE(reader.readScanline(y, buffer.data())) << y;
    return buffer;
}

// These overwrite bytes in place, in the byte order of the host, so the string must already be
// long enough to hold the value at that position.
void put16(std::string& s, size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); }
void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
void putFloat(std::string& s, size_t at, float v) { std::memcpy(&s[at], &v, 4); }

}  // namespace

TEST(JpegReader, ExiftoolTaggedDronePhotoGivesKeysPositionAndOrientation) {
    TempDir dir;
    const std::string path = dir.file("drone.jpg");
    runPython(dir, "import sys\nfrom PIL import Image\nImage.new('RGB', (64, 48), (10, 20, 30)).save(sys.argv[1])\n", path);
    runTool("exiftool", "-q -overwrite_original -Make=DJI -Model=FC6310 -FocalLength=8.8 -GPSLatitude=51.51 "
                        "-GPSLatitudeRef=S -GPSLongitude=0.5 -GPSLongitudeRef=W -GPSAltitude=120 -GPSAltitudeRef=0 "
                        "-XMP-drone-dji:GimbalYawDegree=30 -XMP-drone-dji:GimbalPitchDegree=-45 "
                        "-XMP-drone-dji:GimbalRollDegree=0 -XMP-drone-dji:FlightYawDegree=100 " + path);
    std::ifstream file(path, std::ios::binary);
    ImageTagMap metadata;
    ImageInfo info;
    const any_image image = readImage(file, ImageFormatNone, ChannelLayout(), DT_UNDEFINED, 0, metadata, info);
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(image.width, 64u);

    MetaData meta;
    info.tags = metadata;
    meta.setImageInfo(info, false);
    EXPECT_EQ(meta.value("Exif/Make"), "DJI");
    EXPECT_EQ(meta.value("Exif/Model"), "FC6310");
    EXPECT_EQ(meta.value("Exif/GPSLatitude"), "-51.51");
    EXPECT_EQ(meta.value("Exif/GPSLongitude"), "-0.5");
    EXPECT_EQ(meta.value("Exif/GPSAltitude"), "120");
    EXPECT_EQ(meta.value("DJI/GimbalPitchDegree"), "-45");
    EXPECT_EQ(meta.value("DJI/FlightYawDegree"), "100");
    EXPECT_EQ(meta.value("File/ImageWidth"), "64");

    // The location and orientation calls run with a fake camera model service; the nullptr at the
    // end removes it so that later tests do not see it.
    setCameraModelServices(std::make_shared<FakeCameraModelServices>());
    vector3<double> position, orientation;
    ASSERT_TRUE(photoLocation(meta, position));
    EXPECT_NEAR(position.x, -0.5, 1e-12);
    EXPECT_NEAR(position.y, -51.51, 1e-12);
    EXPECT_NEAR(position.z, 120, 1e-12);
    // The gimbal group wins over the flight angles, and turns the camera axis down from the horizon.
    ASSERT_TRUE(photoOrientation(meta, orientation));
    // 30 is the gimbal yaw; the flight yaw of 100 would show here if the wrong group were used.
    EXPECT_NEAR(orientation.x, 30, 1e-9);
    EXPECT_NEAR(orientation.y, 45, 1e-9);
    EXPECT_NEAR(orientation.z, 0, 1e-9);
    setCameraModelServices(nullptr);
}

TEST(JpegReader, FramesOfPlainAndMultiPictureFiles) {
    TempDir dir;
    OpenJpeg plain(makeJpeg(dir, "Image.new('RGB', (40, 30), (255, 0, 0)).save(sys.argv[1])\n"));
    ASSERT_TRUE(plain.opened);
    EXPECT_TRUE(plain.reader.selectFrame(0));
    EXPECT_FALSE(plain.reader.selectFrame(1));

    const std::string mpo = makeJpeg(dir, "a = Image.new('RGB', (40, 30), (255, 0, 0))\n"
                                          "b = Image.new('RGB', (24, 16), (0, 0, 255))\n"
                                          "a.save(sys.argv[1], format='MPO', save_all=True, append_images=[b])\n");
    std::istringstream stream(mpo);
    std::vector<ImageInfo> infos;
    ASSERT_TRUE(readImageInfos(stream, ImageFormatNone, infos));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].width, 40u);
    EXPECT_EQ(infos[1].width, 24u);
    EXPECT_EQ(infos[1].height, 16u);

    OpenJpeg opened(mpo);
    ASSERT_TRUE(opened.opened);
    ASSERT_TRUE(opened.reader.selectFrame(1));
    EXPECT_EQ(opened.reader.currentFrame(), 1u);
    const std::vector<uint8_t> blue = row(opened.reader, 8);
    EXPECT_LT(blue[0], 10);
    EXPECT_GT(blue[2], 245);
    // Going back must restore the first frame's size as well as its pixels: row makes a buffer of
    // 24 x 3 bytes for the blue frame and 40 x 3 for this one.
    ASSERT_TRUE(opened.reader.selectFrame(0));
    const std::vector<uint8_t> red = row(opened.reader, 8);
    EXPECT_GT(red[0], 245);
    EXPECT_FALSE(opened.reader.selectFrame(2));
}

TEST(JpegReader, ExtendedXmpIsReassembledByChunkOffset) {
    TempDir dir;
    const std::string path = dir.file("big.jpg");
    runPython(dir, "import sys\nfrom PIL import Image\nImage.new('RGB', (16, 16), (1, 2, 3)).save(sys.argv[1])\n", path);
    // A segment holds less than 64 KiB, so 150003 bytes force exiftool to spread the description
    // over several chunks. The closing "end" shows whether the tail arrived.
    writeFileBytes(dir.file("desc.txt"), std::string(150000, 'x') + "end");
    runTool("exiftool", "-q -overwrite_original '-XMP-dc:Description<=" + dir.file("desc.txt") + "' " + path);
    const std::string file = readFileBytes(path);

    OpenJpeg inOrder(file);
    ASSERT_TRUE(inOrder.opened);
    const std::string packet = tagBytes(inOrder.reader.info.tags[ImageTag::ExtendedXmp]);
    EXPECT_GT(packet.size(), 150000u);
    EXPECT_NE(packet.find(std::string(150000, 'x') + "end"), std::string::npos);
    // The search starts 16 bytes before the end and the closing tag takes 12, so at most 4 bytes
    // may follow it.
    EXPECT_NE(packet.find("</x:xmpmeta>", packet.size() - 16), std::string::npos);
    EXPECT_NE(tagBytes(inOrder.reader.info.tags[ImageTag::Xmp]).find("HasExtendedXMP"), std::string::npos);

    // The same chunks in reverse order give the same packet.
    std::vector<JpegSegment> segments;
    std::string scan;
    ASSERT_TRUE(splitJpegHeader(file, segments, scan));
    std::vector<size_t> chunks;
    // The NUL belongs to the identifier, hence the explicit length of 35. In a segment the
    // identifier starts at byte 4, after two marker bytes and two length bytes.
    const std::string id("http://ns.adobe.com/xmp/extension/\0", 35);
    for (size_t i = 0; i < segments.size(); ++i)
        if (segments[i].marker == 0xE1 && segments[i].bytes.compare(4, 35, id) == 0)
            chunks.push_back(i);
    ASSERT_GE(chunks.size(), 3u);
    std::vector<JpegSegment> reversed = segments;
    // Chunks trade places only among their own slots: with chunks in slots 3, 4 and 5, slot 3 gets
    // the one from 5. The reader then has to place the data by the offset stored in each chunk.
    for (size_t k = 0; k < chunks.size(); ++k)
        reversed[chunks[k]] = segments[chunks[chunks.size() - 1 - k]];
    OpenJpeg shuffled(joinJpeg(reversed, scan));
    ASSERT_TRUE(shuffled.opened);
    EXPECT_EQ(tagBytes(shuffled.reader.info.tags[ImageTag::ExtendedXmp]), packet);

    // A chunk that declares a length far beyond what the file carries is refused, not allocated.
    std::vector<JpegSegment> crafted = segments;
    std::string& first = crafted[chunks[0]].bytes;
    // After the identifier come 32 bytes of digest and then the full length, most significant byte
    // first. The shifts give F0 00 00 00, about 4 billion bytes.
    for (int k = 0; k < 4; ++k)
        first[4 + 35 + 32 + k] = char(0xF0 >> (8 * k));
    OpenJpeg liar(joinJpeg(crafted, scan));
    ASSERT_TRUE(liar.opened);
    EXPECT_EQ(liar.reader.info.tags.count(ImageTag::ExtendedXmp), 0u);
}

TEST(JpegReader, DecodingOptionsAndRowAccess) {
    TempDir dir;
    const std::string colour = makeJpeg(dir, "im = Image.linear_gradient('L').resize((800, 600)).convert('RGB')\n"
                                             "im.save(sys.argv[1], quality=95)\n");
    ImageTagMap grey;
    grey[ImageTag::Grayscale] = Variant::fromInt(1);
    OpenJpeg asGrey(colour, grey);
    ASSERT_TRUE(asGrey.opened);
    EXPECT_EQ(asGrey.reader.info.channels, 1u);
    EXPECT_EQ(asGrey.reader.info.roles[int(ChannelRole::I)], 0);

    ImageTagMap eighth;
    eighth[ImageTag::ScaleDenominator] = Variant::fromInt(8);
    OpenJpeg small(colour, eighth);
    ASSERT_TRUE(small.opened);
    EXPECT_EQ(small.reader.info.width, 100u);
    EXPECT_EQ(small.reader.info.height, 75u);

    OpenJpeg rows(colour);
    ASSERT_TRUE(rows.opened);
    EXPECT_EQ(rows.reader.info.roles[int(ChannelRole::G)], 1);
    // Entry k holds row 50 * k, so rows 500 and 250 are entries 10 and 5.
    std::vector<std::vector<uint8_t>> sequential;
    for (uint64_t y = 0; y < 600; y += 50)
        sequential.push_back(row(rows.reader, y));
    OpenJpeg random(colour);
    EXPECT_EQ(row(random.reader, 500), sequential[10]);
    // Row 250 lies above the row just read. JPEG data decodes from the top down, so the reader has
    // to start again to reach it, and the result must equal the sequential one.
    EXPECT_EQ(row(random.reader, 250), sequential[5]);
    EXPECT_EQ(row(random.reader, 0), sequential[0]);
    EXPECT_EQ(row(random.reader, 599), row(rows.reader, 599));
    std::vector<uint8_t> buffer(2400);
    EXPECT_FALSE(random.reader.readScanline(600, buffer.data()));

    const std::string cmyk = makeJpeg(dir, "Image.new('CMYK', (8, 8), (10, 20, 30, 40)).save(sys.argv[1])\n");
    OpenJpeg four(cmyk);
    ASSERT_TRUE(four.opened);
    EXPECT_EQ(four.reader.info.channels, 4u);
    for (int r = 0; r < 7; ++r)
        EXPECT_EQ(four.reader.info.roles[r], -1);
}

TEST(JpegReader, DamagedFilesNeverCrash) {
    TempDir dir;
    // The Exif block is a big-endian TIFF header pointing at offset 8 to a directory of zero
    // entries, which gives the truncation loop an Exif segment to cut through.
    const std::string good = makeJpeg(dir, "im = Image.linear_gradient('L').resize((64, 64)).convert('RGB')\n"
                                           "im.save(sys.argv[1], exif=b'Exif\\x00\\x00MM\\x00*\\x00\\x00\\x00\\x08\\x00\\x00')\n");
    std::vector<JpegSegment> segments;
    std::string scan;
    ASSERT_TRUE(splitJpegHeader(good, segments, scan));
    // A file cut in the entropy-coded data still yields every row.
    OpenJpeg cut(good.substr(0, good.size() - scan.size() / 2));
    ASSERT_TRUE(cut.opened);
    testing::internal::CaptureStderr();
    for (uint64_t y = 0; y < cut.reader.info.height; ++y)
        row(cut.reader, y);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Premature end of JPEG file"), std::string::npos);

    // Every truncation of the header, and segments whose lengths run past the end, give false or a frame.
    const size_t header = good.size() - scan.size();
    testing::internal::CaptureStderr();
    // Nothing is asserted on the result: the loop passes if each constructor returns. The 16 extra
    // lengths carry the cuts past the header into the scan.
    for (size_t n = 0; n < header + 16; ++n) {
        OpenJpeg partial(good.substr(0, n));
        (void)partial;
    }
    std::string lying = good;
    // Bytes 4 and 5 are the length of the first segment, after the start marker and the segment's
    // own marker, so it now claims 65535 bytes.
    lying[4] = char(0xFF);
    lying[5] = char(0xFF);
    OpenJpeg liar(lying);
    (void)liar;
    OpenJpeg empty("");
    EXPECT_FALSE(empty.opened);
    // A segment length counts its own two bytes, so the 0 found here is below the smallest legal
    // value of 2.
    OpenJpeg garbage(std::string("\xFF\xD8\xFF\xE0") + std::string(40, '\0'));
    EXPECT_FALSE(garbage.opened);
    testing::internal::GetCapturedStderr();
}

TEST(JpegReader, FlirThermalFrame) {
    TempDir dir;
    const std::string base = makeJpeg(dir, "Image.new('RGB', (32, 24), (9, 9, 9)).save(sys.argv[1])\n");
    // The record directory of a FLIR file: a raw thermal record and a camera information record.
    const uint16_t width = 4, height = 3;
    // 64 bytes of header, then two directory entries of 32 bytes each, at 64 and 96.
    std::string flir(64 + 2 * 32, '\0');
    put32(flir, 20, 100);
    put32(flir, 24, 64);
    put32(flir, 28, 2);
    std::string raw(32 + 2 * width * height, '\0');
    // The record stores the last column and row, 3 and 2, not the counts; the 16-bit samples start
    // at byte 32.
    put16(raw, 12, width - 1);
    put16(raw, 16, height - 1);
    for (int i = 0; i < width * height; ++i)
        put16(raw, 32 + 2 * i, uint16_t(15000 + 100 * i));
    std::string camera(784, '\0');
    const float e = 0.95f, r1 = 21106.77f, b = 1501.0f, f = 1.0f, r2 = 0.012545258f;
    const int32_t o = -7340;
    putFloat(camera, 32, e);
    putFloat(camera, 88, r1);
    putFloat(camera, 92, b);
    putFloat(camera, 96, f);
    put32(camera, 776, uint32_t(o));
    putFloat(camera, 780, r2);
    // Record offsets count from the start of the FLIR data, so each is taken just before its
    // record is appended: 64 + 64 = 128 for the raw record and 128 + 56 = 184 for the camera
    // record.
    const uint32_t rawAt = uint32_t(flir.size());
    flir += raw;
    const uint32_t cameraAt = uint32_t(flir.size());
    flir += camera;
    put16(flir, 64, 1);
    put32(flir, 64 + 12, rawAt);
    put32(flir, 64 + 16, uint32_t(raw.size()));
    put16(flir, 96, 32);
    put32(flir, 96 + 12, cameraAt);
    put32(flir, 96 + 16, uint32_t(camera.size()));

    std::vector<JpegSegment> segments;
    std::string scan;
    ASSERT_TRUE(splitJpegHeader(base, segments, scan));
    // The prefix contains NUL bytes, so its length of 8 is given. The segment goes last in the
    // header, right before the scan.
    segments.push_back(makeSegment(0xE1, std::string("FLIR\0\x01\x01\x00", 8) + flir));
    OpenJpeg thermal(joinJpeg(segments, scan));
    ASSERT_TRUE(thermal.opened);
    EXPECT_FALSE(thermal.reader.selectFrame(2));
    ASSERT_TRUE(thermal.reader.selectFrame(1));
    EXPECT_EQ(thermal.reader.info.width, width);
    EXPECT_EQ(thermal.reader.info.height, height);
    EXPECT_EQ(thermal.reader.info.type, DT_UINT16);
    EXPECT_EQ(thermal.reader.info.roles[int(ChannelRole::I)], 0);
    EXPECT_FLOAT_EQ(thermal.reader.thermalCalibration().emissivity, e);
    std::vector<uint16_t> temperatures(width);
    ASSERT_TRUE(thermal.reader.readScanline(2, temperatures.data()));
    for (int x = 0; x < width; ++x) {
        // Row 2 begins at sample 8, so s is 15800 for x = 0. Adding o leaves 8460, the formula
        // gives about 283.33 K, and the reader must return about 28333, in hundredths of a kelvin.
        const double s = 15000 + 100 * (2 * width + x);
        const double kelvin = b / std::log(r1 / (r2 * (s + o)) + f);
        EXPECT_NEAR(temperatures[x], 100 * kelvin, 1.0) << x;
    }
    EXPECT_FALSE(thermal.reader.readScanline(3, temperatures.data()));
    ASSERT_TRUE(thermal.reader.selectFrame(0));
    EXPECT_EQ(thermal.reader.info.width, 32u);
}
