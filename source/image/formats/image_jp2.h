#pragma once

// JPEG 2000 through OpenJPEG. The reader takes a raw codestream or a JP2 file (walking the boxes itself for
// the colour space), reports the codestream's tile grid so that regions are decoded tile by tile, and can
// decode at a reduced resolution. The writer encodes tile by tile with one quality layer; GeoTIFF tags bring
// a GeoJP2 box holding a one-pixel GeoTIFF.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include <memory>
#include <string>

#include "image/formats/image_reader.h"
#include "image/formats/image_writer.h"

// The binding of a standard stream to OpenJPEG's stream interface (defined with the codec calls).
class Jp2Stream;
struct opj_image;

class ImageReaderJP2 : public ImageReader {
public:
    ImageReaderJP2();
    ~ImageReaderJP2() override;
    bool open(std::istream& stream, const ImageTagMap& options) override;
    bool close() override;
    bool readScanline(uint64_t row, void* buffer) override;
    bool readTile(uint64_t x, uint64_t y, void* buffer) override;

private:
    bool copySamples(uint64_t rows, uint64_t columns, uint64_t pitch, void* buffer, uint64_t sourceRow);

    std::unique_ptr<Jp2Stream> stream_;
    ImageTagMap options_;
    void** codec_ = nullptr;  // the library's codec handle (opj_codec_t*)
    opj_image* image_ = nullptr;
    uint64_t available_ = 0;
    uint64_t nextScanline_ = 0;
    bool decoded_ = false;
};

class ImageWriterJP2 : public ImageWriter {
public:
    ImageWriterJP2();
    ~ImageWriterJP2() override;
    bool open(std::ostream& stream, const ImageInfo& description) override;
    bool finish() override;
    bool writeScanline(uint64_t row, const void* buffer) override;
    bool writeTile(uint64_t x, uint64_t y, const void* buffer) override;

private:
    bool startCompression(std::ostream& stream, int colourSpace);
    void release();

    std::unique_ptr<Jp2Stream> stream_;
    std::vector<uint8_t> tileBuffer_;
    opj_image* image_ = nullptr;
    void** codec_ = nullptr;  // the library's codec handle (opj_codec_t*)
};

// The one-pixel GeoTIFF of a GeoJP2 box holding the georeferencing tags of the map; empty when the map has
// none of GeoKeyDirectory, ModelTiepoint and ModelPixelScale.
std::string buildGeoJp2Tiff(const ImageTagMap& tags);
