#pragma once

// Square black-bordered code markers on reflectance calibration panels: found in a binarised photo (dark 0,
// light 255), resampled upright and decoded. Two families: row-code markers (7 x 7 cells, every data row one
// of four 5-bit words, a 10-bit identity) and panel-pattern markers (8 x 8 cells, one of three fixed inner
// patterns, identities 23, 63 and 217).

#include <array>
#include <cstdint>
#include <vector>

#include "geom/vector.h"

class any_image;

struct CodeMarker {
    // Mean of the marker's contour points.
    double x = 0;
    double y = 0;
    // Radians, of the edge from corners[0] to corners[1] (image coordinates, y down).
    double angle = 0;
    // Half the sum of the shortest and the longest side.
    double size = 0;
    // Corner 0 is the code's own top-left corner, then clockwise as displayed.
    std::array<vector2<double>, 4> corners{};
    // 0 row-code marker, 1 panel-pattern marker.
    std::int32_t dictionary = 0;
    std::int32_t id = 0;
};

// One-channel uint8 image; the markers in the order their contours are traced (no de-duplication).
std::vector<CodeMarker> detectCodeMarkers(const any_image& image);

// n x n cells, row-major from the top, 1 where strictly more than half of the cell's pixels exceed 128.
// False when the patch is not square or has more than one channel.
bool sampleMarkerCells(const any_image& patch, int n, std::vector<std::uint8_t>& cells);
// Identity or -1; rotation 0..3 and dictionary on success.
int decodeRowCodeMarker(const any_image& patch, int& rotation, int& dictionary);
int decodePanelMarker(const any_image& patch, int& rotation, int& dictionary);
// The 7 x 7 grid turned to its best-matching rotation (kept in `cells`); true when every data row is a
// code word there.
bool matchRowCodeRotation(std::vector<std::uint8_t>& cells, int& rotation);
// Whether the inner 6 x 6 cells of the n x n grid equal the pattern (36 cells, row-major) in some turn.
bool matchPanelPattern(int n, const std::vector<std::uint8_t>& cells, const std::uint8_t* pattern, int& rotation);

// Outlines of the non-zero regions of a one-channel uint8 image and of the holes in them, by border following;
// each outline lists its border pixels in order.
std::vector<std::vector<vector2<double>>> traceRegionBorders(const any_image& image);
