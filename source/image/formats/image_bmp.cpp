/*
 * Reads and writes uncompressed bitmaps, with whole images held in memory in both directions. The
 * reader's open() only validates the headers; the first readScanline() decodes all pixels to RGB
 * or RGBA in file row order, and later calls copy from that buffer. The writer's open() emits the
 * headers at once, writeScanline() collects rows in any order, and finish() writes the pixels.
 * Both keep a pointer to the caller's stream, which must stay alive until the reader's decoding or
 * the writer's finish() is over.
 */
#include "image/formats/image_bmp.h"

#include <cstring>
#include <iostream>

#include "image/formats/format_bytes.h"

using namespace format_bytes;

namespace {

bool bmpError(const std::string& message) { return formatError("BMP", message); }

// Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
// words, so 12 bytes.
uint64_t rowBytes(uint64_t width, uint32_t bitCount) { return (width * bitCount + 31) / 32 * 4; }

}  // namespace

bool ImageReaderBMP::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    pixels_.clear();
    decoded_ = failed_ = false;
    const std::streampos start = stream.tellg();
    // Offsets in the file count from where the bitmap starts, which need not be the start of the
    // stream; later seeks add this base.
    base_ = start == std::streampos(-1) ? 0 : uint64_t(start);
    fileSize_ = remainingBytes(stream);
    // The 14-byte file header plus the 4-byte size that opens the information header and tells its
    // variants apart.
    uint8_t file[18];
    if (!readExact(stream, file, 18))
        return bmpError("the file header is truncated");
    // A wrong signature is refused without a message, unlike the malformed headers below.
    if (!((file[0] == 'B' && file[1] == 'M') || (file[0] == 'M' && file[1] == 'B')))
        return false;
    dataOffset_ = le32(file + 10);
    headerSize_ = le32(file + 14);
    // 64 bits wide so that negating the lowest 32-bit height cannot overflow.
    int64_t width = 0, height = 0;
    uint32_t compression = 0;
    if (headerSize_ == 12) {
        uint8_t core[8];
        if (!readExact(stream, core, 8))
            return bmpError("the information header is truncated");
        width = le16(core);
        height = int16_t(le16(core + 2));
        bitCount_ = le16(core + 6);
        coloursUsed_ = 0;
    } else if (headerSize_ == 40 || headerSize_ == 56 || headerSize_ == 108 || headerSize_ == 124) {
        // The size field is already consumed, so every index here is 4 less than the field's
        // offset in the information header: the width, at offset 4, is at index 0.
        std::vector<uint8_t> header(headerSize_ - 4);
        if (!readExact(stream, header.data(), header.size()))
            return bmpError("the information header is truncated");
        width = int32_t(le32(header.data()));
        height = int32_t(le32(header.data() + 4));
        bitCount_ = le16(header.data() + 10);
        compression = le32(header.data() + 12);
        coloursUsed_ = le32(header.data() + 28);
        // Bit fields are only the standard BGRA order here; any other mask layout would come out scrambled.
        if (compression == 3) {
            uint8_t masks[12];
            bool haveMasks = false;
            // Headers of 56 bytes or more contain the masks; after a 40-byte header they follow as
            // 12 extra bytes.
            if (headerSize_ >= 56) {
                std::memcpy(masks, header.data() + 36, 12);
                haveMasks = true;
            } else {
                haveMasks = readExact(stream, masks, 12);
            }
            if (!haveMasks || bitCount_ != 32 || le32(masks) != 0x00FF0000u || le32(masks + 4) != 0x0000FF00u ||
                le32(masks + 8) != 0x000000FFu)
                return bmpError("bit field masks other than 8-bit BGRA are not supported");
        } else if (compression != 0) {
            return bmpError("compressed bitmaps are not supported");
        }
    } else {
        return bmpError("unknown information header size " + std::to_string(headerSize_));
    }
    if (width <= 0 || height == 0)
        return bmpError("the image has no pixels");
    // A negative height marks rows stored from the top down; the sign is kept here because
    // info.height holds only the magnitude.
    topDown_ = height < 0;
    info.width = uint64_t(width);
    info.height = uint64_t(height < 0 ? -height : height);
    info.type = DT_UINT8;
    const bool alpha = bitCount_ == 32;
    info.channels = alpha ? 4 : 3;
    info.setRoles(ChannelLayout::fromFormat(alpha ? ChannelLayout::RGBA : ChannelLayout::RGB));
    if (bitCount_ == 4 || bitCount_ == 8 || bitCount_ == 24 || bitCount_ == 32) {
        const uint64_t row = rowBytes(info.width, bitCount_);
        // The offset is compared first so that the unsigned subtraction cannot wrap. Passing this
        // also bounds the memory decode() takes by the size of the file.
        if (dataOffset_ > fileSize_ || !fits(info.height, row, fileSize_ - dataOffset_))
            return bmpError("the pixel data is shorter than the header declares");
        // Keeps the palette within the 256 entries that decode() reserves; a 4-bit image may
        // declare at most 16.
        if (bitCount_ <= 8 && coloursUsed_ > (1u << bitCount_))
            return bmpError("the palette is larger than the bit count allows");
    }
    stream_ = &stream;
    return true;
}

bool ImageReaderBMP::close() {
    stream_ = nullptr;
    return true;
}

bool ImageReaderBMP::decode() {
    decoded_ = true;
    // Assumes failure until the last row is in, so every early return leaves failed_ set and
    // readScanline() neither retries nor hands out partial pixels.
    failed_ = true;
    if (!stream_ || !(bitCount_ == 4 || bitCount_ == 8 || bitCount_ == 24 || bitCount_ == 32))
        return false;
    const uint64_t width = info.width, height = info.height, channels = info.channels;
    uint8_t palette[256][3] = {};
    if (bitCount_ <= 8) {
        // A stored count of zero means the full palette: 16 colours for 4 bits, 256 for 8. Indices
        // beyond a shorter palette come out black, as the array starts zeroed.
        const uint32_t count = coloursUsed_ ? coloursUsed_ : 1u << bitCount_;
        // Entries are blue, green, red, with a fourth byte unless the header is the 12-byte one.
        const uint32_t entryBytes = headerSize_ == 12 ? 3 : 4;
        std::vector<uint8_t> entries(size_t(count) * entryBytes);
        if (!seekTo(*stream_, base_ + 14 + headerSize_) || !readExact(*stream_, entries.data(), entries.size()))
            return bmpError("the palette is truncated");
        for (uint32_t i = 0; i < count; ++i) {
            palette[i][0] = entries[i * entryBytes + 2];
            palette[i][1] = entries[i * entryBytes + 1];
            palette[i][2] = entries[i * entryBytes];
        }
    }
    const uint64_t stride = rowBytes(width, bitCount_);
    std::vector<uint8_t> fileRow(stride);
    pixels_.assign(width * height * channels, 0);
    if (!seekTo(*stream_, base_ + dataOffset_))
        return false;
    for (uint64_t r = 0; r < height; ++r) {
        if (!readExact(*stream_, fileRow.data(), stride))
            return bmpError("the pixel data is truncated");
        uint8_t* out = pixels_.data() + r * width * channels;
        for (uint64_t x = 0; x < width; ++x, out += channels) {
            if (bitCount_ <= 8) {
                // With 4 bits, two pixels share a byte and the left one is in the high half: x = 5
                // takes the low half of byte 2.
                const uint8_t byte = fileRow[bitCount_ == 8 ? x : x / 2];
                const uint8_t index = bitCount_ == 8 ? byte : (x % 2 == 0 ? byte >> 4 : byte & 0x0F);
                std::memcpy(out, palette[index], 3);
            } else {
                // For 24 and 32 bits the channel count equals the bytes per pixel, so it steps
                // through the file row as well; blue and red swap places.
                const uint8_t* in = fileRow.data() + x * channels;
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
                if (channels == 4)
                    out[3] = in[3];
            }
        }
    }
    failed_ = false;
    return true;
}

bool ImageReaderBMP::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!decoded_)
        decode();
    if (failed_)
        return false;
    // Row 0 is the top of the image for callers, but the last stored row of a bottom-up file: with
    // height 4, row 0 reads file row 3.
    const uint64_t fileRow = topDown_ ? row : info.height - 1 - row;
    const uint64_t bytes = info.width * info.channels;
    std::memcpy(buffer, pixels_.data() + fileRow * bytes, bytes);
    return true;
}

bool ImageReaderBMP::readTile(uint64_t, uint64_t, void*) { return false; }

ImageWriterBMP::~ImageWriterBMP() {
    // Destructors are noexcept by default, so an exception escaping from finish() would end the
    // program.
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageWriterBMP::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    pixels_.clear();
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    // The header stores both as signed 32-bit numbers. The limit also keeps the 64-bit file size
    // computed below from wrapping.
    if (info.width > 0x7FFFFFFF || info.height > 0x7FFFFFFF)
        return bmpError("the image is too large for a bitmap");
    const ChannelLayout given = description.layout();
    const bool colour = given.has(ChannelRole::R) && given.has(ChannelRole::G) && given.has(ChannelRole::B);
    // From here info describes the rows writeScanline() expects, 8-bit BGRA or grey, whatever the
    // description asked for.
    info.type = DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    if (colour) {
        info.channels = 4;
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::BGRA));
    } else {
        info.channels = 1;
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::Gray));
    }
    stride_ = (info.channels * info.width + 3) / 4 * 4;
    // 14 + 40 header bytes make 54; grey images add a palette of 256 entries of 4 bytes, which
    // gives 1078.
    const uint64_t dataOffset = colour ? 54 : 1078;
    const uint64_t fileSize = stride_ * info.height + dataOffset;
    if (fileSize > 0xFFFFFFFFull)
        return bmpError("the image is too large for a bitmap");
    std::string header = "BM";
    putLe32(header, uint32_t(fileSize));
    putLe32(header, 0);
    putLe32(header, uint32_t(dataOffset));
    putLe32(header, 40);
    putLe32(header, uint32_t(info.width));
    putLe32(header, uint32_t(info.height));
    putLe16(header, 1);
    putLe16(header, uint32_t(8 * info.channels));
    putLe32(header, 0);
    putLe32(header, 0);
    putLe32(header, 0);
    putLe32(header, 0);
    putLe32(header, colour ? 0 : 256);
    putLe32(header, colour ? 0 : 256);
    // A grey ramp makes each pixel byte its own brightness: entry 128 is stored as 80 80 80 00.
    if (!colour)
        for (uint32_t i = 0; i < 256; ++i)
            putLe32(header, i | i << 8 | i << 16);
    stream.write(header.data(), std::streamsize(header.size()));
    stream_ = &stream;
    return bool(stream);
}

bool ImageWriterBMP::writeScanline(uint64_t row, const void* buffer) {
    if (!stream_ || row >= info.height)
        return false;
    if (pixels_.empty())
        pixels_.assign(stride_ * info.height, 0);
    // The positive height in the header means bottom-up storage, so row 0 goes into the last slot.
    // Only the pixel bytes are copied; the padding keeps its zeros.
    std::memcpy(pixels_.data() + (info.height - 1 - row) * stride_, buffer, info.width * info.channels);
    return true;
}

bool ImageWriterBMP::finish() {
    if (!stream_)
        return true;
    // With no row written, the file still gets the zeroed pixel data its header declares.
    if (pixels_.empty())
        pixels_.assign(stride_ * info.height, 0);
    stream_->write(reinterpret_cast<const char*>(pixels_.data()), std::streamsize(pixels_.size()));
    const bool ok = bool(*stream_);
    // Makes a second call, such as the destructor's, do nothing and return true.
    stream_ = nullptr;
    pixels_.clear();
    return ok;
}
