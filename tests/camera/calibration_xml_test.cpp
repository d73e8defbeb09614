/*
 * Checks that calibrations survive being written as XML and read again, and that unusable
 * documents are turned down. Text goes through string streams, so most tests need no files; one
 * hands a real file to Python to check the writer without relying on our own reader. Reading has
 * three outcomes: true with the target filled, false for a document that parses but cannot serve,
 * and an exception for malformed text or a version that is too new. In the failing cases the
 * target must keep its old contents.
 */
#include "camera/calibration.h"
#include "camera/calibration_elements.h"
#include "camera/calibration_xml.h"
#include "camera/rpc_model.h"
#include "core/doc_node.h"
#include "core/exceptions.h"

#include "support/test_support.h"
#include "rpc_test_model.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

std::string written(const Calibration& c) {
    std::ostringstream out;
    EXPECT_TRUE(writeCalibrationXml(out, c));
    return out.str();
}

bool readText(const std::string& text, Calibration& c) {
    std::istringstream in(text);
    return readCalibrationXml(in, c);
}

// Names of the root's children, in order.
std::vector<std::string> childNames(const std::string& text) {
    const std::unique_ptr<DocNode> root = parseXml(text);
    std::vector<std::string> names;
    for (const DocNode* child : root->children()) names.push_back(child->name());
    return names;
}

// A frame camera whose values are hard to print: 1/3 has no finite decimal form, 1e-300 needs an
// exponent, and others are small or negative. A writer that rounds or drops a term shows up as an
// inequality. b3 is left alone, and the Python test below skips it too.
Calibration fullFrame() {
    Calibration c(1, 6000, 4000);
    c.f = 4123.456789012345;
    c.cx = 12.3;
    c.cy = -0.1;
    c.b1 = 1.0 / 3.0;
    c.b2 = -2e-7;
    c.k1 = -0.0912345678901234;
    c.k2 = 1e-300;
    c.k3 = 3.5;
    c.k4 = -1e-5;
    c.p1 = 0.000123;
    c.p2 = -0.000456;
    c.p3 = 0.5;
    c.p4 = 0.25;
    c.s1 = 1e-4;
    c.s2 = 2e-4;
    c.s3 = 3e-4;
    c.s4 = 4e-4;
    c.corrections.extent = bbox2<double>(0.5, -1.25, 6000.0, 4000.0);
    c.corrections.resize(2, true);
    for (std::size_t i = 0; i < c.corrections.coeffs.size(); ++i) c.corrections.coeffs[i] = 0.1 * i - 1.0 / 7.0;
    return c;
}

TEST(CalibrationXml, WrittenCalibrationsReadBackEqual) {
    const Calibration frame = fullFrame();
    Calibration read;
    ASSERT_TRUE(readText(written(frame), read));
    EXPECT_EQ(read, frame);
    EXPECT_EQ(read.corrections.extent, frame.corrections.extent);

    // An RPC camera gets no f element, yet comes back with f = 1.0, the value the constructor
    // gives type 8.
    Calibration rpc(8, 10000, 8000);
    rpc.rpcForWrite() = camera_test::satelliteModel();
    rpc.cx = -5000.0;
    const std::vector<std::string> names = childNames(written(rpc));
    EXPECT_EQ(std::count(names.begin(), names.end(), "f"), 0);
    for (const char* n : {"object_offset", "object_scale", "image_offset", "image_scale", "line_num_coeff",
                          "line_den_coeff", "samp_num_coeff", "samp_den_coeff"})
        EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
    Calibration rpcRead;
    ASSERT_TRUE(readText(written(rpc), rpcRead));
    EXPECT_EQ(rpcRead, rpc);
    EXPECT_EQ(rpcRead.f, 1.0);
    EXPECT_EQ(rpcRead.rpc(), rpc.rpc());

    // The parallel projection has no type name and reads back as a frame camera.
    Calibration ortho(9, 100, 100);
    ortho.f = 2.0;
    EXPECT_EQ(childNames(written(ortho)).front(), "width");
    ASSERT_TRUE(readText(written(ortho), read));
    EXPECT_EQ(read.type, 1);
}

TEST(CalibrationXml, WrittenLayout) {
    Calibration pinhole(0, 6000, 4000);
    pinhole.f = 5000.0;
    // Type 0 is written under the same name as type 1, and terms that are zero, such as cx and k1,
    // get no element.
    EXPECT_EQ(childNames(written(pinhole)), (std::vector<std::string>{"projection", "width", "height", "f", "date"}));
    const std::unique_ptr<DocNode> root = parseXml(written(pinhole));
    EXPECT_EQ(root->findChild("projection")->text(), "frame");
    EXPECT_TRUE(root->attributes().empty());
    const std::string date = root->findChild("date")->text();
    // Twenty characters ending in Z fit the form YYYY-MM-DDThh:mm:ssZ.
    EXPECT_EQ(date.size(), 20u);
    EXPECT_EQ(date.back(), 'Z');

    Calibration sizeless(1, 0, 0);
    sizeless.f = 10.0;
    EXPECT_EQ(childNames(written(sizeless)), (std::vector<std::string>{"projection", "f", "date"}));

    std::ostringstream bad;
    // A stream that is already broken must give false and receive no text.
    bad.setstate(std::ios::badbit);
    EXPECT_FALSE(writeCalibrationXml(bad, pinhole));
    EXPECT_TRUE(bad.str().empty());
}

// Python's own XML parser reads back what we wrote, numbers exact.
TEST(CalibrationXml, IndependentReaderSeesTheValues) {
    testing_support::TempDir dir;
    const Calibration c = fullFrame();
    testing_support::writeFileBytes(dir.file("calibration.xml"), written(c));
    // The script appends to out in a fixed order: size, parameters, extent corners, coefficients.
    // The expected list below has to be built in the same order, because the two are compared by
    // position.
    const std::vector<double> values = testing_support::runPython(
        "import xml.etree.ElementTree as ET\n"
        "root = ET.parse('" + dir.file("calibration.xml") + "').getroot()\n"
        "assert root.tag == 'calibration' and root.find('projection').text == 'frame'\n"
        "out.append(int(root.find('width').text)); out.append(int(root.find('height').text))\n"
        "for name in ['f', 'cx', 'cy', 'b1', 'b2', 'k1', 'k2', 'k3', 'k4', 'p1', 'p2', 'p3', 'p4', 's1', 's2', 's3', 's4']:\n"
        "    out.append(float(root.find(name).text))\n"
        "corr = root.find('corrections')\n"
        "assert corr.get('type') == 'fourier'\n"
        "out.extend(float(t) for t in corr.find('extent/min').text.split())\n"
        "out.extend(float(t) for t in corr.find('extent/max').text.split())\n"
        "out.extend(float(t) for t in corr.find('coeffs').text.split())\n",
        {});
    std::vector<double> expected = {6000.0, 4000.0};
    // This relies on the parameter indices running in the order of the script's name list, with B3
    // as the one the script does not ask for.
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (i != Calibration::B3) expected.push_back(c.param(i));
    expected.insert(expected.end(), {c.corrections.extent.x0, c.corrections.extent.y0, c.corrections.extent.x1,
                                     c.corrections.extent.y1});
    expected.insert(expected.end(), c.corrections.coeffs.begin(), c.corrections.coeffs.end());
    // There is no tolerance here, so the text must carry enough digits to give back the same
    // double; 17 significant ones suffice.
    EXPECT_EQ(values, expected);
}

TEST(CalibrationXml, OlderFormsAreRead) {
    Calibration c;
    // In this form fx and fy stand in for f and b1, cx and cy count from the image corner, and p1
    // and p2 trade places. So f = fy = 1000, b1 = 1010 - 1000 = 10, cx = 3010 - 3000 = 10, cy =
    // 2005 - 2000 = 5, and the 0.001 in the p1 element ends up in p2.
    ASSERT_TRUE(readText("<calibration><projection>frame</projection><width>6000</width><height>4000</height>"
                         "<fx>1010</fx><fy>1000</fy><cx>3010</cx><cy>2005</cy><skew>2</skew>"
                         "<p1>0.001</p1><p2>-0.002</p2><k1>0.1</k1></calibration>",
                         c));
    EXPECT_EQ(c.f, 1000.0);
    EXPECT_EQ(c.b1, 10.0);
    EXPECT_EQ(c.cx, 10.0);
    EXPECT_EQ(c.cy, 5.0);
    EXPECT_EQ(c.b2, 2.0);
    EXPECT_EQ(c.p2, 0.001);
    EXPECT_EQ(c.p1, -0.002);
    EXPECT_EQ(c.k1, 0.1);

    // The camera-matrix form, taken as written.
    ASSERT_TRUE(readText("<calibration><width>640</width><height>480</height>"
                         "<A>510 1 321 0 500 241 0 0 1</A><K>-0.2 0.05 0.001 0.002</K></calibration>",
                         c));
    // The matrix is read row by row, with b1 = 510 - 500. Unlike the fx form above, the centre
    // (321, 241) is not reduced by half of 640 x 480, and K lists k1, k2, p1, p2 without a swap.
    EXPECT_EQ(c.f, 500.0);
    EXPECT_EQ(c.b1, 10.0);
    EXPECT_EQ(c.b2, 1.0);
    EXPECT_EQ(c.cx, 321.0);
    EXPECT_EQ(c.cy, 241.0);
    EXPECT_EQ(c.k2, 0.05);
    EXPECT_EQ(c.p2, 0.002);

    // The element writer's older form for project files, both ways.
    Calibration e(1, 4000, 3000);
    e.f = 1000.0;
    e.b1 = 5.0;
    e.cx = 2.0;
    e.p1 = 0.25;
    e.p2 = -0.5;
    DocNode node("calibration");
    VersionNumber v13;
    v13.major = 1;
    v13.minor = 3;
    v13.patch = 9;
    // Version 1.3.9 selects the older layout: fx = 1000 + 5, cx = 2 + 4000 / 2 = 2002, and the p1
    // element carries p2.
    writeCalibrationParams(node, e, v13);
    EXPECT_EQ(node.findChild("fx")->text(), "1005");
    EXPECT_EQ(node.findChild("fy")->text(), "1000");
    EXPECT_EQ(node.findChild("cx")->text(), "2002");
    EXPECT_EQ(node.findChild("p1")->text(), "-0.5");
    Calibration back(1, 4000, 3000);
    // The constructor has set a default focal length. Clearing it shows that the 1000 comes from
    // the node. The reader undoes what the writer did: 1005 - 1000 = 5, 2002 - 2000 = 2, and p1
    // and p2 change back.
    back.f = 0.0;
    readCalibrationParams(node, back);
    EXPECT_EQ(back.f, 1000.0);
    EXPECT_EQ(back.b1, 5.0);
    EXPECT_EQ(back.cx, 2.0);
    EXPECT_EQ(back.p1, 0.25);
    EXPECT_EQ(back.p2, -0.5);

    // A known name overwrites the 3, while an unknown one leaves type as it was. Types 0 and 1
    // share the name frame, so a 0 comes back from a file as 1.
    int type = 3;
    EXPECT_TRUE(sensorTypeFromName("frame", type));
    EXPECT_EQ(type, 1);
    EXPECT_FALSE(sensorTypeFromName("pinhole", type));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(sensorTypeName(0), "frame");
    EXPECT_EQ(sensorTypeName(9), "");
    EXPECT_EQ(sensorTypeName(10), "equisolid_fisheye");
}

TEST(CalibrationXml, UnusableFilesAreRefused) {
    Calibration c = fullFrame();
    const Calibration before = c;
    // These return false instead of throwing, the empty text included. The height of 99999999999
    // is more than 32 bits can hold. Comparing c after each attempt makes sure that a document
    // refused late, such as one with a good size and a bad f, has not left its first values
    // behind.
    const char* refused[] = {
        "",
        "<opencv_storage><f>1000</f></opencv_storage>",
        "<calibration><projection>frame</projection><width>100</width><height>100</height></calibration>",
        "<calibration><width>-640</width><height>480</height><f>500</f></calibration>",
        "<calibration><width>640</width><height>99999999999</height><f>500</f></calibration>",
        "<calibration><width>640</width><height>480</height><f>nan</f></calibration>",
        "<calibration><width>640</width><height>480</height><f>0</f></calibration>",
        "<calibration><width>640</width><height>480</height><f>garbage</f></calibration>",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(readText(text, c)) << text;
        EXPECT_EQ(c, before) << text;
    }
    for (const char* text : {"not xml at all", "<calibration><f>1</f>", "\x01\x02\x03\xff"}) {
        EXPECT_THROW(readText(text, c), std::runtime_error) << text;
        EXPECT_EQ(c, before);
    }
    // The version notice goes to stdout, so it is captured. The capture stays open across the
    // throw until GetCapturedStdout below ends it.
    testing::internal::CaptureStdout();
    try {
        readText("<calibration version=\"9.1.0\"><f>100</f></calibration>", c);
        ADD_FAILURE() << "a document from a newer program must be refused";
    } catch (const permanent_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported project version");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Software version 9.1.0 or later is required to open this file.\n");
    EXPECT_EQ(c, before);
    // An older version number passes the same check, and this successful read is the first to
    // change c.
    EXPECT_TRUE(readText("<calibration version=\"1.2.0\"><f>100</f></calibration>", c));

    // The text itself is valid, so the false can be put down to the state of the stream.
    std::istringstream bad("<calibration><f>100</f></calibration>");
    bad.setstate(std::ios::badbit);
    EXPECT_FALSE(readCalibrationXml(bad, c));
}

// Calibrations that cannot project are refused, and whatever is accepted maps a point near the axis and a
// pixel near the principal point to finite values.
// An RPC model whose line follows the latitude and whose sample follows the longitude, with the given
// object scales.
std::string rpcBody(const std::string& objectScale) {
    // Gives twenty numbers with a single 1 at index term. For example, coefficients(1) is 0 1 0
    // ... 0, which reduces a polynomial to one bare term, and coefficients(0) is the constant 1,
    // which keeps the denominators from vanishing.
    auto coefficients = [](int term) {
        std::string text;
        for (int i = 0; i < 20; ++i) text += (i ? " " : "") + std::string(i == term ? "1" : "0");
        return text;
    };
    return "<projection>rpc</projection><object_offset>0 0 0</object_offset><object_scale>" + objectScale +
           "</object_scale><image_offset>100 50</image_offset><image_scale>100 50</image_scale><line_num_coeff>" +
           coefficients(2) + "</line_num_coeff><line_den_coeff>" + coefficients(0) +
           "</line_den_coeff><samp_num_coeff>" + coefficients(1) + "</samp_num_coeff><samp_den_coeff>" +
           coefficients(0) + "</samp_den_coeff>";
}

TEST(CalibrationXml, CalibrationsThatCannotProjectAreRefused) {
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const std::string fourier = "<corrections type=\"fourier\"><coeffs>0.1 0.2 0.3 0.4</coeffs><extent>";
    // The refused ones have a scale or size that vanishes or a number out of range. With b1 = -100
    // the x focal length is f + b1 = 100 - 100 = 0, and fx = 0 with fy = 100 leads to the same
    // pair. 1e999 lies beyond the largest double, about 1.8e308.
    const Case cases[] = {
        {"plain", "<f>100</f><b1>5</b1>", true},
        {"b1 cancels f", "<f>100</f><b1>-100</b1>", false},
        {"fx of zero", "<fx>0</fx><fy>100</fy>", false},
        {"legacy matrix with a zero x focal length", "<A>0 0 10 0 100 20 0 0 1</A>", false},
        {"legacy matrix", "<A>110 0 10 0 100 20 0 0 1</A>", true},
        {"zero-width correction extent",
         "<f>100</f>" + fourier + "<min>5 0</min><max>5 100</max></extent></corrections>", false},
        {"zero-height correction extent",
         "<f>100</f>" + fourier + "<min>0 7</min><max>100 7</max></extent></corrections>", false},
        {"correction extent", "<f>100</f>" + fourier + "<min>0 0</min><max>100 80</max></extent></corrections>",
         true},
        {"overflowing focal length", "<f>1e999</f>", false},
        {"overflowing coefficient", "<f>100</f><k1>-1e400</k1>", false},
        {"rpc", rpcBody("1 1 1"), true},
        // A zero object scale (found by the fuzzer) made every projection infinite, reported as a success.
        {"rpc with a zero object scale", rpcBody("0 1 1"), false},
        {"rpc with a zero height scale", rpcBody("1 1 0"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calibration calibration(1, 200, 100);
        ASSERT_EQ(readText("<calibration>" + c.body + "</calibration>", calibration), c.accepted);
        if (!c.accepted) continue;
        vector2<double> pixel;
        ASSERT_TRUE(calibration.project({0.01, -0.02, 1.0}, pixel));
        EXPECT_TRUE(std::isfinite(pixel.x) && std::isfinite(pixel.y));
        vector3<double> ray;
        // This pixel is half a pixel off the centre of a 200 x 100 image, moved by cx and cy.
        ASSERT_TRUE(calibration.unproject({100.5 + calibration.cx, 50.5 + calibration.cy}, ray));
        EXPECT_TRUE(std::isfinite(ray.x) && std::isfinite(ray.y) && std::isfinite(ray.z));
    }
}

}  // namespace
