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

// The octave's level images with their blurs: L_k(x, y) = s_k^2 (4 I - the four neighbours).
struct Levels {
    const GaussianPyramid::Octave& octave;
    const float* sigma2;
    uint64_t w;

    float at(int k, int64_t x, int64_t y) const {
        const float* I = octave.level(static_cast<uint64_t>(k)) + y * static_cast<int64_t>(w) + x;
        const int64_t s = static_cast<int64_t>(w);
        return sigma2[k] * (4.0f * I[0] - I[-1] - I[1] - I[-s] - I[s]);
    }
};

// The responses of row y of level k for columns 1 .. w-2 into out (out[x]).
void responseRow(const GaussianPyramid::Octave& octave, int k, float sigma2, uint64_t y, float* out) {
    const uint64_t w = octave.width;
    const float* I = octave.level(static_cast<uint64_t>(k)) + y * w;
    const float* up = I - w;
    const float* down = I + w;
    const uint64_t end = w - 1;
#pragma omp simd
    for (uint64_t x = 1; x < end; ++x) out[x] = sigma2 * (4.0f * I[x] - I[x - 1] - I[x + 1] - up[x] - down[x]);
}

}  // namespace

LoG::LoG(int32_t mode, int32_t octaves, int32_t scales, int32_t edge, float baseSigma, float contrast, float border)
    : scalesPerOctave(scales),
      octaveCount(octaves),
      sigma0(baseSigma),
      contrastThreshold(contrast),
      edgeThreshold(edge),
      firstOctaveMode(mode),
      borderFactor(border) {
    pyramid_.init(mode, static_cast<uint64_t>(octaves), static_cast<uint64_t>(scales + 2), static_cast<uint64_t>(scales),
                  baseSigma);
}

LoG::~LoG() {
    for (GaussianPyramid::Octave& o : pyramid_.octaves) o.release();
}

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
    if (image.width * image.height * image.channels * image.elem_size == 0) throw std::runtime_error("Empty image");
    pyramid_.build(image);
    out.clear();
    out.values.clear();
    out.width = image.width;
    out.height = image.height;
    out.baseScale = firstOctaveMode;
    for (int32_t o = 0; o < octaveCount && o < static_cast<int32_t>(pyramid_.octaves.size()); ++o) searchOctave(o, out);
}

void LoG::searchOctave(int32_t o, FeaturePoints& out) {
    const GaussianPyramid::Octave& octave = pyramid_.octaves[static_cast<size_t>(o)];
    const int64_t w = static_cast<int64_t>(octave.width), h = static_cast<int64_t>(octave.height);
    const int S = scalesPerOctave;
    if (w <= 4 || h <= 4 || octave.levelCount < static_cast<uint64_t>(S + 2)) return;

    std::vector<float> sigma2(octave.levelCount);
    for (uint64_t k = 0; k < octave.levelCount; ++k) sigma2[k] = pyramid_.sigmas[k] * pyramid_.sigmas[k];
    const Levels L{octave, sigma2.data(), octave.width};

    const float t = 0.5f * contrastThreshold / static_cast<float>(S);
    const float contrast = contrastThreshold / static_cast<float>(S);
    const double r = edgeThreshold;
    const double edgeLimit = (1.0 + r) * (1.0 + r) / r;
    const int pairs = (S + 1) / 2;
    int64_t rowPairs = 0;
    for (int64_t y = 2; y + 2 < h; y += 2) ++rowPairs;
    const int64_t items = int64_t(pairs) * rowPairs;

    // One point list per work item, joined in item order afterwards: the result does not depend on how the
    // items were shared among the threads.
    std::vector<std::vector<KeyPoint>> found(static_cast<size_t>(items));
    std::atomic<bool> failed{false};

    auto refine = [&](int64_t x, int64_t y, int k, std::vector<KeyPoint>& list) {
        const float c = L.at(k, x, y);
        const float xp = L.at(k, x + 1, y), xm = L.at(k, x - 1, y);
        const float yp = L.at(k, x, y + 1), ym = L.at(k, x, y - 1);
        const float sp = L.at(k + 1, x, y), sm = L.at(k - 1, x, y);
        const float dx = (xp - xm) / 2, dy = (yp - ym) / 2, ds = (sp - sm) / 2;
        const float Dxx = xp + xm - 2 * c, Dyy = yp + ym - 2 * c, Dss = sp + sm - 2 * c;
        const float Dxy = (L.at(k, x + 1, y + 1) + L.at(k, x - 1, y - 1) - L.at(k, x - 1, y + 1) - L.at(k, x + 1, y - 1)) / 4;
        const float Dxs = (L.at(k + 1, x + 1, y) - L.at(k + 1, x - 1, y) - L.at(k - 1, x + 1, y) + L.at(k - 1, x - 1, y)) / 4;
        const float Dys = (L.at(k + 1, x, y + 1) - L.at(k + 1, x, y - 1) - L.at(k - 1, x, y + 1) + L.at(k - 1, x, y - 1)) / 4;
        const float c00 = Dyy * Dss - Dys * Dys, c01 = Dxs * Dys - Dxy * Dss, c02 = Dxy * Dys - Dxs * Dyy;
        const float c11 = Dxx * Dss - Dxs * Dxs, c12 = Dxy * Dxs - Dxx * Dys, c22 = Dxx * Dyy - Dxy * Dxy;
        const float det = Dxx * c00 + Dxy * c01 + Dxs * c02;
        if (det == 0) return;
        const float ox = -(c00 * dx + c01 * dy + c02 * ds) / det;
        if (std::fabs(ox) > 1) return;
        const float oy = -(c01 * dx + c11 * dy + c12 * ds) / det;
        if (std::fabs(oy) > 1) return;
        const float os = -(c02 * dx + c12 * dy + c22 * ds) / det;
        if (std::fabs(os) > 1) return;
        const float V = c + 0.5f * (dx * ox + dy * oy + ds * os);
        if (contrast > std::fabs(V)) return;
        const float hdet = Dxx * Dyy - Dxy * Dxy;
        if (hdet <= 0) return;
        const float trace = Dxx + Dyy;
        if (trace * trace / hdet >= edgeLimit) return;
        KeyPoint p;
        p.x = static_cast<float>(x) + ox + 0.5f;
        p.y = static_cast<float>(y) + oy + 0.5f;
        p.z = 0;
        p.size = static_cast<float>(sigma0 * std::pow(2.0, (double(k) + double(os)) / S));
        p.angle = -1;
        p.response = std::fabs(V) * static_cast<float>(S);
        p.octave = o;
        p.intvl = k;
        p.class_id = V > 0 ? 1 : 0;
        const float b = p.size * borderFactor;
        if (p.x < b || p.y < b || p.x > static_cast<float>(w) - b || p.y > static_cast<float>(h) - b) return;
        list.push_back(p);
    };

    // True when v beats (strictly, in the given sense) every sample of the 3 x 3 x 3 cube around (cx, cy, ck)
    // that lies outside the block [x, x+1] x [y, y+1] x [k, k+1].
    auto beatsOutside = [&](float v, int64_t cx, int64_t cy, int ck, int64_t x, int64_t y, int k, bool maximum) {
        for (int dk = -1; dk <= 1; ++dk) {
            const int kk = ck + dk;
            const bool levelIn = kk == k || kk == k + 1;
            for (int64_t yy = cy - 1; yy <= cy + 1; ++yy) {
                const bool rowIn = yy == y || yy == y + 1;
                for (int64_t xx = cx - 1; xx <= cx + 1; ++xx) {
                    if (levelIn && rowIn && (xx == x || xx == x + 1)) continue;
                    const float u = L.at(kk, xx, yy);
                    if (maximum ? !(v > u) : !(v < u)) return false;
                }
            }
        }
        return true;
    };

    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
#pragma omp parallel num_threads(threads)
    {
        std::vector<float> rows(4 * static_cast<size_t>(w), 0.0f);
        float* r0 = rows.data();
        float* r1 = r0 + w;
        float* r2 = r1 + w;
        float* r3 = r2 + w;
#pragma omp for schedule(dynamic, 1)
        for (int64_t item = 0; item < items; ++item) {
            if (failed) continue;
            const int k = 1 + 2 * static_cast<int>(item / rowPairs);
            const int64_t y = 2 + 2 * (item % rowPairs);
            std::vector<KeyPoint>& list = found[static_cast<size_t>(item)];
            try {
                responseRow(octave, k, sigma2[k], static_cast<uint64_t>(y), r0);
                responseRow(octave, k, sigma2[k], static_cast<uint64_t>(y + 1), r1);
                responseRow(octave, k + 1, sigma2[k + 1], static_cast<uint64_t>(y), r2);
                responseRow(octave, k + 1, sigma2[k + 1], static_cast<uint64_t>(y + 1), r3);
                for (int64_t x = 2; x + 2 < w; x += 2) {
                    const float v[8] = {r0[x], r0[x + 1], r1[x], r1[x + 1], r2[x], r2[x + 1], r3[x], r3[x + 1]};
                    int imax = 0, imin = 0;
                    for (int i = 1; i < 8; ++i) {
                        if (v[i] > v[imax]) imax = i;
                        if (v[i] < v[imin]) imin = i;
                    }
                    for (int pass = 0; pass < 2; ++pass) {
                        const bool maximum = pass == 0;
                        const int i = maximum ? imax : imin;
                        const float value = v[i];
                        if (maximum ? !(value >= t) : !(value <= -t)) continue;
                        const int ck = k + (i >> 2);
                        const int64_t cx = x + (i & 1), cy = y + ((i >> 1) & 1);
                        if (ck > S || cx >= w - 2 || cy >= h - 2) continue;
                        if (!beatsOutside(value, cx, cy, ck, x, y, k, maximum)) continue;
                        refine(cx, cy, ck, list);
                    }
                }
            } catch (const std::exception&) {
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
