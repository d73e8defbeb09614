/*
 * Builds small TIFF blocks by hand and checks what the metadata parser takes from them and what
 * the writer puts out. The builder lays directories and data one behind the other, so a pointer to
 * something placed later is left open first and patched once its position is known. Parsed values
 * land in a tag map, where a value that cannot be decoded leaves no entry. The writer tests look
 * at raw bytes, and one of them also parses the block back.
 */
#include "image/formats/exif_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "image/tiff_block_builder.h"

namespace {

using Entry = TiffBlockBuilder::Entry;

// The pointer borrows the string's buffer. A temporary argument lives until the end of the full
// expression, which is long enough for a parse call but not for storing the pointer.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Copies the bytes because directory fields may lie at unaligned offsets, such as 10. They are
// taken in host order, so the result is the little-endian value on a little-endian host.
uint32_t le32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
uint16_t le16(const std::string& s, size_t at) {
    uint16_t v;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// A block with IFD0 (Make, Model), an Exif directory (FocalLength, ExposureTime) and a GPS directory
// (GPSLatitudeRef, GPSLatitude) in the given byte order.
std::string sampleBlock(bool bigEndian) {
    TiffBlockBuilder b(bigEndian);
    std::vector<uint32_t> words;
    // The counts of ASCII values include the terminator, so a make of five letters has count 6.
    // The two pointer entries stay open, and words receives the position of each entry's value
    // word, in entry order.
    const uint32_t ifd0 = b.directory({{0x010F, 2, 6, TiffBlockBuilder::ascii("Canon", true)},
                                       {0x0110, 2, 4, TiffBlockBuilder::ascii("EOS", true)},
                                       {0x8769, 4, 1, "", true},
                                       {0x8825, 4, 1, "", true}},
                                      0, &words);
    b.setFirstDirectory(ifd0);
    const uint32_t exif = b.directory({{0x829A, 5, 1, b.rationals({{1, 250}})},
                                       {0x920A, 5, 1, b.rationals({{9, 2}})},
                                       {0x8827, 3, 1, b.u16(200)}},
                                      0);
    // The seconds are stored as 3600/100, so a reader that ignored the denominator would not get
    // 36.
    const uint32_t gps = b.directory({{0x0001, 2, 2, TiffBlockBuilder::ascii("S", true)},
                                      {0x0002, 5, 3, b.rationals({{51, 1}, {30, 1}, {3600, 100}})}},
                                     0);
    // The indexes follow the entry order of IFD0: 2 is the Exif pointer and 3 the GPS pointer.
    // Adding an entry before them shifts both.
    b.patch32(words[2], exif);
    b.patch32(words[3], gps);
    return b.bytes();
}

}  // namespace

TEST(ExifBlock, BigEndianBlockReadsLikeItsLittleEndianTwin) {
    ImageTagMap little, big;
    ASSERT_TRUE(parseTiffMetadata(bytesOf(sampleBlock(false)), sampleBlock(false).size(), little));
    ASSERT_TRUE(parseTiffMetadata(bytesOf(sampleBlock(true)), sampleBlock(true).size(), big));
    // The maps are compared before the look-ups below, because operator[] would add an entry for a
    // missing tag.
    EXPECT_EQ(little, big);
    EXPECT_EQ(little[ImageTag::Make].toString(), "Canon");
    EXPECT_EQ(little[ImageTag::Model].toString(), "EOS");
    EXPECT_DOUBLE_EQ(little[ImageTag::FocalLength].toDouble(), 4.5);
    EXPECT_DOUBLE_EQ(little[ImageTag::ExposureTime].toDouble(), 0.004);
    EXPECT_EQ(little[ImageTag::ISOSpeedRatings].toInt32(), 200);
    EXPECT_EQ(little[ImageTag::GPSLatitudeRef].toString(), "S");
    // Degrees, minutes and seconds stay three numbers, and the "S" reference is not turned into a
    // sign.
    EXPECT_EQ(little[ImageTag::GPSLatitude].toDoubleArray(), (std::vector<double>{51, 30, 36}));
    // The Exif pointer is followed but not kept as a tag of its own.
    EXPECT_EQ(little.count(ImageTag::ExifIfd), 0u);
}

TEST(ExifBlock, ValueDecodingRules) {
    struct Case {
        const char* name;
        uint16_t type;
        uint32_t count;
        std::string bytes;
        bool valid;
        std::string text;
    };
    TiffBlockBuilder le(false);
    // The text is what toString gives for the decoded value. Clearing the top bit turns 0xC1 into
    // 0x41, "A". The count 0x40000000 with four-byte items makes 2^32 bytes, which is 0 in 32
    // bits, so a size check in 32-bit arithmetic would let it through.
    const std::vector<Case> cases = {
        {"rational 0/0 reads as 0", 5, 1, le.rationals({{0, 0}}), true, "0"},
        {"rational 5/0 drops the item", 5, 1, le.rationals({{5, 0}}), false, ""},
        {"srational -1/3", 10, 1, le.u32(uint32_t(-1)) + le.u32(3), true, "-0.33333333333333331"},
        {"ascii with terminator", 2, 6, TiffBlockBuilder::ascii("Canon", true), true, "Canon"},
        {"ascii without terminator", 2, 5, TiffBlockBuilder::ascii("Canon", false), true, "Canon"},
        {"ascii loses the top bit", 2, 3, std::string("\xC1\xC2", 2) + std::string(1, '\0'), true, "AB"},
        {"four bytes from the value word", 1, 4, "\x01\x02\x03\x04", true, "1;2;3;4"},
        {"five bytes from the offset", 1, 5, "\x01\x02\x03\x04\x05", true, "1;2;3;4;5"},
        {"count far past the block", 4, 0x40000000, "", false, ""},
        {"type outside the table", 14, 1, "\x01\x00\x00\x00", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBlockBuilder b(false);
        // Artist (0x013B) is ASCII in the table, but the value is decoded by the type found in the file.
        Entry e{0x013B, c.type, c.count, c.bytes};
        b.setFirstDirectory(b.directory({e}, 0));
        ImageTagMap tags;
        // An entry that cannot be decoded is skipped and the walk still succeeds, so validity
        // shows in whether the tag is present.
        ASSERT_TRUE(walkIfds(bytesOf(b.bytes()), b.bytes().size(), exifMainTable(), tags, 0));
        ASSERT_EQ(tags.count(ImageTag::Artist) != 0, c.valid);
        if (c.valid) {
            EXPECT_EQ(tags[ImageTag::Artist].toString(), c.text);
        }
    }
}

TEST(ExifBlock, LoopingDirectoryChainEnds) {
    TiffBlockBuilder b(false);
    const uint32_t first = b.directory({{0x010F, 2, 2, TiffBlockBuilder::ascii("A", true)}}, 0);
    // lastNextWord refers to the directory built last, so it has to be taken before the second one
    // is added.
    const uint32_t firstNext = b.lastNextWord();
    const uint32_t second = b.directory({{0x0110, 2, 2, TiffBlockBuilder::ascii("B", true)}}, first);
    // Closes the loop: the second directory was built with the first as its successor, and now the
    // first leads to the second.
    b.patch32(firstNext, second);
    b.setFirstDirectory(first);
    ImageTagMap tags;
    // With -1 the tags of the whole chain are collected, whereas 0 or more picks one directory by
    // its place.
    EXPECT_TRUE(walkIfds(bytesOf(b.bytes()), b.bytes().size(), exifMainTable(), tags, -1));
    EXPECT_EQ(tags[ImageTag::Make].toString(), "A");
    EXPECT_EQ(tags[ImageTag::Model].toString(), "B");
    // Asking for a directory behind the loop finds none.
    ImageTagMap none;
    // Going round the loop would reach a sixth step, so an empty result shows that visited
    // directories are not counted again. Finding nothing is still a success.
    EXPECT_TRUE(walkIfds(bytesOf(b.bytes()), b.bytes().size(), exifMainTable(), none, 5));
    EXPECT_TRUE(none.empty());
}

TEST(ExifBlock, MalformedBlocksAreRefusedOrSkipped) {
    ImageTagMap tags;
    // Four bytes are shorter than the six-byte signature, "Exif" and two zeros. The next two calls
    // have a wrong signature and an unknown byte order mark.
    EXPECT_FALSE(parseExifBlock(bytesOf(std::string("Exif")), 4, tags));
    EXPECT_FALSE(parseExifBlock(bytesOf(std::string("Exig\0\0II*\0\x08\0\0\0", 14)), 14, tags));
    EXPECT_FALSE(parseTiffMetadata(bytesOf(std::string("XX*\0\x08\0\0\0", 8)), 8, tags));
    // A directory whose entry count runs past the block.
    std::string truncated("II*\0\x08\0\0\0\xFF\xFF", 10);
    EXPECT_FALSE(parseTiffMetadata(bytesOf(truncated), truncated.size(), tags));
    // Every truncation of a valid block parses without crashing, keeping what could be read.
    const std::string full = sampleBlock(false);
    for (size_t n = 0; n < full.size(); ++n) {
        ImageTagMap partial;
        parseTiffMetadata(bytesOf(full), n, partial);
    }
    // The refused calls share this map, so a failed parse must not leave a tag behind.
    EXPECT_TRUE(tags.empty());
}

TEST(ExifBlock, ThumbnailIsCutFromTheBlock) {
    for (bool pastTheEnd : {false, true}) {
        TiffBlockBuilder b(false);
        const uint32_t ifd0 = b.directory({{0x010F, 2, 2, TiffBlockBuilder::ascii("A", true)}}, 0);
        // Kept so that IFD1 can be chained behind IFD0 once its position is known.
        const uint32_t ifd0Next = b.lastNextWord();
        std::vector<uint32_t> words;
        const uint32_t ifd1 =
            b.directory({{0x0103, 3, 1, b.u16(6)}, {0x0201, 4, 1, b.u32(0)}, {0x0202, 4, 1, b.u32(0)}}, 0, &words);
        const std::string jpeg("\xFF\xD8\x01\x02\x03\xFF\xD9", 7);
        const uint32_t at = b.append(jpeg);
        b.patch32(ifd0Next, ifd1);
        // The offset and length entries are the second and third of IFD1. The JPEG is the last
        // thing in the block, so a length of 100 from its start runs past the end; the parse must
        // then succeed without a thumbnail.
        b.patch32(words[1], at);
        b.patch32(words[2], pastTheEnd ? 100 : static_cast<uint32_t>(jpeg.size()));
        b.setFirstDirectory(ifd0);
        ImageTagMap tags;
        ASSERT_TRUE(parseTiffMetadata(bytesOf(b.bytes()), b.bytes().size(), tags));
        if (pastTheEnd) {
            EXPECT_EQ(tags.count(ImageTag::Thumbnail), 0u);
        } else {
            EXPECT_EQ(tagBytes(tags[ImageTag::Thumbnail]), jpeg);
        }
    }
}

TEST(ExifBlock, SonyMakerNoteSerial) {
    // Chains IFD0 to the Exif directory, to the maker note and on to an enciphered 200-byte value
    // that holds the serial number at bytes 136 to 141.
    auto build = [](const std::string& make, const std::string& model, bool zeroSerial) {
        TiffBlockBuilder b(false);
        std::vector<uint32_t> words0, wordsExif;
        const uint32_t ifd0 = b.directory({{0x010F, 2, uint32_t(make.size() + 1), TiffBlockBuilder::ascii(make, true)},
                                           {0x0110, 2, uint32_t(model.size() + 1), TiffBlockBuilder::ascii(model, true)},
                                           {0x8769, 4, 1, "", true}},
                                          0, &words0);
        b.setFirstDirectory(ifd0);
        const uint32_t exif = b.directory({{0x927C, 7, 64, "", true}}, 0, &wordsExif);
        b.patch32(words0[2], exif);
        // The 12-byte header has to be followed at once by the note's directory, so nothing may be
        // appended between this call and the next directory call.
        const uint32_t note = b.append(std::string("SONY DSC \0\0\0", 12));
        std::vector<uint32_t> wordsNote;
        b.directory({{0x9050, 7, 200, "", true}}, 0, &wordsNote);
        std::string plain(200, '\x07');
        const uint8_t serial[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
        for (int i = 0; i < 6; ++i)
            plain[136 + i] = zeroSerial ? 0 : static_cast<char>(serial[i]);
        std::string enciphered = plain;
        // Enciphers by cubing modulo 249 and leaves bytes from 249 up unchanged. For example 0x12
        // is 18, and 5832 % 249 = 105. The mapping is one to one, so it can be undone; 0 stays 0,
        // which keeps the zero serial zero.
        for (char& c : enciphered) {
            const int v = static_cast<unsigned char>(c);
            if (v < 249)
                c = static_cast<char>((v * v * v) % 249);
        }
        const uint32_t data = b.append(enciphered);
        // The note pointer leads to the header, not to the directory behind it. The data offset
        // below counts from the start of the whole block.
        b.patch32(wordsExif[0], note);
        b.patch32(wordsNote[0], data);
        return b.bytes();
    };
    ImageTagMap tags;
    const std::string sony = build("SONY", "ILCE-7RM3", false);
    ASSERT_TRUE(parseTiffMetadata(bytesOf(sony), sony.size(), tags));
    EXPECT_EQ(tags[ImageTag::SonyInternalSerialNumber].toString(), "123456789abc");
    // The raw note is not kept as a tag once it has been read.
    EXPECT_EQ(tags.count(ImageTag::MakerNote), 0u);

    ImageTagMap zero;
    const std::string zeroBlock = build("SONY", "ILCE-7RM3", true);
    ASSERT_TRUE(parseTiffMetadata(bytesOf(zeroBlock), zeroBlock.size(), zero));
    // A serial of six zero bytes counts as absent and is not reported as "000000000000".
    EXPECT_EQ(zero.count(ImageTag::SonyInternalSerialNumber), 0u);
}

TEST(ExifBlock, WrittenLayoutAndRationalEncoding) {
    ImageTagMap tags;
    tags[ImageTag::Make] = Variant("Maker");
    tags[ImageTag::Model] = Variant("Model X");
    tags[ImageTag::FocalLength] = Variant(4.5);
    tags[ImageTag::GPSLatitude] = Variant(std::vector<double>{51, 30, 36.5});
    std::ostringstream out;
    ASSERT_TRUE(writeTiffMetadata(out, tags));
    const std::string block = out.str();
    ASSERT_EQ(block.substr(0, 4), std::string("II*\0", 4));
    ASSERT_EQ(le32(block, 4), 8u);
    // IFD0: Make, Model, Exif pointer, GPS pointer in tag order.
    ASSERT_EQ(le16(block, 8), 4);
    // Entries are 12 bytes each and start at 10, behind the 8-byte header and the 2-byte count.
    // The map held no pointer tags, so the writer added both itself.
    const uint16_t tagsInOrder[] = {0x010F, 0x0110, 0x8769, 0x8825};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(le16(block, 10 + 12 * i), tagsInOrder[i]);
    // The Exif pointer is entry 2, and the value word lies 8 bytes into an entry: 10 + 24 + 8 =
    // 42.
    const uint32_t exif = le32(block, 10 + 12 * 2 + 8);
    ASSERT_EQ(le16(block, exif), 1);
    EXPECT_EQ(le16(block, exif + 2), 0x920A);
    const uint32_t value = le32(block, exif + 2 + 8);
    // Values above 1 take the largest numerator and cut off the denominator: 4294967295 / 4.5
    // gives 954437176. Read back, this is about 3e-9 too large, hence the tolerance below.
    EXPECT_EQ(le32(block, value), 4294967295u);
    EXPECT_EQ(le32(block, value + 4), 954437176u);

    ImageTagMap back;
    ASSERT_TRUE(parseTiffMetadata(bytesOf(block), block.size(), back));
    EXPECT_EQ(back[ImageTag::Make].toString(), "Maker");
    EXPECT_EQ(back[ImageTag::Model].toString(), "Model X");
    EXPECT_NEAR(back[ImageTag::FocalLength].toDouble(), 4.5, 1e-8);
    const std::vector<double> lat = back[ImageTag::GPSLatitude].toDoubleArray();
    ASSERT_EQ(lat.size(), 3u);
    EXPECT_NEAR(lat[2], 36.5, 1e-6);

    struct Encoding {
        double value;
        uint32_t n, d;
    };
    // Below 1 the denominator is the largest and the numerator is cut off: 0.5 x 4294967295 gives
    // 2147483647. Whole numbers such as 2 keep the denominator 1, and negative values become 0/1
    // because the type is unsigned.
    for (const Encoding& e : {Encoding{0.5, 2147483647u, 4294967295u}, Encoding{2.0, 2, 1}, Encoding{-3, 0, 1},
                              Encoding{0, 0, 1}}) {
        uint32_t n, d;
        encodeRational(e.value, n, d);
        EXPECT_EQ(n, e.n) << e.value;
        EXPECT_EQ(d, e.d) << e.value;
    }
    // The signed form works alike with 2147483647 as its limit and puts the sign on the numerator.
    // For -2.5 the denominator is 2147483647 / 2.5, cut to 858993458.
    int32_t sn, sd;
    encodeSignedRational(-0.5, sn, sd);
    EXPECT_EQ(sn, -1073741823);
    EXPECT_EQ(sd, 2147483647);
    encodeSignedRational(-2.5, sn, sd);
    EXPECT_EQ(sn, -2147483647);
    EXPECT_EQ(sd, 858993458);
}

TEST(ExifBlock, XmpOnlyWritesTheHeader) {
    ImageTagMap tags;
    tags[ImageTag::Xmp] = bytesTag(std::string("<x/>"));
    std::ostringstream out;
    ASSERT_TRUE(writeTiffMetadata(out, tags));
    // The XMP packet is not written into the block. The first-directory offset is still 8, which
    // is just the end of these 8 bytes.
    EXPECT_EQ(out.str(), std::string("II*\0\x08\0\0\0", 8));
}
