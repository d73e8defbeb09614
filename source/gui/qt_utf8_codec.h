#pragma once

// The core's text operations that need Unicode or platform knowledge (case conversion, the local 8-bit
// encoding, resolving one path against another), done with the toolkit's string and path classes. The
// application base installs it for the whole process while it exists.

#include "core/utf8_codec.h"

class QtUtf8Codec : public utf8::Codec {
public:
    std::string toLower(const std::string& text) const override;
    std::string toUpper(const std::string& text) const override;
    std::string toLocal(const std::string& text) const override;
    std::string fromLocal(const char* text) const override;
    std::string absolutePath(const std::string& path, const std::string& base, int baseKind) const override;
    std::string relativePath(const std::string& path, const std::string& base, int baseKind) const override;
};
