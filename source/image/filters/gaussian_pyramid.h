#pragma once

// One step of a Gaussian pyramid of 8-bit images: the 5 x 5 binomial kernel (1 4 6 4 1) x (1 4 6 4 1) / 256
// sampled at every second pixel and row, with exact integer sums and borders reflected without repeating
// the edge sample.

#include <cstdint>

// How an index outside 0..n-1 is brought inside (or marked for a constant).
enum BorderMode : unsigned {
    BorderReplicate = 0,   // -1 -> 0, n -> n-1
    BorderConstant = 1,    // -> -1: the caller substitutes its constant
    BorderReflect = 2,     // the edge sample repeated: -1 -> 0, n -> n-1
    BorderReflect101 = 3,  // the edge sample not repeated: -1 -> 1, n -> n-2
    BorderWrap = 5,        // -1 -> n-1, n -> 0
};

// Indices inside 0..n-1 come back unchanged in every mode; outside indices follow the mode (any mode not
// listed maps them to 0).
int borderIndex(int p, int n, BorderMode mode);

// Halves an interleaved 8-bit image of 1 to 4 channels: destination (x, y) is
// (sum_ij w_i w_j s(bx(2x+j-2), by(2y+i-2)) + 128) >> 8 with w = (1, 4, 6, 4, 1) and reflect-101 borders.
// Strides are in bytes. The destination size is normally ((srcWidth+1)/2, (srcHeight+1)/2); other sizes
// follow the same formula. Throws std::invalid_argument for a channel count outside 1..4, an empty source
// with a non-empty destination or rows of more than 2^30 samples, std::bad_alloc when the working rows cannot be had; the destination is then untouched. Rows are
// spread over the threads of one parallel region unless the calling thread's OMPToggle is off; the result
// does not depend on the number of threads or on the vector path.
void pyrDownU8(const uint8_t* src, uint64_t srcStride, int srcWidth, int srcHeight, uint8_t* dst, uint64_t dstStride,
               int dstWidth, int dstHeight, int channels, bool allowVector);

// The vertical step of pyrDownU8 for a leading run of a row: dst[i] = (r0 + 4 r1 + 6 r2 + 4 r3 + r4 + 128) >> 8
// for row sums of at most 16 * 255, in blocks of 16 and then 4 elements. The rows must be 16-byte aligned.
// Returns how many elements it wrote (a multiple of 4); the caller finishes the row.
int pyrDownVector(const int32_t* const rows[5], uint8_t* dst, int count);
