/*
 * Turns palettes into JSON arrays and back, one entry at a time. The entry's value becomes a
 * member name, so it is formatted as text on the way out and parsed from that name on the way in,
 * while the colour travels as three integers.
 */
#include "core/palette.h"

#include <charconv>
#include <cmath>
#include <string>

#include "core/number_text.h"

namespace {

// The JSON library's text of a double at 9 significant digits: "%.9g", with ".0" added to an integral text
// so that it still reads as a floating-point number.
std::string jsonDoubleText(double value) {
    if (std::isnan(value))
        return "null";
    if (std::isinf(value))
        return value < 0 ? "-1e+9999" : "1e+9999";
    char buffer[64];
    // Nine significant digits are enough to tell any two different floats apart.
    std::string text(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 9).ptr);
    // 2 comes out of to_chars as "2" and becomes "2.0"; "1e+20" has an exponent already and stays
    // as it is.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

void writePalette(const Palette& palette, Json::Value& json) {
    json = Json::Value(Json::arrayValue);
    for (const PaletteEntry& entry : palette.entries)
        writePaletteEntry(entry, json.append(Json::Value()));
}

void writePaletteEntry(const PaletteEntry& entry, Json::Value& json) {
    Json::Value colour(Json::arrayValue);
    colour.append(entry.red);
    colour.append(entry.green);
    colour.append(entry.blue);
    json[jsonDoubleText(static_cast<double>(entry.value))] = colour;
}

void readPalette(const Json::Value& json, Palette& palette) {
    palette.entries.resize(json.size());
    for (Json::ArrayIndex i = 0; i < json.size(); ++i)
        readPaletteEntry(palette.entries[i], json[i]);
}

void readPaletteEntry(PaletteEntry& entry, const Json::Value& json) {
    const std::vector<std::string> names = json.getMemberNames();
    if (names.empty()) {
        entry = PaletteEntry();
        return;
    }
    // Only the first member name counts; further members of the element are ignored.
    const Json::Value& colour = json[names.front()];
    entry.value = static_cast<float>(parseDouble(names.front()));
    // The cast wraps: a channel of 300 is stored as 44.
    entry.red = static_cast<uint8_t>(colour[0].asInt());
    entry.green = static_cast<uint8_t>(colour[1].asInt());
    entry.blue = static_cast<uint8_t>(colour[2].asInt());
}
