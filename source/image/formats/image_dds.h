#pragma once

// DirectDraw Surface textures of one DXT1, DXT3 or DXT5 level, read and written as 8-bit RGBA through the
// block codec of libsquish. Only the first mip level is read; DXT1 is written.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderDDS : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    std::istream* stream_ = nullptr;
    uint32_t linearSize_ = 0;
    int flags_ = 0;
    bool decoded_ = false;
    bool failed_ = false;
    std::vector<uint8_t> pixels_;
};

class ImageWriterDDS : public ImageWriter {
public:
    ~ImageWriterDDS() override;
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    std::ostream* stream_ = nullptr;
    std::vector<uint8_t> pixels_;
    uint32_t size_ = 0;
    int flags_ = 0;
};
