#pragma once

// Conversions, loaders and small compositing helpers that thumbnails, previews, reports, tile writers and
// several engines share.

#include <cstdint>
#include <string>

#include "image/any_image.h"
#include "image/image_format.h"

// A view of the rectangle (no copy; it shares the pixels and carries its place in `origin_x`/`origin_y`).
// "Out of bounds image region" when the rectangle leaves the image.
any_image imageRegion(const any_image& image, uint64_t x, uint64_t y, uint64_t width, uint64_t height);

// A photo read as 8-bit in the requested layout, at a frame of a multi-frame file.
typed_image<uint8_t> loadImageUint8(const std::string& path, const ChannelLayout& layout, uint64_t frame);
// The same with the reader option 4 set to 8.
typed_image<uint8_t> loadImageUint8WithOption(const std::string& path, const ChannelLayout& layout, uint64_t frame);
// The format recognised from the first 64 bytes of encoded image data.
ImageFormat imageFormatOfData(const std::string& data);
// True for the ".mpo" extension exactly.
bool isMpoPath(const std::string& path);

// Signed integer images shifted into the paired unsigned type (the most negative value to 0); other
// images come back shared and unchanged.
any_image signedToUnsigned(const any_image& image);
// 8-bit colours expanded to linear float32 with a 2.2 gamma; the alpha channel scaled linearly.
typed_image<float> linearizeToFloat(const typed_image<uint8_t>& image);
// Means of k x k blocks ignoring no-data samples (no-data when a block has none); rows and columns past
// the last whole block are left out.
typed_image<float> blockAverageIgnoringNoData(const typed_image<float>& image, uint64_t k, float nodata);

// Fitted into maxWidth x maxHeight with its aspect kept by the area resize; never enlarged.
typed_image<uint8_t> resizeToFitUint8(const typed_image<uint8_t>& image, uint64_t maxWidth, uint64_t maxHeight);
// Every pixel whose alpha (A role) is below 255 composited over the background; images without all of the
// R, G, B and A roles are left unchanged.
void blendOverColor(typed_image<uint8_t>& image, uint8_t red, uint8_t green, uint8_t blue);
// In 16 x 16 blocks, pixels with mask byte 0 take the mean colour of the block's masked-in pixels.
void fillMaskedWithBlockMean(typed_image<uint8_t>& image, const typed_image<uint8_t>& mask);
// `iterations` passes in which each empty interior pixel takes the mean of its non-empty 3 x 3 neighbours
// (1, 3 or 4 channels; empty: all channels 0, or alpha 0 with 4 channels). Border pixels keep their values.
void fillEmptyPixels(typed_image<uint8_t>& image, int iterations);
// Half size (rounded up) with alpha-weighted colour means; opaque where any alpha was set.
typed_image<uint8_t> halveRgbaAlphaWeighted(const typed_image<uint8_t>& image);
