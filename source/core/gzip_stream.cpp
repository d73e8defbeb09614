/*
 * Adapts zlib's inflate to the decompressor interface that igzstream hands to its base class. One
 * z_stream lives from construction to destruction. Each decompress call lends it the caller's
 * buffers, and reset readies the same state for another gzip member.
 */
#include "core/gzip_stream.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>

struct StreamDecompressorGzip::State {
    z_stream stream;
};

StreamDecompressorGzip::StreamDecompressorGzip() : state_(std::make_unique<State>()) {
    std::memset(&state_->stream, 0, sizeof(state_->stream));
    // 15 + 16: a full window, gzip wrapper only.
    if (inflateInit2(&state_->stream, 15 + 16) != Z_OK) throw std::runtime_error("Can't create gz decompressor");
}

StreamDecompressorGzip::~StreamDecompressorGzip() { inflateEnd(&state_->stream); }

void StreamDecompressorGzip::reset() {
    if (inflateReset(&state_->stream) != Z_OK) throw std::runtime_error("Can't reset gz decompressor");
}

// Both counts go in as bytes available and come back as bytes left over, not as bytes used. False
// means that the gzip member has ended.
bool StreamDecompressorGzip::decompress(const char* in, std::uint32_t& inCount, char* out, std::uint32_t& outCount) {
    z_stream& s = state_->stream;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    s.avail_in = inCount;
    s.next_out = reinterpret_cast<Bytef*>(out);
    s.avail_out = outCount;
    const int result = inflate(&s, Z_NO_FLUSH);
    inCount = s.avail_in;
    outCount = s.avail_out;
    if (result == Z_OK) return true;
    if (result == Z_STREAM_END) return false;
    // Z_BUF_ERROR also ends up here, so a call that can make no progress throws.
    throw std::runtime_error("Can't uncompress gzip stream (error " + std::to_string(result) + ")");
}

igzstream::igzstream(std::streambuf* source) : icompressedstream(source, std::make_unique<StreamDecompressorGzip>()) {}
