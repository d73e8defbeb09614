#pragma once

// A mask of the pixels of a photo that differ from a background: a second photo of the empty scene from the
// same place, or one background colour. The photo is cut into regions along its edges and a region is
// switched on (255) when more than half of its pixels differ by more than the tolerance; small regions are
// dropped. Empty or mismatched inputs give an empty mask, never an error.

#include <cstdint>
#include <vector>

#include "image/any_image.h"

// Both 8-bit images of one size and channel count. With `fit` a per-channel offset (the most frequent
// difference) is taken out first, so an overall brightness change does not count.
typed_image<std::uint8_t> differenceMask(const typed_image<std::uint8_t>& image,
                                         const typed_image<std::uint8_t>& background, int tolerance, bool fit);
// One byte per channel of the image. With `fit` a per-channel gain (the most frequent ratio) is fitted.
typed_image<std::uint8_t> differenceMask(const typed_image<std::uint8_t>& image, const std::vector<std::uint8_t>& colour,
                                         int tolerance, bool fit);

// The stages, each returning a new image (empty: all sizes 0).
typed_image<std::uint8_t> imageDifference(const typed_image<std::uint8_t>& a, const typed_image<std::uint8_t>& b,
                                          bool fit);
typed_image<std::uint8_t> colorDifference(const typed_image<std::uint8_t>& a, const std::vector<std::uint8_t>& colour,
                                          bool fit);
typed_image<std::uint8_t> differenceMaskFromDifference(const typed_image<std::uint8_t>& difference, int tolerance);
typed_image<std::uint8_t> medianFilter3x3(const typed_image<std::uint8_t>& image);
typed_image<std::uint8_t> capChannelMax(const typed_image<std::uint8_t>& image, int cap);
typed_image<float> smoothedEdgeMap(const typed_image<std::uint8_t>& image);
void zeroBelow(typed_image<float>& image, float threshold);
typed_image<std::int32_t> regionLabels(const typed_image<float>& edges);
typed_image<std::uint8_t> voteRegions(const typed_image<std::uint8_t>& maxima, const typed_image<std::int32_t>& labels,
                                      int tolerance);
void removeSmallRegions(typed_image<std::uint8_t>& mask);
