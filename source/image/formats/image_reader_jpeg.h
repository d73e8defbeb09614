#pragma once

// JPEG photos through libjpeg-turbo: baseline and progressive images with their Exif, XMP and extended XMP,
// the further images of a multi-picture (MPO) file as frames, and the radiometric raw image that FLIR
// thermal cameras embed, as one more frame of temperatures in hundredths of a kelvin.

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <vector>

#include "image/any_image.h"
#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"

class ImageReaderJPEG : public ImageReader {
public:
    ImageReaderJPEG();
    ~ImageReaderJPEG() override;

    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    uint64_t currentFrame() const override;
    bool selectFrame(uint64_t frame) override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

    // The FLIR calibration of the thermal frame (zero without one).
    struct ThermalCalibration {
        float emissivity = 0;
        float r1 = 0;
        float b = 0;
        float f = 0;
        int32_t o = 0;
        float r2 = 0;
    };
    const ThermalCalibration& thermalCalibration() const { return calibration_; }

private:
    struct Decoder;
    struct FrameEntry {
        uint32_t attribute;
        uint32_t size;
        uint32_t offset;
        uint32_t spare;
    };

    uint64_t frameCount() const;
    bool findFrameStart(uint64_t frame, std::streamoff& start);
    bool startDecoder(std::streamoff start);
    bool decodeRow(uint64_t row, void* buffer);
    void endDecoding();
    void readSavedMarkers();
    void parseFlir(const std::vector<uint8_t>& data);
    bool failAfterLibraryError();

    std::istream* stream_ = nullptr;
    std::streamoff start_ = 0;
    std::exception_ptr streamError_;
    ImageTagMap options_;
    std::unique_ptr<Decoder> decoder_;
    int64_t current_ = -1;
    uint64_t rowsConsumed_ = 0;
    std::vector<FrameEntry> frames_;

    typed_image<uint16_t> thermal_;
    ImageTagMap thermalTags_;
    ThermalCalibration calibration_;
};
