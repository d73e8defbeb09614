#include "camera/calibration.h"
#include "camera/calibration_files.h"
#include "camera/formats/opencv_calibration.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

namespace {

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

Calibration distorted() {
    Calibration c(1, 6000, 4000);
    c.f = 5000.0;
    c.cx = 23.0;
    c.cy = -17.0;
    c.k1 = -0.04;
    c.k2 = 0.02;
    c.k3 = -0.005;
    c.p1 = 0.0006;
    c.p2 = -0.0004;
    return c;
}

// The largest pixel distance between the two calibrations' projections of rays across the image.
double largestDifference(const Calibration& a, const Calibration& b) {
    double worst = 0.0;
    for (int i = 0; i <= 20; ++i)
        for (int j = 0; j <= 20; ++j) {
            const vector2<double> px(6000.0 * (0.02 + 0.96 * j / 20.0), 4000.0 * (0.02 + 0.96 * i / 20.0));
            vector3<double> ray;
            vector2<double> back;
            if (!a.unproject(px, ray) || !b.project(ray, back)) return 1e9;
            worst = std::max(worst, (back - px).norm());
        }
    return worst;
}

struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

TEST(CalibrationFormats, SaveThenLoadReproducesTheProjection) {
    TempDir dir;
    const Calibration c = distorted();
    const Calibration::Covariance none;
    for (int code = CalibrationFormatAustralis; code <= CalibrationFormatPhotomod; ++code) {
        SCOPED_TRACE(calibrationFormatInfo(code)->scriptingName);
        const std::string path = dir.file("camera" + std::to_string(code));
        Calibration loaded;
        {
            Quiet quiet;
            ASSERT_TRUE(Calibration::save(path, code, c, "Test camera", {0, 0}, {0, 0}, 50, 0, 0, none, nullptr));
            ASSERT_TRUE(Calibration::load(path, code, loaded, 6000, 4000, {0, 0}, 0, 0, 0));
        }
        EXPECT_EQ(loaded.width, 6000u);
        EXPECT_EQ(loaded.height, 4000u);
        EXPECT_LT(largestDifference(c, loaded), 0.05);
    }
}

}  // namespace
