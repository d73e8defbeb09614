/*
 * Finds corners in a decimated copy of a grey image. The 8-bit overload converts its pixels and
 * hands over to the float one, which forms gradients, smooths their products, computes a response
 * map, and scans it in 2 x 2 blocks for local maxima that it refines to sub-pixel positions. The
 * map size is left in the object's fields, so one detector should not run two detections at once.
 */
#include "algorithm/features/harris_detector.h"

#include <cmath>
#include <vector>

#include "algorithm/features/feature_points.h"
#include "image/filters/linear_upsampling.h"
#include "image/filters/separable_filter.h"

// A step below 1 becomes 1, so the divisions by the step in detect are always defined.
Harris::Harris(int32_t s, float t, float kk) : step(s < 1 ? 1 : s), k(kk), threshold(t) {}

bool Harris::detect(const uint8_t* pixels, uint64_t stride, uint64_t w, uint64_t h, FeaturePoints& out) {
    std::vector<float> values(w * h);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) values[y * w + x] = pixels[y * stride + x] * 0.003921569f;
    // The converted rows are packed without padding, so the width takes the place of the stride.
    return detect(values.data(), w, w, h, out);
}

bool Harris::detect(const float* pixels, uint64_t stride, uint64_t w, uint64_t h, FeaturePoints& out) {
    width = w;
    height = h;
    const uint64_t s = static_cast<uint64_t>(step);
    mapWidth = w / s;
    mapHeight = h / s;
    const uint64_t mw = mapWidth, mh = mapHeight;
    out.clear();
    out.values.clear();
    out.width = w;
    out.height = h;
    out.baseScale = step;
    // An image smaller than one step gives an empty result and still counts as success.
    if (mw == 0 || mh == 0) return true;
    const uint64_t n = mw * mh;
    std::vector<float> A(n), G1(n), G2(n), P11(n), P12(n), P22(n), R(n);
    // The map takes every step-th pixel, as the corner pipeline's first octave decimates the image by the same
    // step: corners stay in the coordinates of that octave, and the base scale maps them to image pixels once,
    // when they become keypoints.
    for (uint64_t y = 0; y < mh; ++y)
        for (uint64_t x = 0; x < mw; ++x) A[y * mw + x] = pixels[y * s * stride + x * s];
    const float derivative[3] = {-0.5f, 0.0f, 0.5f};
    const float box[3] = {0.33333334f, 0.33333334f, 0.33333334f};
    filterOddKernel(A.data(), mw, G1.data(), mw, mw, mh, 1, derivative, 3, box, 3, true);
    filterOddKernel(A.data(), mw, G2.data(), mw, mw, mh, 1, box, 3, derivative, 3, true);
    multiplyRows(G1.data(), mw, G1.data(), mw, P11.data(), mw, mw, mh);
    multiplyRows(G1.data(), mw, G2.data(), mw, P12.data(), mw, mw, mh);
    multiplyRows(G2.data(), mw, G2.data(), mw, P22.data(), mw, mw, mh);
    float taps[21];
    double sum = 0;
    for (int i = -10; i <= 10; ++i) {
        // The factor equals 1 / (2 * 2.4^2), a Gaussian with sigma 2.4, the same as the size given
        // to the points.
        taps[i + 10] = static_cast<float>(std::exp(-0.08680555210621282 * double(i * i)));
    }
    // The taps are symmetric, so the sum is the centre plus twice one side. Scaling by its inverse
    // leaves the level of a constant area unchanged.
    sum = taps[10];
    for (int i = 1; i <= 10; ++i) sum += 2.0 * double(taps[10 + i]);
    const float scale = static_cast<float>(1.0 / sum);
    for (float& t : taps) t *= scale;
    for (std::vector<float>* P : {&P11, &P12, &P22})
        filterOddKernel(P->data(), mw, P->data(), mw, mw, mh, 1, taps, 21, taps, 21, true);
    const float c = 1.12f;
    for (uint64_t i = 0; i < n; ++i) {
        // The response is quadratic in these entries, so it carries a factor of c^4, about 1.57.
        // The threshold and the reported V are on that scale.
        const float K = (P11[i] * c) * c, L = (P22[i] * c) * c, M = (P12[i] * c) * c;
        R[i] = K * L - M * M - k * (K + L) * (K + L);
    }
    auto at = [&](uint64_t x, uint64_t y) { return R[y * mw + x]; };
    // Blocks start at 1 and stop while x + 2 is still inside the map, so a candidate's eight
    // neighbours can all be read. A map 10 wide has blocks at 1, 3, 5 and 7; below 4 there are
    // none.
    for (uint64_t y = 1; y + 2 < mh; y += 2)
        for (uint64_t x = 1; x + 2 < mw; x += 2) {
            uint64_t u = x, v = y;
            float V = at(x, y);
            if (at(x + 1, y) > V) { u = x + 1; v = y; V = at(u, v); }
            if (at(x, y + 1) > V) { u = x; v = y + 1; V = at(u, v); }
            if (at(x + 1, y + 1) > V) { u = x + 1; v = y + 1; V = at(u, v); }
            if (!(V >= threshold)) continue;
            // The three cells of the row beyond the candidate, then of the column beyond it.
            const uint64_t rowBeyond = v == y ? y - 1 : y + 2;
            const uint64_t colBeyond = u == x ? x - 1 : x + 2;
            bool beaten = false;
            // The block already covers three neighbours, and these two strips cover the other
            // five. An equal neighbour does not beat the candidate.
            for (int64_t d = -1; d <= 1 && !beaten; ++d) beaten = at(uint64_t(int64_t(u) + d), rowBeyond) > V;
            for (int64_t d = -1; d <= 1 && !beaten; ++d) beaten = at(colBeyond, uint64_t(int64_t(v) + d)) > V;
            if (beaten) continue;
            const float dx = (at(u + 1, v) - at(u - 1, v)) * 0.5f;
            const float dy = (at(u, v + 1) - at(u, v - 1)) * 0.5f;
            const float Dxx = at(u + 1, v) + at(u - 1, v) - 2 * V;
            const float Dyy = at(u, v + 1) + at(u, v - 1) - 2 * V;
            const float Dxy = (at(u + 1, v + 1) - at(u - 1, v + 1) - at(u + 1, v - 1) + at(u - 1, v - 1)) * 0.25f;
            const float det = Dxx * Dyy - Dxy * Dxy;
            if (det == 0) continue;
            // This is the extremum of the fitted quadratic, minus the inverse Hessian times the
            // gradient. With Dxy = 0, neighbours 2 and 4 around V = 5 give dx = 1, Dxx = -4 and ox
            // = 0.25.
            const float ox = (dy * Dxy - Dyy * dx) / det;
            if (std::fabs(ox) > 1) continue;
            const float oy = (dx * Dxy - dy * Dxx) / det;
            if (std::fabs(oy) > 1) continue;
            // The half moves the origin to the cell's corner, so truncation finds the cell: u = 10
            // and ox = 0.25 give 10.75, read as cell 10.
            KeyPoint p{float(u) + ox + 0.5f, float(v) + oy + 0.5f, 0.0f, 2.4f, -1.0f, V, 0, 1, 0};
            out.push_back(p, nullptr);
        }
    return true;
}
