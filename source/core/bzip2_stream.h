#pragma once

// bzip2 input streams: `ibz2stream` reads the decompressed content of a .bz2 source, including files made
// of several concatenated bzip2 streams (as parallel compressors write them).

#include "core/compressed_stream.h"

#include <memory>

class StreamDecompressorBzip2 : public StreamDecompressor {
public:
    // Throws std::runtime_error "Can't create bz2 decompressor" when the library cannot be initialised.
    StreamDecompressorBzip2();
    ~StreamDecompressorBzip2() override;
    StreamDecompressorBzip2(const StreamDecompressorBzip2&) = delete;
    StreamDecompressorBzip2& operator=(const StreamDecompressorBzip2&) = delete;

    void reset() override;
    // Throws std::runtime_error "Can't uncompress bzip2 stream (error N)" for any library failure.
    bool decompress(const char* in, std::uint32_t& inCount, char* out, std::uint32_t& outCount) override;

private:
    struct State;
    void init();

    std::unique_ptr<State> state_;
};

class ibz2stream : public icompressedstream {
public:
    // `source` is not owned and must outlive the stream.
    explicit ibz2stream(std::streambuf* source);
};
