/*
 * Converts between "#" hexadecimal text and packed colours, whose byte order differs from that of
 * the digits. Parsing gathers the checked digits into one number and then moves the channels to
 * their packed places. Formatting spreads a colour into a byte array first, so that one routine
 * prints both forms.
 */
#include "core/packed_color.h"

#include <cstdio>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

PackedColor parseColor(const std::string& text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return PackedColor();
    // Every character must be a digit: a stream would also take a sign or "0x" and stop half way.
    std::uint32_t number = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        int digit = hexDigit(text[i]);
        if (digit < 0) return PackedColor();
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    std::uint32_t alpha = text.size() == 9 ? (number >> 24) & 0xFF : 0xFF;
    std::uint32_t red = (number >> 16) & 0xFF, green = (number >> 8) & 0xFF, blue = number & 0xFF;
    // "#80102030" is gathered as 0x80102030 and packed as 0x80302010: red and blue change places,
    // alpha and green stay.
    return PackedColor((alpha << 24) | (blue << 16) | (green << 8) | red);
}

// Unreadable text and "#000000" both give 0 here, because the alpha byte that tells them apart is
// cleared.
PackedColor parseColorRgb(const std::string& text) { return PackedColor(parseColor(text).rgb()); }

std::string formatColor(const std::uint8_t* bytes, int count) {
    if (!bytes || (count != 3 && count != 4)) return std::string();
    // Exactly enough for '#', eight digits and the terminating zero.
    char text[10];
    if (count == 4)
        std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", bytes[3], bytes[0], bytes[1], bytes[2]);
    else
        std::snprintf(text, sizeof text, "#%02x%02x%02x", bytes[0], bytes[1], bytes[2]);
    return text;
}

std::string formatColorRgb(PackedColor color) {
    std::uint8_t bytes[3] = {color.red(), color.green(), color.blue()};
    return formatColor(bytes, 3);
}

std::string formatColorRgba(PackedColor color) {
    std::uint8_t bytes[4] = {color.red(), color.green(), color.blue(), color.alpha()};
    return formatColor(bytes, 4);
}
