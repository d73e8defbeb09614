// The PNG reader on any bytes.

#include "image/image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzImageReader(ImageFormatPNG, data, size);
}
