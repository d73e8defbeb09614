// gzip streams (several members one after another), read forwards and with a backward seek that restarts
// decompression.

#include <sstream>
#include <vector>

#include "core/gzip_stream.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    std::stringbuf source(fuzz::text(data, size), std::ios::in);
    try {
        igzstream in(&source);
        std::vector<char> block(4096);
        size_t total = 0;
        while (in && total < (16u << 20)) {
            in.read(block.data(), std::streamsize(block.size()));
            total += size_t(in.gcount());
            if (in.gcount() == 0)
                break;
        }
        in.clear();
        in.seekg(total / 2);
        in.read(block.data(), 16);
    } catch (const std::exception&) {
    }
    return 0;
}
