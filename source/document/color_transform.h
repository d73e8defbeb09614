#pragma once

// The band arithmetic applied to rasters for display and export, and the colour-infrared calibration of a
// chunk. Both are immutable values that the chunk replaces as a whole.

#include <array>
#include <string>
#include <vector>

class ColorTransform {
public:
    std::vector<std::string> formula;
    std::array<int, 3> falseColor{0, 1, 2};
    double rangeMin = 0.0;
    double rangeMax = 1.0;
    bool enabled = false;
};

class CirCalibration {
public:
    std::array<double, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool enabled = false;
};
