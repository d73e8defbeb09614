#pragma once

// Byte-level helpers of the small format classes: fixed-width integers in either byte order, the size of
// what a stream still holds (so that no header can make a reader allocate more than the file could fill)
// and the one way these readers report why a file was refused.

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace format_bytes {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void putLe16(std::string& out, uint32_t v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
inline void putLe32(std::string& out, uint32_t v) {
    putLe16(out, v & 0xFFFF);
    putLe16(out, v >> 16);
}
inline void putBe16(std::string& out, uint32_t v) {
    out += char((v >> 8) & 0xFF);
    out += char(v & 0xFF);
}
inline void putBe32(std::string& out, uint32_t v) {
    putBe16(out, v >> 16);
    putBe16(out, v & 0xFFFF);
}

// The bytes from the stream's current position to its end; the position is kept. 0 when the stream cannot
// tell (it is then treated as empty).
uint64_t remainingBytes(std::istream& stream);

// Reads exactly `size` bytes; false on a short read.
bool readExact(std::istream& stream, void* out, uint64_t size);

// Seeks to an absolute position; false when the stream refuses.
bool seekTo(std::istream& stream, uint64_t position);

// Writes "<format> error: <message>" and a line end to the error stream and returns false.
bool formatError(const char* format, const std::string& message);

// True when `count` items of `itemBytes` bytes each fit in `available` bytes (no overflow on the way).
inline bool fits(uint64_t count, uint64_t itemBytes, uint64_t available) {
    return itemBytes == 0 || count <= available / itemBytes;
}

// Whether compressed data of `fileBytes` bytes can plausibly decode to `decodedBytes`. Codecs with
// run-length or skip modes can expand without a fixed bound, so this accepts a generous ratio plus a
// small floor: what it stops is a tiny file that declares a huge image deciding how much memory is taken.
inline bool plausibleExpansion(uint64_t decodedBytes, uint64_t fileBytes) {
    constexpr uint64_t kRatio = 2048;
    constexpr uint64_t kFloor = uint64_t(16) << 20;
    return fileBytes <= (UINT64_MAX - kFloor) / kRatio && decodedBytes <= fileBytes * kRatio + kFloor;
}

}  // namespace format_bytes
