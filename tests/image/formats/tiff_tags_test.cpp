/*
 * Writes metadata tags into small in-memory TIFFs and checks them by reading them back, partly
 * also with tiffinfo. One helper builds a complete 4 x 2 grey file and returns its bytes; another
 * opens such bytes for reading and closes the handle at the end of its scope. Between them run the
 * main directory tags, the EXIF and GPS directories, and the overwriting of values in a finished
 * file. The handlers are installed before a handle is opened.
 */
#include "image/formats/tiff_tags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "image/format_test_helpers.h"
#include "image/formats/tiff_stream.h"

using testing_support::TempDir;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// A one-directory TIFF written with the given tags through the helpers, returned as bytes.
std::string writeDirectory(const ImageTagMap& tags, bool exifAndGps = false) {
    ensureTiffHandlers();
    std::stringstream out;
    TiffStream stream;
    stream.attachInOut(out);
    TIFF* tiff = stream.open("");
    EXPECT_TRUE(tiff);
    // The tags are only set on the handle here; they reach the stream when the directory is
    // written.
    writeTiffMetadata(tiff, tags, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    if (exifAndGps) {
        // Checks that the handle is ready to take strips (0 means not tiled) before other
        // directories are written from it.
        EXPECT_EQ(TIFFWriteCheck(tiff, 0, "test"), 1);
        EXPECT_TRUE(writeExifAndGpsDirectories(tiff, tags, 0));
        // Makes the image directory current again; otherwise the strip below would go to whichever
        // directory was written last.
        EXPECT_EQ(TIFFSetDirectory(tiff, 0), 1);
    }
    const uint8_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // With two rows per strip, strip 0 is the whole image: 4 * 2 samples of one byte.
    EXPECT_GT(TIFFWriteEncodedStrip(tiff, 0, const_cast<uint8_t*>(pixels), 8), 0);
    // Closing flushes the pending directory, so the bytes may be taken only afterwards.
    TIFFClose(tiff);
    return out.str();
}

// Keeps the bytes, the adapter and the handle together. The destructor body closes the handle
// before the members it reads through are destroyed. The handle is null when opening failed, so
// tests check it before use.
struct Opened {
    explicit Opened(const std::string& bytes) : in(bytes) {
        ensureTiffHandlers();
        stream.attachInput(in);
        tiff = stream.open("");
    }
    ~Opened() {
        if (tiff)
            TIFFClose(tiff);
    }
    std::istringstream in;
    TiffStream stream;
    TIFF* tiff = nullptr;
};

}  // namespace

TEST(TiffTags, MainTagsRoundTrip) {
    ImageTagMap tags;
    tags[ImageTag::XResolution] = Variant(72.0);
    tags[ImageTag::YResolution] = Variant(-1.0);
    tags[ImageTag::PageNumber] = Variant(std::vector<uint16_t>{1, 3});
    // 0xE9 lies outside seven-bit ASCII. With its top bit cleared it becomes 0x69, the letter i,
    // hence the "cafi" expected below.
    tags[ImageTag::DocumentName] = Variant(std::string("caf\xE9"));
    tags[ImageTag::GdalNodata] = Variant("-9999");
    // A GeoTIFF key directory starts with four numbers, the last of them the key count, followed
    // by four numbers for each key: one key makes eight values.
    tags[ImageTag::GeoKeyDirectory] = Variant(std::vector<uint16_t>{1, 1, 0, 1, 1024, 0, 1, 2});
    tags[ImageTag::ModelPixelScale] = Variant(std::vector<double>{0.5, 0.5, 0});
    tags[ImageTag::SMaxSampleValue] = Variant(250.0);
    tags[ImageTag::Xmp] = bytesTag(std::string("<x:xmpmeta/>"));
    Opened opened(writeDirectory(tags));
    ASSERT_TRUE(opened.tiff);
    ImageTagMap back;
    ASSERT_TRUE(readTiffMetadata(opened.tiff, back, 255, nullptr));
    // Resolution is compared in single precision, the type in which libtiff hands it out.
    EXPECT_FLOAT_EQ(float(back[ImageTag::XResolution].toDouble()), 72.0f);
    // The negative unsigned rational is not written; the library keeps the two resolutions together.
    EXPECT_EQ(back[ImageTag::YResolution].toDouble(), 0.0);
    EXPECT_EQ(back[ImageTag::PageNumber].type(), Variant::UInt16Array);
    EXPECT_EQ(back[ImageTag::PageNumber].toVector<uint16_t>(), (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(back[ImageTag::DocumentName].toString(), "cafi");
    EXPECT_EQ(back[ImageTag::GdalNodata].toString(), "-9999");
    EXPECT_EQ(back[ImageTag::GeoKeyDirectory].toVector<uint16_t>(), (std::vector<uint16_t>{1, 1, 0, 1, 1024, 0, 1, 2}));
    EXPECT_EQ(back[ImageTag::ModelPixelScale].toDoubleArray(), (std::vector<double>{0.5, 0.5, 0}));
    EXPECT_EQ(back[ImageTag::SMaxSampleValue].toDouble(), 250.0);
    EXPECT_EQ(tagBytes(back[ImageTag::Xmp]), "<x:xmpmeta/>");
}

TEST(TiffTags, ExifAndGpsDirectories) {
    // With GPS tags alone, only the GPS pointer may appear in the main directory; an EXIF pointer
    // would lead to a directory nobody asked for.
    ImageTagMap gpsOnly;
    gpsOnly[ImageTag::GPSLatitudeRef] = Variant("S");
    gpsOnly[ImageTag::GPSLatitude] = Variant(std::vector<double>{51, 30, 36.5});
    TempDir dir;
    const std::string path = dir.file("gps.tif");
    writeFileBytes(path, writeDirectory(gpsOnly, true));
    const std::string info = runTool("tiffinfo", path);
    EXPECT_NE(info.find("GPSIFDOffset"), std::string::npos) << info;
    EXPECT_EQ(info.find("EXIFIFDOffset"), std::string::npos) << info;
    EXPECT_NE(info.find("Latitude: 51.000000,30.000000,36.500000"), std::string::npos) << info;

    // Read through the library and through the own directory reader alike.
    Opened library(testing_support::readFileBytes(path));
    ImageTagMap viaLibrary, viaStream;
    ASSERT_TRUE(readTiffMetadata(library.tiff, viaLibrary, 255, nullptr));
    EXPECT_EQ(viaLibrary[ImageTag::GPSLatitudeRef].toString(), "S");
    EXPECT_EQ(viaLibrary[ImageTag::GPSLatitude].toDoubleArray(), (std::vector<double>{51, 30, 36.5}));
    // The same handle serves both reads, so this also shows that the first one leaves it usable.
    ASSERT_TRUE(readTiffMetadata(library.tiff, viaStream, 255, &library.stream));
    EXPECT_EQ(viaStream[ImageTag::GPSLatitude].toDoubleArray(), (std::vector<double>{51, 30, 36.5}));

    ImageTagMap exif;
    exif[ImageTag::ExifVersion] = Variant(std::vector<uint8_t>{'0', '2', '3', '2'});
    exif[ImageTag::ISOSpeedRatings] = Variant(std::vector<uint16_t>{400});
    writeFileBytes(path, writeDirectory(exif, true));
    const std::string exifInfo = runTool("tiffinfo", path);
    EXPECT_NE(exifInfo.find("ExifVersion"), std::string::npos) << exifInfo;
    Opened reread(testing_support::readFileBytes(path));
    ImageTagMap back;
    ASSERT_TRUE(readTiffMetadata(reread.tiff, back, 255, nullptr));
    EXPECT_EQ(back[ImageTag::ISOSpeedRatings].toInt32(), 400);
    // tiffinfo shows the version in the file, yet the reader leaves it out of the map it returns.
    EXPECT_EQ(back.count(ImageTag::ExifVersion), 0u);

    EXPECT_FALSE(hasExifOrGpsTags(ImageTagMap{{ImageTag::Make, Variant("x")}}));
    ensureTiffHandlers();
    std::stringstream unused;
    TiffStream stream;
    stream.attachInOut(unused);
    TIFF* tiff = stream.open("");
    // Make belongs to the main directory, so there is nothing to write, and that counts as
    // success.
    EXPECT_TRUE(writeExifAndGpsDirectories(tiff, ImageTagMap{{ImageTag::Make, Variant("x")}}, 0));
    TIFFCleanup(tiff);
}

TEST(TiffTags, RewritingValuesInPlace) {
    ImageTagMap tags;
    // "Maker" and "Other" both take six bytes with the terminating zero, so the new text fits
    // exactly where the old one was.
    tags[ImageTag::Make] = Variant("Maker");
    tags[ImageTag::PageNumber] = Variant(std::vector<uint16_t>{1, 3});
    std::stringstream file(writeDirectory(tags));
    ensureTiffHandlers();
    TiffStream stream;
    stream.attachInOut(file);
    // The directory's offset comes from a reading handle; the values go in through the client procedures of
    // a writing handle on the same bytes.
    Opened reader(file.str());
    // Tells the rewrite where the directory lies, as the writing handle has never read it.
    const uint64_t offset = TIFFCurrentDirOffset(reader.tiff);

    std::map<uint16_t, Variant> values;
    values[271] = Variant("Other");
    // Tag 297 is PageNumber, stored with two values. Three do not fit its entry, so it must keep 1
    // and 3, while the call still returns true and tag 271, Make, is changed.
    values[297] = Variant(std::vector<uint16_t>{2, 3, 4});
    TIFF* writer = stream.open("");
    ASSERT_TRUE(writer);
    // Opening for writing started a fresh file; the original bytes go back before the rewrite.
    file.str(reader.in.str());
    EXPECT_TRUE(rewriteTiffTags(writer, values, offset));
    // Frees the handle without flushing it, so no directory of its own lands on the rewritten
    // bytes.
    TIFFCleanup(writer);

    Opened changed(file.str());
    ImageTagMap back;
    ASSERT_TRUE(readTiffMetadata(changed.tiff, back, 1, nullptr));
    EXPECT_EQ(back[ImageTag::Make].toString(), "Other");
    EXPECT_EQ(back[ImageTag::PageNumber].toVector<uint16_t>(), (std::vector<uint16_t>{1, 3}));
}
