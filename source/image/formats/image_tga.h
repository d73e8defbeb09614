#pragma once

// Truevision TGA: 24- and 32-bit true-colour images, uncompressed or run-length encoded, are read; images
// are written uncompressed, top row first, as BGR or BGRA.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderTGA : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool decode();

    std::istream* stream_ = nullptr;
    uint64_t available_ = 0;
    bool rle_ = false;
    bool bottomUp_ = false;
    bool decoded_ = false;
    bool failed_ = false;
    std::vector<uint8_t> pixels_;
};

class ImageWriterTGA : public ImageWriter {
public:
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    std::ostream* stream_ = nullptr;
    uint64_t nextRow_ = 0;
};
