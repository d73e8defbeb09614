#pragma once

// Whole-buffer gzip or raw deflate compression. The objects keep their zlib state between calls and only
// reset it, so that many small buffers (point cloud nodes) are processed without setting zlib up again.
// Copies take the settings only and set up their own state on first use.

#include <cstddef>
#include <memory>
#include <string>

class GzipCompressor {
public:
    GzipCompressor();
    ~GzipCompressor();
    GzipCompressor(const GzipCompressor& other);
    GzipCompressor& operator=(const GzipCompressor& other);

    void setLevel(int level);
    // true: gzip wrapper; false: raw deflate.
    void setGzipHeader(bool gzipHeader);

    // Replaces output() by the compressed form of the buffer. Throws std::runtime_error on failure; the object
    // stays usable.
    void compress(const void* data, std::size_t size);
    std::string& output() { return output_; }
    std::string takeOutput();

private:
    struct Stream;
    void release();

    int level_ = 6;
    int windowBits_ = 15;
    int memLevel_ = 8;
    int strategy_ = 0;
    bool gzipHeader_ = true;
    bool initialised_ = false;
    std::unique_ptr<Stream> stream_;
    std::string chunk_;
    std::string output_;
};

class GzipDecompressor {
public:
    GzipDecompressor();
    ~GzipDecompressor();
    GzipDecompressor(const GzipDecompressor& other);
    GzipDecompressor& operator=(const GzipDecompressor& other);

    void setGzipHeader(bool gzipHeader);

    // Replaces output() by the uncompressed bytes. Truncated or damaged data throws std::runtime_error.
    void uncompress(const void* data, std::size_t size);
    std::string& output() { return output_; }
    std::string takeOutput();

private:
    struct Stream;
    void release();

    int windowBits_ = 15;
    bool gzipHeader_ = true;
    bool initialised_ = false;
    std::unique_ptr<Stream> stream_;
    std::string chunk_;
    std::string output_;
};
