#pragma once

// The ZIP/zip64 archive engine under every project container and asset archive. One object either reads
// or writes an archive through a ZipStream.
//
// Reading works by directory (the central directory is loaded and entries are opened by index) or by
// offset (no directory; an entry is opened from its local header at an offset recorded elsewhere).
// Members stored, deflated, bzip2- or Zstandard-compressed are delivered with a CRC-32 check; damaged or
// truncated data makes read return 0 with readFailed() set, never a shorter member.
//
// Writing is one pass: a provisional local header, the data, the final header written back in place, and
// the central directory (with zip64 records where needed) at finish. Deflate input is compressed in
// parallel chunks whose raw streams join into one.
//
// Failures print one "Error: ..." line to the standard error stream and return false; system-level I/O
// errors of the stream backend throw file_io_error.

#include "core/zip_stream.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zip {
constexpr int Stored = 0;
constexpr int Deflate = 8;
constexpr int Bzip2 = 12;
constexpr int Zstandard = 93;
}  // namespace zip

struct ZipEntry {
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t modTime = 0;
    std::uint16_t modDate = 0;
    std::uint32_t crc32 = 0;
    // 0xFFFFFFFF when the value is in the zip64 extra field.
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t diskNumberStart = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    std::uint32_t localHeaderOffset = 0;
    std::string name;
    std::string extra;
    std::string comment;
};

struct ZipEntryInfo {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t offset = 0;  // absolute stream position of the local header
    std::string name;
    std::string comment;
};

// A member deflated ahead of time, on any thread, and then added whole by addPrecompressedEntry: the raw
// deflate stream, the CRC-32 and size of the original bytes, and the level it was made with.
struct ZipPrecompressed {
    std::vector<unsigned char> data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    int level = 6;
};

namespace zip {
// Deflates `size` bytes (under 4 GiB) into `out` with the archive writer's own compressor. Safe to call
// from many threads at once; false, with an "Error: ..." line, on failure.
bool precompress(const void* data, std::uint64_t size, int level, ZipPrecompressed& out);
}  // namespace zip

// A member as the archive stream classes index it.
struct ZipIndexEntry {
    std::uint64_t index = 0;   // position in the archive's directory
    std::uint64_t offset = 0;  // absolute stream position of the local header
    std::uint64_t size = 0;    // uncompressed size
};

class ZipArchive {
public:
    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Drops the stream and the entries without finishing anything.
    void reset();

    bool openRead(const std::string& path, bool readDirectory);
    bool attachRead(std::istream& input, bool readDirectory);
    bool attachReadStream(std::unique_ptr<ZipStream> stream, bool readDirectory);

    bool openWrite(const std::string& path);
    bool attachWrite(std::ostream& output);
    bool attachWriteStream(std::unique_ptr<ZipStream> stream);

    bool isOpen() const { return stream_ != nullptr; }
    std::uint64_t entryCount() const { return entries_.size(); }
    bool entryInfo(std::uint64_t index, ZipEntryInfo& info) const;
    const std::string& comment() const { return comment_; }

    bool openEntry(std::uint64_t index);
    // `offset` of the local header, counted from the archive's base.
    bool openEntryAt(std::uint64_t offset);
    // Bytes of the open entry; 0 at its end or on failure (see readFailed).
    std::uint64_t read(void* buffer, std::uint64_t size);
    // The open entry's data was found damaged, truncated or failing its CRC-32.
    bool readFailed() const { return readFailed_; }
    // Closes the open entry; for a read entry false when its data failed, or when it was read to its end
    // and the CRC-32 differs; for a written entry false when its data or header could not be written.
    bool closeEntry();
    std::string currentName() const;

    void setKeepEntriesInMemory(bool keep) { keepEntriesInMemory_ = keep; }
    // method zip::Stored, zip::Deflate, zip::Bzip2 or zip::Zstandard; level is the deflate level, the
    // bzip2 block size in 100 kB or the Zstandard level. An empty name is stored as "-".
    bool createEntry(const std::string& name, int method, int level);
    std::uint64_t write(const void* data, std::uint64_t size);
    // Adds a whole deflated member made by zip::precompress, closing any open entry first.
    bool addPrecompressedEntry(const std::string& name, const ZipPrecompressed& member);

    // Closes the open entry and, for an archive being written, writes the central directory.
    bool finish();
    // finish, then releases the stream; false (keeping the stream) when finish fails.
    bool close();

private:
    struct Codecs;

    std::int64_t findEndRecord();
    bool readDirectory();
    bool openLocalData(std::uint64_t offset, std::uint16_t nameLength, std::uint16_t extraLength,
                       std::uint64_t compressedSize, std::uint64_t uncompressedSize, std::uint32_t expectedCrc,
                       std::uint16_t flags, std::uint16_t method, std::string name);
    bool closeReadEntry();
    std::uint64_t failRead(const std::string& message);

    bool writeLocalHeader(const ZipEntry& entry);
    bool compressData(const void* data, std::uint64_t size, bool finishing);
    bool deflateBatch(bool finishing);
    bool flushBuffer(bool force);
    bool closeWriteEntry();
    bool writeCentralDirectory();
    bool appendToWriteBuffer(const unsigned char* data, std::uint64_t size);

    std::unique_ptr<ZipStream> stream_;
    std::vector<ZipEntry> entries_;
    std::uint64_t base_ = 0;
    bool writing_ = false;
    std::uint64_t bufferLimit_ = 10485760;
    bool keepEntriesInMemory_ = false;
    std::unique_ptr<Codecs> codecs_;

    // Reading.
    std::vector<unsigned char> input_;
    std::uint64_t inputPos_ = 0;
    std::uint64_t inputEnd_ = 0;
    std::uint32_t crc_ = 0;
    std::uint32_t expectedCrc_ = 0;
    std::uint64_t compressedLeft_ = 0;
    std::uint64_t uncompressedLeft_ = 0;
    int readMethod_ = 0;
    std::string currentName_;
    bool encrypted_ = false;
    bool entryOpenForReading_ = false;
    bool readFailed_ = false;

    // Writing.
    int level_ = 6;
    std::vector<unsigned char> pending_;
    std::uint64_t dictLength_ = 0;
    std::vector<unsigned char> writeBuffer_;
    std::uint64_t fill_ = 0;
    bool flushed_ = false;
    ZipEntry current_;
    int writeMethod_ = 0;
    std::uint32_t writeCrc_ = 0;
    std::uint64_t compressedSize_ = 0;
    std::uint64_t uncompressedSize_ = 0;
    std::uint64_t localHeaderOffset_ = 0;
    bool entryOpenForWriting_ = false;

    std::string comment_;
};

// Positions a plain stream at the data of a stored (uncompressed) entry whose local header is at `offset`,
// checking that it holds `expectedSize` bytes.
bool locateStoredData(std::istream& stream, std::uint64_t offset, std::uint64_t expectedSize);
