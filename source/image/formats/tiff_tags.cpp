/*
 * Moves metadata between libtiff directories and a map of Variants, guided by three tables that
 * pair map keys with TIFF tags. Reading asks the library how it stores a field and converts from
 * that form; writing converts back to it, because TIFFSetField's variadic arguments must match it.
 * Values in a directory already on disk are changed by rewriteTiffTags, which patches raw bytes
 * through the handle's own procedures. writeExifAndGpsDirectories uses both ways: it first writes
 * link entries holding 0, then patches in the real offsets.
 */
#include "image/formats/tiff_tags.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "image/formats/exif_block.h"
#include "image/formats/tiff_stream.h"

// Each row holds the map key, the TIFF tag and the TIFF type. The type must equal the library's
// own type for the field, or readTiffTags skips the row; tags 340 and 341 are exempt. A new row
// needs the array size raised as well.
const TiffTagRow tiffMainTags[28] = {
    {11, 269, 2},    {12, 270, 2},    {13, 271, 2},    {14, 272, 2},    {15, 274, 3},    {16, 282, 5},
    {17, 283, 5},    {18, 285, 2},    {19, 296, 3},    {20, 297, 3},    {21, 305, 2},    {22, 306, 2},
    {23, 315, 2},    {25, 316, 2},    {29, 340, 12},   {30, 341, 12},   {33, 700, 1},    {24, 33432, 2},
    {35, 33550, 12}, {36, 34264, 12}, {37, 33922, 12}, {38, 34735, 3},  {39, 34736, 12}, {40, 34737, 2},
    {41, 42112, 2},  {42, 42113, 2},  {43, 50714, 5},  {44, 50844, 12},
};

// Type 0 is no real TIFF data type, so readTiffTags passes over such rows, while writeTiffTags
// goes by the library's type and can still write them.
const TiffTagRow tiffExifTags[68] = {
    {47, 33434, 5},  {48, 33437, 5},  {49, 34850, 3},  {50, 34852, 2},  {51, 34855, 3},  {52, 34856, 0},
    {53, 34864, 3},  {54, 34865, 4},  {55, 34866, 4},  {56, 34867, 4},  {57, 34868, 4},  {58, 34869, 4},
    {59, 36864, 0},  {60, 36867, 2},  {61, 36868, 2},  {62, 37121, 7},  {63, 37122, 5},  {64, 37377, 10},
    {65, 37378, 5},  {66, 37379, 10}, {67, 37380, 10}, {68, 37381, 5},  {69, 37382, 5},  {70, 37383, 3},
    {71, 37384, 3},  {72, 37385, 3},  {73, 37386, 5},  {74, 37396, 0},  {75, 37500, 0},  {76, 37510, 0},
    {77, 37520, 2},  {78, 37521, 2},  {79, 37522, 2},  {80, 40960, 0},  {81, 40961, 3},  {82, 40962, 4},
    {83, 40963, 4},  {84, 40964, 0},  {85, 41483, 5},  {86, 41484, 0},  {87, 41486, 5},  {88, 41487, 5},
    {89, 41488, 3},  {90, 41492, 3},  {91, 41493, 5},  {92, 41495, 3},  {93, 41728, 0},  {94, 41729, 0},
    {95, 41730, 0},  {96, 41985, 3},  {97, 41986, 3},  {98, 41987, 3},  {99, 41988, 5},  {100, 41989, 3},
    {101, 41990, 3}, {102, 41991, 3}, {103, 41992, 3}, {104, 41993, 3}, {105, 41994, 3}, {106, 41995, 0},
    {107, 41996, 3}, {108, 42016, 2}, {109, 42032, 2}, {110, 42033, 2}, {111, 42034, 5}, {112, 42035, 2},
    {113, 42036, 2}, {114, 42037, 2},
};

// These small tag numbers have their meaning inside a GPS directory only, so the table may be used
// only while one is current.
const TiffTagRow tiffGpsTags[34] = {
    {115, 0, 1},      {116, 1, 2},      {117, 2, 5},   {118, 3, 2},   {119, 4, 5},   {120, 5, 1},  {121, 6, 5},
    {122, 7, 5},      {123, 8, 2},      {124, 9, 2},   {125, 10, 2},  {126, 11, 5},  {127, 12, 2}, {128, 13, 5},
    {129, 14, 2},     {130, 15, 5},     {131, 16, 2},  {132, 17, 5},  {133, 18, 2},  {134, 19, 2}, {135, 20, 5},
    {136, 21, 2},     {137, 22, 5},     {138, 23, 2},  {139, 24, 5},  {140, 25, 2},  {141, 26, 5}, {142, 27, 7},
    {143, 28, 7},     {144, 29, 2},     {145, 30, 3},  {146, 31, 5},  {147, 53248, 10}, {148, 53249, 10},
};

namespace {

constexpr size_t kMainCount = sizeof tiffMainTags / sizeof tiffMainTags[0];
constexpr size_t kExifCount = sizeof tiffExifTags / sizeof tiffExifTags[0];
constexpr size_t kGpsCount = sizeof tiffGpsTags / sizeof tiffGpsTags[0];

bool isRational(int type) { return type == TIFF_RATIONAL || type == TIFF_SRATIONAL; }

// The Variant kind a value of a TIFF type travels as.
Variant::Type kindOf(int type, bool doubleRationals) {
    switch (type) {
    case TIFF_BYTE:
    case TIFF_UNDEFINED:
        return Variant::UInt8Array;
    case TIFF_ASCII:
        return Variant::String;
    case TIFF_SHORT:
        return Variant::UInt16Array;
    case TIFF_LONG:
    case TIFF_IFD:
        return Variant::UInt32Array;
    case TIFF_SBYTE:
        return Variant::Int8Array;
    case TIFF_SSHORT:
        return Variant::Int16Array;
    case TIFF_SLONG:
        return Variant::Int32Array;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
        return doubleRationals ? Variant::DoubleArray : Variant::FloatArray;
    case TIFF_FLOAT:
        return Variant::FloatArray;
    case TIFF_DOUBLE:
        return Variant::DoubleArray;
    case TIFF_LONG8:
    case TIFF_IFD8:
        return Variant::UInt64Array;
    case TIFF_SLONG8:
        return Variant::Int64Array;
    default:
        return Variant::Invalid;
    }
}

// The array kind that the library keeps a field's values in (rationals as float or double).
Variant::Type storageKind(int type, int storageSize) {
    // The size in memory decides, not the type in the file: a rational takes 8 bytes in the file
    // but may be kept as a 4-byte float.
    if (isRational(type) || type == TIFF_FLOAT || type == TIFF_DOUBLE)
        return storageSize == 8 ? Variant::DoubleArray : Variant::FloatArray;
    return kindOf(type, false);
}

// Copies a value out of the library's memory and converts it to the kind readers expect. `data`
// must hold `count` elements of the storage kind, as the number of bytes copied follows from that
// kind. Missing data or a count of 0 gives the default Variant.
Variant fromStorage(int type, int storageSize, const void* data, uint64_t count, bool doubleRationals) {
    if (!data || count == 0)
        return Variant();
    if (type == TIFF_ASCII) {
        // TIFF ASCII is a 7-bit code, so the top bit is dropped: the byte 0xE9 reads as 0x69, the
        // letter i.
        std::string text(static_cast<const char*>(data), count);
        for (char& c : text)
            c = static_cast<char>(static_cast<unsigned char>(c) & 0x7F);
        return Variant(text);
    }
    const Variant::Type stored = storageKind(type, storageSize);
    if (stored == Variant::Invalid)
        return Variant();
    Variant raw(stored, count);
    std::memcpy(raw.data(), data, raw.byteSize());
    return Variant::convert(raw, kindOf(type, doubleRationals));
}

}  // namespace

// TIFFGetField is variadic and writes through whatever pointers it gets, so the three branches
// must follow the way the field is registered: a count and a pointer, a pointer alone for strings
// and fixed arrays, or a single value stored straight into the buffer.
Variant readTiffFieldValue(TIFF* tiff, uint32_t tag, bool doubleRationals) {
    const TIFFField* field = TIFFFindField(tiff, tag, TIFF_ANY);
    if (!field)
        return Variant();
    const int fieldType = TIFFFieldDataType(field);
    const int size = TIFFFieldSetGetSize(field);
    if (TIFFFieldPassCount(field)) {
        void* data = nullptr;
        uint64_t n = 0;
        const int countSize = TIFFFieldSetGetCountSize(field);
        // The count variable must be as wide as what the library writes, 32 or 16 bits. Too narrow
        // a variable would let it overwrite neighbouring memory.
        if (countSize == 4 || (countSize <= 0 && TIFFFieldWriteCount(field) == TIFF_VARIABLE2)) {
            uint32_t c = 0;
            if (TIFFGetField(tiff, tag, &c, &data) == 1)
                n = c;
        } else {
            uint16_t c = 0;
            if (TIFFGetField(tiff, tag, &c, &data) == 1)
                n = c;
        }
        if (!data || n == 0)
            return Variant();
        // The count may or may not include a terminating zero; strnlen stops at the zero or at the
        // count, whichever comes first.
        if (fieldType == TIFF_ASCII)
            n = strnlen(static_cast<const char*>(data), n);
        return fromStorage(fieldType, size, data, n, doubleRationals);
    }
    if (TIFFFieldReadCount(field) != 1 || fieldType == TIFF_ASCII) {
        void* data = nullptr;
        if (TIFFGetField(tiff, tag, &data) != 1 || !data)
            return Variant();
        // A negative read count stands for a variable length that this call does not report. It
        // becomes 0 and so yields no value.
        const uint64_t n = fieldType == TIFF_ASCII ? std::strlen(static_cast<const char*>(data))
                                                   : static_cast<uint64_t>(std::max(0, TIFFFieldReadCount(field)));
        return fromStorage(fieldType, size, data, n, doubleRationals);
    }
    // Eight aligned bytes hold the widest single value, a double or a 64-bit integer.
    alignas(8) unsigned char buffer[8] = {};
    if (TIFFGetField(tiff, tag, buffer) != 1)
        return Variant();
    return fromStorage(fieldType, size, buffer, 1, doubleRationals);
}

// Reads the rows' tags from the current directory. Only valid values are stored, so tags the
// directory lacks leave earlier entries of `out` as they were.
void readTiffTags(TIFF* tiff, const TiffTagRow* rows, size_t count, ImageTagMap& out, bool doubleRationals) {
    for (size_t i = 0; i < count; ++i) {
        const TiffTagRow& row = rows[i];
        const TIFFField* field = TIFFFindField(tiff, static_cast<uint32_t>(row.tag), TIFF_ANY);
        if (!field)
            continue;
        const int fieldType = TIFFFieldDataType(field);
        Variant value;
        // The library hands these two over as a double whatever type the file has, so they go
        // round the type check and the general reader.
        if (row.tag == 340 || row.tag == 341) {
            double v = 0;
            if (TIFFGetField(tiff, static_cast<uint32_t>(row.tag), &v) == 1)
                value = fromStorage(row.type, 8, &v, 1, doubleRationals);
        } else if (fieldType != row.type) {
            continue;
        } else if (row.tag == 297) {
            // The library returns this tag, the page number, as two separate 16-bit values and not
            // as an array.
            uint16_t pages[2] = {0, 0};
            if (TIFFGetField(tiff, 297, &pages[0], &pages[1]) == 1)
                value = Variant(pages, 2);
        } else {
            value = readTiffFieldValue(tiff, uint32_t(row.tag), doubleRationals);
        }
        if (value.isValid())
            out[row.code] = value;
    }
}

// Sets the map's values on the current directory, in the form in which the library stores each
// field. Rows without a map entry or unknown to the library are skipped, and so are values that do
// not convert or whose count does not suit the field; the caller is not told.
void writeTiffTags(TIFF* tiff, const TiffTagRow* rows, size_t count, const ImageTagMap& tags, bool doubleRationals) {
    (void)doubleRationals;  // the library's own storage size decides how rationals are handed over
    for (size_t i = 0; i < count; ++i) {
        const TiffTagRow& row = rows[i];
        auto it = tags.find(row.code);
        if (it == tags.end())
            continue;
        const TIFFField* field = TIFFFindField(tiff, static_cast<uint32_t>(row.tag), TIFF_ANY);
        if (!field)
            continue;
        // As in readTiffTags, these two travel as a double, so type and size come from the row and
        // not from the field.
        const bool untyped = row.tag == 340 || row.tag == 341;
        const int type = untyped ? row.type : TIFFFieldDataType(field);
        const int size = untyped ? 8 : TIFFFieldSetGetSize(field);
        const uint32_t tag = static_cast<uint32_t>(row.tag);

        if (type == TIFF_ASCII) {
            const std::string text = it->second.toString();
            if (TIFFFieldPassCount(field)) {
                // The count includes the terminating zero. Its argument type must be the one the
                // library fetches: 32 bits here, otherwise an int, which is what a 16-bit count is
                // promoted to.
                const int countSize = TIFFFieldSetGetCountSize(field);
                if (countSize == 4)
                    TIFFSetField(tiff, tag, static_cast<uint32_t>(text.size() + 1), text.c_str());
                else
                    TIFFSetField(tiff, tag, static_cast<int>(text.size() + 1), text.c_str());
            } else {
                TIFFSetField(tiff, tag, text.c_str());
            }
            continue;
        }
        const Variant::Type stored = storageKind(type, size);
        if (stored == Variant::Invalid)
            continue;
        const Variant value = Variant::convert(it->second, stored);
        if (!value.isValid() || value.count() == 0)
            continue;
        // An unsigned rational has no negative values; one negative element drops the whole tag.
        if (type == TIFF_RATIONAL) {
            const std::vector<double> v = value.toDoubleArray();
            if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; }))
                continue;
        }
        const uint64_t n = value.count();
        if (TIFFFieldPassCount(field)) {
            const int countSize = TIFFFieldSetGetCountSize(field);
            if (countSize == 4 || (countSize <= 0 && TIFFFieldWriteCount(field) == TIFF_VARIABLE2)) {
                if (n > 0xFFFFFFFFull)
                    continue;
                TIFFSetField(tiff, tag, static_cast<uint32_t>(n), value.data());
            } else {
                // A larger count would be cut to 16 bits, where 65537 would turn into 1.
                if (n > 0xFFFF)
                    continue;
                TIFFSetField(tiff, tag, static_cast<int>(n), value.data());
            }
            continue;
        }
        if (row.tag == 297) {
            if (n != 2)
                continue;
            const uint16_t* pages = static_cast<const uint16_t*>(value.data());
            TIFFSetField(tiff, tag, static_cast<int>(pages[0]), static_cast<int>(pages[1]));
            continue;
        }
        // Without a passed count the library takes as many values as the field is registered for,
        // so a shorter array would be read past its end. A negative registered count turns huge in
        // the cast and matches nothing, hence the exemption for tags 340 and 341.
        if (!(untyped && TIFFFieldWriteCount(field) == -1) && n != static_cast<uint64_t>(TIFFFieldWriteCount(field)))
            continue;
        if (n > 1) {
            TIFFSetField(tiff, tag, value.data());
            continue;
        }
        // A single value is passed by value. Variadic calls promote small integers to int and
        // float to double, so those are cast openly; 32-bit and 64-bit values must keep their
        // exact width.
        switch (stored) {
        case Variant::UInt8Array: TIFFSetField(tiff, tag, static_cast<int>(*static_cast<const uint8_t*>(value.data()))); break;
        case Variant::Int8Array: TIFFSetField(tiff, tag, static_cast<int>(*static_cast<const int8_t*>(value.data()))); break;
        case Variant::UInt16Array: TIFFSetField(tiff, tag, static_cast<int>(*static_cast<const uint16_t*>(value.data()))); break;
        case Variant::Int16Array: TIFFSetField(tiff, tag, static_cast<int>(*static_cast<const int16_t*>(value.data()))); break;
        case Variant::UInt32Array: TIFFSetField(tiff, tag, *static_cast<const uint32_t*>(value.data())); break;
        case Variant::Int32Array: TIFFSetField(tiff, tag, *static_cast<const int32_t*>(value.data())); break;
        case Variant::FloatArray: TIFFSetField(tiff, tag, static_cast<double>(*static_cast<const float*>(value.data()))); break;
        case Variant::DoubleArray: TIFFSetField(tiff, tag, *static_cast<const double*>(value.data())); break;
        case Variant::UInt64Array: TIFFSetField(tiff, tag, *static_cast<const uint64_t*>(value.data())); break;
        case Variant::Int64Array: TIFFSetField(tiff, tag, *static_cast<const int64_t*>(value.data())); break;
        default: break;
        }
    }
}

// The flag bits choose the groups: 1 for the main tags, 2 for Exif, 4 for GPS. A missing group is
// no failure; false means a null handle or a main directory that could not be made current again.
bool readTiffMetadata(TIFF* tiff, ImageTagMap& out, unsigned flags, const TiffStream* stream) {
    if (!tiff)
        return false;
    if (flags & 1)
        readTiffTags(tiff, tiffMainTags, kMainCount, out, false);
    // Both offsets are fetched now because they are fields of the main directory, which is no
    // longer current once a sub-directory has been read.
    uint64_t exif = 0, gps = 0;
    const bool hasExif = (flags & 2) && TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif) == 1;
    const bool hasGps = (flags & 4) && TIFFGetField(tiff, TIFFTAG_GPSIFD, &gps) == 1;
    // The own directory reader knows the classic entry layout only; BigTIFF goes through the library.
    if (stream && stream->input && !TIFFIsBigTIFF(tiff)) {
        const bool bigEndian = TIFFIsBigEndian(tiff);
        // Offsets inside the file count from where the TIFF begins in the stream, so the base goes
        // along with them.
        const int64_t base = static_cast<int64_t>(static_cast<std::streamoff>(stream->base));
        if (hasExif)
            readExifIfd(*stream->input, base, exif, bigEndian, out);
        if (hasGps)
            readGpsIfd(*stream->input, base, gps, bigEndian, out);
        return true;
    }
    const tdir_t current = TIFFCurrentDirectory(tiff);
    if (hasExif && TIFFReadEXIFDirectory(tiff, exif)) {
        readTiffTags(tiff, tiffExifTags, kExifCount, out, false);
        // Reading the Exif directory made it the current one; the caller's later field reads
        // depend on the main one being back.
        if (!TIFFSetDirectory(tiff, current))
            return false;
    }
    if (hasGps && TIFFReadGPSDirectory(tiff, gps)) {
        // GPS rationals are taken as doubles, since a float keeps only about seven digits of a
        // coordinate.
        readTiffTags(tiff, tiffGpsTags, kGpsCount, out, true);
        if (!TIFFSetDirectory(tiff, current))
            return false;
    }
    // Catches a sub-directory read that failed after it had already left the main directory.
    if (TIFFCurrentDirectory(tiff) != current)
        return TIFFSetDirectory(tiff, current) == 1;
    return true;
}

bool writeTiffMetadata(TIFF* tiff, const ImageTagMap& tags, unsigned flags) {
    if (!tiff)
        return false;
    // Any of the three flag bits writes the main tags. Exif and GPS values need directories of
    // their own, which writeExifAndGpsDirectories makes.
    if (flags & 7)
        writeTiffTags(tiff, tiffMainTags, kMainCount, tags, false);
    return true;
}

bool hasTiffTagKey(const ImageTagMap& tags, const TiffTagRow* rows, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (tags.count(rows[i].code))
            return true;
    return false;
}

bool hasExifOrGpsTags(const ImageTagMap& tags) {
    return hasTiffTagKey(tags, tiffExifTags, kExifCount) || hasTiffTagKey(tags, tiffGpsTags, kGpsCount);
}

// Writes the Exif and GPS values as directories of their own and links them from the main one,
// whose index is `directory`. Their offsets are known only after they are written, and by then the
// main directory is on disk already; so it is written first with links of 0, and the offsets are
// patched in at the end. With no such values nothing is written and the result is true.
bool writeExifAndGpsDirectories(TIFF* tiff, const ImageTagMap& tags, uint16_t directory) {
    if (!tiff)
        return false;
    const bool exif = hasTiffTagKey(tags, tiffExifTags, kExifCount);
    const bool gps = hasTiffTagKey(tags, tiffGpsTags, kGpsCount);
    if (!exif && !gps)
        return true;
    // The 0 reserves the entry: rewriteTiffTags can overwrite a link but not add one.
    if (exif && TIFFSetField(tiff, TIFFTAG_EXIFIFD, uint64_t(0)) != 1)
        return false;
    if (gps && TIFFSetField(tiff, TIFFTAG_GPSIFD, uint64_t(0)) != 1)
        return false;
    if (TIFFWriteDirectory(tiff) != 1 || TIFFSetDirectory(tiff, directory) != 1)
        return false;
    // Taken while the main directory is current; the steps below replace it in the handle.
    const uint64_t directoryOffset = TIFFCurrentDirOffset(tiff);

    uint64_t exifOffset = 0, gpsOffset = 0;
    if (exif) {
        // The handle keeps one directory in memory. The main one is safely on disk by now, so its
        // fields are released to make room for the Exif fields.
        TIFFFreeDirectory(tiff);
        if (TIFFCreateEXIFDirectory(tiff) != 0)
            return false;
        writeTiffTags(tiff, tiffExifTags, kExifCount, tags, false);
        if (TIFFWriteCustomDirectory(tiff, &exifOffset) != 1)
            return false;
    }
    if (gps) {
        TIFFFreeDirectory(tiff);
        if (TIFFCreateGPSDirectory(tiff) != 0)
            return false;
        writeTiffTags(tiff, tiffGpsTags, kGpsCount, tags, true);
        if (TIFFWriteCustomDirectory(tiff, &gpsOffset) != 1)
            return false;
    }
    // Leaves the handle with an empty default directory, so that no Exif or GPS field is carried
    // into a later write.
    TIFFFreeDirectory(tiff);
    if (TIFFCreateDirectory(tiff) != 0)
        return false;
    // The offsets are given as 64-bit values; entryBytes converts them to the type that the entry
    // has in the file.
    std::map<uint16_t, Variant> links;
    if (exif)
        links[TIFFTAG_EXIFIFD] = Variant(exifOffset);
    if (gps)
        links[TIFFTAG_GPSIFD] = Variant(gpsOffset);
    return rewriteTiffTags(tiff, links, directoryOffset);
}

// Changes main tags of the current directory in place. Only tags it already has, with the same
// element count, can change: a text of another length leaves the old one standing, and the result
// is still true.
bool updateTiffTags(TIFF* tiff, const ImageTagMap& tags) {
    // Pending data has to reach the file first, since the patching below works on the bytes stored
    // there.
    if (TIFFFlush(tiff) != 1)
        return false;
    const uint64_t offset = TIFFCurrentDirOffset(tiff);
    std::map<uint16_t, Variant> values;
    for (const TiffTagRow& row : tiffMainTags) {
        auto it = tags.find(row.code);
        if (it != tags.end())
            values[static_cast<uint16_t>(row.tag)] = it->second;
    }
    return rewriteTiffTags(tiff, values, offset);
}

namespace {

// Reverses the lowest `width` bytes and drops the rest: 0x1234 with width 2 becomes 0x3412.
uint64_t swapBytes(uint64_t v, int width) {
    uint64_t r = 0;
    for (int i = 0; i < width; ++i)
        r |= ((v >> (8 * i)) & 0xFF) << (8 * (width - 1 - i));
    return r;
}

// The bytes that rewrite an entry of a given type and count, in the host's byte order; empty when the value
// does not fit the entry.
std::string entryBytes(const Variant& value, int type, uint64_t count) {
    if (type == TIFF_ASCII) {
        const Variant text = Variant::convert(value, Variant::String);
        if (!text.isValid() || text.count() != count)
            return std::string();
        return std::string(static_cast<const char*>(text.data()), text.byteSize());
    }
    if (isRational(type)) {
        // Rationals are encoded the way the Exif writer encodes them.
        const std::vector<double> v = Variant::convert(value, Variant::DoubleArray).toDoubleArray();
        if (v.size() != count)
            return std::string();
        // Each rational takes 8 bytes, the numerator before the denominator, both 4 bytes wide;
        // rewriteTiffTags swaps them in units of 4 for that reason.
        std::string bytes(8 * v.size(), '\0');
        for (size_t i = 0; i < v.size(); ++i) {
            uint32_t n, d;
            if (type == TIFF_RATIONAL) {
                encodeRational(v[i], n, d);
            } else {
                int32_t sn, sd;
                encodeSignedRational(v[i], sn, sd);
                n = static_cast<uint32_t>(sn);
                d = static_cast<uint32_t>(sd);
            }
            std::memcpy(bytes.data() + 8 * i, &n, 4);
            std::memcpy(bytes.data() + 8 * i + 4, &d, 4);
        }
        return bytes;
    }
    const Variant::Type kind = kindOf(type, false);
    if (kind == Variant::Invalid)
        return std::string();
    const Variant converted = Variant::convert(value, kind);
    if (!converted.isValid() || converted.count() != count)
        return std::string();
    return std::string(static_cast<const char*>(converted.data()), converted.byteSize());
}

}  // namespace

// Overwrites the values of entries in the directory stored at `offset`. It bypasses the library's
// directory code, so a copy of the directory held in the handle's memory does not change. Entries
// keep their type, count and place; tags the directory lacks are not added, and values that do not
// fit are skipped. False means a failed seek, read or write, which may come after some entries
// have already been changed.
bool rewriteTiffTags(TIFF* tiff, const std::map<uint16_t, Variant>& values, uint64_t offset) {
    TIFFReadWriteProc read = TIFFGetReadProc(tiff);
    TIFFReadWriteProc write = TIFFGetWriteProc(tiff);
    TIFFSeekProc seek = TIFFGetSeekProc(tiff);
    thandle_t handle = TIFFClientdata(tiff);
    const bool swapped = TIFFIsByteSwapped(tiff);
    const bool big = TIFFIsBigTIFF(tiff);
    auto fix = [&](uint64_t v, int width) { return swapped ? swapBytes(v, width) : v; };

    if (seek(handle, offset, SEEK_SET) != offset)
        return false;
    uint64_t entries = 0;
    // The directory starts with its number of entries, 8 bytes wide in BigTIFF and 2 in classic
    // TIFF, and the entries follow directly.
    if (read(handle, &entries, big ? 8 : 2) != (big ? 8 : 2))
        return false;
    entries = fix(entries, big ? 8 : 2);
    if (entries == 0)
        return true;
    const size_t entrySize = big ? 20 : 12;
    struct Entry {
        uint16_t tag, type;
        uint64_t count, field, at;
    };
    // All entries are read before the first write, because the reads rely on the position moving
    // on from entry to entry and the seeks below would disturb it.
    std::vector<Entry> list;
    for (uint64_t i = 0; i < entries; ++i) {
        unsigned char raw[20];
        if (read(handle, raw, static_cast<tmsize_t>(entrySize)) != static_cast<tmsize_t>(entrySize))
            return false;
        Entry e{};
        uint16_t t;
        std::memcpy(&t, raw, 2);
        e.tag = static_cast<uint16_t>(fix(t, 2));
        std::memcpy(&t, raw + 2, 2);
        e.type = static_cast<uint16_t>(fix(t, 2));
        if (big) {
            std::memcpy(&e.count, raw + 4, 8);
            e.count = fix(e.count, 8);
            std::memcpy(&e.field, raw + 12, 8);
            e.field = fix(e.field, 8);
        } else {
            uint32_t c, f;
            std::memcpy(&c, raw + 4, 4);
            std::memcpy(&f, raw + 8, 4);
            e.count = fix(c, 4);
            e.field = fix(f, 4);
        }
        const uint64_t entryStart = offset + (big ? 8 : 2) + entrySize * i;
        const uint64_t size = e.count * static_cast<uint64_t>(TIFFDataWidth(static_cast<TIFFDataType>(e.type)));
        // A value that fits the entry's value field (4 bytes, in BigTIFF 8) lies in the entry
        // itself, a larger one at the offset stored there. For a classic directory at 100, entry 1
        // starts at 100 + 2 + 12 = 114: two shorts take 4 bytes and lie at 122, three take 6 and
        // lie at e.field.
        e.at = size <= (big ? 8u : 4u) ? entryStart + (big ? 12 : 8) : e.field;
        list.push_back(e);
    }
    for (const Entry& e : list) {
        auto it = values.find(e.tag);
        if (it == values.end())
            continue;
        std::string bytes = entryBytes(it->second, e.type, e.count);
        if (bytes.empty())
            continue;
        // Bytes are reversed per number, and a rational is two 4-byte numbers; reversing all 8
        // bytes would exchange numerator and denominator.
        const int width = isRational(e.type) ? 4 : TIFFDataWidth(static_cast<TIFFDataType>(e.type));
        if (swapped && width > 1) {
            for (size_t k = 0; k + width <= bytes.size(); k += width)
                std::reverse(bytes.begin() + k, bytes.begin() + k + width);
        }
        if (seek(handle, e.at, SEEK_SET) != e.at)
            return false;
        if (write(handle, bytes.data(), static_cast<tmsize_t>(bytes.size())) != static_cast<tmsize_t>(bytes.size()))
            return false;
    }
    return true;
}

// Copies the JPEG tables into a TIFF that is about to be written. The library makes them when it
// encodes, so a 16 x 16 black image with the same sample layout, colour space and quality is
// encoded in memory and its tables are taken over. Other compressions are left alone, and a probe
// that cannot be opened also counts as success.
bool prepareJpegTables(TIFF* tiff) {
    uint16_t samples = 1, bits = 1, compression = 1, planar = 1, format = 1, photometric = 0;
    int quality = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(tiff, TIFFTAG_JPEGQUALITY, &quality);
    if (compression != COMPRESSION_JPEG)
        return true;

    // Both objects are declared before the probe is opened and must outlive it, as the library
    // writes through them until TIFFClose.
    std::stringstream memory;
    TiffStream stream;
    stream.attachInOut(memory);
    TIFF* probe = stream.open("");
    if (!probe)
        return true;
    TIFFSetField(probe, TIFFTAG_IMAGEWIDTH, 16);
    TIFFSetField(probe, TIFFTAG_IMAGELENGTH, 16);
    TIFFSetField(probe, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(probe, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(probe, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(probe, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(probe, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(probe, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(probe, TIFFTAG_COMPRESSION, compression);
    if (quality >= 0)
        TIFFSetField(probe, TIFFTAG_JPEGQUALITY, quality);
    // In this mode the library converts from RGB itself, so the buffer holds full samples without
    // chroma subsampling.
    if (photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(probe, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // 16 x 16 pixels make 256 bytes per sample at one byte each, so three samples need 768.
    std::vector<unsigned char> zeros(size_t(samples) * 256, 0);
    TIFFWriteEncodedStrip(probe, 0, zeros.data(), static_cast<tmsize_t>(zeros.size()));
    uint32_t tablesCount = 0;
    void* tables = nullptr;
    // The tables belong to the probe. TIFFSetField copies them, which has to happen before the
    // probe is closed.
    if (TIFFGetField(probe, TIFFTAG_JPEGTABLES, &tablesCount, &tables) == 1 && tables && tablesCount > 0)
        TIFFSetField(tiff, TIFFTAG_JPEGTABLES, tablesCount, tables);
    float* reference = nullptr;
    if (TIFFGetField(probe, TIFFTAG_REFERENCEBLACKWHITE, &reference) == 1 && reference)
        TIFFSetField(tiff, TIFFTAG_REFERENCEBLACKWHITE, reference);
    TIFFClose(probe);
    return true;
}
