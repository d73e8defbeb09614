#pragma once

// Free functions on byte strings (UTF-8 or ASCII text in standard strings).

#include <string>

// RFC 3986 percent-encoding byte by byte: bytes in `keep` are copied; bytes in `escape`, and every byte
// other than the ASCII letters, digits, '-', '.', '_' and '~', become '%' and two upper-case hex digits.
std::string urlEncode(const std::string& text, const std::string& keep, const std::string& escape);
