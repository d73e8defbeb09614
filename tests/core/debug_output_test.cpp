#include "core/debug_output.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

// Points the debug folder at a fresh temporary folder for one test.
class DebugFolder {
public:
    DebugFolder() { setenv("CORVANTIS_DEBUG_FOLDER", (dir.path() + "/debug").c_str(), 1); }
    ~DebugFolder() { unsetenv("CORVANTIS_DEBUG_FOLDER"); }
    testing_support::TempDir dir;
};

}  // namespace

TEST(DebugOutput, FolderAndNames) {
    DebugFolder folder;
    testing::internal::CaptureStderr();
    const std::string path = debugPath("a/b.ply");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(path, folder.dir.path() + "/debug/a/b.ply");
    EXPECT_NE(err.find("getDebugIOFolder: folder does not exist: " + folder.dir.path() + "/debug/"), std::string::npos);
    EXPECT_TRUE(testing_support::pathExists(folder.dir.path() + "/debug/a"));
    EXPECT_EQ(debugPath(folder.dir.file("x/abs.ply")), folder.dir.file("x/abs.ply"));
    EXPECT_EQ(folderOfPath("a/b/c.txt"), "a/b/");
    EXPECT_EQ(folderOfPath("c.txt"), "");
    EXPECT_EQ(debugNumberString(42), "00042");
    EXPECT_EQ(debugNumberString(123456), "123456");
}

TEST(DebugOutput, PlyFilesReadBackWithPython) {
    DebugFolder folder;
    testing::internal::CaptureStderr();
    writeDebugPly("points.ply", {{1.5, -2, 3.25}, {1e7, 0.1234567, 0}}, {});
    writeDebugPlyMesh("mesh.ply", {{0, 0, 0}, {1, 0, 0}, {0, 1.5f, 0}}, {{0, 1, 2}});
    testing::internal::GetCapturedStderr();
    const std::string ascii = testing_support::readFileBytes(folder.dir.path() + "/debug/points.ply");
    EXPECT_EQ(ascii,
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "property uint8 red\nproperty uint8 green\nproperty uint8 blue\nend_header\n"
              "1.5 -2 3.25 128 128 128\n1e+07 0.123457 0 128 128 128\n");
    // The binary body after the header: 3 x 12 + 13 bytes, read with struct.
    const std::string mesh = folder.dir.path() + "/debug/mesh.ply";
    std::vector<double> bytes;
    for (unsigned char c : testing_support::readFileBytes(mesh)) bytes.push_back(c);
    const std::vector<double> out = testing_support::runPython(
        "import struct\nb = bytes(int(v) for v in data)\n"
        "head, body = b.split(b'end_header\\n', 1)\n"
        "out.append(len(body))\n"
        "out.extend(struct.unpack('<9f', body[:36]))\n"
        "n, i, j, k = struct.unpack('<B3i', body[36:49])\n"
        "out.extend([n, i, j, k])\n"
        "out.append(1.0 if b'element vertex 3\\n' in head and b'element face 1\\n' in head else 0.0)\n",
        bytes);
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(out[0], 49.0);
    EXPECT_EQ(out[8], 1.5);
    EXPECT_EQ(out[10], 3.0);
    EXPECT_EQ(out[13], 2.0);
    EXPECT_EQ(out[14], 1.0);
}

TEST(DebugOutput, ChartLayout) {
    DebugAtlas atlas;
    atlas.texcoords = {{0, 0}, {0.5f, 0}, {0, 0.5f}, {0.5f, 0.5f}, {1, 1}, {0.5f, 1}};
    atlas.faces = {{{0, 1, 2}, 0}};
    DebugMesh mesh = chartLayoutMesh(atlas, 10);
    EXPECT_EQ(mesh.vertices.size(), 6u + 12u);
    EXPECT_EQ(mesh.faces.size(), 1u + 4u);
    EXPECT_EQ(mesh.vertices[1][0], 5.0f);
    atlas.faces.push_back({{3, 4, 5}, 7});
    mesh = chartLayoutMesh(atlas, 10);
    // The second chart sits 1.1 x the first chart's height (5) higher.
    EXPECT_FLOAT_EQ(mesh.vertices[3][1], 5.0f + 5.5f);
    EXPECT_FLOAT_EQ(mesh.vertices[6 + 12 + 3][1], 5.5f);  // first frame vertex of chart 7
    atlas.faces.push_back({{2, 3, 4}, 9});
    EXPECT_THROW(chartLayoutMesh(atlas, 10), assertion_error);
}
