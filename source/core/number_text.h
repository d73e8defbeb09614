#pragma once

// Numbers, byte sizes, times and random identifiers as text, independent of the user's locale: parsing and
// printing use the classic "C" conventions ("." as decimal point, no grouping unless asked for).

#include <cstdint>
#include <ctime>
#include <locale>
#include <string>

// Thousands separated by "," in groups of three.
class LocalizedNumPunct : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Leading white space is skipped and text after the number ignored; 0 when the text does not begin with a
// number; NaN for a number beyond the double range.
double parseDouble(const std::string& text);
int parseInt(const std::string& text);
std::int64_t parseInt64(const std::string& text);

// Parses by a strftime-style format ("%Y-%m-%dT%H:%M:%S"); text after the last field is ignored.
bool parseTime(const std::string& text, std::tm& time, const std::string& format);
// As parseTime, the fields taken as UTC; `seconds` is left untouched on failure.
bool parseUtcTime(const std::string& text, std::time_t& seconds, const std::string& format);

// 'f' fixed, 'e' scientific, any other character the general notation; precision as for a stream.
std::string formatNumber(double value, char format, int precision);
// With 'g': `digits` significant digits in fixed notation when that fits in `width`, else as formatNumber.
std::string formatSignificant(double value, char format, int digits, int width);
// "1.500" -> "1.5", "2.000" -> "2"; text without "." is returned unchanged.
std::string trimTrailingZeros(const std::string& text);
// Right-aligned in `width`, filled with '0' (a negative value keeps the zeros before its sign).
std::string padNumber(std::int64_t value, int width);
// "512 B", "1.50 KB", ... up to "TB".
std::string formatBytes(std::uint64_t bytes);
// "1,234,567".
std::string formatGrouped(std::uint64_t value);

std::string formatTime(const std::tm& time, const std::string& format);
// Empty text when the time cannot be converted.
std::string formatLocalTime(std::time_t seconds, const std::string& format);
std::string formatUtcTime(std::time_t seconds, const std::string& format);

// A random (version 4) identifier in the 8-4-4-4-12 layout, drawn from the operating system's random source.
// Unique, but not meant as a secret.
std::string makeUuid();

int clampNonNegative(int value);
