#pragma once

// Float descriptors of 128 values: histograms of gradient orientation (8 bins) over a 4 x 4 grid of cells
// around the point, turned by its angle, spread trilinearly with Gaussian weights, then normalised, clipped
// at 0.2 and normalised again.

#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/detector_interfaces.h"

using feat::SampleForm;
using feat::sampleForm;

class GradientGrid : public pyramidal_descriptor {
public:
    GradientGrid(int32_t gridSize, int32_t bins);

    using pyramidal_descriptor::describe;
    // Row i of `out` describes point i, whose record is copied unchanged (octave coordinates).
    void describe(const GaussianPyramid& pyramid, const FeaturePoints& points, FeaturePoints& out) override;

    int32_t gridSize;
    int32_t bins;
    int32_t dim;
    std::vector<float> weights;  // (4 G)^2 sample weights, row by row

    void computeOne(const float* image, int64_t w, int64_t h, float x, float y, float size, float angle, float* out,
                    SampleForm form = sampleForm()) const;
};
