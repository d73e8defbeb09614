/*
 * Keeps the numeric code and the authority text of a record in step and ranks records by identity.
 * Setting a code builds the text, and setting a text parses the code, both within the same EPSG
 * and ESRI ranges. The comparison helpers reduce results to -1, 0 or 1, which record comparisons
 * such as CrsDefinition::compare build on.
 */
#include "crs/crs_object.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void CrsObject::setCode(int newCode) {
    code = newCode;
    authority = authorityText(newCode);
}

// A text that yields code 0 is still kept, so the record counts as having an authority in identify
// and identityDecides.
void CrsObject::setAuthority(const std::string& text) {
    authority = text;
    code = parseAuthorityCode(text);
}

bool isEpsgCode(int code) {
    return (code >= 1024 && code <= 32766) || (code >= 60000000 && code <= 69999999);
}

bool isEsriCode(int code) {
    return code >= 33000 && code <= 199999;
}

std::string authorityText(int code) {
    // std::to_string writes integers without grouping whatever the global locale says.
    if (isEpsgCode(code)) return "EPSG::" + std::to_string(code);
    if (isEsriCode(code)) return "ESRI::" + std::to_string(code);
    return std::string();
}

namespace {

// The code after "EPSG:" / "ESRI:" and an optional second ':'; 0 unless the digits end the text.
int readCodeAfterPrefix(const std::string& text) {
    // In "EPSG::4326" the second colon is at index 5, so reading starts at 6; in "EPSG:4326" none
    // is found and it starts at 5.
    std::size_t start = text.find(':', 5);
    start = start == std::string::npos ? 5 : start + 1;
    if (start >= text.size()) return 0;
    const char* begin = text.c_str() + start;
    // strtol would accept blanks and a sign; a code is digits only.
    if (*begin < '0' || *begin > '9') return 0;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // Trailing characters, overflow of long and values beyond int all give 0.
    if (errno != 0 || end != text.c_str() + text.size() || value > 0x7fffffffL) return 0;
    return static_cast<int>(value);
}

}  // namespace

int parseAuthorityCode(const std::string& text) {
    if (text.compare(0, 5, "EPSG:") == 0) {
        int code = readCodeAfterPrefix(text);
        return isEpsgCode(code) ? code : 0;
    }
    if (text.compare(0, 5, "ESRI:") == 0) {
        int code = readCodeAfterPrefix(text);
        return isEsriCode(code) ? code : 0;
    }
    return 0;
}

int parseEpsgCode(const std::string& text) {
    int code = parseAuthorityCode(text);
    return isEpsgCode(code) ? code : 0;
}

int compareStrings(const std::string& a, const std::string& b) {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareDoubles(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

bool identityDecides(const CrsObject& a, const CrsObject& b, int& result) {
    if (!a.authority.empty() || !b.authority.empty()) {
        // The order is that of text, not of numbers: "EPSG::10000" comes before "EPSG::4326". A
        // record without authority sorts before one that has it.
        result = compareStrings(a.authority, b.authority);
        return true;
    }
    if (a.row != b.row) {
        result = a.row < b.row ? -1 : 1;
        return true;
    }
    result = compareStrings(a.name, b.name);
    return result != 0;
}
