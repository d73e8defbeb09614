/*
 * Checks the calibration value type by setting fields, calling a method and comparing with numbers
 * worked out by hand. The tests lean on shared conventions: cx and cy are offsets from the image
 * centre, b1 is added to f along x, and the correction extent is in pixels, so cropping and
 * scaling have to move these together. Ebner terms and the RPC model come into being on write
 * access, and are copied and compared beside the plain parameters.
 */
#include "camera/calibration.h"
#include "camera/rpc_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

TEST(Calibration, DefaultsAndDefaultFocalLengths) {
    const Calibration c;
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.width, 0u);
    EXPECT_EQ(c.f, 0.0);
    EXPECT_TRUE(c.distortionEnabled);
    EXPECT_EQ(c.radiusLimit, 1e9);
    EXPECT_FALSE(c.hasEbner());
    EXPECT_FALSE(c.hasRpc());
    EXPECT_FALSE(c.hasCorrectionGrid());

    // The frame types start at 50 mm on 36 x 24 film, matched by diagonal: 36^2 + 24^2 = 1872 and
    // 6000^2 + 4000^2 = 52000000, so f is about 8333.3 pixels. Type 3 starts from 20 mm instead,
    // and type 4 spreads the width over a full turn of 2 pi.
    const struct {
        int type;
        std::uint64_t w, h;
        double f;
    } cases[] = {
        {1, 6000, 4000, 50.0 * std::sqrt(52000000.0 / 1872.0)},
        {0, 6000, 4000, 50.0 * std::sqrt(52000000.0 / 1872.0)},
        {3, 6000, 4000, 20.0 * std::sqrt(52000000.0 / 1872.0)},
        {4, 8000, 4000, 8000.0 / (2.0 * std::numbers::pi)},
        {5, 8000, 4000, 4000.0 / (2.0 * std::numbers::pi)},
        {7, 8000, 4000, 4000.0 / (2.0 * std::numbers::pi)},
        {8, 8000, 4000, 1.0},
        {9, 8000, 4000, 0.0},
    };
    for (const auto& k : cases) EXPECT_DOUBLE_EQ(Calibration(k.type, k.w, k.h).f, k.f) << k.type;
    EXPECT_NEAR(Calibration(1, 6000, 4000).focalLength35mm(), 50.0, 1e-12);
}

TEST(Calibration, IntrinsicMatrixBothWays) {
    // f is the y entry, so b1 = 1010 - 1000 = 10. The centre is kept relative to half the size: cx
    // = 3010 - 6000 / 2 = 10 and cy = 2005 - 4000 / 2 = 5.
    const matrix3x3<double> K{{1010, 2, 3010, 0, 1000, 2005, 0, 0, 1}};
    const Calibration c(1, 6000, 4000, K);
    EXPECT_EQ(c.f, 1000.0);
    EXPECT_EQ(c.b1, 10.0);
    EXPECT_EQ(c.b2, 2.0);
    EXPECT_EQ(c.cx, 10.0);
    EXPECT_EQ(c.cy, 5.0);
    EXPECT_EQ(c.toIntrinsicMatrix(), K);
    const matrix3x3<double> I = c.toIntrinsicMatrix() * c.toInverseIntrinsicMatrix();
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(I[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-12);
}

TEST(Calibration, ParametersAndMasks) {
    Calibration c(1, 100, 100);
    EXPECT_STREQ(Calibration::paramName(0), "F");
    EXPECT_STREQ(Calibration::paramName(17), "S4");
    EXPECT_STREQ(Calibration::paramName(18), "");
    for (int i = 0; i < 18; ++i) c.setParam(i, i + 1.0);
    const Calibration before = c;
    // An index outside 0 to 17 must change nothing when written, and reads as zero.
    c.setParam(18, 99.0);
    c.setParam(-1, 99.0);
    EXPECT_EQ(c, before);
    EXPECT_EQ(c.param(18), 0.0);
    EXPECT_EQ(c.k1, 7.0);
    EXPECT_EQ(c.s4, 18.0);

    c.ebnerForWrite().c[3] = 1.0;
    c.corrections.extent = bbox2<double>(0, 0, 100, 100);
    c.corrections.coeffs = {1.0, 2.0};
    c.resetParams(Calibration::kEbnerBit);
    EXPECT_FALSE(c.hasEbner());
    EXPECT_EQ(c.f, 1.0);
    // Clearing the Fourier bit empties the coefficients but leaves the extent standing.
    c.resetParams(Calibration::kFourierBit | (1 << Calibration::F));
    EXPECT_FALSE(c.hasCorrectionGrid());
    EXPECT_EQ(c.corrections.extent, bbox2<double>(0, 0, 100, 100));
    EXPECT_EQ(c.f, 0.0);
    EXPECT_EQ(c.cx, 2.0);
    c.resetParams(0);
    EXPECT_EQ(c.cx, 2.0);

    Calibration source(1, 100, 100);
    source.k2 = 0.5;
    source.ebnerForWrite().c[0] = 7.0;
    source.corrections.coeffs = {3.0, 4.0};
    c.copyParams(source, (1 << Calibration::K2) | Calibration::kEbnerBit | Calibration::kFourierBit);
    EXPECT_EQ(c.k2, 0.5);
    EXPECT_EQ(c.k1, 7.0);
    ASSERT_TRUE(c.hasEbner());
    EXPECT_EQ(c.ebner().c[0], 7.0);
    EXPECT_EQ(c.corrections.coeffs, source.corrections.coeffs);
    // Copying onto itself must not lose the Ebner terms on the way.
    c.copyParams(c, Calibration::kEbnerBit);
    EXPECT_TRUE(c.hasEbner());
}

TEST(Calibration, ComparisonRules) {
    Calibration a(1, 6000, 4000), b(1, 6000, 4000);
    // The limit is derived from the coefficients by updateRadiusLimit, so a difference there does
    // not make two cameras unequal.
    b.radiusLimit = 5.0;
    EXPECT_EQ(a, b);
    a.k1 = 0.1;
    EXPECT_NE(a, b);
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    // With distortion off on both sides, k1 of 0.1 against -0.3 no longer matters. Ebner terms
    // still do, even freshly created ones, and the camera without them sorts first.
    a.distortionEnabled = b.distortionEnabled = false;
    b.k1 = -0.3;
    EXPECT_EQ(a, b);
    Calibration c = a;
    c.ebnerForWrite();
    EXPECT_NE(a, c);
    EXPECT_TRUE(a < c);
    Calibration n = a;
    n.f = std::nan("");
    EXPECT_NE(n, n);

    // Copies own their optional parts.
    Calibration r(8, 100, 100);
    r.rpcForWrite().setImageOffset({5.0, 6.0});
    Calibration copy = r;
    copy.rpcForWrite().setImageOffset({1.0, 1.0});
    EXPECT_EQ(r.rpc().imageOffset, vector2<double>(5.0, 6.0));
    const Calibration moved = std::move(copy);
    EXPECT_EQ(moved.rpc().imageOffset, vector2<double>(1.0, 1.0));
    EXPECT_EQ(Calibration().rpc().imageScale, vector2<double>());
}

TEST(Calibration, CropAndResample) {
    Calibration c(1, 6000, 4000);
    c.corrections.extent = bbox2<double>(0, 0, 6000, 4000);
    c.corrections.coeffs = {1.0, -2.0};
    // The new offset counts from the centre of the crop: cx = 3000 - 100 - 1000 / 2 = 2400 and cy
    // = 2000 - 50 - 800 / 2 = 1550.
    c.crop(100, 50, 1000, 800);
    EXPECT_EQ(c.cx, 2400.0);
    EXPECT_EQ(c.cy, 1550.0);
    EXPECT_EQ(c.width, 1000u);
    EXPECT_EQ(c.height, 800u);
    EXPECT_EQ(c.corrections.extent, bbox2<double>(-100, -50, 5900, 3950));

    // Halving the image: the principal point and focal length follow the pixels.
    Calibration d(1, 6000, 4000);
    d.cx = 30.0;
    d.b1 = 4.0;
    d.b3 = 0.25;
    d.corrections.extent = bbox2<double>(0, 0, 6000, 4000);
    d.corrections.coeffs = {1.0, -2.0};
    const matrix3x3<double> half{{0.5, 0, 0, 0, 0.5, 0, 0, 0, 1}};
    const double f0 = d.f;
    // b1 and the correction coefficients are lengths in pixels and halve with f, while b3 stays as
    // it is. For the centre, (3000 + 30) / 2 - 3000 / 2 = 15.
    d.transform(3000, 2000, half);
    EXPECT_DOUBLE_EQ(d.f, f0 / 2);
    EXPECT_EQ(d.b1, 2.0);
    EXPECT_EQ(d.b3, 0.25);
    EXPECT_EQ(d.cx, 15.0);
    EXPECT_EQ(d.corrections.extent, bbox2<double>(0, 0, 3000, 2000));
    EXPECT_EQ(d.corrections.coeffs, (std::vector<double>{0.5, -1.0}));

    Calibration r(8, 1000, 1000);
    r.rpcForWrite().setImageOffset({500.0, 400.0});
    r.rpcForWrite().setImageScale({500.0, 400.0});
    r.transform(2000, 2000, matrix3x3<double>{{2, 0, 0, 0, 2, 0, 0, 0, 1}});
    EXPECT_EQ(r.f, 1.0);
    EXPECT_EQ(r.rpc().imageOffset, vector2<double>(1000.0, 800.0));
    EXPECT_EQ(r.rpc().imageScaleInv, vector2<double>(1.0 / 1000.0, 1.0 / 800.0));
}

TEST(Calibration, ScalesAndRadiusLimit) {
    Calibration c(1, 100, 100);
    c.f = 200.0;
    EXPECT_EQ(c.focalScale(), 1.0 / 200.0);
    EXPECT_EQ(c.pixelScale(10.0), 10.0 / 200.0);
    // A frame camera measures depth along z, hence 12. Type 3 takes the distance, sqrt(9 + 16 +
    // 144) = 13, and type 9 ignores depth.
    EXPECT_EQ(c.pixelScaleAt({3.0, 4.0, 12.0}), 12.0 / 200.0);
    c.type = 3;
    EXPECT_EQ(c.pixelScaleAt({3.0, 4.0, 12.0}), 13.0 / 200.0);
    c.type = 9;
    EXPECT_EQ(c.pixelScale(10.0), 1.0 / 200.0);
    c.f = -1.0;
    EXPECT_EQ(c.pixelScale(10.0), 0.0);
    c.type = 1;
    EXPECT_EQ(c.focalScale(), 0.0);

    Calibration d(1, 100, 100);
    // The limit is a squared radius t = r^2, the first zero of 1 + 3 k1 t + 5 k2 t^2. That is the
    // slope of r (1 + k1 r^2 + k2 r^4), so beyond it the distorted radius would shrink again.
    // Without a positive root the limit is 1e9.
    d.updateRadiusLimit();
    EXPECT_EQ(d.radiusLimit, 1e9);
    d.k1 = -0.1;
    d.updateRadiusLimit();
    // 1 + 3 k1 t = 0.
    EXPECT_NEAR(d.radiusLimit, 1.0 / 0.3, 1e-12);
    d.k2 = 0.02;
    d.updateRadiusLimit();
    EXPECT_EQ(d.radiusLimit, 1e9);  // 1 - 0.3 t + 0.1 t^2 has no real root
    d.k2 = 0.002;
    d.updateRadiusLimit();
    // 1 - 0.3 t + 0.01 t^2: the smaller of its two roots.
    EXPECT_NEAR(d.radiusLimit, (0.3 - std::sqrt(0.05)) / 0.02, 1e-9);
}

}  // namespace
