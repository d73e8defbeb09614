#pragma once

// The odd-factor pass of block-centre subsampling: every destination pixel is a copy of the source pixel at
// the centre of its f x f block.

#include <cstdint>

#include "image/any_image.h"

// The body of an OpenMP parallel region (call it from every thread of the team). Destination rows are
// dealt out in blocks of ceil(H' / m) rows, block t to thread t, then t + n, t + 2n and so on for the n
// running threads, so every row is done once whatever the team size. Channel k of destination pixel
// (x, y) becomes channel k of source pixel (min(c + f x, W - 1), min(c + f y, H - 1)). One member per
// element type; allocates nothing and cannot fail.
template <class T>
void copyBlockCenters(const typed_image<T>& src, typed_image<T>& dst, uint64_t f, uint64_t width, uint64_t height,
                      uint64_t dstWidth, uint64_t dstHeight, uint64_t channels, uint64_t c, uint64_t m);
