#pragma once

// Decimation of single-channel images by an integer step: every step-th sample of every step-th row,
// copied bit for bit. The destination has ceil(height / step) rows of ceil(width / step) samples and is
// allocated by the caller. A step below 1 throws std::runtime_error "Invalid step".

#include <cstdint>

// Destination rows shared among the default team of threads.
void subsampleEvery(const float* source, uint64_t sourceStride, float* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step);
void subsampleEvery(const int32_t* source, uint64_t sourceStride, int32_t* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step);
void subsampleEvery(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                    uint64_t width, uint64_t height, int32_t step);

// On the calling thread; the number of destination columns.
uint64_t subsampleEverySerial(const float* source, uint64_t sourceStride, float* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step);
uint64_t subsampleEverySerial(const int32_t* source, uint64_t sourceStride, int32_t* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step);
uint64_t subsampleEverySerial(const uint8_t* source, uint64_t sourceStride, uint8_t* destination,
                              uint64_t destinationStride, uint64_t width, uint64_t height, int32_t step);
