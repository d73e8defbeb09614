/*
 * Keeps the optional fields of a drawing style and converts them to and from text entries in
 * metadata. A field counts only while its flag is set; otherwise its getter gives a default.
 * Reading goes through the static parse functions into the setters, which raise the flags, and
 * writing goes from the flagged fields through the matching name and format functions. The one
 * state shared between styles is the default colour.
 */
#include "document/shape_style.h"

#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <locale>
#include <sstream>

#include "core/variant.h"

namespace {

// The position in the table is the style code, so the order must stay as it is, and
// lineStyleName() and fillStyleName() must have their bounds changed along with the table sizes.
const char* const kLineStyles[] = {"none", "solid", "dash", "dot"};
const char* const kFillStyles[] = {"none", "solid", "horz", "vert", "cross", "bdiag", "fdiag", "diagcross"};

// Packed as color() returns it, with red in the lowest byte; atomic because setDefaultColor() may
// run while other threads read colours.
std::atomic<std::uint32_t> defaultShapeColor{0xFFFFFF};

// The match is exact and case-sensitive: "dash" among the line styles gives 2, while "Dash" gives
// false and leaves code untouched.
template <std::size_t N>
bool parseKeyword(const char* const (&names)[N], const std::string& text, std::int32_t& code) {
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) {
            code = static_cast<std::int32_t>(i);
            return true;
        }
    return false;
}

}  // namespace

std::uint32_t ShapeStyle::color() const {
    if (!hasColor_) return defaultShapeColor.load();
    // Red 255, green 128 and blue 0 give 255 + 128 * 256 = 33023, or 0x0080FF.
    return std::uint32_t(rgb_[0]) | std::uint32_t(rgb_[1]) << 8 | std::uint32_t(rgb_[2]) << 16;
}

void ShapeStyle::setColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    rgb_[0] = red;
    rgb_[1] = green;
    rgb_[2] = blue;
    hasColor_ = true;
}

// Clears the flags alone; the old values stay in their fields but can't be seen through the
// getters.
void ShapeStyle::reset() {
    hasLineStyle_ = hasFillStyle_ = hasLineWidth_ = hasColor_ = hasOpacity_ = hasDisplayLabel_ = false;
}

bool ShapeStyle::isEmpty() const {
    return !hasLineStyle_ && !hasFillStyle_ && !hasLineWidth_ && !hasColor_ && !hasOpacity_ && !hasDisplayLabel_;
}

// Fields present in the other style win, and fields absent there keep their value here.
void ShapeStyle::merge(const ShapeStyle& other) {
    if (other.hasLineStyle_) setLineStyle(other.lineStyle_);
    if (other.hasLineWidth_) setLineWidth(other.lineWidth_);
    if (other.hasFillStyle_) setFillStyle(other.fillStyle_);
    if (other.hasColor_) setColor(other.rgb_[0], other.rgb_[1], other.rgb_[2]);
    if (other.hasOpacity_) setOpacity(other.opacity_);
}

// Values are compared only where both flags are set, since an absent field may still hold an old
// value from before a reset or clear.
bool ShapeStyle::operator==(const ShapeStyle& o) const {
    return hasLineStyle_ == o.hasLineStyle_ && (!hasLineStyle_ || lineStyle_ == o.lineStyle_) &&
           hasFillStyle_ == o.hasFillStyle_ && (!hasFillStyle_ || fillStyle_ == o.fillStyle_) &&
           hasLineWidth_ == o.hasLineWidth_ && (!hasLineWidth_ || lineWidth_ == o.lineWidth_) &&
           hasColor_ == o.hasColor_ && (!hasColor_ || color() == o.color()) && hasOpacity_ == o.hasOpacity_ &&
           (!hasOpacity_ || opacity_ == o.opacity_) && hasDisplayLabel_ == o.hasDisplayLabel_ &&
           (!hasDisplayLabel_ || displayLabel_ == o.displayLabel_);
}

void ShapeStyle::fromAttributes(const MetaData& attributes) {
    std::int32_t code = 0;
    // An empty or unknown keyword fails to parse, so the field keeps what it had before.
    if (parseLineStyle(attributes.value("style/line-style"), code)) setLineStyle(code);
    if (const std::string text = attributes.value("style/line-width"); !text.empty())
        setLineWidth(parseIntOrBool(text));
    if (parseFillStyle(attributes.value("style/fill-style"), code)) setFillStyle(code);
    if (const std::string text = attributes.value("style/color"); !text.empty()) {
        std::uint8_t rgb[3];
        // A text of the wrong form still makes the colour present, as black.
        parseColor(text, rgb);
        setColor(rgb[0], rgb[1], rgb[2]);
    }
    if (const std::string text = attributes.value("style/opacity"); !text.empty()) setOpacity(parseRational(text));
    if (const std::string text = attributes.value("style/display-label"); !text.empty())
        setDisplayLabel(isTrueString(text));
}

void ShapeStyle::setFromAttributes(const MetaData& attributes) {
    reset();
    fromAttributes(attributes);
}

void ShapeStyle::toAttributes(MetaData& attributes) const {
    // The old keys go first, as otherwise a field that is now absent would leave its former entry
    // behind.
    attributes.removeGroup("style");
    if (hasLineStyle_) attributes.setValue("style/line-style", lineStyleName(lineStyle_));
    if (hasLineWidth_) attributes.setValue("style/line-width", std::to_string(lineWidth_));
    if (hasFillStyle_) attributes.setValue("style/fill-style", fillStyleName(fillStyle_));
    if (hasColor_) attributes.setValue("style/color", formatColor(rgb_[0], rgb_[1], rgb_[2]));
    if (hasOpacity_) {
        std::ostringstream out;
        // Keeps the decimal separator a point whatever the global locale is, so the stored text
        // doesn't depend on the user's settings.
        out.imbue(std::locale::classic());
        out << std::setprecision(15) << opacity_;
        attributes.setValue("style/opacity", out.str());
    }
    if (hasDisplayLabel_) attributes.setValue("style/display-label", displayLabel_ ? "true" : "false");
}

void ShapeStyle::setDefaultColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    defaultShapeColor.store(std::uint32_t(red) | std::uint32_t(green) << 8 | std::uint32_t(blue) << 16);
}

std::string ShapeStyle::lineStyleName(std::int32_t code) {
    // A code outside the table gives an empty string instead of reading past its end.
    return code >= 0 && code < 4 ? kLineStyles[code] : "";
}

std::string ShapeStyle::fillStyleName(std::int32_t code) {
    return code >= 0 && code < 8 ? kFillStyles[code] : "";
}

bool ShapeStyle::parseLineStyle(const std::string& text, std::int32_t& code) {
    return parseKeyword(kLineStyles, text, code);
}

bool ShapeStyle::parseFillStyle(const std::string& text, std::int32_t& code) {
    return parseKeyword(kFillStyles, text, code);
}

void ShapeStyle::parseColor(const std::string& text, std::uint8_t rgb[3]) {
    // Black is set before the checks, so the early return leaves a defined result.
    rgb[0] = rgb[1] = rgb[2] = 0;
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return;
    const unsigned long value = std::strtoul(text.c_str() + 1, nullptr, 16);
    // The narrowing casts drop the higher bits, and with them an alpha byte: "#80ff8000" gives
    // 255, 128 and 0.
    rgb[0] = static_cast<std::uint8_t>(value >> 16);
    rgb[1] = static_cast<std::uint8_t>(value >> 8);
    rgb[2] = static_cast<std::uint8_t>(value);
}

std::string ShapeStyle::formatColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "#";
    for (std::uint8_t b : {red, green, blue}) {
        // The high half of the byte goes first, so 200 is written as "c8".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}
