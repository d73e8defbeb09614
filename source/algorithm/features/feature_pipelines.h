#pragma once

// The two CPU detection pipelines: Laplacian-of-Gaussian blobs on a six-octave pyramid, and Harris corners
// oriented and described on a one-octave pyramid of their own. Both orient with gradient histograms and
// describe with MLDB (binary) or gradient-grid (float) descriptors.

#include <memory>

#include "algorithm/features/detector_interfaces.h"
#include "algorithm/features/gaussian_pyramid.h"

struct KeypointDetectorPrivate {
    class FeatureDetector {
    public:
        virtual ~FeatureDetector() = default;
        virtual void detect(const typed_image<float>& grey, FeaturePoints& out) = 0;
        // in and out may be the same set.
        virtual void select(const FeaturePoints& in, FeaturePoints& out, uint64_t byResponse, uint64_t bySize) = 0;
        virtual void select(const Keypoints& in, Keypoints& out, uint64_t byResponse, uint64_t bySize) = 0;
        virtual void orient(FeaturePoints& points) = 0;
        virtual void describe(const FeaturePoints& points, Keypoints& out) = 0;
    };
};

class BlobDetector : public KeypointDetectorPrivate::FeatureDetector {
public:
    BlobDetector(int32_t mode, float threshold, bool binary, bool weakFilter);
    void detect(const typed_image<float>& grey, FeaturePoints& out) override;
    void select(const FeaturePoints& in, FeaturePoints& out, uint64_t byResponse, uint64_t bySize) override;
    void select(const Keypoints& in, Keypoints& out, uint64_t byResponse, uint64_t bySize) override;
    void orient(FeaturePoints& points) override;
    void describe(const FeaturePoints& points, Keypoints& out) override;

    std::unique_ptr<pyramidal_descriptor> descriptor;
    std::unique_ptr<pyramidal_orienter> orienter;
    std::unique_ptr<pyramidal_detector> detector;
    // The weak-point filter setting, which also makes the point selection a single cell.
    bool weakFilter;
};

class CornerDetector : public KeypointDetectorPrivate::FeatureDetector {
public:
    CornerDetector(int32_t mode, float threshold, bool binary);
    void detect(const typed_image<float>& grey, FeaturePoints& out) override;
    void select(const FeaturePoints& in, FeaturePoints& out, uint64_t byResponse, uint64_t bySize) override;
    void select(const Keypoints& in, Keypoints& out, uint64_t byResponse, uint64_t bySize) override;
    void orient(FeaturePoints& points) override;
    void describe(const FeaturePoints& points, Keypoints& out) override;

    std::unique_ptr<pyramidal_descriptor> descriptor;
    std::unique_ptr<pyramidal_orienter> orienter;
    std::unique_ptr<basic_detector> detector;
    std::unique_ptr<GaussianPyramid> pyramid;
};
