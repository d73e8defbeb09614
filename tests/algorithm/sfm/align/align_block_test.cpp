#include "algorithm/sfm/block.h"
#include "algorithm/sfm/block_align.h"
#include "algorithm/sfm/synthetic_block.h"

#include "geom/spatial_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using SFM::Block;

// The block of the synthetic scene with every pose, point and sensor state forgotten, as a loader delivers it.
Block unalignedBlock(const synthetic::BlockSettings& settings, synthetic::TrueScene& truth) {
    Block b = synthetic::makeBlock(settings, truth);
    for (SFM::Camera& c : b.cameras) {
        c.aligned = 0;
        c.rotation = matrix3x3<double>();
    }
    for (SFM::Station& s : b.stations) {
        s.positioned = 0;
        s.position = {};
    }
    for (SFM::Point& p : b.points) p.flags = 0;
    for (SFM::Sensor& s : b.sensors) {
        s.enabled = 0;
        const double extent = 0.5 * ((s.extent[2] - s.extent[0]) + (s.extent[3] - s.extent[1]));
        s.accuracy = 0.002 * extent;
        s.pixelThreshold = 0.004 * extent;
    }
    return b;
}

SFM::Params alignParams() {
    SFM::Params p;
    p.ransacConfidence = 0.999;
    p.verbose = 1;
    return p;
}

// RMS distance of the camera centres after the least-squares similarity onto the truth.
double centreError(const Block& b, const synthetic::TrueScene& truth) {
    std::vector<vector3<double>> estimated, reference;
    for (uint64_t i = 0; i < b.cameras.size(); ++i) {
        if (!b.cameras[i].aligned) continue;
        estimated.push_back(b.stations[b.cameras[i].stationIndex].position);
        reference.push_back(truth.centres[i]);
    }
    matrix4x4<double> T;
    if (!geom::findSimilarity3D(T, estimated.data(), reference.data(), estimated.size(), nullptr, true, nullptr))
        return INFINITY;
    double sum = 0.0;
    for (uint64_t i = 0; i < estimated.size(); ++i) sum += (SFM::applySimilarity(T, estimated[i]) - reference[i]).squaredNorm();
    return std::sqrt(sum / double(estimated.size()));
}

TEST(BlockAlign, SyntheticFrameBlockAlignsEveryCamera) {
    synthetic::BlockSettings settings;
    settings.gridX = 5;
    settings.gridY = 6;
    settings.obliques = 6;
    settings.points = 1500;
    settings.noise = 0.5;
    synthetic::TrueScene truth;
    Block b = unalignedBlock(settings, truth);
    testing::internal::CaptureStdout();
    const bool ok = b.align(alignParams(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("processing block: 36 photos"), std::string::npos);
    EXPECT_NE(out.find("finished sfm in "), std::string::npos);
    uint64_t aligned = 0;
    for (const SFM::Camera& c : b.cameras) aligned += c.aligned;
    EXPECT_EQ(aligned, b.cameras.size()) << out;
    EXPECT_LT(centreError(b, truth), 0.02) << out;
}

}  // namespace
