/*
 * Turns the samples of one tile into a zlib stream in three stages: the region is copied or
 * re-encoded into the zero-filled work_, the predictor runs over work_ in place, and the result is
 * deflated into output_. Sample width, predictor and tile size must be set before compress. work_
 * always has the full tile's layout, so predictor and compression cover the padding of a smaller
 * region too.
 */
#include "image/formats/tiff_compressor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "geom/number_format.h"

namespace {

bool isFloatType(DataType type) { return type == DT_FLOAT16 || type == DT_FLOAT32 || type == DT_FLOAT64; }

// Replaces each sample by its difference from the one `distance` samples earlier, modulo the width
// of T. It runs from the end so that every subtraction still sees its neighbour's original value:
// with distance 1, 10 12 15 becomes 10 2 3. The first `distance` samples stay as they are.
template <class T> void differenceRow(uint8_t* row, size_t samples, size_t distance) {
    T* p = reinterpret_cast<T*>(row);
    for (size_t i = samples; i-- > distance;) {
        T a, b;
        std::memcpy(&a, p + i, sizeof(T));
        std::memcpy(&b, p + i - distance, sizeof(T));
        const T d = static_cast<T>(a - b);
        std::memcpy(p + i, &d, sizeof(T));
    }
}

}  // namespace

std::string TiffCompressor::compress(const any_image& region) {
    if (bitsPerSample_ % 8 != 0 || bitsPerSample_ < 0)
        throw std::runtime_error("TiffCompressor: Unsupported bits per sample count");
    if (region.type < 1 || region.type > 11)
        throw std::runtime_error("TiffCompressor: Unsupported data type");
    const size_t element = region.elem_size;
    const size_t n = bitsPerSample_ == 0 ? element : size_t(bitsPerSample_ / 8);
    const size_t channels = region.channels;
    const size_t rowSamples = tileWidth_ * channels;
    const size_t rowBytes = rowSamples * n;
    // assign also clears what the previous tile left in the reused buffer; the area outside the
    // region must be zero.
    work_.assign(rowBytes * tileHeight_, 0);

    const bool floats = isFloatType(region.type);
    const size_t rows = std::min<size_t>(tileHeight_, region.height);
    const size_t width = std::min<size_t>(tileWidth_, region.width);
    // Only floats can change their size; integer samples must be stored at their element size.
    if (!floats && n != element)
        throw std::runtime_error("TiffCompressor: Unsupported bits per sample count");
    for (size_t i = 0; i < rows; ++i) {
        const uint8_t* source = static_cast<const uint8_t*>(region.rowAddress(i));
        uint8_t* target = work_.data() + i * rowBytes;
        // Rows whose byte layout stays the same are copied whole. Predictor 3 needs byte planes,
        // so floats take the long way then even at their own size.
        if (!floats || (n == element && predictor_ != 3)) {
            std::memcpy(target, source, width * channels * element);
            continue;
        }
        // Float samples re-encoded at n bytes: one after another, or in byte planes (most significant
        // plane first) for the floating-point predictor. Samples kept at their own size keep their bits;
        // narrowing is defined from 32-bit floats only.
        if (n != element && region.type != DT_FLOAT32)
            throw std::runtime_error("TiffCompressor: Unsupported bits per sample count");
        for (size_t s = 0; s < width * channels; ++s) {
            uint64_t encoded = 0;
            if (n == element) {
                std::memcpy(&encoded, source + s * element, element);
            } else {
                uint32_t bits;
                std::memcpy(&bits, source + s * 4, 4);
                encoded = bits;
                if (n == 2)
                    encoded = geom::floatBitsToHalfBits(bits);
                else if (n == 3)
                    encoded = geom::floatBitsToFloat24Bits(bits);
                else if (n != 4)
                    throw std::runtime_error("TiffCompressor: Unsupported bits per sample count");
            }
            for (size_t b = 0; b < n; ++b) {
                const uint8_t byte = static_cast<uint8_t>(encoded >> (8 * b));
                // Each plane is rowSamples bytes long, padding included. With n = 4 and rowSamples
                // = 100, the top byte (b = 3) of sample 5 goes to offset 5 and its lowest byte (b
                // = 0) to 305.
                if (predictor_ == 3)
                    target[(n - 1 - b) * rowSamples + s] = byte;
                else
                    target[s * n + b] = byte;
            }
        }
    }

    if (predictor_ == 2) {
        for (size_t i = 0; i < tileHeight_; ++i) {
            uint8_t* row = work_.data() + i * rowBytes;
            switch (n) {
            case 1: differenceRow<uint8_t>(row, rowSamples, channels); break;
            case 2: differenceRow<uint16_t>(row, rowSamples, channels); break;
            case 4: differenceRow<uint32_t>(row, rowSamples, channels); break;
            case 8: differenceRow<uint64_t>(row, rowSamples, channels); break;
            default: throw std::runtime_error("TiffCompressor: Unsupported bits per sample count");
            }
        }
    } else if (predictor_ == 3) {
        // The planes are differenced as one run of bytes, so the first bytes of a plane are taken
        // against the last ones of the plane before it.
        for (size_t i = 0; i < tileHeight_; ++i)
            differenceRow<uint8_t>(work_.data() + i * rowBytes, rowBytes, channels);
    }

    uLongf size = compressBound(static_cast<uLong>(work_.size()));
    // The buffer is sized for zlib's worst case; size then receives the actual length, which
    // bounds the returned string.
    output_.resize(size);
    ::compress(output_.data(), &size, work_.data(), static_cast<uLong>(work_.size()));
    return std::string(reinterpret_cast<const char*>(output_.data()), size);
}
