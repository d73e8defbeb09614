#pragma once

// A colour palette: the ordered list of value/colour entries that colours elevation models, difference
// overlays, index rasters and report images. The list is kept in the order entries were added or read.
// Stored as text, a palette is a JSON array with one object per entry, {"<value>": [red, green, blue]}.

#include <cstdint>
#include <vector>

#include "core/json_helpers.h"

struct PaletteEntry {
    float value = 0;
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;

    // Float equality: an entry with a NaN value is never equal.
    bool operator==(const PaletteEntry&) const = default;
};

struct Palette {
    std::vector<PaletteEntry> entries;

    bool operator==(const Palette&) const = default;
};

// The JSON form: one array element per entry, each an object with one member named by the value as the JSON
// library writes a double with 9 significant digits (1 as "1.0", 0.5 as "0.5").
void writePalette(const Palette& palette, Json::Value& json);
void writePaletteEntry(const PaletteEntry& entry, Json::Value& json);
// Sizes the palette to the array (new entries black at 0) and fills each entry from its element. A member
// value that is not an array, or a channel that is not a 32-bit integer, throws the JSON library's error;
// a member name that is not a number reads as 0 and channels keep their low 8 bits. An element without
// members reads as black at 0.
void readPalette(const Json::Value& json, Palette& palette);
void readPaletteEntry(PaletteEntry& entry, const Json::Value& json);
