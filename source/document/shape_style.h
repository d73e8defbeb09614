#pragma once

// The drawing style of a shape or of a shape group: outline, fill, colour, opacity and whether the label is
// shown. It lives as "style/" entries in the object's metadata; every field is optional and reads as its
// default when absent, so styles layer (a group's, then a shape's own).

#include <cstdint>
#include <string>

#include "image/metadata/meta_data.h"

class ShapeStyle {
public:
    ShapeStyle() = default;

    std::int32_t lineStyle() const { return hasLineStyle_ ? lineStyle_ : 1; }
    bool hasLineStyle() const { return hasLineStyle_; }
    void setLineStyle(std::int32_t code) { lineStyle_ = code, hasLineStyle_ = true; }
    void clearLineStyle() { hasLineStyle_ = false; }
    std::int32_t lineWidth() const { return hasLineWidth_ ? lineWidth_ : 3; }
    bool hasLineWidth() const { return hasLineWidth_; }
    void setLineWidth(std::int32_t width) { lineWidth_ = width, hasLineWidth_ = true; }
    void clearLineWidth() { hasLineWidth_ = false; }
    std::int32_t fillStyle() const { return hasFillStyle_ ? fillStyle_ : 0; }
    bool hasFillStyle() const { return hasFillStyle_; }
    void setFillStyle(std::int32_t code) { fillStyle_ = code, hasFillStyle_ = true; }
    void clearFillStyle() { hasFillStyle_ = false; }
    // Red in the lowest byte, then green, then blue; the default shape colour when absent.
    std::uint32_t color() const;
    bool hasColor() const { return hasColor_; }
    void setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    void clearColor() { hasColor_ = false; }
    double opacity() const { return hasOpacity_ ? opacity_ : 1.0; }
    bool hasOpacity() const { return hasOpacity_; }
    void setOpacity(double opacity) { opacity_ = opacity, hasOpacity_ = true; }
    void clearOpacity() { hasOpacity_ = false; }
    bool displayLabel() const { return hasDisplayLabel_ ? displayLabel_ : true; }
    bool hasDisplayLabel() const { return hasDisplayLabel_; }
    void setDisplayLabel(bool display) { displayLabel_ = display, hasDisplayLabel_ = true; }
    void clearDisplayLabel() { hasDisplayLabel_ = false; }

    void reset();
    bool isEmpty() const;
    void merge(const ShapeStyle& other);
    bool operator==(const ShapeStyle& other) const;

    // Reads the six "style/" keys over the present fields (no reset first).
    void fromAttributes(const MetaData& attributes);
    void setFromAttributes(const MetaData& attributes);
    // Replaces every "style/" key by those of the present fields.
    void toAttributes(MetaData& attributes) const;

    static void setDefaultColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    static std::string lineStyleName(std::int32_t code);
    static std::string fillStyleName(std::int32_t code);
    static bool parseLineStyle(const std::string& text, std::int32_t& code);
    static bool parseFillStyle(const std::string& text, std::int32_t& code);
    // "#rrggbb" (or "#aarrggbb", alpha dropped) to red, green and blue; black for anything else.
    static void parseColor(const std::string& text, std::uint8_t rgb[3]);
    static std::string formatColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

private:
    std::int32_t lineStyle_ = 1;
    bool hasLineStyle_ = false;
    std::int32_t fillStyle_ = 0;
    bool hasFillStyle_ = false;
    std::int32_t lineWidth_ = 3;
    bool hasLineWidth_ = false;
    std::uint8_t rgb_[3] = {255, 255, 255};
    bool hasColor_ = false;
    double opacity_ = 1.0;
    bool hasOpacity_ = false;
    bool displayLabel_ = true;
    bool hasDisplayLabel_ = false;
};
