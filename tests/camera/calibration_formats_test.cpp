/*
 * Tests the readers and writers of the external camera formats from several sides. Calibrations
 * are saved, reloaded and compared by where they project rays. Hand-filled records are written and
 * compared with stored golden files, and those same files, whole or with one thing damaged, are
 * fed back to the loader. OpenCV itself, run through Python, reads a file written here and writes
 * one to be read here. The remaining tests cover details of single formats: messages, units, model
 * names and standard errors.
 */
#include "camera/calibration.h"
#include "camera/calibration_files.h"
#include "camera/formats/australis_calibration.h"
#include "camera/formats/calcam_calibration.h"
#include "camera/formats/calibcam_calibration.h"
#include "camera/formats/inpho_calibration.h"
#include "camera/formats/opencv_calibration.h"
#include "camera/formats/photomod_calibration.h"
#include "camera/formats/photomodeler_calibration.h"
#include "camera/formats/pix4d_calibration.h"
#include "camera/formats/usgs_calibration.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

namespace {

using testing_support::TempDir;
using testing_support::readFileBytes;
using testing_support::writeFileBytes;

// The reference for the round trips, and the value that failed loads must preserve. p1 and p2
// differ in sign and size, so a format that swapped them would shift the projection.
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
            // A 21 x 21 grid from 2 % to 98 % of each side, so x runs from 120 to 5880.
            const vector2<double> px(6000.0 * (0.02 + 0.96 * j / 20.0), 4000.0 * (0.02 + 0.96 * i / 20.0));
            vector3<double> ray;
            vector2<double> back;
            // A ray that either calibration cannot handle gives a distance no tolerance accepts.
            // Comparing projections instead of coefficients lets two different sets of numbers
            // pass when they describe the same camera.
            if (!a.unproject(px, ray) || !b.project(ray, back)) return 1e9;
            worst = std::max(worst, (back - px).norm());
        }
    return worst;
}

// Swallows standard output for a scope, also when an ASSERT leaves it early. Captures of standard
// output cannot be nested, so no Quiet may be alive while another capture starts.
struct Quiet {
    Quiet() { testing::internal::CaptureStdout(); }
    ~Quiet() { testing::internal::GetCapturedStdout(); }
};

TEST(CalibrationFormats, SaveThenLoadReproducesTheProjection) {
    TempDir dir;
    const Calibration c = distorted();
    const Calibration::Covariance none;
    // Relies on the format codes being consecutive between these two.
    for (int code = CalibrationFormatAustralis; code <= CalibrationFormatPhotomod; ++code) {
        SCOPED_TRACE(calibrationFormatInfo(code)->scriptingName);
        const std::string path = dir.file("camera" + std::to_string(code));
        Calibration loaded;
        {
            Quiet quiet;
            ASSERT_TRUE(Calibration::save(path, code, c, "Test camera", {0, 0}, {0, 0}, 50, 0, 0, none, nullptr));
            // The image size is passed in for all formats because the Pix4D file cannot be loaded
            // without it.
            ASSERT_TRUE(Calibration::load(path, code, loaded, 6000, 4000, {0, 0}, 0, 0, 0));
        }
        EXPECT_EQ(loaded.width, 6000u);
        EXPECT_EQ(loaded.height, 4000u);
        // In pixels. Files hold rounded decimals and some models are fitted rather than copied, so
        // the projections agree closely but not exactly.
        EXPECT_LT(largestDifference(c, loaded), 0.05);
    }
}

// The date of a written file replaced by "<DATE>".
std::string masked(const std::string& text, const std::string& pattern, const std::string& replacement) {
    // Only the first match is replaced, so a pattern has to hit the date before any similar line.
    return std::regex_replace(text, std::regex(pattern), replacement, std::regex_constants::format_first_only);
}

TEST(CalibrationFormats, WritersProduceTheFileLayouts) {
    // The records are filled by hand instead of fitted, so the comparison with the golden files
    // depends on the writers alone.
    AustralisCalibration australis;
    australis.width = 6000;
    australis.height = 4000;
    australis.pixelWidth = australis.pixelHeight = 0.00391;
    australis.c = 24.5;
    australis.xp = 0.0123;
    australis.yp = -0.0456;
    australis.k1 = -1.23456e-4;
    australis.k2 = 2.5e-7;
    australis.k3 = -3e-10;
    australis.k4 = 1e-12;
    australis.p1 = 1.5e-5;
    australis.p2 = -2.5e-5;
    australis.b1 = 1e-4;
    australis.b2 = -2e-5;
    australis.stdErrors[AustralisCalibration::C] = 0.001;
    australis.stdErrors[AustralisCalibration::K1] = 1e-6;

    PhotoModelerCalibration photoModeler;
    photoModeler.width = 6000;
    photoModeler.height = 4000;
    photoModeler.F = 24.5;
    photoModeler.Xp = 11.73;
    photoModeler.Yp = 7.82;
    // The film size matches the pixel size used in the other records: 6000 * 0.00391 = 23.46 and
    // 4000 * 0.00391 = 15.64. Xp and Yp are half of it, the middle of the film.
    photoModeler.Fw = 23.46;
    photoModeler.Fh = 15.64;
    photoModeler.K1 = -0.000123456;
    photoModeler.K2 = 2.5e-07;
    photoModeler.P1 = 1.5e-05;
    photoModeler.P2 = -2.5e-05;

    CalibCamCalibration calibCam;
    calibCam.width = 6000;
    calibCam.height = 4000;
    calibCam.pixelWidth = calibCam.pixelHeight = 0.00391;
    calibCam.F = 24.5;
    calibCam.XP = 0.0123;
    calibCam.YP = -0.0456;
    calibCam.K1 = -1.23456e-4;
    calibCam.K2 = 2.5e-7;
    calibCam.K3 = -3e-10;
    calibCam.K4 = 4e-13;
    calibCam.P1 = 1.5e-5;
    calibCam.P2 = -2.5e-5;
    calibCam.B1 = 1e-4;
    calibCam.B2 = -2e-5;

    CalCamCalibration calCam;
    calCam.width = 6000;
    calCam.height = 4000;
    calCam.sensorWidth = 23.46;
    calCam.sensorHeight = 15.64;
    // The focal length in pixels: 24.5 / 0.00391 = 6265.98.
    calCam.F = 6265.98;
    calCam.XP = 3012.5;
    calCam.YP = 1987.25;
    calCam.B1 = 0.5;
    calCam.B2 = -0.25;
    calCam.K1 = -0.0123;
    calCam.K2 = 0.00456;
    calCam.P1 = 0.0001;
    calCam.P2 = -0.0002;

    InphoCalibration inpho;
    inpho.columns = 6000;
    inpho.rows = 4000;
    inpho.focalLength = 24.5;
    // Pixels per millimetre, the inverse of the pixel size: 1 / 0.00391 = 255.754.
    inpho.scaleX = inpho.scaleY = 255.754;
    inpho.x0 = 3012.5;
    inpho.y0 = 1987.25;
    inpho.radial[1] = -0.000123;
    inpho.radial[2] = 2.5e-7;
    inpho.decentring[0] = 1.5e-5;
    inpho.decentring[1] = -2.5e-5;

    UsgsCalibration usgs;
    usgs.width = 6000;
    usgs.height = 4000;
    usgs.PW = usgs.PH = 0.00391;
    usgs.f = 24.5;
    usgs.xp = 0.0123;
    usgs.yp = -0.0456;
    usgs.k1 = -0.000123456;
    usgs.k2 = 2.5e-07;
    usgs.p1 = 1.5e-05;
    usgs.p2 = -2.5e-05;

    Pix4DCalibration pix4d;
    pix4d.width = 6000;
    pix4d.height = 4000;
    pix4d.F = 6266.0;
    pix4d.Px = 3012.5;
    pix4d.Py = 1987.25;
    pix4d.K1 = -0.0123;
    pix4d.K2 = 0.00456;
    pix4d.T1 = 0.0001;
    pix4d.T2 = -0.0002;

    OpenCVCalibration opencv;
    opencv.width = 6000;
    opencv.height = 4000;
    opencv.fx = 6266.5;
    opencv.fy = 6266.0;
    opencv.cx = 3012.5;
    opencv.cy = 1987.25;
    opencv.k1 = -0.0123;
    opencv.k2 = 0.00456;
    opencv.k3 = -0.001;
    opencv.p1 = 0.0001;
    opencv.p2 = -0.0002;

    PhotomodCalibration photomod;
    photomod.width = 6000;
    photomod.height = 4000;
    photomod.pixelSizeX = photomod.pixelSizeY = 0.00391;
    photomod.focus = 24.5;
    photomod.principalPointX = 0.0123;
    photomod.principalPointY = -0.0456;
    photomod.k1 = -0.000123456;
    photomod.k2 = 2.5e-07;
    photomod.p1 = 1.5e-05;
    photomod.p2 = -2.5e-05;
    photomod.b1 = 1e-4;
    photomod.b2 = -2e-5;

    const std::string label = "Test camera 1";
    // Matches the first line that starts with forty blanks, where the report layouts print their
    // date.
    const std::string report = "\n {40}[^\n]*\n";
    const std::string reportDate = "\n                                        <DATE>\n";
    // The callbacks hold references to the records above, which therefore have to live until the
    // loop is done.
    struct Case {
        const char* golden;
        std::function<void(std::ostream&)> write;
        std::string pattern, replacement;
    };
    // "^$" marks a layout without a date. In the Inpho entry the doubled dollar sign of the
    // replacement is how regex_replace writes a literal one.
    const Case cases[] = {
        {"australis.txt", [&](std::ostream& o) { australis.write(o, label); }, report, reportDate},
        {"australis_v7.txt", [&](std::ostream& o) { australis.writeV7(o, label); }, "Calibration Date: [^\n]*",
         "Calibration Date: <DATE>"},
        {"photomodeler.ini", [&](std::ostream& o) { photoModeler.write(o); }, "^$", ""},
        {"calibcam.txt", [&](std::ostream& o) { calibCam.write(o, label); }, report, reportDate},
        {"calcam.cal", [&](std::ostream& o) { calCam.write(o, label); }, "generated on [^\n]*", "generated on <DATE>"},
        {"inpho.txt", [&](std::ostream& o) { inpho.write(o, label); }, "\\$DATE : [^\n]*", "$$DATE : <DATE>"},
        {"usgs.txt", [&](std::ostream& o) { usgs.write(o, label); }, "Date: [^\n]*", "Date: <DATE>"},
        {"pix4d.cam", [&](std::ostream& o) { pix4d.write(o, 0.00391); }, "^$", ""},
        {"opencv.xml", [&](std::ostream& o) { opencv.write(o); }, "<calibration_Time>\"[^\"]*\"",
         "<calibration_Time>\"<DATE>\""},
        {"photomod.x-cam", [&](std::ostream& o) { photomod.write(o, label); }, "n=\"calibration_date\" v=\"[^\"]*\"",
         "n=\"calibration_date\" v=\"<DATE>\""},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        c.write(out);
        // The marker is compared as a string and never run as a pattern, so undated output is
        // checked exactly as written.
        const std::string written = c.pattern == "^$" ? out.str() : masked(out.str(), c.pattern, c.replacement);
        EXPECT_EQ(written, readFileBytes(testing_support::dataPath(std::string("camera/formats/") + c.golden)))
            << c.golden;
    }
}

std::string golden(const std::string& name) {
    std::string text = readFileBytes(testing_support::dataPath("camera/formats/" + name));
    // Puts a real date wherever the stored file has the placeholder, so that readers see text as a
    // writer would produce it. The loop ends because the new text does not contain the
    // placeholder; 6 is its length.
    for (std::size_t at; (at = text.find("<DATE>")) != std::string::npos;) text.replace(at, 6, "01/02/2024");
    return text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // A missing search text fails the test. Otherwise a changed golden file would turn a damaged
    // case into an undamaged one without a clear reason. Only the first occurrence is changed.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The whole line that holds `part` removed.
std::string withoutLine(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part;
    if (at == std::string::npos) return text;
    // On the first line rfind finds nothing, and npos + 1 wraps to 0, the right start. The line to
    // remove must itself end in a newline.
    const std::size_t start = text.rfind('\n', at) + 1;
    const std::size_t end = text.find('\n', at);
    return text.substr(0, start) + text.substr(end + 1);
}

TEST(CalibrationFormats, DamagedFilesLeaveTheCalibration) {
    TempDir dir;
    // Holds the correct image width on purpose: a reader that resolved the external entity would
    // get a valid file and load it, and the case would then fail.
    writeFileBytes(dir.file("secret.txt"), "6000");
    const std::string entity =
        "<!DOCTYPE opencv_storage [<!ENTITY w SYSTEM \"file://" + dir.file("secret.txt") + "\">]>\n";
    // file is a description for the trace, not a file name; the text of all cases goes to the same
    // path.
    struct Case {
        int code;
        std::string file;
        std::string text;
    };
    const std::string australis = golden("australis.txt"), v7 = golden("australis_v7.txt");
    const std::string photoModeler = golden("photomodeler.ini"), calibCam = golden("calibcam.txt");
    const std::string calCam = golden("calcam.cal"), inpho = golden("inpho.txt"), usgs = golden("usgs.txt");
    const std::string pix4d = golden("pix4d.cam"), opencv = golden("opencv.xml"), photomod = golden("photomod.x-cam");
    // Each case breaks one property and leaves the rest of the file valid, so a rejection points
    // to that property. Some need two edits to stay consistent: the 3 x 4 matrix gets a column
    // count of 4 and three more values, making twelve, so that its shape is the only thing wrong.
    // The moved symmetry point differs from the principal point only in the last digit, 0.0124
    // against 0.0123.
    const std::vector<Case> cases = {
        {2, "missing K2", withoutLine(australis, "   K2 ")},
        {2, "negative width", replaced(australis, "  H    6000", "  H    -6000")},
        {2, "huge width", replaced(australis, "  H    6000", "  H    5000000")},
        {2, "zero pixel", replaced(australis, "  V    4000           0.00391", "  V    4000           0")},
        {2, "text focal", replaced(australis, "24.5000      0.00000       24.5000", "24.5000      0.00000       c")},
        {3, "missing K1", replaced(v7, "Radial Distortion K1 =", "Radial Distortion K1")},
        {3, "huge width", replaced(v7, "Width = 6000", "Width = 5000000")},
        {3, "zero pixel", replaced(v7, "pixel width = 0.0039", "pixel width = 0")},
        {4, "missing Fh", withoutLine(photoModeler, "Fh ")},
        {4, "zero focal", replaced(photoModeler, "F        = 24.5", "F        = 0")},
        {4, "negative width", replaced(photoModeler, "Ax       = 6000", "Ax       = -5")},
        {5, "missing K4", withoutLine(calibCam, "   K4 ")},
        {5, "size without pixel", replaced(calibCam, "  H    6000           0.00391", "  H    6000")},
        {5, "text focal", replaced(calibCam, "    C           24.50000000", "    C           x")},
        {6, "missing scaling", withoutLine(calCam, "General_scaling")},
        {6, "text focal", replaced(calCam, "Focal_length      ", "Focal_length       f")},
        {6, "huge width", replaced(calCam, "                6000 ", "             2000000 ")},
        {7, "missing reference", withoutLine(inpho, "$PIXEL_REFERENCE")},
        {7, "zero focal", replaced(inpho, "$FOCAL_LENGTH :    24.5", "$FOCAL_LENGTH :    0")},
        {7, "no image size", replaced(replaced(inpho, "COLUMNS : 6000", "COLUMNS : 0"), "ROWS : 4000", "ROWS : 0")},
        {7, "huge size", replaced(inpho, "COLUMNS : 6000", "COLUMNS : 99999999")},
        {8, "missing F", withoutLine(usgs, "F: ")},
        {8, "no image size", replaced(replaced(usgs, "Width: 6000", "Width: 0"), "Height: 4000", "Height: 0")},
        {8, "zero pixel", replaced(usgs, "PW: 0.00391", "PW: 0")},
        {8, "huge width", replaced(usgs, "Width: 6000", "Width: 9999999")},
        {9, "no sensor line", withoutLine(pix4d, "#Focal Length")},
        {9, "text focal", replaced(pix4d, "F 24.", "F f24.")},
        {10, "another root", replaced(replaced(opencv, "<opencv_storage>", "<OpenCV_Storage>"), "</opencv_storage>",
                                      "</OpenCV_Storage>")},
        {10, "three by four", replaced(replaced(opencv, "<cols>3</cols>", "<cols>4</cols>"), "0. 0. 1.</data>",
                                       "0. 0. 1. 0. 0. 0.</data>")},
        {10, "no image size", withoutLine(withoutLine(opencv, "<image_Width>"), "<image_Height>")},
        {10, "external entity", replaced(replaced(opencv, "<?xml version=\"1.0\"?>\n", "<?xml version=\"1.0\"?>\n" + entity),
                                         "<image_Width>6000", "<image_Width>&w;")},
        {10, "broken XML", opencv.substr(0, opencv.size() / 2)},
        {11, "lower-case type", replaced(photomod, "v=\"Digital\"", "v=\"digital\"")},
        {11, "moved symmetry point", replaced(photomod, "<x n=\"symmetry_point\">\n      <d n=\"x\" v=\"0.0123\"/>",
                                              "<x n=\"symmetry_point\">\n      <d n=\"x\" v=\"0.0124\"/>")},
        {11, "huge sensor", replaced(photomod, "<i n=\"x\" v=\"6000\"/>", "<i n=\"x\" v=\"2000000000\"/>")},
        {11, "no focus", withoutLine(photomod, "n=\"focus\"")},
    };
    const Calibration before = distorted();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.file);
        const std::string path = dir.file("bad");
        writeFileBytes(path, c.text);
        // A fresh copy for each case keeps one faulty load from affecting the next comparison.
        Calibration target = before;
        Quiet quiet;
        // A usable image size is passed even for the cases that lack one in the file, so it does
        // not make up for the missing or zero size there.
        EXPECT_FALSE(Calibration::load(path, c.code, target, 6000, 4000, {0, 0}, 0, 0, 0));
        EXPECT_EQ(target, before);
    }

    // The undamaged files load, the Pix4D one only for a given image size.
    const std::pair<int, std::string> good[] = {{2, australis}, {3, v7},     {4, photoModeler}, {5, calibCam},
                                                {6, calCam},    {7, inpho},  {8, usgs},         {9, pix4d},
                                                {10, opencv},   {11, photomod}};
    // The control for the cases above: the same texts load when nothing is damaged, so the
    // refusals come from the edits.
    for (const auto& [code, text] : good) {
        writeFileBytes(dir.file("good"), text);
        Calibration target;
        Quiet quiet;
        EXPECT_TRUE(Calibration::load(dir.file("good"), code, target, 6000, 4000, {0, 0}, 0, 0, 0)) << code;
        EXPECT_GT(target.f, 0.0) << code;
        // The Pix4D file still in place is loaded again without an image size and must now be
        // refused.
        if (code == 9) {
            EXPECT_FALSE(Calibration::load(dir.file("good"), code, target, 0, 0, {0, 0}, 0, 0, 0));
        }
    }
}

TEST(CalibrationFormats, OpenCVReadsOurFilesAndWeReadItsFiles) {
    TempDir dir;
    const Calibration c = distorted();
    const std::string ours = dir.file("ours.xml");
    {
        Quiet quiet;
        ASSERT_TRUE(Calibration::save(ours, CalibrationFormatOpenCV, c, "x", {0, 0}, {0, 0}, 50, 0, 0, {}, nullptr));
    }
    OpenCVCalibration record;
    {
        std::istringstream in(readFileBytes(ours));
        ASSERT_TRUE(record.read(in));
    }
    // The script appends to `out`, which comes back as doubles: nine matrix entries, five
    // distortion coefficients and the width make 15.
    const std::vector<double> read = testing_support::runPython(
        "import cv2\n"
        "fs = cv2.FileStorage('" + ours + "', cv2.FILE_STORAGE_READ)\n"
        "out.extend(fs.getNode('Camera_Matrix').mat().reshape(-1).tolist())\n"
        "out.extend(fs.getNode('Distortion_Coefficients').mat().reshape(-1).tolist())\n"
        "out.append(fs.getNode('image_Width').real())\n",
        {});
    ASSERT_EQ(read.size(), 15u);
    // The file counts pixel coordinates from the centre of the first pixel and the record from its
    // corner, hence the 0.5. The distortion order in the file puts the tangential pair between k2
    // and k3.
    const double expected[15] = {record.fx, 0, record.cx - 0.5, 0, record.fy, record.cy - 0.5, 0, 0, 1,
                                 record.k1, record.k2, record.p1, record.p2, record.k3, 6000};
    for (int i = 0; i < 15; ++i) EXPECT_DOUBLE_EQ(read[i], expected[i]) << i;
    // OpenCV's tangential coefficients are the calibration's p2 and p1.
    EXPECT_NEAR(record.p1, c.p2, 1e-9);
    EXPECT_NEAR(record.p2, c.p1, 1e-9);
    // For this calibration: 3000 + 23 - 0.5 = 3022.5 in the file's convention.
    EXPECT_NEAR(record.cx - 0.5, 3000.0 + c.cx - 0.5, 1e-6);

    // A file that OpenCV writes: lower-case names, eight coefficients, numbers on separate lines.
    const std::string theirs = dir.file("theirs.xml");
    testing_support::runPython(
        "import numpy as np, cv2\n"
        "fs = cv2.FileStorage('" + theirs + "', cv2.FILE_STORAGE_WRITE)\n"
        "fs.write('image_width', 6000)\n"
        "fs.write('image_height', 4000)\n"
        "fs.write('camera_matrix', np.array([[5000., 0, 3022.5], [0, 5000., 1982.5], [0, 0, 1]]))\n"
        "fs.write('distortion_coefficients', np.array([[-0.04], [0.02], [0.0003], [-0.0005], [-0.005], [0.01], [0.02], [0.03]]))\n"
        "fs.release()\n",
        {});
    OpenCVCalibration r;
    {
        std::istringstream in(readFileBytes(theirs));
        ASSERT_TRUE(r.read(in));
    }
    EXPECT_EQ(r.width, 6000u);
    // The half pixel is added on reading: 3022.5 becomes 3023, which is 23 right of the middle of
    // a 6000 pixel image.
    EXPECT_EQ(r.cx, 3023.0);
    // The fifth coefficient is k3. The file also gives nonzero sixth to eighth values, and k4 must
    // not pick any of them up.
    EXPECT_EQ(r.k3, -0.005);
    EXPECT_EQ(r.k4, 0.0);
    Calibration loaded;
    {
        Quiet quiet;
        // No image size is passed, so it has to come from the file.
        ASSERT_TRUE(Calibration::load(theirs, CalibrationFormatOpenCV, loaded, 0, 0, {0, 0}, 0, 0, 0));
    }
    EXPECT_NEAR(loaded.f, 5000.0, 1e-3);
    EXPECT_NEAR(loaded.cx, 23.0, 1e-3);
    EXPECT_NEAR(loaded.cy, -17.0, 1e-3);
    EXPECT_NEAR(loaded.k1, -0.04, 1e-6);
    EXPECT_NEAR(loaded.k2, 0.02, 1e-6);
    EXPECT_NEAR(loaded.k3, -0.005, 1e-6);
    // The file's third and fourth coefficients, 0.0003 and -0.0005, end up as p2 and p1.
    EXPECT_NEAR(loaded.p1, -0.0005, 1e-8);
    EXPECT_NEAR(loaded.p2, 0.0003, 1e-8);
}

TEST(CalibrationFormats, InphoReaderSaysWhatIsWrong) {
    const std::string inpho = golden("inpho.txt");
    // In the last case the added $OTHER record takes over the original coefficient lines, so
    // $RADIAL_COEFFS holds exactly the five values written on its line.
    const std::pair<std::string, std::string> cases[] = {
        {withoutLine(inpho, "$PIXEL_REFERENCE"), "missing $PIXEL_REFERENCE record\n"},
        {replaced(inpho, "CenterTopLeft", "Corner"), "unsupported $PIXEL_REFERENCE : Corner\n"},
        {withoutLine(inpho, "$CCD_ROWS"), "missing $CCD_ROWS record\n"},
        {replaced(inpho, "  $RADIAL_COEFFS :\n", "  $RADIAL_COEFFS : 1 2 3 4 5\n  $OTHER :\n"),
         "$RADIAL_COEFFS record size mismatch\n"},
    };
    for (const auto& [text, message] : cases) {
        InphoCalibration m;
        std::istringstream in(text);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(m.read(in));
        // The whole output is compared, so a reader that went on after the first problem and
        // printed a second message would fail.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), message);
    }
    // Comments, tabs and colons are blanks; "TopLeftTopLeft" takes the translation as it stands; the second
    // decentring value is negated.
    InphoCalibration m;
    std::istringstream in("# camera\n$CCD_INTERIOR_ORIENTATION\t2 0 10\n0 -2 20\n$CCD_COLUMNS:40 $CCD_ROWS 30\n"
                          "$PIXEL_REFERENCE TopLeftTopLeft\n$FOCAL_LENGTH 12\n$DECENTRE_COEFFS 0 0.001 0 0\n");
    ASSERT_TRUE(m.read(in));
    EXPECT_EQ(m.x0, 10.0);
    EXPECT_EQ(m.y0, 20.0);
    // The matrix rows are 2 0 10 and 0 -2 20: the third column is the translation, and the
    // negative y entry gives a positive scale of 2.
    EXPECT_EQ(m.scaleY, 2.0);
    EXPECT_EQ(m.decentring[1], -0.001);
    CalibrationDict dict;
    m.todict(dict);
    // The sign turned on reading is turned back for the dictionary, which shows the value from the
    // file.
    EXPECT_EQ(dict["P2"].toDouble(), 0.001);
    EXPECT_EQ(dict["Width"].type(), Variant::UInt64);
}

TEST(CalibrationFormats, Pix4DMetadataValuesAndFisheyes) {
    Pix4DCalibration p;
    p.width = 4000;
    p.height = 3000;
    // The two inputs lie on either side of the switch between units: 1000 is divided by the pixel
    // size, 1000 / 0.002 = 500000, while 1000.5 is taken as it stands.
    p.setFocalLength("1000", {0.002, 0.002});
    EXPECT_EQ(p.F, 500000.0);  // millimetres
    p.setFocalLength("1000.5", {0.002, 0.002});
    EXPECT_EQ(p.F, 1000.5);  // pixels
    // Both components share one unit. 100;50 is converted to 100 / 0.004 = 25000 and 50 / 0.005 =
    // 10000, but next to 101 the same 50 stays 50. Semicolon and comma both separate the values.
    p.setPrincipalPoint("100;50", {0.004, 0.005});
    EXPECT_EQ(p.Px, 25000.0);
    EXPECT_EQ(p.Py, 10000.0);
    p.setPrincipalPoint("101,50", {0.004, 0.005});
    EXPECT_EQ(p.Px, 101.0);
    EXPECT_EQ(p.Py, 50.0);
    // Two values are enough; the third coefficient is then zero.
    p.setPerspectiveDistortion("0.1;0.2");
    EXPECT_EQ(p.K2, 0.2);
    EXPECT_EQ(p.K3, 0.0);
    // Model names are case-sensitive: the capital letter leaves model at 0, while "fisheye" below
    // selects the fisheye.
    p.setModelType("Fisheye");
    EXPECT_EQ(p.model, 0);

    // A fisheye with a plain affine matrix has no affinity to fit; a skewed one has.
    Pix4DCalibration f;
    f.width = 4000;
    f.height = 3000;
    f.Px = 2000.0;
    f.Py = 1500.0;
    f.setModelType("fisheye");
    f.setFisheyePolynomial("0;1;0.05;-0.02");
    f.setFisheyeAffineMatrix("1800;0;0;1800");
    Calibration plain, skewed;
    Calibration::Covariance covariance;
    {
        Quiet quiet;
        ASSERT_TRUE(f.fitCalibration(plain, covariance));
        // Only one off-diagonal entry changes, from 0 to 12, so any affinity in the second fit
        // comes from it.
        f.setFisheyeAffineMatrix("1800;12;0;1800");
        ASSERT_TRUE(f.fitCalibration(skewed, covariance));
    }
    EXPECT_EQ(plain.type, static_cast<int>(SensorType::EquidistantFisheye));
    EXPECT_EQ(plain.b1, 0.0);
    EXPECT_EQ(plain.b2, 0.0);
    EXPECT_NE(skewed.b2, 0.0);
    Pix4DCalibration unknown = f;
    // A model number the fit does not handle must be refused without writing to the target
    // calibration.
    unknown.model = 3;
    Calibration untouched(1, 10, 10);
    EXPECT_FALSE(unknown.fitCalibration(untouched, covariance));
    EXPECT_EQ(untouched, Calibration(1, 10, 10));
}

TEST(CalibrationFormats, AustralisCarriesTheCalibrationsErrors) {
    Calibration c(1, 6000, 4000);
    c.f = 5000.0;
    c.k1 = -0.03;
    AustralisCalibration a;
    // A recognizable value in all slots shows which errors a fit overwrites and which it leaves.
    a.stdErrors.fill(0.5);
    {
        Quiet quiet;
        ASSERT_TRUE(a.fitToCalibration(c, {0.004, 0.004}, Calibration::Covariance()));
    }
    EXPECT_EQ(a.stdErrors[AustralisCalibration::C], 0.5);  // no covariance: kept
    EXPECT_EQ(a.k4, 0.0);

    // A focal length known to 2 px is a principal distance known to 2 px times the pixel size; a listed thin-prism
    // term reaches nothing.
    Calibration::Covariance covariance;
    // The matrix rows follow the order of params, so the variances are 4 for F and 9 for S1, with
    // no correlation between them.
    covariance.params = {Calibration::F, Calibration::S1};
    covariance.matrix = {4.0, 0.0, 0.0, 9.0};
    {
        Quiet quiet;
        ASSERT_TRUE(a.fitToCalibration(c, {0.004, 0.004}, covariance));
    }
    // The square root of 4 is 2 px, and 2 * 0.004 = 0.008. XP falls from the 0.5 set above to zero
    // because the covariance lists nothing that moves the principal point.
    EXPECT_NEAR(a.stdErrors[AustralisCalibration::C], 0.008, 1e-5);
    EXPECT_NEAR(a.stdErrors[AustralisCalibration::XP], 0.0, 1e-6);
    // The principal distance is the focal length times the pixel size: 5000 * 0.004 = 20.
    EXPECT_NEAR(a.c, 20.0, 1e-3);
}

}  // namespace
