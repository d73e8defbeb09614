#pragma once

// The finished keypoint set of one photo (or one point cloud): image pixel coordinates, byte descriptors,
// points stored class by class, and one colour sample per point. The matchers consume it, the tie points keep
// one per camera, and project files carry it in the stream form written by `write`.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "image/any_image.h"

class FeaturePoints;

struct KeypointRecord {
    float x = 0;         // column in image pixels, pixel centres at .5 (x of a 3D point)
    float y = 0;         // row
    float z = 0;         // depth or third coordinate; meaningful with the set's hasZ
    float size = 0;      // in image pixels (point cloud units for 3D sets)
    float response = 0;
    double value = 0;    // meaningful with the set's hasValue
};

// Lexicographic by size, response, x, y, z, value; floats by "less than" (equal values and NaNs pass on).
bool keypointRecordLess(const KeypointRecord& a, const KeypointRecord& b);

class Keypoints {
public:
    // Descriptor kinds: unit-length float vectors made from the bytes, or bit strings.
    static constexpr int32_t kEuclidean = 0;
    static constexpr int32_t kHamming = 1;

    Keypoints();

    uint64_t size() const { return points.size(); }
    bool empty() const { return points.empty(); }
    // A photo set has both sizes non-zero; anything else is a 3D set.
    bool isPhotoSet() const { return width != 0 && height != 0; }

    // Empties the points, descriptors and classes (capacity kept), resets the colours and the header.
    void clear();
    void swap(Keypoints& other);
    // std::runtime_error "Incompatible keypoints dimension" / "Incompatible keypoints distance type".
    void checkDimension(uint64_t d) const;
    void checkDistanceType(int32_t t) const;
    // width, height, distanceType, dimension, hasZ, hasValue.
    void copyHeader(const Keypoints& from);
    // One class id per point (class k repeated classSizes[k] times, cut at the end of the points).
    void classIds(std::vector<int32_t>& out) const;
    // The class of point i; std::runtime_error "failed to get class" for an index beyond the classes.
    int32_t classOf(uint64_t i) const;
    // The index of the first point of each class.
    std::vector<uint64_t> classStarts() const;
    // Regroups the points by one id per point; negative ids drop their points, no id at all clears the set.
    // Colours are left alone (it runs before colours are attached).
    void groupByClass(const std::vector<int32_t>& ids);
    // Copies the points whose mask byte is non-zero into `out` (another object), class by class with their
    // colours; returns their indices in this set.
    std::vector<uint64_t> select(const uint8_t* mask, Keypoints& out) const;
    // Merges other into this set class by class: for each class this set's points, then other's. Throws
    // std::runtime_error "Incompatible dimensions" when both have points and their descriptor lengths differ;
    // sets of another distance type or flags are ignored, as sets of one photo never differ there.
    void append(const Keypoints& other);

    // The stored byte stream (little-endian, no padding): a 40-byte header, or a 48-byte "KPTS" header when
    // the set has z or values; class sizes; points; values; colours; descriptors.
    uint64_t streamSize() const;
    void write(std::ostream& out) const;
    // Reads a stream into this set. False for a stream that is not understood, truncated or inconsistent
    // (class sizes that do not add up, blocks longer than what is left of the stream); nothing is then kept
    // and no block is allocated beyond what the stream holds.
    bool read(std::istream& in);

    // Photo keypoints from a detector's octave points: image coordinates, bytes quantised from the floats,
    // grouped by class. distanceType, hasZ and colours keep what this set had.
    static void fromFeaturePoints(const FeaturePoints& source, Keypoints& destination);
    // Point cloud keypoints: coordinates unchanged, a 3D header with hasZ.
    static void fromFeaturePoints3d(const FeaturePoints& source, Keypoints& destination);
    // One KeyPoint per point with unit-length float descriptors, for the Euclidean matchers.
    static void toFeaturePoints(const Keypoints& source, FeaturePoints& destination);

    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t dimension = 0;  // descriptor bytes per point
    int32_t distanceType = kEuclidean;
    bool hasZ = false;
    bool hasValue = false;
    std::vector<KeypointRecord> points;
    std::vector<uint8_t> descriptors;
    std::vector<uint32_t> classSizes;
    // One pixel per point (width = points, height 1), or empty.
    any_image colors;
};

// Writes the bytes of point i's float row into the destination's descriptors: each component times
// 255 / (largest component), rounded, at most 255.
void quantizeDescriptor(const FeaturePoints& source, Keypoints& destination, uint64_t i);

// Resets an image to the empty state of a cleared set (sizes 0, storage released, roles -1; a typed image
// keeps its type).
void resetImage(any_image& image);
