#pragma once

// Intelligent scissors: outlines that cling to image edges. From an 8-bit photo the tool computes, once, a
// per-pixel edge magnitude and direction; a seed point starts a shortest-path search over the 8-connected
// pixels of a window around it, where steps are cheap along strong edges and along the local edge
// direction; afterwards the cheapest path from the seed to any pixel of the window is read back by walking
// predecessors. Used from one thread.

#include <cstdint>
#include <vector>

#include "geom/vector.h"

class Scissors {
public:
    Scissors();
    ~Scissors();
    Scissors(const Scissors&) = delete;
    Scissors& operator=(const Scissors&) = delete;

    // Forgets the photo and the last search.
    void clear();
    // Computes the costs of a photo (row stride in samples, 1 or more interleaved channels). Returns true.
    bool init(const uint8_t* pixels, uint64_t stride, int32_t width, int32_t height, int32_t channels);
    bool computeCosts(const uint8_t* pixels, uint64_t stride, int32_t width, int32_t height, int32_t channels);
    // Runs the search from the seed over the window (x0, y0) .. (x1, y1), both clamped into the photo. False,
    // keeping the previous search, for a window of one column or row or one that does not hold the seed.
    bool computePaths(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t seedX, int32_t seedY);
    // The pixel of strongest edge near (x, y), edges far from it weighing less; (x, y) clamped when none.
    void snap(int32_t radius, int32_t x, int32_t y, int32_t& outX, int32_t& outY) const;
    // The path from the seed to (x, y) as image column, row pairs, seed first. False without a search or
    // for a point outside its window.
    bool tracePath(int32_t x, int32_t y, std::vector<int32_t>& out) const;
    bool path(int32_t x, int32_t y, std::vector<vector2<float>>& out) const;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Edge magnitude 0 .. 255 and direction code 0 .. 254 (255: none) of a pixel.
    uint8_t magnitude(int32_t x, int32_t y) const { return costs_[2 * (uint64_t(y) * uint64_t(width_) + uint64_t(x))]; }
    uint8_t direction(int32_t x, int32_t y) const {
        return costs_[2 * (uint64_t(y) * uint64_t(width_) + uint64_t(x)) + 1];
    }

private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> costs_;
    int32_t regionX_;
    int32_t regionY_;
    int32_t regionWidth_;
    int32_t regionHeight_;
    std::vector<int32_t> parents_;
};
