/*
 * Covers how text becomes a coordinate system, from short identifiers, PROJ strings, WKT or a
 * file, and how user systems join the built-in list. A refused text makes init return false and
 * leaves the system invalid, whereas readFile throws. User systems go into a list shared by the
 * whole process, so the last test, which expects exactly one, fails if another test in the same
 * process adds its own.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "support/test_support.h"

namespace {

TEST(DefinitionStrings, Forms) {
    EXPECT_EQ(CoordinateSystem("LOCAL").name, "Local Coordinates (m)");
    EXPECT_EQ(CoordinateSystem::compare(crsdb::localCoordinates(), CoordinateSystem("LOCAL")), 0);
    // Identifiers must match exactly: other case, surrounding blanks, unknown codes and codes
    // under the wrong authority are refused. In a pair the second number must be a height system
    // without a prefix, so 3857+4326 fails, and a geocentric first part fails as well.
    for (const char* text : {"local", " LOCAL", "EPSG::0", "EPSG::99999999", "EPSG::4326x", "EPSG::4326 ", "epsg:4326",
                             "EPSG::123", "ESRI::4326", "EPSG::4978+5773", "EPSG::3857+4326", "EPSG::3857+EPSG::5773",
                             "EPSG::3857 + 5773", "EPSG::3857+", "+", "", "garbage"}) {
        CoordinateSystem s;
        // Keeps whatever a refused text prints out of the test log. The capture has to be ended in
        // each round, because GoogleTest allows one at a time.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(s.init(text)) << text;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(s.isValid()) << text;
    }
    EXPECT_EQ(CoordinateSystem("EPSG::4326").code, 4326);
    EXPECT_EQ(CoordinateSystem("EPSG:4326").code, 4326);
    EXPECT_EQ(CoordinateSystem("ESRI:104971").name, "Mars_2000_(Sphere)");
    EXPECT_EQ(CoordinateSystem("ESRI::104971").name, "Mars_2000_(Sphere)");
    EXPECT_EQ(CoordinateSystem("+proj=latlong +datum=WGS84").code, 4326);
    // Both WKT versions have to lead back to the built-in code, not just to an equivalent system
    // without one.
    EXPECT_EQ(CoordinateSystem(CoordinateSystem(32633).wkt()).code, 32633);
    EXPECT_EQ(CoordinateSystem(CoordinateSystem(32633).wkt2()).code, 32633);

    CoordinateSystem compound("EPSG::3857+5773");
    ASSERT_TRUE(compound.isCompound());
    EXPECT_EQ(compound.name, "WGS 84 / Pseudo-Mercator + EGM96 height");
    EXPECT_EQ(compound.authority, "");
    // The pair is put together on the spot, so it has neither a table row nor an authority, only
    // its two parts.
    EXPECT_EQ(compound.row, -1);
    EXPECT_TRUE(compound.towgs84Set);
    EXPECT_EQ(compound.horizontalOrEmpty().code, 3857);
    EXPECT_EQ(compound.verticalOrEmpty().code, 5773);
    // The combination is not looked up among the built-in compound systems.
    CoordinateSystem bng("EPSG:27700+5701");
    // The built-in table does hold this pair, as 7405. The datum shift is still found, since it
    // comes from the horizontal part.
    EXPECT_EQ(bng.code, 0);
    EXPECT_EQ(bng.towgs84.name, "OSGB36 to WGS 84 (6)");
    // The identifier forms leave the geoid height and the user mark alone.
    CoordinateSystem kept;
    kept.setGeoidHeight(3);
    kept.userDefined = true;
    ASSERT_TRUE(kept.init("EPSG::4326"));
    EXPECT_TRUE(kept.hasGeoidHeight());
    EXPECT_TRUE(kept.userDefined);
}

TEST(DefinitionStrings, Files) {
    testing_support::TempDir dir;
    // The text is cut by character count below, not at commas or brackets, so a blank put in place
    // of a line break could end up inside a word or number.
    const std::string wkt = CoordinateSystem(27700).wkt();
    // Lines are joined without separators.
    testing_support::writeFileBytes(dir.file("split.prj"), wkt.substr(0, 40) + "\n" + wkt.substr(40, 60) + "\n" +
                                                               wkt.substr(100));
    CoordinateSystem s;
    s.readFile(dir.file("split.prj"));
    EXPECT_EQ(s.code, 27700);
    testing_support::writeFileBytes(dir.file("bad.prj"), "no definition here");
    testing::internal::CaptureStderr();
    try {
        s.readFile(dir.file("bad.prj"));
        FAIL() << "expected an error";
    } catch (const file_io_error&) {
        FAIL() << "a readable file is not an i/o error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported coordinate system");
    }
    testing::internal::GetCapturedStderr();
    try {
        s.readFile(dir.file("missing.prj"));
        FAIL() << "expected an error";
    } catch (const file_io_error& e) {
        // Only the start of the message is compared, because the path of the temporary directory
        // differs between runs.
        EXPECT_EQ(std::string(e.what()).rfind("Can't open file: ", 0), 0u);
        EXPECT_EQ(e.code, 0);
    }
}

TEST(DefinitionStrings, UserSystemsFollowTheBuiltInOnes) {
    // An invalid system must be ignored; otherwise the list below would be longer by two instead
    // of one.
    CoordinateSystem().addUserSystem();
    CoordinateSystem mine("+proj=utm +zone=31 +datum=NAD27 +units=ft");
    ASSERT_TRUE(mine.isValid());
    mine.name = "my user system";
    mine.addUserSystem();
    std::vector<CoordinateSystem> all = CoordinateSystem::listAll();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(crsdb::crsRowCount) + 1);
    EXPECT_EQ(all.back().name, "my user system");
    EXPECT_TRUE(all.back().userDefined);
    EXPECT_TRUE(all.back().isPredefined());
    EXPECT_FALSE(all.front().userDefined);
    EXPECT_EQ(all.front().name, "Local Coordinates (m)");
    // User systems are appended, so a built-in system keeps its table row as its index in the
    // list.
    EXPECT_EQ(all[static_cast<std::size_t>(crsdb::findCrs(32633))].code, 32633);
}

}  // namespace
