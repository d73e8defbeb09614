// Conversions of Variant values between kinds and the locale-independent text forms.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <type_traits>
#include <cctype>
#include <utility>

#include "core/variant.h"

namespace {

// Storage types of the scalar kinds. A char element is handled as a signed byte on every platform.
template <uint32_t Tag> struct kind;
template <> struct kind<1> { using type = bool; };
template <> struct kind<2> { using type = signed char; };
template <> struct kind<3> { using type = signed char; };
template <> struct kind<4> { using type = unsigned char; };
template <> struct kind<5> { using type = short; };
template <> struct kind<6> { using type = unsigned short; };
template <> struct kind<7> { using type = int; };
template <> struct kind<8> { using type = unsigned int; };
template <> struct kind<9> { using type = long; };
template <> struct kind<10> { using type = unsigned long; };
template <> struct kind<11> { using type = long long; };
template <> struct kind<12> { using type = unsigned long long; };
template <> struct kind<13> { using type = half; };
template <> struct kind<14> { using type = float; };
template <> struct kind<15> { using type = double; };

// half is left out because convertElement() widens it to float in branches of its own.
template <class T> constexpr bool is_float_kind = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Float to integer truncates toward zero into a wider intermediate. Values outside the intermediate (and
// NaN) have no natural result; they saturate, NaN gives 0, so that no conversion is undefined.
template <class I, class F> I truncateSaturated(F value) {
    if (std::isnan(value))
        return 0;
    const F t = std::trunc(value);
    if (t <= static_cast<F>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
    // The limit may round up in F: for int32_t and float it becomes 2147483648, one above the real
    // maximum. Testing with >= therefore catches that value too, and whatever passes on to the
    // cast fits in I.
    if (t >= static_cast<F>(std::numeric_limits<I>::max()))
        return std::numeric_limits<I>::max();
    return static_cast<I>(t);
}

template <class F> uint64_t truncateToUnsigned64(F value) {
    if (std::isnan(value))
        return 0;
    const F t = std::trunc(value);
    // A negative value wraps like a negative integer does.
    if (t < 0)
        return static_cast<uint64_t>(truncateSaturated<int64_t>(t));
    // The bound is 2^64, which both float and double hold exactly. Below zero the path above
    // applies instead: -1.0 gives 18446744073709551615, while -0.5 has already been truncated to
    // zero and gives 0.
    if (t >= static_cast<F>(18446744073709551616.0))
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(t);
}

template <class D, class F> D floatToInteger(F value) {
    // Narrow targets saturate at 32 bits and then wrap to their own width, so 300.7 becomes 44 as
    // an unsigned char, and 3e9 becomes 2147483647 and then -1 as a signed char. An unsigned int
    // goes through 64 bits instead, so -1.0 gives 4294967295 and 5e9 wraps to 705032704.
    if constexpr (sizeof(D) < 4 || std::is_same_v<D, int>)
        return static_cast<D>(truncateSaturated<int32_t>(value));
    else if constexpr (std::is_same_v<D, unsigned int> || std::is_signed_v<D>)
        return static_cast<D>(truncateSaturated<int64_t>(value));
    else
        return static_cast<D>(truncateToUnsigned64(value));
}

template <class D, class S> D convertElement(S s) {
    if constexpr (std::is_same_v<D, S>) {
        // The branch order matters: identical types leave first, then bool on either side, then
        // half, so that the later branches need not handle those types again.
        return s;
    } else if constexpr (std::is_same_v<D, bool>) {
        // Tests against zero instead of truncating, so 0.5 is true, and so is NaN.
        if constexpr (std::is_same_v<S, half>)
            return static_cast<float>(s) != 0.0f;
        else
            return s != 0;
    } else if constexpr (std::is_same_v<S, bool>) {
        if constexpr (std::is_same_v<D, half>)
            return half(s ? 1.0f : 0.0f);
        else
            return static_cast<D>(s ? 1 : 0);
    } else if constexpr (std::is_same_v<D, half>) {
        // Every other source reaches half through float, so a double is rounded twice.
        return half(static_cast<float>(s));
    } else if constexpr (std::is_same_v<S, half>) {
        const float f = static_cast<float>(s);
        if constexpr (std::is_floating_point_v<D>)
            return static_cast<D>(f);
        else
            return floatToInteger<D>(f);
    } else if constexpr (is_float_kind<S> && std::is_integral_v<D>) {
        return floatToInteger<D>(s);
    } else {
        // integer to integer (two's complement, C++20 guarantees the wrap), integer to floating point
        // (nearest), double and float between each other.
        return static_cast<D>(s);
    }
}

template <class D, class S> void convertElements(const void* in, void* out, uint64_t count) {
    const unsigned char* src = static_cast<const unsigned char*>(in);
    unsigned char* dst = static_cast<unsigned char*>(out);
    for (uint64_t i = 0; i < count; ++i) {
        S s;
        // Elements are copied in and out as bytes, so neither buffer has to be aligned for its
        // type.
        std::memcpy(&s, src + i * sizeof(S), sizeof(S));
        const D d = convertElement<D, S>(s);
        std::memcpy(dst + i * sizeof(D), &d, sizeof(D));
    }
}

using ElementConverter = void (*)(const void*, void*, uint64_t);

template <uint32_t D, uint32_t... S>
constexpr std::array<ElementConverter, 16> convertersTo(std::integer_sequence<uint32_t, S...>) {
    // The sequence runs from 0 to 14, so S + 1 covers kinds 1 to 15; the leading null fills column
    // 0 and lets a source kind index the row directly.
    return {nullptr, &convertElements<typename kind<D>::type, typename kind<S + 1>::type>...};
}

template <uint32_t... D>
constexpr std::array<std::array<ElementConverter, 16>, 16> converterTable(std::integer_sequence<uint32_t, D...>) {
    // Row 0 is all null for the same reason. Callers must keep both indices within 1 to 15, since
    // a null entry is not checked before the call.
    return {std::array<ElementConverter, 16>{}, convertersTo<D + 1>(std::make_integer_sequence<uint32_t, 15>())...};
}

// [target kind][source kind], kinds 1..15.
const std::array<std::array<ElementConverter, 16>, 16> kConverters =
    converterTable(std::make_integer_sequence<uint32_t, 15>());

// Maps an array tag to the kind of its elements, for example Int32Array (23) to Int32 (7). Scalar,
// text and custom tags come back unchanged.
uint32_t kindOf(uint32_t tag) { return tag >= 17 && tag <= 31 ? tag - 16 : tag; }
bool isTextKind(uint32_t tag) { return tag == Variant::String || tag == Variant::StringList; }

// ---- formatting ----

template <class F> std::string formatFloat(F value, int precision) {
    // The longest output, a double with sign, 17 digits, point and exponent, takes 24 characters,
    // so the conversion cannot run out of room and its error code is not looked at.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, precision);
    return std::string(buffer, result.ptr);
}

template <class I> std::string formatInteger(I value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, result.ptr);
}

// Formats the single element at p, which need not be aligned. The precisions 5, 9 and 17 are the
// digits that half, float and double need to be read back unchanged, at the price of longer texts:
// the double 0.1 becomes "0.10000000000000001".
std::string formatElement(uint32_t kindTag, const unsigned char* p) {
    auto load = [p](auto& v) { std::memcpy(&v, p, sizeof(v)); return v; };
    switch (kindTag) {
    case 1: return *p ? "true" : "false";
    // Character kinds are written as numbers, so 'A' becomes "65"; parseElement() reads them the
    // same way.
    case 2:
    case 3: { signed char v; return formatInteger(static_cast<int>(load(v))); }
    case 4: { unsigned char v; return formatInteger(static_cast<unsigned>(load(v))); }
    case 5: { short v; return formatInteger(static_cast<int>(load(v))); }
    case 6: { unsigned short v; return formatInteger(static_cast<unsigned>(load(v))); }
    case 7: { int v; return formatInteger(load(v)); }
    case 8: { unsigned v; return formatInteger(load(v)); }
    case 9: { long v; return formatInteger(load(v)); }
    case 10: { unsigned long v; return formatInteger(load(v)); }
    case 11: { long long v; return formatInteger(load(v)); }
    case 12: { unsigned long long v; return formatInteger(load(v)); }
    case 13: { half v; return formatFloat(static_cast<float>(load(v)), 5); }
    case 14: { float v; return formatFloat(load(v), 9); }
    case 15: { double v; return formatFloat(load(v), 17); }
    default: return std::string();
    }
}

// ---- parsing ----

// Formatted stream input in the classic locale: leading blanks skipped, the longest number read, the rest
// ignored; no number gives 0, a value out of range the type's limit (unsigned types accept a minus sign
// and wrap). These are exactly the standard stream rules, so the stream does the reading.
class PieceReader {
public:
    PieceReader() { stream_.imbue(std::locale::classic()); }

    template <class T> T read(const std::string& piece) {
        // The previous read usually ends at the end of its piece and leaves the end or fail bit
        // set; without clearing it the next extraction would fail at once.
        stream_.clear();
        stream_.str(piece);
        T value{};
        stream_ >> value;
        // Only a failure that left 0 is tried again. An overflowing number also fails, but the
        // stream has stored the limit, which must stay.
        if constexpr (std::is_floating_point_v<T>)
            if (stream_.fail() && value == T(0)) value = leadingNumber<T>(piece, value);
        return value;
    }

private:
    // The stream takes in an exponent mark that has no digits ("2e", "2e+") and then fails with 0; the
    // longest leading part that forms a number is what was meant.
    template <class T> static T leadingNumber(const std::string& piece, T fallback) {
        // from_chars does not skip blanks and rejects a plus sign, so both are handled by hand
        // before it is called.
        size_t start = 0;
        while (start < piece.size() && std::isspace(static_cast<unsigned char>(piece[start]))) ++start;
        bool negative = false;
        if (start < piece.size() && (piece[start] == '+' || piece[start] == '-')) negative = piece[start++] == '-';
        // Requiring a digit or a point keeps out "inf" and "nan", which from_chars would accept,
        // and also a second minus sign.
        if (start >= piece.size() || !(std::isdigit(static_cast<unsigned char>(piece[start])) || piece[start] == '.'))
            return fallback;
        T value{};
        // Stops before an exponent mark without digits, so "2e+" gives 2. A lone "." passes the
        // test above but fails here and yields the fallback.
        const auto result = std::from_chars(piece.data() + start, piece.data() + piece.size(), value,
                                            std::chars_format::general);
        if (result.ec != std::errc()) return fallback;
        return negative ? -value : value;
    }

    std::istringstream stream_;
};

// Writes one element of the given kind at out, which must have room for its width. A piece without
// a number gives 0, and the bool kind knows only the texts of isTrueString(), so "TRUE" and "2"
// are false.
void parseElement(PieceReader& reader, uint32_t kindTag, const std::string& piece, unsigned char* out) {
    // The number of bytes written follows from the argument's type, so each case has to pass
    // exactly the storage type of its kind.
    auto store = [out](auto v) { std::memcpy(out, &v, sizeof(v)); };
    switch (kindTag) {
    case 1: store(static_cast<bool>(isTrueString(piece))); break;
    case 2:
    // Small integers are read as 32-bit and then narrowed. Reading straight into a char type would
    // take one character, turning "7" into 55. Narrowing wraps: "300" gives 44 as an unsigned
    // char, and "70000" gives 4464 as a short.
    case 3: store(static_cast<signed char>(reader.read<int32_t>(piece))); break;
    case 4: store(static_cast<unsigned char>(reader.read<int32_t>(piece))); break;
    case 5: store(static_cast<short>(reader.read<int32_t>(piece))); break;
    case 6: store(static_cast<unsigned short>(reader.read<int32_t>(piece))); break;
    case 7: store(reader.read<int>(piece)); break;
    case 8: store(reader.read<unsigned int>(piece)); break;
    case 9: store(reader.read<long>(piece)); break;
    case 10: store(reader.read<unsigned long>(piece)); break;
    case 11: store(reader.read<long long>(piece)); break;
    case 12: store(reader.read<unsigned long long>(piece)); break;
    case 13: store(half(reader.read<float>(piece))); break;
    case 14: store(reader.read<float>(piece)); break;
    case 15: store(reader.read<double>(piece)); break;
    default: break;
    }
}

std::vector<std::string> splitAtSemicolons(const char* text, size_t length) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // Running up to i == length emits the last piece as well. "1;2;" therefore gives "1", "2" and
    // an empty piece, and an empty text gives one empty piece, not none.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == ';') {
            pieces.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return pieces;
}

// Semicolons inside a piece are not escaped, so a list holding "a;b" comes back from
// splitAtSemicolons() as two texts.
std::string joinWithSemicolons(const std::vector<std::string>& pieces) {
    std::string result;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            result += ';';
        result += pieces[i];
    }
    return result;
}

// The texts of a text list: each read up to its zero byte, the next one starting after it.
std::vector<std::string> listTexts(const Variant& list) {
    std::vector<std::string> texts;
    texts.reserve(list.count());
    const char* p = static_cast<const char*>(list.data());
    const char* end = p + list.byteSize();
    // Both the count and the end of the block bound the walk, so a count larger than the stored
    // texts cannot lead past the block.
    for (uint64_t i = 0; i < list.count() && p && p < end; ++i) {
        const char* zero = static_cast<const char*>(std::memchr(p, 0, end - p));
        const char* stop = zero ? zero : end;
        texts.emplace_back(p, stop - p);
        p = zero ? zero + 1 : end;
    }
    return texts;
}

std::string textOf(const Variant& text) {
    const char* p = static_cast<const char*>(text.data());
    if (!p)
        return std::string();
    // The length is bounded by the byte size because a text given room by reset() may lack its
    // zero byte. A zero byte inside the text ends it early.
    return std::string(p, strnlen(p, text.byteSize()));
}

}  // namespace

bool isTrueString(const std::string& text) {
    return text == "yes" || text == "true" || text == "1";
}

// The result has either exactly the target tag or is invalid. value() and toVector() call
// themselves on it and would not stop if another tag could come back. Numbers go to numbers
// through kConverters; everything that involves text goes through a list of pieces, one per
// element.
Variant Variant::convert(const Variant& source, Type target) {
    if (target == Invalid || !source.isValid())
        return Variant();
    if (source.type() == target)
        return source;

    const uint32_t from = source.type();
    if (!isTextKind(from) && !isTextKind(target)) {
        if (target > DoubleArray || isCustomTag(from))
            return Variant();
        const uint32_t fromKind = kindOf(from);
        const uint32_t toKind = kindOf(target);
        // The count is kept even for a scalar target: an Int32Array of 3 converted to Double uses
        // kConverters[15][7] and holds 3 doubles, of which value<double>() returns the first.
        Variant result(target, source.count());
        if (source.count() > 0)
            kConverters[toKind][fromKind](source.data(), result.data(), source.count());
        return result;
    }

    // The target can only be a text or a text list here, as the numeric pairs have returned above.
    // A program value has no text form and contributes an empty string, so its conversion is valid
    // but empty.
    if (!isTextKind(from)) {
        std::vector<std::string> texts;
        texts.reserve(source.count());
        const unsigned char* p = static_cast<const unsigned char*>(source.data());
        const size_t width = elementSize(from);
        for (uint64_t i = 0; i < source.count(); ++i)
            texts.push_back(isCustomTag(from) || !p ? std::string() : formatElement(kindOf(from), p + i * width));
        if (target == StringList)
            return Variant(texts);
        return Variant(joinWithSemicolons(texts));
    }

    std::vector<std::string> pieces;
    if (from == String) {
        const std::string text = textOf(source);
        pieces = splitAtSemicolons(text.data(), text.size());
    } else {
        pieces = listTexts(source);
    }
    if (target == StringList)
        return Variant(pieces);
    if (target == String)
        return Variant(joinWithSemicolons(pieces));
    if (target > DoubleArray)
        return Variant();
    // One element per piece: "1;2;3" to Int32 gives count 3 and 12 bytes. An empty text still
    // gives one element, 0, so an empty array that went through text comes back with one element.
    // A list without texts gives count 0, and the loop never touches the null pointer.
    Variant result(target, pieces.size());
    unsigned char* out = static_cast<unsigned char*>(result.data());
    const uint32_t toKind = kindOf(target);
    const size_t width = elementSize(target);
    // One reader serves all pieces, so the stream and its locale are set up only once.
    PieceReader reader;
    for (size_t i = 0; i < pieces.size(); ++i)
        parseElement(reader, toKind, pieces[i], out + i * width);
    return result;
}

// A failed conversion leaves this Variant invalid and its old contents are lost; a caller that
// still needs them has to use convert().
bool Variant::convertInPlace(Type target) {
    if (type_ == target)
        return true;
    Variant converted = convert(*this, target);
    *this = converted;
    return isValid();
}

std::string Variant::toString() const {
    if (type_ == Invalid)
        return std::string();
    if (type_ == String)
        return textOf(*this);
    // Several elements come out joined, so an Int32Array of 1, 2 and 3 reads "1;2;3".
    return textOf(convert(*this, String));
}

std::vector<std::string> Variant::toStringList() const {
    if (type_ == Invalid)
        return {};
    if (type_ == StringList)
        return listTexts(*this);
    // A plain text is split on this path, so "a;b" gives two texts and an empty text gives one
    // empty entry.
    return listTexts(convert(*this, StringList));
}
