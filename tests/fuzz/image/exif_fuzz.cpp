// Exif blocks ("Exif\0\0" + TIFF), bare TIFF metadata directories and multi-picture (MPF) blocks.

#include "fuzz_support.h"
#include "image/formats/exif_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    try {
        ImageTagMap tags;
        parseExifBlock(data, size, tags);
        ImageTagMap tiffTags;
        parseTiffMetadata(data, size, tiffTags);
        ImageTagMap mpf;
        parseMpf(data, size, mpf);
        ImageTagMap mpfTiff;
        parseMpfTiff(data, size, mpfTiff);
    } catch (const std::exception&) {
    }
    return 0;
}
