/*
 * Rebuilds full RGB from a Bayer mosaic by interpolating the whole image twice, once along rows
 * and once along columns, and choosing between the two at each pixel. demosaicCfa checks the
 * pattern and then runs four passes over the rows: green, colour, homogeneity and the final
 * choice. Each pass reads neighbouring rows of the one before, so a pass has to finish before the
 * next begins. Both directional images read the same Mosaic, whose mirrored coordinates let the
 * passes treat border pixels like inner ones.
 */
#include "image/demosaic.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <omp.h>

#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"

namespace {

// View of the caller's samples, which it does not own. The stride counts samples, and colours
// holds the 2 x 2 cell row by row.
struct Mosaic {
    const uint16_t* data;
    size_t stride;
    long width;
    long height;
    int colours[4];

    // Coordinates outside the image are mirrored about the edge pixels, which keeps the cell parity.
    long mx(long x) const {
        // With a single column the reflection below would swing between 1 and -1 for ever.
        if (width == 1)
            return 0;
        // The edge pixel itself is not repeated: -1 becomes 1 and width becomes width - 2. A
        // narrow image can need several reflections; with width 2, x = -2 goes to 2 and then to 0.
        while (x < 0 || x >= width)
            x = x < 0 ? -x : 2 * (width - 1) - x;
        return x;
    }
    long my(long y) const {
        if (height == 1)
            return 0;
        while (y < 0 || y >= height)
            y = y < 0 ? -y : 2 * (height - 1) - y;
        return y;
    }
    int colour(long x, long y) const { return colours[2 * (my(y) & 1) + (mx(x) & 1)]; }
    int raw(long x, long y) const { return data[size_t(my(y)) * stride + size_t(mx(x))]; }
};

int clamp16(long v) { return int(std::clamp<long>(v, 0, 65535)); }

// One direction's estimate: green first, then red and blue from colour differences to that green.
class DirectionalImage {
public:
    DirectionalImage(const Mosaic& m, bool horizontal) : m_(m), horizontal_(horizontal), w_(m.width), h_(m.height) {
        green_.resize(size_t(w_) * size_t(h_));
        rgb_.resize(size_t(w_) * size_t(h_) * 3);
    }

    // Fills one row of green. At a red or blue pixel the direct neighbours along the direction are
    // green, and those two steps away have the pixel's own colour.
    void computeGreen(long y) {
        for (long x = 0; x < w_; ++x) {
            int g;
            if (m_.colour(x, y) == 1) {
                g = m_.raw(x, y);
            } else {
                const long dx = horizontal_ ? 1 : 0, dy = horizontal_ ? 0 : 1;
                const long a = m_.raw(x - dx, y - dy), b = m_.raw(x + dx, y + dy);
                const long c = m_.raw(x, y), c1 = m_.raw(x - 2 * dx, y - 2 * dy), c2 = m_.raw(x + 2 * dx, y + 2 * dy);
                // Mean of the two greens plus a quarter of the own colour's second difference,
                // which restores detail the mean loses. With a = 100, b = 120, c = 220 and c1 = c2
                // = 180 this is (440 + 440 - 360) / 4 = 130.
                const long estimate = (2 * (a + b) + 2 * c - c1 - c2) / 4;
                // Keeps the correction from overshooting the two measured greens; the 130 above
                // becomes 120.
                g = int(std::clamp(estimate, std::min(a, b), std::max(a, b)));
            }
            green_[size_t(y) * size_t(w_) + size_t(x)] = uint16_t(g);
        }
    }

    // Needs the finished green of rows y - 1 to y + 1, because each colour difference is a raw
    // sample minus the green estimated at that place.
    void computeColour(long y) {
        for (long x = 0; x < w_; ++x) {
            const int c = m_.colour(x, y);
            const long g = greenAt(x, y);
            long rgb[3] = {0, g, 0};
            if (c == 1) {
                // The row holds one of red and blue, the column the other.
                const int rowColour = m_.colour(x + 1, y);
                const int columnColour = m_.colour(x, y + 1);
                rgb[rowColour] = g + (difference(x - 1, y) + difference(x + 1, y)) / 2;
                rgb[columnColour] = g + (difference(x, y - 1) + difference(x, y + 1)) / 2;
            } else {
                rgb[c] = m_.raw(x, y);
                // Swaps red (0) and blue (2). The four diagonal neighbours of a red pixel are blue
                // and the other way round, so their differences are averaged.
                const int other = 2 - c;
                rgb[other] = g + (difference(x - 1, y - 1) + difference(x + 1, y - 1) + difference(x - 1, y + 1) +
                                  difference(x + 1, y + 1)) /
                                     4;
            }
            uint16_t* out = &rgb_[(size_t(y) * size_t(w_) + size_t(x)) * 3];
            // Adding differences can leave the 16-bit range, and a plain cast would wrap. Green 10
            // with a mean difference of -30 gives -20, stored as 0.
            for (int k = 0; k < 3; ++k)
                out[k] = uint16_t(clamp16(rgb[k]));
        }
    }

    // Takes coordinates outside the image too, so the homogeneity pass can ask for the neighbours
    // of border pixels.
    const uint16_t* pixel(long x, long y) const {
        return &rgb_[(size_t(m_.my(y)) * size_t(w_) + size_t(m_.mx(x))) * 3];
    }

private:
    long greenAt(long x, long y) const { return green_[size_t(m_.my(y)) * size_t(w_) + size_t(m_.mx(x))]; }
    long difference(long x, long y) const { return long(m_.raw(x, y)) - greenAt(x, y); }

    // Held by reference, so the Mosaic must outlive this object.
    const Mosaic& m_;
    bool horizontal_;
    long w_, h_;
    std::vector<uint16_t> green_;
    std::vector<uint16_t> rgb_;
};

struct Distances {
    long luma;
    long chroma;
};

// Luma is (R + 2G + B) / 4 and is compared by absolute difference. Chroma is the pair R - G and B
// - G, compared by squared distance, so the two limits are on different scales.
Distances distance(const uint16_t* a, const uint16_t* b) {
    const long la = (long(a[0]) + 2 * long(a[1]) + long(a[2])) / 4;
    const long lb = (long(b[0]) + 2 * long(b[1]) + long(b[2])) / 4;
    const long ua = long(a[0]) - a[1], va = long(a[2]) - a[1];
    const long ub = long(b[0]) - b[1], vb = long(b[2]) - b[1];
    return {std::labs(la - lb), (ua - ub) * (ua - ub) + (va - vb) * (va - vb)};
}

// Runs body once for each row. An exception must not leave an OpenMP loop, so it is caught inside
// the iteration and rethrown after the loop; rows that start after a failure are skipped.
template <class Body> bool parallelRows(long height, int threads, ParallelExceptionHolder& holder, Body body) {
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (long y = 0; y < height; ++y) {
        if (holder.failed())
            continue;
        try {
            body(y);
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    return true;
}

}  // namespace

bool demosaicCfa(const uint16_t* source, size_t sourceStride, uint16_t* destination, size_t destinationStride,
                 size_t width, size_t height, uint32_t pattern) {
    // An empty image succeeds before the pointers are looked at, so null is accepted here.
    if (width == 0 || height == 0)
        return true;
    if (!source || !destination)
        return false;
    Mosaic m{source, sourceStride, long(width), long(height), {}};
    int counts[3] = {0, 0, 0};
    for (int p = 0; p < 4; ++p) {
        // The top byte comes first: 0x00010102 gives red, green, green, blue.
        m.colours[p] = int((pattern >> (8 * (3 - p))) & 0xFF);
        // Has to come before the count, as the value indexes an array of three.
        if (m.colours[p] > 2)
            return false;
        ++counts[m.colours[p]];
    }
    if (counts[0] != 1 || counts[1] != 2 || counts[2] != 1)
        return false;
    // Two greens in one row or column would pass the count, but the interpolation relies on a red
    // or blue pixel having green on all four sides.
    if (!((m.colours[0] == 1 && m.colours[3] == 1) || (m.colours[1] == 1 && m.colours[2] == 1)))
        return false;

    const int threads = OMPToggle::use_omp_ ? std::max(1, omp_get_max_threads()) : 1;
    ParallelExceptionHolder holder;
    DirectionalImage horizontal(m, true), vertical(m, false);
    parallelRows(long(height), threads, holder, [&](long y) {
        horizontal.computeGreen(y);
        vertical.computeGreen(y);
    });
    parallelRows(long(height), threads, holder, [&](long y) {
        horizontal.computeColour(y);
        vertical.computeColour(y);
    });

    // Homogeneity: how many of a pixel's four neighbours stay within the smaller of the two directions'
    // own spreads, summed over the 3 x 3 window.
    std::vector<uint8_t> homogeneity(width * height * 2);
    parallelRows(long(height), threads, holder, [&](long y) {
        static const long nx[4] = {-1, 1, 0, 0}, ny[4] = {0, 0, -1, 1};
        for (long x = 0; x < long(width); ++x) {
            Distances d[2][4];
            for (int k = 0; k < 4; ++k) {
                d[0][k] = distance(horizontal.pixel(x, y), horizontal.pixel(x + nx[k], y + ny[k]));
                d[1][k] = distance(vertical.pixel(x, y), vertical.pixel(x + nx[k], y + ny[k]));
            }
            // The horizontal image is judged by its left and right neighbours, the vertical one by
            // those above and below, and the smaller spread becomes the limit for both. Spreads of
            // 4 and 10 against 6 and 7 give min(10, 7) = 7.
            const long lumaLimit = std::min(std::max(d[0][0].luma, d[0][1].luma), std::max(d[1][2].luma, d[1][3].luma));
            const long chromaLimit =
                std::min(std::max(d[0][0].chroma, d[0][1].chroma), std::max(d[1][2].chroma, d[1][3].chroma));
            for (int dir = 0; dir < 2; ++dir) {
                int count = 0;
                for (int k = 0; k < 4; ++k)
                    count += d[dir][k].luma <= lumaLimit && d[dir][k].chroma <= chromaLimit;
                // The counts, 0 to 4, lie interleaved: horizontal first, then vertical.
                homogeneity[(size_t(y) * width + size_t(x)) * 2 + dir] = uint8_t(count);
            }
        }
    });
    parallelRows(long(height), threads, holder, [&](long y) {
        // The destination stride counts uint16 samples, not pixels. The source was last read in
        // the colour pass, before this first write.
        uint16_t* out = destination + size_t(y) * destinationStride;
        for (long x = 0; x < long(width); ++x) {
            int score[2] = {0, 0};
            for (long dy = -1; dy <= 1; ++dy)
                for (long dx = -1; dx <= 1; ++dx) {
                    const size_t at = (size_t(m.my(y + dy)) * width + size_t(m.mx(x + dx))) * 2;
                    score[0] += homogeneity[at];
                    score[1] += homogeneity[at + 1];
                }
            const uint16_t* h = horizontal.pixel(x, y);
            const uint16_t* v = vertical.pixel(x, y);
            // The higher window sum, at most 36, wins. A tie takes the mean with halves rounded
            // up: 101 and 104 give 103.
            for (int k = 0; k < 3; ++k)
                out[3 * x + k] = score[0] > score[1]   ? h[k]
                                 : score[1] > score[0] ? v[k]
                                                       : uint16_t((uint32_t(h[k]) + v[k] + 1) / 2);
        }
    });
    return true;
}
