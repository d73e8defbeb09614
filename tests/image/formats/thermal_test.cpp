/*
 * Builds small thermal files byte by byte in memory and reads them back, so that expected values
 * can be traced to fields the helpers wrote. araFile and seqFile fill a zeroed header at fixed
 * offsets through put16 and put32, append the pixels and return the whole file as a string. The
 * tests wrap that string in a stream, open a reader on it and check scanlines and tags. For input
 * that must be refused they alter header fields and expect open to fail.
 */
#include "image/formats/image_thermal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "image/formats/image_tags.h"
#include "image/image_io.h"

namespace {

// Stores the low 16 bits of v, least significant byte first. It overwrites in place, so s must
// already reach past at + 1.
void put16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8 & 0xFF);
}
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

// A 2 x 2 ARA image of 16-bit counts (rows 1, 2 then 3, 4 as stored) at longitude -122.5, latitude 37.25.
std::string araFile(int32_t height, bool temperatures, bool fine, const uint16_t counts[4]) {
    std::string s(288, '\0');
    s[0] = 'S', s[1] = 's';
    // The pixels start at byte 300: the 288 zeroed bytes plus the 12 appended below.
    put32(s, 10, 300);
    put32(s, 18, 2);
    put32(s, 22, uint32_t(height));
    put16(s, 26, 1);
    put16(s, 28, 16);
    // Position counts in 1e-7 degree, so -1225000000 is -122.5. Altitude counts in thousandths:
    // -1500 reads back as 1.5 with reference 1, below sea level.
    put32(s, 142, uint32_t(int32_t(-1225000000)));
    put32(s, 146, uint32_t(372500000));
    put32(s, 150, uint32_t(-1500));
    // The angles count in hundredths of a degree. The casts keep the 16-bit two's complement
    // pattern of -250, which is 0xFF06 and reads back as a pitch of -2.5.
    put16(s, 164, uint32_t(uint16_t(int16_t(-250))));
    put16(s, 166, 125);
    put16(s, 168, 9000);
    s[242] = temperatures ? 1 : 0;
    s[243] = fine ? 1 : 0;
    s += std::string(12, '\0');
    for (int i = 0; i < 4; ++i) {
        s += char(counts[i] & 0xFF);
        s += char(counts[i] >> 8);
    }
    return s;
}

// A SEQ sequence of 4 x 2 monochrome frames whose pixels are the frame number, stamped 1000 s apart.
std::string seqFile(uint32_t frames, uint32_t format = 100) {
    std::string s(1024, '\0');
    put32(s, 0, 0xFEED);
    put32(s, 32, 1024);
    put32(s, 548, 4);
    put32(s, 552, 2);
    put32(s, 556, 8);
    put32(s, 564, 8);
    put32(s, 568, format);
    put32(s, 572, frames);
    // A frame takes 32 bytes although its pixels fill only 8, so frame f starts at 1024 + 32 * f.
    put32(s, 580, 32);
    for (uint32_t f = 0; f < frames; ++f) {
        std::string frame(32, '\0');
        // Pixel i of frame f is 10 * f + i, so a value tells both frame and place: 21 is pixel 1
        // of frame 2.
        for (int i = 0; i < 8; ++i)
            frame[i] = char(10 * f + i);
        put32(frame, 8, 1700000000u + 1000 * f);
        s += frame;
    }
    return s;
}

}  // namespace

TEST(ThermalFormats, AraTemperaturesPositionAndAttitude) {
    // The fine scale is 0.04 degrees a count: 7325 * 0.04 - 273 = 20.
    const uint16_t counts[4] = {7325, 0, 0, 0};
    std::istringstream fine(araFile(2, true, true, counts));
    ImageReaderARA reader;
    ASSERT_TRUE(reader.open(fine, {}));
    EXPECT_EQ(reader.info.type, DT_FLOAT32);
    float row[2];
    ASSERT_TRUE(reader.readScanline(0, row));
    EXPECT_FLOAT_EQ(row[0], 20.0f);
    const ImageTagMap& tags = reader.info.tags;
    EXPECT_EQ(tags.at(ImageTag::GPSLongitudeRef).toString(), "W");
    EXPECT_EQ(tags.at(ImageTag::GPSLatitudeRef).toString(), "N");
    EXPECT_EQ(tags.at(ImageTag::GPSLongitude).toDoubleArray(), (std::vector<double>{122, 30, 0}));
    EXPECT_EQ(tags.at(ImageTag::GPSLatitude).toDoubleArray(), (std::vector<double>{37, 15, 0}));
    EXPECT_EQ(tags.at(ImageTag::GPSAltitudeRef).toInt32(), 1);
    EXPECT_DOUBLE_EQ(tags.at(ImageTag::GPSAltitude).toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(tags.at(ImageTag::GPSImgDirection).toDouble(), 90.0);
    EXPECT_DOUBLE_EQ(tags.at(ImageTag::GPSPitch).toDouble(), -2.5);
    EXPECT_DOUBLE_EQ(tags.at(ImageTag::GPSRoll).toDouble(), 1.25);

    // The coarse scale is 0.4 degrees a count: 733 * 0.4 - 273 = 20.2.
    const uint16_t coarse[4] = {733, 0, 0, 0};
    std::istringstream tenths(araFile(2, true, false, coarse));
    ImageReaderARA second;
    ASSERT_TRUE(second.open(tenths, {}));
    ASSERT_TRUE(second.readScanline(0, row));
    EXPECT_NEAR(row[0], 20.2f, 1e-4);

    // Raw counts of a bottom-up file come flipped.
    const uint16_t raw[4] = {1, 2, 3, 4};
    // The height of -2 makes row 0 come from the last stored row, which holds 3 and 4.
    std::istringstream flipped(araFile(-2, false, false, raw));
    ImageReaderARA third;
    ASSERT_TRUE(third.open(flipped, {}));
    uint16_t counted[2];
    ASSERT_TRUE(third.readScanline(0, counted));
    EXPECT_EQ(counted[0], 3);
    EXPECT_EQ(counted[1], 4);

    // A header that claims more pixels than the file holds is refused.
    std::string huge = araFile(2, false, false, raw);
    // 65535 x 65535 counts of 2 bytes would need about 8.6 GB, against the 308 bytes present.
    put32(huge, 18, 65535);
    put32(huge, 22, 65535);
    std::istringstream crafted(huge);
    ImageReaderARA fourth;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fourth.open(crafted, {}));
    testing::internal::GetCapturedStderr();
}

TEST(ThermalFormats, SeqFramesAndTheirTimes) {
    std::istringstream stream(seqFile(3));
    ImageReaderSEQ reader;
    ASSERT_TRUE(reader.open(stream, {}));
    uint8_t row[4];
    ASSERT_TRUE(reader.readScanline(1, row));
    EXPECT_EQ(row[0], 4);
    // Going back from frame 2 to frame 0 shows that frames can be selected in any order.
    for (uint64_t f : {2, 0, 1}) {
        ASSERT_TRUE(reader.selectFrame(f));
        ASSERT_TRUE(reader.readScanline(0, row));
        EXPECT_EQ(row[1], 10 * f + 1);
    }
    EXPECT_FALSE(reader.selectFrame(3));
    ASSERT_TRUE(reader.selectFrame(2));
    // Frame 2 is stamped 1700000000 + 2000 s, which is 22:13:20 UTC plus 33 min 20 s.
    EXPECT_EQ(reader.info.tags[ImageTag::DateTime].toString(), "2023:11:14 22:46:40");
    EXPECT_EQ(reader.currentFrame(), 2u);

    // A Bayer sequence is demosaiced to RGB.
    std::istringstream mosaic(seqFile(1, 101));
    ImageReaderSEQ colour;
    ASSERT_TRUE(colour.open(mosaic, {}));
    EXPECT_EQ(colour.info.channels, 3u);
    uint8_t rgb[12];
    EXPECT_TRUE(colour.readScanline(0, rgb));

    std::istringstream other(seqFile(1, 200));
    EXPECT_FALSE(ImageReaderSEQ().open(other, {}));
    // More frames than the file holds.
    std::string huge = seqFile(1);
    put32(huge, 572, 100000000);
    std::istringstream crafted(huge);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ImageReaderSEQ().open(crafted, {}));
    testing::internal::GetCapturedStderr();
}
