/*
 * The default FeaturePoints form leaves its output untouched, so the default Keypoints form
 * converts an empty set unless a subclass overrides one of the two.
 */
#include "algorithm/features/detector_interfaces.h"

#include "algorithm/features/feature_points.h"
#include "algorithm/features/keypoints.h"

void pyramidal_descriptor::describe(const GaussianPyramid&, const FeaturePoints&, FeaturePoints&) {}

void pyramidal_descriptor::describe(const GaussianPyramid& pyramid, const FeaturePoints& points, Keypoints& out) {
    FeaturePoints described;
    describe(pyramid, points, described);
    Keypoints::fromFeaturePoints(described, out);
}
