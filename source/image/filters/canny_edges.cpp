/*
 * Finds edges in one pass over the gradient rows followed by a flood from strong pixels. canny
 * takes both derivatives from sobel3x3, then keeps just three rows of magnitudes while it decides
 * each pixel with its row above and below. The decisions go into a bordered map that holds 0 for a
 * candidate, 1 for a rejected pixel and 2 for an edge. Strong maxima are pushed on a stack as they
 * are found, and the final flood turns candidates connected to them into edges before the map is
 * written out as 0 and 255.
 */
#include "image/filters/canny_edges.h"

#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "image/any_image.h"
#include "image/filters/sobel.h"

namespace {

// The magnitude adds two absolute derivatives, which can exceed int16, so the uint8 variant widens
// it to int32.
template <class S> struct CannyTraits;
template <> struct CannyTraits<uint8_t> {
    using Derivative = int16_t;
    using Magnitude = int32_t;
    using Threshold = int32_t;
};
template <> struct CannyTraits<float> {
    using Derivative = float;
    using Magnitude = float;
    using Threshold = float;
};

enum Direction { Horizontal, Vertical, Diagonal };

// The ratio is compared by cross-multiplication, without a division. For dx = 100, dy = 41 gives
// 1343488 < 1357300 and is Horizontal, dy = 42 is Diagonal, and dy = 242 gives 7929856 > 7910900
// and is Vertical. The products need 64 bits for extreme int16 values.
inline Direction directionOf(int16_t dx, int16_t dy) {
    // tan 22.5 and tan 67.5 degrees as 13573 / 2^15 and (13573 + 2^16) / 2^15.
    const int64_t X = std::abs(int64_t(dx)), Y = std::abs(int64_t(dy));
    const int64_t t22 = X * 13573;
    const int64_t y15 = Y << 15;
    if (y15 < t22)
        return Horizontal;
    const int64_t t67 = t22 + (X << 16);
    return y15 > t67 ? Vertical : Diagonal;
}

inline Direction directionOf(float dx, float dy) {
    const float X = std::fabs(dx), Y = std::fabs(dy);
    if (X * 0.41421357f > Y)
        return Horizontal;
    if (Y > 2 * X + X * 0.41421357f)
        return Vertical;
    return Diagonal;
}

// 1 when both derivatives have the same sign, so the gradient runs from upper left to lower right;
// -1 for the other diagonal. The exclusive or is negative exactly when the sign bits differ.
inline int diagonalSign(int16_t dx, int16_t dy) { return ((dx ^ dy) < 0) ? -1 : 1; }
inline int diagonalSign(float dx, float dy) { return dx * dy > 0 ? 1 : -1; }

inline int32_t magnitudeOf(int16_t dx, int16_t dy) { return std::abs(int32_t(dx)) + std::abs(int32_t(dy)); }
inline float magnitudeOf(float dx, float dy) { return float(double(std::fabs(dx)) + double(std::fabs(dy))); }

template <class S>
void canny(const S* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride, uint64_t width,
           uint64_t height, typename CannyTraits<S>::Threshold low, typename CannyTraits<S>::Threshold high) {
    using D = typename CannyTraits<S>::Derivative;
    using M = typename CannyTraits<S>::Magnitude;
    if (width == 0 || height == 0)
        return;
    if (low > high)
        std::swap(low, high);
    const typed_image<S> view(const_cast<S*>(source), width, height, 1, sourceStride);
    const typed_image<D> dxImage(sobel3x3(view, SobelHorizontal));
    const typed_image<D> dyImage(sobel3x3(view, SobelVertical));

    const uint64_t rowLength = width + 2;
    std::vector<M> magnitudes(3 * rowLength, M(0));
    M* above = magnitudes.data();
    M* at = above + rowLength;
    M* below = at + rowLength;
    const uint64_t mapStep = width + 2;
    // The extra frame of ones lets the flood below look at all eight neighbours without bounds
    // tests, as it stops at anything but 0.
    std::vector<uint8_t> map(mapStep * (height + 2), 1);
    std::vector<uint8_t*> stack;
    stack.reserve(width * height >= 10250 ? width * height / 10 : 1024);

    // Rows i = 0 .. height: magnitudes of row i enter `below`, row i - 1 is decided.
    for (uint64_t i = 0; i <= height; ++i) {
        if (i < height) {
            const D* dx = dxImage.row(i);
            const D* dy = dyImage.row(i);
            for (uint64_t x = 0; x < width; ++x) below[x + 1] = magnitudeOf(dx[x], dy[x]);
        } else {
            // The row below the image counts as magnitude 0, like the zero-filled row above it and
            // the side columns, so border pixels can still be maxima.
            std::fill(below, below + rowLength, M(0));
        }
        below[0] = below[width + 1] = M(0);
        if (i > 0) {
            const uint64_t y = i - 1;
            uint8_t* mapRow = map.data() + (y + 1) * mapStep + 1;
            mapRow[-1] = 1;
            mapRow[width] = 1;
            const D* dx = dxImage.row(y);
            const D* dy = dyImage.row(y);
            bool pushed = false;
            for (uint64_t x = 0; x < width; ++x) {
                const M m = at[x + 1];
                // Written as a negation so that a NaN magnitude is rejected too.
                if (!(m > M(low))) {
                    mapRow[x] = 1;
                    pushed = false;
                    continue;
                }
                bool maximum;
                switch (directionOf(dx[x], dy[x])) {
                // The comparison is strict on one side only, so of two equal neighbours the left
                // one survives, or the upper one in the vertical case. Along diagonals both sides
                // are strict and an equal pair is dropped.
                case Horizontal: maximum = m > at[x] && m >= at[x + 2]; break;
                case Vertical: maximum = m > above[x + 1] && m >= below[x + 1]; break;
                default: {
                    const int s = diagonalSign(dx[x], dy[x]);
                    maximum = m > above[int64_t(x) + 1 - s] && m > below[int64_t(x) + 1 + s];
                }
                }
                if (!maximum) {
                    mapRow[x] = 1;
                    pushed = false;
                    continue;
                }
                // A strong pixel is not pushed when the current run of candidates already holds a
                // seed or the pixel above is one, because the flood will reach it. With low 20 and
                // high 50, the run 60 30 70 pushes only the 60.
                if (!pushed && m > M(high) && mapRow[int64_t(x) - int64_t(mapStep)] != 2) {
                    mapRow[x] = 2;
                    stack.push_back(mapRow + x);
                    pushed = true;
                } else {
                    mapRow[x] = 0;
                }
            }
        }
        // Rotates the three rows by pointer; the oldest is overwritten in the next round.
        M* oldAbove = above;
        above = at;
        at = below;
        below = oldAbove;
    }

    const int64_t step = int64_t(mapStep);
    const int64_t neighbours[8] = {-1, 1, -step - 1, -step, -step + 1, step - 1, step, step + 1};
    while (!stack.empty()) {
        uint8_t* p = stack.back();
        stack.pop_back();
        for (int64_t d : neighbours)
            if (p[d] == 0) {
                // Marking before pushing ensures that a pixel enters the stack at most once.
                p[d] = 2;
                stack.push_back(p + d);
            }
    }

    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* mapRow = map.data() + (y + 1) * mapStep + 1;
        uint8_t* out = destination + y * destinationStride;
        // Candidates still at 0 have no connection to a strong pixel and are dropped here with the
        // rejected ones.
        for (uint64_t x = 0; x < width; ++x) out[x] = mapRow[x] == 2 ? 255 : 0;
    }
}

}  // namespace

void cannyEdges(const uint8_t* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                uint64_t width, uint64_t height, int32_t low, int32_t high) {
    canny(source, sourceStride, destination, destinationStride, width, height, low, high);
}

void cannyEdges(const float* source, uint64_t sourceStride, uint8_t* destination, uint64_t destinationStride,
                uint64_t width, uint64_t height, float low, float high) {
    canny(source, sourceStride, destination, destinationStride, width, height, low, high);
}
