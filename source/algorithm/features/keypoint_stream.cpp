// The stored form of a keypoint set. The reader treats the stream as outside input: every count is checked
// against what is left of the stream before anything is sized from it.

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "algorithm/features/keypoints.h"

namespace {

constexpr uint32_t kMagic = 0x5354504B;  // "KPTS"
// Twelve 32-bit words: magic, version, format, flags and the eight words that read() puts in h.
constexpr uint64_t kVersionedHeader = 48;
// Ten words: a zero in place of the magic, flags and the same eight words.
constexpr uint64_t kPlainHeader = 40;

// Blocks of unknown-length streams are read in pieces of this size, so that a header that lies about its
// counts fails at the end of the data instead of reserving memory for it.
constexpr uint64_t kReadPiece = uint64_t(1) << 20;

// Shifts instead of a raw copy make the stored order little-endian whatever the host's byte order.
void putU32(std::ostream& out, uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    out.write(reinterpret_cast<const char*>(b), 4);
}

void putF32(std::ostream& out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    putU32(out, bits);
}

// The low word goes first, as getF64 expects.
void putF64(std::ostream& out, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    putU32(out, static_cast<uint32_t>(bits));
    putU32(out, static_cast<uint32_t>(bits >> 32));
}

uint32_t getU32(const unsigned char* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

float getF32(const unsigned char* b) {
    const uint32_t bits = getU32(b);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

double getF64(const unsigned char* b) {
    const uint64_t bits = uint64_t(getU32(b)) | uint64_t(getU32(b + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

bool readWord(std::istream& in, uint32_t& v) {
    unsigned char b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    v = getU32(b);
    return true;
}

// Bytes left in a seekable stream, or the largest value when the stream cannot tell.
uint64_t bytesLeft(std::istream& in) {
    const std::streampos here = in.tellg();
    if (here < 0) return std::numeric_limits<uint64_t>::max();
    in.seekg(0, std::ios::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    // A failed seek leaves an error state that would make later reads fail, so it is cleared
    // before going back to the starting position.
    if (end < 0 || !in) {
        in.clear();
        in.seekg(here);
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(end - here);
}

// Reads `bytes` bytes into a vector, growing it piece by piece as the data arrives.
bool readBytes(std::istream& in, std::vector<unsigned char>& out, uint64_t bytes) {
    // A block of 2.5 MiB takes pieces of 1, 1 and 0.5 MiB. On a short stream out holds partly
    // filled data, so callers must drop it on false.
    out.clear();
    while (out.size() < bytes) {
        const uint64_t piece = std::min<uint64_t>(kReadPiece, bytes - out.size());
        const size_t at = out.size();
        out.resize(at + piece);
        if (!in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(piece))) return false;
    }
    return true;
}

// Divides to detect the overflow before it happens; the test of a guards that division. On false,
// product is not written.
bool mulFits(uint64_t a, uint64_t b, uint64_t& product) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
    product = a * b;
    return true;
}

}  // namespace

// Has to count the same blocks as write(). For 100 points with z, no values or colours, three
// classes and 128-byte descriptors: 48 + 12 + 2000 + 12800 = 14860.
uint64_t Keypoints::streamSize() const {
    const uint64_t header = (hasZ || hasValue) ? kVersionedHeader : kPlainHeader;
    const uint64_t pointBytes = (hasZ ? 20 : 16) + (hasValue ? 8 : 0);
    const uint64_t colorBytes = colors.width * colors.channels * colors.elem_size;
    return header + classSizes.size() * 4 + points.size() * pointBytes + colorBytes + descriptors.size();
}

void Keypoints::write(std::ostream& out) const {
    // Version 0 is the plain form without magic, used when there is neither z nor value; z alone
    // makes it 1 and values make it 2. The record layout is given by format, so a set with values
    // but no z is version 2 with format 1.
    const uint32_t version = hasValue ? 2 : (hasZ ? 1 : 0);
    const uint32_t format = hasZ ? 2 : 1;
    const uint32_t flags = (hasZ ? 1u : 0u) | (hasValue ? 2u : 0u);
    if (version != 0) {
        putU32(out, kMagic);
        putU32(out, version);
        putU32(out, format);
    } else {
        putU32(out, 0);
    }
    const bool hasColors = colors.width != 0 && colors.channels != 0 && colors.elem_size != 0;
    putU32(out, flags);
    // The order of these eight words must match the indices of h in read().
    putU32(out, static_cast<uint32_t>(points.size()));
    putU32(out, static_cast<uint32_t>(dimension));
    putU32(out, static_cast<uint32_t>(classSizes.size()));
    putU32(out, static_cast<uint32_t>(distanceType));
    putU32(out, static_cast<uint32_t>(width));
    putU32(out, static_cast<uint32_t>(height));
    putU32(out, hasColors ? static_cast<uint32_t>(colors.channels) : 0);
    putU32(out, hasColors ? static_cast<uint32_t>(colors.type) : 0);
    for (uint32_t s : classSizes) putU32(out, s);
    if (!points.empty()) {
        for (const KeypointRecord& p : points) {
            putF32(out, p.x);
            putF32(out, p.y);
            if (hasZ) putF32(out, p.z);
            putF32(out, p.size);
            putF32(out, p.response);
        }
        // Values form a block of their own after the records, so the record size depends on z
        // alone.
        if (hasValue)
            for (const KeypointRecord& p : points) putF64(out, p.value);
    }
    if (hasColors) {
        const uint64_t rowBytes = colors.width * colors.channels * colors.elem_size;
        out.write(static_cast<const char*>(colors.data), static_cast<std::streamsize>(rowBytes));
    }
    if (!descriptors.empty())
        out.write(reinterpret_cast<const char*>(descriptors.data()), static_cast<std::streamsize>(descriptors.size()));
}

// Most blocks are gathered in local vectors and swapped in at the end, while colours go straight
// into the member. fail() clears the set, so a false return leaves it empty rather than half
// filled.
bool Keypoints::read(std::istream& in) {
    clear();
    auto fail = [this]() {
        clear();
        return false;
    };
    uint32_t first = 0;
    if (!readWord(in, first)) return fail();
    uint32_t version = 0, format = 1;
    // A first word of 0 marks the plain form, which keeps version 0 and format 1; other values are
    // refused.
    if (first == kMagic) {
        if (!readWord(in, version) || !readWord(in, format)) return fail();
    } else if (first != 0) {
        return fail();
    }
    uint32_t flags = 0;
    if (!readWord(in, flags)) return fail();
    if (version > 2) return fail();
    uint32_t h[8];
    for (uint32_t& v : h)
        if (!readWord(in, v)) return fail();
    const uint64_t count = h[0], dim = h[1], classCount = h[2];
    const uint32_t colorChannels = h[6], colorType = h[7];
    if (format != 1 && format != 2) return fail();
    const bool withZ = (flags & 1) != 0, withValue = (flags & 2) != 0;

    // Every block must fit in what is left before anything is sized from the header.
    const uint64_t pointBytes = format == 2 ? 20 : 16;
    uint64_t colorElement = 0;
    // Without points the colour fields are ignored. The type is range-checked before it is cast to
    // the enum.
    if (count > 0 && colorChannels != 0) {
        if (colorType > DT_FLOAT64) return fail();
        colorElement = DataTypeInfo(static_cast<DataType>(colorType)).size;
        if (colorElement == 0) return fail();
    }
    uint64_t pointBlock = 0, valueBlock = 0, colorBlock = 0, descriptorBlock = 0;
    // The product of count, channels and element size can exceed 64 bits, and a wrapped result
    // would slip past the length check below.
    if (!mulFits(count, pointBytes, pointBlock) || !mulFits(count, withValue ? 8 : 0, valueBlock) ||
        !mulFits(count, uint64_t(colorChannels) * colorElement, colorBlock) || !mulFits(count, dim, descriptorBlock))
        return fail();
    // A stream that cannot tell its length gives the largest value, so the check passes and the
    // piecewise reading in readBytes limits the memory instead.
    const uint64_t left = bytesLeft(in);
    {
        uint64_t need = classCount * 4;
        for (uint64_t block : {pointBlock, valueBlock, colorBlock, descriptorBlock}) {
            if (need > std::numeric_limits<uint64_t>::max() - block) return fail();
            need += block;
        }
        if (need > left) return fail();
    }

    std::vector<unsigned char> bytes;
    if (!readBytes(in, bytes, classCount * 4)) return fail();
    std::vector<uint32_t> sizes(classCount);
    uint64_t sum = 0;
    for (uint64_t k = 0; k < classCount; ++k) {
        sizes[k] = getU32(bytes.data() + 4 * k);
        sum += sizes[k];
    }
    // Classes are runs of consecutive points, so their sizes must add up to the point count: 3, 0,
    // 5 need a count of 8. The sum is 64 bits wide so that large sizes cannot wrap into a match.
    if (sum != count) return fail();

    std::vector<KeypointRecord> records;
    if (count > 0) {
        if (!readBytes(in, bytes, pointBlock)) return fail();
        records.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            const unsigned char* b = bytes.data() + i * pointBytes;
            KeypointRecord& r = records[i];
            r.x = getF32(b);
            r.y = getF32(b + 4);
            if (format == 2) {
                r.z = getF32(b + 8);
                // Skips the z field, so size and response are found at offsets 8 and 12 in both
                // layouts.
                b += 4;
            }
            r.size = getF32(b + 8);
            r.response = getF32(b + 12);
        }
        if (withValue) {
            if (!readBytes(in, bytes, valueBlock)) return fail();
            for (uint64_t i = 0; i < count; ++i) records[i].value = getF64(bytes.data() + 8 * i);
        }
        if (colorChannels != 0) {
            if (!readBytes(in, bytes, colorBlock)) return fail();
            const DataType type = static_cast<DataType>(colorType);
            if (!(colors.width == count && colors.height == 1 && colors.channels == colorChannels && colors.type == type))
                colors.create(count, 1, colorChannels, type);
            std::memcpy(colors.data, bytes.data(), colorBlock);
        }
    }
    std::vector<unsigned char> descriptorBytes;
    if (!readBytes(in, descriptorBytes, descriptorBlock)) return fail();
    if (in.bad()) return fail();

    // Reached after the blocks have been read in full, so header fields and vectors change
    // together.
    width = h[4];
    height = h[5];
    dimension = dim;
    distanceType = static_cast<int32_t>(h[3]);
    hasZ = withZ;
    hasValue = withValue;
    classSizes.swap(sizes);
    points.swap(records);
    descriptors.swap(descriptorBytes);
    return true;
}
