/*
 * Finds square code markers in an 8-bit image and reads their ids. Region borders are traced on a
 * median-filtered copy, and each is cut at two opposite corners and simplified; those that leave a
 * nearly equal-sided quadrilateral are straightened into a small square patch taken from the
 * unfiltered image. The patch is read as a 7 x 7 row code first and as an 8 x 8 panel pattern
 * second. Both readers report how the marker is turned, and the detector uses that to order the
 * corners.
 */
#include "tasks/framework/helpers/code_markers.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "geom/dense_solvers.h"
#include "geom/matrix.h"
#include "geom/polyline_simplification.h"
#include "image/any_image.h"
#include "image/filters/median_filter.h"

namespace {

// The second and fourth cells of a word carry its value, high bit first, so the words stand in
// order of value: 10000 is 0, 10111 is 1, 01001 is 2 and 01110 is 3. The other cells serve to tell
// the turns apart and to reject false finds.
constexpr std::uint8_t kRowWords[4][5] = {{1, 0, 0, 0, 0}, {1, 0, 1, 1, 1}, {0, 1, 0, 0, 1}, {0, 1, 1, 1, 0}};

struct PanelPattern {
    int id;
    const char* rows[6];
};
constexpr PanelPattern kPanelPatterns[3] = {
    {23, {"100110", "100101", "001111", "011001", "110011", "110011"}},
    {63, {"111001", "010111", "110100", "010101", "100001", "110111"}},
    {217, {"010001", "110101", "001110", "100101", "100110", "101011"}},
};

// Divisible by both grid sizes, so no pixel is left over: cells are 8 pixels wide in the 7 x 7
// grid and 7 pixels wide in the 8 x 8 grid.
constexpr int kPatchSide = 56;

const std::uint8_t* pixelRow(const any_image& image, std::uint64_t y) {
    return static_cast<const std::uint8_t*>(image.rowAddress(y));
}

void requireBytes(const any_image& image) {
    if (image.type != DT_UINT8) throw std::bad_cast();
}

// Maps the four source points onto the four target points exactly.
bool perspectiveFromFour(const vector2<double> source[4], const vector2<double> target[4], matrix3x3<double>& H) {
    double A[64] = {}, b[8], h[8];
    for (int k = 0; k < 4; ++k) {
        const double x = source[k].x, y = source[k].y, u = target[k].x, v = target[k].y;
        double* r0 = A + 16 * k;
        double* r1 = r0 + 8;
        // Each point pair gives two equations, from u * (h6 x + h7 y + 1) = h0 x + h1 y + h2 and
        // the same for v. Fixing the last element at 1 leaves eight unknowns for the eight
        // equations. The solve fails when the points do not determine a mapping.
        r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -u * x, r0[7] = -u * y;
        r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -v * x, r1[7] = -v * y;
        b[2 * k] = u;
        b[2 * k + 1] = v;
    }
    if (!solveGauss(A, b, h, 8)) return false;
    for (int i = 0; i < 8; ++i) H[i] = h[i];
    H[8] = 1;
    return true;
}

// The patch through the inverse of H: bilinear, pixel centres at +0.5, clamped to the image.
any_image warpPatch(const any_image& image, const matrix3x3<double>& H) {
    matrix3x3<double> inverse;
    any_image patch(kPatchSide, kPatchSide, 1, DT_UINT8);
    if (!invertMatrix3x3(H, inverse)) {
        // An all-dark patch passes the border test but matches no code: every row word and every
        // panel pattern has light cells.
        std::fill_n(static_cast<std::uint8_t*>(patch.data), kPatchSide * kPatchSide, std::uint8_t(0));
        return patch;
    }
    for (int v = 0; v < kPatchSide; ++v) {
        std::uint8_t* out = static_cast<std::uint8_t*>(patch.rowAddress(std::uint64_t(v)));
        for (int u = 0; u < kPatchSide; ++u) {
            const double px = u + 0.5, py = v + 0.5;
            const double w = inverse[6] * px + inverse[7] * py + inverse[8];
            const double sx = (inverse[0] * px + inverse[1] * py + inverse[2]) / w;
            const double sy = (inverse[3] * px + inverse[4] * py + inverse[5]) / w;
            const float value = image.sampleBilinear(float(sx - 0.5), float(sy - 0.5), 0);
            out[u] = std::uint8_t(std::clamp(std::lround(value), 0L, 255L));
        }
    }
    return patch;
}

bool borderIsDark(const std::vector<std::uint8_t>& cells, int n) {
    for (int i = 0; i < n; ++i)
        if (cells[i] || cells[(n - 1) * n + i] || cells[i * n] || cells[i * n + n - 1]) return false;
    return true;
}

// Counts the differing cells against the nearest word. The +1 skips the dark border column, so row
// must be one of the inner rows 1 to 5.
int rowDistance(const std::vector<std::uint8_t>& cells, int row) {
    int best = 5;
    for (const auto& word : kRowWords) {
        int d = 0;
        for (int k = 0; k < 5; ++k) d += cells[row * 7 + 1 + k] != word[k];
        best = std::min(best, d);
    }
    return best;
}

// Counter-clockwise as displayed: the last column, top to bottom, becomes the first row.
std::vector<std::uint8_t> turned(const std::vector<std::uint8_t>& cells) {
    std::vector<std::uint8_t> out(49);
    for (int i = 0; i < 7; ++i)
        for (int k = 0; k < 7; ++k) out[i * 7 + k] = cells[k * 7 + (6 - i)];
    return out;
}

float sideLength(const vector2<double>& a, const vector2<double>& b) {
    const float dx = float(b.x) - float(a.x), dy = float(b.y) - float(a.y);
    return std::sqrt(dx * dx + dy * dy);
}

// Eight neighbours, counter-clockwise as displayed (rows grow downwards): E, NE, N, NW, W, SW, S, SE.
constexpr int kDr[8] = {0, -1, -1, -1, 0, 1, 1, 1};
constexpr int kDc[8] = {1, 1, 0, -1, -1, -1, 0, 1};

// Expects a step to one of the eight neighbours; anything else falls back to 0, which is also the
// code for east.
int directionOf(int dr, int dc) {
    for (int k = 0; k < 8; ++k)
        if (kDr[k] == dr && kDc[k] == dc) return k;
    return 0;
}

}  // namespace

// Follows borders in the manner of Suzuki and Abe, outer borders and hole borders alike, in one
// scan of the image. Only the first channel is read and any non-zero value counts as region, so
// the background must be exactly 0. The one-pixel frame lets the neighbour lookups run without
// bounds checks.
std::vector<std::vector<vector2<double>>> traceRegionBorders(const any_image& image) {
    std::vector<std::vector<vector2<double>>> borders;
    if (image.empty()) return borders;
    requireBytes(image);
    const std::int64_t rows = std::int64_t(image.height) + 2, cols = std::int64_t(image.width) + 2;
    // Labels on a frame of zeros: 1 region pixel, 0 background, +-n pixels of the n-th border.
    std::vector<std::int32_t> f(std::size_t(rows * cols), 0);
    for (std::uint64_t y = 0; y < image.height; ++y) {
        const std::uint8_t* in = pixelRow(image, y);
        for (std::uint64_t x = 0; x < image.width; ++x)
            f[std::size_t((std::int64_t(y) + 1) * cols + std::int64_t(x) + 1)] = in[x * image.channels] ? 1 : 0;
    }
    auto at = [&](std::int64_t r, std::int64_t c) -> std::int32_t& { return f[std::size_t(r * cols + c)]; };
    std::int32_t label = 1;
    for (std::int64_t r = 1; r < rows - 1; ++r) {
        for (std::int64_t c = 1; c < cols - 1; ++c) {
            const std::int32_t here = at(r, c);
            std::int64_t fromR, fromC;
            // An unvisited pixel with background on its left starts an outer border. One with
            // background on its right starts a hole border, even if an outer border has already
            // labelled it, but not if its label is negative.
            if (here == 1 && at(r, c - 1) == 0) {
                fromR = r, fromC = c - 1;
            } else if (here >= 1 && at(r, c + 1) == 0) {
                fromR = r, fromC = c + 1;
            } else {
                continue;
            }
            if (label == INT32_MAX) return borders;
            // The first border gets label 2, since 1 means a region pixel not yet on a border.
            ++label;
            std::vector<vector2<double>> border;
            // The first neighbour met clockwise from where we came.
            const int start = directionOf(int(fromR - r), int(fromC - c));
            int found = -1;
            for (int k = 0; k < 8; ++k) {
                const int d = (start - k + 8) % 8;
                if (at(r + kDr[d], c + kDc[d]) != 0) {
                    found = d;
                    break;
                }
            }
            // A single pixel without neighbours is a border of one point. The negative label stops
            // the scan from starting on it again.
            if (found < 0) {
                at(r, c) = -label;
                border.push_back({double(c - 1), double(r - 1)});
                borders.push_back(std::move(border));
                continue;
            }
            const std::int64_t r1 = r + kDr[found], c1 = c + kDc[found];
            std::int64_t r2 = r1, c2 = c1, r3 = r, c3 = c;
            for (;;) {
                // Counter-clockwise from the neighbour after the one we came from.
                const int back = directionOf(int(r2 - r3), int(c2 - c3));
                bool eastWasZero = false;
                int next = back;
                // The eighth step reaches the pixel we came from, so a line one pixel wide is
                // followed to its end and back, and its points appear twice.
                for (int k = 1; k <= 8; ++k) {
                    const int d = (back + k) % 8;
                    if (at(r3 + kDr[d], c3 + kDc[d]) != 0) {
                        next = d;
                        break;
                    }
                    if (d == 0) eastWasZero = true;
                }
                // A negative label records that the background to the east belongs to a border
                // already traced, which keeps the scan from starting a hole border here. It may
                // replace an earlier label, while a positive one is written only on unvisited
                // pixels.
                if (eastWasZero)
                    at(r3, c3) = -label;
                else if (at(r3, c3) == 1)
                    at(r3, c3) = label;
                border.push_back({double(c3 - 1), double(r3 - 1)});
                const std::int64_t r4 = r3 + kDr[next], c4 = c3 + kDc[next];
                // Reaching the start pixel is not enough, because a border can pass through it
                // several times. The walk ends only when it arrives from the same neighbour as the
                // first one found.
                if (r4 == r && c4 == c && r3 == r1 && c3 == c1) break;
                r2 = r3, c2 = c3, r3 = r4, c3 = c4;
            }
            borders.push_back(std::move(border));
        }
    }
    return borders;
}

bool sampleMarkerCells(const any_image& patch, int n, std::vector<std::uint8_t>& cells) {
    if (patch.width != patch.height || patch.channels != 1 || n <= 0) return false;
    requireBytes(patch);
    cells.assign(std::size_t(n) * std::size_t(n), 0);
    const std::uint64_t s = patch.width / std::uint64_t(n);
    // A patch with fewer pixels than cells on a side succeeds with all cells dark.
    if (s == 0) return true;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            std::uint64_t light = 0;
            for (std::uint64_t y = std::uint64_t(r) * s; y < std::uint64_t(r + 1) * s; ++y) {
                const std::uint8_t* row = pixelRow(patch, y);
                for (std::uint64_t x = std::uint64_t(c) * s; x < std::uint64_t(c + 1) * s; ++x) light += row[x] > 128;
            }
            // A cell is light only if more than half of its pixels are above 128: at least 33 of
            // 64 in an 8-pixel cell, 25 of 49 in a 7-pixel one. A tie is dark.
            cells[std::size_t(r * n + c)] = s * s < 2 * light ? 1 : 0;
        }
    return true;
}

// Tries the four turns and leaves the grid in the best one, even when the result is false. Only a
// turn in which all five rows are exact words succeeds; nothing is corrected. The rotation counts
// counter-clockwise quarter turns, and on a tie the earlier turn wins.
bool matchRowCodeRotation(std::vector<std::uint8_t>& cells, int& rotation) {
    std::vector<std::uint8_t> grid = cells, best = cells;
    int bestSum = 1 << 30, bestTurn = 0;
    for (int t = 0; t < 4; ++t) {
        int sum = 0;
        for (int row = 1; row <= 5; ++row) sum += rowDistance(grid, row);
        if (sum < bestSum) {
            bestSum = sum;
            bestTurn = t;
            best = grid;
        }
        grid = turned(grid);
    }
    cells = best;
    rotation = bestTurn;
    return bestSum == 0;
}

int decodeRowCodeMarker(const any_image& patch, int& rotation, int& dictionary) {
    std::vector<std::uint8_t> cells;
    if (!sampleMarkerCells(patch, 7, cells)) return -1;
    if (!borderIsDark(cells, 7)) return -1;
    int turn = 0;
    if (!matchRowCodeRotation(cells, turn)) return -1;
    int id = 0;
    // Each row adds one base-4 digit, the top row first, so ids run from 0 to 1023. Row values 0,
    // 0, 0, 1, 2 give 1 * 4 + 2 = 6. The outputs are written only after a full match, so a failed
    // call leaves them alone.
    for (int row = 1; row <= 5; ++row) id = id * 4 + 2 * (cells[row * 7 + 2] == 1) + (cells[row * 7 + 4] == 1);
    rotation = turn;
    dictionary = 0;
    return id;
}

// Compares the 6 x 6 cells inside the border in four turns and accepts only full agreement of all
// 36. The numbering differs from that of the row code: 0, 1 and 2 stand for one, two and three
// counter-clockwise turns, and 3 for a pattern met as written.
bool matchPanelPattern(int n, const std::vector<std::uint8_t>& cells, const std::uint8_t* pattern, int& rotation) {
    if (n < 8 || cells.size() < std::size_t(n) * std::size_t(n)) return false;
    auto inner = [&](int i, int j) { return cells[std::size_t((i + 1) * n + j + 1)]; };
    for (int o = 0; o < 4; ++o) {
        int agree = 0;
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) {
                std::uint8_t value;
                if (o == 0)
                    value = inner(j, 5 - i);
                else if (o == 1)
                    value = inner(5 - i, 5 - j);
                else if (o == 2)
                    value = inner(5 - j, i);
                else
                    value = inner(i, j);
                agree += value == pattern[i * 6 + j];
            }
        if (agree == 36) {
            rotation = o;
            return true;
        }
    }
    return false;
}

int decodePanelMarker(const any_image& patch, int& rotation, int& dictionary) {
    std::vector<std::uint8_t> cells;
    if (!sampleMarkerCells(patch, 8, cells)) return -1;
    if (!borderIsDark(cells, 8)) return -1;
    for (const PanelPattern& p : kPanelPatterns) {
        std::uint8_t pattern[36];
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) pattern[i * 6 + j] = p.rows[i][j] == '1';
        int turn = 0;
        if (matchPanelPattern(8, cells, pattern, turn)) {
            rotation = turn;
            // Panel ids such as 23 also exist among the row codes, so an id identifies a marker
            // only together with its dictionary.
            dictionary = 1;
            return p.id;
        }
    }
    return -1;
}

std::vector<CodeMarker> detectCodeMarkers(const any_image& image) {
    std::vector<CodeMarker> markers;
    if (image.empty()) return markers;
    const any_image filtered = medianFilter(image, 3);
    requireBytes(filtered);
    requireBytes(image);
    for (const std::vector<vector2<double>>& contour : traceRegionBorders(filtered)) {
        if (contour.empty()) continue;
        vector2<double> centre;
        for (const auto& p : contour) centre += p;
        centre = centre / double(contour.size());

        auto farthestFrom = [&](const vector2<double>& from) {
            std::size_t best = 0;
            double bestDistance = -1;
            for (std::size_t i = 0; i < contour.size(); ++i) {
                const double d = (contour[i] - from).squaredNorm();
                if (d > bestDistance) {
                    bestDistance = d;
                    best = i;
                }
            }
            return best;
        };
        // On a roughly square outline the point farthest from the centre is a corner, and the
        // point farthest from that corner is the opposite one. The two chains between them share
        // both end points, and the second wraps round the end of the contour.
        const std::size_t i1 = farthestFrom(centre);
        const std::size_t i2 = farthestFrom(contour[i1]);
        const std::size_t lo = std::min(i1, i2), hi = std::max(i1, i2);
        const std::vector<vector2<double>> chainA(contour.begin() + std::ptrdiff_t(lo),
                                                  contour.begin() + std::ptrdiff_t(hi) + 1);
        std::vector<vector2<double>> chainB(contour.begin() + std::ptrdiff_t(hi), contour.end());
        chainB.insert(chainB.end(), contour.begin(), contour.begin() + std::ptrdiff_t(lo) + 1);
        // The tolerance is 4 % of the diagonal but at least 4 pixels: a diagonal of 200 allows 8,
        // one of 50 still 4.
        const double eps = std::max(0.04 * (contour[hi] - contour[lo]).norm(), 4.0);
        const auto a = simplifyPolyline(chainA, false, false, eps);
        const auto b = simplifyPolyline(chainB, false, false, eps);
        // Three points mean the two shared ends and one corner between them, so both chains
        // together give exactly four corners.
        if (a.size() != 3 || b.size() != 3) continue;
        const vector2<double> q[4] = {a[0], a[1], a[2], b[1]};

        float sMin = sideLength(q[0], q[1]), sMax = sMin;
        for (int j = 1; j < 4; ++j) {
            const float s = sideLength(q[j], q[(j + 1) % 4]);
            sMin = std::min(sMin, s);
            sMax = std::max(sMax, s);
        }
        // The shortest and longest sides must average at least 15 pixels.
        if (sMin + sMax < 30) continue;
        // Limits the ratio of longest to shortest side to about 1.3: sides of 100 and 129 pass (29
        // against 29.77), 100 and 130 do not (30 against 29.9).
        if (double(sMax - sMin) > 0.13 * double(sMin + sMax)) continue;

        vector2<double> c[4] = {q[0], q[3], q[2], q[1]};
        // The patch is filled clockwise as displayed; a quadrilateral met the other way round would come out
        // mirrored, and mirrored codes do not decode.
        double turn = 0;
        for (int j = 0; j < 4; ++j) turn += c[j].x * c[(j + 1) % 4].y - c[(j + 1) % 4].x * c[j].y;
        // Swapping these two reverses the direction and keeps the first corner in place.
        if (turn < 0) std::swap(c[1], c[3]);
        const vector2<double> square[4] = {{0, 0}, {56, 0}, {56, 56}, {0, 56}};
        matrix3x3<double> H;
        if (!perspectiveFromFour(c, square, H)) continue;
        const any_image patch = warpPatch(image, H);

        int rotation = 0, dictionary = 0;
        int id = decodeRowCodeMarker(patch, rotation, dictionary);
        if (id < 0) id = decodePanelMarker(patch, rotation, dictionary);
        if (id < 0) continue;

        CodeMarker marker;
        marker.x = centre.x;
        marker.y = centre.y;
        // For a row code, one counter-clockwise turn brings the patch's top right corner to the
        // top left, so starting at c[rotation] makes corner 0 the top left of the upright code.
        // The order stays clockwise as displayed.
        for (int i = 0; i < 4; ++i) marker.corners[std::size_t(i)] = c[(i + rotation) % 4];
        // The direction of the edge from corner 0 to corner 1, in radians with y growing
        // downwards, so it depends on the corner order set just above.
        marker.angle = std::atan2(marker.corners[1].y - marker.corners[0].y, marker.corners[1].x - marker.corners[0].x);
        marker.size = double((sMin + sMax) * 0.5f);
        marker.dictionary = dictionary;
        marker.id = id;
        markers.push_back(marker);
    }
    return markers;
}
