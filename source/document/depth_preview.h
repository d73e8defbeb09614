#pragma once

// Depth images made visible: grey or heat-colour 8-bit images of a one-channel float depth image, pixels
// without depth (0) black, the others spread between a robust lower bound and the largest depth, optionally
// on inverse depth so that near surfaces are bright. And feather weights of a coverage image for blending.

#include <cstdint>

#include "image/any_image.h"

// depths: width x height floats row after row; channels 1 (grey) or 3 (colour, RGB). A null pointer or another
// channel count gives an empty image.
typed_image<unsigned char> renderDepthPreview(const float* depths, std::uint64_t width, std::uint64_t height,
                                              int channels, bool inverse);
typed_image<unsigned char> renderDepthPreview(const any_image& image, int channels, bool inverse);

// Per pixel: from 0.000001 at the edge of the non-zero area to 1 at width/50 pixels inside it.
void featherWeights(const typed_image<float>& image, float* weights);
