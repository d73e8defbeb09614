#pragma once

// The working set of the keypoint detectors: points in the coordinates of the pyramid octave they were found
// in, with float descriptors. The point records are the 36-byte layout that device kernels read and write, and
// the descriptors sit in one 64-byte aligned block of `dimension` floats per point, so that both move to and
// from device buffers in single transfers and vector distance code can read whole rows.

#include <cstdint>
#include <vector>

class any_image;

struct KeyPoint {
    float x;         // column in pixels of the point's octave, pixel centres at .5
    float y;         // row, same convention
    float z;         // third coordinate of 3D keypoints; 0 for image keypoints
    float size;      // scale in pixels of the octave
    float angle;     // orientation in radians; -1 while the point has none
    float response;  // detector strength, larger is stronger
    int32_t octave;
    int32_t intvl;     // scale level within the octave
    int32_t class_id;  // matching only compares points of equal class
};
static_assert(sizeof(KeyPoint) == 36, "KeyPoint is the device record layout");

// One field of the record orders: -1 or 1 when one value is less than the other, 0 when neither is (equal
// values, or a NaN), so that the comparison passes on to the next field.
template <class T>
int compareField(T a, T b) {
    if (a < b) return -1;
    if (b < a) return 1;
    return 0;
}

// Lexicographic by class_id, octave, intvl, y, x, z, size, angle, response; floats by "less than", so that
// equal values and NaNs pass on to the next field. The last tie-break of the grid selection.
bool keyPointLess(const KeyPoint& a, const KeyPoint& b);

// Pixel size of an octave-o point in image pixels: 2^o times the base scale (0 stands for 1/2, octave 0 being
// the image upsampled twice), in single precision.
float octaveScale(int32_t octave, int32_t baseScale);

class FeaturePoints {
public:
    FeaturePoints() = default;
    ~FeaturePoints();
    FeaturePoints(const FeaturePoints& other);
    FeaturePoints& operator=(const FeaturePoints& other);
    FeaturePoints(FeaturePoints&& other) noexcept;
    FeaturePoints& operator=(FeaturePoints&& other) noexcept;

    void swap(FeaturePoints& other) noexcept;

    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    KeyPoint* points() { return points_; }
    const KeyPoint* points() const { return points_; }
    float* descriptors() { return descriptors_; }
    const float* descriptors() const { return descriptors_; }
    float* descriptor(uint64_t i) { return descriptors_ + i * dimension_; }
    const float* descriptor(uint64_t i) const { return descriptors_ + i * dimension_; }
    uint64_t dimension() const { return dimension_; }

    // Count and dimension 0; both blocks and `values` kept, so that a set reused across tiles does not
    // reallocate.
    void clear();
    // Grows the record block to exactly n records and the descriptor block to exactly n * dim floats when
    // they are smaller (std::bad_alloc keeps the old blocks), then sets count n and dimension dim.
    void resize(uint64_t n, uint64_t dim);
    void resize(uint64_t n) { resize(n, dimension_); }
    uint64_t capacity() const;
    // Room for n points at the current dimension; count unchanged.
    void reserve(uint64_t n);
    // Appends one record and, with a dimension, `dimension` floats from `descriptor`. Grows by 512 records
    // while small and by half the count from 1024 on. `values` is the caller's business here.
    void push_back(const KeyPoint& record, const float* descriptor);
    void copyHeader(const FeaturePoints& from);
    // Stable reorder by ascending class_id (values follow their points).
    void groupByClass();
    // Writes the points whose mask byte is 1 into out (resized, header copied) and returns their indices.
    std::vector<uint64_t> select(const uint8_t* mask, FeaturePoints& out) const;
    // Appends all points of other; an empty set first takes other's dimension. Throws std::runtime_error
    // "Incompatible dimensions" when the dimensions then differ.
    void append(const FeaturePoints& other);

    // Drops the points whose response is below 2.5 % of the 99th percentile of the set's responses and
    // prints "filtered D out of N weak points (P%)".
    void removeWeakPoints();
    // Drops the points that fall outside the 8-bit mask (0 = excluded) of the image they were detected in,
    // or outside that image. An empty mask keeps every point.
    void removeMaskedPoints(const any_image& mask);

    uint64_t width = 0;     // image the points were detected in; 0 for a 3D set
    uint64_t height = 0;
    int32_t baseScale = 0;  // image pixels per octave-0 pixel; 0 stands for 1/2
    std::vector<double> values;  // per-point values of 3D keypoints: empty or one per point

private:
    void growRecords(uint64_t n);
    void growDescriptors(uint64_t floats);

    KeyPoint* points_ = nullptr;
    float* descriptors_ = nullptr;
    uint64_t pointCapacity_ = 0;
    uint64_t descriptorCapacity_ = 0;
    uint64_t count_ = 0;
    uint64_t dimension_ = 0;
};
