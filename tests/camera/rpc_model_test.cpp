/*
 * Checks a rational polynomial camera model: how it is built, projects ground points to pixels,
 * goes back from pixel and height to ground, and changes its normalisation. One local model stops
 * at linear terms and can be inverted in closed form, while the shared satellite model has higher
 * terms and relies on Newton steps. Both fill 40-value blocks, numerator in slots 0 to 19 and
 * denominator in 20 to 39. Random points come from fixed seeds, so a failure repeats. The last
 * test sets a fixture file with the satellite numbers against GDAL's gdaltransform.
 */
#include "camera/calibration.h"
#include "camera/calibration_xml.h"
#include "camera/rpc_model.h"

#include "rpc_test_model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using camera_test::gdalTransform;
using camera_test::satelliteModel;

// The short initialisers leave coefficients 4 to 19 zero, so each image coordinate is a ratio of
// two linear functions. At a fixed height that gives two linear equations in longitude and
// latitude, which is why the tests can demand an inverse good to 1e-12. Adding a higher term here
// would break that.
RPCModel affineModel() {
    RPCModel m;
    m.setImageOffset({500.0, 400.0});
    m.setImageScale({500.0, 400.0});
    m.setObjectOffset({10.0, 20.0, 100.0});
    m.setObjectScale({0.1, 0.1, 50.0});
    const double lineNum[20] = {0.01, 0.05, -1.0, 0.02};
    const double lineDen[20] = {1.0, 0.001, 0.002, -0.001};
    const double sampNum[20] = {-0.02, 1.0, 0.04, 0.01};
    const double sampDen[20] = {1.0, -0.002, 0.001, 0.0005};
    RationalFunction block;
    makeRational(block, lineNum, lineDen);
    m.setLineCoefficients(block);
    makeRational(block, sampNum, sampDen);
    m.setSampleCoefficients(block);
    return m;
}

TEST(RPCModel, NewAndPartlyDefinedModels) {
    RPCModel m;
    EXPECT_FALSE(m.isValid());
    // Starting from 7 shows that a failed project still overwrites its output.
    vector2<double> image(7.0, 7.0);
    EXPECT_FALSE(m.project({1.0, 2.0, 3.0}, image));
    EXPECT_EQ(image, vector2<double>(0.0, 0.0));

    // A line block whose numerator is all zero is not defined, and the inverse keeps what it had.
    RPCModel a = affineModel();
    const RationalFunction inverseBefore = a.inverseLongitude;
    RationalFunction empty{};
    empty[20] = 1.0;
    a.setLineCoefficients(empty);
    EXPECT_FALSE(a.lineDefined);
    EXPECT_FALSE(a.isValid());
    EXPECT_EQ(a.inverseLongitude, inverseBefore);

    std::vector<double> array(92, 0.0);
    // Each slot gets its own value, so a swapped or shifted index shows up in the checks below.
    for (int i = 0; i < 92; ++i) array[i] = 0.001 * (i + 1);
    // One below and one above the 92 values needed: 12 offsets, scales and leading entries plus
    // two blocks of 40. A refused array must leave the whole model as it was.
    for (std::size_t size : {91u, 93u}) {
        RPCModel b = affineModel();
        const RPCModel before = b;
        EXPECT_FALSE(b.setFromArray(std::vector<double>(size, 1.0)));
        EXPECT_EQ(b, before);
    }
    RPCModel c;
    ASSERT_TRUE(c.setFromArray(array));
    // The array puts line before sample and latitude before longitude, while the vectors hold
    // sample or longitude in x. Hence x comes from slot 3 (0.004) and y from slot 2 (0.003), and
    // the offsets and scales below are swapped the same way.
    EXPECT_EQ(c.imageOffset, vector2<double>(array[3], array[2]));
    EXPECT_EQ(c.objectOffset, vector3<double>(array[5], array[4], array[6]));
    EXPECT_EQ(c.imageScale, vector2<double>(array[8], array[7]));
    EXPECT_EQ(c.objectScale, vector3<double>(array[10], array[9], array[11]));
    EXPECT_EQ(c.line[0], array[12]);
    EXPECT_EQ(c.line[20], array[32]);
    EXPECT_EQ(c.sample[0], array[52]);
    EXPECT_EQ(c.sample[39], array[91]);
    EXPECT_TRUE(c.isValid());
}

TEST(RPCModel, AffineModelsHaveAnExactInverse) {
    const RPCModel m = affineModel();
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int i = 0; i < 20; ++i) {
        // Offset plus or minus one scale on each axis, so the normalised coordinates stay within
        // -1 to 1.
        const vector3<double> P(10.0 + 0.1 * u(rng), 20.0 + 0.1 * u(rng), 100.0 + 50.0 * u(rng));
        double J[6];
        const vector2<double> image = m.projectPoint(P, J);
        // Height is an input of the inverse; only x and y are solved for.
        vector3<double> direct(0.0, 0.0, P.z);
        ASSERT_TRUE(m.unprojectDirect(image, direct));
        EXPECT_NEAR(direct.x, P.x, 1e-12);
        EXPECT_NEAR(direct.y, P.y, 1e-12);
        vector3<double> newton(0.0, 0.0, P.z);
        ASSERT_TRUE(m.unproject(image, newton));
        EXPECT_NEAR(newton.x, P.x, 1e-12);
        EXPECT_NEAR(newton.y, P.y, 1e-12);
        // Analytic Jacobian against differences.
        for (int k = 0; k < 3; ++k) {
            // Height is scaled by 50 and the angles by 0.1, so height needs a larger step to move
            // the image measurably.
            const double h = k == 2 ? 1e-3 : 1e-7;
            vector3<double> a = P, b = P;
            a[k] += h;
            b[k] -= h;
            const vector2<double> d = (m.projectPoint(a) - m.projectPoint(b)) / (2 * h);
            // J holds the x derivatives in 0 to 2 and the y derivatives in 3 to 5. The tolerance
            // is relative for large slopes: x changes by about 500 / 0.1 = 5000 pixels per degree
            // of longitude, which allows about 0.05.
            EXPECT_NEAR(J[k], d.x, 1e-5 * std::max(1.0, std::fabs(d.x)));
            EXPECT_NEAR(J[3 + k], d.y, 1e-5 * std::max(1.0, std::fabs(d.y)));
        }
    }
}

TEST(RPCModel, ThresholdsAndFailedUnprojection) {
    RPCModel m = affineModel();
    // A sample denominator of 0.0005 at the object offset.
    RationalFunction s = m.sample;
    s[20] = 0.0005;
    // Without its linear terms the denominator is 0.0005 everywhere.
    s[21] = s[22] = s[23] = 0.0;
    m.setSampleCoefficients(s);
    vector2<double> image;
    // The last argument is the smallest denominator accepted: 0.0005 fails against 0.001 and
    // passes against 0.0 below. The failed call leaves the image offset in x.
    EXPECT_FALSE(m.project(m.objectOffset, image, nullptr, 0.001));
    EXPECT_EQ(image.x, m.imageOffset.x);
    EXPECT_TRUE(m.project(m.objectOffset, image, nullptr, 0.0));

    // A model whose Newton steps cannot reach one pixel leaves the point untouched.
    RPCModel flat = affineModel();
    RationalFunction line{};
    line[0] = 0.3;
    line[20] = 1.0;
    line[23] = 1e-9;  // defined, but the line does not depend on longitude or latitude
    flat.setLineCoefficients(line);
    vector3<double> P(1.0, 2.0, 100.0);
    EXPECT_FALSE(flat.unproject({500.0, 100.0}, P));
    EXPECT_EQ(P, vector3<double>(1.0, 2.0, 100.0));
}

TEST(RPCModel, NonLinearModelInverseAndRenormalisation) {
    RPCModel m = satelliteModel();
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<vector3<double>> points;
    for (int i = 0; i < 50; ++i) points.push_back({30.5 + 0.08 * u(rng), 50.2 + 0.05 * u(rng), 200.0 + 400.0 * u(rng)});
    for (const vector3<double>& P : points) {
        const vector2<double> image = m.projectPoint(P);
        vector3<double> back(0.0, 0.0, P.z);
        ASSERT_TRUE(m.unproject(image, back));
        // The error is measured in pixels by projecting again, not in degrees.
        EXPECT_LT((m.projectPoint(back) - image).norm(), 1e-6);
        // The damped fit of the inverse functions serves as the start of the Newton steps: within a pixel.
        vector3<double> direct(0.0, 0.0, P.z);
        ASSERT_TRUE(m.unprojectDirect(image, direct));
        EXPECT_LT((m.projectPoint(direct) - image).norm(), 0.5);
    }

    RPCModel r = m;
    // New offsets and scales alone would move every projection, so the polynomials have to be
    // rewritten to match; the loop below checks that they were.
    r.renormalize({4800.0, 4100.0}, {5200.0, 3900.0}, {30.51, 50.19, 150.0}, {0.09, 0.06, 450.0});
    EXPECT_EQ(r.imageOffset, vector2<double>(4800.0, 4100.0));
    EXPECT_EQ(r.objectScaleInv.z, 1.0 / 450.0);
    for (const vector3<double>& P : points) EXPECT_LT((r.projectPoint(P) - m.projectPoint(P)).norm(), 1e-8);

    RPCModel n = m;
    // The arguments are two opposite corners: x from 1000 to 3000 gives offset 2000 and scale
    // 1000, y from 500 to 2500 gives 1500 and 1000.
    ASSERT_TRUE(n.normalizeToImage(1000.0, 500.0, 3000.0, 2500.0));
    EXPECT_EQ(n.imageOffset, vector2<double>(2000.0, 1500.0));
    EXPECT_EQ(n.imageScale, vector2<double>(1000.0, 1000.0));
    EXPECT_EQ(n.objectOffset.z, 200.0);
    for (const vector3<double>& P : points) EXPECT_LT((n.projectPoint(P) - m.projectPoint(P)).norm(), 1e-7);
}

TEST(RPCModel, RationalFunctionHelpers) {
    // Re-expansion is an exact substitution for cubics.
    double c[20];
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (double& v : c) v = u(rng);
    double q[20];
    std::copy(c, c + 20, q);
    const vector3<double> origin(0.3, -0.2, 0.7), step(1.5, 0.5, -2.0);
    // Afterwards q at p must equal c at origin + step * p; for x that is 0.3 + 1.5 * p.x.
    reexpandPolynomial(q, origin, step);
    for (int i = 0; i < 10; ++i) {
        const vector3<double> p(u(rng), u(rng), u(rng));
        const vector3<double> moved(origin.x + step.x * p.x, origin.y + step.y * p.y, origin.z + step.z * p.z);
        EXPECT_NEAR(evaluatePolynomial(p, q), evaluatePolynomial(moved, c), 1e-12);
    }
    // Gradient against differences.
    double g[3];
    const vector3<double> p(0.2, -0.4, 0.6);
    evaluatePolynomial(p, c, g);
    for (int k = 0; k < 3; ++k) {
        vector3<double> a = p, b = p;
        a[k] += 1e-6;
        b[k] -= 1e-6;
        EXPECT_NEAR(g[k], (evaluatePolynomial(a, c) - evaluatePolynomial(b, c)) / 2e-6, 1e-8);
    }

    RationalFunction block{};
    // With no points to test, even an all-zero denominator is not reported.
    EXPECT_FALSE(hasNonPositiveDenominator(block, {}));
    block[20] = 1.0;
    block[23] = -2.0;  // 1 - 2 Z
    EXPECT_FALSE(hasNonPositiveDenominator(block, {{0, 0, 0.4}}));
    // 1 - 2 * 0.5 is exactly 0, which counts as non-positive, and one such point is enough.
    EXPECT_TRUE(hasNonPositiveDenominator(block, {{0, 0, 0.4}, {0, 0, 0.5}}));
    EXPECT_FALSE(isRationalDefined(block));
    block[1] = 1.0;
    EXPECT_TRUE(isRationalDefined(block));

    // A 3/3 fit has 39 free parameters: 38 samples are refused, enough samples recover a rational function.
    const RPCModel m = satelliteModel();
    std::vector<vector3<double>> points;
    std::vector<double> targets;
    for (int i = 0; i < 400; ++i) {
        const vector3<double> x(u(rng), u(rng), u(rng));
        points.push_back(x);
        targets.push_back(evaluateRationalValue(m.line, x));
    }
    RationalFunction fitted{};
    // A marker value, so that any write by the refused fit is noticed.
    fitted[5] = 42.0;
    const RationalFunction untouched = fitted;
    EXPECT_FALSE(fitRationalFunction(fitted, std::vector<vector3<double>>(points.begin(), points.begin() + 38),
                                     targets, 3, 3, 0.0));
    EXPECT_EQ(fitted, untouched);
    ASSERT_TRUE(fitRationalFunction(fitted, points, targets, 3, 3, 0.0));
    // The denominator's constant term is held at 1, which leaves 20 + 19 = 39 unknowns.
    EXPECT_EQ(fitted[20], 1.0);
    // Compares values at fresh points, not coefficients.
    for (int i = 0; i < 20; ++i) {
        const vector3<double> x(u(rng), u(rng), u(rng));
        EXPECT_NEAR(evaluateRationalValue(fitted, x), evaluateRationalValue(m.line, x), 1e-7);
    }
}

TEST(RPCModel, FixtureAgreesWithGdal) {
    ASSERT_TRUE(testing_support::haveTool("gdaltransform"));
    std::ifstream file(testing_support::dataPath("camera/satellite_rpc.xml"), std::ios::binary);
    Calibration c;
    ASSERT_TRUE(readCalibrationXml(file, c));
    ASSERT_EQ(c.type, 8);
    ASSERT_TRUE(c.rpc().isValid());
    // Ties the fixture file to the numbers in code; changing one means changing the other.
    EXPECT_EQ(c.rpc().line, satelliteModel().line);
    const std::string vrt = testing_support::dataPath("camera/satellite_rpc.vrt");

    std::vector<vector3<double>> ground;
    std::vector<vector3<double>> pixels;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            // Heights run from -100 to 500 and vary along both axes, so an error in the height
            // terms cannot hide.
            ground.push_back({30.43 + 0.035 * i, 50.16 + 0.02 * j, -100.0 + 150.0 * ((i + j) % 5)});
            pixels.push_back({250.0 + 2350.0 * i, 180.0 + 1900.0 * j, 50.0 * ((i * j) % 7)});
        }

    // GDAL measures pixels from the corner of the first pixel, the RPC model from its centre.
    const std::vector<double> forward = gdalTransform("-rpc -i", vrt, ground);
    ASSERT_EQ(forward.size(), 3 * ground.size());
    for (std::size_t k = 0; k < ground.size(); ++k) {
        vector2<double> px;
        ASSERT_TRUE(c.project(ground[k], px));
        EXPECT_NEAR(px.x, forward[3 * k] - 0.5, 1e-6) << k;
        EXPECT_NEAR(px.y, forward[3 * k + 1] - 0.5, 1e-6) << k;
    }

    std::vector<vector3<double>> gdalPixels;
    for (const vector3<double>& p : pixels) gdalPixels.push_back({p.x + 0.5, p.y + 0.5, p.z});
    // GDAL finds the ground point iteratively, so its stopping error is tightened to keep it well
    // below the 1e-8 degree comparison.
    const std::vector<double> backward =
        gdalTransform("-rpc -to RPC_PIXEL_ERROR_THRESHOLD=1e-9 -to RPC_MAX_ITERATIONS=50", vrt, gdalPixels);
    ASSERT_EQ(backward.size(), 3 * pixels.size());
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        vector3<double> P;
        // For this model the depth argument is the height, returned unchanged in P.z.
        ASSERT_TRUE(c.unprojectAtDepth({pixels[k].x, pixels[k].y}, pixels[k].z, P));
        // 1e-8 degrees is under a thousandth of a pixel here.
        EXPECT_NEAR(P.x, backward[3 * k], 1e-8) << k;
        EXPECT_NEAR(P.y, backward[3 * k + 1], 1e-8) << k;
        EXPECT_EQ(P.z, pixels[k].z);
    }

    // Renormalising the model changes no projection.
    Calibration r = c;
    ASSERT_TRUE(r.rpcForWrite().normalizeToImage(0.0, 0.0, 10000.0, 8000.0));
    for (std::size_t k = 0; k < ground.size(); ++k) {
        vector2<double> a, b;
        ASSERT_TRUE(c.project(ground[k], a));
        ASSERT_TRUE(r.project(ground[k], b));
        EXPECT_LT((a - b).norm(), 1e-7);
    }
}

}  // namespace
