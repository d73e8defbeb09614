#pragma once

// One tile of an image as the bytes of a Deflate-compressed TIFF tile, predictor applied, ready for
// TIFFWriteRawTile. Each thread uses its own compressor; its buffers are reused across tiles.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/any_image.h"

class TiffCompressor {
public:
    TiffCompressor() = default;

    // Bits per stored sample, a multiple of 8; 0 = the element size of the image's type. Float data may be
    // stored narrower (16-bit halves, 24-bit floats).
    void setBitsPerSample(int bits) { bitsPerSample_ = bits; }
    // 2 horizontal differencing, 3 floating point; any other value none.
    void setPredictor(int predictor) { predictor_ = predictor; }
    void setTileSize(size_t width, size_t height) {
        tileWidth_ = width;
        tileHeight_ = height;
    }

    // The compressed tile. The region may be smaller than the tile at the image's right and bottom edges;
    // the rest of the tile is zero. Throws std::runtime_error for unsupported settings.
    std::string compress(const any_image& region);

private:
    int bitsPerSample_ = 0;
    int predictor_ = 0;
    size_t tileWidth_ = 0;
    size_t tileHeight_ = 0;
    std::vector<uint8_t> work_;
    std::vector<uint8_t> output_;
};
