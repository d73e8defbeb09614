#pragma once

// Windows bitmaps: 4-, 8-, 24- and 32-bit uncompressed rows (32-bit with the standard channel masks) are
// read as RGB or RGBA; colour images are written as 32-bit BGRA, anything else as 8-bit grey with a grey
// palette.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderBMP : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool decode();

    std::istream* stream_ = nullptr;
    uint64_t base_ = 0;
    uint64_t fileSize_ = 0;
    uint32_t dataOffset_ = 0;
    uint32_t headerSize_ = 0;
    uint32_t bitCount_ = 0;
    uint32_t coloursUsed_ = 0;
    bool topDown_ = false;
    bool decoded_ = false;
    bool failed_ = false;
    std::vector<uint8_t> pixels_;
};

class ImageWriterBMP : public ImageWriter {
public:
    ~ImageWriterBMP() override;
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    std::ostream* stream_ = nullptr;
    uint64_t stride_ = 0;
    std::vector<uint8_t> pixels_;
};
