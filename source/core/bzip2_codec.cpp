/*
 * Compresses and uncompresses whole memory buffers with libbz2, collecting the output in a string
 * that each object keeps. Both classes feed the input in pieces that fit the library's counters
 * and gather output through a fixed-size chunk. The returned reference points at the object's own
 * string, so the next call or takeResult changes what it shows. A library stream left open by an
 * exception is released at the next call or by the destructor.
 */
#include "core/bzip2_codec.h"

#include <bzlib.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

constexpr std::size_t kChunkSize = 500000;
// The library counts input in unsigned int but its totals in signed pieces; stay within both.
constexpr std::size_t kMaxPiece = INT_MAX;

// The size is tested first so that shorter input is never read beyond its end. The level digit
// after these three bytes is left to the library.
bool startsBzip2Stream(const char* data, std::size_t size) {
    return size >= 3 && data[0] == 'B' && data[1] == 'Z' && data[2] == 'h';
}

}  // namespace

struct Bzip2Compressor::State {
    bz_stream stream;
    bool initialised = false;
    std::vector<char> chunk;

    // The flag makes repeated calls harmless and keeps the library away from a stream that was
    // never set up.
    void end() {
        if (initialised) BZ2_bzCompressEnd(&stream);
        initialised = false;
    }
};

Bzip2Compressor::Bzip2Compressor() : Bzip2Compressor(6, 35) {}

// The parameters are stored unchecked; the library judges them at initialisation, so a bad value
// shows up as an exception from compress.
Bzip2Compressor::Bzip2Compressor(int blockSize, int workFactor)
    : blockSize_(blockSize), workFactor_(workFactor), state_(std::make_unique<State>()) {}

Bzip2Compressor::~Bzip2Compressor() { state_->end(); }

std::string Bzip2Compressor::takeResult() {
    std::string taken = std::move(result_);
    // A moved-from string has an unspecified value, so it is cleared explicitly.
    result_.clear();
    return taken;
}

const std::string& Bzip2Compressor::compress(const void* data, std::size_t size) {
    result_.clear();
    State& st = *state_;
    st.chunk.assign(kChunkSize, 0);
    auto fail = [size](int code) {
        throw std::runtime_error("Can't compress bzip2 data (" + std::to_string(size) + " bytes, error " +
                                 std::to_string(code) + ")");
    };

    // An earlier call may have thrown with its stream still open. It must be ended before the
    // memset, which would wipe the pointer to its memory. Null allocator fields then select the
    // library's default allocation.
    st.end();
    std::memset(&st.stream, 0, sizeof(st.stream));
    const int init = BZ2_bzCompressInit(&st.stream, blockSize_, 0, workFactor_);
    if (init != BZ_OK) fail(init);
    st.initialised = true;

    bz_stream& s = st.stream;
    const char* next = static_cast<const char*>(data);
    std::size_t remaining = size;
    std::size_t used = 0;
    // Only the final piece is sent with BZ_FINISH. For 3000000000 bytes, 2147483647 go in with
    // BZ_RUN and the remaining 852516353 finish the stream. Empty input is its own last piece and
    // still yields a valid stream.
    for (;;) {
        const std::size_t piece = remaining < kMaxPiece ? remaining : kMaxPiece;
        const bool last = piece == remaining;
        s.next_in = const_cast<char*>(next);
        s.avail_in = static_cast<unsigned int>(piece);
        for (;;) {
            s.next_out = st.chunk.data() + used;
            s.avail_out = static_cast<unsigned int>(st.chunk.size() - used);
            const int r = BZ2_bzCompress(&s, last ? BZ_FINISH : BZ_RUN);
            used = st.chunk.size() - s.avail_out;
            if (r == BZ_STREAM_END) {
                result_.append(st.chunk.data(), used);
                st.end();
                return result_;
            }
            if (r != BZ_RUN_OK && r != BZ_FINISH_OK) fail(r);
            // The chunk is emptied as soon as it is full, so the next call always has output room.
            // A partly filled chunk is carried over, even to the next piece.
            if (used == st.chunk.size()) {
                result_.append(st.chunk.data(), used);
                used = 0;
            }
            // After BZ_FINISH the loop goes on until BZ_STREAM_END, since the library may still
            // hold output when all input is consumed.
            if (!last && s.avail_in == 0) break;
        }
        next += piece;
        remaining -= piece;
    }
}

struct Bzip2Decompressor::State {
    bz_stream stream;
    bool initialised = false;
    std::vector<char> chunk;

    void end() {
        if (initialised) BZ2_bzDecompressEnd(&stream);
        initialised = false;
    }
};

Bzip2Decompressor::Bzip2Decompressor() : state_(std::make_unique<State>()) {}

Bzip2Decompressor::~Bzip2Decompressor() { state_->end(); }

std::string Bzip2Decompressor::takeResult() {
    std::string taken = std::move(result_);
    result_.clear();
    return taken;
}

const std::string& Bzip2Decompressor::uncompress(const void* data, std::size_t size) {
    result_.clear();
    const char* bytes = static_cast<const char*>(data);
    if (!startsBzip2Stream(bytes, size))
        throw std::runtime_error("Invalid bzip2 data (" + std::to_string(size) + " bytes)");

    State& st = *state_;
    st.chunk.assign(kChunkSize, 0);
    auto fail = [size](int code) {
        throw std::runtime_error("Can't uncompress bzip2 data (" + std::to_string(size) + " bytes, error " +
                                 std::to_string(code) + ")");
    };
    // Also used for each following stream, because a finished one can't be continued. The memset
    // zeroes avail_in as well, so unread input must be set again afterwards.
    auto start = [&] {
        st.end();
        std::memset(&st.stream, 0, sizeof(st.stream));
        const int init = BZ2_bzDecompressInit(&st.stream, 0, 0);
        if (init != BZ_OK) fail(init);
        st.initialised = true;
    };

    start();
    bz_stream& s = st.stream;
    std::size_t offset = 0;  // bytes of `data` handed to the library so far
    for (;;) {
        if (s.avail_in == 0 && offset < size) {
            const std::size_t piece = size - offset < kMaxPiece ? size - offset : kMaxPiece;
            s.next_in = const_cast<char*>(bytes + offset);
            s.avail_in = static_cast<unsigned int>(piece);
            offset += piece;
        }
        const unsigned int inBefore = s.avail_in;
        s.next_out = st.chunk.data();
        s.avail_out = static_cast<unsigned int>(st.chunk.size());
        const int r = BZ2_bzDecompress(&s);
        const std::size_t produced = st.chunk.size() - s.avail_out;
        result_.append(st.chunk.data(), produced);
        if (r == BZ_STREAM_END) {
            // Parallel compressors write one stream per block group: go on when another stream follows.
            const std::size_t rest = s.avail_in + (size - offset);
            // The unread bytes are those left in the current piece plus those not yet handed over.
            // If a stream ends at byte 400 of 1000, avail_in is 600 and offset 1000, giving rest =
            // 600 and restOffset = 400. Trailing bytes without a stream signature end the work
            // without an error.
            const std::size_t restOffset = size - rest;
            if (!startsBzip2Stream(bytes + restOffset, rest)) {
                st.end();
                return result_;
            }
            start();
            s.next_in = const_cast<char*>(bytes + restOffset);
            s.avail_in = static_cast<unsigned int>(rest < kMaxPiece ? rest : kMaxPiece);
            offset = restOffset + s.avail_in;
            continue;
        }
        if (r != BZ_OK) fail(r);
        // The library reports BZ_OK even when it merely runs out of input, so without this test a
        // truncated stream would loop for ever.
        if (produced == 0 && s.avail_in == inBefore) fail(0);  // the data ends inside the stream
    }
}
