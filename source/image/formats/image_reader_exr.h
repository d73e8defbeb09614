#pragma once

// OpenEXR images, single-part scanline or tiled, through the OpenEXR library: samples as float16, uint32 or
// float32, channel roles from the channel names, the levels of a tiled file as frames, the Exif block of
// the "exif" blob attribute and the XMP packet of the "xmp" string attribute.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/ImfTiledInputFile.h>

#include "image/formats/image_reader.h"
#include "image/formats/image_tags.h"

class ImageReaderEXR : public ImageReader {
public:
    class Stream : public Imf::IStream {
    public:
        Stream() : Imf::IStream("openexr") {}
        bool read(char c[], int n) override;
        uint64_t tellg() override;
        void seekg(uint64_t position) override;
        void clear() override;
        std::istream* in = nullptr;
    };

    ImageReaderEXR();
    ~ImageReaderEXR() override;

    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    uint64_t currentFrame() const override;
    bool selectFrame(uint64_t frame) override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;
    bool readAll(void* buffer, uint64_t rowBytes, const ProgressFunction& progress) override;

private:
    void analyseChannels();
    Imf::FrameBuffer frameBuffer(int64_t x, int64_t y, char* buffer, size_t rowStride) const;

    Stream stream_;
    const Imf::Header* header_ = nullptr;
    std::unique_ptr<Imf::InputFile> scanlineFile_;
    std::unique_ptr<Imf::TiledInputFile> tiledFile_;
    Imf::PixelType pixelType_ = Imf::FLOAT;
    int levelMode_ = 0;
    int roundingMode_ = 0;
    int64_t level_ = -1;
    uint64_t levelCount_ = 0;
    int32_t fullWidth_ = 0;
    int32_t fullHeight_ = 0;
    std::vector<std::string> channelNames_;
    std::vector<int> channelOrder_;
    int32_t dataWindowMinX_ = 0;
    int32_t dataWindowMinY_ = 0;
};
