/*
 * Opens the file in binary mode and leaves the work to the stream functions; imageSize is given
 * ImageFormatNone instead of a known format.
 */
#include "image/geometry/image_file_probes.h"

#include "core/utf8_fstream.h"
#include "image/image_io.h"

ImageFormat imageFileFormat(const std::string& path) {
    utf8::ifstream in(path, std::ios_base::in | std::ios_base::binary);
    return detectImageFormat(in);
}

bool imageFileSize(const std::string& path, uint64_t& width, uint64_t& height) {
    utf8::ifstream in(path, std::ios_base::in | std::ios_base::binary);
    return imageSize(in, ImageFormatNone, width, height);
}
