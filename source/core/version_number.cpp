#include "core/version_number.h"

#include "core/number_text.h"
#include "core/text_utils.h"

#include <vector>

VersionNumber VersionNumber::upperBound() const {
    VersionNumber bound = *this;
    for (std::int32_t* c : {&bound.major, &bound.minor, &bound.patch, &bound.build})
        if (*c < 0) *c = 2147483647;
    return bound;
}

VersionNumber VersionNumber::lowerBound() const {
    VersionNumber bound = *this;
    for (std::int32_t* c : {&bound.major, &bound.minor, &bound.patch, &bound.build})
        if (*c < 0) *c = 0;
    return bound;
}

VersionNumber VersionNumber::majorMinor() const {
    VersionNumber result;
    result.major = major;
    result.minor = minor;
    return result;
}

bool parseVersion(const std::string& text, VersionNumber& result) {
    if (text.empty()) return false;
    std::vector<std::string> parts = split(text, ".", true);
    VersionNumber parsed;
    std::int32_t* fields[4] = {&parsed.major, &parsed.minor, &parsed.patch, &parsed.build};
    for (std::size_t i = 0; i < 4 && i < parts.size(); ++i) *fields[i] = parseInt(parts[i]);
    result = parsed;
    return true;
}

std::string formatVersion(const VersionNumber& version, int count) {
    if (count <= 0 || version.major < 0) return std::string();
    const std::int32_t values[4] = {version.major, version.minor, version.patch, version.build};
    std::string text = std::to_string(values[0]);
    for (int i = 1; i < count && i < 4; ++i) {
        if (values[i] < 0) break;
        text += "." + std::to_string(values[i]);
    }
    return text;
}
