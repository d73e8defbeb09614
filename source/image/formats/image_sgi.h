#pragma once

// SGI images of one byte per channel, verbatim or run-length encoded, read row by row (the file stores its
// bottom row first). There is no writer.

#include <cstdint>
#include <istream>
#include <vector>

#include "image/formats/image_reader.h"

class ImageReaderSGI : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    std::istream* stream_ = nullptr;
    uint64_t base_ = 0;
    bool rle_ = false;
    std::vector<uint32_t> starts_;
    std::vector<uint32_t> lengths_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> planar_;
};
