/*
 * Reads two raw camera formats row by row. ImageReaderARA handles a single image of 16-bit
 * samples: open turns header fields into GPS and attitude tags, and the first row request loads
 * all pixels, converting them to temperatures when the header asks for it. ImageReaderSEQ handles
 * a sequence of equally spaced 8-bit frames: selectFrame picks one and the next row request loads
 * it, with a second step that turns colour-filter samples into RGB. Both seek relative to where
 * the stream stood at open, and borrow that stream until close.
 */
#include "image/formats/image_thermal.h"

#include <cmath>
#include <cstring>
#include <ctime>

#include "image/demosaic.h"
#include "image/formats/format_bytes.h"
#include "image/formats/image_tags.h"

using namespace format_bytes;

namespace {

// The sign is dropped, so callers must store the hemisphere separately. 12.5125 becomes 12, 30 and
// 45: 0.5125 * 60 = 30.75 minutes, and 0.75 * 60 = 45 seconds. Rounding to six decimals hides
// floating-point residue.
Variant degreesMinutesSeconds(double value) {
    const double a = std::fabs(value);
    const double degrees = std::floor(a);
    const double minutes = std::floor((a - degrees) * 60);
    const double seconds = ((a - degrees) * 60 - minutes) * 60;
    return Variant(std::vector<double>{degrees, minutes, std::round(seconds * 1e6) / 1e6});
}

}  // namespace

bool ImageReaderARA::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    loaded_ = failed_ = false;
    pixels_.clear();
    const std::streampos start = stream.tellg();
    base_ = start == std::streampos(-1) ? 0 : uint64_t(start);
    fileSize_ = remainingBytes(stream);
    uint8_t h[288];
    if (!readExact(stream, h, 288) || le16(h) != 0x7353)
        return false;
    dataOffset_ = le32(h + 10);
    const uint32_t width = le32(h + 18);
    const int32_t height = int32_t(le32(h + 22));
    const uint16_t channels = le16(h + 26);
    bits_ = le16(h + 28);
    temperatures_ = h[242] != 0;
    kelvinPerCount_ = h[243] != 0 ? 0.04 : 0.4;
    // Temperatures are decoded from 16-bit counts; other sample widths are not known to occur.
    if (bits_ != 16)
        return formatError("ARA", "only 16-bit samples are supported");
    if (width == 0 || height == 0 || channels == 0)
        return formatError("ARA", "the image has no pixels");
    info.width = width;
    // A negative height means that rows are stored bottom first: -480 gives 480 rows, with row 0
    // read from file row 479. Widening to 64 bits first keeps the most negative 32-bit value from
    // overflowing.
    info.height = uint64_t(std::llabs(int64_t(height)));
    bottomUp_ = height < 0;
    info.channels = channels;
    info.type = temperatures_ ? DT_FLOAT32 : DT_UINT16;
    if (channels == 3)
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGB));
    else if (channels == 4)
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    if (dataOffset_ > fileSize_ || !fits(info.width * info.height, uint64_t(channels) * 2, fileSize_ - dataOffset_))
        return formatError("ARA", "the pixel data is shorter than the header declares");

    // Positions are signed integers in units of 1e-7 degree, so 85000000 means 8.5 degrees;
    // altitude is in thousandths.
    const double longitude = int32_t(le32(h + 142)) / 1e7, latitude = int32_t(le32(h + 146)) / 1e7;
    const double altitude = int32_t(le32(h + 150)) / 1000.0;
    info.tags[ImageTag::GPSLongitude] = degreesMinutesSeconds(longitude);
    info.tags[ImageTag::GPSLongitudeRef] = Variant(std::string(longitude >= 0 ? "E" : "W"));
    info.tags[ImageTag::GPSLatitude] = degreesMinutesSeconds(latitude);
    info.tags[ImageTag::GPSLatitudeRef] = Variant(std::string(latitude >= 0 ? "N" : "S"));
    info.tags[ImageTag::GPSAltitude] = Variant(std::fabs(altitude));
    info.tags[ImageTag::GPSAltitudeRef] = Variant::fromInt(altitude < 0 ? 1 : 0);
    info.tags[ImageTag::GPSImgDirection] = Variant(le16(h + 168) / 100.0);
    // The cast restores the sign: a stored 65446 is -90 and gives -0.9, while the direction above
    // stays unsigned.
    info.tags[ImageTag::GPSPitch] = Variant(int16_t(le16(h + 164)) / 100.0);
    info.tags[ImageTag::GPSRoll] = Variant(int16_t(le16(h + 166)) / 100.0);
    stream_ = &stream;
    return true;
}

bool ImageReaderARA::close() {
    stream_ = nullptr;
    pixels_.clear();
    loaded_ = false;
    return true;
}

// As failed_ is set first, a failed load is not repeated for later rows; a new open clears both
// flags.
bool ImageReaderARA::load() {
    loaded_ = true;
    failed_ = true;
    if (!stream_ || !seekTo(*stream_, base_ + dataOffset_))
        return false;
    const uint64_t samples = info.width * info.height * info.channels;
    std::vector<uint16_t> raw(samples);
    if (!readExact(*stream_, raw.data(), samples * 2))
        return formatError("ARA", "the pixel data is truncated");
    if (temperatures_) {
        pixels_.resize(samples * 4);
        float* out = reinterpret_cast<float*>(pixels_.data());
        // With 0.04 kelvin per count, 7325 counts are 293 K, which gives 20 degrees.
        for (uint64_t i = 0; i < samples; ++i)
            out[i] = float(raw[i] * kelvinPerCount_ - 273.0);
    } else {
        pixels_.resize(samples * 2);
        std::memcpy(pixels_.data(), raw.data(), samples * 2);
    }
    failed_ = false;
    return true;
}

bool ImageReaderARA::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!loaded_)
        load();
    if (failed_)
        return false;
    const uint64_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    const uint64_t fileRow = bottomUp_ ? info.height - 1 - row : row;
    std::memcpy(buffer, pixels_.data() + fileRow * rowBytes, rowBytes);
    return true;
}

bool ImageReaderARA::readTile(uint64_t, uint64_t, void*) { return false; }

bool ImageReaderSEQ::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    if (stream.eof() || stream.fail())
        return false;
    const std::streampos start = stream.tellg();
    base_ = start == std::streampos(-1) ? 0 : uint64_t(start);
    const uint64_t fileSize = remainingBytes(stream);
    uint8_t h[1024];
    if (fileSize < 1024 || !readExact(stream, h, 1024) || le32(h) != 0xFEED || le32(h + 32) != 1024)
        return false;
    const uint32_t width = le32(h + 548), height = le32(h + 552), bits = le32(h + 556);
    imageBytes_ = le32(h + 564);
    const uint32_t format = le32(h + 568);
    frames_ = le32(h + 572);
    // Distance between frame starts, which must leave room for the time stamp: a 640 x 480 frame
    // of 307200 bytes needs a stride of at least 307208.
    stride_ = le32(h + 580);
    pattern_ = le32(h + 608);
    if (bits != 8 || (format != 100 && format != 101))
        return false;
    if (width == 0 || height == 0 || frames_ == 0)
        return formatError("SEQ", "the sequence has no pixels");
    // Each frame holds its pixels and an 8-byte time stamp within its stride, and all frames lie in the file.
    if (uint64_t(width) * height > imageBytes_ || uint64_t(imageBytes_) + 8 > stride_ ||
        !fits(frames_, stride_, fileSize - 1024))
        return formatError("SEQ", "the frames are larger than the file holds");
    bayer_ = format == 101;
    info.width = width;
    info.height = height;
    info.type = DT_UINT8;
    info.channels = bayer_ ? 3 : 1;
    info.setRoles(ChannelLayout::fromFormat(bayer_ ? ChannelLayout::RGB : ChannelLayout::Gray));
    stream_ = &stream;
    current_ = 0;
    bufferCurrent_ = false;
    return true;
}

bool ImageReaderSEQ::close() {
    stream_ = nullptr;
    // -1 stands for no frame; currentFrame then returns it as the largest 64-bit value.
    current_ = -1;
    bufferCurrent_ = false;
    return true;
}

uint64_t ImageReaderSEQ::currentFrame() const { return uint64_t(current_); }

// Moves the selection and refreshes the DateTime tag; the pixels are loaded by the next
// readScanline. An unreadable time stamp does not fail the call but leaves the tag with empty
// text. Choosing the current frame again returns early and keeps the loaded buffer.
bool ImageReaderSEQ::selectFrame(uint64_t frame) {
    if (!stream_ || frame >= frames_)
        return false;
    if (int64_t(frame) == current_)
        return true;
    const uint64_t start = base_ + 1024 + frame * stride_;
    uint8_t stamp[8];
    std::string text;
    if (seekTo(*stream_, start + imageBytes_) && readExact(*stream_, stamp, 8)) {
        const std::time_t seconds = std::time_t(le32(stamp));
        std::tm utc{};
        char formatted[32];
        if (gmtime_r(&seconds, &utc) && std::strftime(formatted, sizeof formatted, "%Y:%m:%d %H:%M:%S", &utc))
            text = formatted;
    }
    info.tags[ImageTag::DateTime] = Variant(text);
    seekTo(*stream_, start);
    bufferCurrent_ = false;
    current_ = int64_t(frame);
    return true;
}

bool ImageReaderSEQ::readScanline(uint64_t row, void* buffer) {
    if (!stream_ || row >= info.height)
        return false;
    // A failed read leaves bufferCurrent_ false, so the next row request tries again. Emptying
    // rgb_ makes a colour frame be rebuilt from the new bytes, since an empty rgb_ is the mark for
    // not yet converted.
    if (!bufferCurrent_) {
        buffer_.resize(imageBytes_);
        if (!seekTo(*stream_, base_ + 1024 + uint64_t(current_) * stride_) ||
            !readExact(*stream_, buffer_.data(), imageBytes_))
            return formatError("SEQ", "the frame is truncated");
        bufferCurrent_ = true;
        rgb_.clear();
    }
    if (!bayer_) {
        std::memcpy(buffer, buffer_.data() + row * info.width, info.width);
        return true;
    }
    if (rgb_.empty()) {
        // The cells of the demosaic pattern codes 0 to 3: RGGB, GRBG, GBRG and BGGR.
        static const uint32_t cells[4] = {0x00010102u, 0x01000201u, 0x01020001u, 0x02010100u};
        // The file numbers its patterns differently from the table: 0 selects entry 3 (BGGR) and 3
        // selects entry 0 (RGGB), while an unknown code falls back to entry 1 (GRBG).
        const uint32_t code = pattern_ == 0 ? 3 : pattern_ == 1 ? 1 : pattern_ == 2 ? 2 : pattern_ == 3 ? 0 : 1;
        std::vector<uint16_t> mosaic(info.width * info.height);
        for (size_t i = 0; i < mosaic.size(); ++i)
            mosaic[i] = buffer_[i];
        rgb_.resize(mosaic.size() * 3);
        if (!demosaicCfa(mosaic.data(), info.width, rgb_.data(), info.width * 3, info.width, info.height,
                         cells[code]))
            return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Values are limited before narrowing, as 260 would otherwise wrap to 4.
    for (uint64_t i = 0; i < info.width * 3; ++i)
        out[i] = uint8_t(std::min<uint16_t>(rgb_[row * info.width * 3 + i], 255));
    return true;
}

bool ImageReaderSEQ::readTile(uint64_t, uint64_t, void*) { return false; }
