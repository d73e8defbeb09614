/*
 * Reads and writes image metadata stored as TIFF directories, turning tag numbers into codes in an
 * ImageTagMap through static tables whose rows hold code, tag, type and optional sub-table, ending
 * at code -1. Reading from memory goes from the block parsers to walkIfds, which checks the header
 * and follows the directory chain, then to parseIfd, which matches entries against a table and
 * decodes them with readIfdValue. Writing runs the other way: writeTiffMetadata emits the header
 * and writeIfd lays out a directory, appends long values and sub-directories, and patches their
 * offsets. Offsets count from a base position, the TIFF header when a whole block is read or
 * written, not from the start of the surrounding file.
 */
#include "image/formats/exif_block.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <set>
#include <streambuf>

namespace {

using T = TiffType;

// ---- tag tables ----

const ExifTagEntry kExifTable[] = {
    {47, 0x829A, T::Rational, nullptr},   {48, 0x829D, T::Rational, nullptr},  {49, 0x8822, T::Short, nullptr},
    {50, 0x8824, T::Ascii, nullptr},      {51, 0x8827, T::Short, nullptr},     {52, 0x8828, T::Undefined, nullptr},
    {53, 0x8830, T::Short, nullptr},      {54, 0x8831, T::Long, nullptr},      {55, 0x8832, T::Long, nullptr},
    {56, 0x8833, T::Long, nullptr},       {57, 0x8834, T::Long, nullptr},      {58, 0x8835, T::Long, nullptr},
    {59, 0x9000, T::Undefined, nullptr},  {60, 0x9003, T::Ascii, nullptr},     {61, 0x9004, T::Ascii, nullptr},
    {62, 0x9101, T::Undefined, nullptr},  {63, 0x9102, T::Rational, nullptr},  {64, 0x9201, T::SRational, nullptr},
    {65, 0x9202, T::Rational, nullptr},   {66, 0x9203, T::SRational, nullptr}, {67, 0x9204, T::SRational, nullptr},
    {68, 0x9205, T::Rational, nullptr},   {69, 0x9206, T::Rational, nullptr},  {70, 0x9207, T::Short, nullptr},
    {71, 0x9208, T::Short, nullptr},      {72, 0x9209, T::Short, nullptr},     {73, 0x920A, T::Rational, nullptr},
    {74, 0x9214, T::Short, nullptr},      {75, 0x927C, T::Undefined, nullptr}, {76, 0x9286, T::Undefined, nullptr},
    {77, 0x9290, T::Ascii, nullptr},      {78, 0x9291, T::Ascii, nullptr},     {79, 0x9292, T::Ascii, nullptr},
    {80, 0xA000, T::Undefined, nullptr},  {81, 0xA001, T::Short, nullptr},     {82, 0xA002, T::Short, nullptr},
    {83, 0xA003, T::Short, nullptr},      {84, 0xA004, T::Ascii, nullptr},     {85, 0xA20B, T::Rational, nullptr},
    {86, 0xA20C, T::Undefined, nullptr},  {87, 0xA20E, T::Rational, nullptr},  {88, 0xA20F, T::Rational, nullptr},
    {89, 0xA210, T::Short, nullptr},      {90, 0xA214, T::Short, nullptr},     {91, 0xA215, T::Rational, nullptr},
    {92, 0xA217, T::Short, nullptr},      {93, 0xA300, T::Undefined, nullptr}, {94, 0xA301, T::Undefined, nullptr},
    {95, 0xA302, T::Undefined, nullptr},  {96, 0xA401, T::Short, nullptr},     {97, 0xA402, T::Short, nullptr},
    {98, 0xA403, T::Short, nullptr},      {99, 0xA404, T::Rational, nullptr},  {100, 0xA405, T::Short, nullptr},
    {101, 0xA406, T::Short, nullptr},     {102, 0xA407, T::Short, nullptr},    {103, 0xA408, T::Short, nullptr},
    {104, 0xA409, T::Short, nullptr},     {105, 0xA40A, T::Short, nullptr},    {106, 0xA40B, T::Undefined, nullptr},
    {107, 0xA40C, T::Short, nullptr},     {108, 0xA420, T::Ascii, nullptr},    {109, 0xA430, T::Ascii, nullptr},
    {110, 0xA431, T::Ascii, nullptr},     {111, 0xA432, T::Rational, nullptr}, {112, 0xA433, T::Ascii, nullptr},
    {113, 0xA434, T::Ascii, nullptr},     {114, 0xA435, T::Ascii, nullptr},    {-1, 0, 0, nullptr},
};

// Reached from the main table through its 0x8825 row. The codes continue from the Exif table
// without overlap, because both directories land in the same tag map.
const ExifTagEntry kGpsTable[] = {
    {115, 0x0000, T::Byte, nullptr},      {116, 0x0001, T::Ascii, nullptr},     {117, 0x0002, T::Rational, nullptr},
    {118, 0x0003, T::Ascii, nullptr},     {119, 0x0004, T::Rational, nullptr},  {120, 0x0005, T::Byte, nullptr},
    {121, 0x0006, T::Rational, nullptr},  {122, 0x0007, T::Rational, nullptr},  {123, 0x0008, T::Ascii, nullptr},
    {124, 0x0009, T::Ascii, nullptr},     {125, 0x000A, T::Ascii, nullptr},     {126, 0x000B, T::Rational, nullptr},
    {127, 0x000C, T::Ascii, nullptr},     {128, 0x000D, T::Rational, nullptr},  {129, 0x000E, T::Ascii, nullptr},
    {130, 0x000F, T::Rational, nullptr},  {131, 0x0010, T::Ascii, nullptr},     {132, 0x0011, T::Rational, nullptr},
    {133, 0x0012, T::Ascii, nullptr},     {134, 0x0013, T::Ascii, nullptr},     {135, 0x0014, T::Rational, nullptr},
    {136, 0x0015, T::Ascii, nullptr},     {137, 0x0016, T::Rational, nullptr},  {138, 0x0017, T::Ascii, nullptr},
    {139, 0x0018, T::Rational, nullptr},  {140, 0x0019, T::Ascii, nullptr},     {141, 0x001A, T::Rational, nullptr},
    {142, 0x001B, T::Undefined, nullptr}, {143, 0x001C, T::Undefined, nullptr}, {144, 0x001D, T::Ascii, nullptr},
    {145, 0x001E, T::Short, nullptr},     {146, 0x001F, T::Rational, nullptr},  {147, 0xD000, T::SRational, nullptr},
    {148, 0xD001, T::SRational, nullptr}, {-1, 0, 0, nullptr},
};

// Rows stand in ascending tag order. writeIfd emits entries in table order and TIFF wants
// directories sorted by tag, so a new row belongs at its sorted place, not at the end. Tags
// without a row are ignored on reading.
const ExifTagEntry kMainTable[] = {
    {12, 0x010E, T::Ascii, nullptr},    {13, 0x010F, T::Ascii, nullptr},     {14, 0x0110, T::Ascii, nullptr},
    {15, 0x0112, T::Short, nullptr},    {16, 0x011A, T::Rational, nullptr},  {17, 0x011B, T::Rational, nullptr},
    {19, 0x0128, T::Short, nullptr},    {21, 0x0131, T::Ascii, nullptr},     {22, 0x0132, T::Ascii, nullptr},
    {23, 0x013B, T::Ascii, nullptr},    {24, 0x8298, T::Ascii, nullptr},     {35, 0x830E, T::Double, nullptr},
    {37, 0x8482, T::Double, nullptr},   {36, 0x85D8, T::Double, nullptr},    {45, 0x8769, T::Long, kExifTable},
    {38, 0x87AF, T::Short, nullptr},    {39, 0x87B0, T::Double, nullptr},    {40, 0x87B1, T::Ascii, nullptr},
    {46, 0x8825, T::Long, kGpsTable},   {-1, 0, 0, nullptr},
};

// Looked up inside the directory that tag 0x8769 points to, not in the first directory.
const ExifTagEntry kXmpSubTable[] = {
    {33, 0x02BC, T::Byte, nullptr},
    {-1, 0, 0, nullptr},
};

// Used for a second pass over the first directory. It reuses code 45 and tag 0x8769 from the main
// table but pairs them with another sub-table, so this pass picks up only the 0x02BC packet.
const ExifTagEntry kXmpTable[] = {
    {45, 0x8769, T::Long, kXmpSubTable},
    {-1, 0, 0, nullptr},
};

// Codes 31 and 32 are the offset and byte length of the thumbnail, which parseTiffMetadata turns
// into the bytes themselves.
const ExifTagEntry kThumbnailTable[] = {
    {10, 0x0103, T::Short, nullptr},
    {31, 0x0201, T::Long, nullptr},
    {32, 0x0202, T::Long, nullptr},
    {-1, 0, 0, nullptr},
};

// Applied to the whole chain of directories, so a code found in several of them keeps the value
// read last.
const ExifTagEntry kMpfTable[] = {
    {149, 0xB000, T::Undefined, nullptr}, {150, 0xB001, T::Long, nullptr},      {151, 0xB002, T::Undefined, nullptr},
    {152, 0xB101, T::Long, nullptr},      {157, 0xB205, T::SRational, nullptr}, {158, 0xB206, T::Rational, nullptr},
    {159, 0xB207, T::SRational, nullptr}, {160, 0xB208, T::SRational, nullptr}, {161, 0xB209, T::SRational, nullptr},
    {162, 0xB20A, T::SRational, nullptr}, {163, 0xB20B, T::SRational, nullptr}, {164, 0xB20C, T::SRational, nullptr},
    {165, 0xB20D, T::SRational, nullptr}, {-1, 0, 0, nullptr},
};

// Largest value read from a stream whose size cannot be told; real metadata values are far smaller.
constexpr uint64_t kUnboundedValueLimit = 64u << 20;

// ---- byte helpers ----

uint16_t load16(const uint8_t* p, bool bigEndian) {
    // The bytes are promoted to int before the shift, so nothing is lost: 01 02 gives 0x0102
    // big-endian and 0x0201 little-endian.
    return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

uint32_t load32(const uint8_t* p, bool bigEndian) {
    // The casts come before the shifts because a byte promoted to int and shifted by 24 could run
    // into the sign bit.
    return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                     : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Reverses complete elements in place and leaves a trailing partial one alone. Callers use it to
// bring big-endian data to little-endian order, which the later memcpy into native types relies
// on.
void swapElements(uint8_t* data, size_t bytes, size_t width) {
    if (width < 2)
        return;
    for (size_t i = 0; i + width <= bytes; i += width)
        std::reverse(data + i, data + i + width);
}

// A read-only, seekable stream buffer over caller-owned bytes.
class ByteViewBuf : public std::streambuf {
public:
    // The cast is there only because setg takes char pointers; no put area is set up, so the bytes
    // are not written. They are not copied either, so they must outlive the buffer.
    ByteViewBuf(const uint8_t* data, size_t length) {
        char* p = const_cast<char*>(reinterpret_cast<const char*>(data));
        setg(p, p, p + length);
    }

protected:
    // The base class refuses seeking, and IfdReader depends on it both to measure the stream and
    // to jump to offsets. A refused seek leaves the read position where it was.
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = gptr() - eback();
        else if (dir == std::ios_base::end)
            base = egptr() - eback();
        const off_type target = base + offset;
        // A target equal to the length is accepted, since seeking to the end is how the size is
        // measured.
        if (target < 0 || target > egptr() - eback())
            return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        // Absolute seeks go through seekoff so that both share one range check.
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

class ByteViewStream : public std::istream {
public:
    // The base class is constructed before buf_, so it starts with a null buffer. The rdbuf call
    // then attaches the finished member and also clears the error state that the null buffer
    // caused.
    ByteViewStream(const uint8_t* data, size_t length) : std::istream(nullptr), buf_(data, length) { rdbuf(&buf_); }

private:
    ByteViewBuf buf_;
};

bool readAt(std::istream& stream, int64_t position, void* out, size_t size) {
    // An earlier short read leaves eof and fail flags behind, and seekg does nothing on a failed
    // stream, so the flags go first.
    stream.clear();
    stream.seekg(position);
    if (!stream)
        return false;
    stream.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    // A short read counts as failure even though some bytes of the output may already have been
    // overwritten.
    return static_cast<size_t>(stream.gcount()) == size;
}

// ---- writing helpers ----

void put16(std::ostream& out, uint16_t v) {
    // Low byte first whatever the host order, to match the "II" header that writeTiffMetadata
    // emits.
    const char b[2] = {char(v & 0xFF), char(v >> 8)};
    out.write(b, 2);
}

void put32(std::ostream& out, uint32_t v) {
    const char b[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)};
    out.write(b, 4);
}

void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The little-endian bytes of an item converted to the table type, and its element count.
bool encodeValue(const Variant& value, uint32_t type, std::string& bytes, uint32_t& count) {
    // Outputs are reset first, so a refused value leaves no bytes and a zero count. The count is
    // in elements of the TIFF type, not in bytes.
    bytes.clear();
    count = 0;
    if (!value.isValid())
        return false;
    auto copyArray = [&](Variant::Type arrayType) {
        const Variant converted = Variant::convert(value, arrayType);
        // The count field of a directory entry has 32 bits. An empty array is refused as well,
        // which makes writeIfd leave the tag out.
        if (!converted.isValid() || converted.count() == 0 || converted.count() > 0xFFFFFFFFull)
            return false;
        bytes.assign(static_cast<const char*>(converted.data()), converted.byteSize());
        count = static_cast<uint32_t>(converted.count());
        return true;
    };
    switch (type) {
    case T::Byte:
    case T::Undefined:
        return copyArray(Variant::UInt8Array);
    case T::SByte:
        return copyArray(Variant::Int8Array);
    case T::Short:
        return copyArray(Variant::UInt16Array);
    case T::SShort:
        return copyArray(Variant::Int16Array);
    case T::Long:
    case T::Ifd:
        return copyArray(Variant::UInt32Array);
    case T::SLong:
        return copyArray(Variant::Int32Array);
    case T::Float:
        return copyArray(Variant::FloatArray);
    case T::Double:
        return copyArray(Variant::DoubleArray);
    case T::Ascii: {
        const std::string text = value.toString();
        // The terminator still has to fit in the 32-bit count, hence >= rather than >. "abc" gives
        // four bytes and a count of 4.
        if (text.size() >= 0xFFFFFFFFull)
            return false;
        // The terminator is part of the value.
        bytes = text;
        bytes.push_back('\0');
        count = static_cast<uint32_t>(bytes.size());
        return true;
    }
    case T::Rational:
    case T::SRational: {
        const Variant converted = Variant::convert(value, Variant::DoubleArray);
        // Each rational takes 8 bytes, and 0x1FFFFFFF * 8 = 0xFFFFFFF8 is the largest total that
        // still fits in 32 bits.
        if (!converted.isValid() || converted.count() == 0 || converted.count() > 0x1FFFFFFFull)
            return false;
        const double* v = static_cast<const double*>(converted.data());
        count = static_cast<uint32_t>(converted.count());
        bytes.resize(size_t(count) * 8);
        uint8_t* out = reinterpret_cast<uint8_t*>(bytes.data());
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t n = 0, d = 1;
            if (type == T::Rational) {
                encodeRational(v[i], n, d);
            } else {
                int32_t sn = 0, sd = 1;
                encodeSignedRational(v[i], sn, sd);
                // The cast to unsigned keeps the two's-complement bits, so -1 is stored as FF FF
                // FF FF and reads back as -1.
                n = static_cast<uint32_t>(sn);
                d = static_cast<uint32_t>(sd);
            }
            store32(out + 8 * i, n);
            store32(out + 8 * i + 4, d);
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// Bytes per element; 0 marks an unknown type, which readIfdValue takes as a reason to give no
// value.
size_t tiffTypeSize(uint32_t type) {
    switch (type) {
    case T::Byte:
    case T::Ascii:
    case T::SByte:
    case T::Undefined:
        return 1;
    case T::Short:
    case T::SShort:
        return 2;
    case T::Long:
    case T::SLong:
    case T::Float:
    case T::Ifd:
        return 4;
    case T::Rational:
    case T::SRational:
    case T::Double:
        return 8;
    default:
        return 0;
    }
}

const ExifTagEntry* exifMainTable() { return kMainTable; }
const ExifTagEntry* exifDirectoryTable() { return kExifTable; }
const ExifTagEntry* gpsDirectoryTable() { return kGpsTable; }
const ExifTagEntry* exifXmpTable() { return kXmpTable; }
const ExifTagEntry* exifThumbnailTable() { return kThumbnailTable; }
const ExifTagEntry* mpfTable() { return kMpfTable; }

// Accepts a null table and returns null when the code is absent. Since -1 ends the table, it can't
// be looked up.
const ExifTagEntry* findTagEntry(const ExifTagEntry* table, int code) {
    for (const ExifTagEntry* e = table; e && e->code != -1; ++e)
        if (e->code == code)
            return e;
    return nullptr;
}

// ---- reading ----

IfdReader::IfdReader(std::istream& stream, int64_t base, bool bigEndian)
    : stream_(stream), base_(base), bigEndian_(bigEndian) {
    // Finds the stream's end by seeking there, then puts the caller's position back. If the end
    // can't be told, end_ becomes the largest int64_t, which readIfdValue recognises as "size
    // unknown". The flags are cleared again because a failed seek would block the reads that
    // follow.
    stream_.clear();
    const std::streampos here = stream_.tellg();
    stream_.seekg(0, std::ios_base::end);
    const std::streampos end = stream_.tellg();
    end_ = end < 0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(end);
    stream_.clear();
    if (here >= 0)
        stream_.seekg(here);
}

// Loads the directory at the given offset from base. Entries are dropped first, so after a failure
// the reader holds none rather than those of an earlier directory.
bool IfdReader::read(uint64_t offset) {
    entries_.clear();
    // Checked by subtraction because adding first could overflow the signed position.
    if (base_ < 0 || offset > uint64_t(std::numeric_limits<int64_t>::max() - base_))
        return false;
    const int64_t start = base_ + static_cast<int64_t>(offset);
    uint8_t countBytes[2];
    if (!readAt(stream_, start, countBytes, 2))
        return false;
    const uint16_t count = load16(countBytes, bigEndian_);
    const uint64_t size = uint64_t(count) * 12;
    // The declared size is compared with what the stream holds before the buffer is allocated. The
    // first test keeps the subtraction in the second from going negative and wrapping to a huge
    // unsigned number.
    if (start + 2 > end_ || size > uint64_t(end_ - start - 2))
        return false;
    std::vector<uint8_t> raw(size);
    if (size > 0 && !readAt(stream_, start + 2, raw.data(), size))
        return false;
    entries_.resize(count);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* p = raw.data() + 12 * size_t(i);
        Entry& e = entries_[i];
        e.tag = load16(p, bigEndian_);
        e.type = load16(p + 2, bigEndian_);
        e.count = load32(p + 4, bigEndian_);
        // The last four bytes are kept twice: raw in word for values stored inline, and decoded in
        // offset for values stored elsewhere. A big-endian Short 6 is 00 06 00 00, which as an
        // offset would read 0x00060000, so inline values must come from word.
        std::memcpy(e.word, p + 8, 4);
        e.offset = load32(p + 8, bigEndian_);
    }
    // This is the position of the link to the next directory, relative to base, not the link
    // itself. With three entries at offset 8 it is 8 + 2 + 36 = 46.
    next_ = offset + 2 + size;
    return true;
}

// Decodes one entry into a Variant of the matching element type. An invalid Variant stands for any
// failure: bad index, unknown type, zero count, a directory pointer, or data that can't be read.
Variant readIfdValue(IfdReader& reader, size_t index) {
    if (index >= reader.entries().size())
        return Variant();
    const IfdReader::Entry& e = reader.entries()[index];
    const size_t width = tiffTypeSize(e.type);
    // Widened to 64 bits first, as a 32-bit count times 8 would overflow a 32-bit product.
    const uint64_t size = uint64_t(e.count) * width;
    if (width == 0 || size == 0 || e.type == T::Ifd)
        return Variant();

    std::vector<uint8_t> bytes;
    // Values of up to four bytes sit in the entry itself, so two Shorts are inline while three are
    // stored at the offset.
    if (size <= 4) {
        bytes.assign(e.word, e.word + size);
    } else {
        // Refuse a declared size that the data cannot hold before reserving anything for it.
        const int64_t at = reader.base() + int64_t(e.offset);
        const int64_t end = reader.streamEnd();
        if (at < 0 || at > end || size > uint64_t(end - at))
            return Variant();
        // With an unknown stream size the check above passes almost anything, so a fixed cap
        // limits the allocation instead.
        if (end == std::numeric_limits<int64_t>::max() && size > kUnboundedValueLimit)
            return Variant();
        bytes.resize(size);
        if (!readAt(reader.stream(), at, bytes.data(), size))
            return Variant();
    }

    if (reader.bigEndian()) {
        // A rational is two 32-bit numbers, swapped one by one. Reversing all eight bytes would
        // exchange numerator and denominator.
        const size_t swapWidth = (e.type == T::Rational || e.type == T::SRational) ? 4 : width;
        swapElements(bytes.data(), bytes.size(), swapWidth);
    }

    const uint32_t n = e.count;
    switch (e.type) {
    case T::Byte:
    case T::Undefined:
        return Variant(reinterpret_cast<const unsigned char*>(bytes.data()), n);
    case T::SByte:
        return Variant(reinterpret_cast<const signed char*>(bytes.data()), n);
    case T::Short: {
        // Copied with memcpy rather than read through a cast pointer, since the byte buffer holds
        // no objects of the wider type. The same goes for the cases below.
        std::vector<unsigned short> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::SShort: {
        std::vector<short> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::Long: {
        std::vector<unsigned int> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::SLong: {
        std::vector<int> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::Float: {
        std::vector<float> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::Double: {
        std::vector<double> v(n);
        std::memcpy(v.data(), bytes.data(), size);
        return Variant(v);
    }
    case T::Rational:
    case T::SRational: {
        std::vector<double> v(n);
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t a, b;
            std::memcpy(&a, bytes.data() + 8 * size_t(i), 4);
            std::memcpy(&b, bytes.data() + 8 * size_t(i) + 4, 4);
            double num, den;
            if (e.type == T::Rational) {
                num = a;
                den = b;
            } else {
                num = static_cast<int32_t>(a);
                den = static_cast<int32_t>(b);
            }
            // A zero numerator gives 0 whatever the denominator, so 0/0 reads as 0. A nonzero
            // number over 0 discards the whole value, not just that element.
            if (num == 0) {
                v[i] = 0;
            } else if (den == 0) {
                return Variant();
            } else {
                v[i] = num / den;
            }
        }
        return Variant(v);
    }
    case T::Ascii: {
        // The high bit of each character is dropped, so 0xE9 reads as 0x69. One trailing
        // terminator is then removed, after the masking.
        std::string text(bytes.begin(), bytes.end());
        for (char& c : text)
            c = static_cast<char>(static_cast<unsigned char>(c) & 0x7F);
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        return Variant(text);
    }
    default:
        return Variant();
    }
}

// Stores the known entries of one directory in tags and descends into sub-directories. It fails
// only when this directory can't be read: entries that don't decode are skipped, and the results
// of nested directories are ignored. A repeated tag overwrites the earlier value.
bool parseIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, const ExifTagEntry* table,
              ImageTagMap& tags) {
    IfdReader reader(stream, base, bigEndian);
    if (!reader.read(offset))
        return false;
    const auto& entries = reader.entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        const IfdReader::Entry& e = entries[i];
        const ExifTagEntry* known = nullptr;
        for (const ExifTagEntry* t = table; t->code != -1; ++t) {
            if (t->tag == e.tag) {
                known = t;
                break;
            }
        }
        if (!known)
            continue;
        if (known->subTable) {
            // A pointer back into this directory would only read the same entries with another table,
            // whose own sub-tables have none: the recursion ends with the tables.
            parseIfd(stream, base, e.offset, bigEndian, known->subTable, tags);
        } else if (known->code == ImageTag::MakerNote) {
            // The raw note is not stored, only what can be decoded from it. That step takes the
            // camera model from tags, so the model has to come earlier in file order than the
            // entry leading here.
            parseSonyMakerNote(stream, base, e.offset, bigEndian, tags);
        } else {
            Variant value = readIfdValue(reader, i);
            if (value.isValid())
                tags[known->code] = std::move(value);
        }
    }
    // Skipped entries may have left the stream in a failed state, which the caller shouldn't
    // inherit.
    stream.clear();
    return true;
}

// Checks the TIFF header, then follows the chain of directories. An index of 0 or more parses just
// that directory, a negative one parses them all. A chain that ends before the index is reached
// still returns true, so success does not mean the directory existed.
bool walkIfds(const uint8_t* data, size_t length, const ExifTagEntry* table, ImageTagMap& tags, int index) {
    if (!data || length < 8)
        return false;
    bool bigEndian;
    if (data[0] == 'I' && data[1] == 'I' && load16(data + 2, false) == 42)
        bigEndian = false;
    else if (data[0] == 'M' && data[1] == 'M' && load16(data + 2, true) == 42)
        bigEndian = true;
    else
        return false;

    ByteViewStream stream(data, length);
    uint64_t offset = load32(data + 4, bigEndian);
    std::set<uint64_t> visited;
    for (int i = 0; offset != 0; ++i) {
        // A chain that comes back to a directory already seen would never end.
        if (!visited.insert(offset).second)
            break;
        if (i == index || index < 0) {
            // A directory that can't be read fails the walk, but tags stored from earlier ones
            // remain.
            if (!parseIfd(stream, 0, offset, bigEndian, table, tags))
                return false;
            if (i == index)
                break;
        }
        // The offset comes from 32 bits but is held in 64, so these sums can't wrap.
        if (length < offset + 2)
            break;
        const uint16_t n = load16(data + offset, bigEndian);
        // The 6 covers the two-byte count and the four-byte link behind the entries. A file cut
        // off before the link ends the chain quietly, keeping what was parsed.
        if (length < offset + 6 + 12 * uint64_t(n))
            break;
        offset = load32(data + offset + 2 + 12 * uint64_t(n), bigEndian);
    }
    return true;
}

// Makes separate passes over the same bytes: the main table, then the XMP table, both on directory
// 0, then the thumbnail table on directory 1.
bool parseTiffMetadata(const uint8_t* data, size_t length, ImageTagMap& tags) {
    if (!data || length <= 7)
        return false;
    if (!walkIfds(data, length, kMainTable, tags, 0))
        return false;
    const bool result = walkIfds(data, length, kXmpTable, tags, 0);
    if (result) {
        // A map of its own keeps the thumbnail's offset and length out of the caller's tags. The
        // walk's result is ignored because a missing thumbnail is no error.
        ImageTagMap thumbnail;
        walkIfds(data, length, kThumbnailTable, thumbnail, 1);
        const uint64_t offset = thumbnail.count(31) ? thumbnail[31].toUInt32() : 0;
        const uint64_t size = thumbnail.count(32) ? thumbnail[32].toUInt32() : 0;
        // Both numbers are 32-bit values widened to 64, so the sum can't wrap and the range stays
        // inside the data.
        if (offset != 0 && size != 0 && offset + size <= length)
            tags[ImageTag::Thumbnail] = bytesTag(data + offset, size);
    }
    return result;
}

// Offsets inside the block count from the TIFF header, so the six-byte prefix is cut off before
// parsing.
bool parseExifBlock(const uint8_t* data, size_t length, ImageTagMap& tags) {
    if (!data || length <= 5 || std::memcmp(data, "Exif\0\0", 6) != 0)
        return false;
    return parseTiffMetadata(data + 6, length - 6, tags);
}

// Two lower-case digits per byte, high half first, with leading zeros kept: 0x0A becomes "0a".
std::string hexString(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

// Decodes a serial number from the maker note at the offset. The result says whether the note's
// header and directory were readable, not whether a serial number was found. The stream is cleared
// on each way out because parseIfd goes on reading from it.
bool parseSonyMakerNote(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags) {
    uint8_t header[12];
    if (base < 0 || offset > uint64_t(std::numeric_limits<int64_t>::max() - base) ||
        !readAt(stream, base + int64_t(offset), header, 12) ||
        std::memcmp(header, "SONY DSC \0\0\0", 12) != 0) {
        stream.clear();
        return false;
    }
    IfdReader reader(stream, base, bigEndian);
    // The directory starts right behind the 12-byte header, but the offsets in it still count from
    // base, not from the note.
    if (!reader.read(offset + 12)) {
        stream.clear();
        return false;
    }
    const std::string model = tags.count(ImageTag::Model) ? tags[ImageTag::Model].toString() : std::string();
    static const char* const kSixByteModels[] = {
        "ILCE-6100", "ILCE-6300", "ILCE-6400",  "ILCE-6500",  "ILCE-6600", "ILCE-7C",  "ILCE-7M2", "ILCE-7RM2",
        "ILCE-7RM3", "ILCE-7RM3A", "ILCE-7RM4", "ILCE-7RM4A", "ILCE-7SM2", "ILCE-9",   "ILCE-9M2",
    };
    // The maker's cipher maps v to v^3 mod 249; reading inverts it.
    static const std::array<uint8_t, 256> kDecipher = [] {
        std::array<uint8_t, 256> table{};
        // Starts from identity so that bytes 249 to 255, which the cube never produces, pass
        // through unchanged.
        for (int b = 0; b < 256; ++b)
            table[b] = static_cast<uint8_t>(b);
        // Cubing modulo 249 is one-to-one, so every slot below 249 is filled exactly once. For v =
        // 7 the cube is 343, and 343 mod 249 = 94, so byte 94 deciphers to 7.
        for (int v = 0; v < 249; ++v)
            table[(v * v * v) % 249] = static_cast<uint8_t>(v);
        return table;
    }();

    for (size_t i = 0; i < reader.entries().size(); ++i) {
        if (reader.entries()[i].tag != 0x9050)
            continue;
        const std::string raw = tagBytes(Variant::convert(readIfdValue(reader, i), Variant::UInt8Array));
        // The furthest byte read below is 136 + 5 = 141, so at least 142 bytes are needed.
        if (raw.size() <= 141)
            continue;
        std::vector<uint8_t> plain(raw.begin(), raw.end());
        for (uint8_t& b : plain)
            b = kDecipher[b];
        std::string serial;
        // The position and length of the number depend on the model, which must match exactly. For
        // other models the text stays empty and nothing is stored.
        if (std::find(std::begin(kSixByteModels), std::end(kSixByteModels), model) != std::end(kSixByteModels))
            serial = hexString(plain.data() + 136, 6);
        else if (model == "ILCE-7R")
            serial = hexString(plain.data() + 124, 4);
        // A number made up of zeros counts as absent.
        if (!serial.empty() && serial.find_first_not_of('0') != std::string::npos)
            tags[ImageTag::SonyInternalSerialNumber] = Variant(serial);
    }
    stream.clear();
    return true;
}

bool parseMpfTiff(const uint8_t* data, size_t length, ImageTagMap& tags) {
    if (!data || length < 8)
        return false;
    // Index -1 merges the directories of the whole chain into one map.
    return walkIfds(data, length, kMpfTable, tags, -1);
}

// As with Exif, offsets count from behind the signature, so its four bytes are cut off first.
bool parseMpf(const uint8_t* data, size_t length, ImageTagMap& tags) {
    if (!data || length <= 3 || std::memcmp(data, "MPF\0", 4) != 0)
        return false;
    return parseMpfTiff(data + 4, length - 4, tags);
}

// For callers that already know where the directory lies: no TIFF header is checked, so the byte
// order must be passed in.
bool readExifIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags) {
    return parseIfd(stream, base, offset, bigEndian, kExifTable, tags);
}

bool readGpsIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags) {
    return parseIfd(stream, base, offset, bigEndian, kGpsTable, tags);
}

// ---- writing ----

void encodeRational(double x, uint32_t& numerator, uint32_t& denominator) {
    constexpr double kMax = 4294967295.0;
    // Written as a negated comparison so that NaN also lands here, along with zero and negative
    // numbers; all become 0/1.
    if (!(x > 0)) {
        numerator = 0;
        denominator = 1;
    } else if (x < kMax + 1 && x == std::trunc(x)) {
        // Whole numbers up to 4294967295 are stored exactly over 1.
        numerator = static_cast<uint32_t>(x);
        denominator = 1;
    } else if (x < 1) {
        // The largest denominator gives the finest steps. 0.5 becomes 2147483647/4294967295,
        // truncated from 2147483647.5.
        numerator = static_cast<uint32_t>(x * kMax);
        denominator = 4294967295u;
    } else {
        // Here the numerator is fixed at its maximum and the denominator carries the value: 2.5
        // gives 4294967295/1717986918.
        numerator = 4294967295u;
        // Values beyond the numerator's range end at the smallest denominator that still means a fraction.
        const double d = std::trunc(kMax / x);
        denominator = d < 1 ? 1u : static_cast<uint32_t>(d);
    }
}

// Same scheme as the unsigned version with the limits of int32_t. The sign is carried by the
// numerator and the denominator stays positive. NaN becomes 0/1.
void encodeSignedRational(double x, int32_t& numerator, int32_t& denominator) {
    constexpr double kMax = 2147483647.0;
    denominator = 1;
    if (std::isnan(x)) {
        numerator = 0;
    } else if (x == std::trunc(x) && std::fabs(x) <= kMax) {
        numerator = static_cast<int32_t>(x);
    } else if (x > 0 && x < 1) {
        numerator = static_cast<int32_t>(x * kMax);
        denominator = 2147483647;
    } else if (x >= 1) {
        // Values too large for the numerator end at 2147483647/1, because the denominator is not
        // allowed to fall to 0.
        numerator = 2147483647;
        const double d = std::trunc(kMax / x);
        denominator = d < 1 ? 1 : static_cast<int32_t>(d);
    } else if (x < 0 && x > -1) {
        numerator = static_cast<int32_t>(x * kMax);
        denominator = 2147483647;
    } else {
        // Stops at -2147483647 so that the range mirrors the positive side. For -2.5 the
        // denominator is 858993458, truncated from 858993458.8.
        numerator = -2147483647;
        const double d = std::trunc(-kMax / x);
        denominator = d < 1 ? 1 : static_cast<int32_t>(d);
    }
}

// Looks only at the table's own rows, not inside sub-tables. A null table contains nothing.
bool containsAnyTag(const ImageTagMap& tags, const ExifTagEntry* table) {
    for (const ExifTagEntry* e = table; e && e->code != -1; ++e)
        if (tags.count(e->code))
            return true;
    return false;
}

// Writes the directory first with zeros where offsets belong, then appends long values and
// sub-directories at the stream's end and goes back to fill in their offsets. The stream must
// therefore be seekable, and the offsets are relative to base. Tags without a row in the table are
// not written.
bool writeIfd(std::ostream& out, int64_t base, bool bigEndian, const ExifTagEntry* table, const ImageTagMap& tags) {
    if (bigEndian)
        return false;
    struct Pending {
        const ExifTagEntry* entry;
        std::string bytes;
        uint32_t count;
    };
    std::vector<Pending> items;
    for (const ExifTagEntry* e = table; e->code != -1; ++e) {
        auto it = tags.find(e->code);
        if (it == tags.end())
            continue;
        Pending p{e, {}, 0};
        if (e->subTable) {
            // A directory pointer is written only with a directory to point at.
            if (!containsAnyTag(tags, e->subTable))
                continue;
            // A pointer is a single Long whose value is patched once the sub-directory's position
            // is known.
            p.count = 1;
        } else if (!encodeValue(it->second, e->type, p.bytes, p.count)) {
            // A value that can't be converted to the table's type is left out instead of failing
            // the whole write.
            continue;
        }
        items.push_back(std::move(p));
    }
    // With nothing to write, not even an empty directory is emitted, and that counts as success.
    if (items.empty())
        return true;
    // The directory's entry count is a 16-bit field.
    if (items.size() > 0xFFFF)
        return false;

    const int64_t directory = static_cast<int64_t>(out.tellp());
    if (directory < 0)
        return false;
    put16(out, static_cast<uint16_t>(items.size()));
    std::vector<size_t> outOfLine;
    std::vector<size_t> subDirectories;
    for (size_t i = 0; i < items.size(); ++i) {
        const Pending& p = items[i];
        put16(out, p.entry->tag);
        put16(out, static_cast<uint16_t>(p.entry->subTable ? T::Long : p.entry->type));
        put32(out, p.count);
        // Short values are left-aligned and padded with zeros, so a Short 6 becomes 06 00 00 00.
        // For the others the zeros hold the place of an offset.
        char word[4] = {0, 0, 0, 0};
        if (p.entry->subTable)
            subDirectories.push_back(i);
        else if (p.bytes.size() <= 4)
            std::memcpy(word, p.bytes.data(), p.bytes.size());
        else
            outOfLine.push_back(i);
        out.write(word, 4);
    }
    // A zero link ends the chain, as directories written here have no successor.
    put32(out, 0);

    // Skips the two-byte count, the entries before i, and the tag, type and count of entry i. For
    // a directory at 8, entry 1 has its value word at 8 + 2 + 12 + 8 = 30.
    auto valueWordPosition = [&](size_t i) { return directory + 2 + 12 * int64_t(i) + 8; };
    for (size_t i : outOfLine) {
        // The previous round left the position inside the directory, so each value has to seek to
        // the end again before it is appended.
        out.seekp(0, std::ios_base::end);
        const int64_t at = static_cast<int64_t>(out.tellp());
        out.write(items[i].bytes.data(), static_cast<std::streamsize>(items[i].bytes.size()));
        out.seekp(valueWordPosition(i));
        put32(out, static_cast<uint32_t>(at - base));
    }
    for (size_t i : subDirectories) {
        out.seekp(0, std::ios_base::end);
        const int64_t at = static_cast<int64_t>(out.tellp());
        // The nested call writes its directory together with its long values, so the next
        // sub-directory starts behind all of them.
        if (!writeIfd(out, base, false, items[i].entry->subTable, tags))
            return false;
        out.seekp(valueWordPosition(i));
        put32(out, static_cast<uint32_t>(at - base));
        out.seekp(0, std::ios_base::end);
    }
    // Leaves the position behind everything written, so the caller can go on appending.
    out.seekp(0, std::ios_base::end);
    return static_cast<bool>(out);
}

// Writes an 8-byte little-endian header followed by the main directory. The current position
// becomes the base, so the block can follow other bytes in the same stream.
bool writeTiffMetadata(std::ostream& out, const ImageTagMap& tags) {
    const int64_t base = static_cast<int64_t>(out.tellp());
    if (base < 0)
        return false;
    out.write("II", 2);
    put16(out, 42);
    // The first directory follows the header directly, at offset 8.
    put32(out, 8);
    if (!out)
        return false;
    // Pointer tags in the input say nothing about the new layout, so they are removed and put back
    // only when their directory has something to hold. The 0 is just a marker that makes writeIfd
    // visit the row; the real offset is filled in there.
    ImageTagMap copy = tags;
    copy.erase(ImageTag::ExifIfd);
    copy.erase(ImageTag::GpsIfd);
    if (containsAnyTag(copy, kExifTable))
        copy[ImageTag::ExifIfd] = Variant::fromInt(0);
    if (containsAnyTag(copy, kGpsTable))
        copy[ImageTag::GpsIfd] = Variant::fromInt(0);
    return writeIfd(out, base, false, kMainTable, copy);
}

// Tells whether the first directory has entries, since writeTiffMetadata can succeed with a bare
// header when no tag is writable. Only the first byte is examined for the byte order; the rest of
// the header is not checked.
bool tiffMetadataHasEntries(const std::string& tiff) {
    if (tiff.size() < 8) return false;
    const bool big = tiff[0] == 'M';
    // Goes through unsigned char because a plain char above 0x7F may be negative and would extend
    // its sign into the upper bits.
    const auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(tiff[i])); };
    const auto u16 = [&](size_t i) { return big ? (byteAt(i) << 8) | byteAt(i + 1) : byteAt(i) | (byteAt(i + 1) << 8); };
    // The 32-bit offset is put together from two halves, and the byte order decides which one is
    // high. Little-endian 08 00 00 00 has the low half 8 first.
    const uint64_t offset = big ? (uint64_t(u16(4)) << 16) | u16(6) : (uint64_t(u16(6)) << 16) | u16(4);
    // A bare header is 8 bytes long and points at 8, so 10 <= 8 fails and the answer is false
    // before any count is read.
    return offset + 2 <= tiff.size() && u16(static_cast<size_t>(offset)) > 0;
}

// Counterpart of parseExifBlock. The prefix is written first, so the base taken afterwards lies
// behind it and the offsets don't include it.
bool writeExifBlock(std::ostream& out, const ImageTagMap& tags) {
    out.write("Exif\0\0", 6);
    if (!out)
        return false;
    return writeTiffMetadata(out, tags);
}
