#pragma once

// Halving by plain 2 x 2 means, every channel alike (alpha included). Kept in its own namespace: the
// image pyramids have a `downsampleHalf` of their own, the renormalised 5-tap binomial reduction, with a
// different output size.

#include "image/any_image.h"

namespace mean2x2 {

// A new image of ceil(W/2) x ceil(H/2) pixels with the source's channels and channel roles; each sample
// is the mean of a 2 x 2 block, the last column or row standing in for the missing one at an odd size.
// Integers round halves up (floor((sum + 2) / 4), also for negative sums); half and float sum in single
// precision, double in double. An empty source gives an empty image of T. One member per element type.
template <class T> typed_image<T> downsampleHalf(const typed_image<T>& src);

// The member for the image's DataType; an empty untyped image for an empty source.
any_image downsampleHalf(const any_image& src);

}  // namespace mean2x2
