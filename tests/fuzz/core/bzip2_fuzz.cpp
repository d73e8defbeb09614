// bzip2 streams (several concatenated streams), through the stream and the whole-buffer decoder.

#include "core/bzip2_codec.h"
#include "core/bzip2_stream.h"
#include "core/compressed_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzzCompressedStream<ibz2stream>(data, size);
    try {
        Bzip2Decompressor decompressor;
        decompressor.uncompress(data, size);
    } catch (const std::exception&) {
    }
    return 0;
}
