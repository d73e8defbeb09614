#pragma once

// TIFF-structured metadata blocks (the Exif APP1 block of JPEG files, the TIFF structure of multi-picture
// segments, the Exif and GPS directories of TIFF files) to and from ImageTagMap items. Items are identified
// by ImageTag codes; the tag tables fix which TIFF tag each code stands for.
//
// Parsing never throws for malformed data: a bad header or a directory that cannot be read gives false,
// a value that cannot be read is not stored, and items already stored stay. Directory chains that loop
// end at the first directory seen again; declared value sizes are checked against the data before any
// memory is reserved.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "image/formats/image_tags.h"

// TIFF field types and their element sizes (0 for a type outside 1 to 13).
struct TiffType {
    enum : uint32_t {
        Byte = 1,
        Ascii = 2,
        Short = 3,
        Long = 4,
        Rational = 5,
        SByte = 6,
        Undefined = 7,
        SShort = 8,
        SLong = 9,
        SRational = 10,
        Float = 11,
        Double = 12,
        Ifd = 13,
    };
};
size_t tiffTypeSize(uint32_t type);

// One entry of a tag table; a table ends with an entry whose code is -1. An entry with a sub-table is a
// directory pointer whose directory is read and written with the sub-table.
struct ExifTagEntry {
    int code;
    uint16_t tag;
    uint32_t type;
    const ExifTagEntry* subTable;
};

const ExifTagEntry* exifMainTable();       // IFD0
const ExifTagEntry* exifDirectoryTable();  // the Exif directory, codes 47 to 114
const ExifTagEntry* gpsDirectoryTable();   // the GPS directory, codes 115 to 148
const ExifTagEntry* exifXmpTable();        // IFD0 -> Exif directory -> XMP packet (code 33)
const ExifTagEntry* exifThumbnailTable();  // IFD1
const ExifTagEntry* mpfTable();            // multi-picture attributes, codes 149 to 165
// The table entry of a code, or null.
const ExifTagEntry* findTagEntry(const ExifTagEntry* table, int code);

// "Exif", two zero bytes, then a TIFF structure.
bool parseExifBlock(const uint8_t* data, size_t length, ImageTagMap& tags);
// IFD0 with the main table, IFD0 again with the XMP table, then the IFD1 thumbnail (code 6).
bool parseTiffMetadata(const uint8_t* data, size_t length, ImageTagMap& tags);
// Directory number `index` of the chain, or every directory when the index is negative.
bool walkIfds(const uint8_t* data, size_t length, const ExifTagEntry* table, ImageTagMap& tags, int index);
// One directory at base + offset of the stream. Also the entry point for the Exif and GPS directories of
// TIFF files.
bool parseIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, const ExifTagEntry* table,
              ImageTagMap& tags);

// The entries of one directory, byte-swapped when big-endian.
class IfdReader {
public:
    struct Entry {
        uint16_t tag = 0;
        uint16_t type = 0;
        uint32_t count = 0;
        uint8_t word[4] = {};  // the value word as stored
        uint32_t offset = 0;   // the value word read as a number in the block's byte order
    };

    IfdReader(std::istream& stream, int64_t base, bool bigEndian);
    // Reads the entry count and entries at base + offset; false when they cannot be read.
    bool read(uint64_t offset);

    const std::vector<Entry>& entries() const { return entries_; }
    std::istream& stream() const { return stream_; }
    int64_t base() const { return base_; }
    bool bigEndian() const { return bigEndian_; }
    // The end of the stream's data, as a stream position; values are never read past it.
    int64_t streamEnd() const { return end_; }
    // The offset just after the entries (where the next-directory offset sits).
    uint64_t nextOffsetPosition() const { return next_; }

private:
    std::istream& stream_;
    int64_t base_;
    bool bigEndian_;
    int64_t end_ = 0;
    uint64_t next_ = 0;
    std::vector<Entry> entries_;
};

// The value of one entry; invalid when it cannot be read.
Variant readIfdValue(IfdReader& reader, size_t index);

// The internal serial number hidden in the enciphered part of Sony maker notes (code 166).
bool parseSonyMakerNote(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags);
// Two lower-case hexadecimal digits per byte.
std::string hexString(const uint8_t* bytes, size_t count);

// Multi-picture APP2 payload ("MPF", zero byte, TIFF structure): all directories with the MPF table.
bool parseMpf(const uint8_t* data, size_t length, ImageTagMap& tags);
// The same on the TIFF structure without the prefix.
bool parseMpfTiff(const uint8_t* data, size_t length, ImageTagMap& tags);
// The Exif and GPS directories of TIFF files.
bool readExifIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags);
bool readGpsIfd(std::istream& stream, int64_t base, uint64_t offset, bool bigEndian, ImageTagMap& tags);

// True when a TIFF structure from writeTiffMetadata holds a first directory with at least one entry; without
// one (no Exif or GPS item among the tags) a writer leaves the block out instead of writing a header whose
// directory lies past its end.
bool tiffMetadataHasEntries(const std::string& tiff);

// "Exif", two zero bytes, then writeTiffMetadata.
bool writeExifBlock(std::ostream& stream, const ImageTagMap& tags);
// A little-endian TIFF structure: IFD0 with the Exif and GPS directories it needs.
bool writeTiffMetadata(std::ostream& stream, const ImageTagMap& tags);
// One directory and its sub-directories at the stream's position; values behind them. Always little-endian
// (the flag is accepted for symmetry with reading and must be false).
bool writeIfd(std::ostream& stream, int64_t base, bool bigEndian, const ExifTagEntry* table, const ImageTagMap& tags);
bool containsAnyTag(const ImageTagMap& tags, const ExifTagEntry* table);

// The numerator and denominator written for a RATIONAL and an SRATIONAL value.
void encodeRational(double value, uint32_t& numerator, uint32_t& denominator);
void encodeSignedRational(double value, int32_t& numerator, int32_t& denominator);
