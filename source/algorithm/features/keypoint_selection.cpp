/*
 * Thins a keypoint set to a point budget while keeping the survivors spread over space. The mapper
 * puts points into grid cells, each cell's points are sorted once by response and once by size,
 * cellQuotas divides the budget over the cells, and one keep mask filled from both lists goes to
 * the set's own select(). Two small access structs let the same templates serve Keypoints and
 * FeaturePoints. The in-place form selects into a temporary set and swaps it in, so the source is
 * not overwritten while it is still being read.
 */
#include "algorithm/features/keypoint_selection.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoints.h"
#include "core/exceptions.h"
#include "core/omp_toggle.h"

namespace {

// What the selection reads of the two kinds of sets.
struct KeypointsAccess {
    const Keypoints& s;
    uint64_t count() const { return s.points.size(); }
    bool photo() const { return s.width != 0 && s.height != 0; }
    // Position in image pixels (x, y) and the third coordinate.
    void position(uint64_t i, float& x, float& y, float& z) const {
        const KeypointRecord& r = s.points[i];
        x = r.x;
        y = r.y;
        z = r.z;
    }
    float size(uint64_t i) const { return s.points[i].size; }
    float response(uint64_t i) const { return s.points[i].response; }
    bool less(uint64_t a, uint64_t b) const { return keypointRecordLess(s.points[a], s.points[b]); }
};

// In a photo, positions and sizes of FeaturePoints are relative to the point's octave, so both are
// scaled to image pixels here. Without that, points of different octaves could not share one grid
// or be compared by size.
struct FeaturePointsAccess {
    const FeaturePoints& s;
    uint64_t count() const { return s.size(); }
    bool photo() const { return s.width != 0 && s.height != 0; }
    void position(uint64_t i, float& x, float& y, float& z) const {
        const KeyPoint& p = s.points()[i];
        if (photo()) {
            const float d = octaveScale(p.octave, s.baseScale);
            // The half-pixel shift keeps pixel centres aligned between the scales: with d = 2, x =
            // 10 becomes 9.5 * 2 + 0.5 = 19.5.
            x = (p.x - 0.5f) * d + 0.5f;
            y = (p.y - 0.5f) * d + 0.5f;
        } else {
            x = p.x;
            y = p.y;
        }
        z = p.z;
    }
    float size(uint64_t i) const {
        const KeyPoint& p = s.points()[i];
        return photo() ? p.size * octaveScale(p.octave, s.baseScale) : p.size;
    }
    float response(uint64_t i) const { return s.points()[i].response; }
    bool less(uint64_t a, uint64_t b) const { return keyPointLess(s.points()[a], s.points()[b]); }
};

KeypointsAccess access(const Keypoints& s) { return {s}; }
FeaturePointsAccess access(const FeaturePoints& s) { return {s}; }

struct CellEntry {
    float a;
    float b;
    uint64_t index;
};

// When both keys tie, the set's full record order decides, so the choice between tied but
// different records does not depend on std::sort, which is not stable.
template <class Access>
bool entryLess(const CellEntry& u, const CellEntry& v, const Access& set) {
    if (u.a < v.a) return true;
    if (v.a < u.a) return false;
    if (u.b < v.b) return true;
    if (v.b < u.b) return false;
    return set.less(u.index, v.index);
}

int parallelThreads() { return OMPToggle::use_omp_ ? omp_get_max_threads() : 1; }

void prepareDestination(const Keypoints& source, Keypoints& destination) {
    destination.clear();
    destination.copyHeader(source);
}

void prepareDestination(const FeaturePoints& source, FeaturePoints& destination) {
    // Checked before the clear, so a refused call leaves destination as it was.
    if (source.dimension() != 0) throw std::runtime_error("Selecting descriptors not implemented");
    destination.clear();
    destination.values.clear();
    destination.copyHeader(source);
}

std::vector<uint64_t> selectMasked(const Keypoints& source, const std::vector<uint8_t>& keep, Keypoints& destination) {
    return source.select(keep.data(), destination);
}

std::vector<uint64_t> selectMasked(const FeaturePoints& source, const std::vector<uint8_t>& keep,
                                   FeaturePoints& destination) {
    return source.select(keep.data(), destination);
}

// The two sets must be different objects, because destination is cleared first. Points that the
// mapper places in no cell enter no list and are dropped, even when both counts are 0.
template <class Set>
std::vector<uint64_t> selectCopy(const Set& source, Set& destination, uint64_t nByResponse, uint64_t nBySize,
                                 bool singleCell) {
    prepareDestination(source, destination);
    const auto set = access(source);
    const uint64_t n = set.count();
    uint64_t total = nByResponse + nBySize;
    if (total == 0) total = n;
    if (total == 0) return {};

    const match::KeypointToCellMapper<Set> mapper(source, total, singleCell);
    if (mapper.cellCount == 0) throwAssertionError("Zero cell count", __LINE__);
    std::vector<std::vector<CellEntry>> byResponse(mapper.cellCount), bySize(mapper.cellCount);
    for (uint64_t i = 0; i < n; ++i) {
        const int32_t c = mapper.cell(i);
        if (c < 0) continue;
        if (static_cast<uint64_t>(c) >= mapper.cellCount)
            throwAssertionError("Cell index out of range", __LINE__, static_cast<uint64_t>(c), mapper.cellCount);
        const float size = set.size(i), response = set.response(i);
        byResponse[static_cast<size_t>(c)].push_back({response, size, i});
        bySize[static_cast<size_t>(c)].push_back({size, response, i});
    }

    // Each iteration sorts only its own two lists, so the threads share no writable data.
    const int64_t cells = static_cast<int64_t>(mapper.cellCount);
#pragma omp parallel for schedule(dynamic, 1) num_threads(parallelThreads())
    for (int64_t c = 0; c < cells; ++c) {
        auto less = [&set](const CellEntry& u, const CellEntry& v) { return entryLess(u, v, set); };
        std::sort(byResponse[static_cast<size_t>(c)].begin(), byResponse[static_cast<size_t>(c)].end(), less);
        std::sort(bySize[static_cast<size_t>(c)].begin(), bySize[static_cast<size_t>(c)].end(), less);
    }

    std::vector<uint64_t> sizes(mapper.cellCount);
    for (uint64_t c = 0; c < mapper.cellCount; ++c) sizes[c] = byResponse[c].size();
    const std::vector<uint64_t> quotas = cellQuotas(sizes, mapper.pointCount, total);

    std::vector<uint8_t> keep(n, 0);
    const float r = static_cast<float>(nByResponse) / static_cast<float>(total);
    for (uint64_t c = 0; c < mapper.cellCount; ++c) {
        const uint64_t q = quotas[c];
        // Splits the quota in the requested proportion, rounding the response part down: 30 by
        // response and 10 by size give r = 0.75, so a quota of 8 becomes a = 6 and b = 2.
        uint64_t a = static_cast<uint64_t>(static_cast<float>(q) * r);
        uint64_t b = q - std::min(a, q);
        // Walks from the back, where the ascending sort put the largest keys. Points already
        // marked are skipped without using up want, so the size pass moves on to its next
        // candidates and the cell still reaches its quota.
        auto take = [&keep](const std::vector<CellEntry>& list, uint64_t& want) {
            for (size_t k = list.size(); k > 0 && want > 0; --k) {
                const uint64_t i = list[k - 1].index;
                if (keep[i]) continue;
                keep[i] = 1;
                --want;
            }
        };
        take(byResponse[c], a);
        take(bySize[c], b);
    }
    return selectMasked(source, keep, destination);
}

// A budget of 0 or one that covers the set skips selectCopy. Points outside the grid then stay,
// and a FeaturePoints set with descriptors is not refused.
template <class Set>
std::vector<uint64_t> selectInPlace(Set& set, uint64_t nByResponse, uint64_t nBySize, bool singleCell) {
    const uint64_t total = nByResponse + nBySize;
    const uint64_t n = access(static_cast<const Set&>(set)).count();
    if (total != 0 && total < n) {
        Set kept;
        std::vector<uint64_t> indices = selectCopy(static_cast<const Set&>(set), kept, nByResponse, nBySize, singleCell);
        set.swap(kept);
        return indices;
    }
    std::vector<uint64_t> all(n);
    std::iota(all.begin(), all.end(), uint64_t(0));
    return all;
}

}  // namespace

namespace match {

// Keeps a reference to source, which must outlive the mapper and stay unchanged, since cell()
// reads it again. pointCount is set before the single-cell return because cellQuotas needs it in
// that case too.
template <class Set>
KeypointToCellMapper<Set>::KeypointToCellMapper(const Set& source, uint64_t total, bool singleCell) : set_(source) {
    const auto set = access(source);
    pointCount = set.count();
    single_ = singleCell;
    if (singleCell) {
        cellCount = 1;
        return;
    }
    planar_ = set.photo();
    // Aims at about eight budgeted points per cell of a flat grid: a total of 800 gives 10 per
    // side and 100 cells. In 3D the same 10 would make 1000 cells for 800 points, so the side is
    // halved to 5, which makes 125.
    f_ = gridCellsPerSide(total);
    if (planar_) {
        while (f_ * f_ > total) f_ /= 2;
        f_ = std::max<uint64_t>(f_, 1);
        cellCount = f_ * f_;
        return;
    }
    while (f_ * f_ * f_ > total) f_ /= 2;
    f_ = std::max<uint64_t>(f_, 1);
    cellCount = f_ * f_ * f_;
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = std::numeric_limits<double>::max();
        hi[k] = -std::numeric_limits<double>::max();
    }
    for (uint64_t i = 0; i < pointCount; ++i) {
        float p[3];
        set.position(i, p[0], p[1], p[2]);
        for (int k = 0; k < 3; ++k) {
            // The running value must stay the first argument: comparisons with NaN are false, so
            // std::min and std::max then return it and a NaN coordinate does not spoil the box.
            lo[k] = std::min(lo[k], double(p[k]));
            hi[k] = std::max(hi[k], double(p[k]));
        }
    }
    for (int k = 0; k < 3; ++k) {
        lo_[k] = lo[k];
        extent_[k] = hi[k] - lo[k];
    }
}

template <class Set>
int32_t KeypointToCellMapper<Set>::cell(uint64_t i) const {
    if (single_) return 0;
    const auto set = access(set_);
    float p[3];
    if (planar_) {
        if (set_.width == 0 || set_.height == 0) throw std::runtime_error("Unsupported keypoint type");
        set.position(i, p[0], p[1], p[2]);
        const float f = static_cast<float>(f_);
        // With f = 10 and a width of 4000, x = 1234 gives 3.085 and so column 3, while x = 4000
        // gives 10 and lies outside the grid.
        const float fx = p[0] * f / static_cast<float>(set_.width);
        const float fy = p[1] * f / static_cast<float>(set_.height);
        // Truncation toward zero: a point just left of or above the image still falls in the first cell.
        if (!(fx > -1.0f && fx < f && fy > -1.0f && fy < f)) return -1;
        const int64_t cx = static_cast<int64_t>(fx), cy = static_cast<int64_t>(fy);
        if (cx < 0 || cy < 0 || cx >= static_cast<int64_t>(f_) || cy >= static_cast<int64_t>(f_)) return -1;
        return static_cast<int32_t>(cx + static_cast<int64_t>(f_) * cy);
    }
    set.position(i, p[0], p[1], p[2]);
    // A flat axis (a planar scan) is one cell thick, and points on the far face of the box belong to the last
    // cell, so that no point of a set falls out of the grid.
    int64_t c[3];
    for (int k = 0; k < 3; ++k) {
        if (!(extent_[k] > 0)) {
            if (std::isnan(p[k])) return -1;
            c[k] = 0;
            continue;
        }
        const double q = (double(p[k]) - lo_[k]) / extent_[k] * static_cast<double>(f_);
        if (!(q >= 0)) return -1;
        // On the far face q equals f_, for example 5 with five cells per side, and the minimum
        // brings it back to index 4.
        c[k] = std::min<int64_t>(static_cast<int64_t>(f_) - 1, static_cast<int64_t>(q));
    }
    const int64_t f = static_cast<int64_t>(f_);
    return static_cast<int32_t>(c[0] + f * (c[1] + f * c[2]));
}

template class KeypointToCellMapper<Keypoints>;
template class KeypointToCellMapper<FeaturePoints>;

}  // namespace match

uint64_t gridCellsPerSide(uint64_t total) {
    const uint64_t f = static_cast<uint64_t>(std::floor(std::sqrt(static_cast<double>(total) * 0.125)));
    return std::max<uint64_t>(1, f);
}

// Finds one cap for the cells. Sizes 2, 10, 20 with total 15: the cell of 2 keeps its points, the
// other two share the remaining 13, so cap = 6 and the quotas are 2, 6, 6. The point left over
// goes to the first cell with room, giving 2, 7, 6.
std::vector<uint64_t> cellQuotas(const std::vector<uint64_t>& cellSizes, uint64_t pointCount, uint64_t total) {
    const uint64_t m = cellSizes.size();
    std::vector<uint64_t> quotas(m, 0);
    if (m == 0) return quotas;
    std::vector<uint64_t> t = cellSizes;
    std::sort(t.begin(), t.end());
    uint64_t cap = pointCount;
    if (t[0] * m > total) {
        cap = total / m;
    } else {
        uint64_t prefix = t[0];
        // prefix counts the points of the small cells that fit whole. Once the m - j remaining
        // cells cannot each have t[j] points, they split what is left. The step before has shown
        // that prefix is at most total, so the subtraction cannot wrap. Without a break, cap stays
        // pointCount and limits nothing.
        for (uint64_t j = 1; j < m; ++j) {
            if (t[j] * (m - j) + prefix > total) {
                cap = (total - prefix) / (m - j);
                break;
            }
            prefix += t[j];
        }
    }
    uint64_t assigned = 0;
    for (uint64_t k = 0; k < m; ++k) {
        quotas[k] = std::min(cellSizes[k], cap);
        assigned += quotas[k];
    }
    // One pass is enough: the rounding remainder is smaller than the number of capped cells, and
    // each of those has room for one more point.
    for (uint64_t k = 0; k < m && assigned < total; ++k) {
        if (quotas[k] < cellSizes[k]) {
            ++quotas[k];
            ++assigned;
        }
    }
    return quotas;
}

std::vector<uint64_t> selectKeypoints(const Keypoints& source, Keypoints& destination, uint64_t nByResponse,
                                      uint64_t nBySize, bool singleCell) {
    // The copy form would clear its own source if both arguments were the same object.
    if (&source == &destination) return selectInPlace(destination, nByResponse, nBySize, singleCell);
    return selectCopy(source, destination, nByResponse, nBySize, singleCell);
}

std::vector<uint64_t> selectKeypoints(const FeaturePoints& source, FeaturePoints& destination, uint64_t nByResponse,
                                      uint64_t nBySize, bool singleCell) {
    if (&source == &destination) return selectInPlace(destination, nByResponse, nBySize, singleCell);
    return selectCopy(source, destination, nByResponse, nBySize, singleCell);
}

std::vector<uint64_t> selectKeypoints(Keypoints& set, uint64_t nByResponse, uint64_t nBySize, bool singleCell) {
    return selectInPlace(set, nByResponse, nBySize, singleCell);
}

std::vector<uint64_t> selectKeypoints(FeaturePoints& set, uint64_t nByResponse, uint64_t nBySize, bool singleCell) {
    return selectInPlace(set, nByResponse, nBySize, singleCell);
}
