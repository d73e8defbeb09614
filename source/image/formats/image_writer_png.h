#pragma once

// PNG through libpng: 8-bit (from int8 and uint8 images) or 16-bit (from every other type) grey, grey-alpha,
// RGB or RGBA chosen from the channel roles; the Exif tags as an eXIf chunk and the XMP packet as an
// uncompressed "XML:com.adobe.xmp" international text chunk; zlib level (code 7), strategy (code 8) and
// row filter (code 9) from the tags.

#include <cstdint>
#include <ostream>
#include <string>

#include <png.h>

#include "image/formats/image_tags.h"
#include "image/formats/image_writer.h"
#include "image/formats/png_stream.h"

class ImageWriterPNG : public ImageWriter {
public:
    ImageWriterPNG() = default;
    ~ImageWriterPNG() override;

    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    bool writeHeader(int bitDepth, int colourType, const std::string& exif, const std::string& xmp);
    bool writeRow(const void* buffer);
    bool release();

    PngStream stream_;
    png_structp png_ = nullptr;
    png_infop pngInfo_ = nullptr;
};
