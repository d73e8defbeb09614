#pragma once

// Colours as one 32-bit value whose bytes, lowest first, are red, green, blue and alpha (the form the
// settings store keeps), and their "#" hexadecimal text.

#include <cstdint>
#include <string>

struct PackedColor {
    std::uint32_t value = 0;

    PackedColor() = default;
    explicit PackedColor(std::uint32_t packed) : value(packed) {}

    std::uint32_t toUInt() const { return value; }
    static PackedColor fromUInt(std::uint32_t packed) { return PackedColor(packed); }
    // The value with the alpha byte cleared.
    std::uint32_t rgb() const { return value & 0x00FFFFFFu; }

    std::uint8_t red() const { return static_cast<std::uint8_t>(value & 0xFF); }
    std::uint8_t green() const { return static_cast<std::uint8_t>((value >> 8) & 0xFF); }
    std::uint8_t blue() const { return static_cast<std::uint8_t>((value >> 16) & 0xFF); }
    std::uint8_t alpha() const { return static_cast<std::uint8_t>((value >> 24) & 0xFF); }

    bool operator==(const PackedColor& other) const = default;
};

// "#rrggbb" (alpha 255) or "#aarrggbb"; any other text gives 0.
PackedColor parseColor(const std::string& text);
PackedColor parseColorRgb(const std::string& text);

// "#" + (alpha when count is 4) + red, green, blue from bytes ordered R, G, B, A; empty for other counts.
std::string formatColor(const std::uint8_t* bytes, int count);
std::string formatColorRgb(PackedColor color);
std::string formatColorRgba(PackedColor color);
