/*
 * Finds where neighbouring pixels lie in different bands, measures how far each piece of such a
 * step is from the ends of its straight run, and turns the distances into blend weights. A forward
 * sweep finds the left and upper distances, a backward sweep the right and lower ones, and the
 * weights need both. The final blend reads the input alone, so it does not depend on the pixel
 * order.
 */
#include "image/level_step_blending.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

void blendLevelSteps(any_image& output, const any_image& input, int maxRun, float step, float noData) {
    if (input.channels != 1 || input.type != DT_FLOAT32)
        throw std::runtime_error("Level step blending needs a one-channel float32 raster");
    const int64_t W = int64_t(input.width), H = int64_t(input.height);
    output = any_image(input.width, input.height, 1, DT_FLOAT32);
    output.origin_x = input.origin_x;
    output.origin_y = input.origin_y;
    if (W == 0 || H == 0) return;
    // Distances are stored in bytes, hence the limit of 255; at least 1 is needed because 0 stands
    // for no step.
    const uint8_t a = uint8_t(std::clamp(maxRun, 1, 255));
    const float k = step != 0 ? 1.0f / step : 1.0f;
    auto P = [&](int64_t x, int64_t y) { return static_cast<const float*>(input.rowAddress(uint64_t(y)))[x]; };
    auto q = [&](int64_t x, int64_t y) { return std::ceil(P(x, y) * k); };
    // Node (x, y): channels 0/1 the right/left distances of the horizontal step above pixel (x, y),
    // channels 2/3 the lower/upper distances of the vertical step left of it.
    std::vector<std::array<uint8_t, 4>> nodes(size_t((W + 1) * (H + 1)), {0, 0, 0, 0});
    auto node = [&](int64_t x, int64_t y) -> std::array<uint8_t, 4>& { return nodes[size_t(y * (W + 1) + x)]; };
    auto hasH = [&](int64_t x, int64_t y) { return node(x, y)[0] != 0; };
    auto hasV = [&](int64_t x, int64_t y) { return node(x, y)[2] != 0; };
    auto inc = [&](uint8_t v) { return uint8_t(std::min<int>(a, v + 1)); };
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            if (y > 0 && q(x, y - 1) != q(x, y)) {
                // A step piece starts with distance 1. At the raster's edge it starts with the
                // limit, so that the edge is not taken for a turn.
                node(x, y)[0] = x == W - 1 ? a : 1;
                node(x, y)[1] = x == 0 ? a : 1;
            }
            if (x > 0 && q(x - 1, y) != q(x, y)) {
                node(x, y)[2] = y == H - 1 ? a : 1;
                node(x, y)[3] = y == 0 ? a : 1;
            }
        }
    for (int64_t y = 0; y + 1 < H; ++y)
        for (int64_t x = 1; x < W; ++x) {
            auto& n = node(x, y + 1);
            if (hasH(x, y + 1)) {
                // With no vertical step at this corner the run goes on from the left, one pixel
                // further from its left end. The neighbour's distance is already final in this
                // order.
                if (!hasV(x, y + 1) && !hasV(x, y)) n[1] = inc(node(x - 1, y + 1)[1]);
            } else if (hasV(x, y + 1) && !hasH(x - 1, y + 1)) {
                n[3] = inc(node(x, y)[3]);
            }
        }
    // Needs the opposite order, as each distance comes from the node to the right or below.
    for (int64_t y = H - 2; y >= 0; --y)
        for (int64_t x = W - 2; x >= 0; --x) {
            auto& n = node(x, y + 1);
            if (hasH(x, y + 1)) {
                if (!hasV(x + 1, y) && !hasV(x + 1, y + 1)) n[0] = inc(node(x + 1, y + 1)[0]);
                continue;
            }
            if (hasV(x + 1, y)) node(x + 1, y)[2] = inc(node(x + 1, y + 1)[2]);
        }
    // Blend weights towards the right, left, lower and upper neighbour of every pixel.
    std::vector<std::array<float, 4>> wt(size_t(W * H), {0, 0, 0, 0});
    auto weight = [&](int64_t x, int64_t y) -> std::array<float, 4>& { return wt[size_t(y * W + x)]; };
    auto verticalRun = [&](int64_t x, int64_t y) -> int {
        if (x < 0 || x > W || y < 0 || y >= H || !hasV(x, y)) return 0;
        // Both distances count the pixel itself: the second of five pixels has 2 and 4, and 2 + 4
        // - 1 = 5.
        return node(x, y)[2] + node(x, y)[3] - 1;
    };
    auto horizontalRun = [&](int64_t x, int64_t y) -> int {
        if (y < 0 || y > H || x < 0 || x >= W || !hasH(x, y)) return 0;
        return node(x, y)[0] + node(x, y)[1] - 1;
    };
    // For a run of 5, u = 0.2 and s = 6: d = 1 gives 0.4, d = 2 gives 0.2 and the middle d = 3
    // gives 0.025. There the line reaches zero halfway across the pixel, and u / 8 is the area of
    // the triangle that is left.
    auto endWeight = [](int d, int s, float u) { return 2 * d == s ? u / 8 : 0.5f - (float(d) - 0.5f) * u; };
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x) {
            if (hasH(x, y)) {
                const int R = node(x, y)[0], L = node(x, y)[1], run = L + R - 1;
                const int m = std::min<int>(a, run), s = m + 1;
                const float u = 1.0f / float(m);
                // x - L + 1 is the first column of the run and x + R the column after it, where
                // vertical steps may leave upwards or downwards. A position off the raster counts
                // as no step.
                const int tu = verticalRun(x - L + 1, y - 1), td = verticalRun(x - L + 1, y);
                const int ru = verticalRun(x + R, y - 1), rd = verticalRun(x + R, y);
                const float wl = endWeight(L, s, u), wr = endWeight(R, s, u);
                // A run of one pixel is blended where the crossing run is one pixel long too, as
                // in a diagonal staircase.
                auto applies = [&](int t) { return t > 0 && (run != 1 || t == 1); };
                // A step going up from the end changes the pixel above, one going down the pixel
                // below. The comparison with s restricts each end to its own half of the run.
                if (applies(tu) && 2 * L <= s) weight(x, y - 1)[2] += wl;
                if (applies(td) && 2 * L <= s) weight(x, y)[3] += wl;
                if (applies(ru) && 2 * R <= s) weight(x, y - 1)[2] += wr;
                if (applies(rd) && 2 * R <= s) weight(x, y)[3] += wr;
            }
            if (hasV(x, y)) {
                const int D = node(x, y)[2], T = node(x, y)[3], run = T + D - 1;
                const int m = std::min<int>(a, run), s = m + 1;
                const float u = 1.0f / float(m);
                const int gl = horizontalRun(x - 1, y - T + 1), gr = horizontalRun(x, y - T + 1);
                const int el = horizontalRun(x - 1, y + D), er = horizontalRun(x, y + D);
                const float wT = endWeight(T, s, u), wB = endWeight(D, s, u);
                auto applies = [&](int t) { return t > 0 && (run != 1 || t == 1); };
                if (applies(gl) && 2 * T <= s) weight(x - 1, y)[0] += wT;
                if (applies(gr) && 2 * T <= s) weight(x, y)[1] += wT;
                if (applies(el) && 2 * D <= s) weight(x - 1, y)[0] += wB;
                if (applies(er) && 2 * D <= s) weight(x, y)[1] += wB;
            }
        }
    const int64_t dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
    for (int64_t y = 0; y < H; ++y) {
        float* out = static_cast<float*>(output.rowAddress(uint64_t(y)));
        for (int64_t x = 0; x < W; ++x) {
            const float v = P(x, y);
            if (v == noData) {
                out[x] = v;
                continue;
            }
            float sum = 0, total = 0;
            for (int dir = 0; dir < 4; ++dir) {
                const float w = weight(x, y)[size_t(dir)];
                const int64_t nx = x + dx[dir], ny = y + dy[dir];
                if (w == 0 || nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
                const float nv = P(nx, ny);
                if (nv == noData) continue;
                sum += w * nv;
                total += w;
            }
            // A weight of 0.4 with v = 10 and a neighbour of 20 gives 8 + 6 = 14. A lone pixel
            // inside another band gets 0.25 from each side, so nothing of v is left and it becomes
            // the mean of its neighbours.
            out[x] = total < 1 ? sum + v * (1 - total) : sum / total;
        }
    }
}
