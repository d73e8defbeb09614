/*
 * Compresses and uncompresses whole memory buffers with zlib, either in gzip format or as raw
 * deflate data. Both classes keep their zlib stream between calls and merely reset it, while a
 * changed setting releases it so that the next call sets up a new one. One shared loop feeds the
 * input and gathers the output through a fixed chunk. Results stay in the object until takeOutput
 * moves them out or the next run clears them.
 */
#include "core/gzip_compressor.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr std::size_t kChunkSize = 500000;
constexpr std::size_t kMaxOffer = INT_MAX;  // zlib counts in 32-bit unsigned, offers stay below 2 GiB

std::runtime_error compressError(std::size_t size, int code) {
    return std::runtime_error("Can't compress gzip data (" + std::to_string(size) + " bytes, error " +
                              std::to_string(code) + ")");
}

std::runtime_error uncompressError(std::size_t size, int code) {
    return std::runtime_error("Can't uncompress gzip data (" + std::to_string(size) + " bytes, error " +
                              std::to_string(code) + ")");
}

// Runs one zlib stream over the whole buffer, collecting output through the fixed chunk. `step` is deflate
// or inflate with the flush mode chosen for whether input remains beyond the current offer.
template <class Step>
int runStream(z_stream& s, const unsigned char* data, std::size_t size, std::string& chunk, std::string& output,
              Step step) {
    // Counts the bytes not yet handed to zlib; those handed over but unread are in avail_in.
    std::size_t notOffered = size;
    const unsigned char* next = data;
    s.avail_in = 0;
    s.next_out = reinterpret_cast<Bytef*>(chunk.data());
    s.avail_out = static_cast<uInt>(chunk.size());
    for (;;) {
        if (s.avail_in == 0 && notOffered > 0) {
            // An input of 5,000,000,000 bytes is offered as 2,147,483,647 twice and then
            // 705,032,706.
            const std::size_t offer = notOffered < kMaxOffer ? notOffered : kMaxOffer;
            s.next_in = const_cast<Bytef*>(next);
            s.avail_in = static_cast<uInt>(offer);
            next += offer;
            notOffered -= offer;
        }
        const uInt inBefore = s.avail_in;
        const uInt outBefore = s.avail_out;
        // The flag tells the step that input remains beyond this offer. Deflate may get Z_FINISH
        // only with the last offer, since finishing earlier would end the stream too soon.
        const int result = step(s, notOffered > 0);
        const bool progressed = s.avail_in != inBefore || s.avail_out != outBefore;
        // The chunk is emptied when full and once more at the end: 1,200,000 bytes of output
        // arrive as 500,000, 500,000 and 200,000.
        if (s.avail_out == 0 || result == Z_STREAM_END) {
            output.append(chunk.data(), chunk.size() - s.avail_out);
            s.next_out = reinterpret_cast<Bytef*>(chunk.data());
            s.avail_out = static_cast<uInt>(chunk.size());
        }
        if (result == Z_STREAM_END) return Z_STREAM_END;
        if (result == Z_OK) continue;
        // Z_BUF_ERROR may only mean that the chunk was full, so the loop goes on while the
        // counters move. Without movement, as with input that is cut short, going on would never
        // end.
        if (result == Z_BUF_ERROR && progressed) continue;
        return result;
    }
}

}  // namespace

struct GzipCompressor::Stream {
    z_stream z;
};

struct GzipDecompressor::Stream {
    z_stream z;
};

GzipCompressor::GzipCompressor() : stream_(std::make_unique<Stream>()) {}

GzipCompressor::~GzipCompressor() { release(); }

// Copies the settings only. The new object has a Stream of its own, so two objects never end the
// same zlib state.
GzipCompressor::GzipCompressor(const GzipCompressor& other)
    : level_(other.level_), windowBits_(other.windowBits_), memLevel_(other.memLevel_), strategy_(other.strategy_),
      gzipHeader_(other.gzipHeader_), stream_(std::make_unique<Stream>()) {}

GzipCompressor& GzipCompressor::operator=(const GzipCompressor& other) {
    if (this == &other) return *this;
    // The live stream was set up with the old settings and must go before they are replaced.
    release();
    level_ = other.level_;
    windowBits_ = other.windowBits_;
    memLevel_ = other.memLevel_;
    strategy_ = other.strategy_;
    gzipHeader_ = other.gzipHeader_;
    chunk_.clear();
    output_.clear();
    return *this;
}

void GzipCompressor::release() {
    // zlib's state may be ended only after a successful init, and only once; the flag ensures
    // both.
    if (initialised_) deflateEnd(&stream_->z);
    initialised_ = false;
}

void GzipCompressor::setLevel(int level) {
    if (level == level_) return;
    // A reset keeps the old level, so the stream is dropped and the next compress starts one with
    // the new level.
    release();
    level_ = level;
}

void GzipCompressor::setGzipHeader(bool gzipHeader) {
    if (gzipHeader == gzipHeader_) return;
    release();
    gzipHeader_ = gzipHeader;
}

void GzipCompressor::compress(const void* data, std::size_t size) {
    output_.clear();
    chunk_.resize(kChunkSize);
    z_stream& s = stream_->z;
    if (initialised_) {
        deflateReset(&s);
    } else {
        // Zeroed allocator fields make zlib use its own default memory functions.
        std::memset(&s, 0, sizeof s);
        // zlib reads 16 added to the window bits as a request for the gzip wrapper and a negative
        // number as raw deflate: 15 becomes 31 or -15.
        const int bits = gzipHeader_ ? windowBits_ + 16 : -windowBits_;
        const int result = deflateInit2(&s, level_, Z_DEFLATED, bits, memLevel_, strategy_);
        if (result != Z_OK) throw compressError(size, result);
        // Set only after success, so a failed init is tried again by the next call and never
        // ended.
        initialised_ = true;
    }
    const int result = runStream(s, static_cast<const unsigned char*>(data), size, chunk_, output_,
                                 [](z_stream& z, bool more) { return deflate(&z, more ? Z_NO_FLUSH : Z_FINISH); });
    if (result != Z_STREAM_END) {
        // Partial output is dropped before throwing. The stream stays initialised, and the next
        // call resets it.
        output_.clear();
        throw compressError(size, result);
    }
}

std::string GzipCompressor::takeOutput() {
    std::string out = std::move(output_);
    // A moved-from string has no guaranteed content; clearing it makes a second call return an
    // empty text.
    output_.clear();
    return out;
}

GzipDecompressor::GzipDecompressor() : stream_(std::make_unique<Stream>()) {}

GzipDecompressor::~GzipDecompressor() { release(); }

GzipDecompressor::GzipDecompressor(const GzipDecompressor& other)
    : windowBits_(other.windowBits_), gzipHeader_(other.gzipHeader_), stream_(std::make_unique<Stream>()) {}

GzipDecompressor& GzipDecompressor::operator=(const GzipDecompressor& other) {
    if (this == &other) return *this;
    release();
    windowBits_ = other.windowBits_;
    gzipHeader_ = other.gzipHeader_;
    chunk_.clear();
    output_.clear();
    return *this;
}

void GzipDecompressor::release() {
    if (initialised_) inflateEnd(&stream_->z);
    initialised_ = false;
}

void GzipDecompressor::setGzipHeader(bool gzipHeader) {
    if (gzipHeader == gzipHeader_) return;
    release();
    gzipHeader_ = gzipHeader;
}

void GzipDecompressor::uncompress(const void* data, std::size_t size) {
    output_.clear();
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The size is tested first so that both signature bytes can be read. Raw data has no signature
    // and skips this check.
    if (gzipHeader_ && (size <= 1 || bytes[0] != 0x1F || bytes[1] != 0x8B))
        throw std::runtime_error("Invalid gzip data (" + std::to_string(size) + " bytes)");
    chunk_.resize(kChunkSize);
    z_stream& s = stream_->z;
    if (initialised_) {
        inflateReset(&s);
    } else {
        std::memset(&s, 0, sizeof s);
        const int result = inflateInit2(&s, gzipHeader_ ? windowBits_ + 16 : -windowBits_);
        if (result != Z_OK) throw uncompressError(size, result);
        initialised_ = true;
    }
    // Inflate finds the end of the stream by itself, so the flag for remaining input is ignored.
    // Input that stops before that end makes this call throw.
    const int result = runStream(s, bytes, size, chunk_, output_, [](z_stream& z, bool) { return inflate(&z, Z_NO_FLUSH); });
    if (result != Z_STREAM_END) {
        output_.clear();
        throw uncompressError(size, result);
    }
}

std::string GzipDecompressor::takeOutput() {
    std::string out = std::move(output_);
    output_.clear();
    return out;
}
