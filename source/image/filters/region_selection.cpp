/*
 * Keeps a selection on a photo in units of regions instead of pixels. Loading a photo labels each
 * pixel with its region, and one flag per region holds the selection, so lookups go from pixel to
 * label to flag. A wand click turns the photo into colour distances from the clicked pixel,
 * flood-fills those below the tolerance and raises the flag of each region the fill meets. Flag
 * changes mark the outline as stale, and it is traced again when next asked for.
 */
#include "image/filters/region_selection.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "image/filters/edge_strength.h"
#include "image/filters/toboggan_labels.h"

namespace {

struct Span {
    int32_t row, left, right;  // exclusive bounds
};

}  // namespace

// Each channel is compared on its own and the largest gap wins: (10, 20, 30) against (12, 15, 30)
// gives max(2, 5, 0) = 5.
void colorDistance(const uint8_t* image, uint64_t stride, uint8_t* distance, uint64_t distanceStride, int32_t width,
                   int32_t height, int32_t channels, const uint8_t* reference) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* in = image + uint64_t(y) * stride;
        uint8_t* out = distance + uint64_t(y) * distanceStride;
        for (int32_t x = 0; x < width; ++x) {
            int d = 0;
            for (int32_t c = 0; c < channels; ++c)
                d = std::max(d, std::abs(int(in[int64_t(x) * channels + c]) - int(reference[c])));
            out[x] = uint8_t(d);
        }
    }
}

// The cell that stops a walk is written as 0. It cannot have been 1, since within a fill a 1
// stands only where the distance is below the tolerance.
bool fillRun(const uint8_t* distance, uint64_t stride, int32_t width, uint8_t* mask, int32_t x, int32_t y,
             int32_t& left, int32_t& right, int32_t tolerance) {
    const uint8_t* d = distance + uint64_t(y) * stride;
    uint8_t* m = mask + uint64_t(y) * uint64_t(width);
    if (!(int32_t(d[x]) < tolerance))
        return false;
    m[x] = 1;
    left = -1;
    for (int32_t c = x - 1; c >= 0; --c) {
        const bool inside = int32_t(d[c]) < tolerance;
        m[c] = inside ? 1 : 0;
        if (!inside) {
            left = c;
            break;
        }
    }
    right = width;
    for (int32_t c = x + 1; c < width; ++c) {
        const bool inside = int32_t(d[c]) < tolerance;
        m[c] = inside ? 1 : 0;
        if (!inside) {
            right = c;
            break;
        }
    }
    return true;
}

bool floodFillTolerance(const uint8_t* distance, uint64_t stride, uint8_t* mask, int32_t width, int32_t height,
                        int32_t seedX, int32_t seedY, int32_t tolerance) {
    std::fill(mask, mask + uint64_t(width) * uint64_t(height), uint8_t(0));
    // Both bounds are exclusive, so the first span holds just the seed. With a tolerance of 0 even
    // a seed at distance 0 fails, and the mask stays all 0.
    std::deque<Span> queue{{seedY, seedX - 1, seedX + 1}};
    while (!queue.empty()) {
        const Span s = queue.front();
        queue.pop_front();
        for (int32_t x = s.left + 1; x < s.right; ++x) {
            // Each run also queues the row it was reached from; skipping cells already at 1 is
            // what lets the queue run dry.
            if (mask[uint64_t(s.row) * uint64_t(width) + uint64_t(x)] == 1)
                continue;
            int32_t l, r;
            if (!fillRun(distance, stride, width, mask, x, s.row, l, r, tolerance))
                continue;
            // Columns l + 1 .. r - 1 lie straight below the run, which keeps the fill 4-connected;
            // fillRun may widen the new run beyond them.
            if (s.row + 1 < height)
                queue.push_back({s.row + 1, l, r});
            if (s.row > 0)
                queue.push_back({s.row - 1, l, r});
        }
    }
    return true;
}

SelTools::SelTools() : regionCount_(0), dirty_(false), tolerance_(16) {}

void SelTools::reset() {
    image_ = typed_image<uint8_t>();
    labels_.clear();
    selected_.clear();
    regionCount_ = 0;
}

bool SelTools::setImage(const any_image& image) {
    reset();
    if (image.empty())
        return true;
    image_ = image;
    labels_.resize(image_.width * image_.height);
    const typed_image<uint8_t> cost = edgeStrength(image_);
    regionCount_ = tobogganLabels(cost, labels_);
    // Labels index this array directly, so each must lie in 0 .. regionCount_ - 1.
    selected_.assign(regionCount_, 0);
    dirty_ = false;
    return true;
}

bool SelTools::magicWand(int32_t x, int32_t y) {
    if (image_.empty() || (image_.channels != 1 && image_.channels != 3))
        return false;
    const int32_t w = int32_t(image_.width), h = int32_t(image_.height);
    if (x < 0 || y < 0 || x >= w || y >= h)
        return false;
    const int32_t channels = int32_t(image_.channels);
    const uint8_t* reference = image_.row(uint64_t(y)) + uint64_t(x) * image_.channels;
    const uint8_t ref[3] = {reference[0], channels == 3 ? reference[1] : uint8_t(0),
                            channels == 3 ? reference[2] : uint8_t(0)};
    const uint64_t pixels = image_.width * image_.height;
    std::vector<uint8_t> distance(pixels), fill(pixels);
    colorDistance(image_.row(0), image_.stride, distance.data(), image_.width, w, h, channels, ref);
    floodFillTolerance(distance.data(), image_.width, fill.data(), w, h, x, y, tolerance_);
    // One filled pixel is enough to select its whole region. Earlier flags are left standing, so
    // repeated clicks add up.
    for (uint64_t i = 0; i < pixels; ++i)
        if (fill[i] == 1) selected_[uint64_t(labels_[i])] = 1;
    dirty_ = true;
    return true;
}

bool SelTools::setSelected(uint64_t x, uint64_t y, uint8_t flag) {
    if (image_.empty() || x >= image_.width || y >= image_.height)
        return false;
    uint8_t& s = selected_[uint64_t(labels_[y * image_.width + x])];
    if (s != flag) {
        s = flag;
        dirty_ = true;
    }
    return true;
}

bool SelTools::select(uint64_t x, uint64_t y) {
    return setSelected(x, y, 1);
}

bool SelTools::deselect(uint64_t x, uint64_t y) {
    return setSelected(x, y, 0);
}

bool SelTools::updateContours() {
    if (image_.empty())
        return false;
    if (!dirty_)
        return true;
    std::vector<uint8_t> mask(labels_.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = selected_[uint64_t(labels_[i])];
    extractContours(mask.data(), image_.width, int32_t(image_.width), int32_t(image_.height), contours_, 0);
    dirty_ = false;
    return true;
}

bool SelTools::clearSelection() {
    if (selected_.empty())
        return false;
    // With no region selected the outline is empty, so it is cleared here and needs no new trace.
    std::fill(selected_.begin(), selected_.end(), uint8_t(0));
    contours_.clear();
    dirty_ = false;
    return true;
}

bool SelTools::contours(PolygonSet& out) {
    updateContours();
    out = contours_;
    return true;
}
