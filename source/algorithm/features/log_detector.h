#pragma once

// Blob keypoints: extrema of the scale-normalised Laplacian over a Gaussian pyramid, refined by one quadratic
// step and kept when strong enough, not edge-like and far enough from the octave border.

#include "algorithm/features/detector_interfaces.h"
#include "algorithm/features/gaussian_pyramid.h"

class LoG : public pyramidal_detector {
public:
    LoG(int32_t mode, int32_t octaveCount, int32_t scalesPerOctave, int32_t edgeThreshold, float sigma0,
        float contrastThreshold, float borderFactor);
    ~LoG() override;

    // The 8-bit values are used as they are (0 to 255).
    void detect(const typed_image<uint8_t>& image, FeaturePoints& out) override;
    void detect(const typed_image<float>& image, FeaturePoints& out) override;
    const GaussianPyramid& pyramid() const override { return pyramid_; }

    int32_t scalesPerOctave;
    int32_t octaveCount;
    float sigma0;
    float contrastThreshold;
    int32_t edgeThreshold;
    int32_t firstOctaveMode;
    float borderFactor;

private:
    void searchOctave(int32_t o, FeaturePoints& out);

    GaussianPyramid pyramid_;
};
