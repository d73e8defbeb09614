#pragma once

// Places separately reconstructed parts that share points into the frame of one reference part: the shared
// points are estimated as the mean of their placed observations, each placed part is refitted to them by a
// least-squares similarity (or rigid) transform, and a part is added once it sees three known points that do
// not lie on one line.

#include "geom/matrix.h"

#include <cstdint>
#include <vector>

class PartAligner {
public:
    struct Observation {
        uint64_t point = 0;
        double x = 0.0, y = 0.0, z = 0.0;  // in the part's own frame
    };
    struct Part {
        matrix4x4<double> transform;  // part frame -> common frame, row-major, with the division by row 3
        bool placed = false;
        bool estimateScale = false;
        std::vector<Observation> observations;
    };

    PartAligner(uint64_t partCount, uint64_t pointCount);

    void updatePoints();
    // Five rounds of point update and refit of the placed parts.
    void optimize();
    // Places every part that can be fitted to the known points; returns how many.
    uint64_t addParts();
    // Afterwards every placed part maps its frame into the reference part's frame. A reference transform that
    // cannot be inverted leaves no part placed.
    void align(uint64_t reference);

    std::vector<Part> parts;
    std::vector<vector3<double>> points;
    std::vector<uint8_t> known;
    bool verbose = true;

private:
    bool fit(const Part& part, matrix4x4<double>& T, uint64_t& count, double& squaredError) const;
    // Refits the parts whose placed flag equals `placed` (placing them); N correspondences, E mean squared error.
    uint64_t refit(bool placed, uint64_t& N, double& E);
};
