#pragma once

// Colour filter array images (one sample per pixel, a 2 x 2 Bayer cell of red, green and blue) to RGB.

#include <cstddef>
#include <cstdint>

// Fills width x height RGB pixels (three uint16 samples each) from a one-sample-per-pixel mosaic. The
// pattern holds the colours (0 red, 1 green, 2 blue) of the 2 x 2 cell in its four bytes, the top byte for
// row 0 column 0, then row 0 column 1, row 1 column 0, row 1 column 1. Each pixel gets a horizontal and a
// vertical estimate; the one more homogeneous with its 3 x 3 neighbourhood is kept. Rows run in parallel
// (on one thread when this thread's OMPToggle is off). False for a pattern that is not a Bayer cell (one
// red, one blue and two diagonal greens); the first exception of a row is rethrown after the loop.
bool demosaicCfa(const uint16_t* source, size_t sourceStride, uint16_t* destination, size_t destinationStride,
                 size_t width, size_t height, uint32_t pattern);
