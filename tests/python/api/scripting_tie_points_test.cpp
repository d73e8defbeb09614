// The point, track and projection buffers of tie points: free buffers made by scripts, bound buffers read from
// a cloud, and free buffers installed in a cloud, run as scripts in the API host.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// Prints the exception's class and text, or "ok".
const char kTryHelper[] = R"(import Corvantis
def attempt(what, f):
    try:
        f()
        print(what, 'ok')
    except Exception as e:
        print(what, type(e).__name__, e)
)";

// A chunk aligned by the fake photo tasks, saved once so that the cloud starts unmodified.
const char kAlignedChunk[] = R"(import glob
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(sorted(glob.glob('photo*.jpg')))
ch.matchPhotos()
ch.alignCameras()
doc.save('p.qlx')
tp = ch.tie_points
cam0, cam1 = ch.cameras[0], ch.cameras[1]
def reopened():
    again = Corvantis.Document()
    again.open('p.qlx')
    c = again.chunks[0]
    return c, c.tie_points
)";

}  // namespace

TEST(ScriptingTiePointBuffers, FreeBuffersResizeCopyAndConvertTheirRecords) {
    TempDir dir;
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + R"(
P = Corvantis.TiePoints.Points()
print('points', len(P), list(P))
attempt('index empty', lambda: P[0])
P.resize(2)
p = P[-1]
print('new point', p.valid, p.selected, p.track_id, list(p.coord)[3])
p.cov = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
print('cov', [list(P[1].cov.row(i)) for i in range(3)])
for value in [(2, 4, 6, 2), (1, 2, 3, 0), (1, 2, 3)]:
    p.coord = value
    print('coord', value, p.coord)
for bad in [(1, 2), (1, 2, float('nan')), 5]:
    attempt('coord %r' % (bad,), lambda: setattr(p, 'coord', bad))
print('unchanged', p.coord)
p.track_id = -1
print('track', p.track_id)
attempt('index 2', lambda: P[2])
attempt('negative resize', lambda: P.resize(-1))
attempt('resize keyword', lambda: P.resize(count='x'))
print('kept', len(P))
C = P.copy()
C[0].selected = True
C.resize(5)
print('copy apart', len(P), len(C), P[0].selected, C[0].selected, type(C).__name__)
P.resize(1)
attempt('cut proxy', lambda: p.coord)

R = Corvantis.TiePoints.Projections()
R.resize(3)
r = R[2]
print('projection', r.size, r.track_id, r.coord)
r.coord = (1.5, 2.5)
r.size = 4
r.track_id = -1
print('projection set', R[2].coord, R[2].size, R[2].track_id)
attempt('projection coord3', lambda: setattr(r, 'coord', (1, 2, 3)))
attempt('projection size', lambda: setattr(r, 'size', 'big'))
R.copy().resize(0)
print('projection copy apart', len(R))
R.resize(2)
attempt('projection cut', lambda: r.size)

T = Corvantis.TiePoints.Tracks()
attempt('track empty', lambda: T[0])
T.resize(2)
t = T[1]
print('track colors', len(T), T[0].color, t.color)
t.color = (255, 128, 0)
print('track set', T[1].color)
for bad in [(1, 2), 5, ('a', 1, 2)]:
    attempt('color %r' % (bad,), lambda: setattr(t, 'color', bad))
print('track unchanged', T[1].color)
T.resize(1)
attempt('track cut', lambda: t.color)
attempt('new Point', lambda: Corvantis.TiePoints.Point())
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // Appended points are neither valid nor selected and have no covariance record to write into; a bad
    // value writes nothing; a proxy cut off by a shrink fails instead of reading past the records.
    EXPECT_EQ(run.out,
              "points 0 []\n"
              "index empty IndexError index out of range\n"
              "new point False False 4294967295 1.0\n"
              "cov [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]]\n"
              "coord (2, 4, 6, 2) Vector([1.0, 2.0, 3.0, 1.0])\n"
              "coord (1, 2, 3, 0) Vector([1.0, 2.0, 3.0, 0.0])\n"
              "coord (1, 2, 3) Vector([1.0, 2.0, 3.0, 1.0])\n"
              "coord (1, 2) TypeError expected 3 or 4 component vector\n"
              "coord (1, 2, nan) ValueError value is not a number\n"
              "coord 5 TypeError object is not a sequence\n"
              "unchanged Vector([1.0, 2.0, 3.0, 1.0])\n"
              "track 4294967295\n"
              "index 2 IndexError index out of range\n"
              "negative resize Exception cannot resize a list to a negative count\n"
              "resize keyword TypeError 'str' object cannot be interpreted as an integer\n"
              "kept 2\n"
              "copy apart 2 5 False True Points\n"
              "cut proxy IndexError point index out of range\n"
              "projection 0.0 4294967295 Vector([0.0, 0.0])\n"
              "projection set Vector([1.5, 2.5]) 4.0 4294967295\n"
              "projection coord3 TypeError expected 2 component vector\n"
              "projection size TypeError floating point value expected\n"
              "projection copy apart 3\n"
              "projection cut IndexError projection index out of range\n"
              "track empty IndexError index out of range\n"
              "track colors 2 (0, 0, 0) (0, 0, 0)\n"
              "track set (255, 128, 0)\n"
              "color (1, 2) RuntimeError Invalid channel count\n"
              "color 5 TypeError object is not a sequence\n"
              "color ('a', 1, 2) TypeError invalid value type\n"
              "track unchanged (255, 128, 0)\n"
              "track cut IndexError index out of range\n"
              "new Point TypeError cannot create 'Point' instances\n");
}
