#pragma once

// Uncompressed thermal camera files: ARA images (one frame with the drone's position and attitude, in
// degrees Celsius or raw counts) and SEQ sequences (many 8-bit frames, monochrome or Bayer, each with its
// time stamp).

#include <cstdint>
#include <istream>
#include <vector>

#include "image/formats/image_reader.h"

class ImageReaderARA : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool load();

    std::istream* stream_ = nullptr;
    uint64_t base_ = 0;
    uint64_t fileSize_ = 0;
    uint32_t dataOffset_ = 0;
    uint16_t bits_ = 0;
    bool bottomUp_ = false;
    bool temperatures_ = false;
    double kelvinPerCount_ = 0.4;
    bool loaded_ = false;
    bool failed_ = false;
    std::vector<uint8_t> pixels_;
};

class ImageReaderSEQ : public ImageReader {
public:
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    uint64_t currentFrame() const override;
    bool selectFrame(uint64_t frame) override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    std::istream* stream_ = nullptr;
    uint64_t base_ = 0;
    uint32_t imageBytes_ = 0;
    uint32_t frames_ = 0;
    uint32_t stride_ = 0;
    uint32_t pattern_ = 0;
    bool bayer_ = false;
    int64_t current_ = -1;
    bool bufferCurrent_ = false;
    std::vector<uint8_t> buffer_;
    std::vector<uint16_t> rgb_;
};
