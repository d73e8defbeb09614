#pragma once

// Keypoint budgets spread over the image: `selectKeypoints` keeps a requested number of points so that every
// cell of a regular grid (over the photo, or over the bounding box of a 3D set) gets its share, taking in each
// cell the strongest points by response and the largest by size in the requested proportion.

#include <cstdint>
#include <vector>

class FeaturePoints;
class Keypoints;

namespace match {

// Decides the grid for a set and a target total, and maps each point to its cell (-1: in no cell).
template <class Set>
class KeypointToCellMapper {
public:
    KeypointToCellMapper(const Set& source, uint64_t total, bool singleCell);

    // Throws std::runtime_error "Unsupported keypoint type" for a photo-grid query on a set without size.
    int32_t cell(uint64_t i) const;

    uint64_t cellCount = 0;
    uint64_t pointCount = 0;

private:
    const Set& set_;
    uint64_t f_ = 1;
    bool single_ = false;
    bool planar_ = true;
    double lo_[3] = {0, 0, 0};
    double extent_[3] = {0, 0, 0};
};

}  // namespace match

// max(1, floor(sqrt(total / 8))).
uint64_t gridCellsPerSide(uint64_t total);

// Quotas per cell that sum to min(total, points in cells): every cell gets at most its points, the shortfall
// of small cells is shared evenly by the others, and the remainder goes one point at a time to the
// lowest-numbered cells that can take it.
std::vector<uint64_t> cellQuotas(const std::vector<uint64_t>& cellSizes, uint64_t pointCount, uint64_t total);

// Copy form: destination holds the kept points of source (another object; the same object means the
// in-place form). Returns the kept indices in the destination's order. Both counts 0 keeps every point that
// lies in a cell. A FeaturePoints source with descriptors is refused with "Selecting descriptors not
// implemented".
std::vector<uint64_t> selectKeypoints(const Keypoints& source, Keypoints& destination, uint64_t nByResponse,
                                      uint64_t nBySize, bool singleCell);
std::vector<uint64_t> selectKeypoints(const FeaturePoints& source, FeaturePoints& destination, uint64_t nByResponse,
                                      uint64_t nBySize, bool singleCell);
// In-place form: changes the set only when the total is not 0 and below its point count; otherwise returns
// 0 .. n-1 and keeps every point.
std::vector<uint64_t> selectKeypoints(Keypoints& set, uint64_t nByResponse, uint64_t nBySize, bool singleCell);
std::vector<uint64_t> selectKeypoints(FeaturePoints& set, uint64_t nByResponse, uint64_t nBySize, bool singleCell);
