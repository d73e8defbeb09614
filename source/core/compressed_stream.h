#pragma once

// Decompressing input streams over any stream buffer. The decompressed bytes can be read, told and sought
// forwards and backwards; a backward seek restarts decompression from position 0 of the source, so the
// compressed data must begin there.

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

// One compressed format. `decompress` takes the available input and output counts and leaves in them what
// was not consumed or not filled; it answers true while the compressed stream goes on and false at its end.
class StreamDecompressor {
public:
    virtual ~StreamDecompressor();
    // Prepares to decompress a new stream from its beginning.
    virtual void reset() = 0;
    virtual bool decompress(const char* in, std::uint32_t& inCount, char* out, std::uint32_t& outCount) = 0;
};

class icompressedstreambuf : public std::streambuf {
public:
    // `source` is not owned and must outlive the buffer.
    icompressedstreambuf(std::streambuf* source, std::unique_ptr<StreamDecompressor> decompressor);
    ~icompressedstreambuf() override;

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int_type underflow() override;

private:
    static constexpr std::size_t kBufferSize = 1024;
    // Bytes kept before each new block so that a few characters can be put back across a refill.
    static constexpr std::size_t kPutback = 64;

    bool refill();
    void rewind();

    std::streambuf* source_;
    std::vector<char> input_;
    const char* inputPosition_;
    const char* inputEnd_;
    std::vector<char> output_;
    char* outputStart_;
    std::int64_t basePosition_ = 0;
    std::unique_ptr<StreamDecompressor> decompressor_;
    // The decompressor has reached the end of a compressed stream; what follows in the source, if
    // anything, is a further stream (as parallel compressors and concatenation produce).
    bool streamEnded_ = false;
};

class icompressedstream : public std::istream {
public:
    icompressedstream(std::streambuf* source, std::unique_ptr<StreamDecompressor> decompressor);
    ~icompressedstream() override;

private:
    std::unique_ptr<icompressedstreambuf> buffer_;
};
