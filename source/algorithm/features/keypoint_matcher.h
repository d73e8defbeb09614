#pragma once

// Matches the keypoints of query photos against those of one train photo, class by class, each class through
// its own descriptor matcher: for every query keypoint the index of the matched train keypoint, or -1.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoint_matcher_params.h"
#include "algorithm/features/keypoints.h"
#include "gpu/device.h"
#include "geom/vector.h"

namespace feat {
class abstract_matcher;
}

class KeypointMatcherPrivate {
public:
    explicit KeypointMatcherPrivate(const KeypointMatcherParams& params) : params_(params) {}
    virtual ~KeypointMatcherPrivate() = default;

    KeypointMatcherParams params_;
    float radius_ = 0;
    uint64_t trainDimension_ = 0;
    int32_t trainDistanceType_ = 0;
    Keypoints paddedTrain_;
    FeaturePoints trainFeatures_;
    FeaturePoints queryFeatures_;
    std::vector<std::shared_ptr<feat::abstract_matcher>> matchers_;
    std::vector<uint64_t> classStarts_;
    std::vector<vector2<float>> trainPositions_;
    // The train set as last given (or its padded copy): its classes and point count.
    std::vector<uint32_t> trainClassSizes_;
    uint64_t trainPointCount_ = 0;
};

class KeypointMatcher {
public:
    explicit KeypointMatcher(const KeypointMatcherParams& params);
    ~KeypointMatcher();
    KeypointMatcher(const KeypointMatcher& other);
    KeypointMatcher& operator=(const KeypointMatcher& other);

    bool isCPU() const { return true; }
    bool isOpenCL() const { return false; }
    bool isCuda() const { return false; }
    // No device matcher exists in this build: every device is refused and matching stays on the processor.
    bool useDevice(const gpu::Device& device);
    // Whether any GPU can take matching in this build (no: the pools then list no devices at all).
    static bool deviceMatching() { return false; }

    // The train set must stay alive and unchanged while queries are matched against it.
    void setTrain(const Keypoints& train);
    // Guided: a gridWidth x gridHeight grid of radius-sized cells, cellOffsets one block of cells per class.
    void setTrainGuided(const Keypoints& train, int gridWidth, int gridHeight, const std::vector<int>& cellOffsets,
                        float radius);
    // Throws "Incompatible keypoints dimension" / "Incompatible keypoints distance type" for a set that does not
    // fit the train set. `positions` are the query points' predicted positions in the train photo (guided).
    void matchQuery(const Keypoints& query, std::vector<int>& matches, const std::vector<vector2<float>>* positions = nullptr);
    void matchQueries(const std::vector<const Keypoints*>& queries, std::vector<std::vector<int>>& matches,
                      const std::function<void(double)>& progress);
    // Guided matching of every set needs its centres; a missing entry fails with std::runtime_error
    // "Missing predicted positions".
    void matchQueriesGuided(const std::vector<const Keypoints*>& queries,
                            const std::vector<std::vector<vector2<float>>>& centers,
                            const std::vector<std::vector<int>>& cells, std::vector<std::vector<int>>& matches,
                            const std::function<void(double)>& progress);

private:
    void train(const Keypoints& set, int gridWidth, int gridHeight, const std::vector<int>& cellOffsets, float radius);
    void checkQuery(const Keypoints& query) const;
    void matchAll(const std::vector<const Keypoints*>& queries, const std::vector<std::vector<vector2<float>>>* centers,
                  std::vector<std::vector<int>>& matches, const std::function<void(double)>& progress);
    std::shared_ptr<feat::abstract_matcher> createMatcher(int32_t distanceType, bool hasZ) const;

    std::unique_ptr<KeypointMatcherPrivate> d_;
};

// Copies a set with its binary descriptors widened to whole 8-byte words (the added bytes 0).
void padBinaryDescriptors(const Keypoints& source, Keypoints& destination);
