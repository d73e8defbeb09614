#pragma once

// Lossless JPEG (the Huffman-coded lossless process with predictors 1 to 7) decoded row by row into 16-bit
// samples, as raw camera files store their sensor data; also the Canon sRAW variant whose first component
// has more samples than the others. The data belongs to the caller and must outlive the decoder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class LosslessJpegDecoder {
public:
    static constexpr int kMaxComponents = 6;

    // Null when the data is not lossless JPEG this decoder can handle: no start of image, a segment that
    // runs past the data, no start of scan, a precision outside 1 to 16 bits, no or too many components,
    // an empty frame or, unless only the header is asked for, no first Huffman table or fewer bits of entropy data
    // than the frame has samples (each takes a code of at least one bit).
    static std::unique_ptr<LosslessJpegDecoder> create(const uint8_t* data, size_t size, bool headerOnly);

    // The decoded row: width x components samples, component-interleaved; valid until the next call. Rows
    // are decoded in order from 0, as prediction carries from row to row.
    const uint16_t* decodeRow(int row);

    int bits() const { return bits_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int components() const { return components_; }
    int sraw() const { return sraw_; }
    int predictor() const { return predictor_; }
    int restartInterval() const { return restartInterval_; }

private:
    LosslessJpegDecoder() = default;
    bool parseHeader(bool headerOnly);
    uint32_t peekBits(int count);
    void consumeBits(int count);
    int32_t decodeDifference(const std::vector<uint16_t>* table);
    void restart(int row);

    int bits_ = 0;
    int height_ = 0;
    int width_ = 0;
    int components_ = 0;
    int sraw_ = 0;
    int predictor_ = 0;
    int restartInterval_ = 0;
    int32_t prediction_[kMaxComponents] = {};
    const std::vector<uint16_t>* tables_[kMaxComponents] = {};
    std::vector<uint16_t> ownTables_[4];
    std::vector<uint16_t> rows_;
    uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    bool markerReached_ = false;
    const uint8_t* begin_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* cursor_ = nullptr;
};
