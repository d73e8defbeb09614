#pragma once

// GeoTIFF georeferencing keys: the key set in memory and its three-array form (a directory of 16-bit words,
// an array of doubles and one ASCII text) as TIFF files carry it in the tags 34735, 34736 and 34737 and LAS
// files in variable-length records with those numbers; plus the key/value pairs of citation texts.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/variant.h"

struct GeoKeys {
    int32_t keyRevision = 1;
    int32_t minorRevision = 0;
    // Values are uint16 or int32 numbers, doubles, double arrays or texts.
    std::map<int32_t, Variant> keys;

    // Key numbers of the GeoTIFF standard that the system names.
    static constexpr int32_t GTModelType = 1024;
    static constexpr int32_t GTRasterType = 1025;
    static constexpr int32_t GTCitation = 1026;
    // Values of GTRasterType.
    static constexpr int32_t RasterPixelIsArea = 1;
    static constexpr int32_t RasterPixelIsPoint = 2;

    Variant get(int32_t key, const Variant& defaultValue = Variant()) const;
    void setShort(int32_t key, uint16_t value);
    void setInt(int32_t key, int32_t value);
    void setDouble(int32_t key, double value);
    void setRasterType(int32_t value);
    // 0 when absent.
    int32_t rasterType() const;
};

struct GeoKeyArrays {
    std::vector<uint16_t> directory;
    std::vector<double> doubleParams;
    std::string asciiParams;
};

// False for a value kind GeoTIFF cannot hold, or for a key number, count or offset that does not fit the
// directory's 16-bit words; the arrays are then not to be used.
bool encodeGeoKeys(const GeoKeys& keys, GeoKeyArrays& arrays);
// False for a directory shorter than its header or of another version (the revisions are copied first).
// Entries whose values lie outside their arrays are skipped; keys the arrays do not name keep their values.
bool decodeGeoKeys(GeoKeys& keys, const GeoKeyArrays& arrays);

// Through the TIFF tag values that the image readers and writers exchange (by the image layer's tag codes:
// 38 the directory as a uint16 list, 39 the doubles, 40 the text). Writing stores the non-empty arrays and
// returns the encoding's result; reading is false without a directory.
bool writeGeoKeysToTags(const GeoKeys& keys, std::map<int, Variant>& tags);
bool readGeoKeysFromTags(GeoKeys& keys, const std::map<int, Variant>& tags);

// "PCS Name = UTM 33|GCS Name = WGS 84|": each piece's first "=" splits a trimmed key from a trimmed value;
// pieces without "=" are ignored, a key seen again takes the new value.
void parseCitation(const std::string& text, std::map<std::string, std::string>& pairs);
