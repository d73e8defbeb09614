/*
 * Checks which metadata keys supply a photo's position, orientation and accuracies when several
 * sources are present, and how their values are converted. Results go into an output vector, and
 * the return value tells whether a usable source was found. Positions are ordered longitude,
 * latitude, altitude, and angles yaw, pitch, roll. Orientation relies on the process-wide camera
 * services, so the fixture installs a fake and the last test checks the failure without one.
 */
#include "image/metadata/photo_position.h"

#include <gtest/gtest.h>

#include "image/camera_services_fake.h"

namespace {

class PhotoPosition : public ::testing::Test {
protected:
    void SetUp() override { setCameraModelServices(std::make_shared<FakeCameraModelServices>()); }
    // Leaves no services behind for tests outside this fixture.
    void TearDown() override { setCameraModelServices(nullptr); }
};

MetaData metaOf(std::initializer_list<std::pair<const char*, const char*>> items) {
    MetaData m;
    for (auto [k, v] : items)
        m.setValue(k, v);
    return m;
}

// The tolerance absorbs rounding from text parsing and trigonometry.
void expectNear(const vector3<double>& v, double x, double y, double z) {
    EXPECT_NEAR(v.x, x, 1e-9);
    EXPECT_NEAR(v.y, y, 1e-9);
    EXPECT_NEAR(v.z, z, 1e-9);
}

}  // namespace

TEST_F(PhotoPosition, LocationPrecedence) {
    vector3<double> out;
    // The Exif latitude of 10 is ignored, since the first group already gives a position. The
    // leading plus sign of the altitude is accepted.
    ASSERT_TRUE(photoLocation(metaOf({{"DJI/GpsLatitude", "51.5"}, {"DJI/GpsLongitude", "-0.1"},
                                      {"DJI/AbsoluteAltitude", "+120.5"}, {"Exif/GPSLatitude", "10"}}),
                              out));
    expectNear(out, -0.1, 51.5, 120.5);
    // The misspelt longitude key is accepted on purpose in this check, and the relative altitude
    // stands in for the missing absolute one.
    ASSERT_TRUE(photoLocation(metaOf({{"DJI/GpsLatitude", "1"}, {"DJI/GpsLongtitude", "2"}, {"DJI/RelativeAltitude", "3"}}), out));
    expectNear(out, 2, 1, 3);
    // With both spellings present, the correct one wins. Latitude and altitude are absent and
    // become 0, so one coordinate is enough for success.
    ASSERT_TRUE(photoLocation(metaOf({{"DJI/GpsLongtitude", "2"}, {"DJI/GpsLongitude", "5"}}), out));
    expectNear(out, 5, 0, 0);
    ASSERT_TRUE(photoLocation(metaOf({{"Hexagon/Longitude", "7"}}), out));
    expectNear(out, 7, 0, 0);
    // Two numbers do not make a position, so this source is skipped and the next one is used.
    ASSERT_TRUE(photoLocation(metaOf({{"PTX/position", "1 2"}, {"E57/pose/translation/x", "4"}}), out));
    expectNear(out, 4, 0, 0);
    // References S, W and altitude reference 1 each turn the sign: 51 + 30/60 + 36/3600 = 51.51
    // becomes -51.51.
    ASSERT_TRUE(photoLocation(metaOf({{"Exif/GPSLatitude", "51,30,36"}, {"Exif/GPSLatitudeRef", "S"},
                                      {"Exif/GPSLongitude", "0.5"}, {"Exif/GPSLongitudeRef", "W"},
                                      {"Exif/GPSAltitude", "120/1"}, {"Exif/GPSAltitudeRef", "1"}}),
                              out));
    expectNear(out, -0.5, -51.51, -120);
    // On failure the output must keep what the caller had in it.
    vector3<double> untouched(9, 9, 9);
    EXPECT_FALSE(photoLocation(MetaData(), untouched));
    expectNear(untouched, 9, 9, 9);
}

TEST_F(PhotoPosition, GimbalAnglesTurnIntoCameraAngles) {
    struct Case {
        double yaw, pitch, roll;
        double ey, ep, er;
    };
    // Gimbal pitch is shifted by 90 degrees: straight down, -90, becomes 0, -45 becomes 45, and
    // level, 0, becomes 90.
    for (const Case& c : {Case{30, -90, 0, 30, 0, 0}, Case{30, -45, 0, 30, 45, 0}, Case{0, 0, 0, 0, 90, 0}}) {
        const std::string y = toStringDouble(c.yaw), p = toStringDouble(c.pitch), r = toStringDouble(c.roll);
        MetaData gimbal;
        gimbal.setValue("DJI/GimbalYawDegree", y);
        gimbal.setValue("DJI/GimbalPitchDegree", p);
        gimbal.setValue("DJI/GimbalRollDegree", r);
        // Must have no effect while gimbal angles exist; otherwise the yaw would read 100.
        gimbal.setValue("DJI/FlightYawDegree", "100");
        vector3<double> out;
        ASSERT_TRUE(photoOrientation(gimbal, out));
        expectNear(out, c.ey, c.ep, c.er);

        // Flight angles are used as the fallback and pass through without the 90 degree shift.
        MetaData flight;
        flight.setValue("DJI/FlightYawDegree", y);
        flight.setValue("DJI/FlightPitchDegree", p);
        flight.setValue("DJI/FlightRollDegree", r);
        ASSERT_TRUE(photoOrientation(flight, out));
        expectNear(out, c.yaw, c.pitch, c.roll);
    }
}

TEST_F(PhotoPosition, OrientationFromMatricesQuaternionsAndExif) {
    vector3<double> out;
    // Eight numbers are not a 3 x 3 matrix, so the Exif pitch is used instead. With nine, the
    // identity below gives zero angles.
    ASSERT_TRUE(photoOrientation(metaOf({{"PTX/rotation", "1 0 0 0 1 0 0 0"}, {"Exif/GPSPitch", "5"}}), out));
    expectNear(out, 0, 5, 0);
    ASSERT_TRUE(photoOrientation(metaOf({{"PTX/rotation", "1 0 0 0 1 0 0 0 1"}}), out));
    expectNear(out, 0, 0, 0);
    // Quaternion parts that are missing count as 0, which leaves the identity here.
    ASSERT_TRUE(photoOrientation(metaOf({{"E57/pose/rotation/w", "1"}}), out));
    expectNear(out, 0, 0, 0);
    // A quarter turn about the vertical axis.
    ASSERT_TRUE(photoOrientation(metaOf({{"E57/pose/rotation/w", "0.7071067811865476"},
                                         {"E57/pose/rotation/z", "0.7071067811865476"}}),
                                 out));
    // Both parts are the cosine and sine of 45 degrees, half of the quarter turn. The yaw runs the
    // other way round and is reported as 270, not -90.
    expectNear(out, 270, 0, 0);
    ASSERT_TRUE(photoOrientation(metaOf({{"Exif/GPSPitch", "-12"}}), out));
    expectNear(out, 0, -12, 0);
    EXPECT_FALSE(photoOrientation(MetaData(), out));
}

TEST_F(PhotoPosition, Accuracies) {
    vector3<double> out;
    // The lone longitude deviation from the first source does not hold: the next source replaces
    // it as a whole, and its XY value fills both x and y.
    ASSERT_TRUE(photoLocationAccuracy(metaOf({{"Hexagon/StdDevLongitude", "1"}, {"GeoCue/CameraGPSXYAccuracy", "2"},
                                              {"GeoCue/CameraGPSZAccuracy", "3"}}),
                                      out));
    expectNear(out, 2, 2, 3);
    // The Rtk deviations win although the other X and Y accuracies are present too.
    ASSERT_TRUE(photoLocationAccuracy(metaOf({{"GeoCue/CameraGPSXAccuracy", "1"}, {"GeoCue/CameraGPSYAccuracy", "2"},
                                              {"DJI/RtkStdLon", "0.1"}, {"DJI/RtkStdLat", "0.2"}, {"DJI/RtkStdHgt", "0.3"}}),
                                      out));
    expectNear(out, 0.1, 0.2, 0.3);
    ASSERT_TRUE(photoLocationAccuracy(metaOf({{"Pix4D/GPSXYAccuracy", "4"}, {"Pix4D/GPSZAccuracy", "5"}}), out));
    expectNear(out, 4, 4, 5);
    // Yaw alone is refused. Once the shared roll and pitch value is added, it fills both of those
    // components.
    EXPECT_FALSE(photoRotationAccuracy(metaOf({{"GeoCue/CameraYawAccuracy", "1"}}), out));
    ASSERT_TRUE(photoRotationAccuracy(metaOf({{"GeoCue/CameraYawAccuracy", "1"}, {"GeoCue/CameraRollPitchAccuracy", "2"}}), out));
    expectNear(out, 1, 2, 2);
}

// A plain test in a suite of its own, because the fixture would install the very services that
// must be missing here.
TEST(PhotoPositionServices, OrientationNeedsTheCameraServices) {
    // Cleared explicitly so that the outcome does not depend on which tests ran before.
    setCameraModelServices(nullptr);
    MetaData m;
    m.setValue("DJI/GimbalPitchDegree", "-90");
    vector3<double> out;
    EXPECT_THROW(photoOrientation(m, out), std::logic_error);
}
