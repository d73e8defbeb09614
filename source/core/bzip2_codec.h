#pragma once

// Whole-buffer bzip2: one memory block in, one string out. Every call starts a fresh bzip2 stream.

#include <cstddef>
#include <memory>
#include <string>

class Bzip2Compressor {
public:
    // Block size in units of 100000 bytes (1 to 9), work factor 0 to 250.
    Bzip2Compressor();
    Bzip2Compressor(int blockSize, int workFactor);
    ~Bzip2Compressor();
    Bzip2Compressor(const Bzip2Compressor&) = delete;
    Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

    void setBlockSize(int blockSize) { blockSize_ = blockSize; }

    // One complete bzip2 stream of the input. Throws std::runtime_error
    // "Can't compress bzip2 data (N bytes, error E)".
    const std::string& compress(const void* data, std::size_t size);

    const std::string& result() const { return result_; }
    std::string takeResult();

private:
    struct State;

    int blockSize_;
    int workFactor_;
    std::unique_ptr<State> state_;
    std::string result_;
};

class Bzip2Decompressor {
public:
    Bzip2Decompressor();
    ~Bzip2Decompressor();
    Bzip2Decompressor(const Bzip2Decompressor&) = delete;
    Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

    // The decompressed content of the data, which must begin with a bzip2 stream. Further streams that
    // directly follow are decompressed too; other trailing bytes are ignored. Throws std::runtime_error
    // "Invalid bzip2 data (N bytes)" or "Can't uncompress bzip2 data (N bytes, error E)", E being 0 for
    // data that ends too early.
    const std::string& uncompress(const void* data, std::size_t size);

    const std::string& result() const { return result_; }
    std::string takeResult();

private:
    struct State;

    std::unique_ptr<State> state_;
    std::string result_;
};
