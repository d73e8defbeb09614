/*
 * Traces label changes as chains of straight runs and writes each chain as a polyline. One pass
 * over the pixel corners opens a run where a boundary starts or turns, closes it at the next turn
 * or junction and links the run ends that meet there; later passes follow the links. Chains with a
 * loose end must be followed before closed loops, because a loop is recognised by what is left
 * over.
 */
#include "image/label_boundaries.h"

#include <stdexcept>

namespace {

// RunNone as a link means that nothing is joined to this end. RunFree in endLink marks a run that
// is to be drawn but has nothing joined there yet, which keeps a lone run apart from an undrawn
// one with RunNone at both ends.
constexpr uint32_t RunNone = 0xffffffffu;
constexpr uint32_t RunFree = 0xfffffffeu;

// start and end are corner numbers, row times (W + 1) plus column: with W = 3, corner 6 is column
// 2 of row 1. A link holds twice the joined run's index, plus 1 if that run is joined at its end.
struct LabelRun {
    uint32_t start, end, startLink, endLink;
};

bool isLink(uint32_t l) { return l != RunNone && l != RunFree; }

template <class T>
void traceRuns(const any_image& img, std::vector<std::vector<vector2<double>>>& out, unsigned sides,
               const vector2<double>& origin, const vector2<double>& pixel, T outside) {
    const int64_t W = int64_t(img.width), H = int64_t(img.height);
    auto label = [&](int64_t j, int64_t i) -> T {
        if (j < 0 || i < 0 || j >= W || i >= H) return outside;
        return static_cast<const T*>(img.rowAddress(uint64_t(i)))[j];
    };
    std::vector<LabelRun> runs;
    // Writes both directions, so a chain can be followed from either side. Joining the end of run
    // 3 to the start of run 5 stores 10 in run 3 and 7 in run 5.
    auto link = [&](uint32_t x, uint32_t s, uint32_t y, uint32_t t) {
        (s ? runs[x].endLink : runs[x].startLink) = y * 2 + t;
        (t ? runs[y].endLink : runs[y].startLink) = x * 2 + s;
    };
    std::vector<uint32_t> column(size_t(W + 1), RunNone);
    for (int64_t i = 0; i <= H; ++i) {
        unsigned rowMask = 15;
        // Edge bits are 1 right, 2 down, 4 left, 8 up. On an undrawn top or bottom border mask 10
        // keeps the vertical edges; on an undrawn left or right one mask 5 keeps the horizontal
        // edges.
        if (i == 0) rowMask = (sides & SideTop) ? 15 : 10;
        if (i == H) rowMask = (sides & SideBottom) ? 15 : 10;
        uint32_t horizontal = RunNone;
        for (int64_t j = 0; j <= W; ++j) {
            const T ul = label(j - 1, i - 1), ur = label(j, i - 1), dl = label(j - 1, i), dr = label(j, i);
            const bool right = ur != dr, down = dl != dr, left = ul != dl, up = ul != ur;
            const unsigned edges = (right ? 1u : 0u) | (down ? 2u : 0u) | (left ? 4u : 0u) | (up ? 8u : 0u);
            // 5 and 10 are straight passages, so the open run goes on and no point is made.
            if (edges == 0 || edges == 5 || edges == 10) continue;
            unsigned m = rowMask;
            if (j == 0 && !(sides & SideLeft)) m &= 5;
            if (j == W && !(sides & SideRight)) m &= 5;
            const uint32_t v = uint32_t(i * (W + 1) + j);
            bool pending = false;
            uint32_t pr = 0, ps = 0;
            // Pairs run ends in the order left, up, right, down. At a full crossing left joins up
            // and right joins down; where three edges meet, the third stays loose.
            auto take = [&](uint32_t run, uint32_t side) {
                if (!pending) {
                    pending = true, pr = run, ps = side;
                } else {
                    link(pr, ps, run, side);
                    pending = false;
                }
            };
            if (horizontal != RunNone) {
                runs[horizontal].end = v;
                if (m & 4) take(horizontal, 1);
            }
            if (column[size_t(j)] != RunNone) {
                runs[column[size_t(j)]].end = v;
                if (m & 8) take(column[size_t(j)], 1);
            }
            horizontal = RunNone;
            if (right) {
                runs.push_back({v, v, RunNone, (m & 1) ? RunFree : RunNone});
                horizontal = uint32_t(runs.size() - 1);
                if (m & 1) take(horizontal, 0);
            }
            column[size_t(j)] = RunNone;
            if (down) {
                runs.push_back({v, v, RunNone, (m & 2) ? RunFree : RunNone});
                column[size_t(j)] = uint32_t(runs.size() - 1);
                if ((m & 2) && pending) {
                    link(pr, ps, column[size_t(j)], 0);
                    pending = false;
                }
            }
        }
    }
    auto point = [&](uint32_t c) {
        return vector2<double>((double(c % uint32_t(W + 1)) + double(img.origin_x)) * pixel.x + origin.x,
                               (double(c / uint32_t(W + 1)) + double(img.origin_y)) * pixel.y + origin.y);
    };
    // Enters each run at the linked end and leaves by the other, adding the far point. Clearing
    // both links marks the run as used.
    auto follow = [&](uint32_t l, std::vector<vector2<double>>& line) {
        while (isLink(l)) {
            const uint32_t x = l / 2, s = l % 2;
            uint32_t nextLink;
            if (s == 1) {
                line.push_back(point(runs[x].start));
                nextLink = runs[x].startLink;
            } else {
                line.push_back(point(runs[x].end));
                nextLink = runs[x].endLink;
            }
            runs[x].startLink = runs[x].endLink = RunNone;
            l = nextLink;
        }
    };
    for (uint32_t k = 0; k < runs.size(); ++k) {
        LabelRun& r = runs[k];
        if (r.startLink == RunNone) {
            if (r.endLink == RunNone) continue;
            std::vector<vector2<double>> line{point(r.start), point(r.end)};
            const uint32_t l = r.endLink;
            r.endLink = RunNone;
            follow(l, line);
            out.push_back(std::move(line));
        } else if (isLink(r.startLink) && !isLink(r.endLink)) {
            std::vector<vector2<double>> line{point(r.end), point(r.start)};
            const uint32_t l = r.startLink;
            r.startLink = RunNone;
            follow(l, line);
            out.push_back(std::move(line));
        }
    }
    // What still has a start link belongs to a loop. The line begins at the end of run k; with
    // that end's link cut, follow goes round, re-enters run k at its start, adds the same point
    // again and stops.
    for (uint32_t k = 0; k < runs.size(); ++k) {
        if (!isLink(runs[k].startLink)) continue;
        std::vector<vector2<double>> line{point(runs[k].end)};
        const uint32_t l = runs[k].endLink;
        runs[k].endLink = RunNone;
        follow(l, line);
        out.push_back(std::move(line));
    }
}

}  // namespace

void labelBoundaryPolylines(const any_image& labels, std::vector<std::vector<vector2<double>>>& polylines,
                            unsigned sides, const vector2<double>& origin, const vector2<double>& pixelSize,
                            uint32_t outsideLabel) {
    polylines.clear();
    if (labels.empty() || labels.width == 0 || labels.height == 0) return;
    if (labels.channels != 1) throw std::runtime_error("Multiple channels in map");
    if (labels.type == DT_UINT32)
        traceRuns<uint32_t>(labels, polylines, sides, origin, pixelSize, outsideLabel);
    else if (labels.type == DT_UINT8)
        traceRuns<uint8_t>(labels, polylines, sides, origin, pixelSize, uint8_t(outsideLabel));
    else
        throw std::runtime_error("Label map needs 8- or 32-bit unsigned labels");
}
