#pragma once

// The settings of one keypoint detection run, and the two functions that turn a keypoint budget into counts.

#include <cstdint>

#include "core/data_type.h"
#include "image/channel_layout.h"

struct KeypointDetectorSettings {
    int32_t downscale = 1;          // first-octave mode: 0 upsampled, 1 as is, k decimated by k
    float blob_threshold = 4.0f;    // detector response threshold (grey values on the 0..255 scale)
    int32_t detector_type = 1;      // 1 blob detector, anything else the corner detector
    bool binary_features = false;   // MLDB descriptors, else gradient-grid descriptors
    bool filter_weak_points = false;
    double target_pixel_count = 0;  // 0: every photo uses downscale; else derived from its pixel count
    int32_t keypoint_limit = 0;     // matching set, by response (0 = no limit)
    int32_t keypoint_limit_per_mpx = 0;  // used instead of keypoint_limit with guided matching
    int32_t preselection_limit = 0;      // preselection set, by size
    bool guided_matching = false;
    bool filter_mask = false;
    DataType color_type = DT_UINT8;
    ChannelLayout color_layout = ChannelLayout::fromFormat(ChannelLayout::RGB);
};

// (c / 10^6) * w * h, truncated; 1,000,000,000 when larger.
int32_t keypointLimitForImage(uint64_t width, uint64_t height, int32_t perMegapixel);

// max(2000, (int32)(0.1 * limit)).
int32_t strongPointCount(int32_t limit);
