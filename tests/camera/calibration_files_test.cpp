/*
 * Checks the table of calibration formats, the inputs derived for the file readers and writers,
 * and what saving and loading do to files and objects. A sample calibration goes through the
 * native XML format and must come back equal. Further cases feed damaged or unsupported input and
 * compare the target calibration, or the file already on disk, with its earlier state. Each test
 * that touches files works in a TempDir of its own.
 */
#include "camera/calibration.h"
#include "camera/calibration_files.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <sys/stat.h>

namespace {

using testing_support::TempDir;

Calibration sample() {
    Calibration c(1, 6000, 4000);
    c.f = 4100.0;
    c.cx = 3.0;
    c.k1 = -0.07;
    c.p2 = 1e-4;
    return c;
}

TEST(CalibrationFiles, FormatCodesAndLabels) {
    const std::vector<CalibrationFormatInfo>& formats = calibrationFormats();
    ASSERT_EQ(formats.size(), 13u);
    // Codes run from 1 without gaps, so a code is its table index plus one; 0 and 14 are the first
    // values outside and must give null.
    for (std::size_t i = 0; i < formats.size(); ++i) EXPECT_EQ(formats[i].code, static_cast<int>(i + 1));
    EXPECT_STREQ(calibrationFormatInfo(1)->label, "Tavisol Camera Calibration (*.xml)");
    EXPECT_STREQ(calibrationFormatInfo(10)->scriptingName, "CalibrationFormatOpenCV");
    EXPECT_STREQ(calibrationFormatInfo(13)->label, "STMap (*.tif *.exr)");
    EXPECT_EQ(calibrationFormatInfo(0), nullptr);
    EXPECT_EQ(calibrationFormatInfo(14), nullptr);
}

TEST(CalibrationFiles, DerivedPixelSizeAndFilmExtent) {
    CalibrationFileInputs in = calibrationFileInputs(Calibration(1, 6000, 4000), {0.0, 0.0}, {0.0, 0.0});
    EXPECT_NEAR(in.pixelSize.x, 0.006, 1e-15);
    EXPECT_EQ(in.pixelSize.x, in.pixelSize.y);
    EXPECT_EQ(in.extent, bbox2<double>(0, 0, 6000, 4000));
    in = calibrationFileInputs(Calibration(1, 6000, 4000), {0.004, 0.0}, {0.0, 0.0});
    // A pixel size with one component zero counts as not given: y comes out as 0.006, just as for
    // {0, 0}, and not as the 0.004 passed for x.
    EXPECT_NEAR(in.pixelSize.y, 0.006, 1e-15);
    in = calibrationFileInputs(Calibration(1, 6000, 4000), {0.004, 0.005}, {0.0, 0.0});
    EXPECT_EQ(in.pixelSize, vector2<double>(0.004, 0.005));
    in = calibrationFileInputs(Calibration(1, 0, 0), {0.0, 0.0}, {230.0, 230.0});
    // Without an image size the extent comes from the film, centred on zero: 230 gives -115 to
    // 115, with a pixel size of 1.
    EXPECT_EQ(in.extent, bbox2<double>(-115, -115, 115, 115));
    EXPECT_EQ(in.pixelSize, vector2<double>(1.0, 1.0));
}

TEST(CalibrationFiles, SaveAndLoadTheOwnFormat) {
    TempDir dir;
    const std::string path = dir.file("camera.xml");
    const Calibration c = sample();
    const Calibration::Covariance none;
    ASSERT_TRUE(Calibration::save(path, CalibrationFormatXML, c, "unknown", {0, 0}, {0, 0}, 50, 0, 0, none, nullptr));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions for comparison.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    Calibration read;
    ASSERT_TRUE(Calibration::load(path, CalibrationFormatXML, read, 0, 0, {0, 0}, 0, 0, 0));
    // Equality, not nearness: the decimals in the file must read back to the same doubles.
    EXPECT_EQ(read, c);

    std::ostringstream out;
    EXPECT_TRUE(Calibration::saveToStream(out, CalibrationFormatXML, c, "x", {0, 0}, {0, 0}, 50, 0, 0, none));
    EXPECT_NE(out.str().find("<calibration>"), std::string::npos);
    // 0 and 14 are no formats at all; 13 is a listed one that still cannot be written to a stream.
    for (int code : {0, 13, 14}) {
        std::ostringstream ignored;
        EXPECT_FALSE(Calibration::saveToStream(ignored, code, c, "x", {0, 0}, {0, 0}, 50, 0, 0, none)) << code;
    }
    EXPECT_TRUE(Calibration::toDict(CalibrationFormatXML, c, {0, 0}, {0, 0}, none, {}).empty());
    EXPECT_TRUE(Calibration::toDict(CalibrationFormatSTMap, c, {0, 0}, {0, 0}, none, {}).empty());
    // The leftovers of the temporary name are gone.
    EXPECT_EQ(testing_support::runCommand("ls '" + dir.path() + "'").output, "camera.xml\n");
}

TEST(CalibrationFiles, FailedLoadsAndSavesChangeNothing) {
    TempDir dir;
    const Calibration::Covariance none;
    Calibration target = sample();
    // One target serves all the failing loads, so a field written before an error was noticed
    // would show up in the next comparison.
    const Calibration before = target;

    testing_support::writeFileBytes(dir.file("wrong_root.xml"), "<opencv_storage><f>10</f></opencv_storage>");
    testing_support::writeFileBytes(dir.file("no_focal.xml"), "<calibration><width>10</width></calibration>");
    testing_support::writeFileBytes(dir.file("negative.xml"),
                                    "<calibration><width>-10</width><height>10</height><f>5</f></calibration>");
    for (const char* name : {"wrong_root.xml", "no_focal.xml", "negative.xml", "missing.xml"}) {
        EXPECT_FALSE(Calibration::load(dir.file(name), CalibrationFormatXML, target, 0, 0, {0, 0}, 0, 0, 0)) << name;
        EXPECT_EQ(target, before) << name;
    }
    // The explicit length keeps the zero bytes, at which a plain C string would end. Unlike the
    // files above, this content makes load throw instead of returning false.
    testing_support::writeFileBytes(dir.file("garbage.xml"), std::string("\x89PNG\r\n\x1a\n\0\0\0", 12));
    EXPECT_THROW(Calibration::load(dir.file("garbage.xml"), CalibrationFormatXML, target, 0, 0, {0, 0}, 0, 0, 0),
                 std::runtime_error);
    EXPECT_EQ(target, before);
    // No other format reads this file; STMap has no reader.
    for (int code = 2; code <= 14; ++code) {
        EXPECT_FALSE(Calibration::load(dir.file("no_focal.xml"), code, target, 6000, 4000, {0.004, 0.004}, 20, 0, 0))
            << code;
        EXPECT_EQ(target, before) << code;
    }

    // A failed save (a calibration without image size has nothing to fit or map) leaves an existing file as it
    // was.
    const std::string path = dir.file("keep.xml");
    testing_support::writeFileBytes(path, "previous");
    const Calibration sizeless(1, 0, 0);
    // Keeps whatever the failing saves print out of the test log; the capture has to be closed
    // before another one starts.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Calibration::save(path, CalibrationFormatPix4D, sizeless, "x", {0, 0}, {0, 0}, 50, 0, 0, none, nullptr));
    EXPECT_FALSE(Calibration::save(path, CalibrationFormatSTMap, sizeless, "x", {0, 0}, {0, 0}, 50, 0, 0, none, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(testing_support::readFileBytes(path) == "previous");
    // A count of 1 means that no second file with "keep" in its name, such as a temporary one,
    // stayed behind.
    EXPECT_EQ(testing_support::runCommand("ls '" + dir.path() + "' | grep -c keep").output, "1\n");
    // A save into a missing folder fails without leaving anything behind.
    EXPECT_FALSE(Calibration::save(dir.file("no/such/folder.xml"), CalibrationFormatXML, target, "x", {0, 0}, {0, 0},
                                   50, 0, 0, none, nullptr));
    // Saving must not create the parent folders either.
    EXPECT_FALSE(testing_support::pathExists(dir.file("no")));
}

}  // namespace
