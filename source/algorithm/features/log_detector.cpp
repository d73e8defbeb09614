/*
 * Finds blob points by looking for samples of a scaled Laplacian that are larger or smaller than
 * all their neighbours in column, row and level. Both `detect` overloads end in the float one,
 * which builds the pyramid and then runs `searchOctave` on one octave after another, appending to
 * the same output. Inside an octave, threads take bands of rows, compute the responses they need
 * into their own buffer, pick candidates from 2 x 2 x 2 blocks and refine them to fractions of a
 * sample. Each band fills its own list, and the lists are joined only after the parallel region.
 */
#include "algorithm/features/log_detector.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "algorithm/features/feature_points.h"
#include "core/omp_toggle.h"

namespace {

// The responses of row y of level k for columns 1 .. w-2 into out (out[x]).
void responseRow(const GaussianPyramid::Octave& octave, int k, float sigma2, uint64_t y, float* out) {
    // Centre minus neighbours is the negated Laplacian, so a spot brighter than its surroundings
    // gives a positive response. The row needs a row above and below it, so y must lie in 1 ..
    // h-2. Multiplying by the squared sigma makes responses of different levels comparable.
    const uint64_t w = octave.width;
    const float* I = octave.level(static_cast<uint64_t>(k)) + y * w;
    const float* up = I - w;
    const float* down = I + w;
    const uint64_t end = w - 1;
#pragma omp simd
    for (uint64_t x = 1; x < end; ++x) out[x] = sigma2 * (4.0f * I[x] - I[x - 1] - I[x + 1] - up[x] - down[x]);
}

}  // namespace

// The thresholds are only stored here; they take effect in `searchOctave`, in units of the image
// values.
LoG::LoG(int32_t mode, int32_t octaves, int32_t scales, int32_t edge, float baseSigma, float contrast, float border)
    : scalesPerOctave(scales),
      octaveCount(octaves),
      sigma0(baseSigma),
      contrastThreshold(contrast),
      edgeThreshold(edge),
      firstOctaveMode(mode),
      borderFactor(border) {
    // Two levels more than the scales searched: extrema are accepted on levels 1 .. S, and the
    // tests read one level below and one above. With 3 scales that is levels 0 to 4.
    pyramid_.init(mode, static_cast<uint64_t>(octaves), static_cast<uint64_t>(scales + 2), static_cast<uint64_t>(scales),
                  baseSigma);
}

LoG::~LoG() {
    for (GaussianPyramid::Octave& o : pyramid_.octaves) o.release();
}

// Copies the first channel alone into a float image, without rescaling, and hands over to the
// float overload. The contrast threshold therefore applies to values from 0 to 255 here.
void LoG::detect(const typed_image<uint8_t>& image, FeaturePoints& out) {
    typed_image<float> values(image.width, image.height, 1);
    const int64_t h = static_cast<int64_t>(image.height);
#pragma omp parallel for schedule(static) num_threads(OMPToggle::use_omp_ ? omp_get_max_threads() : 1)
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = image.row(static_cast<uint64_t>(y));
        float* d = values.row(static_cast<uint64_t>(y));
        for (uint64_t x = 0; x < image.width; ++x) d[x] = s[x * image.channels];
    }
    detect(values, out);
}

void LoG::detect(const typed_image<float>& image, FeaturePoints& out) {
    // The check and the pyramid build both come before `out` is touched, so an exception from
    // either leaves the caller's points as they were.
    if (image.width * image.height * image.channels * image.elem_size == 0) throw std::runtime_error("Empty image");
    pyramid_.build(image);
    out.clear();
    out.values.clear();
    out.width = image.width;
    out.height = image.height;
    out.baseScale = firstOctaveMode;
    for (int32_t o = 0; o < octaveCount && o < static_cast<int32_t>(pyramid_.octaves.size()); ++o) searchOctave(o, out);
}

// Appends the points of one octave, in that octave's own pixel coordinates; `octave` and `intvl`
// tell later stages which level they belong to.
void LoG::searchOctave(int32_t o, FeaturePoints& out) {
    const GaussianPyramid::Octave& octave = pyramid_.octaves[static_cast<size_t>(o)];
    const int64_t w = static_cast<int64_t>(octave.width), h = static_cast<int64_t>(octave.height);
    const int S = scalesPerOctave;
    // Candidates stay two samples away from each side, so a side of 5 is the smallest that has
    // one, at index 2.
    if (w <= 4 || h <= 4 || octave.levelCount < static_cast<uint64_t>(S + 2)) return;

    std::vector<float> sigma2(octave.levelCount);
    for (uint64_t k = 0; k < octave.levelCount; ++k) sigma2[k] = pyramid_.sigmas[k] * pyramid_.sigmas[k];

    // Samples are admitted at half the final contrast because the refined peak can be stronger
    // than the sample nearest to it. With a threshold of 6 and 3 scales, samples need 1 and
    // refined points need 2.
    const float t = 0.5f * contrastThreshold / static_cast<float>(S);
    const float contrast = contrastThreshold / static_cast<float>(S);
    const double r = edgeThreshold;
    // Limit for trace squared over determinant of the spatial second derivatives; it grows with
    // the ratio of the two curvatures. An edge threshold of 10 gives 121 / 10 = 12.1.
    const double edgeLimit = (1.0 + r) * (1.0 + r) / r;
    // Rounded up, so an odd S gets a last pair whose upper level is S + 1; candidates on that
    // level are dropped further down.
    const int pairs = (S + 1) / 2;
    int64_t rowPairs = 0;
    for (int64_t y = 2; y + 2 < h; y += 2) ++rowPairs;
    // Work items are bands of row pairs of one level pair; a band computes the responses of its rows once,
    // with one row and one level more on each side for the neighbour tests and the refinement.
    const int64_t bandPairs = 8;
    // Rounded up so the last band may be short. A height of 21 has pairs at rows 2, 4 .. 18, which
    // is 9 pairs and so 2 bands, the second with one pair.
    const int64_t bands = (rowPairs + bandPairs - 1) / bandPairs;
    const int64_t items = int64_t(pairs) * bands;
    const int maxLevel = S + 1;

    // One point list per work item, joined in item order afterwards: the result does not depend on how the
    // items were shared among the threads.
    std::vector<std::vector<KeyPoint>> found(static_cast<size_t>(items));
    std::atomic<bool> failed{false};

    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
#pragma omp parallel num_threads(threads)
    {
        // Responses of levels k-1 .. k+2 for rows y0-1 .. y0+2*bandPairs (row index relative to y0-1).
        const int64_t bandRows = 2 * bandPairs + 2;
        // One buffer per thread, reused for each item it takes. It has room for four levels of a
        // full band: 2 * 8 rows plus one on either side.
        std::vector<float> buffer(static_cast<size_t>(4 * bandRows * w), 0.0f);
        std::vector<float> blockMax(static_cast<size_t>(w)), blockMin(static_cast<size_t>(w));
#pragma omp for schedule(dynamic, 1)
        for (int64_t item = 0; item < items; ++item) {
            // An OpenMP loop cannot be left early, so after a failure the remaining items are
            // passed over instead.
            if (failed) continue;
            // Items run through all bands of one level pair before the next pair. With 5 bands,
            // item 7 is levels 3 and 4, band 2.
            const int k = 1 + 2 * static_cast<int>(item / bands);
            const int64_t band = item % bands;
            const int64_t firstPair = band * bandPairs;
            const int64_t pairCount = std::min(bandPairs, rowPairs - firstPair);
            const int64_t y0 = 2 + 2 * firstPair;
            const int64_t rowsUsed = 2 * pairCount + 2;
            std::vector<KeyPoint>& list = found[static_cast<size_t>(item)];
            // For the last level pair k + 2 can exceed the top level S + 1, so it is capped;
            // candidates on level S + 1 are rejected, so the level beyond is not read.
            const int lo = k - 1, hi = std::min(k + 2, maxLevel);
            // Rows are addressed by their octave row number, and the buffer starts at row y0 - 1
            // of level `lo`. For y0 = 18, row 17 of level lo + 1 is buffer row 18.
            auto row = [&](int level, int64_t y) -> const float* {
                return buffer.data() + (static_cast<int64_t>(level - lo) * bandRows + (y - (y0 - 1))) * w;
            };
            auto L = [&](int level, int64_t x, int64_t y) { return row(level, y)[x]; };
            try {
                // The last image row has no response (no row below it); only candidates above it read it.
                for (int level = lo; level <= hi; ++level)
                    for (int64_t i = 0; i < rowsUsed && y0 - 1 + i < h - 1; ++i)
                        responseRow(octave, level, sigma2[static_cast<size_t>(level)], static_cast<uint64_t>(y0 - 1 + i),
                                    const_cast<float*>(row(level, y0 - 1 + i)));

                // Fits a quadratic through the samples around the candidate and moves to its
                // extremum. First and second derivatives are central differences, so every index
                // reaches one sample each way in x, y and level.
                auto refine = [&](int64_t x, int64_t y, int kk) {
                    const float c = L(kk, x, y);
                    const float xp = L(kk, x + 1, y), xm = L(kk, x - 1, y);
                    const float yp = L(kk, x, y + 1), ym = L(kk, x, y - 1);
                    const float sp = L(kk + 1, x, y), sm = L(kk - 1, x, y);
                    const float dx = (xp - xm) / 2, dy = (yp - ym) / 2, ds = (sp - sm) / 2;
                    const float Dxx = xp + xm - 2 * c, Dyy = yp + ym - 2 * c, Dss = sp + sm - 2 * c;
                    const float Dxy = (L(kk, x + 1, y + 1) + L(kk, x - 1, y - 1) - L(kk, x - 1, y + 1) - L(kk, x + 1, y - 1)) / 4;
                    const float Dxs = (L(kk + 1, x + 1, y) - L(kk + 1, x - 1, y) - L(kk - 1, x + 1, y) + L(kk - 1, x - 1, y)) / 4;
                    const float Dys = (L(kk + 1, x, y + 1) - L(kk + 1, x, y - 1) - L(kk - 1, x, y + 1) + L(kk - 1, x, y - 1)) / 4;
                    // Cofactors of the symmetric 3 x 3 matrix of second derivatives. The offset is
                    // minus the inverse matrix times the gradient, which is why a zero determinant
                    // ends the refinement.
                    const float c00 = Dyy * Dss - Dys * Dys, c01 = Dxs * Dys - Dxy * Dss, c02 = Dxy * Dys - Dxs * Dyy;
                    const float c11 = Dxx * Dss - Dxs * Dxs, c12 = Dxy * Dxs - Dxx * Dys, c22 = Dxx * Dyy - Dxy * Dxy;
                    const float det = Dxx * c00 + Dxy * c01 + Dxs * c02;
                    if (det == 0) return;
                    const float ox = -(c00 * dx + c01 * dy + c02 * ds) / det;
                    // An extremum more than one sample away lies outside the neighbourhood the fit
                    // was made from; the point is dropped, not moved and fitted again.
                    if (std::fabs(ox) > 1) return;
                    const float oy = -(c01 * dx + c11 * dy + c12 * ds) / det;
                    if (std::fabs(oy) > 1) return;
                    const float os = -(c02 * dx + c12 * dy + c22 * ds) / det;
                    if (std::fabs(os) > 1) return;
                    // Value of the quadratic at the offset: the centre plus half the gradient
                    // times the offset.
                    const float V = c + 0.5f * (dx * ox + dy * oy + ds * os);
                    if (contrast > std::fabs(V)) return;
                    const float hdet = Dxx * Dyy - Dxy * Dxy;
                    // A determinant of zero or less means the spatial curvatures differ in sign or
                    // one vanishes, so it is no blob. The test also keeps the division below
                    // valid.
                    if (hdet <= 0) return;
                    const float trace = Dxx + Dyy;
                    if (trace * trace / hdet >= edgeLimit) return;
                    KeyPoint p;
                    // Sample x has its centre at x + 0.5, the pixel convention of the keypoint
                    // structures.
                    p.x = static_cast<float>(x) + ox + 0.5f;
                    p.y = static_cast<float>(y) + oy + 0.5f;
                    p.z = 0;
                    // Size in octave pixels, doubling every S levels: with S = 3, level 3 and no
                    // offset give twice `sigma0`.
                    p.size = static_cast<float>(sigma0 * std::pow(2.0, (double(kk) + double(os)) / S));
                    p.angle = -1;
                    // Multiplying by S undoes the division in `contrast`, so responses compare
                    // directly with `contrastThreshold`.
                    p.response = std::fabs(V) * static_cast<float>(S);
                    p.octave = o;
                    p.intvl = kk;
                    // Class 1 is brighter than its surroundings, class 0 darker.
                    p.class_id = V > 0 ? 1 : 0;
                    const float b = p.size * borderFactor;
                    if (p.x < b || p.y < b || p.x > static_cast<float>(w) - b || p.y > static_cast<float>(h) - b) return;
                    list.push_back(p);
                };
                // True when v beats (strictly, in the given sense) every sample of the 3 x 3 x 3 cube around
                // (cx, cy, ck) that lies outside the block [x, x+1] x [y, y+1] x [k, k+1].
                auto beatsOutside = [&](float v, int64_t cx, int64_t cy, int ck, int64_t x, int64_t y, bool maximum) {
                    for (int dk = -1; dk <= 1; ++dk) {
                        const int kk = ck + dk;
                        const bool levelIn = kk == k || kk == k + 1;
                        for (int64_t yy = cy - 1; yy <= cy + 1; ++yy) {
                            const bool rowIn = yy == y || yy == y + 1;
                            const float* rr = row(kk, yy);
                            for (int64_t xx = cx - 1; xx <= cx + 1; ++xx) {
                                if (levelIn && rowIn && (xx == x || xx == x + 1)) continue;
                                const float u = rr[xx];
                                // Written as a negated comparison so that equal neighbours and
                                // NaNs both reject the candidate.
                                if (maximum ? !(v > u) : !(v < u)) return false;
                            }
                        }
                    }
                    return true;
                };

                for (int64_t pr = 0; pr < pairCount; ++pr) {
                    const int64_t y = y0 + 2 * pr;
                    const float* r0 = row(k, y);
                    const float* r1 = row(k, y + 1);
                    const float* r2 = row(k + 1, y);
                    const float* r3 = row(k + 1, y + 1);
                    float* bmax = blockMax.data();
                    float* bmin = blockMin.data();
                    // Block extremes of every column pair at once; only blocks that reach the pre-threshold are
                    // looked at sample by sample (NaNs never reach it).
                    const int64_t end = w - 2;
#pragma omp simd
                    for (int64_t x = 2; x < end; ++x) {
                        const float a = std::max(std::max(r0[x], r0[x + 1]), std::max(r1[x], r1[x + 1]));
                        const float b = std::max(std::max(r2[x], r2[x + 1]), std::max(r3[x], r3[x + 1]));
                        const float c = std::min(std::min(r0[x], r0[x + 1]), std::min(r1[x], r1[x + 1]));
                        const float d = std::min(std::min(r2[x], r2[x + 1]), std::min(r3[x], r3[x + 1]));
                        bmax[x] = std::max(a, b);
                        bmin[x] = std::min(c, d);
                    }
                    for (int64_t x = 2; x + 2 < w; x += 2) {
                        if (!(bmax[x] >= t) && !(bmin[x] <= -t)) continue;
                        const float v[8] = {r0[x], r0[x + 1], r1[x], r1[x + 1], r2[x], r2[x + 1], r3[x], r3[x + 1]};
                        int imax = 0, imin = 0;
                        // Strict comparisons keep the first of equal samples, so a tie inside the
                        // block yields one candidate, not several.
                        for (int i = 1; i < 8; ++i) {
                            if (v[i] > v[imax]) imax = i;
                            if (v[i] < v[imin]) imin = i;
                        }
                        // Pass 0 tries the block's maximum and pass 1 its minimum; one block can
                        // deliver both.
                        for (int pass = 0; pass < 2; ++pass) {
                            const bool maximum = pass == 0;
                            const int i = maximum ? imax : imin;
                            const float value = v[i];
                            if (maximum ? !(value >= t) : !(value <= -t)) continue;
                            // The bits of i follow the order of `v`: bit 2 is the level, bit 1 the
                            // row, bit 0 the column. Index 6 is level k + 1, row y + 1, column x.
                            const int ck = k + (i >> 2);
                            const int64_t cx = x + (i & 1), cy = y + ((i >> 1) & 1);
                            // The second half of a block may lie on level S + 1 or in the second
                            // last column or row, where the neighbour cube is not fully computed.
                            if (ck > S || cx >= w - 2 || cy >= h - 2) continue;
                            if (!beatsOutside(value, cx, cy, ck, x, y, maximum)) continue;
                            refine(cx, cy, ck);
                        }
                    }
                }
            } catch (const std::exception&) {
                // An exception must not leave an OpenMP region, so it becomes a flag here and is
                // thrown again as `std::bad_alloc` after the region.
                failed = true;
            }
        }
    }
    if (failed) throw std::bad_alloc();
    uint64_t total = 0;
    for (const auto& list : found) total += list.size();
    out.reserve(out.size() + total);
    for (const auto& list : found)
        for (const KeyPoint& p : list) out.push_back(p, nullptr);
}
