#pragma once

// In-memory streams over a block that the caller owns. Parsers written against std::istream read stored
// blobs through them without copying the bytes; the block never grows and nothing is allocated.

#include <cstdint>
#include <istream>
#include <streambuf>

class fixed_buffer : public std::streambuf {
public:
    enum Mode : uint32_t {
        Readable = 1,    // has a read area
        ReadOnly = 2,    // a put-back may not change a byte
        StopAtSize = 4,  // reading stops at size even when more has been written
        Append = 8,      // writing continues at the content end
        Writable = 16,   // has a write area
    };

    fixed_buffer() = default;
    // `size` bytes at `data` are available; the first `length` of them are content.
    fixed_buffer(char* data, uint64_t size, uint64_t length, uint32_t mode) { open(data, size, length, mode); }
    ~fixed_buffer() override;
    fixed_buffer(const fixed_buffer&) = delete;
    fixed_buffer& operator=(const fixed_buffer&) = delete;

    // Binds the buffer to a block, with the read and write positions at its start (the write position at
    // the content end in append mode).
    void open(char* data, uint64_t size, uint64_t length, uint32_t mode);

    // The end of the content: the furthest position written, or the filled length.
    uint64_t length() const;

protected:
    int_type underflow() override;
    int_type pbackfail(int_type c) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    void placeGet(uint64_t position);
    void placePut(uint64_t position);
    void raiseLength();

    char* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t length_ = 0;
    uint32_t mode_ = 0;
};

// Reads `size` bytes at `bytes`, which must stay valid and unchanged while the stream is used.
class ifixedstream : public std::istream {
public:
    ifixedstream(const void* bytes, uint64_t size);

private:
    fixed_buffer buffer_;
};

// Reads and overwrites a filled block of `size` bytes in place.
class fixedstream : public std::iostream {
public:
    fixedstream(void* bytes, uint64_t size);

private:
    fixed_buffer buffer_;
};
