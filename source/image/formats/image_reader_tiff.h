#pragma once

// TIFF and BigTIFF through libtiff: pages as frames, strips and tiles, contiguous and separate planes,
// 1 to 64 bits per sample, integer and floating-point samples (16-, 24-, 32- and 64-bit floats), palette
// images, missing strips and tiles filled with the GDAL no-data value, and the file's metadata as image
// tags. For DNG raw directories the reader delivers the developed RGB image instead of the raw samples.

#include <cstdint>
#include <istream>
#include <vector>

#include <tiffio.h>

#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"
#include "image/formats/tiff_stream.h"

// The colour profile and raw parameters of a DNG directory.
struct DngInfo {
    uint32_t version = 0;  // DNGVersion, first byte in the top 8 bits; non-zero marks a DNG
    float blackLevel = 0;
    uint32_t whiteLevel = 0;
    uint16_t illuminant2 = 0;
    float colorMatrix1[9] = {};
    float colorMatrix2[9] = {};
    float cameraCalibration1[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float cameraCalibration2[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float forwardMatrix1[9] = {};
    float forwardMatrix2[9] = {};
    float analogBalance[3] = {1, 1, 1};
    float asShotNeutral[3] = {1, 1, 1};
    float baselineExposure = 0;
    uint32_t cfaPattern = 0;
    uint32_t activeArea[4] = {0, 0, 0, 0};  // top, left, bottom, right
    uint32_t cropOrigin[2] = {0, 0};        // x, y relative to the active area
    uint32_t cropSize[2] = {0, 0};          // width, height
    uint32_t imageWidth = 0;
    uint32_t imageLength = 0;
    std::vector<uint16_t> linearization;
    std::vector<float> blackDeltaH;
    std::vector<float> blackDeltaV;
    uint32_t hueDivisions = 0;
    uint32_t satDivisions = 0;
    uint32_t valDivisions = 0;
    std::vector<float> hueSatMap1;
    std::vector<float> hueSatMap2;
};

class ImageReaderTIFF : public ImageReader {
public:
    ImageReaderTIFF();
    ~ImageReaderTIFF() override;

    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    uint64_t currentFrame() const override;
    bool selectFrame(uint64_t frame) override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

    const DngInfo& dngInfo() const { return dng_; }

private:
    bool readDirectory();
    bool readRows(void* buffer, uint64_t row, uint16_t sample);
    bool failLibrary();
    void fill(void* buffer, uint64_t pixels) const;
    void expandPalette(const uint8_t* packed, uint64_t pixels, uint8_t* out) const;
    void unpackSamples(const uint8_t* packed, uint64_t rowCount, uint64_t samplesPerRow, void* out) const;
    void invertIfMinIsWhite(void* buffer, uint64_t samples) const;
    bool isDngRaw() const;

    // DNG development.
    void readDngProfile(DngInfo& dng);
    void readDngRaw(DngInfo& dng);
    bool decodeDng();
    bool decodeDngRaw(std::vector<uint16_t>& raw);
    // The raw frame can be carried by the file, its active area lies in it and the default crop in that:
    // checked when the directory is read, before a caller sizes anything by the crop.
    bool dngGeometryPlausible() const;
    bool readDngRow(uint64_t row, void* buffer);

    TiffStream stream_;
    TIFF* tiff_ = nullptr;
    int64_t frame_ = -1;
    uint64_t nextRow_ = 0;
    uint32_t rowsPerStrip_ = 0;
    uint32_t planarConfig_ = 1;
    uint32_t samplesPerPixel_ = 1;
    uint32_t bitsPerSample_ = 1;
    uint32_t sampleFormat_ = 1;
    uint32_t photometric_ = 1;
    uint32_t compression_ = 1;
    Variant fillValue_;
    std::vector<uint8_t> lineBuffer_;
    std::vector<uint16_t> palette_;
    std::vector<uint8_t> planeBuffer_;
    int64_t planeBlockRow_ = -1;
    DngInfo dng_;
    std::vector<uint16_t> developed_;
};
