/*
 * Checks how reflectance curves are read from CSV and XML and written to CSV. Loading a CSV cleans
 * the data: percentages are scaled, unusable lines dropped and a valid range derived, while XML
 * values and limits are taken as written. Failures differ too: the CSV methods return false,
 * loadXml throws. Saved text is also read by Python's csv module, so that writer and reader cannot
 * agree on a shared mistake.
 */
#include "camera/reflectance/reflectance_panel_calibration.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using testing_support::TempDir;
using testing_support::writeFileBytes;

TEST(ReflectancePanel, CsvRules) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<double, double>> points;
        double xmin, xmax;
    };
    // Without a zero reflectance the limits stay 0 and 0. In the last case "0, 5", "700" and
    // "500;0.4" give no point, and the dropped 5 does not count as a maximum either, or 0.7 would
    // become 0.007. "600,,3" has an empty second field, which reads as reflectance 0 and so brings
    // the limits 400 and 850.
    const Case cases[] = {
        {"percent", "Wavelength(nm), Reflectance\n450, 50\n550, 60\n", {{450, 0.5}, {550, 0.6}}, 0, 0},
        // A zero reflectance limits the curve to 400-850 nm, where the maximum 0.9 is no percentage.
        {"range", "350, 0\n500, 0.9\n1000, 1.2\n", {{350, 0}, {500, 0.9}, {1000, 1.2}}, 400, 850},
        {"skipped lines", "0, 5\n700\n500;0.4\n600,,3\r\n650, 0.7\r\n", {{600, 0}, {650, 0.7}}, 400, 850},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(dir.file("panel_A.csv"), c.text);
        ReflectancePanelCalibration panel;
        ASSERT_TRUE(panel.loadCsv(dir.file("panel_A.csv")));
        EXPECT_EQ(panel.label, "panel_A");
        ASSERT_EQ(panel.points.size(), c.points.size());
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_DOUBLE_EQ(panel.points[i].first, c.points[i].first);
            EXPECT_DOUBLE_EQ(panel.points[i].second, c.points[i].second);
        }
        EXPECT_EQ(panel.xmin, c.xmin);
        EXPECT_EQ(panel.xmax, c.xmax);
    }
    // A header alone gives no points and is refused like a missing file; the label must stay empty
    // after both.
    writeFileBytes(dir.file("header.csv"), "Wavelength(nm), Reflectance\n");
    ReflectancePanelCalibration empty;
    EXPECT_FALSE(empty.loadCsv(dir.file("header.csv")));
    EXPECT_FALSE(empty.loadCsv(dir.file("missing.csv")));
    EXPECT_TRUE(empty.label.empty());
}

TEST(ReflectancePanel, CsvRoundTripReadByPython) {
    TempDir dir;
    ReflectancePanelCalibration panel;
    // The file keeps six significant digits, so 0.123456789 returns as 0.123457, while 1e4 and
    // 2.5e-7 survive unchanged.
    panel.points = {{400.5, 0.123456789}, {550, 0.5}, {1e4, 2.5e-7}};
    ASSERT_TRUE(panel.saveCsv(dir.file("out.csv")));
    const std::vector<double> values = testing_support::runPython(
        "import csv\n"
        "rows = list(csv.reader(open('" + dir.file("out.csv") + "')))\n"
        "assert rows[0] == ['Wavelength(nm)', ' Reflectance']\n"
        "for w, r in rows[1:]: out.extend([float(w), float(r)])\n",
        {});
    EXPECT_EQ(values, (std::vector<double>{400.5, 0.123457, 550, 0.5, 10000, 2.5e-7}));
    ReflectancePanelCalibration back;
    ASSERT_TRUE(back.loadCsv(dir.file("out.csv")));
    EXPECT_EQ(back.xmin, 0.0);
    EXPECT_NEAR(back.points[0].second, 0.123457, 1e-12);
    EXPECT_FALSE(panel.saveCsv(dir.file("no/folder/out.csv")));
}

TEST(ReflectancePanel, XmlPanels) {
    TempDir dir;
    writeFileBytes(dir.file("p.xml"),
                   "<reflectance_panel><label>Panel 7</label><curve xmin=\"420\" xmax=\"800\">"
                   "<point x=\"400\" y=\"52\"/><other/><point x=\"500\" y=\"0.5\"/><point y=\"0.3\"/></curve>"
                   "</reflectance_panel>");
    ReflectancePanelCalibration p;
    p.loadXml(dir.file("p.xml"));
    // The limits come from the curve's attributes and do not filter: the point at 400 stays
    // although xmin is 420. A point without x gets 0, and an element with another name is skipped.
    EXPECT_EQ(p.label, "Panel 7");
    EXPECT_EQ(p.xmin, 420.0);
    EXPECT_EQ(p.xmax, 800.0);
    // Written values stand: no percent rule for XML panels.
    EXPECT_EQ(p.points, (std::vector<std::pair<double, double>>{{400, 52}, {500, 0.5}, {0, 0.3}}));

    writeFileBytes(dir.file("root.xml"), "<panel><curve/></panel>");
    writeFileBytes(dir.file("nocurve.xml"), "<reflectance_panel><label>x</label></reflectance_panel>");
    ReflectancePanelCalibration bad;
    // ADD_FAILURE catches the case where nothing is thrown; the two messages tell a wrong root
    // from a missing curve.
    try {
        bad.loadXml(dir.file("root.xml"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid reflectance panel calibration");
    }
    try {
        bad.loadXml(dir.file("nocurve.xml"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid reflectance calibration");
    }
}

}  // namespace
