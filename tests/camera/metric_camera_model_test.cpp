/*
 * Tests a camera model that measures focal length and principal point in millimetres, and its
 * conversion to and from the pixel-based Calibration. Projection is checked against hand-computed
 * pixels and derivatives against central differences; the conversions are judged by the
 * coefficients they fill in and by how closely both models project the same rays. They also report
 * to stdout, which captured() collects so that the messages can be compared.
 */
#include "camera/metric_camera_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// 10 mm over 0.01 mm pixels is a focal length of 1000 pixels, with the principal point at pixel
// 500.
MetricCameraModel plainModel() {
    MetricCameraModel m;
    m.width = m.height = 1000;
    m.pixelSizeX = m.pixelSizeY = 0.01;
    m.focalLength = 10.0;
    return m;
}

// GoogleTest holds one stdout capture at a time, so run must not call captured() itself.
std::string captured(const std::function<void()>& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

TEST(MetricCameraModel, ProjectionAndDerivatives) {
    MetricCameraModel m = plainModel();
    // A slope of 0.1 gives 1 mm on the sensor, or 100 pixels from the centre at 500.
    EXPECT_EQ(m.project({0.1, 0.1, 1.0}), vector2<double>(600.0, 600.0));
    m.x0 = 0.2;
    m.y0 = -0.3;
    // With z = 0 just the principal point is left: 500 + 0.2 / 0.01 = 520, and y0 = -0.3 goes down
    // by 30 rows because y points up.
    EXPECT_EQ(m.project({0.4, -0.2, 0.0}), vector2<double>(520.0, 530.0));

    m = plainModel();
    m.pixelSizeY = 0.012;
    const double values[] = {10.0, 0.2, -0.3, 1e-3, -2e-5, 3e-7, 4e-4, -3e-4, 2e-3, -1e-3};
    for (int k = 0; k < MetricCameraModel::ParamCount; ++k) m.setParam(k, values[k]);
    const vector3<double> ray(0.21, -0.17, 1.1);
    std::array<double, MetricCameraModel::ParamCount> du, dv;
    m.derivatives(ray, du, dv);
    for (int k = 0; k < MetricCameraModel::ParamCount; ++k) {
        const double h = 1e-6 * std::max(1.0, std::abs(values[k]));
        MetricCameraModel a = m, b = m;
        a.setParam(k, values[k] + h);
        b.setParam(k, values[k] - h);
        const vector2<double> d = (a.project(ray) - b.project(ray)) / (2.0 * h);
        EXPECT_NEAR(du[k], d.x, 1e-5 * std::max(1.0, std::abs(d.x))) << k;
        EXPECT_NEAR(dv[k], d.y, 1e-5 * std::max(1.0, std::abs(d.y))) << k;
    }
}

TEST(MetricCameraModel, FittedTermsFollowTheCalibration) {
    struct Case {
        const char* what;
        int type;
        double k1, p1, p3, s1, b1;
        bool radial, decentering, affinity;
    };
    const Case cases[] = {
        {"no distortion", 1, 0, 0, 0, 0, 0, false, false, false},
        {"p3 alone", 1, 0, 0, 0.01, 0, 0, false, false, false},
        {"thin prism alone", 1, 0, 0, 0, 2e-4, 0, true, false, false},
        {"fisheye without terms", 3, 0, 0, 0, 0, 0, true, false, false},
        {"all", 1, -0.05, 3e-4, 0, 0, 2.0, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calibration cal(c.type, 6000, 4000);
        cal.f = 5000.0;
        cal.cx = 20.0;
        cal.cy = -11.0;
        cal.k1 = c.k1;
        cal.p1 = c.p1;
        cal.p3 = c.p3;
        cal.s1 = c.s1;
        cal.b1 = c.b1;
        MetricCameraModel m;
        const std::string out = captured([&] {
            EXPECT_TRUE(m.fromCalibration(cal, {0.005, 0.005}, bbox2<double>(0, 0, 6000, 4000)));
        });
        EXPECT_NE(out.find("Calibration converted, mean error = "), std::string::npos) << out;
        // One coefficient stands for its group. A group left out of the fit stays exactly 0, which
        // is why no tolerance is needed.
        EXPECT_EQ(m.k1 != 0.0, c.radial);
        EXPECT_EQ(m.p1 != 0.0, c.decentering);
        EXPECT_EQ(m.b1 != 0.0, c.affinity);
        // Just the first two cases get here; fitted radial terms could share their effect with the
        // focal length.
        if (c.type == 1 && !c.radial) {
            // F from the focal length in y, the principal point in millimetres with y up.
            EXPECT_NEAR(m.focalLength, 25.0, 1e-9);
            EXPECT_NEAR(m.x0, 20.0 * 0.005, 1e-9);
            EXPECT_NEAR(m.y0, 11.0 * 0.005, 1e-9);
        }
    }
}

TEST(MetricCameraModel, RoundTripThroughCalibration) {
    MetricCameraModel m;
    m.width = 6000;
    m.height = 4000;
    m.pixelSizeX = m.pixelSizeY = 0.004;
    m.focalLength = 24.0;
    m.x0 = 0.05;
    m.y0 = -0.03;
    m.k1 = -2e-4;
    m.k2 = 3e-7;
    m.p1 = 1e-5;
    m.p2 = -2e-5;
    Calibration c;
    const std::string printed = captured([&] { c = calibrationFromMetricModel(m); });
    EXPECT_NE(printed.find("Calibration initialized, mean error = "), std::string::npos) << printed;
    // 24 mm / 0.004 mm = 6000 pixels.
    EXPECT_NEAR(c.f, 6000.0, 1.0);
    MetricCameraModel back;
    captured([&] { EXPECT_TRUE(back.fromCalibration(c, {0.004, 0.004}, bbox2<double>(0, 0, 6000, 4000))); });
    for (double s : {0.02, 0.5, 0.98})
        for (double t : {0.02, 0.5, 0.98}) {
            // Rays through nine image points, near the borders and at the centre: s = 0.02 gives x
            // = (120 - 3000) * 0.004 / 24 = -0.48.
            const vector3<double> ray((6000.0 * s - 3000.0) * 0.004 / 24.0, (4000.0 * t - 2000.0) * 0.004 / 24.0, 1.0);
            EXPECT_LT((back.project(ray) - m.project(ray)).norm(), 0.05) << s << " " << t;
        }

    // Zero sizes and focal lengths fail before sampling.
    Calibration untouched(1, 10, 10);
    Calibration::Covariance cov;
    MetricCameraModel zero = m;
    zero.pixelSizeX = 0.0;
    EXPECT_EQ(captured([&] { EXPECT_FALSE(zero.toCalibration(untouched, cov, bbox2<double>(0, 0, 6000, 4000))); }),
              "Calibration initialization failed\n");
    EXPECT_EQ(untouched, Calibration(1, 10, 10));
    EXPECT_FALSE(m.toCalibration(untouched, cov, bbox2<double>(0, 0, 0, 0)));
    Calibration noFocal = c;
    noFocal.f = 0.0;
    EXPECT_EQ(captured([&] { EXPECT_FALSE(back.fromCalibration(noFocal, {0.004, 0.004}, bbox2<double>(0, 0, 60, 40))); }),
              "lm_opt error\nCalibration conversion failed\n");
    // A zero in one of the two pixel sizes is enough to fail.
    EXPECT_FALSE(back.fromCalibration(c, {0.004, 0.0}, bbox2<double>(0, 0, 60, 40)));
}

}  // namespace
