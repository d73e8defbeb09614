/*
 * General string helpers: splitting, trimming, replacing, natural ordering, base64 and percent
 * encoding, line reading and compression in one call. They work on single bytes and know nothing
 * of multi-byte characters. The free functions keep no state between calls; replaceAll does the
 * work for replaceAllCopy and formatArgs, and the two digit-run comparisons serve naturalCompare.
 * ConsoleLine alone remembers something, namely whether the current console line has been ended.
 */
#include "core/text_utils.h"

#include "core/gzip_compressor.h"

#include <cctype>
#include <climits>
#include <iostream>
#include <stdexcept>


namespace {

// Plain ASCII ranges are used because isalnum can depend on the locale; bytes from 0x80 up are
// never unreserved.
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digit runs without a leading zero: the longer run is greater; between equal lengths the first
// differing digit decides.
int compareRightAligned(const char* a, const char* b) {
    // Remembers the first difference, which counts only if both runs end together. "123" against
    // "99" sets it to -1, but the second run ends first and the result is 1; "123" against "124"
    // returns the -1.
    int bias = 0;
    for (;; ++a, ++b) {
        bool digitA = isDigit(*a), digitB = isDigit(*b);
        if (!digitA && !digitB) return bias;
        if (!digitA) return -1;
        if (!digitB) return 1;
        if (*a < *b) {
            if (bias == 0) bias = -1;
        } else if (*a > *b) {
            if (bias == 0) bias = 1;
        }
    }
}

// Digit runs with a leading zero read like fractions: the first differing digit decides.
int compareLeftAligned(const char* a, const char* b) {
    // "05" sorts before "1" because 0 < 1. When one run is the beginning of the other, the shorter
    // is less: "01" before "010".
    for (;; ++a, ++b) {
        bool digitA = isDigit(*a), digitB = isDigit(*b);
        if (!digitA && !digitB) return 0;
        if (!digitA) return -1;
        if (!digitB) return 1;
        if (*a < *b) return -1;
        if (*a > *b) return 1;
    }
}

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::vector<std::string> split(const std::string& text, const std::string& separator, bool keepEmpty) {
    std::vector<std::string> parts;
    // An empty separator would be found at every position without moving start, and the loop below
    // would never end.
    if (separator.empty()) {
        if (keepEmpty || !text.empty()) parts.push_back(text);
        return parts;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t found = text.find(separator, start);
        std::size_t end = found == std::string::npos ? text.size() : found;
        // "a,,b" split at "," gives three parts with keepEmpty and two without. A separator at the
        // very end leaves an empty last part, and an empty text gives one empty part, both only
        // with keepEmpty.
        if (keepEmpty || end > start) parts.push_back(text.substr(start, end - start));
        if (found == std::string::npos) break;
        start = found + separator.size();
    }
    return parts;
}

// Unlike split, this takes separators as a set of characters. A run of them counts as one break,
// so no part is ever empty: " a, b" with ", " gives "a" and "b".
std::vector<std::string> splitByString(const std::string& text, const std::string& separators) {
    std::vector<std::string> parts;
    if (separators.empty()) {
        if (!text.empty()) parts.push_back(text);
        return parts;
    }
    std::size_t start = text.find_first_not_of(separators);
    while (start != std::string::npos) {
        std::size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(separators, end);
    }
    return parts;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        ++i;
        // Two different end characters in a row form one break, so "\r\n" counts once, while
        // "\n\n" is two breaks with an empty line between them.
        if (i < text.size() && (text[i] == '\n' || text[i] == '\r') && text[i] != c) ++i;
        start = i;
    }
    // Whatever follows the last break is a line too: "a\n" gives "a" and "", and an empty text
    // gives one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

std::string trim(const std::string& text) {
    static const char blanks[] = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    // For a text of blanks only, substr would throw with this position.
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first, as the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string removeSuffix(const std::string& text, const std::string& suffix) {
    if (!endsWith(text, suffix)) return text;
    return text.substr(0, text.size() - suffix.size());
}

std::istream& getlineAnyEol(std::istream& in, std::string& line) {
    line.clear();
    // The true argument keeps leading blanks, which belong to the line. If the stream is already
    // at its end, the sentry sets failbit, and that ends a reading loop.
    std::istream::sentry guard(in, true);
    if (!guard) return in;
    std::streambuf* buffer = in.rdbuf();
    bool readAny = false;
    for (;;) {
        int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            // A last line without an end character sets only eofbit, so it still counts as read.
            // Nothing read at all sets failbit too, so a text ending in a line break yields no
            // extra empty line here, unlike in splitLines.
            in.setstate(readAny ? std::ios::eofbit : (std::ios::eofbit | std::ios::failbit));
            break;
        }
        readAny = true;
        if (c == '\n' || c == '\r') {
            // Only peeks, so a character that does not complete a two-character line end stays for
            // the next call.
            int next = buffer->sgetc();
            if ((next == '\n' || next == '\r') && next != c) buffer->sbumpc();
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    return in;
}

std::string toLower(const std::string& text) {
    std::string result(text);
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string toUpper(const std::string& text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::size_t replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty text matches everywhere, and the loop would not end.
    if (from.empty()) return 0;
    std::size_t count = 0;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Skips the inserted text, so replacing "a" by "aa" ends after one pass over the original.
        at += to.size();
        ++count;
    }
    return count;
}

std::string replaceAllCopy(std::string text, const std::string& from, const std::string& to) {
    replaceAll(text, from, to);
    return text;
}

// Fills "%1" and moves the higher places down by one, so calls can be chained: "%1 of %2" with "3"
// gives "3 of %1", ready for the next argument.
std::string formatArgs(const std::string& format, const std::string& argument) {
    std::string result = replaceAllCopy(format, "%1", argument);
    for (std::size_t i = 1; i < result.size(); ++i) {
        if (result[i - 1] == '%' && result[i] >= '2' && result[i] <= '9') --result[i];
    }
    return result;
}

int naturalCompare(const char* a, const char* b) {
    // A null pointer compares like an empty string.
    if (!a) a = "";
    if (!b) b = "";
    std::size_t ia = 0, ib = 0;
    // Characters with codes 1 to 32 are skipped on both sides before each comparison, so "a b" and
    // "ab" are equal.
    for (;;) {
        while (a[ia] >= 1 && a[ia] <= 32) ++ia;
        while (b[ib] >= 1 && b[ib] <= 32) ++ib;
        char ca = a[ia], cb = b[ib];
        if (isDigit(ca) && isDigit(cb)) {
            // A leading zero on either side selects the fraction-like order, so "1.05" comes
            // before "1.5"; otherwise the numeric size counts, and "file9" comes before "file10".
            // Equal runs give 0 and are then passed character by character.
            int order = (ca == '0' || cb == '0') ? compareLeftAligned(a + ia, b + ib)
                                                 : compareRightAligned(a + ia, b + ib);
            if (order != 0) return order;
        }
        if (ca == '\0' && cb == '\0') return 0;
        // Compared as signed on every platform, so bytes from 0x80 up sort before ASCII and even
        // before the end of the other string.
        signed char sa = static_cast<signed char>(ca), sb = static_cast<signed char>(cb);
        if (sa < sb) return -1;
        if (sa > sb) return 1;
        ++ia;
        ++ib;
    }
}

std::string base64Encode(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                     (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                     unsigned(static_cast<unsigned char>(bytes[i + 2]));
        text.push_back(base64Alphabet[(v >> 18) & 63]);
        text.push_back(base64Alphabet[(v >> 12) & 63]);
        text.push_back(base64Alphabet[(v >> 6) & 63]);
        text.push_back(base64Alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // One byte left over gives two characters and "==", two give three characters and "=". The
    // single byte 'A' (0x41) yields 16 and 16, hence "QQ==".
    if (rest > 0) {
        unsigned v = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        text.push_back(base64Alphabet[(v >> 18) & 63]);
        text.push_back(base64Alphabet[(v >> 12) & 63]);
        text.push_back(rest == 2 ? base64Alphabet[(v >> 6) & 63] : '=');
        text.push_back('=');
    }
    return text;
}

std::string base64Decode(const std::string& text) {
    signed char values[256];
    for (int i = 0; i < 256; ++i) values[i] = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<signed char>(i);
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) continue;
        // '=' has no value in the table, so padding ends the decoding, as does any other character
        // outside the alphabet. What was decoded so far is returned.
        if (values[byte] < 0) break;
        bits = (bits << 6) | unsigned(values[byte]);
        count += 6;
        // At most 12 bits are pending here, so older bits shifted out of the top no longer matter.
        // For "QQ==" the second character makes 12 bits with value 1040; 1040 >> 4 = 65 gives 'A',
        // and the last 4 bits are dropped.
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

std::string urlEncode(const std::string& text, const std::string& keep, const std::string& escape) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // keep takes precedence over escape, and both over the unreserved set. With keep "/" the
        // text "a b/c" becomes "a%20b/c". A '%' not in keep is escaped as well, so encoding twice
        // changes the text again.
        if (keep.find(c) != std::string::npos) {
            result.push_back(c);
        } else if (escape.find(c) != std::string::npos || !isUnreserved(byte)) {
            result.push_back('%');
            result.push_back(digits[byte >> 4]);
            result.push_back(digits[byte & 0x0F]);
        } else {
            result.push_back(c);
        }
    }
    return result;
}

std::string compressString(const std::string& bytes, bool gzip) {
    GzipCompressor compressor;
    compressor.setLevel(6);
    compressor.setGzipHeader(gzip);
    compressor.compress(bytes.data(), bytes.size());
    return compressor.takeOutput();
}

std::string decompressString(const std::string& bytes, bool gzip) {
    GzipDecompressor decompressor;
    decompressor.setGzipHeader(gzip);
    decompressor.uncompress(bytes.data(), bytes.size());
    return decompressor.takeOutput();
}

void ConsoleLine::print(const std::string& text) {
    // Flushed because a text without a line end could otherwise stay in the buffer unseen.
    std::cout << text << std::flush;
    ended_ = false;
}

void ConsoleLine::endLine() {
    // Ends the line only if something was printed since the last end, so repeated calls add no
    // blank lines.
    if (!ended_) std::cout << std::endl;
    ended_ = true;
}
