#pragma once

// PNG through libpng: grey, grey-alpha, RGB and RGBA images of 8 or 16 bits (palette, low-bit grey and
// transparency chunks expanded), with the Exif block of the eXIf chunk and the XMP packet of the
// "XML:com.adobe.xmp" international text chunk.

#include <cstdint>
#include <istream>
#include <vector>

#include <png.h>

#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"
#include "image/formats/png_stream.h"

class ImageReaderPNG : public ImageReader {
public:
    ImageReaderPNG() = default;
    ~ImageReaderPNG() override;

    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool readHeader();
    bool decodeImage();
    // Non-interlaced images are read row by row: decodes up to `row` (from the start again when it lies
    // behind), leaving it in row_.
    bool streamRow(uint64_t row);
    bool rewind();
    bool failAfterLibraryError();

    PngStream stream_;
    png_structp png_ = nullptr;
    png_infop pngInfo_ = nullptr;
    std::vector<uint8_t> pixels_;
    std::vector<png_bytep> rows_;
    std::vector<uint8_t> row_;
    uint64_t nextRow_ = 0;
    // What libpng's allocator grants at once (see open); libpng holds its address.
    png_alloc_size_t memoryLimit_ = 0;
};
