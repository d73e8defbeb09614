#pragma once

// Fixture photos and outside references shared by the keypoint tests: photos made by feature_reference.py
// from scikit-image samples warped by known homographies, a small camera fake, and helpers that hand keypoint
// sets to the reference script.

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithm/features/detection_camera.h"
#include "algorithm/features/keypoints.h"
#include "image/image_io.h"
#include "support/test_support.h"

namespace feature_fixtures {

inline std::string referenceScript() {
    return std::string(CORVANTIS_TEST_DATA) + "/../algorithm/features/feature_reference.py";
}

// Runs the reference script and returns its "name value" lines.
inline std::vector<std::pair<std::string, std::string>> runReference(const std::string& arguments) {
    const testing_support::CommandResult r =
        testing_support::runCommand(std::string(testing_support::systemPython()) + " '" + referenceScript() + "' " + arguments);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::pair<std::string, std::string>> lines;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        lines.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
    return lines;
}

inline std::string value(const std::vector<std::pair<std::string, std::string>>& lines, const std::string& name) {
    for (const auto& [k, v] : lines)
        if (k == name) return v;
    ADD_FAILURE() << "reference gave no " << name;
    return "0";
}

// A photo and its copy warped by a similarity with a mild tilt; returns the homography (row-major) from the
// first to the second.
struct WarpedPair {
    std::string first;
    std::string second;
    std::string homography;  // nine numbers separated by spaces
};

inline WarpedPair makeWarpedPair(const testing_support::TempDir& dir, const std::string& source, int width,
                                 int height, double angle, double scale, double tilt, const std::string& tag = "") {
    WarpedPair pair{dir.file(source + tag + "_a.png"), dir.file(source + tag + "_b.png"), ""};
    std::ostringstream args;
    args << "pair '" << pair.first << "' '" << pair.second << "' " << width << " " << height << " " << source << " "
         << angle << " " << scale << " " << tilt;
    pair.homography = value(runReference(args.str()), "H");
    return pair;
}

inline any_image loadPhoto(const std::string& path) {
    ImageTagMap tags;
    return readImage(path, ChannelLayout::fromFormat(ChannelLayout::RGB), DT_UINT8, 0, tags);
}

// The nine numbers of a homography as text, row-major.
inline matrix3x3<double> parseHomography(const std::string& text) {
    matrix3x3<double> H;
    std::istringstream in(text);
    for (double& v : H.m) in >> v;
    return H;
}

inline vector2<double> mapPoint(const matrix3x3<double>& H, double x, double y) {
    const double w = H.m[6] * x + H.m[7] * y + H.m[8];
    return {(H.m[0] * x + H.m[1] * y + H.m[2]) / w, (H.m[3] * x + H.m[4] * y + H.m[5]) / w};
}

inline void writePoints(const Keypoints& set, const std::string& path) {
    std::ofstream out(path);
    out.precision(9);
    for (const KeypointRecord& p : set.points) out << p.x << " " << p.y << " " << p.size << "\n";
}

// A camera of a frame photo with everything a detection run reads.
class FakeCamera : public DetectionCamera {
public:
    int32_t key() const override { return key_; }
    bool hasChunk() const override { return chunk_; }
    bool hasSensor() const override { return sensor_; }
    bool hasPhoto() const override { return !photo_.empty() || photoError_; }
    any_image loadPhoto() const override {
        if (photoError_) throw std::runtime_error("Can't read photo");
        return photo_;
    }
    uint64_t width() const override { return photo_.width; }
    uint64_t height() const override { return photo_.height; }
    any_image mask() const override { return mask_.empty() ? any_image(typed_image<uint8_t>()) : mask_; }
    any_image depthImage() const override { return depth_; }
    int32_t primaryChannel() const override { return primary_; }
    int32_t sensorLayer() const override { return 0; }
    int32_t sensorType() const override { return type_; }
    Calibration sensorCalibration() const override { return calibration_; }
    bool isFilmCamera() const override { return film_; }
    bool sensorHasDepth() const override { return !depth_.empty(); }
    bbox2<double> fiducialBounds() const override { return fiducials_; }
    bool hasFilmTransform() const override { return film_; }
    matrix3x3<double> filmTransform() const override { return filmTransform_; }

    int32_t key_ = 0;
    bool chunk_ = true;
    bool sensor_ = true;
    bool photoError_ = false;
    any_image photo_;
    any_image mask_;
    any_image depth_;
    int32_t primary_ = -1;
    int32_t type_ = 1;
    Calibration calibration_;
    bool film_ = false;
    bbox2<double> fiducials_;
    matrix3x3<double> filmTransform_ = matrix3x3<double>::identity();
};

}  // namespace feature_fixtures
