#include "core/zip_archive.h"

#include "core/zip_format.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <limits>

using namespace zip_format;

namespace zip_format {

bool fail(const std::string& message) {
    // One write per line, so that lines of parallel writers do not mix.
    std::cerr << (message + "\n") << std::flush;
    return false;
}

bool parseZip64Extra(const std::string& extra, std::uint64_t& offset, std::uint64_t& compressedSize,
                     std::uint64_t& uncompressedSize) {
    const auto* data = reinterpret_cast<const unsigned char*>(extra.data());
    const std::size_t size = extra.size();
    if (size < 4) return false;
    std::size_t at = 0;
    for (;;) {
        const std::uint16_t id = get16(data + at);
        const std::uint16_t length = get16(data + at + 2);
        const std::size_t begin = at + 4;
        if (begin + length > size) return false;
        if (id == kZip64ExtraId) {
            std::size_t field = begin;
            for (std::uint64_t* value : {&uncompressedSize, &compressedSize, &offset}) {
                if (*value != kInExtra) continue;
                if (field + 8 > begin + length) return false;
                *value = get64(data + field);
                field += 8;
            }
        }
        at = begin + length;
        if (at >= size) return true;
        if (size - at < 4) return false;
    }
}

bool resolveSizes(const ZipEntry& entry, std::uint64_t& offset, std::uint64_t& compressedSize,
                  std::uint64_t& uncompressedSize) {
    offset = entry.localHeaderOffset;
    compressedSize = entry.compressedSize;
    uncompressedSize = entry.uncompressedSize;
    if (offset != kInExtra && compressedSize != kInExtra && uncompressedSize != kInExtra) return true;
    if (!parseZip64Extra(entry.extra, offset, compressedSize, uncompressedSize))
        return fail("Error: Can't parse file header extra field");
    return true;
}

}  // namespace zip_format

namespace {

constexpr std::uint64_t kMinimumInput = 102400;
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// Reads exactly `size` bytes at `position`.
bool readAt(ZipStream& stream, std::uint64_t position, void* buffer, std::uint64_t size) {
    if (position > static_cast<std::uint64_t>(kMaxPosition)) return false;
    if (!stream.seek(static_cast<std::int64_t>(position), 0)) return false;
    return stream.read(buffer, size) == size;
}

}  // namespace

ZipArchive::ZipArchive() : codecs_(std::make_unique<Codecs>()) { reset(); }

ZipArchive::~ZipArchive() {
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
    }
}

void ZipArchive::reset() {
    stream_.reset();
    entries_.clear();
    writing_ = false;
    entryOpenForReading_ = false;
    entryOpenForWriting_ = false;
    readFailed_ = false;
    codecs_->endReaders();
    codecs_->endWriters();
}

bool ZipArchive::openRead(const std::string& path, bool readDirectory) {
    std::unique_ptr<ZipStream> stream = ZipStreamC::create(path, 0);
    if (!stream) return false;
    return attachReadStream(std::move(stream), readDirectory);
}

bool ZipArchive::attachRead(std::istream& input, bool readDirectory) {
    return attachReadStream(ZipStreamCpp::forInput(input), readDirectory);
}

bool ZipArchive::attachReadStream(std::unique_ptr<ZipStream> stream, bool readDirectory) {
    reset();
    stream_ = std::move(stream);
    const std::int64_t at = stream_->tell();
    base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    writing_ = false;
    if (readDirectory && !this->readDirectory()) {
        reset();
        return false;
    }
    return true;
}

std::int64_t ZipArchive::findEndRecord() {
    if (!stream_->seek(0, 2)) return -1;
    const std::int64_t fileSize = stream_->tell();
    if (fileSize <= 4) return -1;
    const std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    const std::uint64_t window = std::min<std::uint64_t>(size, 65535);
    unsigned char buffer[1028];
    std::uint64_t back = 4;
    while (back < window) {
        back = std::min<std::uint64_t>(back + 1024, window);
        const std::uint64_t pos = size - back;
        const std::uint64_t length = std::min<std::uint64_t>(back, sizeof buffer);
        if (!readAt(*stream_, pos, buffer, length)) return -1;
        for (std::uint64_t i = length - 4 + 1; i-- > 0;) {
            if (get32(buffer + i) != kEndSignature) continue;
            // A signature too close to the end for a whole record is part of the data.
            if (pos + i + kEndSize > size) continue;
            return static_cast<std::int64_t>(pos + i);
        }
    }
    return -1;
}

bool ZipArchive::readDirectory() {
    const std::int64_t found = findEndRecord();
    if (found < 0) return fail("Error: Can't locate zip directory");
    std::uint64_t p = static_cast<std::uint64_t>(found);
    unsigned char end[kEndSize];
    if (!readAt(*stream_, p, end, kEndSize)) return fail("Error: Can't read eocd record");
    const std::uint16_t disk = get16(end + 4);
    const std::uint16_t directoryDisk = get16(end + 6);
    const std::uint16_t diskEntries = get16(end + 8);
    const std::uint16_t totalEntries = get16(end + 10);
    if (diskEntries != totalEntries || disk != 0 || directoryDisk != 0)
        return fail("Error: Multipart archives not supported");
    const std::uint16_t commentLength = get16(end + 20);
    comment_.clear();
    if (commentLength != 0) {
        std::string text(commentLength, '\0');
        const std::uint64_t got = stream_->read(text.data(), commentLength);
        text.resize(static_cast<std::size_t>(got));
        comment_ = text;
    }
    std::uint64_t size = get32(end + 12);
    std::uint64_t offset = get32(end + 16);
    std::uint64_t count = totalEntries;
    if (size == 0xFFFFFFFFull || offset == 0xFFFFFFFFull || count == 0xFFFF) {
        if (p < kZip64LocatorSize) return fail("Error: Bad zip64 eocd offset");
        const std::uint64_t locatorAt = p - kZip64LocatorSize;
        unsigned char locator[kZip64LocatorSize];
        if (!readAt(*stream_, locatorAt, locator, kZip64LocatorSize))
            return fail("Error: Can't read zip64 eocd locator");
        if (get32(locator) != kZip64LocatorSignature) return fail("Error: Bad zip64 eocd locator signature");
        if (get32(locator + 4) != 0 || get32(locator + 16) > 1) return fail("Error: Multipart archives not supported");
        std::uint64_t recordAt = get64(locator + 8);
        unsigned char record[kZip64EndSize];
        bool haveRecord = readAt(*stream_, recordAt, record, kZip64EndSize) && get32(record) == kZip64EndSignature;
        if (!haveRecord && locatorAt >= kZip64EndSize) {
            // The locator counts from the start of the archive; an archive preceded by other data has its
            // record right before the locator instead.
            const std::uint64_t adjacent = locatorAt - kZip64EndSize;
            if (readAt(*stream_, adjacent, record, kZip64EndSize) && get32(record) == kZip64EndSignature) {
                recordAt = adjacent;
                haveRecord = true;
            }
        }
        if (!haveRecord) {
            if (!readAt(*stream_, recordAt, record, kZip64EndSize)) return fail("Error: Can't read zip64 eocd record");
            return fail("Error: Bad zip64 eocd record signature");
        }
        if (get64(record + 24) != get64(record + 32) || get32(record + 16) != 0 || get32(record + 20) != 0)
            return fail("Error: Multipart archives not supported");
        count = get64(record + 32);
        size = get64(record + 40);
        offset = get64(record + 48);
        p = recordAt;
    }
    if (size > p || offset > p - size) return fail("Error: Bad central directory offset");
    base_ = p - (offset + size);
    // Every header takes at least 46 bytes: a larger count is a damaged record, not a reason to reserve.
    if (count > size / kCentralHeaderSize) return fail("Error: Bad zip directory size");

    std::vector<unsigned char> directory(static_cast<std::size_t>(size));
    if (size > 0 && !readAt(*stream_, base_ + offset, directory.data(), size))
        return fail("Error: Can't read central directory");
    entries_.clear();
    entries_.reserve(static_cast<std::size_t>(count));
    if (count == 0) return true;

    std::size_t at = 0;
    const std::size_t total = directory.size();
    while (entries_.size() < count) {
        if (total - at < kCentralHeaderSize) return fail("Error: Bad zip directory size");
        const unsigned char* h = directory.data() + at;
        if (get32(h) != kCentralHeaderSignature) return fail("Error: Bad file header signature");
        const std::size_t nameLength = get16(h + 28);
        const std::size_t extraLength = get16(h + 30);
        const std::size_t commentLength = get16(h + 32);
        const std::size_t recordSize = kCentralHeaderSize + nameLength + extraLength + commentLength;
        if (recordSize > total - at) return fail("Error: Bad zip directory size");
        ZipEntry e;
        e.versionMadeBy = get16(h + 4);
        e.versionNeeded = get16(h + 6);
        e.flags = get16(h + 8);
        e.method = get16(h + 10);
        e.modTime = get16(h + 12);
        e.modDate = get16(h + 14);
        e.crc32 = get32(h + 16);
        e.compressedSize = get32(h + 20);
        e.uncompressedSize = get32(h + 24);
        e.diskNumberStart = get16(h + 34);
        e.internalAttributes = get16(h + 36);
        e.externalAttributes = get32(h + 38);
        e.localHeaderOffset = get32(h + 42);
        const char* text = reinterpret_cast<const char*>(h + kCentralHeaderSize);
        e.name.assign(text, nameLength);
        e.extra.assign(text + nameLength, extraLength);
        e.comment.assign(text + nameLength + extraLength, commentLength);
        entries_.push_back(std::move(e));
        at += recordSize;
    }
    return true;
}

bool ZipArchive::entryInfo(std::uint64_t index, ZipEntryInfo& info) const {
    if (index >= entries_.size()) return false;
    const ZipEntry& entry = entries_[static_cast<std::size_t>(index)];
    std::uint64_t offset, compressedSize, uncompressedSize;
    if (!resolveSizes(entry, offset, compressedSize, uncompressedSize)) return false;
    info.compressedSize = compressedSize;
    info.uncompressedSize = uncompressedSize;
    info.offset = base_ + offset;
    info.name = entry.name;
    info.comment = entry.comment;
    return true;
}

bool ZipArchive::openEntry(std::uint64_t index) {
    if (entryOpenForReading_ || entryOpenForWriting_) {
        if (!closeEntry()) return false;
    }
    if (!stream_ || index >= entries_.size()) return false;
    const ZipEntry& entry = entries_[static_cast<std::size_t>(index)];
    std::uint64_t offset, compressedSize, uncompressedSize;
    if (!resolveSizes(entry, offset, compressedSize, uncompressedSize)) return false;
    if (offset > static_cast<std::uint64_t>(kMaxPosition) - base_) return fail("Error: Can't read local file header");
    unsigned char h[kLocalHeaderSize];
    if (!readAt(*stream_, base_ + offset, h, kLocalHeaderSize)) return fail("Error: Can't read local file header");
    if (get32(h) != kLocalHeaderSignature) return fail("Error: Bad local file header signature");
    const std::uint16_t flags = get16(h + 6);
    if (get16(h + 8) != entry.method) return fail("Error: Compression method mismatch");
    std::uint32_t expectedCrc = entry.crc32;
    if (!(flags & 0x0008)) {
        if (get32(h + 14) != entry.crc32) return fail("Error: CRC32 mismatch");
        const std::uint32_t localCompressed = get32(h + 18);
        const std::uint32_t localUncompressed = get32(h + 22);
        if (localCompressed != kInExtra && localCompressed != entry.compressedSize)
            return fail("Error: Compressed size mismatch");
        if (localUncompressed != kInExtra && localUncompressed != entry.uncompressedSize)
            return fail("Error: Uncompressed size mismatch");
    }
    const std::uint16_t nameLength = get16(h + 26);
    if (nameLength != entry.name.size()) return fail("Error: File name size mismatch");
    return openLocalData(offset, nameLength, get16(h + 28), compressedSize, uncompressedSize, expectedCrc,
                         entry.flags | (flags & 0x0001), entry.method, entry.name);
}

bool ZipArchive::openEntryAt(std::uint64_t offset) {
    if (entryOpenForReading_ || entryOpenForWriting_) {
        if (!closeEntry()) return false;
    }
    if (!stream_) return false;
    if (offset > static_cast<std::uint64_t>(kMaxPosition) - base_) return fail("Error: Can't read local file header");
    unsigned char h[kLocalHeaderSize];
    if (!readAt(*stream_, base_ + offset, h, kLocalHeaderSize)) return fail("Error: Can't read local file header");
    if (get32(h) != kLocalHeaderSignature) return fail("Error: Bad local file header signature");
    const std::uint16_t flags = get16(h + 6);
    if (flags & 0x0008) return fail("Error: Unsupported local file header flags");
    const std::uint16_t method = get16(h + 8);
    const std::uint32_t crc = get32(h + 14);
    std::uint64_t compressedSize = get32(h + 18);
    std::uint64_t uncompressedSize = get32(h + 22);
    const std::uint16_t nameLength = get16(h + 26);
    const std::uint16_t extraLength = get16(h + 28);
    std::string name(nameLength, '\0');
    if (nameLength > 0 && stream_->read(name.data(), nameLength) != nameLength)
        return fail("Error: Can't read local file header file name");
    if (compressedSize == kInExtra || uncompressedSize == kInExtra) {
        std::string extra(extraLength, '\0');
        if (extraLength > 0 && stream_->read(extra.data(), extraLength) != extraLength)
            return fail("Error: Can't read local file header extra field");
        std::uint64_t ignoredOffset = 0;
        if (!parseZip64Extra(extra, ignoredOffset, compressedSize, uncompressedSize))
            return fail("Error: Can't parse local file header extra field");
    }
    return openLocalData(offset, nameLength, extraLength, compressedSize, uncompressedSize, crc, flags, method,
                         std::move(name));
}

bool ZipArchive::openLocalData(std::uint64_t offset, std::uint16_t nameLength, std::uint16_t extraLength,
                               std::uint64_t compressedSize, std::uint64_t uncompressedSize,
                               std::uint32_t expectedCrc, std::uint16_t flags, std::uint16_t method,
                               std::string name) {
    if (input_.empty() || input_.size() < compressedSize) {
        const std::uint64_t wanted = std::max<std::uint64_t>(compressedSize + compressedSize / 2, kMinimumInput);
        input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bufferLimit_, wanted)));
    }
    compressedLeft_ = compressedSize;
    uncompressedLeft_ = uncompressedSize;
    inputPos_ = inputEnd_ = 0;
    crc_ = 0;
    expectedCrc_ = expectedCrc;
    encrypted_ = (flags & 0x0001) != 0;
    currentName_ = std::move(name);
    readFailed_ = false;

    const std::uint64_t dataAt = base_ + offset + kLocalHeaderSize + nameLength + extraLength;
    if (dataAt > static_cast<std::uint64_t>(kMaxPosition) || !stream_->seek(static_cast<std::int64_t>(dataAt), 0))
        return fail("Error: Can't read local file header");
    if (encrypted_) return fail("Error: Can't open password protected archive");

    Codecs& c = *codecs_;
    c.endReaders();
    switch (method) {
    case zip::Stored:
        break;
    case zip::Deflate: {
        std::memset(&c.inflater, 0, sizeof c.inflater);
        const int result = inflateInit2(&c.inflater, -15);
        if (result != Z_OK)
            return fail("Error: Can't initialize decompressor (inflate error " + std::to_string(result) + ")");
        c.inflaterActive = true;
        break;
    }
    case zip::Bzip2: {
        std::memset(&c.bzipReader, 0, sizeof c.bzipReader);
        const int result = BZ2_bzDecompressInit(&c.bzipReader, 0, 0);
        if (result != BZ_OK)
            return fail("Error: Can't initialize decompressor (bzip2 error " + std::to_string(result) + ")");
        c.bzipReaderActive = true;
        break;
    }
    case zip::Zstandard:
        c.zstdReader = ZSTD_createDCtx();
        if (!c.zstdReader) return fail("Error: Can't initialize decompressor (zstd error)");
        break;
    default:
        return fail("Error: Unsupported compression method");
    }
    readMethod_ = method;
    entryOpenForReading_ = true;
    return true;
}

std::uint64_t ZipArchive::failRead(const std::string& message) {
    fail(message);
    readFailed_ = true;
    return 0;
}

std::uint64_t ZipArchive::read(void* buffer, std::uint64_t size) {
    if (!entryOpenForReading_ || input_.empty() || readFailed_) return 0;
    std::uint64_t n = std::min(size, uncompressedLeft_);
    if (n == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t count = 0;
    int idleSteps = 0;
    Codecs& c = *codecs_;
    for (;;) {
        if (inputPos_ == inputEnd_ && compressedLeft_ > 0) {
            const std::uint64_t k = std::min<std::uint64_t>(compressedLeft_, input_.size());
            if (stream_->read(input_.data(), k) != k) return failRead("Error: Can't read file data");
            compressedLeft_ -= k;
            inputPos_ = 0;
            inputEnd_ = k;
        }
        const std::uint64_t available = inputEnd_ - inputPos_;
        const bool inputExhausted = available == 0 && compressedLeft_ == 0;
        const unsigned char* in = input_.data() + inputPos_;
        // zlib and bzip2 count in 32 bits.
        const std::uint64_t inStep = std::min<std::uint64_t>(available, UINT_MAX);
        const std::uint64_t outStep = std::min<std::uint64_t>(n, UINT_MAX);
        std::uint64_t consumed = 0;
        std::uint64_t produced = 0;
        bool streamEnded = false;

        switch (readMethod_) {
        case zip::Stored: {
            const std::uint64_t k = std::min(n, available);
            std::memcpy(out, in, static_cast<std::size_t>(k));
            consumed = produced = k;
            break;
        }
        case zip::Deflate: {
            z_stream& z = c.inflater;
            z.next_in = const_cast<Bytef*>(in);
            z.avail_in = static_cast<uInt>(inStep);
            z.next_out = out;
            z.avail_out = static_cast<uInt>(outStep);
            int result = inflate(&z, Z_SYNC_FLUSH);
            if (result >= 0 && z.msg != nullptr) result = Z_DATA_ERROR;
            consumed = inStep - z.avail_in;
            produced = outStep - z.avail_out;
            if (result == Z_STREAM_END)
                streamEnded = true;
            else if (result != Z_OK)
                return failRead("Error: Can't decompress data (inflate error " + std::to_string(result) + ")");
            break;
        }
        case zip::Bzip2: {
            bz_stream& b = c.bzipReader;
            b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
            b.avail_in = static_cast<unsigned>(inStep);
            b.next_out = reinterpret_cast<char*>(out);
            b.avail_out = static_cast<unsigned>(outStep);
            const int result = BZ2_bzDecompress(&b);
            consumed = inStep - b.avail_in;
            produced = outStep - b.avail_out;
            if (result == BZ_STREAM_END)
                streamEnded = true;
            else if (result != BZ_OK)
                return failRead("Error: Can't decompress data (bzip2 error " + std::to_string(result) + ")");
            break;
        }
        case zip::Zstandard: {
            ZSTD_inBuffer zin{in, static_cast<std::size_t>(available), 0};
            ZSTD_outBuffer zout{out, static_cast<std::size_t>(n), 0};
            const std::size_t result = ZSTD_decompressStream(c.zstdReader, &zout, &zin);
            if (ZSTD_isError(result))
                return failRead(std::string("Error: Can't decompress data (zstd error ") + ZSTD_getErrorName(result) +
                                ")");
            consumed = zin.pos;
            produced = zout.pos;
            break;
        }
        default:
            return failRead("Error: Unsupported compression method");
        }

        crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out, static_cast<z_size_t>(produced)));
        uncompressedLeft_ -= produced;
        n -= produced;
        count += produced;
        out += produced;
        inputPos_ += consumed;

        if (uncompressedLeft_ == 0) {
            // The last byte of the entry: a mismatch fails this read, so the data never passes as good.
            if (crc_ != expectedCrc_) return failRead("Error: CRC32 mismatch");
            return count;
        }
        if (streamEnded) return failRead("Error: Unexpected end of compressed data");
        if (produced == 0 && consumed == 0) {
            if (inputExhausted) return failRead("Error: Unexpected end of file data");
            if (++idleSteps > 2) return failRead("Error: Can't decompress data (no progress)");
        } else {
            idleSteps = 0;
        }
        if (n == 0) return count;
    }
}

bool ZipArchive::closeReadEntry() {
    bool result = !readFailed_;
    if (uncompressedLeft_ == 0 && crc_ != expectedCrc_) result = false;
    codecs_->endReaders();
    entryOpenForReading_ = false;
    readFailed_ = false;
    return result;
}

std::string ZipArchive::currentName() const { return entryOpenForReading_ ? currentName_ : std::string(); }

bool ZipArchive::close() {
    if (!stream_) return true;
    if (!finish()) return false;
    stream_->close();
    stream_.reset();
    return true;
}

bool locateStoredData(std::istream& stream, std::uint64_t offset, std::uint64_t expectedSize) {
    if (offset > static_cast<std::uint64_t>(kMaxPosition)) return false;
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
    unsigned char h[kLocalHeaderSize];
    if (!stream.read(reinterpret_cast<char*>(h), kLocalHeaderSize)) return false;
    const std::uint16_t nameLength = get16(h + 26);
    const std::uint16_t extraLength = get16(h + 28);
    std::string name(nameLength, '\0');
    std::string extra(extraLength, '\0');
    if (nameLength > 0 && !stream.read(name.data(), nameLength)) return false;
    if (extraLength > 0 && !stream.read(extra.data(), extraLength)) return false;
    std::uint64_t compressedSize = get32(h + 18);
    std::uint64_t uncompressedSize = get32(h + 22);
    std::uint64_t ignoredOffset = 0;
    parseZip64Extra(extra, ignoredOffset, compressedSize, uncompressedSize);
    if (get32(h) != kLocalHeaderSignature) return fail("Error: Bad local file header signature");
    if (get16(h + 6) & 0x0008) return fail("Error: Unsupported local file header flags");
    if (get16(h + 8) != zip::Stored) return fail("Error: Unsupported compression method");
    if (uncompressedSize != expectedSize) return fail("Error: Uncompressed size mismatch");
    stream.seekg(static_cast<std::streamoff>(offset + kLocalHeaderSize + nameLength + extraLength), std::ios_base::beg);
    return stream.good();
}
