/*
 * Dilates and erodes masks in place, in two ways. The class template takes kernels as half-width
 * profiles: run turns each column into distances to the nearest seed, replaces them by the
 * kernel's half-widths and spreads those along the rows. squareWindow serves the k x k filters and
 * remembers the last seed position instead. In both, erosion is the same procedure with the roles
 * of set and clear pixels swapped, and the second pass needs the finished result of the first.
 */
#include "core/mask_morphology.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <omp.h>

namespace {

template <class T> struct Defaults;
template <> struct Defaults<uint8_t> {
    static constexpr uint8_t threshold = 1, foreground = 255, background = 0;
    static constexpr uint64_t maxKernel = 255;
};
// A float holds every integer up to this limit exactly, which the distances stored in the pixels
// rely on.
template <> struct Defaults<float> {
    static constexpr float threshold = 0.5f, foreground = 1.0f, background = 0.0f;
    static constexpr uint64_t maxKernel = 16777215;
};

// Contiguous blocks, the first N mod P threads taking one item more.
// Small masks stay on the calling thread: waking a team costs more than the passes.
template <class F> void forEachBlock(uint64_t n, uint64_t work, F&& f) {
#pragma omp parallel if (work >= (uint64_t(1) << 15))
    {
        // Ten items on four threads give blocks of 3, 3, 2 and 2; thread 2 starts at 2 * 2 +
        // min(2, 2) = 6.
        const uint64_t p = uint64_t(omp_get_num_threads()), t = uint64_t(omp_get_thread_num());
        const uint64_t q = n / p, r = n % p;
        const uint64_t first = t * q + std::min(t, r);
        const uint64_t count = q + (t < r ? 1 : 0);
        for (uint64_t i = first; i < first + count; ++i) f(i);
    }
}

}  // namespace

template <class T>
mask_morphology<T>::mask_morphology()
    : threshold(Defaults<T>::threshold),
      foreground(Defaults<T>::foreground),
      background(Defaults<T>::background),
      max_kernel_size(Defaults<T>::maxKernel) {}

// The profile must not increase, because run looks only at the nearest seed in a column: a farther
// seed must never contribute a wider row. The size limits exist because both distances and
// half-widths are stored in pixels.
template <class T> void mask_morphology<T>::checkKernel(const std::vector<uint64_t>& kernel) const {
    if (kernel.empty() || kernel.back() != 0) throw std::runtime_error("Kernel don't ends with zero");
    if (kernel.size() > max_kernel_size || kernel[0] > max_kernel_size) throw std::runtime_error("Kernel is too large");
    for (std::size_t i = 1; i < kernel.size(); ++i)
        if (kernel[i] > kernel[i - 1]) throw std::runtime_error("Unsupported kernel");
}

template <class T>
void mask_morphology<T>::run(T* data, uint64_t stride, uint64_t width, uint64_t height,
                             const std::vector<uint64_t>& kernel, int border, bool inverted) const {
    checkKernel(kernel);
    if (width == 0 || height == 0) return;
    // Erosion spreads the pixels below the threshold, so a clear outside acts as seeds for it and
    // a set outside does not.
    if (inverted) border = border == 1 ? 2 : (border == 2 ? 1 : border);
    const T set = inverted ? background : foreground;
    const T clear = inverted ? foreground : background;
    const uint64_t I = kernel.size() - 1;
    const T th = threshold;
    const uint64_t columnStart = border == 2 ? I : 0;
    forEachBlock(width, width * height, [&](uint64_t x) {
        uint64_t c = columnStart;
        for (uint64_t y = 0; y < height; ++y) {
            T& p = data[y * stride + x];
            // The negated comparison makes a NaN pixel count as below the threshold in both modes.
            const bool seed = inverted ? !(p >= th) : (p >= th);
            c = seed ? I : (c > 0 ? c - 1 : 0);
            p = T(c);
        }
        uint64_t r = columnStart;
        for (uint64_t y = height; y-- > 0;) {
            T& p = data[y * stride + x];
            r = r > 0 ? r - 1 : 0;
            // Combines the countdown from below with the stored one from above, so I - r is the
            // distance to the nearer seed. With kernel {2, 1, 0} a seed has r = 2 and gets 2, its
            // neighbour gets 1 and pixels farther away get 0.
            r = std::max(r, uint64_t(p));
            p = T(kernel[I - r]);
        }
    });
    const uint64_t rowStart = border == 2 ? kernel[0] : 0;
    // The rows need the final widths of all columns; the parallel region above has ended by now. A
    // width of 2 at x counts down to 1 at x + 1 and 0 at x + 2, so it covers one pixel on each
    // side.
    forEachBlock(height, width * height, [&](uint64_t y) {
        T* row = data + y * stride;
        uint64_t f = rowStart;
        for (uint64_t x = 0; x < width; ++x) {
            f = f > 0 ? f - 1 : 0;
            f = std::max(f, uint64_t(row[x]));
            row[x] = T(f);
        }
        uint64_t g = rowStart;
        for (uint64_t x = width; x-- > 0;) {
            g = g > 0 ? g - 1 : 0;
            g = std::max(g, uint64_t(row[x]));
            row[x] = g > 0 ? set : clear;
        }
    });
}

template <class T>
void mask_morphology<T>::dilate(T* data, uint64_t stride, uint64_t width, uint64_t height,
                                const std::vector<uint64_t>& kernel, int border) const {
    run(data, stride, width, height, kernel, border, false);
}

template <class T>
void mask_morphology<T>::erode(T* data, uint64_t stride, uint64_t width, uint64_t height,
                               const std::vector<uint64_t>& kernel, int border) const {
    run(data, stride, width, height, kernel, border, true);
}

// The second step thresholds the output of the first again, so foreground must reach the threshold
// and background must stay below it. The same holds for open.
template <class T>
void mask_morphology<T>::close(T* data, uint64_t stride, uint64_t width, uint64_t height,
                               const std::vector<uint64_t>& kernel, int border) const {
    dilate(data, stride, width, height, kernel, border);
    erode(data, stride, width, height, kernel, border);
}

template <class T>
void mask_morphology<T>::open(T* data, uint64_t stride, uint64_t width, uint64_t height,
                              const std::vector<uint64_t>& kernel, int border) const {
    erode(data, stride, width, height, kernel, border);
    dilate(data, stride, width, height, kernel, border);
}

template class mask_morphology<uint8_t>;
template class mask_morphology<float>;

void makeRectKernel(std::vector<uint64_t>& kernel, uint64_t width, uint64_t height) {
    if (width % 2 == 0 || height % 2 == 0) throw std::runtime_error("Unsupported kernel size");
    // A 5 x 3 rectangle gives {3, 3, 0}: half-width 2 plus one for the offsets 0 and 1, then the
    // end mark.
    kernel.assign((height + 1) / 2, (width + 1) / 2);
    kernel.push_back(0);
}

void makeDiscKernel(std::vector<uint64_t>& kernel, uint64_t r2) {
    uint64_t R = 0;
    while ((R + 1) * (R + 1) <= r2) ++R;
    kernel.assign(R + 2, 0);
    // x only shrinks as the offset grows, so it is carried on from row to row. r2 = 4 gives {3, 2,
    // 1, 0}.
    uint64_t x = R;
    for (uint64_t i = 0; i <= R; ++i) {
        while (x * x + i * i > r2) --x;
        kernel[i] = x + 1;
    }
}

namespace {

void squareWindow(uint8_t* mask, uint64_t stride, uint64_t width, uint64_t height, uint64_t k, int32_t* work,
                  bool erosion) {
    if (k % 2 == 0)
        throw std::runtime_error(std::string(erosion ? "Invalid erosion kernel size: " : "Invalid dilation kernel size: ") +
                                 std::to_string(k));
    std::unique_ptr<int32_t[]> owned;
    if (!work) {
        owned.reset(new int32_t[width]);
        work = owned.get();
    }
    if (width == 0 || height == 0) return;
    const int64_t r = int64_t((k - 1) / 2);
    const uint8_t mark = erosion ? 0 : 255;
    const auto seed = [erosion](uint8_t v) { return erosion ? v == 0 : v != 0; };
    const int64_t w = int64_t(width), h = int64_t(height);
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = mask + uint64_t(y) * stride;
        // d is the last seed column seen. This start value lies just out of reach of column 0, so
        // a row without seeds is left unmarked.
        int64_t d = -r - 1;
        // The main loop meets seeds only from column r on, so the first r pixels are searched
        // here.
        for (int64_t j = 0; j < std::min(r, w); ++j)
            if (seed(row[j])) d = j;
        for (int64_t j = 0; j < w; ++j) {
            // Looking ahead happens before marking and never goes back to a marked pixel, so marks
            // do not act as new seeds.
            if (j + r < w && seed(row[j + r])) d = j + r;
            if (j - r <= d) row[j] = mark;
        }
    }
    for (int64_t x = 0; x < w; ++x) {
        // work holds the last seed row of each column, so that the vertical pass can go through
        // the mask row by row.
        work[x] = int32_t(-r - 1);
        for (int64_t y = 0; y < std::min(r, h); ++y)
            if (seed(mask[uint64_t(y) * stride + uint64_t(x)])) work[x] = int32_t(y);
    }
    for (int64_t j = 0; j < h; ++j) {
        if (j + r < h) {
            const uint8_t* ahead = mask + uint64_t(j + r) * stride;
            for (int64_t x = 0; x < w; ++x)
                if (seed(ahead[x])) work[x] = int32_t(j + r);
        }
        uint8_t* row = mask + uint64_t(j) * stride;
        for (int64_t x = 0; x < w; ++x)
            if (j - r <= work[x]) row[x] = mark;
    }
}

}  // namespace

void erodeMask(uint8_t* mask, uint64_t stride, uint64_t width, uint64_t height, uint64_t k, int32_t* work) {
    squareWindow(mask, stride, width, height, k, work, true);
}

void dilateMask(uint8_t* mask, uint64_t stride, uint64_t width, uint64_t height, uint64_t k, int32_t* work) {
    squareWindow(mask, stride, width, height, k, work, false);
}

void averageBuffers(uint8_t* a, const uint8_t* b, uint64_t width, uint64_t height) {
    const uint64_t n = width * height;
    // The sum is formed in unsigned, so 255 + 255 + 1 does not wrap. Halves round up: 1 and 2 give
    // 2.
    for (uint64_t i = 0; i < n; ++i) a[i] = uint8_t((unsigned(a[i]) + unsigned(b[i]) + 1) >> 1);
}
