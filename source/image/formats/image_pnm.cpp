/*
 * Reads and writes binary PNM images: grey (P5), RGB (P6) and single-channel float maps (Pf). The
 * reader's open() parses the text header and notes where the raster starts, and readScanline()
 * takes rows from the stream, converting them to host byte order. The writer's open() picks one of
 * the three forms and writes the header; integer rows then go straight to the stream, while float
 * rows wait in memory until finish() because the file stores them bottom row first. Both keep a
 * pointer to the caller's stream, which must stay alive while rows are transferred.
 */
#include "image/formats/image_pnm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "image/formats/format_bytes.h"

using namespace format_bytes;

namespace {

bool pnmError(const std::string& message) { return formatError("PNM", message); }

// Looks at the byte stored first for the number 1, which is 1 just when the low byte comes first.
bool hostIsLittleEndian() {
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// The three header tokens after the magic: width, height and the maximum value (the scale of a float map).
bool readTokens(std::istream& stream, std::string tokens[3]) {
    int count = 0;
    size_t length = 0;
    std::string current;
    while (count < 3) {
        const int c = stream.get();
        if (c == EOF)
            return false;
        // A comment starts only between tokens; inside one, as in 12#3, the character is kept and
        // the number is refused later.
        if (c == '#' && current.empty()) {
            while (true) {
                const int d = stream.get();
                if (d == EOF)
                    return false;
                if (d == '\n' || d == '\r')
                    break;
            }
            continue;
        }
        // One whitespace character ends a token, and the loop stops right after the third. The
        // stream then stands on the first raster byte, which may itself look like whitespace and
        // must not be skipped.
        if (std::isspace(c)) {
            if (!current.empty()) {
                tokens[count++] = current;
                current.clear();
            }
            continue;
        }
        // The count runs over all three tokens together, so a long run of binary data cannot grow
        // them without bound.
        if (++length > 100)
            return false;
        current += char(c);
    }
    return true;
}

// The whole text has to be a number: 12x fails because parsing stops before its end.
bool parseInteger(const std::string& text, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return end && *end == '\0' && !text.empty();
}

}  // namespace

bool ImageReaderPNM::open(std::istream& stream, const ImageTagMap&) {
    close();
    info = ImageInfo();
    char magic[2];
    if (!readExact(stream, magic, 2) || magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6' && magic[1] != 'f'))
        return false;
    std::string tokens[3];
    if (!readTokens(stream, tokens))
        return pnmError("the header is malformed");
    long width = 0, height = 0;
    if (!parseInteger(tokens[0], width) || !parseInteger(tokens[1], height) || width <= 0 || height <= 0 ||
        width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return pnmError("the header holds no valid image size");
    info.width = uint64_t(width);
    info.height = uint64_t(height);
    floatMap_ = magic[1] == 'f';
    if (floatMap_) {
        char* end = nullptr;
        const double scale = std::strtod(tokens[2].c_str(), &end);
        // A zero scale has no usable sign, so the byte order would be unknown.
        if (!end || *end != '\0' || scale == 0)
            return pnmError("the float map has no valid scale");
        // The sign of the scale gives the byte order: negative little-endian, positive big-endian.
        bigEndianFloats_ = scale > 0;
        info.channels = 1;
        info.type = DT_FLOAT32;
        info.setRoles(ChannelLayout::fromFormat(ChannelLayout::Gray));
    } else {
        long maxValue = 0;
        if (!parseInteger(tokens[2], maxValue) || maxValue <= 0 || maxValue > 65535)
            return pnmError("the header holds no valid maximum value");
        maxValue_ = int(maxValue);
        info.channels = magic[1] == '5' ? 1 : 3;
        info.type = maxValue_ < 256 ? DT_UINT8 : DT_UINT16;
        info.setRoles(ChannelLayout::fromFormat(info.channels == 1 ? ChannelLayout::Gray : ChannelLayout::RGB));
    }
    const std::streampos here = stream.tellg();
    if (here == std::streampos(-1))
        return false;
    // The raster offset lets readScanline() compute the position of any row.
    dataStart_ = uint64_t(here);
    const uint64_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    if (!fits(info.height, rowBytes, remainingBytes(stream)))
        return pnmError("the raster is shorter than the header declares");
    stream_ = &stream;
    nextRow_ = 0;
    return true;
}

bool ImageReaderPNM::close() {
    stream_ = nullptr;
    return true;
}

bool ImageReaderPNM::readScanline(uint64_t row, void* buffer) {
    if (!stream_ || row >= info.height)
        return false;
    const uint64_t elementSize = DataTypeInfo(info.type).size;
    const uint64_t rowBytes = info.width * info.channels * elementSize;
    if (floatMap_) {
        // Float maps store the bottom row first; rows can be asked for in any order.
        if (!seekTo(*stream_, dataStart_ + (info.height - 1 - row) * rowBytes) ||
            !readExact(*stream_, buffer, rowBytes))
            return pnmError("the raster is truncated");
        // True when file and host differ in byte order. Each 4-byte sample is then reversed in
        // place, bytes 0 1 2 3 becoming 3 2 1 0.
        if (bigEndianFloats_ == hostIsLittleEndian()) {
            uint8_t* p = static_cast<uint8_t*>(buffer);
            for (uint64_t i = 0; i < rowBytes; i += 4) {
                std::swap(p[i], p[i + 3]);
                std::swap(p[i + 1], p[i + 2]);
            }
        }
        return true;
    }
    // Integer rows are read forwards only. Rows may be skipped, which costs a seek; after row 5
    // the next one allowed is row 6.
    if (row < nextRow_)
        return false;
    if (row > nextRow_ && !seekTo(*stream_, dataStart_ + row * rowBytes))
        return false;
    if (!readExact(*stream_, buffer, rowBytes))
        return pnmError("the raster is truncated");
    nextRow_ = row + 1;
    if (info.type == DT_UINT16) {
        // Stretches samples to the 16-bit range with a whole factor. A maximum of 1023 gives 65536
        // / 1024 = 64, so 1023 becomes 65472; a maximum of 65535 gives 1. The file holds the high
        // byte first, and the result is stored in host order.
        const uint32_t factor = 65536u / uint32_t(maxValue_ + 1);
        uint8_t* p = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < rowBytes; i += 2) {
            const uint16_t value = uint16_t((uint32_t(p[i]) << 8 | p[i + 1]) * factor);
            std::memcpy(p + i, &value, 2);
        }
    }
    return true;
}

bool ImageReaderPNM::readTile(uint64_t, uint64_t, void*) { return false; }

ImageWriterPNM::~ImageWriterPNM() {
    try {
        finish();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

// Any image with R, G and B becomes 8-bit P6, even from float samples; other float images become
// Pf, and the rest 8-bit P5. The choice is left in info, and rows must be supplied in that type
// and channel count.
bool ImageWriterPNM::open(std::ostream& stream, const ImageInfo& description) {
    info = description;
    floatRows_.clear();
    if (info.width == 0 || info.height == 0) {
        std::cerr << "Zero image size" << std::endl;
        return false;
    }
    const ChannelLayout given = description.layout();
    const bool colour = given.has(ChannelRole::R) && given.has(ChannelRole::G) && given.has(ChannelRole::B);
    floatMap_ = !colour && (description.type == DT_FLOAT32 || description.type == DT_FLOAT64);
    info.channels = colour ? 3 : 1;
    info.setRoles(ChannelLayout::fromFormat(colour ? ChannelLayout::RGB : ChannelLayout::Gray));
    info.type = floatMap_ ? DT_FLOAT32 : DT_UINT8;
    info.tileWidth = info.tileHeight = 0;
    // Floats are written as they lie in memory, so the sign of the scale states the host's byte
    // order.
    const std::string header = std::string(colour ? "P6" : floatMap_ ? "Pf" : "P5") + "\n" +
                               std::to_string(info.width) + " " + std::to_string(info.height) + "\n" +
                               (floatMap_ ? (hostIsLittleEndian() ? "-1" : "1") : "255") + "\n";
    stream.write(header.data(), std::streamsize(header.size()));
    stream_ = &stream;
    nextRow_ = 0;
    return bool(stream);
}

// Rows must arrive in order from 0 without gaps, because integer rows are appended directly to the
// stream.
bool ImageWriterPNM::writeScanline(uint64_t row, const void* buffer) {
    if (!stream_ || row != nextRow_ || row >= info.height)
        return false;
    const uint64_t rowBytes = info.width * info.channels * DataTypeInfo(info.type).size;
    ++nextRow_;
    if (floatMap_) {
        if (floatRows_.empty())
            floatRows_.resize(rowBytes * info.height);
        // Places the rows upside down: with a height of 3, row 0 lands at offset 2 * rowBytes and
        // row 2 at 0.
        std::memcpy(floatRows_.data() + (info.height - 1 - row) * rowBytes, buffer, rowBytes);
        return true;
    }
    stream_->write(static_cast<const char*>(buffer), std::streamsize(rowBytes));
    return bool(*stream_);
}

bool ImageWriterPNM::finish() {
    if (!stream_)
        return true;
    bool ok = true;
    if (floatMap_) {
        // An incomplete float map is not written: its rows would land in the wrong places.
        ok = nextRow_ == info.height;
        if (ok)
            stream_->write(reinterpret_cast<const char*>(floatRows_.data()), std::streamsize(floatRows_.size()));
    }
    ok = ok && bool(*stream_);
    // Makes a second call, such as the one from the destructor, return without writing again.
    stream_ = nullptr;
    floatRows_.clear();
    return ok;
}
