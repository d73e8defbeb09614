#pragma once

// What every fuzz target shares: the input as bytes and text, and quiet error streams (the parsers report
// damaged input on std::cerr, which would otherwise cost most of each run).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

namespace fuzz {

class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Sends std::cerr and std::clog nowhere for the life of the process, unless FUZZ_VERBOSE is set.
inline void silenceStreams() {
    static NullBuffer sink;
    static const bool silenced = [] {
        if (std::getenv("FUZZ_VERBOSE"))
            return false;
        std::cerr.rdbuf(&sink);
        std::clog.rdbuf(&sink);
        return true;
    }();
    (void)silenced;
}

// Reads a stream to its end or to `cap` bytes, so that a small input that inflates to gigabytes does not
// stall the run (the readers stream; the cap only bounds the time); the bytes read.
inline size_t drain(std::istream& in, size_t cap = size_t(16) << 20) {
    char block[65536];
    size_t total = 0;
    while (in && total < cap) {
        in.read(block, std::streamsize(sizeof(block)));
        total += size_t(in.gcount());
        if (in.gcount() == 0)
            break;
    }
    return total;
}

inline std::string text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The input as a file for readers that take a path: one in-memory file per process, rewritten for each
// input; its "/proc/self/fd/..." path.
inline const std::string& asFile(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("fuzz-input", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    return path;
}

// Takes little-endian integers from the front of the input, 0 once it is used up.
class ByteTaker {
public:
    ByteTaker(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t take(size_t bytes) {
        uint64_t value = 0;
        for (size_t i = 0; i < bytes && pos_ < size_; ++i)
            value |= uint64_t(data_[pos_++]) << (8 * i);
        return value;
    }
    const uint8_t* rest() const { return data_ + pos_; }
    size_t restSize() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
