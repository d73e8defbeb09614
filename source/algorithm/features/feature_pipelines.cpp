/*
 * Wires a detector, an orienter and a descriptor into two pipelines behind one interface.
 * Orienting and describing sample the pyramid of the latest detect call, so detect has to run
 * first and the points must come from that same image. The blob pipeline borrows the pyramid its
 * detector built, while the corner pipeline builds a separate one after detection.
 */
#include "algorithm/features/feature_pipelines.h"

#include <new>

#include "algorithm/features/feature_points.h"
#include "algorithm/features/gradient_grid_descriptor.h"
#include "algorithm/features/harris_detector.h"
#include "algorithm/features/histogram_orienter.h"
#include "algorithm/features/keypoint_selection.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/features/log_detector.h"
#include "algorithm/features/mldb_descriptor.h"

namespace {

std::unique_ptr<pyramidal_descriptor> makeDescriptor(bool binary) {
    if (binary) return std::make_unique<MLDB>(std::string());
    return std::make_unique<GradientGrid>(4, 8);
}

}  // namespace

BlobDetector::BlobDetector(int32_t mode, float threshold, bool binary, bool weak)
    : descriptor(makeDescriptor(binary)),
      orienter(std::make_unique<HistogramOrienter>()),
      detector(std::make_unique<LoG>(mode, 6, 3, 10, 1.6f, threshold, 7.0f)),
      weakFilter(weak) {}

void BlobDetector::detect(const typed_image<float>& grey, FeaturePoints& out) { detector->detect(grey, out); }

void BlobDetector::select(const FeaturePoints& in, FeaturePoints& out, uint64_t byResponse, uint64_t bySize) {
    // The weak-point setting acts on this overload only; the Keypoints overload passes false.
    selectKeypoints(in, out, byResponse, bySize, weakFilter);
}

void BlobDetector::select(const Keypoints& in, Keypoints& out, uint64_t byResponse, uint64_t bySize) {
    selectKeypoints(in, out, byResponse, bySize, false);
}

void BlobDetector::orient(FeaturePoints& points) { orienter->orient(detector->pyramid(), points); }

void BlobDetector::describe(const FeaturePoints& points, Keypoints& out) {
    descriptor->describe(detector->pyramid(), points, out);
}

// Modes below 1 become 1 for both the detector and the pyramid, so that the two agree on the pixel
// grid and the upsampled first octave is not used here.
CornerDetector::CornerDetector(int32_t mode, float threshold, bool binary)
    : descriptor(makeDescriptor(binary)),
      orienter(std::make_unique<HistogramOrienter>()),
      detector(std::make_unique<Harris>(mode < 1 ? 1 : mode, threshold, 0.06f)),
      pyramid(std::make_unique<GaussianPyramid>()) {
    pyramid->init(mode < 1 ? 1 : mode, 1, 5, 3, 1.6f);
}

void CornerDetector::detect(const typed_image<float>& grey, FeaturePoints& out) {
    // A failed detection leaves as an exception before the pyramid is rebuilt, so the pyramid then
    // still belongs to the previous image.
    if (!detector->detect(static_cast<const float*>(grey.data), grey.stride, grey.width, grey.height, out))
        throw std::bad_alloc();
    pyramid->build(grey);
}

void CornerDetector::select(const FeaturePoints& in, FeaturePoints& out, uint64_t byResponse, uint64_t bySize) {
    selectKeypoints(in, out, byResponse, bySize, false);
}

void CornerDetector::select(const Keypoints& in, Keypoints& out, uint64_t byResponse, uint64_t bySize) {
    selectKeypoints(in, out, byResponse, bySize, false);
}

void CornerDetector::orient(FeaturePoints& points) { orienter->orient(*pyramid, points); }

void CornerDetector::describe(const FeaturePoints& points, Keypoints& out) { descriptor->describe(*pyramid, points, out); }
