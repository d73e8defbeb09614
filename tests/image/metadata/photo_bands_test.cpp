/*
 * Checks what is derived from band metadata: wavelengths and names, the rotation during a rolling
 * shutter exposure, and brightness falloff models. The falloff functions turn coefficients into a
 * grid of 100 samples and pass them to the camera services for fitting. A fake of those services
 * is installed for each test and keeps the last samples, so the tests can check the numbers before
 * the fit. Missing or inconsistent input gives an identity rotation or an empty list.
 */
#include "image/metadata/photo_bands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "image/camera_services_fake.h"
#include "core/text_utils.h"

namespace {

// The services are a process-wide setting, so the fixture removes them after each test. It keeps
// its own pointer to read what the fake recorded.
class PhotoBands : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<FakeCameraModelServices>();
        setCameraModelServices(fake);
    }
    void TearDown() override { setCameraModelServices(nullptr); }
    std::shared_ptr<FakeCameraModelServices> fake;
};

// Packs each angular velocity as three floats at offset 8 of a 24-byte record whose other bytes
// are zero, then encodes it all as base64. The extra bytes imitate a truncated record at the end:
// one record and 23 extra bytes make 47.
std::string imuRecords(const std::vector<std::array<float, 3>>& omegas, size_t extra) {
    std::string bytes;
    for (const auto& w : omegas) {
        std::string record(24, '\0');
        std::memcpy(record.data() + 8, w.data(), 12);
        bytes += record;
    }
    bytes += std::string(extra, '\x55');
    return base64Encode(bytes);
}

}  // namespace

TEST_F(PhotoBands, WavelengthsAndBandNames) {
    MetaData m;
    m.setValue("Pix4D/CentralWavelength", "550");
    EXPECT_TRUE(hasCentralWavelength(m));
    EXPECT_EQ(photoCentralWavelength(m), 550);
    // With both keys present the second group wins for the wavelength, while for band names below
    // it is the Pix4D key that wins.
    m.setValue("FLIR/CentralWavelength", "10000");
    EXPECT_EQ(photoCentralWavelength(m), 10000);
    m.setValue("Pix4D/WavelengthFWHM", "40/2");
    EXPECT_EQ(photoWavelengthFwhm(m), 20);

    m.setValue("FLIR/BandName", "LWIR");
    m.setValue("Pix4D/BandName", "Red;;Blue");
    EXPECT_EQ(photoBandNames(m), (std::vector<std::string>{"Red", "", "Blue"}));
    // Once the preferred key is gone, the other group's name is used.
    m.remove("Pix4D/BandName");
    EXPECT_EQ(photoBandNames(m), (std::vector<std::string>{"LWIR"}));
    EXPECT_TRUE(photoBandNames(MetaData()).empty());
}

TEST_F(PhotoBands, RollingShutterFromAngularVelocity) {
    MetaData m;
    m.setValue("Pix4D/LineReadoutTime", "10000");
    m.setValue("Pix4D/IMUFrequency", "200");
    m.setValue("File/ImageHeight", "3000");
    m.setValue("Pix4D/IMUAngularVelocity", imuRecords({{0, 0, 0}}, 0));
    EXPECT_TRUE(rollingShutterFromImu(m).isIdentity());

    // 47 bytes hold one record, 48 two; the second record moves the mean.
    m.setValue("Pix4D/IMUAngularVelocity", imuRecords({{0, 0, 0.1f}}, 23));
    const RollingShutterMotion one = rollingShutterFromImu(m);
    // In numbers, 0.1 radians are 5.7296 degrees, and times 0.015 that is 0.0859, with the sign
    // turned. The float is widened first so that the rounding matches the stored bytes.
    const double kappa = -(double(0.1f) * 180 / std::numbers::pi * 0.015);
    EXPECT_NEAR(kappa, -0.0859, 1e-4);
    const matrix3x3<double> expected = fake->omegaPhiKappaToMatrix(0, 0, kappa);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(one.rotation.m[i], expected.m[i], 1e-15);
    // The mean of 0.1 and 0.3 is 0.2. The tolerance is wider than above because the stored floats
    // do not average to exactly 0.2.
    m.setValue("Pix4D/IMUAngularVelocity", imuRecords({{0, 0, 0.1f}, {0, 0, 0.3f}}, 0));
    const RollingShutterMotion two = rollingShutterFromImu(m);
    const matrix3x3<double> doubled = fake->omegaPhiKappaToMatrix(0, 0, -(0.2 * 180 / std::numbers::pi * 0.015));
    EXPECT_NEAR(two.rotation.m[1], doubled.m[1], 1e-9);

    // A frequency of zero gives the identity rather than a rotation built on a division by zero.
    m.setValue("Pix4D/IMUFrequency", "0");
    EXPECT_TRUE(rollingShutterFromImu(m).isIdentity());
}

TEST_F(PhotoBands, RadialVignettingSamples) {
    MetaData m;
    m.setValue("File/ImageWidth", "100");
    m.setValue("File/ImageHeight", "80");
    m.setValue("Pix4D/VignettingPolynomial", "0.001;0.0001");
    ASSERT_EQ(vignettingFromMetaData(m).size(), 1u);
    // The grid has ten rows of ten, taken at cell centres 0.05, 0.15 and so on, with index = row *
    // 10 + column.
    ASSERT_EQ(fake->lastSamples.size(), 100u);
    EXPECT_TRUE(fake->lastReport);
    // Sample (row 0, column 1): u = 0.15, v = 0.05 around the image middle.
    const VignettingSample s = fake->lastSamples[1];
    EXPECT_DOUBLE_EQ(s.x, 2 * 0.15 - 1);
    EXPECT_DOUBLE_EQ(s.y, 2 * 0.05 - 1);
    // The distance is in pixels from the image centre: hypot(-35, -36) = 50.21. The polynomial is
    // then 1 + 0.0502 + 0.2521 = 1.3023, and the sample is its reciprocal, 0.768.
    const double r = std::hypot(100 * 0.15 - 50, 80 * 0.05 - 40);
    EXPECT_NEAR(s.value, 1 / (1 + 0.001 * r + 0.0001 * r * r), 1e-12);

    // DJI numbers replace the Pix4D polynomial, and the samples are the polynomial itself.
    m.setValue("DJI/VignettingData", "0.002");
    ASSERT_EQ(vignettingFromMetaData(m).size(), 1u);
    // No reciprocal this time: 1 + 0.002 * 50.21 = 1.1004.
    EXPECT_NEAR(fake->lastSamples[1].value, 1 + 0.002 * r, 1e-12);

    // Both 2D keys win over the radial model; mismatched counts give no model.
    m.setValue("Pix4D/VignettingPolynomial2DName", "0,0,1");
    m.setValue("Pix4D/VignettingPolynomial2D", "1;2");
    EXPECT_TRUE(vignettingFromMetaData(m).empty());
    m.setValue("Pix4D/VignettingPolynomial2D", "2");
    ASSERT_EQ(vignettingFromMetaData(m).size(), 1u);
    // The single coefficient 2 gives a sample of 1/2, so the 2D model uses the reciprocal as well.
    EXPECT_DOUBLE_EQ(fake->lastSamples[5].value, 0.5);

    EXPECT_TRUE(vignettingFromMetaData(MetaData()).empty());
}

TEST_F(PhotoBands, MicaSenseRowGradient) {
    MetaData m;
    m.setValue("File/ImageHeight", "960");
    // Two coefficients are too few, as the gradient needs the third.
    m.setValue("MicaSense/RadiometricCalibration", "0.1,0.2");
    EXPECT_TRUE(micaSenseRowGradient(m).empty());
    m.setValue("MicaSense/RadiometricCalibration", "0.1,0.0002,0.01");
    // No exposure time: the gradient is not finite, so there is no model and no fit is tried.
    EXPECT_TRUE(micaSenseRowGradient(m).empty());
    EXPECT_EQ(fake->fits, 0);
    m.setValue("Exif/ExposureTime", "0.001");
    ASSERT_EQ(micaSenseRowGradient(m).size(), 1u);
    EXPECT_FALSE(fake->lastReport);
    // K = 960 * (0.2 - 0.01) = 182.4, so the last row at 0.95 gives 1 / 174.28 = 0.00574.
    const double K = 960 * (0.0002 / 0.001 - 0.01);
    EXPECT_NEAR(fake->lastSamples[95].value, 1 / (K * 0.95 + 1), 1e-12);
    // Samples 90 and 95 lie in the same row, and the model depends on the row alone.
    EXPECT_DOUBLE_EQ(fake->lastSamples[95].value, fake->lastSamples[90].value);
}
