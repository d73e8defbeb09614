/*
 * Finds checkerboard corners in an 8-bit photo and gives them grid labels. A saddle response on
 * the smoothed pixels picks out corner-like points, a flood from the one nearest the centre labels
 * them neighbour by neighbour, and the labelled saddles are refined on a less smoothed copy. The
 * candidate list carries the data between these steps, and its state field tells the labelling
 * which points it may use, so outliers must be rejected before the labelling runs. Corners and
 * grid coordinates are pushed together to stay matched.
 */
#include "camera/lens_calibration/pattern_corners.h"

#include "camera/lens_calibration/corner_refinement.h"
#include "core/timer.h"
#include "image/filters/separable_filter.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Normalised Gaussian taps: sigma 5 (41 taps) or 2.5 (21 taps) below 1000 pixels of width, otherwise scaled by
// the width with an odd count of floor(8 sigma + 1.5) taps.
std::vector<float> gaussianTaps(std::uint64_t width, double fixedSigma, int fixedTaps, double relative) {
    float sigma;
    int taps;
    if (width < 1000) {
        sigma = static_cast<float>(fixedSigma);
        taps = fixedTaps;
    } else {
        // At width 4000 and relative 0.005, sigma is 20 and floor(161.5) gives 161 taps, 80 on
        // either side of the centre. Width 1000 gives 5 and 41, so the kernel does not jump at the
        // switch.
        sigma = static_cast<float>(relative * static_cast<double>(width));
        // Setting the lowest bit turns an even count into the next odd one, so that the 2r + 1
        // values written below fill the array exactly.
        taps = static_cast<int>(std::floor(8.0 * sigma + 1.5)) | 1;
    }
    const int r = (taps - 1) / 2;
    std::vector<float> k(static_cast<std::size_t>(taps));
    float sum = 0.0f;
    for (int i = -r; i <= r; ++i) {
        k[i + r] = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
        sum += k[i + r];
    }
    for (float& v : k) v /= sum;
    return k;
}

typed_image<float> smoothed(const std::uint8_t* pixels, std::uint64_t stride, std::uint64_t width,
                            std::uint64_t height, const std::vector<float>& taps) {
    typed_image<float> image(width, height, 1);
#pragma omp parallel for schedule(static)
    for (long long y = 0; y < static_cast<long long>(height); ++y) {
        const std::uint8_t* in = pixels + static_cast<std::uint64_t>(y) * stride;
        float* out = image.row(static_cast<std::uint64_t>(y));
        for (std::uint64_t x = 0; x < width; ++x) out[x] = in[x];
    }
    // Filters in place, with the same taps for both passes. The rows must all be converted first,
    // which the end of the parallel loop ensures.
    filterOddKernel(image.row(0), image.stride, image.row(0), image.stride, width, height, 1, taps.data(), taps.size(),
                    taps.data(), taps.size(), true);
    return image;
}

// Image rows grow downwards, so the y difference is negated to make angles grow anticlockwise on
// screen: a point straight above gives +pi/2.
double direction(const PatternCorner& p, const PatternCorner& q) { return std::atan2(-(q.y - p.y), q.x - p.x); }

// a into [-pi, pi] by steps of 2 pi, then into [-pi/2, pi/2] by one step of pi.
double halfTurnReduced(double a) {
    while (a > kPi) a -= 2.0 * kPi;
    while (a < -kPi) a += 2.0 * kPi;
    // Folding by pi makes opposite directions equal, as suits an axis: 0.9 pi and -0.1 pi both
    // come out as -0.1 pi.
    if (a > kPi / 2.0) a -= kPi;
    if (a < -kPi / 2.0) a += kPi;
    return a;
}

}  // namespace

// Works like a flood fill: a labelled corner hands coordinates to its four nearest neighbours if
// they form a regular cross, and passes repeat until one labels nothing new. States only move from
// 0 to 1 here, which is what ends the loop.
bool labelPatternCorners(std::vector<PatternCorner>& cands, const vector2<double>& centre) {
    const std::size_t n = cands.size();
    std::size_t seed = n;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
        // A response of 0 passes the detector's threshold when the strongest response is itself 0,
        // as on a flat image; refusing it here leaves such a photo without a seed.
        if (cands[i].state != 0 || !(cands[i].response > 0.0)) continue;
        const double d = (cands[i].x - centre.x) * (cands[i].x - centre.x) + (cands[i].y - centre.y) * (cands[i].y - centre.y);
        if (d < nearest) {
            nearest = d;
            seed = i;
        }
    }
    if (seed == n) return false;
    cands[seed].gridI = cands[seed].gridJ = 0;
    cands[seed].state = 1;
    std::size_t labelled = 1;

    // A corner that fails in one pass may succeed in a later one, once labelled neighbours fix its
    // axes and strays drop out, so the labelled corners are tried again.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t ci = 0; ci < n; ++ci) {
            PatternCorner& c = cands[ci];
            if (c.state != 1) continue;
            // The axes through the labelled diagonal neighbours.
            double axisA = 0.0, axisB = 0.0;
            bool haveA = false, haveB = false;
            for (std::size_t qi = 0; qi < n; ++qi) {
                const PatternCorner& q = cands[qi];
                if (q.state != 1 || std::abs(q.gridI - c.gridI) != 1 || std::abs(q.gridJ - c.gridJ) != 1) continue;
                const double a = direction(c, q) - kPi / 4.0;
                // A step along one board line changes the coordinates with opposite signs, along
                // the other with equal signs, so the sign of the product tells the axes apart.
                // With several neighbours on one axis, the last in the list counts.
                if ((q.gridI - c.gridI) * (q.gridJ - c.gridJ) < 0) {
                    axisA = a;
                    haveA = true;
                } else {
                    axisB = a;
                    haveB = true;
                }
            }
            // The four nearest acceptable neighbours.
            std::size_t kept[4];
            double keptDistance[4];
            int keptCount = 0;
            for (std::size_t ri = 0; ri < n; ++ri) {
                const PatternCorner& r = cands[ri];
                // Points already labelled stay in, because the cross test needs them as arms.
                if (ri == ci || r.state == 2 || !(c.response * r.response > 0.0)) continue;
                if (haveA && haveB) {
                    // Both angles carry the same -pi/4, which cancels in the difference. A
                    // candidate must lie within pi/16 (11.25 degrees) of an axis, on either side
                    // of the corner.
                    const double a = direction(c, r) - kPi / 4.0;
                    if (!(std::abs(halfTurnReduced(a - axisA)) < kPi / 16.0 ||
                          std::abs(halfTurnReduced(a - axisB)) < kPi / 16.0))
                        continue;
                }
                const double d = (r.x - c.x) * (r.x - c.x) + (r.y - c.y) * (r.y - c.y);
                if (keptCount < 4) {
                    kept[keptCount] = ri;
                    keptDistance[keptCount++] = d;
                    continue;
                }
                // With four kept, a nearer candidate replaces the farthest one, so the four
                // smallest distances remain, in no particular order.
                int farthest = 0;
                for (int k = 1; k < 4; ++k)
                    if (keptDistance[k] > keptDistance[farthest]) farthest = k;
                if (d < keptDistance[farthest]) {
                    kept[farthest] = ri;
                    keptDistance[farthest] = d;
                }
            }
            // An edge corner with three neighbours can receive a label but not pass one on.
            if (keptCount < 4) continue;
            struct Arm {
                std::size_t index;
                double distance, angle;
            };
            Arm arms[4];
            for (int k = 0; k < 4; ++k)
                arms[k] = {kept[k], keptDistance[k], direction(c, cands[kept[k]]) - kPi / 4.0};
            // Once sorted by angle, arms 0 and 2 face each other, and so do 1 and 3, if the four
            // form a cross.
            std::stable_sort(arms, arms + 4, [](const Arm& a, const Arm& b) { return a.angle < b.angle; });
            // The distances are squared: 100 and 140 pass (40 <= 48), which are lengths of 10 and
            // about 11.8. Opposite arms must also be a half turn apart to within pi/20, or 9
            // degrees.
            const bool cross = std::abs(arms[0].distance - arms[2].distance) <= 0.2 * (arms[0].distance + arms[2].distance) &&
                               std::abs(arms[1].distance - arms[3].distance) <= 0.2 * (arms[1].distance + arms[3].distance) &&
                               std::abs(arms[2].angle - arms[0].angle - kPi) <= kPi / 20.0 &&
                               std::abs(arms[3].angle - arms[1].angle - kPi) <= kPi / 20.0;
            if (!cross) continue;
            for (const Arm& arm : arms) {
                PatternCorner& r = cands[arm.index];
                if (r.state != 0) continue;
                const double a = arm.angle;
                // Only the seed is labelled, so the grid has no orientation yet: the first arm in
                // angle order is declared to be (+1, +1), and its direction becomes the seed's
                // reference for the other three.
                if (labelled == 1) {
                    r.gridI = c.gridI + 1;
                    r.gridJ = c.gridJ + 1;
                    r.angle = a < -kPi ? a + 2.0 * kPi : a;
                    c.angle = r.angle;
                } else {
                    // The turn from the corner's (+1, +1) direction, wrapped into [-pi, pi), picks
                    // the quadrant. For a seed with arms at -135, -45, 45 and 135 degrees the
                    // reference is -135; the turns 90, 180 (wrapped to -180) and 270 (wrapped to
                    // -90) give (-1, +1), (-1, -1) and (+1, -1).
                    double w = a - c.angle;
                    while (w >= kPi) w -= 2.0 * kPi;
                    while (w < -kPi) w += 2.0 * kPi;
                    if (std::abs(w) <= kPi / 4.0) {
                        r.gridI = c.gridI + 1, r.gridJ = c.gridJ + 1, r.angle = a;
                    } else if (std::abs(w + kPi / 2.0) <= kPi / 4.0) {
                        // The quarter turn is undone so that the stored angle is again that of the
                        // (+1, +1) step. Measuring it anew at each corner lets the reference
                        // follow perspective and distortion across the board.
                        r.gridI = c.gridI + 1, r.gridJ = c.gridJ - 1, r.angle = a + kPi / 2.0;
                    } else if (std::abs(w - kPi / 2.0) <= kPi / 4.0) {
                        r.gridI = c.gridI - 1, r.gridJ = c.gridJ + 1, r.angle = a - kPi / 2.0;
                    } else {
                        r.gridI = c.gridI - 1, r.gridJ = c.gridJ - 1, r.angle = a + kPi;
                    }
                }
                r.state = 1;
                ++labelled;
                changed = true;
            }
        }
    }
    return true;
}

bool detectPatternCorners(const std::uint8_t* pixels, std::uint64_t rowStride, std::uint64_t width,
                          std::uint64_t height, std::int32_t border, std::vector<vector2<double>>& corners,
                          std::vector<vector2<double>>& grid) {
    Timer hessian, maxima, correspondences, refine;
    hessian.start();
    // Stage 1: the saddle response -det(Hessian) of the smoothed image, zero on the outermost pixels.
    const typed_image<float> I = smoothed(pixels, rowStride, width, height, gaussianTaps(width, 5.0, 41, 0.005));
    typed_image<float> R(width, height, 1);
#pragma omp parallel for schedule(static)
    for (long long yy = 0; yy < static_cast<long long>(height); ++yy) {
        const std::uint64_t y = static_cast<std::uint64_t>(yy);
        float* out = R.row(y);
        for (std::uint64_t x = 0; x < width; ++x) {
            // The differences below read all eight neighbours, which the outermost pixels lack.
            if (x == 0 || y == 0 || x + 1 == width || y + 1 == height) {
                out[x] = 0.0f;
                continue;
            }
            const float* up = I.row(y - 1);
            const float* mid = I.row(y);
            const float* down = I.row(y + 1);
            const float ixx = mid[x + 1] + mid[x - 1] - 2.0f * mid[x];
            const float iyy = down[x] + up[x] - 2.0f * mid[x];
            const float ixy = (down[x + 1] - down[x - 1] - up[x + 1] + up[x - 1]) / 4.0f;
            // Positive at a saddle, negative at a blob: for I = xy the second differences are 0
            // and ixy is 1, giving 1; for x^2 + y^2 they are 2 and 2 with ixy 0, giving -4.
            out[x] = ixy * ixy - ixx * iyy;
        }
    }
    hessian.stop();

    // Stage 2: maxima of 2 x 2 blocks above a tenth of the strongest response, at least 5 px apart.
    maxima.start();
    std::vector<PatternCorner> cands;
    // Signed sizes let H - b - 2 fall below zero when the border swallows the image; the loops
    // then do not run, where unsigned values would wrap.
    const long long b = border, W = static_cast<long long>(width), H = static_cast<long long>(height);
    float strongest = 0.0f;
    for (long long y = b + 1; y <= H - b - 2; ++y)
        for (long long x = b + 1; x <= W - b - 2; ++x) strongest = std::max(strongest, R.row(y)[x]);
    const float threshold = 0.1f * strongest;
    // The diagonal reach of the saddle test: about the smoothing's sigma.
    const long long d = std::max<long long>(2, std::llround(width < 1000 ? 5.0 : 0.005 * static_cast<double>(width)));
    for (long long by = b + 1; by < H - b - 1; by += 2)
        for (long long bx = b + 1; bx < W - b - 1; bx += 2) {
            long long px = bx, py = by;
            float v = R.row(by)[bx];
            const long long offsets[3][2] = {{1, 0}, {0, 1}, {1, 1}};
            for (const auto& o : offsets) {
                const long long x = bx + o[0], y = by + o[1];
                if (x >= W || y >= H) continue;
                if (R.row(y)[x] > v) {
                    v = R.row(y)[x];
                    px = x;
                    py = y;
                }
            }
            if (v < threshold || px <= 0 || py <= 0 || px + 1 >= W || py + 1 >= H) continue;
            // Equal neighbours do not disqualify a peak, so a plateau can pass from two blocks;
            // the spacing test then keeps the one met first.
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && R.row(py + dy)[px + dx] > v) peak = false;
            if (!peak) continue;
            // The earlier candidate in scan order wins, whatever its response. An offset of (4, 2)
            // gives 20 and is refused, (3, 4) gives 25 and is kept.
            bool spaced = true;
            for (const PatternCorner& c : cands)
                if ((c.x - px) * (c.x - px) + (c.y - py) * (c.y - py) < 25.0) {
                    spaced = false;
                    break;
                }
            if (!spaced) continue;
            PatternCorner c;
            c.x = static_cast<double>(px);
            c.y = static_cast<double>(py);
            c.response = v;
            const double gx = I.row(py)[px + 1] - I.row(py)[px - 1], gy = I.row(py + 1)[px] - I.row(py - 1)[px];
            // The missing factor of one half does not matter, as this value is only compared with
            // the median of its like.
            c.gradient = gx * gx + gy * gy;
            // Where the board's squares meet a plain ground the response peaks too, a few pixels off the grid
            // point, at the corner of one square alone. Such points carry the grid to the board's last inner
            // corners but are not reported: only saddles are, where the smoothed image lies above the centre
            // along one diagonal and below it along the other.
            if (px >= d && py >= d && px + d < W && py + d < H) {
                const float m = I.row(py)[px];
                const float a = I.row(py + d)[px + d] - m, bb = I.row(py - d)[px - d] - m;
                const float q = I.row(py - d)[px + d] - m, e = I.row(py + d)[px - d] - m;
                // Differences a = 8, bb = 6, q = -7 and e = -5 pass: each diagonal has one sign at
                // both ends, and the two diagonals differ.
                c.saddle = a * bb > 0.0f && q * e > 0.0f && a * q < 0.0f;
            }
            cands.push_back(c);
        }
    maxima.stop();

    // Stage 3: edges that pose as corners have far more gradient than the saddles; then the grid grows.
    correspondences.start();
    bool seeded = false;
    if (!cands.empty()) {
        std::vector<double> gradients;
        for (const PatternCorner& c : cands) gradients.push_back(c.gradient);
        // Works on a copy, so the candidates keep their order. For gradients 1, 2, 3 and 900 the
        // element at index 2 is 3, the limit becomes 300 and the last is rejected.
        std::nth_element(gradients.begin(), gradients.begin() + gradients.size() / 2, gradients.end());
        const double median = gradients[gradients.size() / 2];
        for (PatternCorner& c : cands)
            if (c.gradient > 100.0 * median) c.state = 2;
        seeded = labelPatternCorners(cands, {static_cast<double>(width) / 2.0, static_cast<double>(height) / 2.0});
    }
    // The vectors may already hold entries from earlier calls; this marks where the new ones
    // start, so that only they are refined against this image.
    const std::size_t first = corners.size();
    if (seeded)
        for (const PatternCorner& c : cands)
            if (c.state == 1 && c.saddle) {
                corners.push_back({c.x, c.y});
                grid.push_back({static_cast<double>(c.gridI), static_cast<double>(c.gridJ)});
            }
    correspondences.stop();

    // Stage 4: sub-pixel positions on a lightly smoothed image.
    refine.start();
    if (corners.size() > first) {
        const typed_image<float> fine = smoothed(pixels, rowStride, width, height, gaussianTaps(width, 2.5, 21, 0.0025));
        std::vector<vector2<double>> found(corners.begin() + static_cast<std::ptrdiff_t>(first), corners.end());
        refineCornersSubpixel(found, fine);
        std::copy(found.begin(), found.end(), corners.begin() + static_cast<std::ptrdiff_t>(first));
    }
    refine.stop();
    std::cout << "corners hessian: " << hessian.elapsed() << " non-maxima: " << maxima.elapsed()
              << " correspondences: " << correspondences.elapsed() << " refine: " << refine.elapsed() << std::endl;
    // Whether a board was found shows in the growth of the vectors, not in this value.
    return true;
}
