// Detection quality against OpenCV's detectors on photos warped by known homographies: the blob pipeline's
// repeatability must stay within 10 points of SIFT's (float descriptors) and of AKAZE's (binary descriptors)
// at the same point count.

#include <gtest/gtest.h>

#include <cstdlib>

#include "algorithm/features/keypoint_detector.h"
#include "algorithm/features/keypoints.h"
#include "feature_fixtures.h"

using namespace feature_fixtures;

namespace {

// One warp of a sample photo. The flag selects the binary descriptors and with them the OpenCV
// detector to compare with.
struct Case {
    const char* source;
    double angle, scale, tilt;
    bool binary;
};

class DetectionQuality : public ::testing::TestWithParam<Case> {};

TEST_P(DetectionQuality, RepeatabilityMatchesOpenCvAtEqualCount) {
    const Case c = GetParam();
    testing_support::TempDir dir;
    const WarpedPair pair = makeWarpedPair(dir, c.source, 640, 480, c.angle, c.scale, c.tilt);
    KeypointDetectorSettings settings;
    settings.binary_features = c.binary;
    KeypointDetector detector(settings);
    Keypoints a0, a1, b0, b1;
    // Both photos go through the same detector with the same limit of 2000 and no mask, so a
    // difference in the points comes from the warp.
    detector.detect(loadPhoto(pair.first), any_image(), a0, a1, 2000, 0, false);
    detector.detect(loadPhoto(pair.second), any_image(), b0, b1, 2000, 0, false);
    // Repeatability over a handful of points would say little, so both photos must yield more than
    // 200.
    ASSERT_GT(a0.size(), 200u);
    ASSERT_GT(b0.size(), 200u);
    writePoints(a0, dir.file("a.txt"));
    writePoints(b0, dir.file("b.txt"));
    const auto lines = runReference("repeat '" + pair.first + "' '" + pair.second + "' '" + dir.file("a.txt") + "' '" +
                                    dir.file("b.txt") + "' " + pair.homography + (c.binary ? " akaze" : " sift"));
    const double ours = std::atof(value(lines, "ours").c_str());
    const double theirs = std::atof(value(lines, c.binary ? "akaze" : "sift").c_str());
    std::printf("%s %s: %zu / %zu points, repeatability %.3f, OpenCV %.3f\n", c.source, c.binary ? "MLDB" : "float",
                a0.size(), b0.size(), ours, theirs);
    // The margin is absolute: if OpenCV reaches 0.62, ours has to be above 0.52.
    EXPECT_GT(ours, theirs - 0.10);
}

// The astronaut warp appears with both descriptor kinds, which allows their results to be compared
// on the same images.
INSTANTIATE_TEST_SUITE_P(Warps, DetectionQuality,
                         ::testing::Values(Case{"astronaut", 0.3, 0.9, 0.1, false}, Case{"coffee", -0.6, 1.1, 0.2, false},
                                           Case{"astronaut", 0.3, 0.9, 0.1, true}, Case{"rocket", 0.5, 0.8, 0.15, true}));

}  // namespace
