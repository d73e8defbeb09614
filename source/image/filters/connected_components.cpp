/*
 * Labels mask components by breadth-first fills and uses their areas to remove small ones. The
 * label image doubles as the visited set: -1 means untouched, and floodFill writes the number as
 * soon as it queues a pixel. connectedComponents looks for seeds by scanning the mask, while the
 * NNZ variants take them from a point list and rely on labels prepared by the caller.
 * removeSmallComponents chains labelling and area counting, on an inverted copy of the mask when
 * holes are to be filled.
 */
#include "image/filters/connected_components.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

#include "image/resampling/image_fill.h"
#include "image/kernels/kernel_dispatch.h"

namespace {

constexpr int kNeighbourX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int kNeighbourY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// The seed must be an unlabelled foreground pixel, which both callers test first. Labelling on
// entry to the queue, not on removal, keeps a pixel from being queued twice.
void floodFill(typed_image<int32_t>& labels, const typed_image<uint8_t>& mask, vector2<int> seed, int32_t number,
               const JoinPredicate* predicate) {
    const int width = int(mask.width), height = int(mask.height);
    std::deque<vector2<int>> queue;
    labels.row(uint64_t(seed.y))[seed.x] = number;
    queue.push_back(seed);
    while (!queue.empty()) {
        const vector2<int> p = queue.front();
        queue.pop_front();
        for (int n = 0; n < 8; ++n) {
            const vector2<int> q(p.x + kNeighbourX[n], p.y + kNeighbourY[n]);
            if (q.x < 0 || q.y < 0 || q.x >= width || q.y >= height)
                continue;
            if (mask.row(uint64_t(q.y))[q.x] == 0)
                continue;
            int32_t& label = labels.row(uint64_t(q.y))[q.x];
            if (label != -1)
                continue;
            // A refusal is not recorded: the pixel stays at -1 and may still join through another
            // neighbour, or later become the seed of its own component.
            if (predicate && !(*predicate)(p, q))
                continue;
            label = number;
            queue.push_back(q);
        }
    }
}

void checkImageCoordinates(const any_image& image) {
    if (image.width > uint64_t(INT32_MAX) || image.height > uint64_t(INT32_MAX))
        throw std::runtime_error("Image too large for 32-bit pixel coordinates");
}

// The sign tests must precede the casts, since a negative coordinate would turn into a huge
// unsigned value.
bool insideImage(const vector2<int>& p, const any_image& image) {
    return p.x >= 0 && p.y >= 0 && uint64_t(p.x) < image.width && uint64_t(p.y) < image.height;
}

}  // namespace

void connectedComponents(typed_image<int32_t>& labels, int32_t& count, const typed_image<uint8_t>& mask,
                         const JoinPredicate* predicate) {
    checkImageCoordinates(mask);
    labels.create(mask.width, mask.height, 1, DT_INT32);
    // Needed even after create, because a label image that already had the right shape could bring
    // old labels that would count as visited.
    fill(labels, -1, false);
    count = 0;
    for (uint64_t y = 0; y < mask.height; ++y) {
        const uint8_t* m = mask.row(y);
        for (uint64_t x = 0; x < mask.width; ++x) {
            // For the mask row 1 1 0 1 the first fill covers two pixels as component 0, the scan
            // skips the second of them, and the last pixel starts component 1, leaving count at 2.
            if (m[x] == 0 || labels.row(y)[x] != -1)
                continue;
            floodFill(labels, mask, vector2<int>(int(x), int(y)), count, predicate);
            ++count;
        }
    }
}

void connectedComponentsAreas(std::vector<int32_t>& areas, const typed_image<int32_t>& labels, int32_t count) {
    // A negative count yields an empty vector, and then any label other than -1 fails the range
    // test below.
    areas.assign(uint64_t(std::max(count, 0)), 0);
    for (uint64_t y = 0; y < labels.height; ++y) {
        const int32_t* row = labels.row(y);
        for (uint64_t x = 0; x < labels.width; ++x) {
            const int32_t label = row[x];
            if (label == -1)
                continue;
            if (label < -1 || label >= count)
                throw std::runtime_error("connectedComponentsAreas: label " + std::to_string(label) +
                                         " out of range");
            ++areas[uint64_t(label)];
        }
    }
}

void connectedComponentsNNZ(typed_image<int32_t>& labels, int32_t& count, const typed_image<uint8_t>& mask,
                            const std::vector<vector2<int>>& points) {
    if (labels.width != mask.width || labels.height != mask.height)
        throw std::runtime_error("connectedComponentsNNZ: image size mismatch");
    checkImageCoordinates(mask);
    count = 0;
    for (const vector2<int>& p : points) {
        if (!insideImage(p, mask))
            throw std::runtime_error("connectedComponentsNNZ: point outside the image");
        // A throw at this point leaves the labels and the count of the fills already made from
        // earlier points.
        if (mask.row(uint64_t(p.y))[p.x] == 0)
            throw std::runtime_error("connectedComponentsNNZ: maskFalse(mask, point)");
        // Covers points listed twice as well as points reached from an earlier seed. Fills spread
        // over the whole mask, not just the listed points, which is why every foreground pixel
        // must start at -1.
        if (labels.row(uint64_t(p.y))[p.x] != -1)
            continue;
        floodFill(labels, mask, p, count, nullptr);
        ++count;
    }
}

void connectedComponentsAreasNNZ(std::vector<int32_t>& areas, const typed_image<int32_t>& labels, int32_t count,
                                 const std::vector<vector2<int>>& points) {
    areas.assign(uint64_t(std::max(count, 0)), 0);
    for (const vector2<int>& p : points) {
        if (!insideImage(p, labels))
            throw std::runtime_error("connectedComponentsAreasNNZ: point outside the image");
        const int32_t label = labels.row(uint64_t(p.y))[p.x];
        if (label == -1)
            throw std::runtime_error("connectedComponentsAreasNNZ: value == -1");
        if (label < -1 || label >= count)
            throw std::runtime_error("connectedComponentsAreasNNZ: label " + std::to_string(label) +
                                     " out of range");
        // Counts list entries, not pixels: a point listed twice adds 2.
        ++areas[uint64_t(label)];
    }
}

void removeSmallComponents(any_image& mask, int32_t minimumArea, bool fillHoles) {
    typed_image<uint8_t> target(mask);
    typed_image<uint8_t> working;
    if (!fillHoles) {
        working = target;
    } else {
        // Inverting turns background into the foreground of a separate image. Its components are
        // 8-connected as well, so a hole that touches the outside only at a corner belongs to the
        // outer background.
        working = typed_image<uint8_t>(target.width, target.height, target.channels);
        const uint64_t n = target.width * target.channels;
        const int64_t rows = int64_t(target.height);
#pragma omp parallel for schedule(static) num_threads(image_kernels::defaultTeamSize(n * target.height))
        for (int64_t y = 0; y < rows; ++y) {
            const uint8_t* in = target.row(uint64_t(y));
            uint8_t* out = working.row(uint64_t(y));
            for (uint64_t i = 0; i < n; ++i) out[i] = in[i] == 0 ? 255 : 0;
        }
    }
    typed_image<int32_t> labels;
    int32_t count = 0;
    connectedComponents(labels, count, working, nullptr);
    std::vector<int32_t> areas;
    connectedComponentsAreas(areas, labels, count);
    const uint8_t value = fillHoles ? 255 : 0;
    for (uint64_t y = 0; y < labels.height; ++y) {
        const int32_t* l = labels.row(y);
        uint8_t* out = target.row(y);
        // Pixels labelled -1 belong to the opposite class and stay as they are. The comparison is
        // strict: with a minimum of 10 an area of 9 is changed and one of 10 is kept. A minimum of
        // 1 or less changes nothing, as every component has at least one pixel.
        for (uint64_t x = 0; x < labels.width; ++x)
            if (l[x] >= 0 && areas[uint64_t(l[x])] < minimumArea) out[x * target.channels] = value;
    }
}
