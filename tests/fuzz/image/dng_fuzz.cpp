// DNG files: the TIFF reader with raw development, seeded with DNG files so that the fuzzer starts inside
// the raw and colour profile tags.

#include "image/image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzImageReader(ImageFormatTIFF, data, size);
}
