/*
 * Moves textures between compressed blocks in a stream and RGBA bytes in memory. On the reading
 * side, open checks the 128-byte header and leaves the stream at the first block; the first
 * readScanline call then decodes the whole texture into pixels_, and later calls copy rows from
 * there. On the writing side, open writes the header at once, writeScanline collects rows in
 * pixels_, and finish compresses them in one go. The stream therefore has to stay alive and in
 * position between these calls.
 */
#include "image/formats/image_dds.h"

#include <climits>
#include <cstring>
#include <iostream>

#include <squish.h>

#include "image/formats/format_bytes.h"

using namespace format_bytes;

namespace {

bool ddsError(const std::string& message) { return formatError("DDS", message); }

// Partial blocks at the right and bottom edges count as whole ones: 5 by 5 pixels need 2 * 2
// blocks, 32 bytes for DXT1 and 64 for the others.
uint64_t blockBytes(uint64_t width, uint64_t height, int flags) {
    return ((width + 3) / 4) * ((height + 3) / 4) * (flags == squish::kDxt1 ? 8 : 16);
}

}  // namespace

bool ImageReaderDDS::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    pixels_.clear();
    decoded_ = failed_ = false;
    uint8_t header[128];
    if (!readExact(stream, header, 128) || std::memcmp(header, "DDS ", 4) != 0)
        return false;
    info.height = le32(header + 12);
    info.width = le32(header + 16);
    linearSize_ = le32(header + 20);
    if ((le32(header + 80) & 4) == 0)
        return ddsError("only block-compressed textures are supported");
    const char* fourCC = reinterpret_cast<const char*>(header + 84);
    // DXT2 and DXT4 differ from DXT3 and DXT5 only in premultiplied alpha; the block layout is the
    // same, so they share a decoder and the colours stay premultiplied.
    if (std::memcmp(fourCC, "DXT1", 4) == 0)
        flags_ = squish::kDxt1;
    else if (std::memcmp(fourCC, "DXT2", 4) == 0 || std::memcmp(fourCC, "DXT3", 4) == 0)
        flags_ = squish::kDxt3;
    else if (std::memcmp(fourCC, "DXT4", 4) == 0 || std::memcmp(fourCC, "DXT5", 4) == 0)
        flags_ = squish::kDxt5;
    else
        return ddsError("unsupported block format \"" + std::string(fourCC, 4) + "\"");
    if (info.width == 0 || info.height == 0)
        return ddsError("the texture has no pixels");
    // Bounding each side first keeps the 64-bit product from wrapping. The quarter leaves room for
    // four bytes per pixel within an int.
    if (info.width > INT_MAX / 4 || info.height > INT_MAX / 4 || info.width * info.height > INT_MAX / 4)
        return ddsError("the texture is too large");
    // The decoder reads exactly the blocks the size needs: a different stored size is a damaged header.
    const uint64_t needed = blockBytes(info.width, info.height, flags_);
    if (linearSize_ != needed)
        return ddsError("the linear size does not match the texture size");
    if (needed > remainingBytes(stream))
        return ddsError("the block data is shorter than the header declares");
    info.channels = 4;
    info.type = DT_UINT8;
    info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    stream_ = &stream;
    return true;
}

bool ImageReaderDDS::close() {
    stream_ = nullptr;
    return true;
}

bool ImageReaderDDS::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!decoded_) {
        // Both flags are set before the work, so any early exit leaves failed_ true and later rows
        // are refused instead of reading a stream that has already moved on.
        decoded_ = true;
        failed_ = true;
        if (!stream_)
            return false;
        std::vector<uint8_t> blocks(linearSize_);
        if (!readExact(*stream_, blocks.data(), blocks.size()))
            return ddsError("the block data is truncated");
        pixels_.assign(info.width * info.height * 4, 0);
        squish::DecompressImage(pixels_.data(), int(info.width), int(info.height), blocks.data(), flags_);
        failed_ = false;
    }
    if (failed_)
        return false;
    std::memcpy(buffer, pixels_.data() + row * info.width * 4, info.width * 4);
    return true;
}

bool ImageReaderDDS::readTile(uint64_t, uint64_t, void*) { return false; }

// Writes a texture that was not finished explicitly. Exceptions end here because one leaving a
// destructor would terminate the program.
ImageWriterDDS::~ImageWriterDDS() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

bool ImageWriterDDS::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    pixels_.clear();
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    if (info.width > INT_MAX / 4 || info.height > INT_MAX / 4 || info.width * info.height > INT_MAX / 4)
        return ddsError("the texture is too large");
    info.channels = 4;
    info.setRoles(ChannelLayout::fromFormat(ChannelLayout::RGBA));
    info.type = DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    flags_ = squish::kDxt1;
    size_ = uint32_t(squish::GetStorageRequirements(int(info.width), int(info.height), flags_));
    // The fields must add up to 128 bytes, the magic plus a 124-byte structure, with each value at
    // the offset the reader uses, such as height at 12 and the format code at 84.
    std::string header = "DDS ";
    putLe32(header, 124);
    putLe32(header, 0x000A1007);
    putLe32(header, uint32_t(info.height));
    putLe32(header, uint32_t(info.width));
    putLe32(header, size_);
    putLe32(header, 0);
    putLe32(header, 1);
    header.append(44, '\0');
    putLe32(header, 32);
    putLe32(header, 4);
    header += "DXT1";
    header.append(20, '\0');
    putLe32(header, 0x1000);
    header.append(16, '\0');
    stream.write(header.data(), std::streamsize(header.size()));
    stream_ = &stream;
    return bool(stream);
}

bool ImageWriterDDS::writeScanline(uint64_t row, const void* buffer) {
    if (!stream_ || row >= info.height)
        return false;
    // Allocated with the first row, so rows may come in any order and those never written stay
    // transparent black.
    if (pixels_.empty())
        pixels_.assign(info.width * info.height * info.channels, 0);
    std::memcpy(pixels_.data() + row * info.width * info.channels, buffer, info.width * info.channels);
    return true;
}

// Clearing stream_ makes a second call, such as the destructor's, return true without writing
// again.
bool ImageWriterDDS::finish() {
    if (!stream_)
        return true;
    if (pixels_.empty())
        pixels_.assign(info.width * info.height * info.channels, 0);
    std::vector<uint8_t> blocks(size_);
    squish::CompressImage(pixels_.data(), int(info.width), int(info.height), blocks.data(), flags_);
    stream_->write(reinterpret_cast<const char*>(blocks.data()), std::streamsize(blocks.size()));
    const bool ok = bool(*stream_);
    stream_ = nullptr;
    pixels_.clear();
    size_ = 0;
    return ok;
}
