#pragma once

// Canon CR2 raw photos, developed into 16-bit sRGB-encoded RGB: lossless-JPEG sensor data reassembled from
// its vertical slices, black level, white balance and scaling to 16 bits, demosaicing, camera colours to
// sRGB with an exposure gain, and the sRGB curve. The TIFF tags of IFD0, the Exif and the GPS directory are
// delivered as image tags. Camera constants come from a table keyed by Canon's model identifier.

#include <cstdint>
#include <istream>
#include <vector>

#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"

class ImageReaderCR2 : public ImageReader {
public:
    struct CameraParameters {
        uint32_t model;
        uint32_t pattern;
        int32_t black;
        int32_t white;
        double colorMatrix[9];
        double secondMatrix[9];
        double exposureShift;
    };

    ImageReaderCR2() = default;
    ~ImageReaderCR2() override = default;

    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

    static const CameraParameters* findCamera(uint32_t model);
    static const CameraParameters& defaultCamera();

private:
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint32_t value;
    };
    struct PropertyRow {
        int code;
        uint16_t tag;
    };

    bool readTiffIfd(uint64_t offset, std::vector<Entry>& entries);
    bool readBytes(uint64_t offset, void* out, uint64_t size);
    void readIfdProperties(const std::vector<Entry>& entries, const PropertyRow* rows, size_t count);
    bool parseCanonMakerNote(uint64_t offset);
    bool decodeCr2Raw();

    std::istream* stream_ = nullptr;
    uint64_t streamSize_ = 0;
    uint16_t sensorWidth_ = 0, sensorHeight_ = 0;
    uint16_t cropLeft_ = 0, cropTop_ = 0, cropRight_ = 0, cropBottom_ = 0;
    uint16_t maskLeft_ = 0, maskTop_ = 0, maskRight_ = 0, maskBottom_ = 0;
    uint32_t model_ = 0;
    uint16_t whiteBalanceIndex_ = 0;
    uint16_t whiteBalance_[4] = {0, 0, 0, 0};
    uint16_t channelBlack_[4] = {0, 0, 0, 0};
    uint16_t sliceCount_ = 0, sliceWidth_ = 0, lastSliceWidth_ = 0;
    uint32_t rawOffset_ = 0, rawBytes_ = 0;
    CameraParameters camera_{};
    std::vector<uint16_t> developed_;
    bool decoded_ = false;
};
