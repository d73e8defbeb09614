#pragma once

// gzip input streams: `igzstream` reads the decompressed content of a .gz source, including files made of
// several gzip members one after another (as pigz and plain concatenation write them).

#include "core/compressed_stream.h"

#include <memory>

class StreamDecompressorGzip : public StreamDecompressor {
public:
    // Throws std::runtime_error "Can't create gz decompressor" when zlib cannot be initialised.
    StreamDecompressorGzip();
    ~StreamDecompressorGzip() override;
    StreamDecompressorGzip(const StreamDecompressorGzip&) = delete;
    StreamDecompressorGzip& operator=(const StreamDecompressorGzip&) = delete;

    void reset() override;
    // Throws std::runtime_error "Can't uncompress gzip stream (error N)" for damaged or truncated data.
    bool decompress(const char* in, std::uint32_t& inCount, char* out, std::uint32_t& outCount) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class igzstream : public icompressedstream {
public:
    // `source` is not owned and must outlive the stream.
    explicit igzstream(std::streambuf* source);
};
