#pragma once

// Cutting a single-channel cost image into regions by steepest descent (tobogganing): every pixel slides to
// its lowest 4-neighbour until it comes to rest, and the pixels resting in one place form one region. Areas
// of exactly zero cost are one region each. Regions are numbered zero areas first, in the row-major order of
// their first pixel, then resting places in the row-major order of the first pixel whose chain reaches
// them.

#include <cstdint>
#include <vector>

#include "image/any_image.h"

// Fills `labels` (resized to width x height, row-major) with region numbers and returns their count. The
// image's rows must be contiguous ("Non-continuous image" otherwise); an image without pixels returns 0
// and leaves the labels alone. uint8 and float32 costs (float NaNs never count as lower).
uint64_t tobogganLabels(const typed_image<uint8_t>& cost, std::vector<int32_t>& labels);
uint64_t tobogganLabels(const typed_image<float>& cost, std::vector<int32_t>& labels);
// Dispatches on the element type; other types throw "Unsupported data type: ".
uint64_t tobogganLabels(const any_image& cost, std::vector<int32_t>& labels);

// Gives `label` to the 4-connected area of zero-cost pixels around the seed (scan-line fill).
template <class T>
void floodFillZeros(int32_t* labels, const T* cost, int64_t width, int64_t height, int64_t seedX, int64_t seedY,
                    int32_t label);
