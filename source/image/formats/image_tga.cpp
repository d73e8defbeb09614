/*
 * Reads true-colour TGA images and writes uncompressed ones. On the reading side, open only checks
 * the header and leaves the stream at the first pixel byte; the first readScanline call then
 * decodes the whole image into pixels_, in the file's row order and with blue and red exchanged,
 * and later calls copy rows from there. The writing side sends its header at once and then takes
 * rows strictly from top to bottom, already in blue, green, red order. Both sides borrow their
 * stream.
 */
#include "image/formats/image_tga.h"

#include <cstring>
#include <iostream>

#include "image/formats/format_bytes.h"

using namespace format_bytes;

namespace {

bool tgaError(const std::string& message) { return formatError("TGA", message); }

}  // namespace

bool ImageReaderTGA::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    pixels_.clear();
    decoded_ = failed_ = false;
    uint8_t header[18];
    if (!readExact(stream, header, 18))
        return false;
    const uint8_t idLength = header[0];
    if (header[1] != 0)
        return tgaError("colour-mapped images are not supported");
    if (header[2] != 2 && header[2] != 10)
        return tgaError("only true-colour images are supported");
    rle_ = header[2] == 10;
    const uint8_t depth = header[16];
    if (depth != 24 && depth != 32)
        return tgaError("unsupported pixel depth " + std::to_string(depth));
    info.width = le16(header + 12);
    info.height = le16(header + 14);
    if (info.width == 0 || info.height == 0)
        return tgaError("the image has no pixels");
    // Without this bit the file starts with its bottom row, and readScanline mirrors the row
    // number.
    bottomUp_ = (header[17] & 0x20) == 0;
    info.channels = depth / 8;
    info.type = DT_UINT8;
    info.setRoles(ChannelLayout::fromFormat(info.channels == 4 ? ChannelLayout::RGBA : ChannelLayout::RGB));
    // The image identification field comes between the header and the pixels.
    char id[255];
    if (!readExact(stream, id, idLength))
        return tgaError("the header is truncated");
    available_ = remainingBytes(stream);
    // For run-length data this bounds the size before decode allocates: 256 x 256 pixels of 24
    // bits need at least 512 packets of 4 bytes, so 2048 bytes must remain.
    const uint64_t pixels = info.width * info.height;
    // Every run-length packet holds a header byte and at least one pixel and stands for at most 128 pixels.
    const bool enough = rle_ ? pixels / 128 <= available_ / (1 + info.channels)
                             : fits(pixels, info.channels, available_);
    if (!enough)
        return tgaError("the pixel data is shorter than the header declares");
    stream_ = &stream;
    return true;
}

bool ImageReaderTGA::close() {
    stream_ = nullptr;
    return true;
}

// Runs at most once per open. failed_ is raised before any work and lowered only at the end, so
// every early return leaves the image marked as failed and readScanline does not try again. It
// does not seek, so the stream must still stand where open left it.
bool ImageReaderTGA::decode() {
    decoded_ = true;
    failed_ = true;
    if (!stream_)
        return false;
    const uint64_t channels = info.channels;
    const uint64_t total = info.width * info.height * channels;
    pixels_.assign(total, 0);
    if (!rle_) {
        if (!readExact(*stream_, pixels_.data(), total))
            return tgaError("the pixel data is truncated");
    } else {
        std::vector<uint8_t> packed(available_);
        // After a short read the bytes that arrived are still decoded; it is an error only if they
        // do not fill the image.
        const uint64_t got = readExact(*stream_, packed.data(), packed.size()) ? packed.size() : uint64_t(stream_->gcount());
        uint64_t in = 0, out = 0;
        while (out < total) {
            if (in >= got)
                return tgaError("the run-length data is truncated");
            const uint8_t h = packed[in++];
            // The count is stored less one: 0x82 is a run of 3 pixels, so with 3 channels 9 bytes
            // are filled from one 3-byte pixel, while 0x02 is followed by 9 literal bytes. Packets
            // may cross row ends but not the end of the image.
            const uint64_t bytes = uint64_t((h & 0x7F) + 1) * channels;
            if (bytes > total - out)
                return tgaError("a run-length packet runs past the image");
            if (h & 0x80) {
                if (got - in < channels)
                    return tgaError("the run-length data is truncated");
                for (uint64_t i = 0; i < bytes; i += channels)
                    std::memcpy(pixels_.data() + out + i, packed.data() + in, channels);
                in += channels;
            } else {
                if (got - in < bytes)
                    return tgaError("the run-length data is truncated");
                std::memcpy(pixels_.data() + out, packed.data() + in, bytes);
                in += bytes;
            }
            out += bytes;
        }
    }
    for (uint64_t i = 0; i < total; i += channels)
        std::swap(pixels_[i], pixels_[i + 2]);
    failed_ = false;
    return true;
}

bool ImageReaderTGA::readScanline(uint64_t row, void* buffer) {
    if (row >= info.height)
        return false;
    if (!decoded_)
        decode();
    if (failed_)
        return false;
    const uint64_t fileRow = bottomUp_ ? info.height - 1 - row : row;
    const uint64_t bytes = info.width * info.channels;
    std::memcpy(buffer, pixels_.data() + fileRow * bytes, bytes);
    return true;
}

bool ImageReaderTGA::readTile(uint64_t, uint64_t, void*) { return false; }

bool ImageWriterTGA::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    if (info.width > 0xFFFF || info.height > 0xFFFF)
        return tgaError("the image is larger than 65535 pixels on a side");
    const bool alpha = description.layout().has(ChannelRole::A);
    // The description is overridden from here on: rows passed to writeScanline must hold 8-bit
    // samples in this channel count and order.
    info.channels = alpha ? 4 : 3;
    info.setRoles(ChannelLayout::fromFormat(alpha ? ChannelLayout::BGRA : ChannelLayout::BGR));
    info.type = DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    std::string header(18, '\0');
    header[2] = 2;
    header[12] = char(info.width & 0xFF);
    header[13] = char(info.width >> 8);
    header[14] = char(info.height & 0xFF);
    header[15] = char(info.height >> 8);
    header[16] = char(8 * info.channels);
    // 0x20 marks the top row as first; 0x08 declares 8 alpha bits.
    header[17] = char(alpha ? 0x28 : 0x20);
    stream.write(header.data(), 18);
    stream_ = &stream;
    nextRow_ = 0;
    return bool(stream);
}

bool ImageWriterTGA::writeScanline(uint64_t row, const void* buffer) {
    // Rows go straight to the file, top row first: any other order would scramble the image.
    if (!stream_ || row != nextRow_ || row >= info.height)
        return false;
    stream_->write(static_cast<const char*>(buffer), std::streamsize(info.width * info.channels));
    ++nextRow_;
    return bool(*stream_);
}

bool ImageWriterTGA::finish() {
    stream_ = nullptr;
    return true;
}
