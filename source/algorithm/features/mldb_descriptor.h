#pragma once

// Binary descriptors of 63 bytes: around each oriented point three grids of square cells, turned by the point's
// angle and scaled by its size, sum the intensity and the two turned derivatives per cell; every ordered pair of
// cells of a grid gives one bit per channel (1 when the second sum is smaller than the first).

#include <string>
#include <vector>

#include "algorithm/features/descriptor_distances.h"
#include "algorithm/features/detector_interfaces.h"

using feat::SampleForm;
using feat::sampleForm;

class MLDB : public pyramidal_descriptor {
public:
    static constexpr uint64_t kBytes = 63;

    // An empty layout selects the built-in grids; otherwise three groups of "size count cells..." integers.
    explicit MLDB(const std::string& layout);

    using pyramidal_descriptor::describe;
    // Writes image coordinates and descriptors straight into `out`, grouped by class, Hamming distance type.
    void describe(const GaussianPyramid& pyramid, const FeaturePoints& points, Keypoints& out) override;

    int32_t channels = 3;
    int32_t patternRadius = 10;
    float sampleStep = 1.1f;
    int32_t gridSizes[3] = {3, 5, 5};
    std::vector<int32_t> gridCells[3];

private:
    // Sample offsets (q, r) of all cells of each grid, cell after cell, rows outer and columns inner within a
    // cell; cellStart_ gives where each cell's samples begin (one entry more than cells).
    std::vector<float> q_[3];
    std::vector<float> r_[3];
    std::vector<uint32_t> cellStart_[3];
    uint64_t bits_ = 0;

public:
    void computeOne(const float* image, int64_t w, int64_t h, float x, float y, float size, float angle, uint8_t* out,
                    SampleForm form = sampleForm()) const;
};
