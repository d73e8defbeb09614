#pragma once

// Scaling an image down to fit a box, as previews and thumbnails need it.

#include <cstdint>

#include "image/any_image.h"

// The image scaled down by area averaging to the largest size inside width x height with its aspect ratio
// kept (sizes in integers, rounded down, at least 1); an image that fits already is returned as it is. The
// empty image for an empty input or a requested size of 0. Type, channels and roles stay.
any_image fitImage(const any_image& image, uint64_t width, uint64_t height);

// The pixel form of thumbnails: 8-bit RGB, grey spread over the three channels; empty for an empty input.
any_image thumbnailImage(const any_image& image);
