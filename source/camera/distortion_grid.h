#pragma once

// A regular grid of pixel offsets with bilinear lookup. A camera model samples the expensive Fourier image
// correction of its calibration into such a grid once, refining it until interpolation reproduces the series
// within a tolerance, and then projects through the grid. Sample (j, i) holds the offset at
// (x0 + (x1 - x0) j / (nx - 1), y0 + (y1 - y0) i / (ny - 1)); outside the bounds the outermost cells
// extrapolate linearly.

#include "geom/bbox.h"
#include "geom/vector.h"

#include <cstdint>
#include <vector>

class FourierCorrection;

class DistortionGrid {
public:
    std::uint64_t columns = 0;
    std::uint64_t rows = 0;
    bbox2<double> bounds;
    // Row-major: sample of column j and row i at j + i * columns.
    std::vector<vector2<double>> samples;

    bool isEmpty() const { return columns == 0 || rows == 0; }
    // Throws std::runtime_error "Non-empty distortion grid" unless the grid is empty.
    void requireEmpty() const;

    vector2<double> offsetAt(const vector2<double>& p) const;
    vector2<double> apply(const vector2<double>& p) const { return p + offsetAt(p); }
    // The q with apply(q) close to p, by five fixed-point steps.
    vector2<double> invert(const vector2<double>& p) const;

    // Samples the series over its extent, doubling the grid from 20 x 20 until the largest squared error at a
    // cell centre is below tolerance^2 (tolerance in calibration pixels) or a side exceeds 999 samples.
    void build(const FourierCorrection& series, double tolerance);
};
