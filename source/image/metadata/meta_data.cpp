/*
 * Implements a key/value text store with copy-on-write sharing, and the functions that turn
 * numbers, times and lists into text and back. Readers use the const data(), which stands in a
 * static empty map when no payload exists; writers use the non-const one, which detaches from
 * other holders first. A group is no object of its own, just the keys that share a "name/" prefix.
 * Numbers pass through streams in the classic locale, so their text does not depend on the global
 * locale.
 */
#include "image/metadata/meta_data.h"

#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>

#include "core/join_strings.h"
#include "core/number_text.h"

namespace {

const MetaData::Data& emptyData() {
    static const MetaData::Data empty;
    return empty;
}

// Callers pass the prefix with its slash, so "File/" matches "File/ImageWidth" but not
// "FileInfo/Width".
bool inGroup(const std::string& key, const std::string& prefix) {
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

template <class T> std::string classicText(T value, int precision) {
    std::ostringstream out;
    // Another locale could write 4000 as "4,000", which splitList would cut in two.
    out.imbue(std::locale::classic());
    if (precision > 0)
        out.precision(precision);
    out << value;
    return out.str();
}

}  // namespace

// ---- holder ----

const MetaData::Data& MetaData::data() const {
    return data_ ? *data_ : emptyData();
}

// The constness of the holder picks the overload, so a call on a non-const object allocates or
// copies even when the caller only reads.
MetaData::Data& MetaData::data() {
    detach();
    return *data_;
}

// A sole owner keeps its map as it is; only a missing payload is created and a shared one copied.
void MetaData::detach() {
    if (!data_)
        data_ = std::make_shared<Data>();
    else if (data_.use_count() > 1)
        data_ = std::make_shared<Data>(*data_);
}

size_t MetaData::size() const { return data().size(); }

bool MetaData::contains(const std::string& key) const { return data().count(key) != 0; }

std::string MetaData::value(const std::string& key, const std::string& defaultValue) const {
    const Data& d = data();
    auto it = d.find(key);
    return it == d.end() ? defaultValue : it->second;
}

std::set<std::string> MetaData::keys() const {
    std::set<std::string> result;
    for (const auto& [key, value] : data())
        result.insert(result.end(), key);
    return result;
}

std::pair<std::string, std::string> MetaData::itemAt(size_t index) const {
    const Data& d = data();
    // An index past the end yields a pair of empty texts instead of an error.
    if (index >= d.size())
        return {};
    auto it = d.begin();
    std::advance(it, index);
    return *it;
}

bool MetaData::hasGroup(const std::string& group) const {
    const std::string prefix = group + "/";
    for (const auto& [key, value] : data())
        if (inGroup(key, prefix))
            return true;
    return false;
}

void MetaData::setValue(const std::string& key, const std::string& value) {
    data()[key] = value;
}

void MetaData::remove(const std::string& key) {
    data().erase(key);
}

void MetaData::clear() {
    data().clear();
}

void MetaData::renameKey(const std::string& oldKey, const std::string& newKey) {
    if (!contains(oldKey))
        return;
    const std::string text = value(oldKey);
    setValue(newKey, text);
    // Renaming a key to itself must not reach remove(), which would delete the value just written.
    // An existing entry under newKey is overwritten.
    if (newKey != oldKey)
        remove(oldKey);
}

void MetaData::merge(const MetaData& other) {
    // Reading the other payload first keeps a merge with itself (or a holder sharing it) intact.
    const std::shared_ptr<Data> source = other.data_;
    if (!source) {
        detach();
        return;
    }
    // The pointer in source raises the use count, so when both holders share a payload data()
    // copies it and the loop writes to a different map from the one it walks. On keys present in
    // both, the other holder's value wins.
    Data& target = data();
    for (const auto& [key, value] : *source)
        target[key] = value;
}

void MetaData::removeGroup(const std::string& group) {
    const std::string prefix = group + "/";
    Data& d = data();
    for (auto it = d.begin(); it != d.end();) {
        if (inGroup(it->first, prefix))
            it = d.erase(it);
        else
            ++it;
    }
}

void MetaData::renameGroup(const std::string& oldGroup, const std::string& newGroup) {
    const std::string prefix = oldGroup + "/";
    const std::string target = newGroup + "/";
    if (prefix == target) {
        detach();
        return;
    }
    // Matches are collected first because new keys can match the old prefix too: renaming "A" to
    // "A/B" turns "A/x" into "A/B/x", which a single pass could meet again.
    std::vector<std::pair<std::string, std::string>> moved;
    for (const auto& [key, value] : data())
        if (inGroup(key, prefix))
            moved.emplace_back(key, value);
    Data& d = data();
    for (const auto& [key, value] : moved) {
        d.erase(key);
        d[target + key.substr(prefix.size())] = value;
    }
}

void MetaData::copyGroup(MetaData& destination, const MetaData& source, const std::string& group) {
    const std::string prefix = group + "/";
    // Taken before destination.data() for the same reason as in merge: a shared payload is then
    // split before the loop writes.
    const std::shared_ptr<Data> from = source.data_;
    Data& to = destination.data();
    if (!from)
        return;
    for (const auto& [key, value] : *from)
        if (inGroup(key, prefix))
            to[key] = value;
}

void MetaData::copyValue(MetaData& destination, const MetaData& source, const std::string& key) {
    // A key missing from the source leaves the destination's own value in place.
    if (source.contains(key))
        destination.setValue(key, source.value(key));
}

void MetaData::setImageWidth(int width) { setValue("File/ImageWidth", toStringInt(width)); }

void MetaData::setImageHeight(int height) { setValue("File/ImageHeight", toStringInt(height)); }

void MetaData::setFileInfo(const FileInfo& status) {
    setValue("System/FileSize", toStringULong(static_cast<uint64_t>(status.size)));
    const std::string date = formatLocalTime(static_cast<std::time_t>(status.modified), "%Y:%m:%d %H:%M:%S");
    if (!date.empty())
        setValue("System/FileModifyDate", date);
}

// ---- value encodings ----

std::string toStringInt(int value) { return classicText(value, 0); }

std::string toStringULong(uint64_t value) { return classicText(value, 0); }

// 15 significant digits are what a double is sure to preserve from decimal text, so 0.1 is written
// as "0.1" without binary noise; 6 is the same limit for float.
std::string toStringDouble(double value) { return classicText(value, 15); }

std::string toStringFloat(float value) { return classicText(value, 6); }

std::string toStringBool(bool value) { return value ? "true" : "false"; }

int parseIntOrBool(const std::string& text) {
    if (text == "true")
        return 1;
    if (text == "false")
        return 0;
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // Trailing text is ignored, so "12 px" gives 12; text without a leading number, or a number
    // beyond the int range, gives 0.
    int value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

uint64_t parseUInt64(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // Read as text first so that a minus sign does not wrap around.
    in >> std::ws;
    if (in.peek() == '-')
        return 0;
    uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

double parseRational(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        double value = 0;
        in >> value;
        // A stream that reads nothing still stores 0; one that overflows stores the limit.
        return value;
    }
    // "1/250" gives 0.004. The split is at the first slash, so "8/4/2" is 8 / (4 / 2) = 4. A zero
    // denominator is not intercepted: "1/0" gives infinity and "0/0" NaN.
    return parseRational(text.substr(0, slash)) / parseRational(text.substr(slash + 1));
}

float parseRationalFloat(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        float value = 0;
        in >> value;
        return value;
    }
    // Both parts are read and divided as float, so the last digit may differ from a narrowed
    // parseRational result.
    return parseRationalFloat(text.substr(0, slash)) / parseRationalFloat(text.substr(slash + 1));
}

double parseGpsCoordinate(const std::string& text) {
    std::string rest = text;
    char hemisphere = 0;
    const size_t letter = rest.find_first_of("NSEW");
    if (letter != std::string::npos) {
        hemisphere = rest[letter];
        // Everything from the first hemisphere letter on is dropped, so the number has to stand
        // before it.
        rest.resize(letter);
    }
    if (rest.empty())
        return 0;
    double result = 0;
    // Works from the last part to the first, dividing by 60 at each step. "40,26,46N" runs 46,
    // then 46 / 60 + 26 = 26.7667, then 26.7667 / 60 + 40 = 40.4461.
    while (true) {
        const size_t comma = rest.rfind(',');
        if (comma == std::string::npos) {
            result = result / 60.0 + parseRational(rest);
            break;
        }
        result = result / 60.0 + parseRational(rest.substr(comma + 1));
        rest.resize(comma);
    }
    if (hemisphere == 'S' || hemisphere == 'W')
        result = -result;
    return result;
}

int64_t parseDateTime(const std::string& text) {
    if (text.empty())
        return 0;
    std::time_t seconds = 0;
    if (!parseUtcTime(text, seconds, "%Y:%m:%d %H:%M:%S"))
        return 0;
    return static_cast<int64_t>(seconds);
}

int64_t parseGpsTime(const std::string& text) {
    if (text.empty())
        return 0;
    std::time_t seconds = 0;
    // A failed parse returns plain 0, before the offset is subtracted, so it looks the same as a
    // time exactly at the offset.
    if (!parseUtcTime(text, seconds, "%Y:%m:%d %H:%M:%S"))
        return 0;
    return static_cast<int64_t>(seconds) - kGpsEpochOffset;
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The index runs one past the last character so that the end of the text closes the final
    // part. "1;;2" gives an empty middle part, and an empty text gives one empty part, not none.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ';' || text[i] == ',') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::vector<double> parseDoubleList(const std::string& text) {
    std::vector<double> values;
    // Empty parts read as 0 and keep their position: "1;;2" becomes 1, 0, 2, and an empty text
    // becomes a single 0.
    for (const std::string& part : splitList(text))
        values.push_back(parseRational(part));
    return values;
}

std::string joinDoubles(const std::vector<double>& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (double v : values)
        texts.push_back(toStringDouble(v));
    // The semicolon is one of the separators splitList accepts, so parseDoubleList can read the
    // result back, to 15 digits.
    return joinStrings(texts, ";");
}

bool hasText(const std::string& text) { return !text.empty(); }
