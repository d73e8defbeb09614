#pragma once

// Free functions on byte strings (UTF-8 or ASCII text in standard strings): splitting and trimming, line
// reading for every line-end convention, byte-wise case conversion, replacement, message placeholders,
// natural-order comparison, base64, URL percent-encoding, whole-string compression and a console line.

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// The parts between occurrences of the whole separator text; empty parts only with keepEmpty (so the
// empty text gives one empty part then, none otherwise). An empty separator gives the text as one part.
std::vector<std::string> split(const std::string& text, const std::string& separator, bool keepEmpty);
// The parts between runs of any of the separator characters; never an empty part.
std::vector<std::string> splitByString(const std::string& text, const std::string& separators);
// Lines cut at "\n", "\r", "\r\n" or "\n\r"; the text after the last line end is always the last line.
std::vector<std::string> splitLines(const std::string& text);

// Without " \t\r\n" at both ends.
std::string trim(const std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
std::string removeSuffix(const std::string& text, const std::string& suffix);

// One line ended by "\n", "\r", "\r\n" or "\n\r" (consumed, not stored). End of input sets eof, and fail too
// when no character was read.
std::istream& getlineAnyEol(std::istream& in, std::string& line);

// Byte by byte through the C library's tolower and toupper.
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

// Replaces every occurrence of `from`, never searching inserted text again; returns the count. An empty
// `from` replaces nothing.
std::size_t replaceAll(std::string& text, const std::string& from, const std::string& to);
std::string replaceAllCopy(std::string text, const std::string& from, const std::string& to);

// Fills every "%1" with the argument, then lowers %2..%9 by one, so that calls in a row fill %1, %2, ...
std::string formatArgs(const std::string& format, const std::string& argument);

// Natural order, case-sensitive: digit runs compare by value ("img2" < "img10"), blanks and control
// characters are skipped. Returns -1, 0 or 1.
int naturalCompare(const char* a, const char* b);

std::string base64Encode(const std::string& bytes);
// White space is skipped; decoding stops at the first other character outside the alphabet ("=" included).
std::string base64Decode(const std::string& text);

// RFC 3986 percent-encoding byte by byte: bytes in `keep` are copied; bytes in `escape`, and every byte
// other than the ASCII letters, digits, '-', '.', '_' and '~', become '%' and two upper-case hex digits.
std::string urlEncode(const std::string& text, const std::string& keep, const std::string& escape);

// The bytes deflated at level 6 in one piece, with the gzip wrapper or as a raw deflate stream. Both throw
// std::runtime_error for data that cannot be processed (decompressString: truncated or not compressed).
std::string compressString(const std::string& bytes, bool gzip);
std::string decompressString(const std::string& bytes, bool gzip);

// A line of progress marks on the standard output that is ended before anything else is printed.
class ConsoleLine {
public:
    // Writes without a line end and flushes.
    void print(const std::string& text);
    // Ends the line when something was printed since the last end.
    void endLine();

private:
    bool ended_ = true;
};
