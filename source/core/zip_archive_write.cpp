/*
 * Turns a series of named members into a ZIP archive on a ZipStream. createEntry builds a header
 * at the front of writeBuffer_, write passes bytes through compressData, and the result queues
 * behind that header until flushBuffer sends it on. closeWriteEntry ends the codec, fills in the
 * final sizes and CRC-32 and records the member in entries_, from which finish builds the
 * directory. The counters, buffer and codec state belong to one open member at a time, so the
 * order is attach, then createEntry, write and closeEntry per member, then finish. Deflate differs
 * from the other methods by collecting input in pending_ and compressing it in threads.
 */
#include "core/zip_archive.h"

#include "core/parallel_exception_holder.h"
#include "core/zip_format.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>

using namespace zip_format;

namespace {

// Deflate input is gathered into batches of this size before the parallel compression runs.
constexpr std::uint64_t kBatchSize = 134217728;
// A batch is cut into pieces of this size, and the last piece also takes the remainder, so it can
// be almost twice as long. A full batch of 134217728 bytes gives 1024 chunks.
constexpr std::uint64_t kChunkSize = 131072;
// Up to this many new bytes a batch is one chunk.
constexpr std::uint64_t kSingleChunkLimit = 0x13FFFF;
// The deflate window: a back-reference reaches at most this far, so this much earlier input is all
// that a chunk needs from before its start.
constexpr std::uint64_t kDictionarySize = 32768;

// Bits 1 and 2 of the general purpose flags tell which deflate effort was used. They are
// informative and do not change how the data is decoded; levels not listed here count as normal
// and give 0.
std::uint16_t flagsForLevel(int level) {
    if (level == 8 || level == 9) return 0x0002;
    if (level == 2) return 0x0004;
    if (level == 1) return 0x0006;
    return 0;
}

// The 32-bit fields clamped, and one zip64 record for the values over 0xFFFFFFFE.
void setZip64Sizes(ZipEntry& entry, std::uint64_t offset, std::uint64_t compressedSize, std::uint64_t uncompressedSize) {
    entry.localHeaderOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, 0xFFFFFFFFull));
    entry.compressedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(compressedSize, 0xFFFFFFFFull));
    entry.uncompressedSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(uncompressedSize, 0xFFFFFFFFull));
    std::string values;
    // The zip64 record has no tags for its values, so this order is fixed by the format, and a
    // reader finds out which are there from the 32-bit fields that hold 0xFFFFFFFF. With an offset
    // of 5 GiB and small sizes, the record holds the offset alone: 8 bytes of values, 12 bytes
    // with its head.
    for (std::uint64_t v : {uncompressedSize, compressedSize, offset}) {
        // A value of exactly 0xFFFFFFFF must go into the record too, because in the 32-bit field
        // it would read as the marker.
        if (v <= kZip64Threshold) continue;
        unsigned char bytes[8];
        put64(bytes, v);
        values.append(reinterpret_cast<const char*>(bytes), 8);
    }
    // Anything already in the extra field is replaced, so calling this again for the final sizes
    // leaves no record from the provisional ones.
    entry.extra.clear();
    if (values.empty()) return;
    unsigned char head[4];
    put16(head, kZip64ExtraId);
    put16(head + 2, static_cast<std::uint16_t>(values.size()));
    entry.extra.assign(reinterpret_cast<const char*>(head), 4);
    entry.extra += values;
}

// The result of one chunk, filled by one thread and joined in order afterwards. The CRC-32 covers
// the chunk's original bytes, not the compressed ones.
struct ChunkOutput {
    std::vector<unsigned char> bytes;
    std::uint32_t crc = 0;
};

// Deflates input[start, start + length) with a stream made by deflateInit2(..., -15, ...). The 32 KiB
// before `start` are the dictionary, so that back-references across the border stay valid and the raw
// streams of consecutive chunks join into one. The last chunk finishes the stream, the others end on a
// sync flush. Returns an empty text, or the error.
std::string deflateChunk(z_stream& z, int level, const unsigned char* input, std::uint64_t start, std::uint64_t length,
                         bool last, ChunkOutput& output) {
    int result;
    // The reset lets one stream serve many chunks without a new allocation. It has to come first:
    // it drops the history of the previous chunk, which need not be the neighbour of this one, and
    // the dictionary can then be set before any input is compressed.
    if ((result = deflateReset(&z)) != Z_OK)
        return "Error: Can't reset compressor (deflate error " + std::to_string(result) + ")";
    if ((result = deflateParams(&z, level, Z_DEFAULT_STRATEGY)) != Z_OK)
        return "Error: Can't reset compressor params (deflate error " + std::to_string(result) + ")";
    if (start > 0) {
        const std::uint64_t dict = std::min<std::uint64_t>(start, kDictionarySize);
        deflateSetDictionary(&z, input + start - dict, static_cast<uInt>(dict));
    }
    // The dictionary bytes are left out here, since they belong to the chunk or batch before and
    // are counted there.
    output.crc = static_cast<std::uint32_t>(crc32_z(0, input + start, static_cast<z_size_t>(length)));
    // The bound is an estimate for a finished stream, and a sync flush adds a few bytes of its
    // own, hence the margin. The loop below still grows the buffer should it fill up.
    output.bytes.resize(std::max<std::size_t>(1024, deflateBound(&z, static_cast<uLong>(length)) + 16));
    z.next_in = const_cast<Bytef*>(input + start);
    z.avail_in = static_cast<uInt>(length);
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t used = 0;
    for (;;) {
        z.next_out = output.bytes.data() + used;
        z.avail_out = static_cast<uInt>(output.bytes.size() - used);
        result = deflate(&z, flush);
        used = output.bytes.size() - z.avail_out;
        if (result != Z_OK && result != Z_STREAM_END)
            return "Error: Can't compress data (deflate error " + std::to_string(result) + ")";
        // Space left over means that deflate has written out everything for this flush. A full
        // buffer may hide more output, so the buffer grows by half and deflate is called again
        // with the same flush value, as zlib requires.
        if (z.avail_out != 0) break;
        output.bytes.resize(output.bytes.size() + output.bytes.size() / 2);
    }
    output.bytes.resize(used);
    return {};
}

}  // namespace

// Runs the whole member as a single chunk that starts at 0 and is also the last, so there is no
// dictionary and the stream is complete in itself. It uses no archive state, and `out` is not
// touched until the compression has succeeded.
bool zip::precompress(const void* data, std::uint64_t size, int level, ZipPrecompressed& out) {
    // zlib takes its input length as a 32-bit number, and deflateChunk hands over the member in
    // one piece.
    if (size > 0xFFFFFFFFull) return fail("Error: Member too large to compress ahead");
    z_stream z;
    std::memset(&z, 0, sizeof z);
    const int result = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) return fail("Error: Can't initialize compressor (deflate error " + std::to_string(result) + ")");
    ChunkOutput output;
    std::string error;
    try {
        error = deflateChunk(z, level, static_cast<const unsigned char*>(data), 0, size, true, output);
    } catch (...) {
        deflateEnd(&z);
        throw;
    }
    deflateEnd(&z);
    if (!error.empty()) return fail(error);
    out.data = std::move(output.bytes);
    out.crc = output.crc;
    out.size = size;
    out.level = level;
    return true;
}

bool ZipArchive::openWrite(const std::string& path) {
    std::unique_ptr<ZipStream> stream = ZipStreamC::create(path, 1);
    if (!stream) return false;
    return attachWriteStream(std::move(stream));
}

bool ZipArchive::attachWrite(std::ostream& output) { return attachWriteStream(ZipStreamCpp::forOutput(output)); }

// Takes ownership of the stream, which must not be null. The current position becomes base_, and
// offsets in the archive count from there, so an archive can begin behind other data: with base_
// 1000, a header at position 1500 is recorded as 500. A position that can't be told counts as 0.
bool ZipArchive::attachWriteStream(std::unique_ptr<ZipStream> stream) {
    reset();
    stream_ = std::move(stream);
    const std::int64_t at = stream_->tell();
    base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
    writing_ = true;
    comment_.clear();
    return true;
}

bool ZipArchive::createEntry(const std::string& name, int method, int level) {
    if (method != zip::Stored && method != zip::Deflate && method != zip::Bzip2 && method != zip::Zstandard)
        return fail("Error: Unsupported compression method");
    // An entry left open is completed first; if that fails, the new one isn't started.
    if (entryOpenForReading_ || entryOpenForWriting_) {
        if (!closeEntry()) return false;
    }
    if (!stream_ || !writing_) return fail("Error: Archive is not open for writing");
    const std::string storedName = name.empty() ? std::string("-") : name;
    // The name length field has 16 bits; a longer name would make the archive unreadable.
    if (storedName.size() > 0xFFFF) return fail("Error: File name too long");

    // Brings the buffer back to its normal size after an entry that made it grow in memory.
    writeBuffer_.resize(static_cast<std::size_t>(bufferLimit_));
    writeCrc_ = 0;
    writeMethod_ = method;
    fill_ = 0;
    flushed_ = false;
    current_ = ZipEntry();
    current_.versionMadeBy = 0;
    current_.versionNeeded = 20;
    current_.flags = method == zip::Deflate ? flagsForLevel(level) : 0;
    current_.method = static_cast<std::uint16_t>(method);
    current_.modTime = 0;
    // Each entry gets the same fixed time and date, so the output does not depend on the clock.
    current_.modDate = 0x0021;
    current_.name = storedName;
    compressedSize_ = uncompressedSize_ = 0;
    const std::int64_t at = stream_->tell();
    if (at < 0 || static_cast<std::uint64_t>(at) < base_) return fail("Error: Can't append local file header");
    localHeaderOffset_ = static_cast<std::uint64_t>(at) - base_;
    current_.localHeaderOffset =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(localHeaderOffset_, 0xFFFFFFFFull));
    // The sizes are not known yet and go in as 0; closeWriteEntry replaces them. The header is
    // written to writeBuffer_ and not to the stream, so a codec that fails to start below leaves
    // the stream as it was.
    setZip64Sizes(current_, localHeaderOffset_, 0, 0);
    if (!writeLocalHeader(current_)) return fail("Error: Can't append local file header");

    Codecs& c = *codecs_;
    c.endWriters();
    switch (method) {
    case zip::Stored:
        break;
    case zip::Deflate: {
        // Compression itself runs in per-thread streams; this one checks the level up front.
        std::memset(&c.deflater, 0, sizeof c.deflater);
        const int result = deflateInit2(&c.deflater, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (result != Z_OK)
            return fail("Error: Can't initialize compressor (deflate error " + std::to_string(result) + ")");
        c.deflaterActive = true;
        // Back-references must not reach into the previous entry, so each entry starts without
        // pending input or dictionary.
        pending_.clear();
        dictLength_ = 0;
        level_ = level;
        break;
    }
    case zip::Bzip2: {
        std::memset(&c.bzipWriter, 0, sizeof c.bzipWriter);
        const int result = BZ2_bzCompressInit(&c.bzipWriter, level, 0, 35);
        if (result != BZ_OK)
            return fail("Error: Can't initialize compressor (bzip2 error " + std::to_string(result) + ")");
        c.bzipWriterActive = true;
        break;
    }
    case zip::Zstandard:
        c.zstdWriter = ZSTD_createCCtx();
        if (!c.zstdWriter) return fail("Error: Can't initialize compressor (zstd error)");
        if (ZSTD_isError(ZSTD_CCtx_setParameter(c.zstdWriter, ZSTD_c_compressionLevel, level)))
            return fail("Error: Can't initialize compressor (zstd error)");
        break;
    }
    // Set last, so an entry whose setup failed is not open: write refuses data for it, and finish
    // does not try to close it.
    entryOpenForWriting_ = true;
    return true;
}

bool ZipArchive::addPrecompressedEntry(const std::string& name, const ZipPrecompressed& member) {
    // A stored entry carries the bytes through unchanged; its header then names them as deflated.
    if (!createEntry(name, zip::Stored, 0)) return false;
    // The provisional header in the buffer still says stored; closeWriteEntry writes it anew from
    // current_, even when it has already gone to the stream.
    current_.method = static_cast<std::uint16_t>(zip::Deflate);
    current_.flags = flagsForLevel(member.level);
    // Goes round write, which would count the CRC-32 and both sizes from the compressed bytes. The
    // true values are set below, and closing the entry adds nothing to them, because the stored
    // method has no data left to finish.
    if (!appendToWriteBuffer(member.data.data(), member.data.size())) {
        // Lowering the flag drops the partial entry, so a later finish won't put it in the
        // directory.
        entryOpenForWriting_ = false;
        codecs_->endWriters();
        return false;
    }
    compressedSize_ = member.data.size();
    uncompressedSize_ = member.size;
    writeCrc_ = member.crc;
    return closeWriteEntry();
}

// Builds the header at the front of writeBuffer_, once when the entry starts and again when it
// closes. The extra field has the same length in both forms, so the second header covers the first
// exactly and the data behind it does not move.
bool ZipArchive::writeLocalHeader(const ZipEntry& entry) {
    const std::size_t headerSize = kLocalHeaderSize + entry.name.size() + kLocalExtraSize;
    if (writeBuffer_.size() < headerSize) writeBuffer_.resize(headerSize);
    // On an empty buffer this reserves the header's space, so that data follows it. When data is
    // already queued behind the header, fill_ stays as it is.
    fill_ = std::max<std::uint64_t>(fill_, headerSize);
    std::uint64_t offset, compressedSize, uncompressedSize;
    if (!resolveSizes(entry, offset, compressedSize, uncompressedSize)) return false;
    const bool zip64 = compressedSize > kZip64Threshold || uncompressedSize > kZip64Threshold;
    unsigned char* h = writeBuffer_.data();
    put32(h, kLocalHeaderSignature);
    put16(h + 4, 45);
    put16(h + 6, entry.flags);
    put16(h + 8, entry.method);
    put16(h + 10, entry.modTime);
    put16(h + 12, entry.modDate);
    put32(h + 14, entry.crc32);
    // One large size moves both into the record, since the local form holds the two together. With
    // 6 GiB deflated to 1 GiB, both fields carry the marker and the record holds both numbers.
    put32(h + 18, zip64 ? kInExtra : static_cast<std::uint32_t>(compressedSize));
    put32(h + 22, zip64 ? kInExtra : static_cast<std::uint32_t>(uncompressedSize));
    put16(h + 26, static_cast<std::uint16_t>(entry.name.size()));
    put16(h + 28, static_cast<std::uint16_t>(kLocalExtraSize));
    std::memcpy(h + kLocalHeaderSize, entry.name.data(), entry.name.size());
    unsigned char* x = h + kLocalHeaderSize + entry.name.size();
    if (zip64) {
        put16(x, kZip64ExtraId);
        put16(x + 2, 16);
        put64(x + 4, uncompressedSize);
        put64(x + 12, compressedSize);
    } else {
        // Room for the zip64 values, should the final sizes need them.
        put16(x, kPaddingExtraId);
        put16(x + 2, 16);
        put64(x + 4, 0x8000);
        put64(x + 12, 0);
    }
    return true;
}

// All or nothing: a failure returns 0 even if part of the data was already taken, and so does an
// empty write. For deflate, success may mean just that the bytes were queued, so an error can show
// up in a later call or at close.
std::uint64_t ZipArchive::write(const void* data, std::uint64_t size) {
    return compressData(data, size, false) ? size : 0;
}

bool ZipArchive::appendToWriteBuffer(const unsigned char* data, std::uint64_t size) {
    while (size > 0) {
        // flushBuffer either empties the buffer or doubles it, so there is room afterwards and the
        // loop moves on. The target address is taken anew in each round because doubling may move
        // the buffer.
        if (fill_ == writeBuffer_.size() && !flushBuffer(false)) return false;
        const std::uint64_t room = writeBuffer_.size() - fill_;
        const std::uint64_t k = std::min(room, size);
        std::memcpy(writeBuffer_.data() + fill_, data, static_cast<std::size_t>(k));
        fill_ += k;
        data += k;
        size -= k;
    }
    return true;
}

// Feeds the open entry's codec and keeps its counters. closeWriteEntry calls it with no data and
// `finishing` set, to draw out what the codec still holds.
bool ZipArchive::compressData(const void* data, std::uint64_t size, bool finishing) {
    if (!entryOpenForWriting_) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    Codecs& c = *codecs_;
    // Deflate folds the CRC of each chunk in on its worker thread.
    if (size > 0 && writeMethod_ != zip::Deflate)
        writeCrc_ = static_cast<std::uint32_t>(crc32_z(writeCrc_, bytes, static_cast<z_size_t>(size)));

    switch (writeMethod_) {
    case zip::Stored:
        if (!appendToWriteBuffer(bytes, size)) return false;
        compressedSize_ += size;
        uncompressedSize_ += size;
        return true;

    case zip::Deflate:
        while (size > 0) {
            // Batches never exceed their size, however much one call hands over.
            const std::uint64_t room = kBatchSize - std::min<std::uint64_t>(kBatchSize, pending_.size() - dictLength_);
            const std::uint64_t k = std::min(room, size);
            pending_.insert(pending_.end(), bytes, bytes + k);
            bytes += k;
            size -= k;
            if (pending_.size() - dictLength_ >= kBatchSize && !deflateBatch(false)) return false;
        }
        if (!finishing) return true;
        // Needed even with no new bytes. An entry of exactly 128 MiB has gone out in a batch that
        // ended on a sync flush, and this empty one adds the final block that ends the stream.
        return deflateBatch(true);

    case zip::Bzip2: {
        bz_stream& b = c.bzipWriter;
        b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
        std::uint64_t notOffered = size;
        for (;;) {
            // avail_in has 32 bits, so larger input is offered in portions. The library advances
            // next_in itself, and the next portion is offered once the last is used up.
            if (b.avail_in == 0 && notOffered > 0) {
                const std::uint64_t offer = std::min<std::uint64_t>(notOffered, UINT_MAX);
                b.avail_in = static_cast<unsigned>(offer);
                notOffered -= offer;
            }
            if (!finishing && b.avail_in == 0 && notOffered == 0) return true;
            if (fill_ == writeBuffer_.size() && !flushBuffer(false)) return false;
            const std::uint64_t room = std::min<std::uint64_t>(writeBuffer_.size() - fill_, UINT_MAX);
            b.next_out = reinterpret_cast<char*>(writeBuffer_.data() + fill_);
            b.avail_out = static_cast<unsigned>(room);
            const unsigned inBefore = b.avail_in;
            const int result = BZ2_bzCompress(&b, finishing && notOffered == 0 ? BZ_FINISH : BZ_RUN);
            const std::uint64_t produced = room - b.avail_out;
            fill_ += produced;
            compressedSize_ += produced;
            // Counts what the library took in this call, which can be less than what was offered
            // when the output buffer filled up.
            uncompressedSize_ += inBefore - b.avail_in;
            if (result == BZ_STREAM_END) return true;
            if (result != BZ_RUN_OK && result != BZ_FINISH_OK)
                return fail("Error: Can't compress data (bzip2 error " + std::to_string(result) + ")");
        }
    }

    case zip::Zstandard: {
        ZSTD_inBuffer in{bytes, static_cast<std::size_t>(size), 0};
        if (!finishing && size == 0) return true;
        for (;;) {
            if (fill_ == writeBuffer_.size() && !flushBuffer(false)) return false;
            ZSTD_outBuffer out{writeBuffer_.data() + fill_, static_cast<std::size_t>(writeBuffer_.size() - fill_), 0};
            const std::size_t before = in.pos;
            const std::size_t result =
                ZSTD_compressStream2(c.zstdWriter, &out, &in, finishing ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(result))
                return fail(std::string("Error: Can't compress data (zstd error ") + ZSTD_getErrorName(result) + ")");
            fill_ += out.pos;
            compressedSize_ += out.pos;
            uncompressedSize_ += in.pos - before;
            // While finishing, 0 means the frame is complete and fully written out; a larger
            // result asks for another call with more room. Otherwise it is enough that the input
            // was taken, as zstd may hold output back for later.
            if (finishing ? result == 0 : in.pos == in.size) return true;
        }
    }
    }
    return false;
}

// Compresses the pending input behind the dictionary, then appends the pieces in input order.
// After a batch that doesn't finish, the tail of the input stays as the dictionary for the next.
bool ZipArchive::deflateBatch(bool finishing) {
    const std::uint64_t newBytes = pending_.size() - dictLength_;
    std::uint64_t chunkCount = 1;
    std::uint64_t chunkSize = newBytes;
    if (newBytes > kSingleChunkLimit) {
        // The division rounds down, and the last chunk takes the rest. 1400000 bytes give 10
        // chunks: nine of 131072 and a last one of 220352.
        chunkCount = newBytes / kChunkSize;
        chunkSize = kChunkSize;
    }
    std::vector<ChunkOutput> outputs(static_cast<std::size_t>(chunkCount));
    const unsigned char* input = pending_.data();
    const std::uint64_t dictLength = dictLength_;
    const int level = level_;
    std::atomic<bool> anyFailed{false};
    ParallelExceptionHolder holder;
    const long chunks = static_cast<long>(chunkCount);

#pragma omp parallel num_threads(chunks == 1 ? 1 : omp_get_max_threads())
    {
        bool failed = false;
        z_stream z;
        std::memset(&z, 0, sizeof z);
        int result = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        const bool ready = result == Z_OK;
        // A thread whose stream failed must still reach the loop below, because OpenMP requires
        // the whole team to meet it. It therefore sets a flag and skips its turns instead of
        // leaving.
        if (!ready) {
            fail("Error: Can't initialize compressor (deflate error " + std::to_string(result) + ")");
            failed = true;
        }
#pragma omp for schedule(dynamic, 1)
        for (long i = 0; i < chunks; ++i) {
            if (failed || holder.failed()) continue;
            try {
                // From the second chunk on, the bytes before `start` are the previous chunk's
                // input, still in pending_. Chunks can thus run in any order, without waiting for
                // each other's output.
                const std::uint64_t start = dictLength + static_cast<std::uint64_t>(i) * chunkSize;
                const std::uint64_t length = i + 1 == chunks ? pending_.size() - start : chunkSize;
                ChunkOutput& output = outputs[static_cast<std::size_t>(i)];
                const std::string error = deflateChunk(z, level, input, start, length, finishing && i + 1 == chunks,
                                                       output);
                if (!error.empty()) {
                    fail(error);
                    failed = true;
                    continue;
                }
            } catch (...) {
                // An exception may not leave a parallel region, so it is kept and thrown again
                // after the threads have joined.
                holder.capture(std::current_exception());
            }
        }
        if (ready) deflateEnd(&z);
        if (failed) anyFailed = true;
    }
    holder.rethrowIfFailed();
    if (anyFailed) return false;

    // The threads finish in any order, but the streams fit together just in input order, so
    // joining is done here on one thread.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const std::uint64_t start = dictLength + i * chunkSize;
        const std::uint64_t length = i + 1 == outputs.size() ? pending_.size() - start : chunkSize;
        if (!appendToWriteBuffer(outputs[i].bytes.data(), outputs[i].bytes.size())) return false;
        compressedSize_ += outputs[i].bytes.size();
        // Joins two checksums without reading the data again. The length must be that of the
        // chunk's original bytes, not of its compressed output.
        writeCrc_ = static_cast<std::uint32_t>(crc32_combine(writeCrc_, outputs[i].crc, static_cast<z_off_t>(length)));
        // Frees each piece once it is copied; clear would keep its memory until the whole batch is
        // joined.
        std::vector<unsigned char>().swap(outputs[i].bytes);
    }
    uncompressedSize_ += newBytes;

    if (finishing) {
        pending_.clear();
        dictLength_ = 0;
    } else {
        const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), kDictionarySize));
        std::memmove(pending_.data(), pending_.data() + pending_.size() - keep, keep);
        pending_.resize(keep);
        dictLength_ = keep;
    }
    return true;
}

// Sends the buffer to the stream, or, when entries are kept in memory and `force` is not set,
// doubles a full buffer instead: 10 MiB, 20 MiB, 40 MiB. After success a full buffer has room
// again. flushed_ records that the header has left the buffer and can't be corrected there.
bool ZipArchive::flushBuffer(bool force) {
    if (fill_ == 0) return true;
    if (!keepEntriesInMemory_ || force) {
        if (stream_->write(writeBuffer_.data(), fill_) != fill_) return fail("Error: Can't write file data");
        fill_ = 0;
        flushed_ = true;
        return true;
    }
    if (fill_ == writeBuffer_.size()) writeBuffer_.resize(writeBuffer_.size() * 2);
    return true;
}

// Ends the codec, records the entry, then puts the final header in place. The entry is closed
// whatever the outcome, and the failure paths after the push take it out of entries_ again, so the
// directory won't list it.
bool ZipArchive::closeWriteEntry() {
    bool ok = false;
    try {
        ok = compressData(nullptr, 0, true);
    } catch (...) {
        entryOpenForWriting_ = false;
        codecs_->endWriters();
        throw;
    }
    entryOpenForWriting_ = false;
    codecs_->endWriters();
    pending_.clear();
    if (!ok) return false;

    // The offset counts as well: a small member that starts beyond 4 GiB needs zip64 in its
    // directory record.
    if (compressedSize_ > kZip64Threshold || uncompressedSize_ > kZip64Threshold || localHeaderOffset_ > kZip64Threshold)
        current_.versionMadeBy = current_.versionNeeded = 45;
    current_.crc32 = writeCrc_;
    setZip64Sizes(current_, localHeaderOffset_, compressedSize_, uncompressedSize_);
    entries_.push_back(current_);

    if (!flushed_) {
        // The whole entry is still in the buffer behind its header: one write, no seek.
        if (!writeLocalHeader(current_)) {
            entries_.pop_back();
            return fail("Error: Can't update local file header");
        }
        if (!flushBuffer(true)) {
            entries_.pop_back();
            return false;
        }
        return true;
    }
    if (!flushBuffer(true)) {
        entries_.pop_back();
        return false;
    }
    // The header is built alone in the empty buffer, so the forced flush below writes its bytes
    // and no data after them.
    fill_ = 0;
    if (!writeLocalHeader(current_)) {
        entries_.pop_back();
        return fail("Error: Can't update local file header");
    }
    const std::int64_t end = stream_->tell();
    // The stream must be able to seek here, which entries that never left the buffer don't need.
    // Going back to `end` matters as much as the correction, since the next header or the
    // directory is written at the current position.
    if (end < 0 || !stream_->seek(static_cast<std::int64_t>(base_ + localHeaderOffset_), 0) || !flushBuffer(true) ||
        !stream_->seek(end, 0)) {
        entries_.pop_back();
        return fail("Error: Can't update local file header");
    }
    return true;
}

bool ZipArchive::closeEntry() {
    if (entryOpenForReading_) return closeReadEntry();
    if (entryOpenForWriting_) return closeWriteEntry();
    return true;
}

bool ZipArchive::writeCentralDirectory() {
    const std::int64_t at = stream_->tell();
    if (at < 0 || static_cast<std::uint64_t>(at) < base_) return false;
    const std::uint64_t cdOffset = static_cast<std::uint64_t>(at) - base_;
    const std::uint64_t n = entries_.size();
    std::uint64_t cdSize = 0;
    // This sum must match what the loop below writes, because the block is allocated once and
    // filled through a bare pointer.
    for (const ZipEntry& e : entries_) cdSize += kCentralHeaderSize + e.name.size() + e.extra.size() + e.comment.size();
    // The limits lie one below the largest field value, as 0xFFFF and 0xFFFFFFFF tell a reader to
    // look in the zip64 records. 65534 entries still fit the plain form; 65535 don't.
    const bool zip64 = n > 0xFFFE || cdSize > kZip64Threshold || cdOffset > kZip64Threshold;

    std::vector<unsigned char> block(static_cast<std::size_t>(cdSize) + (zip64 ? kZip64EndSize + kZip64LocatorSize : 0) +
                                     kEndSize + comment_.size());
    unsigned char* p = block.data();
    for (const ZipEntry& e : entries_) {
        put32(p, kCentralHeaderSignature);
        put16(p + 4, e.versionMadeBy);
        put16(p + 6, e.versionNeeded);
        put16(p + 8, e.flags);
        put16(p + 10, e.method);
        put16(p + 12, e.modTime);
        put16(p + 14, e.modDate);
        put32(p + 16, e.crc32);
        put32(p + 20, e.compressedSize);
        put32(p + 24, e.uncompressedSize);
        put16(p + 28, static_cast<std::uint16_t>(e.name.size()));
        put16(p + 30, static_cast<std::uint16_t>(e.extra.size()));
        put16(p + 32, static_cast<std::uint16_t>(e.comment.size()));
        put16(p + 34, e.diskNumberStart);
        put16(p + 36, e.internalAttributes);
        put32(p + 38, e.externalAttributes);
        put32(p + 42, e.localHeaderOffset);
        p += kCentralHeaderSize;
        for (const std::string* text : {&e.name, &e.extra, &e.comment}) {
            std::memcpy(p, text->data(), text->size());
            p += text->size();
        }
    }
    if (zip64) {
        put32(p, kZip64EndSignature);
        // The record's size without its signature and this field: 56 - 12 = 44.
        put64(p + 4, 44);
        put16(p + 12, 45);
        put16(p + 14, 45);
        put32(p + 16, 0);
        put32(p + 20, 0);
        put64(p + 24, n);
        put64(p + 32, n);
        put64(p + 40, cdSize);
        put64(p + 48, cdOffset);
        p += kZip64EndSize;
        put32(p, kZip64LocatorSignature);
        put32(p + 4, 0);
        // The zip64 end record directly follows the directory, so its offset is the directory's
        // start plus its length, counted from base_ like the others.
        put64(p + 8, cdOffset + cdSize);
        put32(p + 16, 1);
        p += kZip64LocatorSize;
    }
    put32(p, kEndSignature);
    put16(p + 4, 0);
    put16(p + 6, 0);
    // With 70000 entries both counts become 0xFFFF here, and the true number stands in the zip64
    // end record.
    put16(p + 8, static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 0xFFFF)));
    put16(p + 10, static_cast<std::uint16_t>(std::min<std::uint64_t>(n, 0xFFFF)));
    put32(p + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdSize, 0xFFFFFFFFull)));
    put32(p + 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdOffset, 0xFFFFFFFFull)));
    put16(p + 20, static_cast<std::uint16_t>(comment_.size()));
    std::memcpy(p + 22, comment_.data(), comment_.size());
    return stream_->write(block.data(), block.size()) == block.size();
}

// An entry that fails to close stops this before the directory is written.
bool ZipArchive::finish() {
    if (entryOpenForReading_ || entryOpenForWriting_) {
        if (!closeEntry()) return false;
    }
    if (writing_) {
        // Cleared before the directory is written, so a second call adds no second directory and
        // createEntry refuses further entries.
        writing_ = false;
        if (!writeCentralDirectory()) return fail("Error: Can't write central directory");
    }
    return true;
}
