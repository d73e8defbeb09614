#pragma once

// JPEG XL through libjxl: grey or RGB images of uint8, uint16, float16 or float32 samples with alpha and
// further extra channels, and the Exif and XMP boxes of the container. The writer encodes losslessly, so
// float and depth channels come back exactly.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include <jxl/decode.h>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

class ImageReaderJXL : public ImageReader {
public:
    ~ImageReaderJXL() override;
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool feedInput();
    bool decode();
    void finishBox();

    JxlDecoder* decoder_ = nullptr;
    std::istream* in_ = nullptr;
    uint64_t available_ = 0;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> pixels_;
    size_t separateExtraCount_ = 0;
    std::vector<uint8_t> box_;
    std::string boxType_;
    bool decodeTried_ = false;
};

class ImageWriterJXL : public ImageWriter {
public:
    ~ImageWriterJXL() override;
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;

private:
    bool encode(std::vector<uint8_t>& output);

    std::ostream* out_ = nullptr;
    std::vector<uint8_t> pixels_;
    size_t separateExtraCount_ = 0;
};
