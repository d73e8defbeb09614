/*
 * Converts numbers, times and byte counts to and from text through string streams fixed to the
 * classic locale, so the global locale has no influence. The number parsers share one template,
 * and the time functions for local time and UTC share one formatter. The significant-digit
 * formatter chooses between fixed and general notation and then corrects for rounding. Identifiers
 * are built from random bytes of the kernel.
 */
#include "core/number_text.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <type_traits>
#include <random>
#include <sstream>

#include <cerrno>
#include <sys/random.h>

namespace {

template <class Value>
Value parseWithClassicLocale(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    Value value = 0;
    in >> value;  // a failed extraction leaves 0, an out-of-range one the nearest limit
    // A number beyond the double range is a bad number, not the largest one: NaN makes every later check
    // for a finite value refuse it.
    if constexpr (std::is_floating_point_v<Value>)
        if (in.fail() && std::fabs(value) == std::numeric_limits<Value>::max())
            return std::numeric_limits<Value>::quiet_NaN();
    return value;
}

// Fills the buffer from the kernel's random source; std::random_device where that is unavailable.
void randomBytes(unsigned char* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from the bytes already filled.
        ssize_t got = ::getrandom(data + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // Fills only what is still missing, which also ends the outer loop.
            std::random_device device;
            for (; filled < size; ++filled) data[filled] = static_cast<unsigned char>(device() & 0xFF);
        }
    }
}

}  // namespace

double parseDouble(const std::string& text) { return parseWithClassicLocale<double>(text); }

// Out-of-range text gives the nearest limit, as integers have no NaN: "99999999999" becomes
// 2147483647 with a 32-bit int.
int parseInt(const std::string& text) { return parseWithClassicLocale<int>(text); }

std::int64_t parseInt64(const std::string& text) { return parseWithClassicLocale<std::int64_t>(text); }

bool parseTime(const std::string& text, std::tm& time, const std::string& format) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> std::get_time(&time, format.c_str());
    return !in.fail();
}

bool parseUtcTime(const std::string& text, std::time_t& seconds, const std::string& format) {
    // Starts from zero so that a format without a time of day, such as "%Y-%m-%d", yields
    // midnight.
    std::tm time{};
    if (!parseTime(text, time, format)) return false;
    // Reads the fields as UTC whatever the time zone of the process; mktime would apply the local
    // one.
    seconds = ::timegm(&time);
    return true;
}

std::string formatNumber(double value, char format, int precision) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (format == 'f') out << std::fixed;
    else if (format == 'e') out << std::scientific;
    out << std::setprecision(precision) << value;
    return out.str();
}

std::string formatSignificant(double value, char format, int digits, int width) {
    if (format != 'g') return formatNumber(value, format, digits);
    // Zero has no finite logarithm, so it must leave before the digit count below; infinities and
    // NaN leave on the next line for the same reason.
    if (value == 0) return "0";
    if (!std::isfinite(value)) return formatNumber(value, 'g', digits);
    // Position of the leading digit relative to the decimal point: 123.4 gives 3, 0.05 gives -1.
    const int before = static_cast<int>(std::floor(std::log10(std::fabs(value)))) + 1;
    // Integer digits and decimals are each checked against the width. 0.00001234 with 4 digits and
    // width 6 would need 4 + 4 = 8 decimals, so it goes to general notation.
    if (width < before || width < digits - before) return formatNumber(value, 'g', digits);
    // More integer digits than asked for are kept, not rounded away: 12345 with 3 digits and
    // enough width prints "12345".
    if (digits - before < 0) return formatNumber(value, 'f', 0);
    std::string text = formatNumber(value, 'f', digits - before);
    // Without decimals there is nothing to drop: 99.7 with 2 digits becomes "100", whose last zero
    // must stay.
    if (digits != before) {
        int significant = 0;
        bool started = false;
        for (char c : text) {
            if (c < '0' || c > '9') continue;
            if (c != '0') started = true;
            if (started) ++significant;
        }
        if (significant > digits) {
            // Rounding carried into a new leading digit (9.996 -> "10.00"): one decimal too many.
            text.pop_back();
            // Takes away a decimal point left at the end: 9.96 with 2 digits goes from "10.0"
            // through "10." to "10".
            if (!text.empty() && (text.back() < '0' || text.back() > '9')) text.pop_back();
        }
    }
    return text;
}

std::string trimTrailingZeros(const std::string& text) {
    // Zeros at the end of a whole number carry its value, so "100" must stay as it is.
    if (text.find('.') == std::string::npos || text.empty() || text.back() != '0') return text;
    std::string result = text;
    while (!result.empty() && result.back() == '0') result.pop_back();
    if (!result.empty() && result.back() == '.') result.pop_back();
    return result;
}

std::string padNumber(std::int64_t value, int width) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setw(width) << std::setfill('0') << value;
    return out.str();
}

std::string formatBytes(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Four divisions at most keep the index inside the unit table, so larger values stay in TB.
    // 1536 is divided once and gives "1.50 KB".
    for (int step = 0; step < 4; ++step) {
        if (value >= 1024) {
            value /= 1024;
            ++unit;
        }
    }
    std::string number = unit == 0 ? std::to_string(bytes) : formatNumber(value, 'f', 2);
    return number + " " + units[unit];
}

std::string formatGrouped(std::uint64_t value) {
    std::ostringstream out;
    // The locale takes ownership of the facet and deletes it, so it must not be deleted here.
    out.imbue(std::locale(std::locale::classic(), new LocalizedNumPunct));
    out << value;
    return out.str();
}

std::string formatTime(const std::tm& time, const std::string& format) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&time, format.c_str());
    return out.str();
}

std::string formatLocalTime(std::time_t seconds, const std::string& format) {
    std::tm time{};
    if (!::localtime_r(&seconds, &time)) return std::string();
    return formatTime(time, format);
}

std::string formatUtcTime(std::time_t seconds, const std::string& format) {
    std::tm time{};
    if (!::gmtime_r(&seconds, &time)) return std::string();
    return formatTime(time, format);
}

std::string makeUuid() {
    unsigned char bytes[16];
    randomBytes(bytes, sizeof bytes);
    unsigned groups[8];
    // Joins two bytes, high byte first, into each 16-bit group, printed below as four digits.
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    groups[3] = (groups[3] & 0x0FFF) | 0x4000;  // version 4
    groups[4] = (groups[4] & 0x3FFF) | 0x8000;  // variant 10
    // 32 digits, 4 hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%04x%04x-%04x-%04x-%04x-%04x%04x%04x", groups[0], groups[1], groups[2],
                  groups[3], groups[4], groups[5], groups[6], groups[7]);
    return text;
}

int clampNonNegative(int value) { return value < 0 ? 0 : value; }
