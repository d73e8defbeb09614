/*
 * Grows one byte string whose positions double as offsets, starting with an 8-byte header whose
 * first-directory offset is left at zero. Callers add directories and raw data, keep the offsets
 * returned, then fill in the links through setFirstDirectory and patch32, because a target's
 * position is known only once it is written. Integers go through put, which follows the byte order
 * chosen at construction.
 */
#pragma once

// Builds small TIFF-structured metadata blocks byte by byte, in either byte order, for crafted test input.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TiffBlockBuilder {
public:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        std::string bytes;  // the value in the block's byte order; placed inline when it fits in 4 bytes
        // When set, bytes is ignored and directory() writes a zero word.
        bool pointer = false;  // value word patched later through patchPointer
    };

    explicit TiffBlockBuilder(bool bigEndian) : big_(bigEndian) {
        bytes_ = big_ ? std::string("MM", 2) : std::string("II", 2);
        append16(42);
        append32(0);
    }

    std::string u16(uint16_t v) const {
        std::string s(2, '\0');
        put(s, 0, v, 2);
        return s;
    }
    std::string u32(uint32_t v) const {
        std::string s(4, '\0');
        put(s, 0, v, 4);
        return s;
    }
    std::string rationals(const std::vector<std::pair<uint32_t, uint32_t>>& values) const {
        std::string s;
        for (auto [n, d] : values) s += u32(n) + u32(d);
        return s;
    }
    static std::string ascii(const std::string& text, bool terminated) {
        return terminated ? text + std::string(1, '\0') : text;
    }

    // Appends a directory and returns its offset; `valueWords` receives the positions of the value words.
    uint32_t directory(const std::vector<Entry>& entries, uint32_t next, std::vector<uint32_t>* valueWords = nullptr) {
        const uint32_t at = static_cast<uint32_t>(bytes_.size());
        append16(static_cast<uint16_t>(entries.size()));
        std::vector<std::pair<uint32_t, const Entry*>> outOfLine;
        for (const Entry& e : entries) {
            append16(e.tag);
            append16(e.type);
            append32(e.count);
            const uint32_t word = static_cast<uint32_t>(bytes_.size());
            if (valueWords) valueWords->push_back(word);
            // Short values start at the word's first byte in both orders: big-endian u16(7) is 00
            // 07 and becomes 00 07 00 00.
            if (!e.pointer && e.bytes.size() <= 4) {
                std::string w = e.bytes;
                w.resize(4, '\0');
                bytes_ += w;
            } else {
                append32(0);
                if (!e.pointer) outOfLine.emplace_back(word, &e);
            }
        }
        // Kept so that patch32(lastNextWord(), offset) can chain a later directory; the next
        // directory() call overwrites it.
        nextWord_ = static_cast<uint32_t>(bytes_.size());
        append32(next);
        // Long values follow the next-directory word in entry order, without alignment padding.
        // The stored pointers refer into entries, which must stay unchanged until here.
        for (auto [word, e] : outOfLine) {
            patch32(word, static_cast<uint32_t>(bytes_.size()));
            bytes_ += e->bytes;
        }
        return at;
    }

    void setFirstDirectory(uint32_t offset) { patch32(4, offset); }
    void patch32(uint32_t position, uint32_t value) { put(bytes_, position, value, 4); }
    uint32_t lastNextWord() const { return nextWord_; }
    uint32_t append(const std::string& raw) {
        const uint32_t at = static_cast<uint32_t>(bytes_.size());
        bytes_ += raw;
        return at;
    }
    const std::string& bytes() const { return bytes_; }

private:
    void put(std::string& s, size_t at, uint32_t v, int width) const {
        for (int i = 0; i < width; ++i) {
            // For 0x1234 at width 2 the first byte takes shift 8 when big-endian, giving 12, and
            // shift 0 when little-endian, giving 34.
            const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            s[at + i] = static_cast<char>((v >> shift) & 0xFF);
        }
    }
    void append16(uint16_t v) { bytes_ += u16(v); }
    void append32(uint32_t v) { bytes_ += u32(v); }

    bool big_;
    std::string bytes_;
    uint32_t nextWord_ = 0;
};
