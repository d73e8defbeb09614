#pragma once

// OpenEXR images, scanline or tiled (codes 27 and 28), ZIP-compressed unless code 10 names another
// compression ("none", "rle", "zips", "zip", "piz", "pxr24"); float16 and uint32 images keep their type,
// every other type is written as float32. Channels are named after their roles (R, G, B, A, Z, Y).

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include "image/formats/image_tags.h"
#include "image/formats/image_writer.h"

class ImageWriterEXR : public ImageWriter {
public:
    class Stream : public Imf::OStream {
    public:
        Stream() : Imf::OStream("openexr") {}
        void write(const char c[], int n) override;
        uint64_t tellp() override;
        void seekp(uint64_t position) override;
        std::ostream* out = nullptr;
    };

    ImageWriterEXR();
    ~ImageWriterEXR() override;

    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;
    bool writeTile(uint64_t x, uint64_t y, const void* buffer) override;
    bool writeAll(const void* buffer, uint64_t rowBytes, const ProgressFunction& progress) override;

private:
    Imf::FrameBuffer frameBuffer(int64_t x, int64_t y, const char* buffer, size_t rowStride) const;

    Stream stream_;
    std::unique_ptr<Imf::Header> header_;
    std::unique_ptr<Imf::OutputFile> scanlineFile_;
    std::unique_ptr<Imf::TiledOutputFile> tiledFile_;
    int32_t level_ = -1;
    Imf::PixelType pixelType_ = Imf::FLOAT;
    std::vector<std::string> channelNames_;
};
