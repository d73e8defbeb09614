#pragma once

// Metadata between an open TIFF handle and ImageTagMap items: the main directory's descriptive,
// resolution, GeoTIFF, GDAL, RPC and black level tags, and the Exif and GPS sub-directories. Also the
// in-place rewriting of tag values of a directory already in the file, and the JPEG tables of a
// JPEG-compressed directory. Tags the library does not know, values of another type or count and negative
// unsigned rationals are silently absent; the other tags go on.

#include <cstddef>
#include <cstdint>
#include <map>

#include <tiffio.h>

#include "image/formats/image_tags.h"

class TiffStream;

struct TiffTagRow {
    int32_t code;  // ImageTag
    int32_t tag;   // TIFF tag number
    int32_t type;  // TIFF type; 0 = none (never read through the library)
};

extern const TiffTagRow tiffMainTags[28];
extern const TiffTagRow tiffExifTags[68];
extern const TiffTagRow tiffGpsTags[34];

// The value of one field of the current directory in the kind of its TIFF type (rationals as float, or
// double when asked); invalid when the directory does not hold it. Also for tags the library does not know,
// which it keeps under the type found in the file.
Variant readTiffFieldValue(TIFF* tiff, uint32_t tag, bool doubleRationals = false);
void readTiffTags(TIFF* tiff, const TiffTagRow* rows, size_t count, ImageTagMap& out, bool doubleRationals);
void writeTiffTags(TIFF* tiff, const TiffTagRow* rows, size_t count, const ImageTagMap& tags, bool doubleRationals);
// Bit 0 of flags: the main tags; bit 1: the Exif directory; bit 2: the GPS directory. With a stream whose
// input is attached (and a classic TIFF) the Exif and GPS directories are read from the stream directly.
bool readTiffMetadata(TIFF* tiff, ImageTagMap& out, unsigned flags, const TiffStream* stream);
// The main tags; Exif and GPS tags are written by writeExifAndGpsDirectories.
bool writeTiffMetadata(TIFF* tiff, const ImageTagMap& tags, unsigned flags);
bool hasTiffTagKey(const ImageTagMap& tags, const TiffTagRow* rows, size_t count);
bool hasExifOrGpsTags(const ImageTagMap& tags);
// Writes directory `directory` with links to new Exif and GPS directories holding the map's items. The
// handle is left on a new empty directory; callers select their directory again.
bool writeExifAndGpsDirectories(TIFF* tiff, const ImageTagMap& tags, uint16_t directory);
// Rewrites in place the main-tag values of the current directory that the map holds.
bool updateTiffTags(TIFF* tiff, const ImageTagMap& tags);
// Overwrites entry values of the directory at `offset`, through the handle's client procedures. Values
// whose element count differs from the entry's are left as they are.
bool rewriteTiffTags(TIFF* tiff, const std::map<uint16_t, Variant>& values, uint64_t offset);
// For a JPEG-compressed directory, the JPEG tables of a small encode in memory; always true.
bool prepareJpegTables(TIFF* tiff);
