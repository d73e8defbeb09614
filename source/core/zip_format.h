#pragma once

// Record layouts and helpers shared by the reading and writing halves of ZipArchive. Internal to the
// archive engine: include only from its sources.

#include "core/zip_archive.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace zip_format {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kEndSize = 22;
// The writer's local headers always carry a 20-byte extra field, so a rewritten header keeps its size.
constexpr std::size_t kLocalExtraSize = 20;

constexpr std::uint32_t kInExtra = 0xFFFFFFFFu;
constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFEull;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kPaddingExtraId = 0xA11E;

inline std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | (static_cast<std::uint64_t>(get32(p + 4)) << 32);
}
inline void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// One line on the standard error stream; always returns false so that callers can `return fail(...)`.
bool fail(const std::string& message);

// Takes the zip64 values of the fields whose 32-bit slot holds 0xFFFFFFFF from the extra field.
bool parseZip64Extra(const std::string& extra, std::uint64_t& offset, std::uint64_t& compressedSize,
                     std::uint64_t& uncompressedSize);
// The true offset and sizes of a directory entry.
bool resolveSizes(const ZipEntry& entry, std::uint64_t& offset, std::uint64_t& compressedSize,
                  std::uint64_t& uncompressedSize);

}  // namespace zip_format

// The decompressor of the open read entry and the compressor of the open written entry.
struct ZipArchive::Codecs {
    z_stream inflater;
    bool inflaterActive = false;
    bz_stream bzipReader;
    bool bzipReaderActive = false;
    ZSTD_DCtx* zstdReader = nullptr;

    z_stream deflater;
    bool deflaterActive = false;
    bz_stream bzipWriter;
    bool bzipWriterActive = false;
    ZSTD_CCtx* zstdWriter = nullptr;

    Codecs() {
        std::memset(&inflater, 0, sizeof inflater);
        std::memset(&bzipReader, 0, sizeof bzipReader);
        std::memset(&deflater, 0, sizeof deflater);
        std::memset(&bzipWriter, 0, sizeof bzipWriter);
    }
    ~Codecs() {
        endReaders();
        endWriters();
    }
    void endReaders() {
        if (inflaterActive) inflateEnd(&inflater);
        inflaterActive = false;
        if (bzipReaderActive) BZ2_bzDecompressEnd(&bzipReader);
        bzipReaderActive = false;
        if (zstdReader) ZSTD_freeDCtx(zstdReader);
        zstdReader = nullptr;
    }
    void endWriters() {
        if (deflaterActive) deflateEnd(&deflater);
        deflaterActive = false;
        if (bzipWriterActive) BZ2_bzCompressEnd(&bzipWriter);
        bzipWriterActive = false;
        if (zstdWriter) ZSTD_freeCCtx(zstdWriter);
        zstdWriter = nullptr;
    }
};
