#pragma once

// Binary portable any-maps: grey (P5) and colour (P6) of 8 or 16 bits and grey float maps (Pf) are read;
// colour images are written as 8-bit P6, float grey images as Pf, everything else as 8-bit P5.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderPNM : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    std::istream* stream_ = nullptr;
    uint64_t dataStart_ = 0;
    uint64_t nextRow_ = 0;
    int maxValue_ = 0;
    bool floatMap_ = false;
    bool bigEndianFloats_ = false;
};

class ImageWriterPNM : public ImageWriter {
public:
    ~ImageWriterPNM() override;
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    std::ostream* stream_ = nullptr;
    uint64_t nextRow_ = 0;
    bool floatMap_ = false;
    // A float map stores its bottom row first: its rows wait here until the image is complete.
    std::vector<uint8_t> floatRows_;
};
