#pragma once

// Hole filling by pull-push pyramids. The image is halved again and again by averaging its valid pixels
// (pull); on the way back every hole of a level takes the bilinear interpolation of the next coarser
// level (push). Valid pixels are never written.

#include <cstdint>

#include "image/any_image.h"

// The last channel is a weight channel (0 marks a hole; other values weigh the pixel in the first
// halving); the channels before it are filled. Holes keep their zero weight. One member per element type.
template <class T> void pullPushFill(typed_image<T>& image);
// Every channel is filled; a one-channel uint8 mask of at least the image's size gives the weights (0
// marks a hole) and is only read. Throws std::invalid_argument for a smaller or multi-channel mask,
// before anything is written.
template <class T> void pullPushFillMasked(typed_image<T>& image, const typed_image<uint8_t>& mask);

void pullPushFill(any_image& image);
void pullPushFillMasked(any_image& image, const typed_image<uint8_t>& mask);

// Fills holes (mask byte 0) from at most `levels` coarser levels of plain means; a hole is filled only
// where the next coarser level has four valid samples around it, and a filled pixel becomes 255 in the
// mask. Pixels of column 0 and row 0 (and of the last column or row at an even size) are never filled. A
// negative level count means no limit. Nothing changes unless the mask is a one-channel image of the
// image's exact size. Members for every element type but half.
template <class T> void pullPushFillLevels(typed_image<T>& image, typed_image<uint8_t>& mask, int32_t levels);

void pullPushFillLevels(any_image& image, typed_image<uint8_t>& mask, int32_t levels);
