/*
 * Turns each detected point into a bit string by comparing sums over the cells of three grids laid
 * around it. The constructor prepares the sample offsets of the chosen cells once; `describe` then
 * walks the points on their pyramid levels and calls `computeOne` for each. That rotates and
 * scales the offsets to the point, adds up the level value and two derivatives per cell, and
 * stores one bit per pair of cells. `describe` also converts positions and sizes to image pixels
 * and finally groups the set by class.
 */
#include "algorithm/features/mldb_descriptor.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/gaussian_pyramid.h"
#include "algorithm/features/keypoints.h"
#include "core/omp_toggle.h"

// An empty layout selects the built-in cells. Otherwise the text holds, for each of the three
// grids, its size, the number of cells, and then the cell numbers.
MLDB::MLDB(const std::string& layout) {
    if (layout.empty()) {
        gridCells[0] = {0, 2, 4, 6, 8};
        gridCells[1] = {1, 3, 5, 9, 12, 15, 19, 21, 23};
        gridCells[2] = {0, 2, 4, 6, 7, 8, 10, 11, 13, 14, 16, 17, 18, 20, 22, 24};
    } else {
        std::istringstream in(layout);
        for (int g = 0; g < 3; ++g) {
            int32_t count = 0;
            in >> gridSizes[g] >> count;
            gridCells[g].clear();
            for (int32_t i = 0; i < count && in; ++i) {
                int32_t c = 0;
                in >> c;
                gridCells[g].push_back(c);
            }
        }
    }
    for (int g = 0; g < 3; ++g) {
        // A grid size of zero or less counts as 1, which keeps the divisions below defined.
        const int32_t G = gridSizes[g] > 0 ? gridSizes[g] : 1;
        // Cell side in samples, rounded up so that the cells cover the whole pattern. A radius of
        // 10 and a grid of 3 give 22 / 3 = 7.
        const int32_t v = (G + 2 * patternRadius - 1) / G;
        // Samples of cell a are those from `cellStart_[a]` up to `cellStart_[a + 1]`; the leading
        // 0 makes this hold for the first cell too.
        cellStart_[g].push_back(0);
        for (int32_t a : gridCells[g]) {
            // Cell numbers run row by row. With side 7, grid 3 and radius 10, cell 5 is column 2,
            // row 1 and starts at q = 4, r = -3.
            const int32_t q0 = v * (a % G) - patternRadius, r0 = v * (a / G) - patternRadius;
            for (int32_t r = r0; r < r0 + v; ++r)
                for (int32_t q = q0; q < q0 + v; ++q) {
                    q_[g].push_back(static_cast<float>(q));
                    r_[g].push_back(static_cast<float>(r));
                }
            cellStart_[g].push_back(static_cast<uint32_t>(q_[g].size()));
        }
        const uint64_t n = gridCells[g].size();
        // Every unordered pair of cells gives one bit per channel: 5, 9 and 16 cells make 10 + 36
        // + 120 = 166.
        bits_ += uint64_t(channels) * n * (n - (n > 0 ? 1 : 0)) / 2;
    }
}

namespace {

// Sample offsets of one grid, then the sums cell by cell in sample order; Offset is the index type of the
// level (32 bits for every level a tile plan allows, 64 bits beyond).
template <class Offset>
[[gnu::always_inline]] inline void gridSums(const float* image, int64_t w, int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax, int32_t d,
              float x, float y, float F, float c, float n, const float* qs, const float* rs, const uint32_t* cellStart,
              size_t cellCount, float sums[3][32]) {
    // Kept per thread so that the memory is reused from point to point.
    thread_local std::vector<Offset> offsets;
    const size_t samples = cellStart[cellCount];
    offsets.resize(samples);
    Offset* at = offsets.data();
    const Offset width = static_cast<Offset>(w);
#pragma omp simd
    for (size_t k = 0; k < samples; ++k) {
        const float q = qs[k], r = rs[k];
        // Rotates the offset, scales it and adds the point's position. With pixel centres at .5,
        // cutting off the fraction gives the pixel that contains the position.
        int32_t px = static_cast<int32_t>((q * c - r * n) * F + x);
        int32_t py = static_cast<int32_t>((q * n + r * c) * F + y);
        // Clamping leaves d pixels on each side, so the derivative reads below stay inside the
        // level. For a width of 100 and d = 3, px lies in 3 .. 96 and px + d reaches at most 99.
        px = px < xmin ? xmin : (px > xmax ? xmax : px);
        py = py < ymin ? ymin : (py > ymax ? ymax : py);
        at[k] = static_cast<Offset>(py) * width + static_cast<Offset>(px);
    }
    const Offset dw = static_cast<Offset>(d) * width;
    for (size_t a = 0; a < cellCount; ++a) {
        float s0 = 0, s1 = 0, s2 = 0;
        for (uint32_t k = cellStart[a]; k < cellStart[a + 1]; ++k) {
            const float* p = image + at[k];
            const float dx = p[d] - p[-d];
            const float dy = p[dw] - p[-dw];
            s0 += p[0];
            // Image differences turned into the pattern's own axes, along q here and along r in
            // the next line, so that they rotate with the point.
            s1 += c * dx + n * dy;
            s2 += c * dy - n * dx;
        }
        sums[0][a] = s0;
        sums[1][a] = s1;
        sums[2][a] = s2;
    }
}

// The two forms of the grid loops; the AVX2 one vectorises the position loop eight lanes wide and gathers.
template <class Offset>
void gridSumsBaseline(const float* image, int64_t w, int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax,
                      int32_t d, float x, float y, float F, float c, float n, const float* qs, const float* rs,
                      const uint32_t* cellStart, size_t cellCount, float sums[3][32]) {
    gridSums<Offset>(image, w, xmin, xmax, ymin, ymax, d, x, y, F, c, n, qs, rs, cellStart, cellCount, sums);
}

// Needs a processor with AVX2, so it may run only when the caller passed that form. The shared
// body is forced inline to be compiled for this target.
template <class Offset>
__attribute__((target("avx2"))) void gridSumsAvx2(const float* image, int64_t w, int32_t xmin, int32_t xmax,
                                                  int32_t ymin, int32_t ymax, int32_t d, float x, float y, float F,
                                                  float c, float n, const float* qs, const float* rs,
                                                  const uint32_t* cellStart, size_t cellCount, float sums[3][32]) {
    gridSums<Offset>(image, w, xmin, xmax, ymin, ymax, d, x, y, F, c, n, qs, rs, cellStart, cellCount, sums);
}

}  // namespace

// Position and size are in pixels of the given level. `out` must hold `kBytes` zeroed bytes,
// because bits are only ever set, and the level must be at least 2 * d + 1 pixels in both
// directions.
void MLDB::computeOne(const float* image, int64_t w, int64_t h, float x, float y, float size, float angle,
                      uint8_t* out, SampleForm form) const {
    const float phi = -angle;
    const float F = sampleStep * size;
    const int32_t d = static_cast<int32_t>(size + 0.5f);
    const float c = std::cos(phi), n = std::sin(phi);
    const int32_t xmin = d, xmax = static_cast<int32_t>(w) - d - 1, ymin = d, ymax = static_cast<int32_t>(h) - d - 1;
    // Below 2^31 pixels each offset fits in 32 bits, which allows twice as many per vector.
    const bool narrow = w * h < (int64_t(1) << 31);
    uint64_t bit = 0;
    float sums[3][32];
    for (int g = 0; g < 3; ++g) {
        // `sums` has room for 32 cells per channel; cells after that are left out.
        const size_t cellCount = std::min<size_t>(cellStart_[g].size() - 1, 32);
        const auto run = form == SampleForm::Avx2 ? (narrow ? gridSumsAvx2<int32_t> : gridSumsAvx2<int64_t>)
                                                  : (narrow ? gridSumsBaseline<int32_t> : gridSumsBaseline<int64_t>);
        run(image, w, xmin, xmax, ymin, ymax, d, x, y, F, c, n, q_[g].data(), r_[g].data(), cellStart_[g].data(),
            cellCount, sums);
        // The comparisons set bits without branching: their outcomes follow the image, not a pattern.
        for (int ch = 0; ch < channels && ch < 3; ++ch)
            for (size_t p = 0; p < cellCount; ++p)
                for (size_t q = p + 1; q < cellCount; ++q) {
                    if (bit >= kBytes * 8) return;
                    // The bit is set when the later cell has the smaller sum. All cells of a grid
                    // have the same number of samples, so sums compare like means. Bit 11 goes to
                    // byte 1, mask 8.
                    out[bit >> 3] |= static_cast<uint8_t>(static_cast<unsigned>(sums[ch][q] < sums[ch][p]) << (bit & 7));
                    ++bit;
                }
    }
}

// Replaces the contents of `out`. Points are handled in parallel without locking, since point k
// writes only its own record, descriptor bytes and class id.
void MLDB::describe(const GaussianPyramid& pyramid, const FeaturePoints& points, Keypoints& out) {
    out.clear();
    const uint64_t n = points.size();
    out.dimension = kBytes;
    out.width = points.width;
    out.height = points.height;
    out.points.assign(n, KeypointRecord());
    // The zeros matter: `computeOne` only adds set bits.
    out.descriptors.assign(n * kBytes, 0);
    std::vector<int32_t> ids(n, 0);
    // Image pixels per pixel of octave 0; mode 0 stands for one half.
    const float m = pyramid.firstOctaveMode != 0 ? static_cast<float>(pyramid.firstOctaveMode) : 0.5f;
    const SampleForm form = sampleForm();
    forEachPointOnPyramid(pyramid, points, OMPToggle::use_omp_ ? omp_get_max_threads() : 1,
                          [&](uint64_t k, const KeyPoint& p, const GaussianPyramid::Octave& octave) {
                              const int64_t w = static_cast<int64_t>(octave.width), h = static_cast<int64_t>(octave.height);
                              // Must round the size as `computeOne` does, because the test below
                              // guarantees its clamping range is not empty. With d = 3 a width of
                              // 7 leaves just column 3.
                              const int64_t d = static_cast<int64_t>(p.size + 0.5f);
                              // A margin wider than the level leaves no valid sample position; such a point keeps
                              // zero bytes.
                              if (2 * d + 1 <= w && 2 * d + 1 <= h)
                                  computeOne(octave.level(static_cast<uint64_t>(p.intvl)), w, h, p.x, p.y, p.size,
                                             p.angle, out.descriptors.data() + k * kBytes, form);
                              // Each octave doubles the pixel size: octave 2 gives 4 for mode 1
                              // and 2 for mode 0.
                              const float g = std::ldexp(1.0f, p.octave) * m;
                              KeypointRecord& r = out.points[k];
                              // Scales about the centre of the first pixel, so 0.5 stays 0.5; with
                              // g = 2, 10.5 becomes 20.5.
                              r.x = (p.x - 0.5f) * g + 0.5f;
                              r.y = (p.y - 0.5f) * g + 0.5f;
                              r.size = p.size * g;
                              r.response = p.response;
                              ids[k] = p.class_id;
                          });
    // Has to wait until all points are written, as it reorders them, and `ids` is indexed by the
    // original order.
    out.groupByClass(ids);
    out.distanceType = Keypoints::kHamming;
}
