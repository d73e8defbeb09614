/*
 * Converts UTF-8 text between cases, encodings and wide characters, and counts and repairs it. The
 * case and local-encoding functions look up the process-wide codec on each call and hand over to
 * it when one is installed; otherwise they map single bytes or return the text unchanged. The wide
 * conversions depend on the C library's current locale, while length() and repair() look at the
 * bytes alone.
 */
#include "core/utf8_codec.h"

#include <atomic>
#include <cctype>
#include <cwchar>

namespace utf8 {

namespace {

std::atomic<Codec*> installedCodec{nullptr};

std::string mapBytes(const std::string& text, int (*mapping)(int)) {
    std::string result(text);
    // The C library's case functions accept only unsigned char values and EOF, so a negative char
    // has to be converted first.
    for (char& c : result) c = static_cast<char>(mapping(static_cast<unsigned char>(c)));
    return result;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Sequence length that a lead byte announces for repair; 0 for a byte that cannot start a sequence.
std::size_t announcedLength(unsigned char byte) {
    // C0 and C1 could only begin overlong forms, and lead bytes from F5 up lie beyond U+10FFFF, so
    // neither is accepted.
    if (byte >= 0xC2 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF4) return 4;
    return 0;
}

}  // namespace

Codec* setCodec(Codec* codec) { return installedCodec.exchange(codec); }

Codec* codec() { return installedCodec.load(std::memory_order_acquire); }

std::string toLower(const std::string& text) {
    if (Codec* c = codec()) return c->toLower(text);
    return mapBytes(text, [](int byte) { return std::tolower(byte); });
}

std::string toUpper(const std::string& text) {
    if (Codec* c = codec()) return c->toUpper(text);
    return mapBytes(text, [](int byte) { return std::toupper(byte); });
}

std::string toLocal(const std::string& text) {
    if (Codec* c = codec()) return c->toLocal(text);
    return text;
}

std::string fromLocal(const std::string& text) {
    if (Codec* c = codec()) return c->fromLocal(text.c_str());
    return text;
}

std::wstring toWide(const std::string& text) {
    std::wstring result;
    result.reserve(text.size());
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        wchar_t wide = 0;
        std::size_t used = std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            // Invalid or cut-off sequence: mark the byte and start afresh with the next one.
            result.push_back(L'?');
            // After a failure the state is unspecified or stuck inside a character, which would
            // spoil the next conversion.
            state = std::mbstate_t{};
            ++i;
        } else if (used == 0) {
            result.push_back(L'\0');
            // A zero byte is reported as length 0, so the step is fixed here; adding `used` would
            // loop forever.
            ++i;
        } else {
            result.push_back(wide);
            i += used;
        }
    }
    return result;
}

std::string fromWide(const std::wstring& text) {
    std::string result;
    result.reserve(text.size());
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t wide : text) {
        std::size_t written = std::wcrtomb(buffer, wide, &state);
        if (written == static_cast<std::size_t>(-1)) {
            result.push_back('?');
            state = std::mbstate_t{};
        } else {
            result.append(buffer, written);
        }
    }
    return result;
}

std::size_t length(const std::string& text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        std::size_t step = 1;
        if ((byte & 0xE0) == 0xC0) step = 2;
        else if ((byte & 0xF0) == 0xE0) step = 3;
        else if ((byte & 0xF8) == 0xF0) step = 4;
        ++count;
        // The step may pass the end, so a cut-off last sequence still counts as one character. A
        // stray continuation byte counts as one too.
        i += step;
    }
    return count;
}

std::string repair(const std::string& bytes) {
    std::string result(bytes);
    const std::size_t size = result.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = static_cast<unsigned char>(result[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t expected = announcedLength(lead);
        if (expected == 0) {
            result[i] = '?';
            ++i;
            continue;
        }
        std::size_t seen = 0;
        while (seen + 1 < expected && i + 1 + seen < size &&
               isContinuation(static_cast<unsigned char>(result[i + 1 + seen]))) {
            ++seen;
        }
        if (seen + 1 == expected) {
            i += expected;
            continue;
        }
        for (std::size_t k = 0; k <= seen; ++k) result[i + k] = '?';
        i += seen + 1;
    }
    return result;
}

}  // namespace utf8
