/*
 * Converts numbers, number lists, data type names and compact three-part vectors to and from text.
 * The typed public functions are thin wrappers: writing goes through formatValues and
 * std::to_chars, reading through parseValues or parseList and a stream set to the classic locale,
 * so both directions agree on the decimal point. Compact vectors take their own path, with
 * appendNumber for writing and split plus Variant for reading.
 */
#include "core/text_forms.h"

#include <charconv>
#include <locale>
#include <sstream>

#include "core/text_utils.h"
#include "core/variant.h"

namespace {

// Indexed directly by the DataType code, so the order must follow the enum. Slot 0 has no name,
// and both lookups start at DT_INT8 to stay clear of the null pointer.
const char* const kTypeNames[] = {nullptr,   "int8",   "uint8",   "int16",  "uint16", "float16",
                                  "int32",   "uint32", "float32", "int64",  "uint64", "float64"};

// 17 significant digits are enough to read any finite double back unchanged; 0.5 stays "0.5",
// while 0.1 becomes "0.10000000000000001". to_chars writes no terminator, so the returned end
// pointer bounds the append.
void appendNumber(std::string& out, double value) {
    char buffer[64];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 17).ptr);
}
// 9 digits do the same for a float: 0.1f becomes "0.100000001".
void appendNumber(std::string& out, float value) {
    char buffer[64];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 9).ptr);
}
// Serves the integer types; for double and float the overloads above are preferred. 32 characters
// hold any 64-bit value with its sign.
template <class I> void appendNumber(std::string& out, I value) {
    char buffer[32];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

template <class T> std::string formatValues(const T* values, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ' ';
        appendNumber(out, values[i]);
    }
    return out;
}

// Formatted stream extraction in the classic locale: a value that does not read becomes 0, and at the end of
// the text the value is not touched, exactly as the stream does it.
template <class T> bool parseValues(const std::string& text, T* values, size_t count) {
    std::istringstream in(text);
    // A new stream takes the global locale, which might expect a decimal comma, so this must come
    // before the first extraction.
    in.imbue(std::locale::classic());
    for (size_t i = 0; i < count; ++i)
        if (!(in >> values[i]))
            return false;
    return true;
}

template <class T> bool parseList(const std::string& text, std::vector<T>& values) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    // Read into a local first, so a failed extraction adds nothing: "1 2 x 3" appends 1 and 2.
    T value;
    while (in >> value)
        values.push_back(value);
    return true;
}

double partValue(const std::string& part) { return Variant(part).toDouble(); }

}  // namespace

std::string formatDataTypeName(DataType type) {
    if (type >= DT_INT8 && type <= DT_FLOAT64)
        return kTypeNames[type];
    return std::string();
}

bool parseDataTypeName(const std::string& text, DataType& type) {
    type = DT_UNDEFINED;
    for (int code = DT_INT8; code <= DT_FLOAT64; ++code)
        if (text == kTypeNames[code]) {
            type = DataType(code);
            return true;
        }
    return false;
}

bool parseDoubles(const std::string& text, double* values, size_t count) { return parseValues(text, values, count); }
bool parseFloats(const std::string& text, float* values, size_t count) { return parseValues(text, values, count); }
bool parseInts(const std::string& text, int32_t* values, size_t count) { return parseValues(text, values, count); }
bool parseUInts(const std::string& text, uint32_t* values, size_t count) { return parseValues(text, values, count); }
std::string formatDoubles(const double* values, size_t count) { return formatValues(values, count); }
std::string formatFloats(const float* values, size_t count) { return formatValues(values, count); }
std::string formatInts(const int32_t* values, size_t count) { return formatValues(values, count); }
std::string formatUInts(const uint32_t* values, size_t count) { return formatValues(values, count); }

bool parseIntList(const std::string& text, std::vector<int32_t>& values) { return parseList(text, values); }
bool parseUIntList(const std::string& text, std::vector<uint32_t>& values) { return parseList(text, values); }
bool parseFloatList(const std::string& text, std::vector<float>& values) { return parseList(text, values); }
bool parseDoubleList(const std::string& text, std::vector<double>& values) { return parseList(text, values); }
// An empty vector may pass a null pointer here; with a count of 0 formatValues does not read it.
std::string formatIntList(const std::vector<int32_t>& values) { return formatValues(values.data(), values.size()); }
std::string formatUIntList(const std::vector<uint32_t>& values) { return formatValues(values.data(), values.size()); }
std::string formatFloatList(const std::vector<float>& values) { return formatValues(values.data(), values.size()); }
std::string formatDoubleList(const std::vector<double>& values) { return formatValues(values.data(), values.size()); }

std::string formatCompactVector3(double x, double y, double z) {
    // Written as "not equal" so that a NaN always counts as a difference.
    const bool xy = !(x == y);
    const bool yz = !(y == z);
    std::string out;
    appendNumber(out, x);
    // (1, 2, 3) gives "1/2/3", (1, 2, 2) gives "1/2/", (1, 1, 2) gives "1//2" and (1, 1, 1) gives
    // "1".
    if (xy) {
        out += '/';
        appendNumber(out, y);
        out += '/';
        if (yz)
            appendNumber(out, z);
    } else if (yz) {
        out += "//";
        appendNumber(out, z);
    }
    return out;
}

bool parseCompactVector3(const std::string& text, double xyz[3]) {
    if (text.find('/') == std::string::npos) {
        xyz[0] = xyz[1] = xyz[2] = partValue(text);
        return true;
    }
    // Empty parts must be kept, since they carry meaning: without them "1//2" would have two parts
    // and be rejected.
    const std::vector<std::string> parts = split(text, "/", true);
    if (parts.size() != 3)
        return false;
    // An empty part repeats the value before it, so "1//2" reads as 1, 1, 2 and "1/2/" as 1, 2, 2.
    // An empty first part gives 0.
    double running = 0;
    for (int i = 0; i < 3; ++i) {
        if (!parts[i].empty())
            running = partValue(parts[i]);
        xyz[i] = running;
    }
    return true;
}
