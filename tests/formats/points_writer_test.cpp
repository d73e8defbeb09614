// The OBJ and PLY point writers, read back by a reader of Python's standard library (struct for binary PLY).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "formats/points_writer_obj.h"
#include "formats/points_writer_ply.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// Builds small point records and formats, sends them through the OBJ and PLY writers into a
// temporary folder, and compares either the exact bytes or the text that a Python script prints
// for the file. The tests configure the writer first, then call writeHeader, write for the
// records, and finish before reading the file. A script that exits with an error fails the test,
// but its output is still returned for the later comparisons.
std::string readBack(const std::string& path) {
    const CommandResult run = runCommand(std::string(systemPython()) + " " CORVANTIS_TEST_DATA
                                         "/formats/read_points.py " + path);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// An empty rgb leaves the record's colour unset, so a test can put in a Variant of another type or
// length afterwards. Normals and class are left for the caller to set.
PointsRecord point(double x, double y, double z, std::vector<std::uint8_t> rgb = {}) {
    PointsRecord p;
    p.x = x;
    p.y = y;
    p.z = z;
    if (!rgb.empty()) p.color = Variant(rgb.data(), rgb.size());
    return p;
}

PointsFormat rgbFormat(bool normals) {
    PointsFormat f;
    f.hasColors = true;
    f.colors = ChannelLayout::fromFormat(ChannelLayout::RGB);
    f.colorType = DT_UINT8;
    f.hasNormals = normals;
    return f;
}

}  // namespace

TEST(PointsWriterOBJ, WritesVerticesWithColourFractionsAndNormalLines) {
    TempDir dir;
    PointsWriterOBJ writer;
    writer.copySettings(rgbFormat(true));
    // Digits for x, y and z in turn: -2.5 with three becomes -2.500, and 3.75 with one becomes
    // 3.8.
    writer.setPrecision(2, 3, 1);
    writer.writeHeader(dir.file("p.obj"));
    // Channels are expected as value / 255, so 255 gives 1 and 51 gives 0.2.
    PointsRecord a = point(1.23456, -2.5, 3.75, {255, 0, 51});
    a.nx = 0.5f;
    a.nz = -1;
    writer.write(a);
    // A colour that is not 8-bit RGB counts as black.
    PointsRecord b = point(0, 0, 0);
    const std::uint16_t wide[3] = {1, 2, 3};
    b.color = Variant(wide, 3);
    writer.write(b);
    writer.finish();
    // Each axis has its own digits; colours and normals always six.
    EXPECT_EQ(readFileBytes(dir.file("p.obj")),
              "v 1.23 -2.500 3.8 1.000000 0.000000 0.200000\n"
              "vn 0.500000 0.000000 -1.000000\n"
              "v 0.00 0.000 0.0 0.000000 0.000000 0.000000\n"
              "vn 0.000000 0.000000 0.000000\n");
    // The script prints numbers without trailing zeros, so -2.500 comes back as -2.5.
    EXPECT_EQ(readBack(dir.file("p.obj")), "v 1.23 -2.5 3.8 1 0 0.2\nvn 0.5 0 -1\nv 0 0 0 0 0 0\nvn 0 0 0\n");
}

TEST(PointsWriterPLY, BinaryAndAsciiFilesReadBackWithTheirFinalCount) {
    struct Case {
        bool binary;
        const char* expected;
    };
    // The same format gives float coordinates and normals in binary but double in text, as neither
    // scale nor bounds are set here.
    const Case cases[] = {
        {true,
         "binary_little_endian 123 float:x float:y float:z float:nx float:ny float:nz uchar:red uchar:green "
         "uchar:blue uchar:class\n"},
        {false,
         "ascii 123 double:x double:y double:z double:nx double:ny double:nz uchar:red uchar:green uchar:blue "
         "uchar:class\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("p.ply");
        PointsWriterPLY writer;
        writer.binary = c.binary;
        PointsFormat format = rgbFormat(true);
        format.hasClassification = true;
        writer.copySettings(format);
        writer.writeHeader(path);
        // Position and red follow the index, so a lost or shifted record shows up: the last one, i
        // = 122, has y = 61 and red = 122.
        for (int i = 0; i < 123; ++i) {
            PointsRecord p = point(i, 0.5 * i, -2, {std::uint8_t(i), 7, 200});
            p.ny = 1;
            // Only the low byte of a class reaches the file in binary; text keeps the number.
            p.classification = i == 0 ? 300 : 2;
            writer.write(p);
        }
        writer.finish();
        // The count is rewritten in place: the reader finds exactly 123 records behind the header.
        EXPECT_NE(readFileBytes(path).find("element vertex 123         \n"), std::string::npos);
        const std::string back = readBack(path);
        // Only the script's first line is compared here: format, count and the typed property
        // names.
        EXPECT_EQ(back.substr(0, back.find('\n') + 1), c.expected);
        // 300 is 256 + 44, so one byte keeps 44.
        const std::string first = c.binary ? "0 0 -2 0 1 0 0 7 200 44\n" : "0 0 -2 0 1 0 0 7 200 300\n";
        EXPECT_NE(back.find(std::string("\n") + first), std::string::npos) << back;
        EXPECT_NE(back.find("\n122 61 -2 0 1 0 122 7 200 2\n"), std::string::npos) << back;
    }
}

// Without copySettings the header holds just the three coordinates, and binary is the default.
// With no write call, finish must still leave a valid count.
TEST(PointsWriterPLY, AnEmptyCloudDeclaresZeroVertices) {
    TempDir dir;
    PointsWriterPLY writer;
    writer.writeHeader(dir.file("e.ply"));
    writer.finish();
    EXPECT_EQ(readFileBytes(dir.file("e.ply")),
              "ply\nformat binary_little_endian 1.0\nelement vertex 0           \nproperty float x\n"
              "property float y\nproperty float z\nend_header\n");
}

TEST(PointsWriterPLY, CoordinatePrecisionFollowsScaleBoundsAndSwitches) {
    struct Case {
        const char* name;
        double scale;
        // single goes to setNoDoublePrecision and force to setForceDoublePrecision; doubles and
        // warns are the expected outcome.
        bool single, force;
        bool doubles;
        bool warns;
    };
    const Case cases[] = {
        {"defaults", 0, false, false, false, false},
        {"fine scale", 0.001, false, false, true, false},
        {"fine scale, single", 0.001, true, false, false, true},
        {"coarse scale", 0.01, false, false, false, false},
        {"forced", 0, false, true, true, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        PointsWriterPLY writer;
        writer.setShift({0, 0, 0}, {c.scale, c.scale, c.scale});
        // 0.001 / 20000 is below the float32 epsilon; 0.01 / 20000 is not.
        writer.setBounds(bbox3<double>({0, -5, 1}, {20000, 5, 2}));
        writer.setNoDoublePrecision(c.single);
        writer.setForceDoublePrecision(c.force);
        // The capture spans writeHeader alone, so the warning has to be printed while the header
        // is written, not by the setters.
        testing::internal::CaptureStdout();
        writer.writeHeader(dir.file("p.ply"));
        const std::string printed = testing::internal::GetCapturedStdout();
        writer.write(point(19999.123, 1, 2));
        writer.finish();
        EXPECT_EQ(writer.doubleCoordinates(), c.doubles) << c.name;
        EXPECT_EQ(printed.empty(), !c.warns) << c.name;
        const std::string back = readBack(dir.file("p.ply"));
        EXPECT_NE(back.find(c.doubles ? "double:x" : "float:x"), std::string::npos) << c.name << back;
    }
}

TEST(PointsWriterPLY, ColourChannelsAreNamedByTheirRoles) {
    TempDir dir;
    PointsWriterPLY writer;
    writer.binary = false;
    PointsFormat format;
    format.hasColors = true;
    format.colorType = DT_UINT16;
    format.colors = ChannelLayout::fromFormat(ChannelLayout::BGR);
    // BGR names three channels; the fourth has no role and is expected under the plain name
    // "color".
    format.colors.count = 4;
    writer.copySettings(format);
    writer.writeHeader(dir.file("c.ply"));
    PointsRecord p = point(1, 2, 3);
    // Values are written in stored order, so 10 lands in the blue column and 30 in red.
    const std::uint16_t values[4] = {10, 20, 30, 65535};
    p.color = Variant(values, 4);
    writer.write(p);
    // A colour with fewer values than channels is padded, so that the columns stay in place.
    const std::uint16_t shortColour[2] = {1, 2};
    p.color = Variant(shortColour, 2);
    writer.write(p);
    writer.finish();
    EXPECT_EQ(readBack(dir.file("c.ply")),
              "ascii 2 double:x double:y double:z ushort:blue ushort:green ushort:red ushort:color\n"
              "1 2 3 10 20 30 65535\n1 2 3 1 2 0 0\n");
}

TEST(PointsWriterPLY, RefusesColourTypesPlyCannotHoldAndUncreatableFiles) {
    TempDir dir;
    {
        PointsWriterPLY writer;
        PointsFormat format = rgbFormat(false);
        format.colorType = DT_UINT64;
        writer.copySettings(format);
        EXPECT_THROW(
            {
                try {
                    writer.writeHeader(dir.file("bad.ply"));
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "Incorrect color type");
                    // The inner catch checks the message; rethrowing lets EXPECT_THROW see the
                    // exception, without which it would report that nothing was thrown.
                    throw;
                }
            },
            std::runtime_error);
    }
    PointsWriterPLY writer;
    // The parent folders do not exist, so opening the file fails and writeHeader must report it
    // with file_io_error.
    EXPECT_THROW(writer.writeHeader(dir.file("missing/folder/p.ply")), file_io_error);
}
