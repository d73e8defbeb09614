/*
 * Builds one gradient orientation histogram per feature point from the pyramid level that the
 * point lies on. describe sizes and zeroes the output, then calls computeOne in parallel for the
 * points whose octave and level exist, and computeOne runs the plain or the AVX2 build of one
 * inlined routine. That routine samples a turned lattice of 4G x 4G positions, weights the
 * gradients with the table made in the constructor, and spreads them over the cells. Threads share
 * the weights read-only and write only their own point's row and record; the sample buffers are
 * thread-local.
 */
#include "algorithm/features/gradient_grid_descriptor.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algorithm/features/fast_math.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/gaussian_pyramid.h"
#include "core/omp_toggle.h"

// The table holds exp(-(a^2 + b^2) / (G^2 / 2)) with a and b in cell widths, four samples to a
// cell. For G = 4 the offsets run from -1.875 to 1.875, so a corner sample weighs exp(-7.03 / 8),
// about 0.42. describeOne reads the table by the same row-by-row sample index.
GradientGrid::GradientGrid(int32_t G, int32_t B) : gridSize(G), bins(B), dim(G * G * B) {
    const int32_t side = 4 * G;
    weights.resize(static_cast<size_t>(side) * side);
    const float denominator = float(G * G) * 0.5f;
    for (int32_t i = -2 * G; i < 2 * G; ++i)
        for (int32_t j = -2 * G; j < 2 * G; ++j) {
            const float a = (float(i) + 0.5f) * 0.25f, b = (float(j) + 0.5f) * 0.25f;
            const float e = -(a * a + b * b) / denominator;
            weights[static_cast<size_t>((i + 2 * G) * side + (j + 2 * G))] = static_cast<float>(std::exp(double(e)));
        }
}

namespace {

// Forced inline so that the body is compiled again inside each wrapper with that wrapper's
// instruction set.
[[gnu::always_inline]] inline void describeOne(const float* image, int64_t w, int64_t h, float x, float y, float size,
                                               float angle, float* out, int32_t G, int32_t B, int32_t dim,
                                               const std::vector<float>& weights) {
    std::fill(out, out + dim, 0.0f);
    const float c = std::cos(angle), n = std::sin(angle);
    // L is the width of a cell in pixels. The lattice coordinates u and v count cells, so
    // neighbouring samples lie 0.25 * L apart.
    const float L = 3.0f * size;
    // Adding h0 puts the cell centres on the whole numbers 1 .. G. For G = 4 it is 2.5, and the
    // first cell, centred at v = -1.5, lands on 1.
    const float h0 = float(G + 1) * 0.5f;
    const float beta = float(B) / 6.2831855f;
    const int32_t side = 4 * G;
    const int32_t samples = side * side;
    // The samples' pixels, their gradients and then magnitude and angle, each a loop of its own so that the
    // arithmetic vectorises (the gathers in between do not); then the spreading into the cells in sample order.
    thread_local std::vector<float> buffers;
    // The buffers keep their size and old contents between calls on a thread. That does no harm
    // because the loops below write every element before reading it.
    buffers.resize(4 * static_cast<size_t>(samples));
    float* mag = buffers.data();
    float* ori = mag + samples;
    float* gxs = ori + samples;
    float* gys = gxs + samples;
    thread_local std::vector<int32_t> pixel;
    pixel.resize(static_cast<size_t>(samples));
    int32_t* at = pixel.data();
    const float* weight = weights.data();
    const int32_t xmax = static_cast<int32_t>(w) - 2, ymax = static_cast<int32_t>(h) - 2;
    for (int32_t i = 0; i < side; ++i) {
        const float v = (float(i - 2 * G) + 0.5f) * 0.25f;
        int32_t* row = at + i * side;
        // The pixel rows are kept in the gys storage until the gradient loop replaces them, which
        // saves a fifth float-sized array.
        int32_t* rowY = reinterpret_cast<int32_t*>(gys) + i * side;
#pragma omp simd
        for (int32_t j = 0; j < side; ++j) {
            const float u = (float(j - 2 * G) + 0.5f) * 0.25f;
            // The lattice is turned by the angle with y pointing up, matching the gradient's sign
            // below: at a quarter turn, u = 1 and v = 0 step L pixels towards smaller y.
            int32_t px = static_cast<int32_t>(x + L * (c * u + n * v));
            int32_t py = static_cast<int32_t>(y + L * (c * v - n * u));
            // Clamping to 1 .. w - 2 keeps the left and right neighbours inside the image, so
            // samples beyond the border repeat edge gradients. The range is empty for w < 3, hence
            // the size test in describe.
            row[j] = px < 1 ? 1 : (px > xmax ? xmax : px);
            rowY[j] = py < 1 ? 1 : (py > ymax ? ymax : py);
        }
    }
    // Each step must read its row from gys[k] before it stores the gradient there, so the address
    // is formed first.
    for (int32_t k = 0; k < samples; ++k) {
        const float* p = image + int64_t(reinterpret_cast<const int32_t*>(gys)[k]) * w + at[k];
        gxs[k] = p[1] - p[-1];
        gys[k] = p[-w] - p[w];
    }
#pragma omp simd
    for (int32_t k = 0; k < samples; ++k) {
        const float gx = gxs[k], gy = gys[k];
        mag[k] = std::sqrt(gx * gx + gy * gy) * weight[k];
        // Orientation is taken relative to the point's angle. A single wrap is enough as long as
        // the two angles differ by less than a full turn.
        const float omega = feature_math::atan2f(gy, gx) - angle;
        ori[k] = omega < 0 ? omega + 6.2831855f : omega;
    }
    for (int32_t i = 0; i < side; ++i) {
        const float v = (float(i - 2 * G) + 0.5f) * 0.25f;
        const float rv = v + h0;
        const int32_t Q = static_cast<int32_t>(rv);
        // v + h0 runs from 0.625 to G + 0.375, so Q stays within 0 .. G. The values 0 and G mark
        // samples lying outside the outermost cell centres.
        if (Q < 0 || Q > G) continue;
        const float X = rv - float(Q);
        for (int32_t j = 0; j < side; ++j) {
            const float u = (float(j - 2 * G) + 0.5f) * 0.25f;
            const float ru = u + h0;
            const int32_t U = static_cast<int32_t>(ru);
            if (U < 0 || U > G) continue;
            const int32_t k = i * side + j;
            const float bp = ori[k] * beta;
            int32_t b0 = static_cast<int32_t>(bp);
            const float f = bp - float(b0);
            // An angle just below a full turn can round to bp = B, which is bin 0 again. The upper
            // neighbour b1 wraps in the same way, so with 8 bins the last one shares with the
            // first.
            if (b0 >= B) b0 -= B;
            int32_t b1 = b0 + 1;
            if (b1 >= B) b1 = 0;
            const float a = mag[k];
            const float a0 = (1.0f - f) * a, a1 = f * a;
            const float P = ru - float(U);
            auto add = [&](int32_t row, int32_t col, float share) {
                float* cell = out + (row * G + col) * B;
                cell[b0] += share * a0;
                cell[b1] += share * a1;
            };
            // Q - 1 and Q are the two nearest cell rows, U - 1 and U the two nearest columns.
            // Shares that fall outside the grid are dropped: at Q = 0 and X = 0.625, row 0
            // receives 0.625 and the other 0.375 is lost.
            if (Q >= 1 && U >= 1) add(Q - 1, U - 1, (1 - X) * (1 - P));
            if (Q >= 1 && U < G) add(Q - 1, U, (1 - X) * P);
            if (Q < G && U >= 1) add(Q, U - 1, X * (1 - P));
            if (Q < G && U < G) add(Q, U, X * P);
        }
    }
    auto normalise = [&]() {
        float sum = 0;
        for (int32_t k = 0; k < dim; ++k) sum += out[k] * out[k];
        const double norm = std::sqrt(double(sum));
        // A flat neighbourhood has no direction to describe: its row stays all zero.
        if (!(norm > 0)) return false;
        for (int32_t k = 0; k < dim; ++k) out[k] = static_cast<float>(out[k] / norm);
        return true;
    };
    if (!normalise()) return;
    // The entries are sums of non-negative shares, so only an upper limit is needed. The second
    // pass restores unit length and may lift entries above 0.2 again: a row with a single filled
    // bin goes 1, 0.2, 1.
    for (int32_t k = 0; k < dim; ++k) out[k] = std::min(out[k], 0.2f);
    normalise();
}

void describeBaseline(const float* image, int64_t w, int64_t h, float x, float y, float size, float angle, float* out,
                      int32_t G, int32_t B, int32_t dim, const std::vector<float>& weights) {
    describeOne(image, w, h, x, y, size, angle, out, G, B, dim, weights);
}

// Call this only on a processor with AVX2, since the whole inlined body may use those
// instructions.
__attribute__((target("avx2"))) void describeAvx2(const float* image, int64_t w, int64_t h, float x, float y,
                                                  float size, float angle, float* out, int32_t G, int32_t B,
                                                  int32_t dim, const std::vector<float>& weights) {
    describeOne(image, w, h, x, y, size, angle, out, G, B, dim, weights);
}

}  // namespace

void GradientGrid::computeOne(const float* image, int64_t w, int64_t h, float x, float y, float size, float angle,
                              float* out, SampleForm form) const {
    if (form == SampleForm::Avx2)
        describeAvx2(image, w, h, x, y, size, angle, out, gridSize, bins, dim, weights);
    else
        describeBaseline(image, w, h, x, y, size, angle, out, gridSize, bins, dim, weights);
}

// `out` must be a different object from `points`, because it is emptied before the points are
// read.
void GradientGrid::describe(const GaussianPyramid& pyramid, const FeaturePoints& points, FeaturePoints& out) {
    out.clear();
    out.values.clear();
    out.copyHeader(points);
    const uint64_t n = points.size();
    out.resize(n, static_cast<uint64_t>(dim));
    if (n != 0) {
        // Points that are skipped later keep an all-zero record and row, so the row numbers still
        // match those of the input.
        std::memset(out.points(), 0, n * sizeof(KeyPoint));
        std::memset(out.descriptors(), 0, n * static_cast<uint64_t>(dim) * sizeof(float));
    }
    KeyPoint* records = out.points();
    const SampleForm form = sampleForm();
    forEachPointOnPyramid(pyramid, points, OMPToggle::use_omp_ ? omp_get_max_threads() : 1,
                          [&](uint64_t k, const KeyPoint& p, const GaussianPyramid::Octave& octave) {
                              // A level under 3 pixels in either direction has no inner pixel to
                              // take a central difference at.
                              if (octave.width < 3 || octave.height < 3) return;
                              computeOne(octave.level(static_cast<uint64_t>(p.intvl)), static_cast<int64_t>(octave.width),
                                         static_cast<int64_t>(octave.height), p.x, p.y, p.size, p.angle,
                                         out.descriptor(k), form);
                              records[k] = p;
                          });
}
