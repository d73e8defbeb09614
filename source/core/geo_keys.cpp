/*
 * Converts a set of GeoTIFF keys to its three arrays and back, and carries those arrays in and out
 * of a map of tag values. The directory starts with four header words, followed by four words per
 * key: number, location, count, and value or offset. Small numbers sit in the entry itself, while
 * doubles and texts go to shared arrays that the entry points into. The tag functions wrap the
 * encoder and decoder, and citation parsing stands apart from both.
 */
#include "core/geo_keys.h"

#include <algorithm>
#include <limits>

#include "core/text_utils.h"

namespace {

constexpr uint16_t kDoubleLocation = 34736;
constexpr uint16_t kAsciiLocation = 34737;
constexpr int kDirectoryTag = 38;
constexpr int kDoublesTag = 39;
constexpr int kAsciiTag = 40;

// The parameter is 64 bits wide so that a negative number cast to it becomes huge and is refused.
// 65535 fits, 65536 does not.
bool fitsWord(uint64_t value) { return value <= std::numeric_limits<uint16_t>::max(); }

}  // namespace

Variant GeoKeys::get(int32_t key, const Variant& defaultValue) const {
    const auto it = keys.find(key);
    return it != keys.end() ? it->second : defaultValue;
}

// Setting a key again replaces both its value and its kind.
void GeoKeys::setShort(int32_t key, uint16_t value) { keys[key] = Variant(value); }
void GeoKeys::setInt(int32_t key, int32_t value) { keys[key] = Variant(value); }
void GeoKeys::setDouble(int32_t key, double value) { keys[key] = Variant(value); }
void GeoKeys::setRasterType(int32_t value) { setInt(GTRasterType, value); }

int32_t GeoKeys::rasterType() const {
    const auto it = keys.find(GTRasterType);
    return it != keys.end() ? it->second.toInt32() : 0;
}

bool encodeGeoKeys(const GeoKeys& keys, GeoKeyArrays& arrays) {
    // Offsets are taken from the current array sizes, so leftovers of an earlier call would shift
    // them. The directory is filled only at the very end and stays empty on failure.
    arrays.directory.clear();
    arrays.doubleParams.clear();
    arrays.asciiParams.clear();
    std::vector<uint16_t> entries;
    // Every number of the directory is one 16-bit word: what does not fit would silently become another key,
    // count or offset.
    if (!fitsWord(keys.keys.size()) || !fitsWord(static_cast<uint64_t>(keys.keyRevision)) ||
        !fitsWord(static_cast<uint64_t>(keys.minorRevision)))
        return false;
    // The map yields ascending key numbers, the order GeoTIFF requires of the directory.
    for (const auto& [key, value] : keys.keys) {
        if (key < 0 || !fitsWord(static_cast<uint64_t>(key)))
            return false;
        const uint16_t id = static_cast<uint16_t>(key);
        switch (value.type()) {
        case Variant::Int16:
        case Variant::UInt16:
        case Variant::Int32:
        case Variant::UInt32:
            // Location 0 means that the last word is the value itself: raster type 1 becomes 1025,
            // 0, 1, 1.
            entries.insert(entries.end(), {id, 0, 1, value.value<uint16_t>()});
            break;
        case Variant::Double: {
            if (!fitsWord(arrays.doubleParams.size()))
                return false;
            // The offset is the array size before the value is appended, so the third double gets
            // offset 2.
            entries.insert(entries.end(), {id, kDoubleLocation, 1, static_cast<uint16_t>(arrays.doubleParams.size())});
            arrays.doubleParams.push_back(value.toDouble());
            break;
        }
        case Variant::DoubleArray: {
            const std::vector<double> values = value.toDoubleArray();
            if (!fitsWord(values.size()) || !fitsWord(arrays.doubleParams.size()))
                return false;
            entries.insert(entries.end(), {id, kDoubleLocation, static_cast<uint16_t>(values.size()),
                                           static_cast<uint16_t>(arrays.doubleParams.size())});
            arrays.doubleParams.insert(arrays.doubleParams.end(), values.begin(), values.end());
            break;
        }
        case Variant::String: {
            const std::string text = value.toString();
            // The count includes the closing "|" added below: "WGS 84" has six characters and
            // count 7, so a text after it starts at offset 7.
            if (!fitsWord(text.size() + 1) || !fitsWord(arrays.asciiParams.size()))
                return false;
            entries.insert(entries.end(), {id, kAsciiLocation, static_cast<uint16_t>(text.size() + 1),
                                           static_cast<uint16_t>(arrays.asciiParams.size())});
            arrays.asciiParams += text;
            arrays.asciiParams += '|';
            break;
        }
        default:
            return false;
        }
    }
    // The header holds the directory version 1, the two revisions and the number of keys. Two keys
    // give 4 + 8 = 12 words, and an empty key set still gives the four header words.
    arrays.directory = {1, static_cast<uint16_t>(keys.keyRevision), static_cast<uint16_t>(keys.minorRevision),
                        static_cast<uint16_t>(entries.size() / 4)};
    arrays.directory.insert(arrays.directory.end(), entries.begin(), entries.end());
    return true;
}

bool decodeGeoKeys(GeoKeys& keys, const GeoKeyArrays& arrays) {
    const std::vector<uint16_t>& dir = arrays.directory;
    if (dir.size() < 4)
        return false;
    keys.keyRevision = dir[1];
    keys.minorRevision = dir[2];
    if (dir[0] != 1)
        return false;
    // The announced count is capped by the complete entries present: 14 words hold two entries
    // whatever the header says, so the loop cannot read past the end.
    const size_t count = std::min<size_t>(dir[3], (dir.size() - 4) / 4);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* entry = &dir[4 + 4 * i];
        const uint16_t key = entry[0];
        const uint16_t location = entry[1];
        const size_t n = entry[2];
        const size_t offset = entry[3];
        if (location == kDoubleLocation) {
            const std::vector<double>& doubles = arrays.doubleParams;
            // Both words were widened to size_t, so the sum cannot wrap around.
            if (n + offset > doubles.size())
                continue;
            if (n <= 1) {
                // A count of 0 with an offset equal to the array size passes the range test above,
                // but there is no double to read there.
                if (offset >= doubles.size())
                    continue;
                keys.keys[key] = Variant(doubles[offset]);
            } else {
                keys.keys[key] = Variant(doubles.data() + offset, n);
            }
        } else if (location == kAsciiLocation) {
            const std::string& ascii = arrays.asciiParams;
            if (n + offset > ascii.size())
                continue;
            std::string text = ascii.substr(offset, n);
            // Takes off the one "|" that the encoder appended. Other bars inside the text stay.
            if (!text.empty() && text.back() == '|')
                text.pop_back();
            keys.keys[key] = Variant(text);
        } else if (location == 0) {
            // The value comes back as a 16-bit number, even when it was set as an int32. Entries
            // with a location not handled here are skipped.
            keys.keys[key] = Variant(entry[3]);
        }
    }
    return true;
}

bool writeGeoKeysToTags(const GeoKeys& keys, std::map<int, Variant>& tags) {
    GeoKeyArrays arrays;
    // Encoding comes first, so a failure leaves the tag map untouched.
    if (!encodeGeoKeys(keys, arrays))
        return false;
    if (!arrays.directory.empty())
        tags[kDirectoryTag] = Variant(arrays.directory);
    if (!arrays.doubleParams.empty())
        tags[kDoublesTag] = Variant(arrays.doubleParams);
    if (!arrays.asciiParams.empty())
        tags[kAsciiTag] = Variant(arrays.asciiParams);
    return true;
}

bool readGeoKeysFromTags(GeoKeys& keys, const std::map<int, Variant>& tags) {
    GeoKeyArrays arrays;
    if (const auto it = tags.find(kDirectoryTag); it != tags.end())
        arrays.directory = it->second.toVector<uint16_t>();
    // Without this tag the array stays empty, and the decoder's range tests then skip each entry
    // that points to doubles.
    if (const auto it = tags.find(kDoublesTag); it != tags.end())
        arrays.doubleParams = it->second.toDoubleArray();
    if (const auto it = tags.find(kAsciiTag); it != tags.end())
        arrays.asciiParams = it->second.toString();
    if (arrays.directory.empty())
        return false;
    return decodeGeoKeys(keys, arrays);
}

void parseCitation(const std::string& text, std::map<std::string, std::string>& pairs) {
    if (text.empty())
        return;
    for (const std::string& piece : split(text, "|", false)) {
        // Only the first "=" splits, so "a=b=c" gives the key "a" and the value "b=c".
        const size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        pairs[trim(piece.substr(0, equals))] = trim(piece.substr(equals + 1));
    }
}
