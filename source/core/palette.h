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

// The colour spectrum text form ("Surfer Color Spectrum (*.clr)"): the line "ColorMap 1 1", then one line
// per entry with the value in percent (value x 100 as the stream prints a double by default) and the red,
// green and blue numbers, separated by single spaces.
#include <iosfwd>
#include <string>

// Smallest and largest entry value through the pointers that are not null; an empty palette gives
// +FLT_MAX and -FLT_MAX.
void paletteValueRange(const Palette& palette, float* min, float* max);
// True when the stream has neither its fail nor its bad flag afterwards.
bool writePalette(const Palette& palette, std::ostream& out);
// False, writing nothing, when the stream has already failed.
bool writePaletteFile(const Palette& palette, std::ofstream& out);
// False, the palette unchanged, when the first line is not "ColorMap" with a first number of 1, 2 or 3.
// Data lines that do not start with a value and three integers are skipped; channel numbers keep their low
// 8 bits. Values are read as percent, except in a file whose values are all within +-1.01, which lists
// fractions already. No line at all succeeds and changes nothing.
bool readPalette(Palette& palette, std::istream& in);
// The palette of the text, empty when it cannot be read; the text of the palette, empty when writing failed.
Palette paletteFromString(const std::string& text);
std::string paletteToString(const Palette& palette);
