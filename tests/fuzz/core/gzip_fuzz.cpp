// gzip streams, including files of several gzip members.

#include "core/compressed_stream_fuzz.h"
#include "core/gzip_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzCompressedStream<igzstream>(data, size);
}
