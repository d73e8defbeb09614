#include "core/bzip2_stream.h"

#include <bzlib.h>

#include <cstring>
#include <stdexcept>
#include <string>

struct StreamDecompressorBzip2::State {
    bz_stream stream;
    bool initialised = false;
};

StreamDecompressorBzip2::StreamDecompressorBzip2() : state_(std::make_unique<State>()) { init(); }

StreamDecompressorBzip2::~StreamDecompressorBzip2() {
    if (state_->initialised) BZ2_bzDecompressEnd(&state_->stream);
}

void StreamDecompressorBzip2::init() {
    std::memset(&state_->stream, 0, sizeof(state_->stream));
    if (BZ2_bzDecompressInit(&state_->stream, 0, 0) != BZ_OK) {
        state_->initialised = false;
        throw std::runtime_error("Can't create bz2 decompressor");
    }
    state_->initialised = true;
}

void StreamDecompressorBzip2::reset() {
    if (state_->initialised) BZ2_bzDecompressEnd(&state_->stream);
    state_->initialised = false;
    init();
}

bool StreamDecompressorBzip2::decompress(const char* in, std::uint32_t& inCount, char* out,
                                         std::uint32_t& outCount) {
    bz_stream& s = state_->stream;
    // The library never writes through next_in; its interface just lacks the const.
    s.next_in = const_cast<char*>(in);
    s.avail_in = inCount;
    s.next_out = out;
    s.avail_out = outCount;
    const int result = state_->initialised ? BZ2_bzDecompress(&s) : BZ_SEQUENCE_ERROR;
    inCount = s.avail_in;
    outCount = s.avail_out;
    if (result == BZ_OK) return true;
    if (result == BZ_STREAM_END) return false;
    // After an error the library's state is undefined, and decompressing on with it overruns its own stack
    // buffers: the stream is ended, so that any later call fails cleanly until a reset.
    if (state_->initialised) {
        BZ2_bzDecompressEnd(&s);
        state_->initialised = false;
    }
    throw std::runtime_error("Can't uncompress bzip2 stream (error " + std::to_string(result) + ")");
}

ibz2stream::ibz2stream(std::streambuf* source)
    : icompressedstream(source, std::make_unique<StreamDecompressorBzip2>()) {}
