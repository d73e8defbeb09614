// Tie points exported from a script as OBJ and PLY files, read back by readers of Python's standard library.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace testing_support;

namespace {

// The fake alignment gives track t the colour (t, 2t, 3t) and the point (t, t/2, 2); track 3 is made
// invalid here, so the exports hold eleven of the twelve points.
const char kChunk[] = R"(import builtins, glob
import Corvantis
results = open('result.txt', 'w')
def print(*items):
    builtins.print(*items, file=results, flush=True)
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(sorted(glob.glob('photo*.jpg')))
ch.matchPhotos()
ch.alignCameras()
tp = ch.tie_points
P = tp.points.copy()
P[3].valid = False
tp.points = P
)";

// Runs the reader script on a file in the test folder and returns what it printed. A failing exit
// code is recorded but does not stop the test, so the caller still compares the output and shows
// it.
std::string readBack(const TempDir& dir, const std::string& file) {
    const CommandResult run = runCommand(std::string(systemPython()) + " " CORVANTIS_TEST_DATA
                                         "/formats/read_points.py " + dir.file(file));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

}  // namespace

TEST(ScriptingTiePointExport, ObjAndPlyHoldTheValidPointsWithTheirTrackColours) {
    TempDir dir;
    writePhotos(dir);
    // kChunk replaces print by a version that writes to result.txt, so the results of the attempts
    // are read from that file, apart from the task output in run.out.
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + kChunk + R"(
tp.export('out/points.obj')
tp.export(path='points.ply', format='ply')
# The chunk's own system: the output is the same as without a projection.
tp.export('local.obj', projection=ch.crs)
attempt('upper case', lambda: tp.export('x.ply', format='PLY'))
attempt('matrix projection', lambda: tp.export('x.ply', 'ply', Corvantis.Matrix([[1, 0], [0, 1]])))
attempt('free cloud', lambda: Corvantis.TiePoints().export('free.obj'))
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("point cloud size: 11 points"), std::string::npos) << run.out;

    // Both expectations are built in one pass that skips track 3. OBJ colours are scaled to the
    // range 0 to 1, PLY colours stay bytes: track 2 gives "v 2.000000 1.000000 2.000000 0.007843
    // 0.015686 0.023529" and "2 1 2 2 4 6".
    std::string obj, ply = "binary_little_endian 11 float:x float:y float:z uchar:red uchar:green uchar:blue\n";
    char line[160];
    for (int t = 0; t < 12; ++t) {
        if (t == 3) continue;
        std::snprintf(line, sizeof line, "v %.6f %.6f 2.000000 %.6f %.6f %.6f\n", double(t), 0.5 * t, t / 255.0,
                      2 * t / 255.0, 3 * t / 255.0);
        obj += line;
        std::snprintf(line, sizeof line, "%g %g 2 %d %d %d\n", double(t), 0.5 * t, t, 2 * t, 3 * t);
        ply += line;
    }
    EXPECT_EQ(readFileBytes(dir.file("out/points.obj")), obj);
    EXPECT_EQ(readBack(dir, "points.ply"), ply);
    EXPECT_EQ(readFileBytes(dir.file("local.obj")), obj);
    EXPECT_EQ(readFileBytes(dir.file("result.txt")),
              "upper case TypeError format should be in ['obj', 'ply']\n"
              "matrix projection TypeError argument 3 must be Corvantis.CoordinateSystem, not "
              "Corvantis.Matrix\n"
              "free cloud Exception Null chunk\n");
    // Two refused exports named this file. Its absence shows that the arguments are checked before
    // the output is created.
    EXPECT_FALSE(pathExists(dir.file("x.ply")));
}
