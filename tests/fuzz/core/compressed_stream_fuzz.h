#pragma once

// A decompressing input stream over the input: read to its end (several members or streams one after
// another), then a backward seek, which restarts decompression, and a short read there.

#include <sstream>

#include "fuzz_support.h"

namespace fuzz {

template <class Stream> int fuzzCompressedStream(const uint8_t* data, size_t size) {
    silenceStreams();
    std::stringbuf source(text(data, size), std::ios::in);
    try {
        Stream in(&source);
        const size_t total = drain(in);
        in.clear();
        in.seekg(std::streamoff(total / 2));
        char some[16];
        in.read(some, sizeof(some));
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace fuzz
