#pragma once

// The inner corners of a checkerboard in a calibration photo, labelled with diagonal grid coordinates: two
// corners that are neighbours along a row or column of the board differ by one in both, and the corner
// nearest the image centre is (0, 0). The board's size need not be known: the grid grows from that corner as
// far as the board stays regular. Positions are pixel indices (the top-left pixel's centre at (0, 0)).

#include "geom/vector.h"

#include <cstdint>
#include <vector>

struct PatternCorner {
    double x = 0.0, y = 0.0;
    double response = 0.0;  // the saddle response of the smoothed image
    double gradient = 0.0;  // squared central difference, not halved
    std::int32_t gridI = 0, gridJ = 0;
    double angle = 0.0;     // the local image direction of the grid step (+1, +1)
    std::int32_t state = 0;  // 0 not labelled, 1 labelled, 2 rejected
    bool saddle = true;      // false for the corner of a lone square, which is labelled but not reported
};

// 8-bit pixels, rows `rowStride` bytes apart; `border` pixels at every side are left out of the search. The
// corners found (refined to sub-pixel positions) and their grid coordinates are appended in matching order,
// nothing when the photo shows no board. Points where the squares meet a plain ground around the board help
// the grid grow but are not reported. Prints the time of each stage on one line. Always true.
bool detectPatternCorners(const std::uint8_t* pixels, std::uint64_t rowStride, std::uint64_t width,
                          std::uint64_t height, std::int32_t border, std::vector<vector2<double>>& corners,
                          std::vector<vector2<double>>& grid);

// The labelling of candidates (stage 3 of the detector), for candidates already found: fills gridI, gridJ,
// angle and state; the seed is the candidate nearest `centre`. False when there is no seed.
bool labelPatternCorners(std::vector<PatternCorner>& candidates, const vector2<double>& centre);
