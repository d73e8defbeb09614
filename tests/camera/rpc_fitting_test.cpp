/*
 * Checks the way from satellite metadata to an RPC model, and the refitting of a model for another
 * coordinate frame or ellipsoid. A synthetic pushbroom scene is written as DIMAP metadata, loaded
 * into a sensor model that turns pixels into ground points, and fitted. PROJ, called through
 * Python, supplies the independent coordinates, and agreement is mostly measured in pixels. The
 * reports printed on stdout and stderr are checked as well, so each capture has to begin before
 * the call and be collected before the same stream is captured again.
 */
#include "camera/dimap_sensor_model.h"
#include "camera/rpc_model.h"

#include "rpc_test_model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

namespace {

using camera_test::satelliteModel;
using testing_support::TempDir;
using testing_support::writeFileBytes;

constexpr double kPi = 3.14159265358979323846;
// This is 2003-06-12T10:35:23.523 UTC in seconds since 1970, the same pair the parsing test
// checks.
constexpr double kCentreTime = 1055414123.523;

// Splits the time with floor, so the fraction is never negative, even before 1970. The width of 9
// pads the seconds to two digits: 5.5 gives "05.500000". Doubles of this size are about 1.2e-7
// apart, so six decimals lose nothing that matters.
std::string dimapTime(double t) {
    const std::time_t whole = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%09.6f", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec + (t - std::floor(t)));
    return text;
}

std::string num(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

struct PushbroomScene {
    int width = 200, height = 150;
    int ephemerisPoints = 13;
    bool secondInstrument = true;
    std::string omit;  // an element name left out
};

// A satellite 700 km up on a polar circle through longitude 30.5 degrees, moving north over latitude 50.2 at the
// scene centre; the detectors look 0.05 rad to either side; a second band's look angles follow the first.
std::string pushbroomMetadata(const PushbroomScene& s) {
    // 7500 m/s on a circle of 7078137 m is an angular speed of about 0.00106 rad/s.
    const double R = 6378137.0 + 700000.0, omega = 7500.0 / R;
    const double lon = 30.5 * kPi / 180.0, theta0 = 50.2 * kPi / 180.0;
    // Omission works by name, so every element with that name disappears, such as the Location of
    // each orbit point. Elements written as plain text, Velocity among them, cannot be left out
    // this way.
    auto element = [&](const std::string& name, const std::string& content) {
        return name == s.omit ? std::string() : "<" + name + ">" + content + "</" + name + ">";
    };
    std::string points;
    for (int i = 0; i < s.ephemerisPoints; ++i) {
        // The integer division puts the middle record on the centre time: 13 records run from -60
        // to +60 s, 7 records from -30 to +30 s.
        const double dt = 10.0 * (i - s.ephemerisPoints / 2);
        const double th = theta0 + omega * dt;
        const double P[3] = {R * std::cos(th) * std::cos(lon), R * std::cos(th) * std::sin(lon), R * std::sin(th)};
        // The time derivative of P, with a length of 7500 m/s. Position and velocity have to
        // agree, because both describe one orbit.
        const double V[3] = {-R * omega * std::sin(th) * std::cos(lon), -R * omega * std::sin(th) * std::sin(lon),
                             R * omega * std::cos(th)};
        points += "<Point>" +
                  element("Location", "<X>" + num(P[0]) + "</X><Y>" + num(P[1]) + "</Y><Z>" + num(P[2]) + "</Z>") +
                  "<Velocity><X>" + num(V[0]) + "</X><Y>" + num(V[1]) + "</Y><Z>" + num(V[2]) + "</Z></Velocity>" +
                  "<TIME>" + dimapTime(kCentreTime + dt) + "</TIME></Point>\n";
    }
    std::string angles;
    // The second band repeats the detector numbers but looks 1 rad away in PSI_X. If its angles
    // were mixed with those of the first band, the ground points would be far off.
    for (int band = 0; band < (s.secondInstrument ? 2 : 1); ++band) {
        angles += "<Instrument_Look_Angles><Look_Angles_List>";
        for (int k = 0; k < s.width; ++k)
            angles += "<Look_Angles><DETECTOR_ID>" + std::to_string(k + 1) + "</DETECTOR_ID><PSI_X>" +
                      num(0.001 + band) + "</PSI_X><PSI_Y>" + num(-0.05 + 0.1 * k / (s.width - 1)) +
                      "</PSI_Y></Look_Angles>";
        angles += "</Look_Angles_List></Instrument_Look_Angles>\n";
    }
    // Two records, 100 s before and after the centre, enclose all line times and are enough for
    // linear interpolation. At the centre they give yaw 0.011, pitch 0.002 and roll -0.002.
    const std::string attitudes =
        "<Angles><YAW>0.01</YAW><PITCH>0.002</PITCH><ROLL>-0.003</ROLL><TIME>" + dimapTime(kCentreTime - 100.0) +
        "</TIME></Angles><Angles><YAW>0.012</YAW><PITCH>0.002</PITCH><ROLL>-0.001</ROLL><TIME>" +
        dimapTime(kCentreTime + 100.0) + "</TIME></Angles>";
    // With 0.0515 s per line the 150 lines take under 8 s, well inside the span of the 13 orbit
    // records.
    return "<?xml version=\"1.0\"?>\n<Dimap_Document>\n" +
           element("Raster_Dimensions", element("NCOLS", std::to_string(s.width)) +
                                            element("NROWS", std::to_string(s.height))) +
           "\n<Data_Strip>\n<Sensor_Configuration><Time_Stamp>" + element("LINE_PERIOD", "0.0515") +
           element("SCENE_CENTER_TIME", dimapTime(kCentreTime)) + "<SCENE_CENTER_LINE>75</SCENE_CENTER_LINE>" +
           element("SCENE_CENTER_COL", "100") + "</Time_Stamp>\n<Instrument_Look_Angles_List>" + angles +
           "</Instrument_Look_Angles_List></Sensor_Configuration>\n<Ephemeris><Points>\n" + points +
           "</Points></Ephemeris>\n<Satellite_Attitudes><Corrected_Attitudes>" +
           element("Corrected_Attitude", attitudes) + "</Corrected_Attitudes></Satellite_Attitudes>\n" +
           "</Data_Strip>\n</Dimap_Document>\n";
}

TEST(DimapSensor, TimesAndInterpolation) {
    EXPECT_DOUBLE_EQ(parseDimapTime("2003-06-12T10:35:23.523"), 1055414123.523);
    EXPECT_DOUBLE_EQ(parseDimapTime("2003-06-12T10:35:00"), 1055414100.0);
    // Text in another format gives 0.0 and does not throw, so 0 stands for an unreadable time.
    EXPECT_EQ(parseDimapTime("12/06/2003 10:35"), 0.0);
    EXPECT_EQ(parseDimapTime(""), 0.0);

    // A polynomial of degree 7 interpolates exactly from the fourth record up to, not including, the
    // seventeenth of twenty.
    std::vector<TimedVector> list;
    const auto f = [](double t) { return vector3<double>(t * t * t - 2.0 * t, std::pow(t, 7) * 1e-7, 5.0); };
    // The records lie at 0, 1.5, up to 28.5. Eight are used, four on each side of the interval:
    // for 4.5 these are records 1 to 8, for 23.9 records 13 to 20. At 24.0 the next interval would
    // need a twenty-first record, so the call fails.
    for (int i = 0; i < 20; ++i) list.push_back({1.5 * i, f(1.5 * i)});
    vector3<double> v;
    for (double t : {4.5, 10.0, 23.9}) {
        ASSERT_TRUE(lagrangeInterpolate(list, t, v)) << t;
        EXPECT_NEAR(v.x, f(t).x, 1e-9 * std::abs(f(t).x) + 1e-9);
        EXPECT_NEAR(v.y, f(t).y, 1e-9 * std::abs(f(t).y) + 1e-9);
    }
    for (double t : {-1.0, 0.0, 4.4, 24.0, 40.0}) EXPECT_FALSE(lagrangeInterpolate(list, t, v)) << t;
    EXPECT_FALSE(lagrangeInterpolate({}, 1.0, v));

    // Linear blending, extrapolated beyond the ends.
    const std::vector<TimedVector> two = {{0.0, {0.0, 1.0, 2.0}}, {2.0, {2.0, 1.0, 0.0}}, {4.0, {0.0, 0.0, 0.0}}};
    // On the outer sides the nearest segment is continued: its slope of 1 gives -1 at t = -1, and
    // the last slope of -1 gives -1 at t = 5. Inside, t = 3 lies halfway between 2 and 0.
    for (const auto& [t, x] : {std::pair{-1.0, -1.0}, std::pair{1.0, 1.0}, std::pair{3.0, 1.0}, std::pair{5.0, -1.0}}) {
        ASSERT_TRUE(linearInterpolate(two, t, v));
        EXPECT_DOUBLE_EQ(v.x, x) << t;
    }
    // A single record has no slope, so there is nothing to interpolate with.
    EXPECT_FALSE(linearInterpolate({two[0]}, 1.0, v));
}

TEST(DimapSensor, LookDirectionsAndGroundPoints) {
    DimapSensorModel m;
    m.lookAngles = {{1, 0.0, 0.0}, {2, 0.0, 0.1}, {3, 0.0, 0.3}, {4, 0.5, 0.5}};
    m.columnLookAngles = 3;  // the fourth belongs to another band
    vector3<double> d;
    ASSERT_TRUE(m.lookDirection(0.0, d));
    EXPECT_EQ(d, vector3<double>(0.0, 0.0, -1.0));
    struct Case {
        double column, psiY;
    };
    // Columns count from 0 and detectors from 1. Column -0.5 continues the first two angles to
    // -0.05, and 1.5 lies halfway between 0.1 and 0.3. Column 3.0 continues 0.1 and 0.3 to 0.5;
    // the fourth record has that psiY too, but also a psiX of 0.5, so d.y staying 0 shows that it
    // was not used.
    for (const Case& c : {Case{-0.5, -0.05}, Case{1.5, 0.2}, Case{2.0, 0.3}, Case{3.0, 0.5}}) {
        ASSERT_TRUE(m.lookDirection(c.column, d));
        // The expected direction is (-tan psiY, 0, -1) scaled to length 1.
        const double b = std::tan(c.psiY), q = 1.0 / std::sqrt(b * b + 1.0);
        EXPECT_NEAR(d.x, -b * q, 1e-15) << c.column;
        EXPECT_NEAR(d.y, 0.0, 1e-15) << c.column;
        EXPECT_NEAR(d.z, -q, 1e-15) << c.column;
    }
    // One angle alone cannot be interpolated, even for the column it belongs to.
    m.columnLookAngles = 1;
    EXPECT_FALSE(m.lookDirection(0.0, d));

    // No attitude and a nadir detector: the point below the satellite on the raised ellipsoid.
    DimapSensorModel s;
    // A circular orbit 700 km above the equatorial radius, in the plane of x and z. At t = 104 the
    // angle is 0 and the satellite stands on the x axis.
    const double R = 7078137.0;
    for (int i = 0; i < 10; ++i) {
        const double t = 100.0 + i, a = 0.001 * (t - 104.0);
        s.positions.push_back({t, {R * std::cos(a), 0.0, R * std::sin(a)}});
        s.velocities.push_back({t, {-R * 0.001 * std::sin(a), 0.0, R * 0.001 * std::cos(a)}});
    }
    // Two zero attitudes far apart give no rotation at any time the test uses.
    s.attitudes = {{0.0, {}}, {1e6, {}}};
    s.lookAngles = {{1, 0.0, 0.0}, {2, 0.0, 0.0}};
    s.columnLookAngles = 2;
    s.linePeriod = 0.5;
    s.sceneCenterTime = 104.0;
    s.sceneCenterLine = 11;
    vector3<double> P;
    ASSERT_TRUE(s.groundPoint(10.0, 0.0, 300.0, P));  // line 11 is seen at the scene centre time
    // On the x axis the answer is simple: the equatorial radius 6378137 plus the height 300.
    EXPECT_NEAR(P.x, 6378437.0, 1e-6);
    EXPECT_NEAR(P.y, 0.0, 1e-9);
    EXPECT_NEAR(P.z, 0.0, 1e-6);
    // Row -100 lies 110 lines before the centre line, which at 0.5 s each means t = 49, while the
    // records begin at 100.
    EXPECT_FALSE(s.groundPoint(-100.0, 0.0, 0.0, P));  // before the orbit records allow
    // From this orbit the earth's edge appears about 1.12 rad away from straight down, so a line
    // of sight at 1.4 rad meets no ground.
    s.lookAngles = {{1, 0.0, 1.4}, {2, 0.0, 1.4}};   // far beyond the horizon
    EXPECT_FALSE(s.groundPoint(10.0, 0.0, 0.0, P));
}

TEST(DimapSensor, MetadataFileGivesAnRpcModel) {
    TempDir dir;
    const std::string path = dir.file("METADATA.DIM");
    writeFileBytes(path, pushbroomMetadata({}));
    DimapSensorModel sensor;
    ASSERT_TRUE(sensor.load(path));
    EXPECT_EQ(sensor.width, 200u);
    EXPECT_EQ(sensor.height, 150u);
    // Both bands are kept in one list, 2 times 200 angles; columnLookAngles marks how many belong
    // to the first.
    EXPECT_EQ(sensor.lookAngles.size(), 400u);
    EXPECT_EQ(sensor.columnLookAngles, 200u);
    EXPECT_DOUBLE_EQ(sensor.sceneCenterTime, kCentreTime);
    EXPECT_EQ(sensor.positions.size(), 13u);

    // Found beside an image called "imagery", here through the upper-case pass.
    writeFileBytes(dir.file("IMAGERY.TIF"), "");
    RPCModel model;
    // The fit reports its errors on stdout, and the text has to be collected before it can be
    // matched.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(model.loadForImage(dir.file("IMAGERY.TIF")));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(printed, std::regex("RPC model created, mean error = \\S+ pix, max error = \\S+ pix\n")))
        << printed;
    // The image offset is half of 200 by 150, and the height offset lies midway between the
    // heights 0 and 8000 used below.
    EXPECT_EQ(model.imageOffset, vector2<double>(100.0, 75.0));
    EXPECT_NEAR(model.objectOffset.z, 4000.0, 1.0);

    // Ground points of the sensor, turned into longitude, latitude and height by PROJ, project back onto their
    // pixels.
    std::vector<double> data;
    std::vector<vector3<double>> pixels;
    // The rows and columns include the image corners, where a fit tends to be worst, and
    // fractional positions between detectors and lines.
    for (double row : {0.0, 40.5, 74.0, 149.0})
        for (double column : {0.0, 77.25, 199.0})
            for (double h : {0.0, 2500.0, 8000.0}) {
                vector3<double> P;
                ASSERT_TRUE(sensor.groundPoint(row, column, h, P));
                pixels.push_back({column, row, h});
                data.insert(data.end(), {P.x, P.y, P.z});
            }
    // EPSG:4978 is geocentric x, y, z and EPSG:4979 is geographic with height, both on WGS 84.
    // With always_xy longitude comes first, the order project expects.
    const std::vector<double> geo = testing_support::runPython(R"(
from pyproj import Transformer
t = Transformer.from_crs('EPSG:4978', 'EPSG:4979', always_xy=True)
for i in range(0, len(data), 3):
    out.extend(t.transform(data[i], data[i + 1], data[i + 2]))
)",
                                                                data);
    ASSERT_EQ(geo.size(), 3 * pixels.size());
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        // The height only has to agree within half a metre. PROJ's own height goes into project
        // below, so the difference does not count as a pixel error.
        EXPECT_NEAR(geo[3 * k + 2], pixels[k].z, 0.5) << k;
        vector2<double> px;
        ASSERT_TRUE(model.project({geo[3 * k], geo[3 * k + 1], geo[3 * k + 2]}, px));
        EXPECT_NEAR(px.x, pixels[k].x, 0.01) << k;
        EXPECT_NEAR(px.y, pixels[k].y, 0.01) << k;
    }
}

TEST(DimapSensor, UnusableMetadataLeavesTheModel) {
    TempDir dir;
    struct Case {
        const char* what;
        PushbroomScene scene;
        bool loads;
    };
    PushbroomScene few;
    few.ephemerisPoints = 7;  // no line time has the eight records the orbit interpolation needs
    PushbroomScene noColumns, noLocation, noAttitude, noCentre;
    noColumns.omit = "NCOLS";
    noLocation.omit = "Location";
    noAttitude.omit = "Corrected_Attitude";
    noCentre.omit = "SCENE_CENTER_COL";
    // The flag separates two kinds of failure. With too few orbit points the file is complete and
    // loads, and the attempt to build a model reports on stderr; with an element missing load
    // itself returns false and nothing is printed.
    const Case cases[] = {{"few ephemeris points", few, true},
                          {"no NCOLS", noColumns, false},
                          {"no Location", noLocation, false},
                          {"no attitude", noAttitude, false},
                          {"no scene centre column", noCentre, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(dir.file("metadata.dim"), pushbroomMetadata(c.scene));
        DimapSensorModel sensor;
        EXPECT_EQ(sensor.load(dir.file("metadata.dim")), c.loads);
        RPCModel model = satelliteModel();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(model.createFromSensorMetadata(dir.file("metadata.dim")));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.loads ? "Can't create RPC model\n" : "");
        // A failed creation must leave the model as it was, whichever step failed.
        EXPECT_EQ(model, satelliteModel());
    }
    writeFileBytes(dir.file("metadata.dim"), "<Dimap_Document><Data_Strip>");
    DimapSensorModel broken;
    EXPECT_THROW(broken.load(dir.file("metadata.dim")), std::runtime_error);
}

TEST(RPCFitting, LocalFrameReprojectsTheGeographicModel) {
    const RPCModel geographic = satelliteModel();
    testing::internal::CaptureStdout();
    // The arguments are the semi-major axis and the flattening of WGS 84.
    const RPCModel local = geographic.toLocalFrame(6378137.0, 1.0 / 298.257223563);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The word "ignored" appears in the report only when samples had to be dropped, and a regular
    // model should lose none.
    EXPECT_EQ(printed.find("ignored"), std::string::npos) << printed;
    EXPECT_NE(printed.find("RPC model updated, mean error = "), std::string::npos) << printed;
    // The local frame has its origin at the model's object centre, so the new offset is exactly
    // zero.
    EXPECT_EQ(local.objectOffset, vector3<double>(0.0, 0.0, 0.0));
    EXPECT_TRUE(local.isValid());

    // The local frame of PROJ's geocentric coordinates: x east, y south, z down from the model's centre.
    std::vector<double> data = {geographic.objectOffset.x, geographic.objectOffset.y, geographic.objectOffset.z};
    std::vector<vector3<double>> ground;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            for (double h : {-250.0, 180.0, 650.0}) {
                ground.push_back({30.43 + 0.035 * i, 50.16 + 0.02 * j, h});
                data.insert(data.end(), {ground.back().x, ground.back().y, h});
            }
    // The first three numbers are the origin, so the loop starts at index 3. E, N and U are the
    // unit vectors east, north and up at that origin; negating N and U gives south and down, which
    // with east still form a right-handed frame.
    const std::vector<double> xyz = testing_support::runPython(R"(
import numpy as np
from pyproj import Transformer
t = Transformer.from_crs('EPSG:4979', 'EPSG:4978', always_xy=True)
l0, p0, h0 = data[:3]
X0 = np.array(t.transform(l0, p0, h0))
l, p = np.radians(l0), np.radians(p0)
E = np.array([-np.sin(l), np.cos(l), 0])
N = np.array([-np.sin(p) * np.cos(l), -np.sin(p) * np.sin(l), np.cos(p)])
U = np.array([np.cos(p) * np.cos(l), np.cos(p) * np.sin(l), np.sin(p)])
for i in range(3, len(data), 3):
    d = np.array(t.transform(data[i], data[i + 1], data[i + 2])) - X0
    out.extend([E @ d, -(N @ d), -(U @ d)])
)",
                                                                data);
    ASSERT_EQ(xyz.size(), 3 * ground.size());
    for (std::size_t k = 0; k < ground.size(); ++k) {
        vector2<double> a, b;
        ASSERT_TRUE(geographic.project(ground[k], a));
        ASSERT_TRUE(local.project({xyz[3 * k], xyz[3 * k + 1], xyz[3 * k + 2]}, b));
        // The local model is a fit and not an exact conversion, hence a hundredth of a pixel
        // instead of equality.
        EXPECT_LT((a - b).norm(), 0.01) << k;
    }
}

TEST(RPCFitting, LocalFrameReportsSamplesWithSmallDenominators) {
    // sample = X exactly, through a denominator 0.005 + 10 (X^2 + Y^2 - 2/361) that is 0.005 at the four grid
    // columns and rows nearest the centre (X, Y = +-1/19) and far from 0 at every other grid point.
    RPCModel m = satelliteModel();
    // The 8000 samples are a grid of 20 by 20 by 20 from -1 to 1, with steps of 2/19. At X, Y =
    // +-1/19 the squares add up to 2/361, which c cancels down to 0.005. The next points, such as
    // (3/19, 1/19), already give 0.005 + 80/361, about 0.23.
    const double c = 0.005 - 20.0 / 361.0;
    double num[20] = {}, den[20] = {};
    // Index 0 is the constant term, 7 and 8 are X^2 and Y^2. In the numerator 1, 11 and 12 are X,
    // X^3 and X Y^2, so it equals X times the denominator.
    den[0] = c;
    den[7] = 10.0;
    den[8] = 10.0;
    num[1] = c;
    num[11] = 10.0;
    num[12] = 10.0;
    RationalFunction block;
    makeRational(block, num, den);
    m.setSampleCoefficients(block);
    // The line is simply Y with a denominator of 1, so only the sample function can cause dropped
    // samples.
    const double lineNum[20] = {0.0, 0.0, 1.0}, lineDen[20] = {1.0};
    makeRational(block, lineNum, lineDen);
    m.setLineCoefficients(block);
    testing::internal::CaptureStdout();
    // The returned model is of no interest here, only the report.
    m.toLocalFrame(6378137.0, 1.0 / 298.257223563);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Four positions in X and Y times 20 heights make 80 of the 8000 samples, which is 1%.
    EXPECT_NE(printed.find("ignored 80 of 8000 samples with small denominator (1%)\n"), std::string::npos) << printed;
}

TEST(RPCFitting, ExactSamplesAndFailedRefinement) {
    // An affine model has no regularised terms: refitting it to its own samples changes nothing.
    RPCModel m;
    m.setImageOffset({500.0, 400.0});
    m.setImageScale({500.0, 400.0});
    m.setObjectOffset({10.0, 20.0, 100.0});
    m.setObjectScale({0.1, 0.1, 50.0});
    // Only the constant and the three linear terms are set, and the denominators are 1, so the
    // line is 0.01 + 0.05 X - Y + 0.02 Z in normalised coordinates.
    const double lineNum[20] = {0.01, 0.05, -1.0, 0.02}, lineDen[20] = {1.0};
    const double sampNum[20] = {-0.02, 1.0, 0.04, 0.01}, sampDen[20] = {1.0};
    RationalFunction block;
    makeRational(block, lineNum, lineDen);
    m.setLineCoefficients(block);
    makeRational(block, sampNum, sampDen);
    m.setSampleCoefficients(block);
    std::vector<RPCModel::Sample> samples;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            // The remainder keeps the height from being a linear function of i and j. Without it
            // X, Y and Z would depend on each other, and their coefficients could not be told
            // apart.
            const vector3<double> P(9.9 + 0.03 * i, 19.9 + 0.03 * j, 60.0 + 10.0 * ((i + j) % 8));
            vector2<double> px;
            m.project(P, px);
            samples.push_back({P.x, P.y, P.z, px.x, px.y});
        }
    RPCModel refit = m;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(refit.updateFromSamples(samples));
    const std::string printed = testing::internal::GetCapturedStdout();
    std::smatch match;
    // The groups pick out the mean and the maximum error, so that the report is checked by value
    // and not by its wording alone.
    ASSERT_TRUE(std::regex_search(printed, match,
                                  std::regex("RPC model updated, mean error = (\\S+) pix, max error = (\\S+) pix\n")))
        << printed;
    EXPECT_LT(std::stod(match[1]), 1e-9);
    EXPECT_LT(std::stod(match[2]), 1e-9);
    for (int i = 0; i < 40; ++i) EXPECT_NEAR(refit.line[i], m.line[i], 1e-12);

    // Fewer samples than the 39 parameters of a function cannot determine it: the model stays.
    samples.resize(38);
    refit = m;
    EXPECT_FALSE(refit.updateFromSamples(samples));
    EXPECT_EQ(refit, m);
}

}  // namespace

// A model given on WGS 84 and refitted for another ellipsoid sends a ground point, expressed on that ellipsoid
// by PROJ (same earth centre), to the pixel the original sends the WGS 84 coordinates to. WGS 84 itself
// changes nothing.
TEST(RPCFitting, EllipsoidAdaptationKeepsThePixels) {
    const RPCModel wgs84Model = satelliteModel();
    testing::internal::CaptureStderr();
    // Exact equality together with an empty stderr shows that no refit takes place, since an
    // adaptation reports its ignored samples even when there are none.
    EXPECT_EQ(wgs84Model.adaptToEllipsoid(6378137.0, 1.0 / 298.257223563), wgs84Model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    struct Case {
        const char* ellps;  // PROJ's name
        double a, f;
    };
    // The axis and flattening have to be those PROJ uses under the same name, or the two sides
    // would compare different ellipsoids.
    const Case cases[] = {{"krass", 6378245.0, 1.0 / 298.3}, {"intl", 6378388.0, 1.0 / 297.0}};
    std::vector<vector3<double>> ground;
    std::vector<double> data;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j)
            for (double h : {-280.0, 35.0, 410.0, 690.0}) {
                ground.push_back({30.43 + 0.027 * i, 50.155 + 0.018 * j, h});
                data.insert(data.end(), {ground.back().x, ground.back().y, h});
            }
    for (const Case& c : cases) {
        // The adaptation writes to both streams: the count of ignored samples to stderr and the
        // fitting errors to stdout.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const RPCModel adapted = wgs84Model.adaptToEllipsoid(c.a, c.f);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, "RPC model adapted to ellipsoid: ignored 0 of 8000 samples with small denominator\n");
        EXPECT_NE(out.find("RPC model updated"), std::string::npos) << out;
        // The image side is untouched. Ellipsoids with the same centre and axis share their
        // longitudes, so only latitude and height change on the object side.
        EXPECT_EQ(adapted.imageOffset, wgs84Model.imageOffset);
        EXPECT_EQ(adapted.imageScale, wgs84Model.imageScale);
        EXPECT_EQ(adapted.objectOffset.x, wgs84Model.objectOffset.x);
        EXPECT_NE(adapted.objectOffset.z, wgs84Model.objectOffset.z);

        // The pipeline turns degrees into radians, then into geocentric coordinates on WGS 84, and
        // from there back to angles and height on the other ellipsoid. No datum shift is applied,
        // which matches the shared earth centre.
        const std::vector<double> moved =
            testing_support::runPython(std::string(R"(
from pyproj import Transformer
t = Transformer.from_pipeline('+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad '
                              '+step +proj=cart +ellps=WGS84 +step +inv +proj=cart +ellps=)") +
                                           c.ellps + R"( +step +proj=unitconvert +xy_in=rad +xy_out=deg')
for i in range(0, len(data), 3):
    out.extend(t.transform(data[i], data[i + 1], data[i + 2]))
)",
                                       data);
        ASSERT_EQ(moved.size(), data.size());
        double largest = 0.0;
        for (std::size_t k = 0; k < ground.size(); ++k) {
            vector2<double> expected, got;
            ASSERT_TRUE(wgs84Model.project(ground[k], expected));
            ASSERT_TRUE(adapted.project({moved[3 * k], moved[3 * k + 1], moved[3 * k + 2]}, got));
            // Keeping the largest deviation makes one bad point fail the case, where an average
            // could hide it.
            largest = std::max(largest, (expected - got).norm());
        }
        EXPECT_LT(largest, 1e-3) << c.ellps;
    }
}
