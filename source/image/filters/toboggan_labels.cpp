/*
 * Labels the basins of a cost image in three passes over one row-major index. The first stores for
 * each pixel the step to its lowest neighbour, the second floods the zero areas, and the third
 * follows the steps from each pixel still unlabelled. A label of -1 means not yet assigned, and
 * all passes after the first rely on it. The public overloads only choose the element type.
 */
#include "image/filters/toboggan_labels.h"

#include <deque>
#include <limits>
#include <stdexcept>

namespace {

// A run of columns in one row, with first and last both included.
struct Span {
    int64_t row, first, last;
};

template <class T> uint64_t toboggan(const typed_image<T>& cost, std::vector<int32_t>& labels) {
    if (cost.empty())
        return 0;
    if (cost.width * cost.channels != cost.stride)
        throw std::runtime_error("Non-continuous image");
    const int64_t w = int64_t(cost.width), h = int64_t(cost.height);
    // There can be as many regions as pixels, and the neighbour steps are stored in 32 bits too.
    if (w * h > int64_t(std::numeric_limits<int32_t>::max()))
        throw std::runtime_error("Image too large for 32-bit region labels");
    const T* c = cost.row(0);
    const int64_t n = w * h;
    std::vector<int32_t> offsets(static_cast<uint64_t>(n));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const int64_t i = y * w + x;
            T lowest = c[i];
            int32_t offset = 0;
            auto consider = [&](bool inside, int64_t delta) {
                // Only a strictly lower neighbour wins, so ties keep the earlier candidate in the
                // order left, right, up, down. A pixel on a flat non-zero patch without a lower
                // neighbour keeps offset 0 and rests where it is.
                if (inside && c[i + delta] < lowest) {
                    lowest = c[i + delta];
                    offset = int32_t(delta);
                }
            };
            consider(x > 0, -1);
            consider(x + 1 < w, 1);
            consider(y > 0, -w);
            consider(y + 1 < h, w);
            offsets[uint64_t(i)] = offset;
        }
    labels.assign(uint64_t(n), -1);
    int32_t next = 0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const int64_t i = y * w + x;
            if (labels[uint64_t(i)] == -1 && c[i] == T(0))
                floodFillZeros(labels.data(), c, w, h, x, y, next++);
        }
    for (int64_t p = 0; p < n; ++p) {
        if (labels[uint64_t(p)] != -1)
            continue;
        // Each step leads to a strictly lower cost, so the walk cannot circle. It ends at a
        // labelled pixel or at one with offset 0. Costs 3 2 1 in one row give the steps 1, 1, 0,
        // so pixel 0 comes to rest at pixel 2.
        int64_t q = p;
        while (labels[uint64_t(q)] < 0 && offsets[uint64_t(q)] != 0) q += offsets[uint64_t(q)];
        if (labels[uint64_t(q)] < 0)
            labels[uint64_t(q)] = next++;
        const int32_t label = labels[uint64_t(q)];
        // The second walk labels the whole chain, so later pixels stop as soon as they meet it. It
        // ends at q at the latest, because q already has its label.
        for (int64_t r = p; labels[uint64_t(r)] < 0; r += offsets[uint64_t(r)]) labels[uint64_t(r)] = label;
    }
    return uint64_t(next);
}

}  // namespace

template <class T>
void floodFillZeros(int32_t* labels, const T* cost, int64_t width, int64_t height, int64_t seedX, int64_t seedY,
                    int32_t label) {
    // An explicit queue replaces recursion, so a large area does not use up the call stack.
    std::deque<Span> queue{{seedY, seedX, seedX}};
    auto free = [&](int64_t i) { return cost[i] == T(0) && labels[i] < 0; };
    while (!queue.empty()) {
        const Span s = queue.front();
        queue.pop_front();
        const int64_t base = s.row * width;
        for (int64_t x = s.first; x <= s.last; ++x) {
            if (!free(base + x))
                continue;
            labels[base + x] = label;
            // The run may grow beyond the queued span on both sides. The full run l to r is then
            // offered to the neighbouring rows, where pixels with a cost or a label are skipped.
            int64_t l = x, r = x;
            while (l - 1 >= 0 && free(base + l - 1)) labels[base + --l] = label;
            while (r + 1 < width && free(base + r + 1)) labels[base + ++r] = label;
            if (s.row + 1 < height)
                queue.push_back({s.row + 1, l, r});
            if (s.row >= 1)
                queue.push_back({s.row - 1, l, r});
        }
    }
}

uint64_t tobogganLabels(const typed_image<uint8_t>& cost, std::vector<int32_t>& labels) {
    return toboggan(cost, labels);
}

uint64_t tobogganLabels(const typed_image<float>& cost, std::vector<int32_t>& labels) {
    return toboggan(cost, labels);
}

uint64_t tobogganLabels(const any_image& cost, std::vector<int32_t>& labels) {
    // Tested before the type, so an empty image of an unsupported type returns 0 instead of
    // throwing.
    if (cost.empty())
        return 0;
    if (cost.type == DT_UINT8)
        return toboggan(typed_image<uint8_t>(cost), labels);
    if (cost.type == DT_FLOAT32)
        return toboggan(typed_image<float>(cost), labels);
    throwUnsupportedDataType(cost.type);
}

template void floodFillZeros<uint8_t>(int32_t*, const uint8_t*, int64_t, int64_t, int64_t, int64_t, int32_t);
template void floodFillZeros<float>(int32_t*, const float*, int64_t, int64_t, int64_t, int64_t, int32_t);
