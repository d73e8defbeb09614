/*
 * Fills all-zero pixels of an image in place, either from a pull-push interpolation or from the
 * mean of close neighbours. The public functions return early on an empty image, then dispatch
 * picks the element type and runs the matching template through a small Op struct. Both fills
 * first take a validity mask of the untouched image and decide from that mask alone, so a pixel
 * filled during a call never counts as data in the same call.
 */
#include "image/scan/scan_hole_filling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/data_type.h"
#include "image/kernels/pull_push.h"

namespace {

// NaN compares unequal to zero and so counts as data, while negative zero counts as empty.
template <class T> bool isZero(T v) { return v == T(0); }
template <> bool isZero<half>(half v) { return float(v) == 0.0f; }

// Integer types drop the fraction, so a mean of 7.8 is stored as 7.
template <class T> T fromMean(double mean) {
    if constexpr (std::is_same_v<T, half>)
        return half(float(mean));
    else if constexpr (std::is_floating_point_v<T>)
        return T(mean);
    else
        return T(mean);  // toward zero
}

template <class T> double toDouble(T v) {
    if constexpr (std::is_same_v<T, half>)
        return double(float(v));
    else
        return double(v);
}

// Marks a pixel 1 as soon as one channel is non-zero. Each thread writes its own mask rows, so the
// loop needs no locking.
template <class T> typed_image<uint8_t> validity(const typed_image<T>& image) {
    typed_image<uint8_t> mask(image.width, image.height, 1);
    const int64_t height = int64_t(image.height);
#pragma omp parallel for schedule(dynamic, 10)
    for (int64_t y = 0; y < height; ++y) {
        const T* row = image.row(uint64_t(y));
        uint8_t* out = mask.row(uint64_t(y));
        for (uint64_t x = 0; x < image.width; ++x) {
            bool data = false;
            for (uint64_t c = 0; c < image.channels && !data; ++c)
                data = !isZero(row[x * image.channels + c]);
            out[x] = data ? 1 : 0;
        }
    }
    return mask;
}

// Dilation with a square window of side 2r + 1, as two passes of a running maximum.
typed_image<uint8_t> dilate(const typed_image<uint8_t>& mask, int r) {
    const uint64_t w = mask.width, h = mask.height;
    typed_image<uint8_t> across(w, h, 1), out(w, h, 1);
    for (uint64_t y = 0; y < h; ++y) {
        // Distance to the nearest set pixel along the row, from both sides.
        const uint8_t* in = mask.row(y);
        uint8_t* o = across.row(y);
        // Starting r + 1 before the row keeps pixels with no set pixel to their left out of reach:
        // with r = 8, last is -9 and x = 0 gets distance 9.
        int64_t last = -int64_t(r) - 1;
        std::vector<int64_t> left(w);
        for (uint64_t x = 0; x < w; ++x) {
            if (in[x]) last = int64_t(x);
            left[x] = int64_t(x) - last;
        }
        // The same sentinel for the pass from the right: the last pixel starts at distance r + 2,
        // beyond reach.
        last = int64_t(w) + r + 1;
        for (int64_t x = int64_t(w) - 1; x >= 0; --x) {
            if (in[x]) last = x;
            o[x] = (left[size_t(x)] <= r || last - x <= r) ? 1 : 0;
        }
    }
    // The column pass reads the row result, not the mask, which turns the two line windows into a
    // full square and the reach into a Chebyshev distance.
    for (uint64_t x = 0; x < w; ++x) {
        std::vector<int64_t> above(h);
        int64_t last = -int64_t(r) - 1;
        for (uint64_t y = 0; y < h; ++y) {
            if (across.row(y)[x]) last = int64_t(y);
            above[y] = int64_t(y) - last;
        }
        last = int64_t(h) + r + 1;
        for (int64_t y = int64_t(h) - 1; y >= 0; --y) {
            if (across.row(uint64_t(y))[x]) last = y;
            out.row(uint64_t(y))[x] = (above[size_t(y)] <= r || last - y <= r) ? 1 : 0;
        }
    }
    return out;
}

// Interpolates into a copy and then takes over just the empty pixels, so data pixels keep their
// exact values whatever the interpolation does to them.
template <class T> void pullPush(typed_image<T> image, int radius) {
    const typed_image<uint8_t> valid = validity(image);
    const uint64_t w = image.width, h = image.height;
    typed_image<uint8_t> border(w, h, 1);
    bool anyBorder = false;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            const bool data = valid.row(y)[x] != 0;
            // Border pixels are data with an empty pixel above, below, left or right. The image
            // edge itself does not count as a hole.
            const bool nextToHole = data && ((x > 0 && !valid.row(y)[x - 1]) || (x + 1 < w && !valid.row(y)[x + 1]) ||
                                             (y > 0 && !valid.row(y - 1)[x]) || (y + 1 < h && !valid.row(y + 1)[x]));
            border.row(y)[x] = nextToHole ? 1 : 0;
            anyBorder = anyBorder || nextToHole;
        }
    // No border means the image is all data or all holes, so there is nothing to fill or nothing
    // to fill from.
    if (!anyBorder)
        return;
    typed_image<T> filled = image.clone();
    pullPushFillMasked(filled, border);
    // Stays unallocated for a radius of 0 or less; the test in the copy loop checks the radius
    // before it reads this mask.
    typed_image<uint8_t> reach;
    if (radius > 0)
        reach = dilate(valid, radius);
    const int64_t rows = int64_t(h);
#pragma omp parallel for schedule(dynamic, 10)
    for (int64_t y = 0; y < rows; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            if (valid.row(uint64_t(y))[x] || (radius > 0 && !reach.row(uint64_t(y))[x]))
                continue;
            std::memcpy(image.row(uint64_t(y)) + x * image.channels, filled.row(uint64_t(y)) + x * image.channels,
                        image.channels * sizeof(T));
        }
}

// Works in place without a copy: the pass reads samples of valid pixels and writes empty ones, so
// neither the row order nor the threads can change the result.
template <class T> void smallHoles(typed_image<T> image) {
    const uint64_t w = image.width, h = image.height, channels = image.channels;
    if (w < 3 || h < 3)
        return;
    const typed_image<uint8_t> valid = validity(image);
    const int64_t rows = int64_t(h) - 1;
#pragma omp parallel for schedule(dynamic, 10)
    for (int64_t y = 1; y < rows; ++y) {
        std::vector<double> sums(channels);
        for (uint64_t x = 1; x + 1 < w; ++x) {
            if (valid.row(uint64_t(y))[x])
                continue;
            int n = 0;
            std::fill(sums.begin(), sums.end(), 0.0);
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const uint64_t yy = uint64_t(y + dy), xx = uint64_t(int64_t(x) + dx);
                    if (!valid.row(yy)[xx])
                        continue;
                    ++n;
                    for (uint64_t c = 0; c < channels; ++c)
                        sums[c] += toDouble(image.row(yy)[xx * channels + c]);
                }
            // The centre is empty and never counted, so at least five of the eight neighbours must
            // hold data. Five uint8 neighbours summing to 56 give 11.2, stored as 11.
            if (n > 4)
                for (uint64_t c = 0; c < channels; ++c)
                    image.row(uint64_t(y))[x * channels + c] = fromMean<T>(sums[c] / n);
        }
    }
}

// Op is a class template with a static run because a function template can't be passed as a
// template argument. A new element type needs a case here, or it ends in the throw.
template <template <class> class Op, class... Args> void dispatch(any_image& image, Args... args) {
    switch (image.type) {
    case DT_INT8: Op<int8_t>::run(image, args...); break;
    case DT_UINT8: Op<uint8_t>::run(image, args...); break;
    case DT_INT16: Op<int16_t>::run(image, args...); break;
    case DT_UINT16: Op<uint16_t>::run(image, args...); break;
    case DT_FLOAT16: Op<half>::run(image, args...); break;
    case DT_INT32: Op<int32_t>::run(image, args...); break;
    case DT_UINT32: Op<uint32_t>::run(image, args...); break;
    case DT_FLOAT32: Op<float>::run(image, args...); break;
    case DT_INT64: Op<int64_t>::run(image, args...); break;
    case DT_UINT64: Op<uint64_t>::run(image, args...); break;
    case DT_FLOAT64: Op<double>::run(image, args...); break;
    default: throwUnsupportedDataType(image.type);
    }
}

template <class T> struct PullPushOp {
    static void run(any_image& image, int radius) { pullPush(typed_image<T>(image), radius); }
};
template <class T> struct SmallHolesOp {
    static void run(any_image& image) { smallHoles(typed_image<T>(image)); }
};

}  // namespace

void fillHolesPullPush(any_image& image, int radius) {
    // Returning before dispatch also means an empty image of an unsupported type does not throw.
    if (image.empty())
        return;
    dispatch<PullPushOp>(image, radius);
}

void fillSmallHoles(any_image& image) {
    if (image.empty())
        return;
    dispatch<SmallHolesOp>(image);
}
