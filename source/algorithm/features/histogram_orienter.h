#pragma once

// Dominant gradient directions of pyramid points: a Gaussian-weighted 36-bin histogram of gradient angles on
// the point's level, smoothed twice; every peak of at least 80 % of the highest gives an oriented copy.

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/detector_interfaces.h"

using feat::SampleForm;
using feat::sampleForm;

class HistogramOrienter : public pyramidal_orienter {
public:
    // Angles in radians in [-pi, pi), x along the columns and y pointing up. Points without a direction,
    // too close to their octave's border or on a missing level are removed; up to 10 copies per point.
    // The copies keep the order of their points whatever the number of threads.
    void orient(const GaussianPyramid& pyramid, FeaturePoints& points) override;

    // The directions of one point on a level image (at most 10; returns how many).
    static int directions(const float* image, uint64_t width, uint64_t height, float x, float y, float size,
                          float out[10], SampleForm form = sampleForm());
};
