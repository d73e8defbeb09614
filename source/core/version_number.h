#pragma once

// Dotted version numbers as the network protocol and the project files compare them. Absent components are
// -1; a version is valid when its first component is not negative.

#include <compare>
#include <cstdint>
#include <string>

struct VersionNumber {
    std::int32_t major = -1;
    std::int32_t minor = -1;
    std::int32_t patch = -1;
    std::int32_t build = -1;

    bool isValid() const { return major >= 0; }
    // Absent components as 2147483647, so that "2.1" as an upper limit admits every 2.1.x.
    VersionNumber upperBound() const;
    // Absent components as 0.
    VersionNumber lowerBound() const;
    // The first two components, the others absent.
    VersionNumber majorMinor() const;

    // Component by component, major first.
    auto operator<=>(const VersionNumber& other) const = default;
};

// Splits at "." (empty parts kept); each of the first four parts gives its leading decimal number, 0 when it
// has none; missing parts are -1. Empty text gives false and leaves `result` unchanged.
bool parseVersion(const std::string& text, VersionNumber& result);

// The first `count` components joined by ".", up to the first absent one; empty for count 0 or an invalid
// version.
std::string formatVersion(const VersionNumber& version, int count);
