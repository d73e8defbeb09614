/*
 * Builds a Gaussian scale-space pyramid in two stages. init fixes the number of octaves and the
 * blur of each level; build then resamples the image into the first level, blurs each level from
 * the one before it, and seeds each further octave by taking every second pixel of a level that
 * carries twice the base blur. init has to come first, since build throws without octaves. Level
 * blocks and the filter scratch are reused between builds while their sizes still fit.
 */
#include "algorithm/features/gaussian_pyramid.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/omp_toggle.h"
#include "image/filters/linear_upsampling.h"
#include "image/filters/separable_filter.h"
#include "image/filters/strided_subsample.h"

#include <sys/mman.h>

namespace {
constexpr uint64_t kHugePage = uint64_t(2) << 20;
}

// The radius grows with sigma: 1.6 gives int(7.4) = 7, hence 15 taps. The sum is taken over the
// already rounded float taps, with each outer one counted twice for its mirror, so that the scaled
// kernel adds up to 1 and keeps the mean brightness.
std::vector<float> gaussianTaps(double sigma) {
    const int r = static_cast<int>(4.0f * static_cast<float>(sigma) + 1.0f);
    std::vector<float> taps(static_cast<size_t>(2 * r + 1));
    for (int i = 0; i <= r; ++i) {
        const float t = static_cast<float>(std::exp(-0.5 * double(i) * double(i) / (sigma * sigma)));
        taps[static_cast<size_t>(r + i)] = t;
        taps[static_cast<size_t>(r - i)] = t;
    }
    double sum = taps[static_cast<size_t>(r)];
    for (int i = 1; i <= r; ++i) sum += 2.0 * double(taps[static_cast<size_t>(r + i)]);
    const float scale = static_cast<float>(1.0 / sum);
    for (float& t : taps) t *= scale;
    return taps;
}

void GaussianPyramid::Octave::Free::operator()(float* p) const { std::free(p); }

void GaussianPyramid::Octave::allocate(uint64_t w, uint64_t h, uint64_t count) {
    // An unchanged shape keeps its blocks and their old contents, so build has to overwrite every
    // level.
    if (w == width && h == height && count == levelCount && levels_.size() == count) return;
    release();
    if (w != 0 && h > UINT64_MAX / w / sizeof(float)) throw std::bad_alloc();
    // Rounded up to whole cache lines so that vector loads at the end of the last row stay inside the block.
    const uint64_t bytes = (w * h * sizeof(float) + 63) / 64 * 64 + 64;
    try {
        // Large levels go on huge pages: the detectors, the orienter and the descriptors read scattered rows
        // of a level around every point, which on 4 KiB pages costs a translation miss for nearly every row.
        const bool huge = bytes >= kHugePage * 2;
        // Whole huge pages are allocated: a 1024 x 1024 level needs 4 MiB plus 64 bytes and takes
        // 6 MiB.
        const uint64_t size = huge ? (bytes + kHugePage - 1) / kHugePage * kHugePage : bytes;
        for (uint64_t k = 0; k < count; ++k) {
            void* p = nullptr;
            if (posix_memalign(&p, huge ? kHugePage : 64, size) != 0 || p == nullptr) throw std::bad_alloc();
            // This is only a hint; if the kernel declines, the block works on ordinary pages, so
            // the result is not checked.
            if (huge) madvise(p, size, MADV_HUGEPAGE);
            levels_.emplace_back(static_cast<float*>(p));
        }
    } catch (...) {
        // Dropping the partial set also resets the shape, so that a later call cannot mistake it
        // for a finished allocation.
        release();
        throw;
    }
    width = w;
    height = h;
    levelCount = count;
    stride = w;
}

void GaussianPyramid::Octave::release() {
    levels_.clear();
    width = height = levelCount = stride = 0;
}

GaussianPyramid::~GaussianPyramid() { std::free(scratch_); }

void GaussianPyramid::init(int32_t mode, uint64_t octaveCount, uint64_t levelsPerOctave, uint64_t scales,
                           float baseSigma) {
    firstOctaveMode = mode;
    levels = levelsPerOctave;
    scalesPerOctave = scales;
    sigma0 = baseSigma;
    inputSigma = 0.5f;
    sigmas.resize(levels);
    if (levels != 0) {
        // The blur doubles after `scales` steps: 1.6 with 3 scales gives about 1.6, 2.02, 2.54 and
        // 3.2. build relies on this when it seeds the next octave.
        const float f = static_cast<float>(std::pow(2.0, double(1.0f / static_cast<float>(scales))));
        sigmas[0] = sigma0;
        for (uint64_t k = 1; k < levels; ++k) sigmas[k] = sigmas[k - 1] * f;
    }
    octaves.resize(octaveCount);
}

// Subsampling rounds up so that a partial last step still yields a pixel: a width of 5 becomes 9
// in mode 0, 5 in mode 1, 3 in mode 2 and 2 in mode 3.
void GaussianPyramid::firstOctaveSize(uint64_t w, uint64_t h, int32_t mode, uint64_t& w0, uint64_t& h0) {
    if (mode == 0) {
        w0 = w == 0 ? 0 : 2 * w - 1;
        h0 = h == 0 ? 0 : 2 * h - 1;
    } else if (mode == 1) {
        w0 = w;
        h0 = h;
    } else {
        const uint64_t k = static_cast<uint64_t>(mode < 1 ? 1 : mode);
        w0 = (w + k - 1) / k;
        h0 = (h + k - 1) / k;
    }
}

uint64_t GaussianPyramid::memoryEstimate(uint64_t w, uint64_t h, int32_t mode, uint64_t octaveCount,
                                         uint64_t scales) {
    // Assumes scales + 2 levels per octave at 4 bytes per pixel, and halves the sizes rounding up,
    // as build does.
    const uint64_t L = scales + 2;
    uint64_t wo = 0, ho = 0;
    firstOctaveSize(w, h, mode, wo, ho);
    uint64_t total = 16 * L;
    for (uint64_t o = 0; o < octaveCount; ++o) {
        total += 4 * L * wo * ho;
        wo = (wo + 1) >> 1;
        ho = (ho + 1) >> 1;
    }
    return total;
}

void GaussianPyramid::blur(const float* src, float* dst, uint64_t w, uint64_t h, double sigma) {
    const std::vector<float> taps = gaussianTaps(sigma);
    const uint64_t threads = filterOddKernelThreadCount();
    const uint64_t need = filterOddKernelScratchSize(w, h, 1, taps.size(), threads);
    if (need > scratchBytes_) {
        // The scratch holds nothing worth keeping, so it is freed before the larger block is
        // requested. Pointer and size are cleared first so that a failed allocation leaves no
        // dangling pointer.
        std::free(scratch_);
        scratch_ = nullptr;
        scratchBytes_ = 0;
        void* p = nullptr;
        if (posix_memalign(&p, 64, (need + 63) / 64 * 64) != 0 || p == nullptr) throw std::bad_alloc();
        scratch_ = p;
        scratchBytes_ = need;
    }
    filterOddKernelWithScratch(src, w, dst, w, w, h, 1, taps.data(), taps.size(), taps.data(), taps.size(), true,
                               scratch_);
}

void GaussianPyramid::build(const typed_image<float>& image) {
    if (image.width * image.height * image.channels * image.elem_size == 0) throw std::runtime_error("Empty image");
    if (octaves.empty()) throw std::runtime_error("Empty pyramid");
    width = image.width;
    height = image.height;
    uint64_t w0 = 0, h0 = 0;
    firstOctaveSize(width, height, firstOctaveMode, w0, h0);
    octaves[0].allocate(w0, h0, levels);
    float* base = octaves[0].level(0);
    const float* src = static_cast<const float*>(image.data);
    if (firstOctaveMode == 0) {
        upsample2xLinear(src, image.stride, base, w0, width, height);
    } else if (firstOctaveMode == 1) {
        for (uint64_t y = 0; y < height; ++y) std::memcpy(base + y * w0, src + y * image.stride, width * sizeof(float));
    } else {
        subsampleEvery(src, image.stride, base, w0, width, height, firstOctaveMode);
    }
    const double s0 = sigma0, si = inputSigma;
    // Variances of successive Gaussian blurs add, so only the missing part is applied. The input
    // is taken to have blur 0.5, which upsampling doubles to 1: for a base of 1.6 that leaves
    // sqrt(2.56 - 1) = 1.25, otherwise sqrt(2.56 - 0.25) = 1.52.
    const double initial = firstOctaveMode == 0 ? std::sqrt(s0 * s0 - 4.0 * si * si) : std::sqrt(s0 * s0 - si * si);
    blur(base, base, w0, h0, initial);

    for (size_t o = 0; o < octaves.size(); ++o) {
        Octave& octave = octaves[o];
        for (uint64_t k = 1; k < levels; ++k) {
            // From 1.6 to 2.02 the increment is about 1.23. Sigmas are in pixels of the octave, so
            // the same increments serve every octave.
            const float inc = std::sqrt(sigmas[k] * sigmas[k] - sigmas[k - 1] * sigmas[k - 1]);
            blur(octave.level(k - 1), octave.level(k), octave.width, octave.height, inc);
        }
        if (o + 1 == octaves.size()) break;
        Octave& next = octaves[o + 1];
        next.allocate((octave.width + 1) >> 1, (octave.height + 1) >> 1, levels);
        // This level has twice the base blur, which halving the resolution turns back into the
        // base blur, so the new first level needs no blur of its own. With more than one octave,
        // levels must therefore exceed scalesPerOctave.
        subsampleEvery(octave.level(scalesPerOctave), octave.width, next.level(0), next.width, octave.width,
                       octave.height, 2);
    }
}
