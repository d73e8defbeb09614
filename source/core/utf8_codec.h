#pragma once

// Text inside the system is UTF-8 bytes. The few operations that need Unicode knowledge or the local 8-bit
// encoding go through a replaceable codec; without one (the processing server) the byte-wise fallbacks here
// are used.

#include <cstddef>
#include <string>

namespace utf8 {

class Codec {
public:
    virtual ~Codec() = default;
    virtual std::string toLower(const std::string& text) const = 0;
    virtual std::string toUpper(const std::string& text) const = 0;
    virtual std::string toLocal(const std::string& text) const = 0;
    // Reads up to the first zero byte.
    virtual std::string fromLocal(const char* text) const = 0;
    // baseKind 1: base is the folder itself; any other value: the folder that holds base. The result is
    // absolute and cleaned (no "." or ".." parts, no doubled separators).
    virtual std::string absolutePath(const std::string& path, const std::string& base, int baseKind) const = 0;
    virtual std::string relativePath(const std::string& path, const std::string& base, int baseKind) const = 0;
};

// Installs a codec (or null) for the whole process and returns the one installed before. The caller keeps
// the codec alive while it is installed. Meant for start-up, before other threads use the helpers.
Codec* setCodec(Codec* codec);
Codec* codec();

std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);
std::string toLocal(const std::string& text);
std::string fromLocal(const std::string& text);

// Conversions through the C library's current multi-byte encoding; a sequence it cannot convert comes out
// as one '?' per byte or character instead of stopping the conversion.
std::wstring toWide(const std::string& text);
std::string fromWide(const std::wstring& text);

// Number of characters, counted from the lengths the lead bytes announce.
std::size_t length(const std::string& text);

// A copy of the same length in which every byte outside a well-formed sequence is replaced by '?'.
std::string repair(const std::string& bytes);

}  // namespace utf8
