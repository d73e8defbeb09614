#pragma once

// Classic TIFF files through libtiff into any output stream: strips of 32 rows or tiles of the asked size,
// LZW by default or any compression the library knows (JPEG quality and WebP level from code 2), a
// predictor, the sample format of the image's type, photometric interpretation and extra samples from the
// channel roles, the main-directory metadata and Exif and GPS sub-directories. Whole images in Deflate
// tiles are compressed on all cores and written raw.

#include <cstdint>
#include <ostream>

#include <tiffio.h>

#include "image/formats/image_tags.h"
#include "image/formats/image_writer.h"
#include "image/formats/tiff_stream.h"

class ImageWriterTIFF : public ImageWriter {
public:
    ImageWriterTIFF();
    ~ImageWriterTIFF() override;

    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;
    bool writeTile(uint64_t x, uint64_t y, const void* buffer) override;
    bool writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction& progress) override;

private:
    bool failLibrary();
    void setCodecSettings(uint16_t compression, uint16_t photometric);
    bool parallelDeflate(const void* buffer, uint64_t rowBytes, bool& handled);

    TiffStream stream_;
    TIFF* tiff_ = nullptr;
};
