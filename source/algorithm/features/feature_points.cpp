/*
 * Stores keypoints as two parallel heap blocks, records and descriptor rows, plus an optional
 * vector of values, and filters, merges and regroups them in step. Row i of each block describes
 * the same point, so every reorder or removal has to move all three together. Growth goes through
 * growRecords and growDescriptors, which do not shrink a block. The two removal filters build a
 * byte mask, let select copy the survivors into a temporary set and swap that in.
 */
#include "algorithm/features/feature_points.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "image/any_image.h"

namespace {

constexpr uint64_t kDescriptorAlignment = 64;

// Refuses a product that would wrap, since a wrapped size would allocate a block too small for the
// writes that follow. The test for a zero first factor also keeps the division defined.
uint64_t checkedProduct(uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) throw std::bad_alloc();
    return a * b;
}

}  // namespace

bool keyPointLess(const KeyPoint& a, const KeyPoint& b) {
    int c = compareField(a.class_id, b.class_id);
    if (c == 0) c = compareField(a.octave, b.octave);
    if (c == 0) c = compareField(a.intvl, b.intvl);
    if (c == 0) c = compareField(a.y, b.y);
    if (c == 0) c = compareField(a.x, b.x);
    if (c == 0) c = compareField(a.z, b.z);
    if (c == 0) c = compareField(a.size, b.size);
    if (c == 0) c = compareField(a.angle, b.angle);
    if (c == 0) c = compareField(a.response, b.response);
    return c < 0;
}

// For octave 2, a base scale of 0 gives 4 * 0.5 = 2 image pixels per octave pixel, and a base
// scale of 1 gives 4.
float octaveScale(int32_t octave, int32_t baseScale) {
    const float s = baseScale != 0 ? static_cast<float>(baseScale) : 0.5f;
    return std::ldexp(1.0f, octave) * s;
}

FeaturePoints::~FeaturePoints() {
    std::free(points_);
    std::free(descriptors_);
}

// The copy gets blocks of exactly the source's count, not its capacity. An empty source passes on
// only its header: dimension and values stay at their defaults.
FeaturePoints::FeaturePoints(const FeaturePoints& other)
    : width(other.width), height(other.height), baseScale(other.baseScale) {
    if (other.count_ == 0) return;
    resize(other.count_, other.dimension_);
    std::memcpy(points_, other.points_, other.count_ * sizeof(KeyPoint));
    if (dimension_ != 0) std::memcpy(descriptors_, other.descriptors_, count_ * dimension_ * sizeof(float));
    values = other.values;
}

// The copy is made before anything here changes, so a failed allocation leaves this set as it was;
// the old blocks are freed with the temporary.
FeaturePoints& FeaturePoints::operator=(const FeaturePoints& other) {
    if (this != &other) {
        FeaturePoints copy(other);
        swap(copy);
    }
    return *this;
}

FeaturePoints::FeaturePoints(FeaturePoints&& other) noexcept { swap(other); }

// The target's former contents go to the source, which frees them when it is destroyed or reuses
// them.
FeaturePoints& FeaturePoints::operator=(FeaturePoints&& other) noexcept {
    swap(other);
    return *this;
}

void FeaturePoints::swap(FeaturePoints& other) noexcept {
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(baseScale, other.baseScale);
    values.swap(other.values);
    std::swap(points_, other.points_);
    std::swap(descriptors_, other.descriptors_);
    std::swap(pointCapacity_, other.pointCapacity_);
    std::swap(descriptorCapacity_, other.descriptorCapacity_);
    std::swap(count_, other.count_);
    std::swap(dimension_, other.dimension_);
}

void FeaturePoints::clear() {
    count_ = 0;
    dimension_ = 0;
}

void FeaturePoints::growRecords(uint64_t n) {
    if (pointCapacity_ >= n) return;
    // The result is checked before it replaces points_, because a failed realloc leaves the old
    // block allocated and still owned here.
    void* grown = std::realloc(points_, checkedProduct(n, sizeof(KeyPoint)));
    if (grown == nullptr) throw std::bad_alloc();
    points_ = static_cast<KeyPoint*>(grown);
    pointCapacity_ = n;
}

// A fresh block is allocated and copied because realloc does not promise to keep the 64-byte
// alignment. The whole old capacity is copied, so the contents survive whatever the current count
// and dimension are.
void FeaturePoints::growDescriptors(uint64_t floats) {
    if (descriptorCapacity_ >= floats) return;
    const uint64_t bytes = checkedProduct(floats, sizeof(float));
    void* block = nullptr;
    if (posix_memalign(&block, kDescriptorAlignment, bytes) != 0 || block == nullptr) throw std::bad_alloc();
    if (descriptorCapacity_ != 0) std::memcpy(block, descriptors_, descriptorCapacity_ * sizeof(float));
    std::free(descriptors_);
    descriptors_ = static_cast<float*>(block);
    descriptorCapacity_ = floats;
}

// Both blocks grow before count and dimension change, so a throw leaves those two untouched.
// Existing floats are not rearranged for a new dimension, and added records and rows are
// uninitialised until the caller writes them.
void FeaturePoints::resize(uint64_t n, uint64_t dim) {
    growRecords(n);
    growDescriptors(checkedProduct(n, dim));
    dimension_ = dim;
    count_ = n;
}

// The scarcer block decides: room for 1000 records but only 6400 floats at dimension 64 gives
// min(1000, 100) = 100 points.
uint64_t FeaturePoints::capacity() const {
    if (dimension_ == 0) return pointCapacity_;
    return std::min(pointCapacity_, descriptorCapacity_ / dimension_);
}

void FeaturePoints::reserve(uint64_t n) {
    growRecords(n);
    growDescriptors(checkedProduct(n, dimension_));
}

void FeaturePoints::push_back(const KeyPoint& record, const float* descriptor) {
    if (capacity() < count_ + 1) reserve(count_ + (count_ <= 1023 ? 512 : count_ / 2));
    points_[count_] = record;
    if (dimension_ != 0) std::memcpy(descriptors_ + count_ * dimension_, descriptor, dimension_ * sizeof(float));
    ++count_;
}

void FeaturePoints::copyHeader(const FeaturePoints& from) {
    width = from.width;
    height = from.height;
    baseScale = from.baseScale;
}

void FeaturePoints::groupByClass() {
    if (count_ < 2) return;
    int32_t lo = points_[0].class_id, hi = lo;
    for (uint64_t i = 1; i < count_; ++i) {
        lo = std::min(lo, points_[i].class_id);
        hi = std::max(hi, points_[i].class_id);
    }
    // With a single class the order is already right, which saves the allocations below.
    if (lo == hi) return;
    // A stable counting sort over the class values present; the values of huge class ranges are collected
    // once so that sparse ids cost no more than dense ones.
    std::vector<int32_t> classes(count_);
    for (uint64_t i = 0; i < count_; ++i) classes[i] = points_[i].class_id;
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    // Counts go in one place to the right, so that the running sum turns them into first
    // positions. For class ids 7, 3, 7 the classes are 3 and 7, the slots 1, 0, 1, the counts 0,
    // 1, 2 and the sums 0, 1, 3; the points then land at 1, 0 and 2.
    std::vector<uint64_t> start(classes.size() + 1, 0);
    std::vector<uint32_t> slot(count_);
    for (uint64_t i = 0; i < count_; ++i) {
        slot[i] = static_cast<uint32_t>(std::lower_bound(classes.begin(), classes.end(), points_[i].class_id) -
                                        classes.begin());
        ++start[slot[i] + 1];
    }
    for (size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];

    KeyPoint* records = static_cast<KeyPoint*>(std::malloc(count_ * sizeof(KeyPoint)));
    float* rows = nullptr;
    if (records == nullptr) throw std::bad_alloc();
    if (dimension_ != 0) {
        rows = static_cast<float*>(std::malloc(count_ * dimension_ * sizeof(float)));
        if (rows == nullptr) {
            std::free(records);
            throw std::bad_alloc();
        }
    }
    std::vector<double> reordered(values.empty() ? 0 : values.size());
    for (uint64_t i = 0; i < count_; ++i) {
        // Advancing the class's next free position while walking the points in their old order is
        // what keeps the sort stable.
        const uint64_t to = start[slot[i]]++;
        records[to] = points_[i];
        if (rows != nullptr) std::memcpy(rows + to * dimension_, descriptors_ + i * dimension_, dimension_ * sizeof(float));
        if (!values.empty() && i < values.size() && to < reordered.size()) reordered[to] = values[i];
    }
    // The result is copied back rather than adopted, because the temporaries hold only count_
    // entries and malloc does not promise the descriptor block's alignment.
    std::memcpy(points_, records, count_ * sizeof(KeyPoint));
    if (rows != nullptr) std::memcpy(descriptors_, rows, count_ * dimension_ * sizeof(float));
    std::free(records);
    std::free(rows);
    if (!values.empty()) values.swap(reordered);
}

// The mask needs one byte per point, and only the value 1 selects; 255 would not. Counting first
// lets out be sized once. out must be a different set, since resizing it would change the count
// and dimension the copy loop still reads; the filters below therefore pass a temporary.
std::vector<uint64_t> FeaturePoints::select(const uint8_t* mask, FeaturePoints& out) const {
    uint64_t k = 0;
    for (uint64_t i = 0; i < count_; ++i) k += mask[i] == 1 ? 1 : 0;
    out.resize(k, dimension_);
    if (values.empty())
        out.values.clear();
    else
        out.values.resize(k);
    out.copyHeader(*this);
    std::vector<uint64_t> indices(k);
    uint64_t slot = 0;
    for (uint64_t j = 0; j < count_; ++j) {
        if (mask[j] != 1) continue;
        out.points_[slot] = points_[j];
        indices[slot] = j;
        if (values.size() > j) out.values[slot] = values[j];
        if (dimension_ != 0)
            std::memcpy(out.descriptors_ + slot * dimension_, descriptors_ + j * dimension_, dimension_ * sizeof(float));
        ++slot;
    }
    return indices;
}

void FeaturePoints::append(const FeaturePoints& other) {
    // The dimension is adopted before capacity() is asked, because that answer depends on it.
    if (count_ == 0) dimension_ = other.dimension_;
    if (dimension_ != other.dimension_) throw std::runtime_error("Incompatible dimensions");
    const uint64_t total = count_ + other.count_;
    if (capacity() < total) reserve(total);
    if (other.count_ != 0) {
        std::memcpy(points_ + count_, other.points_, other.count_ * sizeof(KeyPoint));
        if (dimension_ != 0)
            std::memcpy(descriptors_ + count_ * dimension_, other.descriptors_,
                        other.count_ * dimension_ * sizeof(float));
    }
    // Values are simply concatenated, so they stay aligned with the points only if both sets hold
    // one per point or neither holds any.
    values.insert(values.end(), other.values.begin(), other.values.end());
    count_ = total;
}

void FeaturePoints::removeWeakPoints() {
    const uint64_t n = count_;
    if (n == 0) return;
    std::vector<double> responses(n);
    for (uint64_t i = 0; i < n; ++i) responses[i] = points_[i].response;
    // Only the rank at the 99th percentile is needed; NaNs are ordered last so that the selection is defined.
    const uint64_t at = std::min<uint64_t>(n - 1, static_cast<uint64_t>(std::floor(static_cast<double>(n) * 0.99)));
    // Partial selection is enough and cheaper than a full sort. With 250 points the rank is
    // floor(247.5) = 247; for small sets, such as 10 points with rank 9, it is the largest
    // response.
    std::nth_element(responses.begin(), responses.begin() + static_cast<std::ptrdiff_t>(at), responses.end(),
                     [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    // A response of 40 at that rank gives a threshold of 1.
    const double threshold = 0.025 * responses[at];
    std::vector<uint8_t> keep(n);
    uint64_t dropped = 0;
    for (uint64_t i = 0; i < n; ++i) {
        // A NaN response fails this comparison and is dropped.
        keep[i] = static_cast<double>(points_[i].response) >= threshold ? 1 : 0;
        dropped += keep[i] ? 0 : 1;
    }
    // One write of the whole line, so that lines of concurrent workers never interleave.
    std::ostringstream line;
    line << "filtered " << dropped << " out of " << n << " weak points ("
         << static_cast<double>(dropped) / static_cast<double>(n) * 100.0 << "%)\n";
    std::cout << line.str() << std::flush;
    FeaturePoints kept;
    select(keep.data(), kept);
    swap(kept);
}

void FeaturePoints::removeMaskedPoints(const any_image& mask) {
    if (count_ == 0 || mask.width == 0 || mask.height == 0 || mask.channels == 0 || mask.elem_size == 0) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(mask.data);
    // The stride counts elements, so it is scaled to bytes here. The column is later added as a
    // plain byte offset, which fits a mask of one 8-bit channel.
    const uint64_t rowBytes = mask.stride * mask.elem_size;
    std::vector<uint8_t> keep(count_);
    for (uint64_t i = 0; i < count_; ++i) {
        const KeyPoint& p = points_[i];
        const float d = octaveScale(p.octave, baseScale);
        // Shifts the pixel centre to 0, scales to image pixels and shifts back. A point at 10.5 in
        // octave 1 with base scale 1 gives 10 * 2 + 0.5 = 20.5, hence column 20; in octave 0 with
        // base scale 0 it gives 5.5, hence column 5.
        const double fx = std::trunc((p.x - 0.5f) * d + 0.5f);
        const double fy = std::trunc((p.y - 0.5f) * d + 0.5f);
        // The bounds are tested in floating point before the conversion to unsigned, which is
        // undefined for negative or oversized values. NaN coordinates fail the test and count as
        // outside.
        bool inside = fx >= 0 && fy >= 0 && fx < static_cast<double>(mask.width) && fy < static_cast<double>(mask.height);
        if (inside) {
            const uint64_t X = static_cast<uint64_t>(fx), Y = static_cast<uint64_t>(fy);
            inside = bytes[X + Y * rowBytes] != 0;
        }
        keep[i] = inside ? 1 : 0;
    }
    FeaturePoints kept;
    select(keep.data(), kept);
    swap(kept);
}
