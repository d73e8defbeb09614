/*
 * Checks the bytes that TiffCompressor produces by inflating them with zlib and comparing single
 * samples against hand-computed positions. The settings are made first, then compress is called on
 * a region, and one compressor is reused with changed settings within a test. inflateAll serves
 * the cases that succeed, errorOf those that must throw.
 */
#include "image/formats/tiff_compressor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "geom/number_format.h"

namespace {

// The size must be exact: uncompress fails when the data needs more room, and the length check
// catches data that comes out shorter.
std::string inflateAll(const std::string& compressed, size_t size) {
    std::string out(size, '\0');
    uLongf length = uLongf(size);
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                         reinterpret_cast<const Bytef*>(compressed.data()), uLong(compressed.size())),
              Z_OK);
    EXPECT_EQ(length, size);
    return out;
}

// Returns an empty string when nothing is thrown, so a comparison with a message also fails if
// compress succeeds.
std::string errorOf(TiffCompressor& c, const any_image& region) {
    try {
        c.compress(region);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace

TEST(TiffCompressor, EdgeTileIsPaddedAndDifferenced) {
    typed_image<uint8_t> region(100, 70, 3);
    for (uint64_t y = 0; y < 70; ++y)
        for (uint64_t x = 0; x < 100; ++x)
            for (uint64_t c = 0; c < 3; ++c)
                region.at(x, y, c) = uint8_t(x + 2 * y + 50 * c);
    TiffCompressor compressor;
    compressor.setTileSize(256, 256);
    const std::string plain = inflateAll(compressor.compress(region), 256 * 256 * 3);
    // A tile row is 256 * 3 = 768 bytes, and this is the last sample of the region: 99 + 138 + 100
    // = 337, which wraps to 81.
    EXPECT_EQ(uint8_t(plain[(69 * 256 + 99) * 3 + 2]), uint8_t(99 + 138 + 100));
    EXPECT_EQ(plain[(69 * 256 + 100) * 3], 0);
    EXPECT_EQ(plain.substr(70 * 768), std::string((256 - 70) * 768, '\0'));

    compressor.setPredictor(2);
    const std::string differenced = inflateAll(compressor.compress(region), 256 * 256 * 3);
    // Each sample less the one three bytes before; the first pixel is kept; the padding is differenced too.
    EXPECT_EQ(uint8_t(differenced[0]), 0);
    // The distance is a whole pixel: 1 - 0 = 1, where the neighbouring byte, 100 from the third
    // channel, would give 157.
    EXPECT_EQ(uint8_t(differenced[3]), 1);
    // The first padding pixel follows x = 99 in row 0, so 0 - 99 wraps to 157. The next one has
    // only zeros on both sides and stays 0.
    EXPECT_EQ(uint8_t(differenced[100 * 3]), uint8_t(0 - 99));
    EXPECT_EQ(uint8_t(differenced[101 * 3]), 0);
}

TEST(TiffCompressor, NarrowFloatsInBytePlanes) {
    typed_image<float> region(2, 1, 1);
    region.at(0, 0, 0) = 1.5f;
    region.at(1, 0, 0) = -2.0f;
    TiffCompressor compressor;
    compressor.setTileSize(2, 1);
    compressor.setBitsPerSample(16);
    uint32_t a, b;
    std::memcpy(&a, &region.at(0, 0, 0), 4);
    std::memcpy(&b, &region.at(1, 0, 0), 4);
    // As IEEE halves, 1.5 is 0x3E00 and -2 is 0xC000. The planes are then 3E C0 00 00, and
    // differencing gives 3E 82 40 00.
    const uint16_t ha = geom::floatBitsToHalfBits(a), hb = geom::floatBitsToHalfBits(b);
    const std::string halves = inflateAll(compressor.compress(region), 4);
    EXPECT_EQ(uint8_t(halves[0]), ha & 0xFF);
    EXPECT_EQ(uint8_t(halves[1]), ha >> 8);
    EXPECT_EQ(uint8_t(halves[3]), hb >> 8);

    compressor.setPredictor(3);
    const std::string planes = inflateAll(compressor.compress(region), 4);
    // High bytes first, then low bytes, then each byte less the one before.
    const uint8_t raw[4] = {uint8_t(ha >> 8), uint8_t(hb >> 8), uint8_t(ha & 0xFF), uint8_t(hb & 0xFF)};
    EXPECT_EQ(uint8_t(planes[0]), raw[0]);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(uint8_t(planes[i]), uint8_t(raw[i] - raw[i - 1])) << i;
}

TEST(TiffCompressor, UnsupportedSettings) {
    typed_image<uint16_t> words(4, 4, 1);
    TiffCompressor compressor;
    compressor.setTileSize(4, 4);
    compressor.setBitsPerSample(8);
    EXPECT_EQ(errorOf(compressor, words), "TiffCompressor: Unsupported bits per sample count");
    compressor.setBitsPerSample(12);
    EXPECT_EQ(errorOf(compressor, words), "TiffCompressor: Unsupported bits per sample count");
    // With the bit count back at 0, the empty image is refused for its data type rather than for
    // its bits.
    compressor.setBitsPerSample(0);
    EXPECT_EQ(errorOf(compressor, any_image()), "TiffCompressor: Unsupported data type");
    typed_image<double> doubles(4, 4, 1);
    // 16 bits is accepted for float in the test above, but not for double.
    compressor.setBitsPerSample(16);
    EXPECT_EQ(errorOf(compressor, doubles), "TiffCompressor: Unsupported bits per sample count");
}
