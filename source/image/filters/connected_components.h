#pragma once

// Labelling of the 8-connected components of binary masks (single-channel uint8, non-zero = foreground) by
// breadth-first fills. Components are numbered 0, 1, ... in the order their seeds are met; -1 marks pixels
// of no component. All operations run on the calling thread but the mask inversion of
// removeSmallComponents.

#include <cstdint>
#include <functional>
#include <vector>

#include "geom/vector.h"
#include "image/any_image.h"

// Decides whether a candidate neighbour (second argument) may join the component of the pixel being
// expanded (first argument).
using JoinPredicate = std::function<bool(const vector2<int>&, const vector2<int>&)>;

// Labels every component of the mask, scanning rows top to bottom. `labels` is reshaped to the mask's size
// (int32, one channel; kept when it already has that shape). With a predicate, a neighbour joins only when
// the predicate accepts it.
void connectedComponents(typed_image<int32_t>& labels, int32_t& count, const typed_image<uint8_t>& mask,
                         const JoinPredicate* predicate);

// The pixel count of each component. Labels outside -1 .. count - 1 throw std::runtime_error.
void connectedComponentsAreas(std::vector<int32_t>& areas, const typed_image<int32_t>& labels, int32_t count);

// The same for a caller who holds the foreground pixels: fills run from the listed points, in list order,
// in a label image the caller has set to -1 (at least at every foreground pixel). Points outside the image
// and points on background throw std::runtime_error.
void connectedComponentsNNZ(typed_image<int32_t>& labels, int32_t& count, const typed_image<uint8_t>& mask,
                            const std::vector<vector2<int>>& points);
// The number of listed points in each component; a listed point without label, outside the image or with a
// label not below count throws std::runtime_error.
void connectedComponentsAreasNNZ(std::vector<int32_t>& areas, const typed_image<int32_t>& labels, int32_t count,
                                 const std::vector<vector2<int>>& points);

// Erases foreground components of fewer than `minimumArea` pixels, or with `fillHoles` fills background
// components (holes, and the outer background too) of fewer pixels. The mask changes only once everything
// else has succeeded.
void removeSmallComponents(any_image& mask, int32_t minimumArea, bool fillHoles);
