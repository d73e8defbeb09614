#pragma once

// Conversion of whole images between element types and channel layouts: the typed routines behind
// any_image::convertTo and any_image::copyTo. Rows are split among the OpenMP threads; each row goes
// through the PixelConverter of the two images' layouts.

#include <cstdint>

#include "image/any_image.h"

// A new image of element type T with the source's size and origin and the layout's channels and roles.
// Throws "Unsupported data type: " for a source without element type, std::bad_alloc on size overflow.
template <class T> typed_image<T> convertImage(const any_image& source, const ChannelLayout& layout, bool scale);

// Converts into a destination that keeps its element type, channel count and roles. An empty source empties
// the destination; a source of the destination's type and layout is deep-copied into it. Otherwise the
// sizes must match (assertion_error) and the samples are written into the destination's storage, which
// images sharing it see. The destination takes the source's origin.
void convertImageInto(const any_image& source, any_image& destination, bool scale);
template <class T> void convertImageInto(const any_image& source, typed_image<T>& destination, bool scale);
template <class S, class T>
void convertImageInto(const typed_image<S>& source, typed_image<T>& destination, bool scale);

// How a conversion of `height` rows is split: `threads` in the team (1 when this thread's OMPToggle is
// off), chunks of `chunk` rows handed out round-robin. Inside a parallel region the thread budget is the
// maximum thread count divided by the enclosing team's size, so nested conversions do not multiply threads.
struct RowPassPlan {
    int threads;
    uint64_t chunk;
};
RowPassPlan planRowPass(uint64_t height);
