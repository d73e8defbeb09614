/*
 * Small helpers for reading and writing calibration files: splitting lines into tokens, looking up
 * keys, checking numbers, forming labels and times, and parsing XML. They hold no state, and
 * failures come back as false, an empty string or null.
 */
#include "camera/formats/format_support.h"

#include "core/doc_node.h"
#include "core/number_text.h"
#include "core/text_utils.h"

#include <cmath>
#include <ctime>
#include <functional>
#include <istream>
#include <iterator>
#include <stdexcept>

std::vector<std::string> lineTokens(const std::string& line) { return splitByString(line, " \t\r\n"); }

// getline leaves a carriage return at the end of a CRLF line, so callers list "\r" among the
// separators to drop it.
void forEachTokenLine(std::istream& in, const std::string& separators,
                      const std::function<void(const std::vector<std::string>&)>& visit) {
    std::string line;
    while (std::getline(in, line)) visit(splitByString(line, separators));
}

// Tests presence only; a key with empty text counts.
bool hasKeys(const std::map<std::string, std::string>& values, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (values.find(key) == values.end()) return false;
    return true;
}

std::string keyText(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// Zero is accepted, so callers that need an image must test for it themselves. side is written
// only on success.
bool imageSide(std::int64_t value, std::uint64_t& side) {
    if (value < 0 || value > kMaxImageSide) return false;
    side = static_cast<std::uint64_t>(value);
    return true;
}

bool readImageSide(const std::string& text, std::uint64_t& side) { return imageSide(parseInt(text), side); }

bool positiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

std::string asciiTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = {};
    if (!localtime_r(&now, &local) || !asctime_r(&local, text)) return std::string();
    std::string s(text);
    // asctime_r ends its text with a line feed, which is cut off here.
    return s.substr(0, s.find('\n'));
}

std::string underscoredLabel(std::string label) {
    for (char& ch : label)
        if (ch == ' ') ch = '_';
    return label;
}

std::unique_ptr<DocNode> parseXmlStream(std::istream& in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        return parseXml(text, false);
    } catch (const std::runtime_error&) {
        // Only runtime_error becomes null; other exceptions pass to the caller.
        return nullptr;
    }
}
