#pragma once

// Corner keypoints from the Harris response of smoothed gradient products, with 2 x 2 block non-maximum
// suppression and a quadratic sub-pixel step. All corners are reported at one scale (octave 0, level 1, size
// 2.4 map pixels). With a step above 1 the map is every step-th pixel and the points carry the step as their
// base scale, the coordinates of a first octave decimated by that step.

#include "algorithm/features/detector_interfaces.h"

class Harris : public basic_detector {
public:
    Harris(int32_t step, float threshold, float k);

    // 8-bit pixels are divided by 255 first.
    bool detect(const uint8_t* pixels, uint64_t stride, uint64_t width, uint64_t height, FeaturePoints& out) override;
    bool detect(const float* pixels, uint64_t stride, uint64_t width, uint64_t height, FeaturePoints& out) override;

    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t mapWidth = 0;
    uint64_t mapHeight = 0;
    int32_t step;
    float k;
    float threshold;
};
