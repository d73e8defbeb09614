#pragma once

// The CPU ends of the GPU atlas accumulation. A merge divides one page's accumulated colour sums by their
// weight, texel by texel, adds the normalised colour into the page's float image and marks the texels that
// had weight; a conversion turns a finished float page into the atlas's output pixel type with rounding and
// saturation.

#include <cstdint>
#include <limits>
#include <vector>

#include "image/any_image.h"
#include "image/channel_layout.h"

namespace tvk {

class MutichannelColorAttachment;

// Channel counts of the accumulation images of an atlas of `channels` channels: the weight is the last
// channel of the last image (1: {2}, 2: {2, 1}, 3: {4}, 4: {4, 1}). Another count is an assertion error.
std::vector<uint64_t> accumulationParts(int64_t channels);

// Merge statistics: texels with positive weight and the sum of their weights.
struct MergeStatistics {
    uint64_t covered = 0;
    double weight_sum = 0.0;
};

// Merges page `page_index` of `page_count` m x m pages, its accumulation already read back into `parts`
// (float32 host images in the layout of accumulationParts), into `page` (float32, m x m x c) and `mask`
// (uint8, m x m). Preconditions are checked before any texel changes; a negative or NaN weight is an
// assertion error after the pass, rows handled before it keep their additions. Prints the "Merged atlas: "
// line and returns its figures.
MergeStatistics mergeAtlasPage(any_image& page, any_image& mask, const std::vector<any_image>& parts,
                               uint64_t page_size, uint64_t page_count, uint64_t page_index,
                               const ChannelLayout& layout);

// The same with the accumulation read back first: layer `page_index` of each image of `accumulation` (in
// COLOR_ATTACHMENT_OPTIMAL). The page's preconditions are checked before anything is read.
MergeStatistics mergeAtlasPage(any_image& page, any_image& mask, uint64_t page_index, const ChannelLayout& layout,
                               const MutichannelColorAttachment& accumulation, uint64_t page_size, uint64_t page_count);

// A new m x m x c image of `type` (uint8, uint16, uint32: s + 0.5 truncated and saturated, NaN gives 0;
// float32: copied unchanged) with the layout's first seven roles, those not below c dropped.
any_image convertAtlasPage(const any_image& page, DataType type, uint64_t page_size, uint64_t page_count,
                           uint64_t page_index, const ChannelLayout& layout);

// One sample of the integer conversions: t = s + 0.5 in float, 0 below 0 or for NaN, the type's largest value
// at or above it, else t truncated toward zero.
template <class T>
T roundSaturated(float s) {
    constexpr float kMax = float(std::numeric_limits<T>::max());
    const float t = s + 0.5f;
    if (!(t >= 0.0f)) return T(0);
    if (t >= kMax) return std::numeric_limits<T>::max();
    return T(t);
}

}  // namespace tvk
