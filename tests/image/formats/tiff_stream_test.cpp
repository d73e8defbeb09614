/*
 * Runs libtiff on C++ streams instead of named files, both through the stream adapter itself and
 * through the image reader and writer. Images go to a string stream, and the resulting bytes are
 * read back from an offset or served by a buffer that fails part of the way. The direct tests
 * attach a stream to the adapter first and open the libtiff handle second; stream and adapter have
 * to outlive that handle, since its callbacks work on them.
 */
#include "image/formats/tiff_stream.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>
#include <stdexcept>

#include "image/format_test_helpers.h"
#include "image/formats/image_reader_tiff.h"
#include "image/image_io.h"

using testing_support::TempDir;
using testing_support::writeFileBytes;
using namespace format_test;

namespace {

// The largest sample is 19 * 10 + 9 = 199, so nothing wraps in a byte, and the last pixel has a
// value no other pixel shares.
typed_image<uint8_t> smallImage() {
    typed_image<uint8_t> image(20, 10, 1);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    for (uint64_t y = 0; y < 10; ++y)
        for (uint64_t x = 0; x < 20; ++x)
            image.at(x, y, 0) = uint8_t(x * 10 + y);
    return image;
}

void printError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    printTiffError("module", format, arguments);
    va_end(arguments);
}

// Serves a fixed text, then throws once the reader goes past `limit` bytes.
class ThrowingBuffer : public std::streambuf {
public:
    // The readable area ends at the smaller of limit and data size, so reading on from there lands
    // in underflow(), which throws.
    ThrowingBuffer(std::string data, size_t limit) : data_(std::move(data)), limit_(limit) {
        setg(data_.data(), data_.data(), data_.data() + std::min(limit_, data_.size()));
    }

protected:
    int_type underflow() override { throw std::runtime_error("disk went away"); }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // The area starts at the first data byte, so gptr() - eback() is the absolute position. An
        // end-relative seek counts from the full data size, not from the limit.
        off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : off_type(data_.size());
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        if (off_type(position) < 0 || size_t(off_type(position)) > data_.size())
            return pos_type(off_type(-1));
        // A position outside the data is an ordinary failed seek, but one inside it at or past the
        // limit throws, so jumping over the limit fails just as reading across it does.
        if (size_t(off_type(position)) >= limit_)
            throw std::runtime_error("disk went away");
        setg(data_.data(), data_.data() + off_type(position), data_.data() + std::min(limit_, data_.size()));
        return position;
    }

private:
    std::string data_;
    size_t limit_;
};

}  // namespace

TEST(TiffStream, OffsetsCountFromTheAttachPosition) {
    TempDir dir;
    std::ostringstream out;
    out << std::string(1000, 'p');
    ASSERT_TRUE(writeImageToStream(out, ImageFormatTIFF, smallImage(), {}));
    const std::string bytes = out.str();
    // Without the 1000 filler bytes the rest must be a valid file of its own, which holds only if
    // its offsets were counted from where writing began.
    writeFileBytes(dir.file("cut.tif"), bytes.substr(1000));
    EXPECT_NE(runTool("tiffinfo", dir.file("cut.tif")).find("Image Width: 20 Image Length: 10"), std::string::npos);

    std::istringstream in(bytes);
    in.seekg(1000);
    ImageReaderTIFF reader;
    ASSERT_TRUE(reader.open(in, {}));
    const any_image back = readImage(&reader, ChannelLayout(), DT_UNDEFINED);
    // The last sample of the last row is 19 * 10 + 9.
    EXPECT_EQ(static_cast<const uint8_t*>(back.rowAddress(9))[19], 199);
}

TEST(TiffStream, SeekPastTheEndPadsWithZeros) {
    ensureTiffHandlers();
    std::ostringstream out;
    TiffStream stream;
    stream.attachOutput(out);
    TIFF* tiff = stream.open("");
    ASSERT_TRUE(tiff);
    EXPECT_STREQ(TIFFFileName(tiff), "output");
    const toff_t at = TIFFGetSeekProc(tiff)(TIFFClientdata(tiff), 5000, SEEK_SET);
    EXPECT_EQ(at, 5000u);
    const std::string bytes = out.str();
    ASSERT_EQ(bytes.size(), 5000u);
    // Opening has already written the 8-byte TIFF header, which leaves 5000 - 8 = 4992 bytes to be
    // filled by the seek.
    EXPECT_EQ(bytes.substr(8), std::string(4992, '\0'));
    TIFFCleanup(tiff);

    std::stringstream both;
    TiffStream inOut;
    inOut.attachInOut(both);
    TIFF* second = inOut.open("");
    ASSERT_TRUE(second);
    EXPECT_STREQ(TIFFFileName(second), "output");
    TIFFCleanup(second);
}

TEST(TiffStream, LongMessagesAreCut) {
    testing::internal::CaptureStderr();
    printError("%s", std::string(400, 'm').c_str());
    // The limit of 255 applies to the formatted message alone; the prefix and the newline come on
    // top of it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "libtiff error: " + std::string(255, 'm') + "\n");
}

TEST(TiffStream, StreamExceptionsReachTheCaller) {
    std::ostringstream out;
    ASSERT_TRUE(writeImageToStream(out, ImageFormatTIFF, smallImage(), {}));
    const std::string bytes = out.str();
    // The header and directory are readable; the image data is not.
    ThrowingBuffer buffer(bytes, 40);
    std::istream in(&buffer);
    // An istream swallows what its buffer throws and merely sets badbit, unless badbit is in the
    // exception mask; then the original exception is rethrown.
    in.exceptions(std::ios_base::badbit);
    ImageReaderTIFF reader;
    testing::internal::CaptureStderr();
    try {
        if (reader.open(in, {}))
            (void)readImage(&reader, ChannelLayout(), DT_UNDEFINED);
        // Also reached when open() returns false, so an error turned into a plain failure does not
        // pass.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk went away");
    }
    testing::internal::GetCapturedStderr();
}
