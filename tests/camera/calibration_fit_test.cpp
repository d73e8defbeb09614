/*
 * Tests the two least-squares fits of the camera code against exact synthetic data.
 * Calibration::initialize fits a calibration to ray and pixel samples, and fitConversion fits the
 * parameters of another projection model to samples taken from a calibration. The samples carry no
 * noise, so the true parameters are a perfect solution and tolerances can be tight. Both functions
 * report on standard output, which the tests capture and match together with the fitted values.
 */
#include "camera/calibration.h"
#include "camera/calibration_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>

namespace {

// The 100 x 100 grid of the conversions: rays through the image of `c`, with their pixels.
std::vector<CalibrationSample> gridSamples(const Calibration& c) {
    std::vector<CalibrationSample> samples;
    const double W = static_cast<double>(c.width), H = static_cast<double>(c.height);
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j) {
            // Dividing by 99 makes s and t run from -0.5 to 0.5 inclusive, so the grid touches the
            // image edges. The ray inverts centre and focal length but not distortion: for W =
            // 6000, cx = 21, f = 4200 and j = 0, x is -3021 / 4200 = -0.719.
            const double s = j / 99.0 - 0.5, t = i / 99.0 - 0.5;
            const vector3<double> ray((s * W - c.cx) / c.f, (t * H - c.cy) / c.f, 1.0);
            vector2<double> px;
            // Rays that do not project are dropped, so callers that count on the full 10000
            // samples assert it.
            if (c.project(ray, px)) samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
        }
    return samples;
}

struct FitOutput {
    bool ok;
    std::string text;
};

// c supplies the starting values and receives the result. The capture closes here on a normal
// return, so a caller may run another fit straight away.
FitOutput runInitialize(Calibration& c, const std::vector<CalibrationSample>& samples,
                        Calibration::Covariance& covariance, int mask) {
    testing::internal::CaptureStdout();
    const bool ok = Calibration::initialize(c, samples, covariance, mask);
    return {ok, testing::internal::GetCapturedStdout()};
}

// "Calibration initialized, mean error = <m> pix, max error = <x> pix", after the solver's progress line.
void parseResult(const std::string& text, double& mean, double& max) {
    // The match is anchored at the end, so nothing may follow the result line. ASSERT_TRUE
    // requires a void function, hence the output parameters; on a mismatch only this helper
    // returns and the caller's values stay as they were.
    const std::regex line(R"(lm optimize: [x-]+ \S+ -> \S+\nCalibration initialized, mean error = (\S+) pix, max error = (\S+) pix\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line)) << text;
    mean = std::stod(m[1]);
    max = std::stod(m[2]);
}

TEST(CalibrationFit, RecoversASyntheticFrameCalibration) {
    Calibration truth(1, 6000, 4000);
    truth.f = 4200.0;
    truth.cx = 21.0;
    truth.cy = -14.0;
    truth.b1 = 6.0;
    truth.b2 = 1.5;
    truth.k1 = -0.09;
    truth.k2 = 0.03;
    truth.k3 = -0.004;
    truth.p1 = 0.0005;
    truth.p2 = -0.0003;
    const std::vector<CalibrationSample> samples = gridSamples(truth);
    ASSERT_EQ(samples.size(), 10000u);

    Calibration fitted(1, 6000, 4000);
    fitted.b2 = truth.b2;
    Calibration::Covariance covariance;
    // Every parameter that initialize fits, with B2 and K4 among them.
    const int mask = 0xCFDF;
    // 0xCFDF sets bits 0 to 4, 6 to 11, 14 and 15, which is the list of parameters the covariance
    // must report below. Bits 5, 12 and 13 are clear.
    const FitOutput out = runInitialize(fitted, samples, covariance, mask);
    ASSERT_TRUE(out.ok) << out.text;
    double mean = -1.0, max = -1.0;
    parseResult(out.text, mean, max);
    EXPECT_LT(mean, 1e-6);
    EXPECT_LT(max, 1e-5);
    EXPECT_NEAR(fitted.f, truth.f, 1e-6);
    EXPECT_NEAR(fitted.cx, truth.cx, 1e-6);
    EXPECT_NEAR(fitted.cy, truth.cy, 1e-6);
    EXPECT_NEAR(fitted.b1, truth.b1, 1e-6);
    EXPECT_NEAR(fitted.b2, truth.b2, 1e-6);
    EXPECT_NEAR(fitted.k1, truth.k1, 1e-9);
    EXPECT_NEAR(fitted.k2, truth.k2, 1e-9);
    EXPECT_NEAR(fitted.k3, truth.k3, 1e-9);
    EXPECT_NEAR(fitted.p1, truth.p1, 1e-10);
    EXPECT_NEAR(fitted.p2, truth.p2, 1e-10);
    // Parameters the data do not need come out exactly zero.
    EXPECT_EQ(fitted.k4, 0.0);
    EXPECT_EQ(fitted.s1, 0.0);
    EXPECT_EQ(fitted.s2, 0.0);

    const std::vector<int> expected = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 14, 15};
    EXPECT_EQ(covariance.params, expected);
    ASSERT_EQ(covariance.matrix.size(), expected.size() * expected.size());
    // The matrix is square with one row per listed parameter, so entry i * n + i is a variance and
    // cannot be negative.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_GE(covariance.matrix[i * expected.size() + i], 0.0);
}

TEST(CalibrationFit, NeverFittedParametersAndMasks) {
    Calibration truth(1, 4000, 3000);
    truth.f = 3000.0;
    truth.k1 = -0.05;
    const std::vector<CalibrationSample> samples = gridSamples(truth);

    Calibration fitted(1, 4000, 3000);
    // Nonzero starting values reveal what happens to parameters that are not fitted: b3 keeps its
    // 0.7, while p3, s4 and the unmasked cx are reset to zero.
    fitted.b3 = 0.7;
    fitted.p3 = 0.2;
    fitted.s4 = 0.1;
    fitted.cx = 55.0;
    Calibration::Covariance covariance;
    const int mask = (1 << Calibration::F) | (1 << Calibration::B3) | (1 << Calibration::K1) |
                     (1 << Calibration::P3) | (1 << Calibration::P4) | (1 << Calibration::S3) |
                     (1 << Calibration::S4);
    const FitOutput out = runInitialize(fitted, samples, covariance, mask);
    ASSERT_TRUE(out.ok);
    // Seven bits are requested, yet only F (0) and K1 (6) are fitted and reported.
    EXPECT_EQ(covariance.params, (std::vector<int>{0, 6}));
    EXPECT_EQ(fitted.b3, 0.7);
    EXPECT_EQ(fitted.p3, 0.0);
    EXPECT_EQ(fitted.s4, 0.0);
    EXPECT_EQ(fitted.cx, 0.0);  // not in the mask
    EXPECT_NEAR(fitted.f, 3000.0, 1e-6);
    EXPECT_NEAR(fitted.k1, -0.05, 1e-10);
}

TEST(CalibrationFit, FisheyeTypesAndDegenerateSamples) {
    for (int type : {3, 10}) {
        Calibration truth(type, 4000, 3000);
        truth.f = 1300.0;
        truth.k1 = 0.02;
        truth.cy = 9.0;
        // Rays over a wide cone, pixels from the fisheye model.
        std::vector<CalibrationSample> samples;
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) {
                // Angles of up to 1.3 rad across and 1.0 rad down; the tangent turns them into
                // rays with Z = 1, and tan 1.3 is already about 3.6.
                const double a = (j / 39.0 - 0.5) * 2.6, b = (i / 39.0 - 0.5) * 2.0;
                const vector3<double> ray(std::tan(a), std::tan(b), 1.0);
                vector2<double> px;
                ASSERT_TRUE(truth.project(ray, px));
                samples.push_back({ray.x, ray.y, ray.z, px.x, px.y});
            }
        Calibration fitted(type, 4000, 3000);
        Calibration::Covariance covariance;
        // 0x47 sets bits 0, 1, 2 and 6, with the focal length at 0 and K1 at 6.
        const FitOutput out = runInitialize(fitted, samples, covariance, 0x47);
        ASSERT_TRUE(out.ok) << type;
        double mean, max;
        parseResult(out.text, mean, max);
        EXPECT_LT(max, 1e-5) << type;
        EXPECT_NEAR(fitted.f, truth.f, 1e-6) << type;
        EXPECT_NEAR(fitted.k1, truth.k1, 1e-10) << type;
        EXPECT_NEAR(fitted.cy, truth.cy, 1e-6) << type;
    }

    // No sample projects: the statistics are zero.
    std::vector<CalibrationSample> behind;
    // All rays have Z = -1. Having samples of which none projects still counts as success, whereas
    // the empty list further down is a failure.
    for (int i = 0; i < 20; ++i) behind.push_back({0.01 * i, -0.02 * i, -1.0, 100.0 + i, 200.0 - i});
    Calibration frame(1, 4000, 3000);
    Calibration::Covariance covariance;
    FitOutput out = runInitialize(frame, behind, covariance, 1);
    ASSERT_TRUE(out.ok);
    double mean = -1, max = -1;
    parseResult(out.text, mean, max);
    EXPECT_EQ(mean, 0.0);
    EXPECT_EQ(max, 0.0);

    // An empty sample list has nothing to fit.
    Calibration untouched(1, 4000, 3000);
    const Calibration before = untouched;
    out = runInitialize(untouched, {}, covariance, 1);
    EXPECT_FALSE(out.ok);
    // The whole output is compared, so no progress line may come before the failure message.
    EXPECT_EQ(out.text, "Calibration initialization failed\n");
    EXPECT_EQ(untouched, before);
}

}  // namespace

namespace {

// A foreign model of the convert direction: pixel = centre + (fx, fy) * x (1 + k r^2), principal point
// absolute.
bool toyProjection(const double* p, const CalibrationSample& s, double& u, double& v, double* du, double* dv) {
    // Returning false marks a sample that the model cannot project, and u and v are then left
    // unset. du and dv come as a pair: a null du means that only the pixel is wanted.
    if (s.Z <= 0.0) return false;
    const double x = s.X / s.Z, y = s.Y / s.Z, r2 = x * x + y * y, g = 1.0 + p[4] * r2;
    u = p[2] + p[0] * x * g;
    v = p[3] + p[1] * y * g;
    if (du) {
        // Derivatives follow the order of p: the two focal lengths, the two centre coordinates,
        // then k. Each focal length and centre coordinate affects one pixel axis only, hence the
        // zeros.
        const double dU[5] = {x * g, 0.0, 1.0, 0.0, p[0] * x * r2};
        const double dV[5] = {0.0, y * g, 0.0, 1.0, p[1] * y * r2};
        std::copy(dU, dU + 5, du);
        std::copy(dV, dV + 5, dv);
    }
    return true;
}

TEST(CalibrationConversion, FitsAForeignModelOnTheImageGrid) {
    Calibration c(1, 6000, 4000);
    c.f = 4000.0;
    c.b1 = 8.0;
    c.cx = 15.0;
    c.cy = -6.0;
    c.k1 = -0.04;
    const std::vector<CalibrationSample> samples = conversionSamples(c);
    ASSERT_EQ(samples.size(), 10000u);
    // The grid reaches from edge to edge.
    EXPECT_NEAR(samples.front().X, (-3000.0 - 15.0) / 4000.0, 1e-15);
    EXPECT_NEAR(samples.back().Y, (2000.0 + 6.0) / 4000.0, 1e-15);

    std::vector<double> p = {3900.0, 3900.0, 3000.0, 2000.0, 0.0};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fitConversion(p, samples, toyProjection));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::regex line(R"(^lm optimize: [x-]+ \S+ -> \S+\nCalibration converted, mean error = (\S+) pix, max error = (\S+) pix\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, line)) << out;
    EXPECT_LT(std::stod(m[1]), 1e-6);
    // The calibration's b1 stretches x alone, so the first focal length is 4000 + 8. The centre
    // becomes absolute: 3000 + 15 and 2000 - 6.
    EXPECT_NEAR(p[0], 4008.0, 1e-6);
    EXPECT_NEAR(p[1], 4000.0, 1e-6);
    EXPECT_NEAR(p[2], 3015.0, 1e-6);
    EXPECT_NEAR(p[3], 1994.0, 1e-6);
    EXPECT_NEAR(p[4], -0.04, 1e-10);

    // With no samples the fit must fail and hand the starting values back untouched.
    std::vector<double> start = {1.0, 2.0};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(fitConversion(start, {}, toyProjection));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lm_opt error\nCalibration conversion failed\n");
    EXPECT_EQ(start, (std::vector<double>{1.0, 2.0}));
}

}  // namespace
