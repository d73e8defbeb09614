#pragma once

// In-place distance transforms of single-channel float32 images (used through their row stride; channels
// and element type are not looked at).

#include "image/any_image.h"

// The exact squared Euclidean distance transform of a sampled function: every sample becomes
// min over sites p of (|x - p|^2 + f(p)), computed over columns and then rows. Samples above `limit` are not
// sites; with 0 on feature pixels and 3.4028235e38 elsewhere, pixels within squared distance `limit` of a
// feature receive it exactly and all others a value above `limit`. A line without sites keeps its values.
// Runs on the default team of threads unless the calling thread has switched OpenMP off.
void squaredDistanceTransform(any_image& image, float limit);

// The city-block (L1) distance: two sweeps down and up every column, then along every row.
void cityBlockDistanceTransform(any_image& image);
