#pragma once

// Local contrast maps of 8-bit images of one or three channels: high on edges, zero on flat areas.

#include "image/any_image.h"

// The strongest normalised central difference of the source smoothed by box means of 3, 5, 7 and 9 pixels:
// at scale s, (|S(x + s, y) - S(x - s, y)| + |S(x, y + s) - S(x, y - s)|) summed over channels and divided by
// 2 s (one channel) or 6 s (three), coordinates clamped into the image. Throws "Unsupported channel count"
// for other channel counts, std::bad_cast for a source that is not uint8 and empty_image for one without
// pixels.
typed_image<uint8_t> edgeStrength(const any_image& source);
// The same with float division; its rows run in parallel.
typed_image<float> edgeStrengthFloat(const any_image& source);
// One-scale gradient magnitude from 3 x 3 Sobel derivatives: (|dx| + |dy|) / 8 per channel (the channel sum
// over 24 for three channels). An empty image for channel counts other than 1 and 3.
typed_image<uint8_t> sobelEdgeStrength(const any_image& source);
