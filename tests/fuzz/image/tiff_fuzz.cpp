// The TIFF reader (classic and BigTIFF, strips and tiles, every compression libtiff has) on any bytes.

#include "image/image_reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz::fuzzImageReader(ImageFormatTIFF, data, size);
}
