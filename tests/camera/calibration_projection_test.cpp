/*
 * Checks the camera calibration by sending pixels out to rays or points and back, by comparing
 * analytic derivatives with central differences, and by comparing projections with OpenCV run
 * through Python. Small factories build calibrations whose integer type selects the projection
 * model, and roundTripCases gathers them into named cases that the first two tests draw on.
 * Projection and unprojection return a success flag and write their result through reference
 * arguments, so the tests usually assert the flag before they read the result. Separate tests pin
 * down exact pixels, refused input and diverging undistortion.
 */
#include "camera/calibration.h"
#include "camera/rpc_model.h"

#include "support/test_support.h"
#include "rpc_test_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

namespace {

// The scale multiplies the k, p and s terms but not cx, cy, b1 or b2, so a scale of 0.3 gives k1 =
// -0.024 while the principal point stays put. The focal length is left as the constructor set it.
Calibration withDistortion(int type, double scale) {
    Calibration c(type, 4000, 3000);
    c.cx = 13.5;
    c.cy = -8.25;
    c.b1 = 3.0;
    c.b2 = 0.75;
    c.k1 = -0.08 * scale;
    c.k2 = 0.012 * scale;
    c.k3 = -0.001 * scale;
    c.k4 = 0.0001 * scale;
    c.p1 = 0.0004 * scale;
    c.p2 = -0.0003 * scale;
    c.p3 = 0.01 * scale;
    c.p4 = -0.002 * scale;
    c.s1 = 0.0002 * scale;
    c.s2 = -0.0001 * scale;
    c.s3 = 0.003 * scale;
    c.s4 = 0.001 * scale;
    return c;
}

// Takes its extent from the image size, so width and height must be final before the call. The
// resize has to come before the loop, which fills however many coefficients it created with values
// between -0.3 and 0.3; the first is 0.3 * sin(0.4), about 0.117.
void addFourier(Calibration& c) {
    c.corrections.extent = bbox2<double>(0.0, 0.0, static_cast<double>(c.width), static_cast<double>(c.height));
    c.corrections.resize(2, false);
    for (std::size_t i = 0; i < c.corrections.coeffs.size(); ++i)
        c.corrections.coeffs[i] = 0.3 * std::sin(1.7 * static_cast<double>(i) + 0.4);
}

void addEbner(Calibration& c) {
    // Slot 0 is kept apart from the twelve values that follow: the derivative check perturbs from
    // c[1] onwards, so c[0] has no derivative entry.
    EbnerCorrection& e = c.ebnerForWrite();
    e.c[0] = 1200.0;
    const double values[12] = {2e-4, -1e-4, 3e-8, -2e-8, 1e-8, 2e-8, 1e-11, -2e-11, 3e-11, 1e-11, 1e-15, -2e-15};
    for (int k = 0; k < 12; ++k) e.c[k + 1] = values[k];
}

Calibration rpcCalibration() {
    Calibration c(8, 10000, 8000);
    c.rpcForWrite() = camera_test::satelliteModel();
    // The offsets are minus half the width and height, so an offset counted from the image centre
    // comes to zero. b3 gets a value here because checkDerivatives expects its derivative to be
    // zero for every type except 8.
    c.cx = -5000.0;
    c.cy = -4000.0;
    c.b1 = 0.01;
    c.b2 = 0.002;
    c.b3 = -0.003;
    return c;
}

// Holds the calibration by value, so changing one case cannot affect another; the name serves to
// identify the case in failure messages.
struct Case {
    std::string name;
    Calibration calibration;
};

// One calibration of every sensor type, with distortion and corrections where the type applies them. Ebner is
// left out: unprojection does not remove it.
std::vector<Case> roundTripCases() {
    // Order matters to callers: the derivative test takes the pinhole with [0] and the
    // orthographic camera with back(), so new cases belong between those two.
    std::vector<Case> cases;
    Calibration pinhole(0, 4000, 3000);
    pinhole.cx = 12.0;
    pinhole.b1 = 2.0;
    pinhole.b2 = 0.5;
    cases.push_back({"pinhole", pinhole});
    Calibration frame = withDistortion(1, 1.0);
    addFourier(frame);
    cases.push_back({"frame", frame});
    cases.push_back({"fisheye", withDistortion(2, 0.3)});
    Calibration equidistant = withDistortion(3, 0.3);
    addFourier(equidistant);
    cases.push_back({"equidistant", equidistant});
    cases.push_back({"equisolid", withDistortion(10, 0.3)});
    for (int type : {4, 5, 6, 7}) {
        // A full turn across the longer side, half a turn across the other.
        const bool transverse = type == 5 || type == 7;
        Calibration c(type, transverse ? 4000 : 8000, transverse ? 8000 : 4000);
        c.cx = 20.0;
        c.cy = -10.0;
        c.b1 = 1.5;
        c.b2 = 0.5;
        cases.push_back({"type " + std::to_string(type), c});
    }
    cases.push_back({"rpc", rpcCalibration()});
    Calibration ortho(9, 4000, 3000);
    ortho.f = 50.0;
    ortho.cx = 7.0;
    ortho.b2 = 1.0;
    cases.push_back({"orthographic", ortho});
    return cases;
}

TEST(CalibrationProjection, RoundTripsOverTheImage) {
    for (const Case& k : roundTripCases()) {
        const Calibration& c = k.calibration;
        const double W = static_cast<double>(c.width), H = static_cast<double>(c.height);
        double worst = 0.0;
        for (int i = 0; i <= 10; ++i)
            for (int j = 0; j <= 10; ++j) {
                // The factors run from 0.02 to 0.02 + 0.96 = 0.98, which gives 121 pixels per
                // camera and stays 2% of each side away from the border.
                const vector2<double> pixel(W * (0.02 + 0.096 * i), H * (0.02 + 0.096 * j));
                vector3<double> ray;
                ASSERT_TRUE(c.unproject(pixel, ray)) << k.name << " " << pixel.x << " " << pixel.y;
                vector2<double> again;
                ASSERT_TRUE(c.project(ray, again)) << k.name;
                // A single maximum collects the errors of all three routes (ray, point at depth,
                // point along the ray), so the bound after the loops applies to the worst of them.
                worst = std::max(worst, (again - pixel).norm());
                // Through a depth and back.
                const double depth = c.type == 8 ? 120.0 : 7.5;
                vector3<double> P, origin, direction;
                ASSERT_TRUE(c.unprojectAtDepth(pixel, depth, P)) << k.name;
                vector2<double> fromPoint;
                double d;
                ASSERT_TRUE(c.projectWithDepth(P, fromPoint, d)) << k.name;
                EXPECT_NEAR(d, depth, 1e-9) << k.name;
                worst = std::max(worst, (fromPoint - pixel).norm());
                ASSERT_TRUE(c.unprojectRayAtDepth(pixel, depth, origin, direction)) << k.name;
                // Compared exactly, not within a tolerance: the ray at a depth must start at the
                // very point that unprojectAtDepth returns for that depth.
                EXPECT_EQ(origin, P) << k.name;
                // Points along the ray project onto the same pixel.
                vector2<double> along;
                ASSERT_TRUE(c.project(origin + direction * 0.5, along)) << k.name;
                worst = std::max(worst, (along - pixel).norm());
            }
        // The RPC inverse is a Newton iteration and the undistortion stops at a step of 1e-5 in normalised
        // coordinates; the other types invert in closed form.
        const bool iterative = c.type == 8 || (c.type >= 1 && c.type <= 3) || c.type == 10;
        // The looser bound is still strict. At a focal length of 1000, a step of 1e-5 is 0.01
        // pixel, so the last iteration has to leave an error far smaller than its own step to stay
        // under 1e-4.
        EXPECT_LT(worst, iterative ? 1e-4 : 1e-8) << k.name << " worst " << worst;
    }
}

// Central differences of the projection by the camera point and by every parameter.
void checkDerivatives(const std::string& name, const Calibration& c, const vector3<double>& P) {
    vector2<double> px;
    // Row-major 2 by 3: J[0..2] hold the derivatives of pixel x by the point's coordinates and
    // J[3..5] those of pixel y.
    double J[6];
    std::vector<vector2<double>> Jp(c.parameterDerivativeCount());
    // A failed ASSERT returns from this helper alone, so the calling test goes on with its next
    // point.
    ASSERT_TRUE(c.projectWithDerivatives(P, px, J, Jp.data())) << name;
    vector2<double> plain;
    ASSERT_TRUE(c.project(P, plain));
    EXPECT_LT((plain - px).norm(), 1e-9) << name;
    const double scale = std::max(1.0, P.norm());
    for (int k = 0; k < 3; ++k) {
        // The step grows with the distance of the point from the origin: about 1.06e-5 for (0.3,
        // -0.2, 1.0), but about 2.6e-3 for the RPC point with third coordinate 250, where a fixed
        // tiny step would drown in rounding.
        const double h = 1e-5 * scale;
        vector3<double> a = P, b = P;
        a[k] += h;
        b[k] -= h;
        vector2<double> pa, pb;
        ASSERT_TRUE(c.project(a, pa) && c.project(b, pb)) << name;
        const vector2<double> d = (pa - pb) / (2 * h);
        // The c.f / scale term is the typical size of a pixel derivative at this distance. It
        // keeps the tolerance above zero when the true derivative is zero or nearly so.
        const double tol = 1e-5 * (std::fabs(d.x) + std::fabs(d.y) + c.f / scale);
        EXPECT_NEAR(J[k], d.x, tol) << name << " dP" << k;
        EXPECT_NEAR(J[3 + k], d.y, tol) << name << " dP" << k;
    }
    if (c.type == 4 || c.type == 6) return;  // these give J only
    // Projects P with one parameter shifted, working on a copy. The index follows the layout of
    // Jp: named parameters first, then the Ebner coefficients, then the Fourier coefficients.
    auto perturbed = [&](int index, double h) {
        Calibration t = c;
        if (index < Calibration::ParamCount)
            t.setParam(index, t.param(index) + h);
        else if (index < Calibration::kFourierDerivativeOffset)
            t.ebnerForWrite().c[index - Calibration::kEbnerDerivativeOffset + 1] += h;
        else
            t.corrections.coeffs[index - Calibration::kFourierDerivativeOffset] += h;
        vector2<double> out;
        // EXPECT is required here because the lambda returns a value, and a fatal ASSERT contains
        // a plain return that would not compile.
        EXPECT_TRUE(t.project(P, out));
        return out;
    };
    for (int index = 0; index < static_cast<int>(Jp.size()); ++index) {
        if (index == Calibration::B3 && c.type != 8) {
            EXPECT_EQ(Jp[index], vector2<double>(0.0, 0.0)) << name;
            continue;
        }
        if (index >= Calibration::kEbnerDerivativeOffset && index < Calibration::kFourierDerivativeOffset &&
            (c.type == 0 || c.type == 8 || c.type == 9))
            continue;
        // A step that moves the pixel by about a hundredth: far above rounding, and the projection is close to
        // linear in every parameter over it.
        const double size = std::fabs(Jp[index].x) + std::fabs(Jp[index].y);
        // For the principal point, whose derivative is 1, the step is 0.01. A derivative of 4000
        // gives 2.5e-6, and a derivative of zero is capped at a step of 1, where the lower limit
        // of 1e-12 has already prevented a division by zero.
        const double h = std::min(1.0, 1e-2 / std::max(size, 1e-12));
        const vector2<double> d = (perturbed(index, h) - perturbed(index, -h)) / (2 * h);
        // The 1e-8 / h term allows for rounding in the two pixels, which the division by 2h
        // magnifies as the step shrinks. With a derivative of 1 the total is 1e-5 + 1e-6.
        const double tol = 1e-5 * (std::fabs(d.x) + std::fabs(d.y)) + 1e-8 / h;
        EXPECT_NEAR(Jp[index].x, d.x, tol) << name << " param " << index;
        EXPECT_NEAR(Jp[index].y, d.y, tol) << name << " param " << index;
    }
}

TEST(CalibrationProjection, DerivativesMatchCentralDifferences) {
    Calibration frame = withDistortion(1, 1.0);
    addFourier(frame);
    addEbner(frame);
    Calibration fisheye = withDistortion(2, 0.3);
    addEbner(fisheye);
    Calibration equidistant = withDistortion(3, 0.3);
    addFourier(equidistant);
    Calibration equisolid = withDistortion(10, 0.3);
    Calibration undistorted = withDistortion(1, 1.0);
    // The coefficients stay nonzero, so the check shows that the analytic derivatives obey the
    // switch just as the projection does. Where the projection ignores a coefficient, both sides
    // must be zero.
    undistorted.distortionEnabled = false;
    const std::vector<Case> cases = {
        {"pinhole", roundTripCases()[0].calibration},
        {"frame", frame},
        {"frame without distortion", undistorted},
        {"fisheye", fisheye},
        {"equidistant", equidistant},
        {"equisolid", equisolid},
        {"spherical", Calibration(4, 8000, 4000)},
        {"cylindrical", Calibration(6, 8000, 4000)},
        {"rpc", rpcCalibration()},
        {"orthographic", roundTripCases().back().calibration},
    };
    const vector3<double> points[] = {{0.3, -0.2, 1.0}, {-0.45, 0.35, 1.2}, {0.05, 0.02, 2.0}};
    for (const Case& k : cases) {
        // The RPC case needs ground coordinates that suit its model, so the camera-space points
        // used for the other types do not apply to it.
        if (k.calibration.type == 8) {
            for (const vector3<double>& g : {vector3<double>(30.52, 50.21, 250.0), vector3<double>(30.45, 50.17, -50.0)})
                checkDerivatives(k.name, k.calibration, g);
            continue;
        }
        for (const vector3<double>& P : points) checkDerivatives(k.name, k.calibration, P);
    }
    // Equidistant and equisolid fisheyes also see behind the camera.
    checkDerivatives("equidistant behind", equidistant, {0.8, -0.6, -0.3});
    // A negative z puts the point more than 90 degrees off the axis.
    checkDerivatives("equisolid behind", equisolid, {0.8, -0.6, -0.3});

    // The depth rows: z for frame types, the distance for the others; residual rows scale by the pixel size.
    vector2<double> px;
    double depth, D[9], R[9];
    // The third row is the gradient of the distance. For (3, 0, 4) the distance is 5, so its
    // entries are 3/5 = 0.6 in D[6] and 4/5 = 0.8 in D[8].
    ASSERT_TRUE(equidistant.projectWithDepthDerivatives({3.0, 0.0, 4.0}, px, depth, D));
    EXPECT_EQ(depth, 5.0);
    EXPECT_DOUBLE_EQ(D[6], 0.6);
    EXPECT_DOUBLE_EQ(D[8], 0.8);
    ASSERT_TRUE(frame.residualDerivatives({0.1, 0.2, 4.0}, {0, 0, 2.0}, R));
    // The divisor is the 2.0 passed as the third component of the second argument, not the point's
    // own z of 4, which would give f / 4.
    EXPECT_DOUBLE_EQ(R[8], frame.f / 2.0);
    // Types 5 and 7 have no derivatives and must say so through the return value, although both
    // project and unproject in the round-trip test.
    EXPECT_FALSE(Calibration(5, 100, 100).projectWithDerivatives({0, 0, 1}, px, D));
    EXPECT_FALSE(Calibration(7, 100, 100).projectWithDerivatives({0, 0, 1}, px, D));
}

TEST(CalibrationProjection, EdgeCasesByType) {
    Calibration frame(1, 4000, 3000);
    frame.f = 1000.0;
    frame.b1 = 8.0;
    frame.b2 = 2.0;
    frame.cx = 5.0;
    frame.cy = -3.0;
    vector2<double> px(-1.0, -1.0);
    ASSERT_TRUE(frame.project({1.0, 2.0, 4.0}, px));
    // Spelled out, x is half the width + cx + (f + b1) * X/Z + b2 * Y/Z = 2000 + 5 + 252 + 1 =
    // 2258. In y, b1 and b2 play no part: 1500 - 3 + 500 = 1997.
    EXPECT_DOUBLE_EQ(px.x, 2000.0 + 5.0 + 1008.0 / 4.0 + 2.0 / 2.0);
    EXPECT_DOUBLE_EQ(px.y, 1500.0 - 3.0 + 1000.0 / 2.0);
    for (int type : {0, 1, 2}) {
        Calibration c = frame;
        c.type = type;
        // The value -1 is a marker: after both refusals px must still hold it, because a failed
        // projection may not touch its output.
        px = {-1.0, -1.0};
        EXPECT_FALSE(c.project({1.0, 1.0, 0.0}, px)) << type;
        EXPECT_FALSE(c.project({1.0, 1.0, -2.0}, px)) << type;
        EXPECT_EQ(px, vector2<double>(-1.0, -1.0));
    }

    Calibration equidistant(3, 4000, 3000);
    equidistant.f = 1000.0;
    ASSERT_TRUE(equidistant.project({1.0, 0.0, 0.0}, px));
    EXPECT_DOUBLE_EQ(px.x, 2000.0 + 1000.0 * std::numbers::pi / 2.0);
    // Straight behind the camera the angle is pi but the direction away from the axis is 0/0. The
    // expected result is the principal point, not NaN.
    ASSERT_TRUE(equidistant.project({0.0, 0.0, -1.0}, px));
    EXPECT_EQ(px, vector2<double>(2000.0, 1500.0));

    Calibration equisolid(10, 4000, 3000);
    equisolid.f = 500.0;
    vector3<double> ray;
    // The equisolid radius is 2f * sin(angle / 2), which cannot exceed 2f = 1000. A pixel 999 from
    // the centre therefore has a ray, while one at 1001 matches no angle.
    EXPECT_TRUE(equisolid.unproject({2000.0 + 999.0, 1500.0}, ray));
    EXPECT_FALSE(equisolid.unproject({2000.0 + 1001.0, 1500.0}, ray));

    Calibration spherical(4, 8000, 4000);
    ASSERT_TRUE(spherical.project({1.0, 0.0, 0.0}, px));
    EXPECT_DOUBLE_EQ(px.x, 4000.0 + spherical.f * std::numbers::pi / 2.0);
    ASSERT_TRUE(spherical.project({0.0, -1.0, 0.0}, px));
    EXPECT_DOUBLE_EQ(px.y, 2000.0 - spherical.f * std::numbers::pi / 2.0);
    // Two longitudes either side of the seam differ by a small error after the wrap.
    vector2<double> observed, e;
    ASSERT_TRUE(spherical.project({std::sin(3.14), 0.0, std::cos(3.14)}, observed));
    ASSERT_TRUE(spherical.error({std::sin(-3.14), 0.0, std::cos(-3.14)}, observed, e));
    // The raw difference is -3.14 - 3.14 = -6.28 radians. Adding a full turn leaves about 0.0032,
    // which is then scaled by f; the later check confirms that the unwrapped pixels really lie
    // more than 6f apart.
    EXPECT_NEAR(e.x, spherical.f * (2.0 * std::numbers::pi - 6.28), 1e-6);
    vector2<double> other;
    spherical.project({std::sin(-3.14), 0.0, std::cos(-3.14)}, other);
    EXPECT_GT(std::fabs(other.x - observed.x), 6.0 * spherical.f);

    // A radius limit at the turning point saturates the radial term instead of folding back.
    Calibration strong(1, 4000, 3000);
    strong.f = 1000.0;
    strong.k1 = -0.2;
    // Called after k1 is set, since the limit follows from the coefficients. The distorted radius
    // r * (1 - 0.2 r^2) peaks where 1 - 0.6 r^2 = 0, at r of about 1.29, so both points below lie
    // past the turning point.
    strong.updateRadiusLimit();
    vector2<double> near, far;
    ASSERT_TRUE(strong.project({3.0, 0.0, 1.0}, near));
    ASSERT_TRUE(strong.project({6.0, 0.0, 1.0}, far));
    // Strictly greater: beyond the limit the image position must keep growing with the radius and
    // not stick at one value.
    EXPECT_GT(far.x, near.x);
    Calibration unlimited = strong;
    unlimited.radiusLimit = 1e9;
    ASSERT_TRUE(unlimited.project({6.0, 0.0, 1.0}, far));
    // Without the limit the factor at r = 6 is 1 - 0.2 * 36 = -6.2, which throws the point to the
    // opposite side of the image centre at x = 2000.
    EXPECT_LT(far.x, 2000.0);

    // Unprojection ignores the Ebner correction.
    Calibration ebner = withDistortion(1, 1.0);
    addEbner(ebner);
    ASSERT_TRUE(ebner.project({0.4, 0.3, 1.0}, px));
    ASSERT_TRUE(ebner.unproject(px, ray));
    EXPECT_GT((vector2<double>(ray.x, ray.y) - vector2<double>(0.4, 0.3)).norm(), 1e-5);

    Calibration ortho(9, 4000, 3000);
    ortho.f = 20.0;
    vector2<double> a, b;
    ASSERT_TRUE(ortho.project({3.0, 4.0, -10.0}, a));
    ASSERT_TRUE(ortho.project({3.0, 4.0, 1e6}, b));
    // Depth has no influence on an orthographic projection, and a point with negative z is
    // accepted, unlike with types 0, 1 and 2.
    EXPECT_EQ(a, b);

    Calibration unknown(11, 100, 100);
    unknown.f = 100.0;
    px = {-1.0, -1.0};
    // No projection model exists for type 11, so both directions must refuse it, again leaving px
    // untouched.
    EXPECT_FALSE(unknown.project({0.1, 0.1, 1.0}, px));
    EXPECT_FALSE(unknown.unproject({10.0, 10.0}, ray));
    EXPECT_EQ(px, vector2<double>(-1.0, -1.0));

    // Pixel-space distortion helpers are inverses of each other.
    const Calibration d = withDistortion(1, 1.0);
    const vector2<double> p(3500.0, 200.0);
    EXPECT_LT((d.undistortPixel(d.distortPixel(p)) - p).norm(), 1e-6);
    vector2<double> many[2] = {p, {100.0, 2900.0}}, out[2];
    d.undistortPixels(many, out, 2);
    // The batch call has to give exactly the same result as the single-pixel call.
    EXPECT_EQ(out[1], d.undistortPixel(many[1]));
    // For the spherical type the helper returns its input unchanged, even though p lies outside
    // this 100 by 100 image.
    EXPECT_EQ(Calibration(4, 100, 100).distortPixel(p), p);
}

// Our p1 multiplies 3x^2 + y^2 in x, which is OpenCV's p2; our s2 is OpenCV's s3.
TEST(CalibrationProjection, FrameAgreesWithOpenCV) {
    Calibration c(1, 4000, 3000);
    c.f = 3100.0;
    c.b1 = 12.0;
    c.cx = 17.25;
    c.cy = -9.5;
    c.k1 = -0.11;
    c.k2 = 0.043;
    c.k3 = -0.007;
    c.p1 = 0.0006;
    c.p2 = -0.0004;
    c.s1 = 0.0003;
    c.s2 = -0.0002;
    // The order must match the unpacking in the first lines of the script, with p2 passed before
    // p1. OpenCV wants an absolute principal point, so half the image size is added to cx and cy,
    // and fx is f + b1.
    std::vector<double> data = {c.f + c.b1, c.f, 2000.0 + c.cx, 1500.0 + c.cy, c.k1, c.k2, c.p2, c.p1, c.k3, c.s1, c.s2};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.6, 0.6), z(1.0, 20.0);
    std::vector<vector3<double>> points;
    for (int i = 0; i < 200; ++i) {
        const double Z = z(rng);
        // Scaling by Z bounds x/z by 0.6 and y/z by 0.45. At f = 3100 that is at most 1860 and
        // 1395 pixels before distortion and b1, within the half sizes of 2000 and 1500.
        points.push_back({u(rng) * Z, u(rng) * Z * 0.75, Z});
    }
    for (const vector3<double>& p : points) {
        data.push_back(p.x);
        data.push_back(p.y);
        data.push_back(p.z);
    }
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np, cv2
fx, fy, cx, cy, k1, k2, p1, p2, k3, s1, s3 = data[:11]
pts = np.array(data[11:], dtype=np.float64).reshape(-1, 1, 3)
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
dist = np.array([k1, k2, p1, p2, k3, 0, 0, 0, s1, 0, s3, 0], dtype=np.float64)
img, _ = cv2.projectPoints(pts, np.zeros(3), np.zeros(3), K, dist)
out.extend(img.reshape(-1).tolist())
)",
                                                           data);
    ASSERT_EQ(out.size(), 2 * points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        vector2<double> px;
        ASSERT_TRUE(c.project(points[i], px));
        EXPECT_NEAR(px.x, out[2 * i], 1e-9 * 4000.0) << i;
        EXPECT_NEAR(px.y, out[2 * i + 1], 1e-9 * 4000.0) << i;
    }
}

TEST(CalibrationProjection, FisheyesAgreeWithOpenCV) {
    std::vector<double> data;
    std::mt19937 rng(8);
    // Keeping z at 0.2 or more keeps every point in front of the camera, as type 2 requires, yet
    // reaches wide angles: a corner at (2, 2, 0.2) is about 86 degrees off the axis.
    std::uniform_real_distribution<double> u(-2.0, 2.0), z(0.2, 5.0);
    std::vector<vector3<double>> points;
    for (int i = 0; i < 200; ++i) points.push_back({u(rng), u(rng), z(rng)});
    std::vector<Calibration> cameras;
    for (int type : {2, 3}) {
        Calibration c(type, 4000, 3000);
        c.f = 1100.0;
        c.b1 = 4.0;
        c.b2 = 0.8;
        c.cx = -6.0;
        c.cy = 11.0;
        c.k1 = 0.021;
        c.k2 = -0.006;
        c.k3 = 0.0008;
        c.k4 = -0.00005;
        cameras.push_back(c);
        // Nine numbers per camera, which is why the script finds the points from data[18:]. OpenCV
        // multiplies its skew alpha by fx, so b2 is divided by f + b1 to come back as b2 in
        // pixels.
        const double values[] = {c.f + c.b1, c.f, 2000.0 + c.cx, 1500.0 + c.cy, c.b2 / (c.f + c.b1),
                                 c.k1,       c.k2, c.k3,          c.k4};
        data.insert(data.end(), std::begin(values), std::end(values));
    }
    for (const vector3<double>& p : points) {
        data.push_back(p.x);
        data.push_back(p.y);
        data.push_back(p.z);
    }
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np, cv2
pts = np.array(data[18:], dtype=np.float64).reshape(1, -1, 3)
for cam in range(2):
    fx, fy, cx, cy, alpha, k1, k2, k3, k4 = data[9 * cam:9 * cam + 9]
    K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=np.float64)
    D = np.array([k1, k2, k3, k4], dtype=np.float64)
    img, _ = cv2.fisheye.projectPoints(pts, np.zeros((1, 1, 3)), np.zeros((1, 1, 3)), K, D, alpha=alpha)
    out.extend(img.reshape(-1).tolist())
)",
                                                           data);
    ASSERT_EQ(out.size(), 4 * points.size());
    for (std::size_t cam = 0; cam < 2; ++cam)
        for (std::size_t i = 0; i < points.size(); ++i) {
            vector2<double> px;
            ASSERT_TRUE(cameras[cam].project(points[i], px));
            // The script appends all of camera 0 before camera 1, two numbers per point. For
            // camera 1 and point 3 the index is 400 + 6 = 406.
            const std::size_t k = cam * 2 * points.size() + 2 * i;
            EXPECT_NEAR(px.x, out[k], 1e-9 * 4000.0) << cam << " " << i;
            EXPECT_NEAR(px.y, out[k + 1], 1e-9 * 4000.0) << cam << " " << i;
        }
}

}  // namespace

// Distortion far beyond any lens (a calibration file the fuzzer made, with p1 = 1e244) makes undistortion
// diverge: unprojection reports that as a failure instead of handing back a ray of infinities.
TEST(CalibrationProjection, DivergingUndistortionIsAFailure) {
    for (int type : {1, 2}) {
        Calibration c(type, 6000, 4000);
        c.f = 4500.5;
        c.k2 = 0.01;
        // Half a pixel off centre is x = y = 1.1e-4 in normalised coordinates. For type 1, p1 *
        // (3x^2 + y^2) is then already about 5e236, and squaring that in the next iteration
        // exceeds the range of a double.
        c.p1 = 1e244;
        vector3<double> ray;
        EXPECT_FALSE(c.unproject({3000.5, 2000.5}, ray)) << type;
    }
}
