#pragma once

// WebP through libwebp: any WebP image is read as 8-bit RGBA; RGB or RGBA images are written lossily with
// the quality of tag 2 (90 when absent). No metadata either way.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderWebP : public ImageReader {
public:
    ~ImageReaderWebP() override;
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    void release();

    std::istream* stream_ = nullptr;
    ImageTagMap options_;
    uint64_t available_ = 0;
    uint8_t* pixels_ = nullptr;
    uint64_t rowBytes_ = 0;
    bool attempted_ = false;
};

class ImageWriterWebP : public ImageWriter {
public:
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    bool encode();

    std::ostream* stream_ = nullptr;
    std::vector<uint8_t> pixels_;
    uint64_t rowBytes_ = 0;
    uint64_t rowsReceived_ = 0;
};
