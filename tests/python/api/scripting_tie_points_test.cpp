// The point, track and projection buffers of tie points: free buffers made by scripts, bound buffers read from
// a cloud, and free buffers installed in a cloud, run as scripts in the API host.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// A chunk aligned by the fake photo tasks, saved once so that the cloud starts unmodified. What the script
// prints goes to result.txt, apart from the tasks' own lines.
const char kAlignedChunk[] = R"(import builtins, glob
results = open('result.txt', 'w')
def print(*items):
    builtins.print(*items, file=results, flush=True)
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

TEST(ScriptingTiePointBuffers, BoundBuffersKeepTheirLengthAndInstalledBuffersReachTheSavedProject) {
    TempDir dir;
    writePhotos(dir);
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + kAlignedChunk + R"(
print('start', tp.modified, len(tp.points) > 2)
points = tp.points
attempt('bound resize', lambda: points.resize(1))
points[0].selected = True
print('selected', tp.points[0].selected, tp.modified)
points[0].selected = False
points[1].valid = False
print('invalid', tp.points[1].valid, tp.modified)
doc.save()
print('saved', tp.modified)
points[2].coord = (5, 5, 5)
print('track edit', tp.modified)
doc.save()
free = points.copy()
free.resize(len(free) + 1)
print('copy', len(free) == len(points) + 1, len(tp.points) == len(points))
free[-1].coord = (4, 4, 4)
free[-1].valid = True
tp.points = free
print('installed', tp.modified, len(tp.points) == len(free), tp.points[-1].coord)
attempt('installed resize', lambda: free.resize(1))
free[0].coord = (9, 8, 7)
print('live', tp.points[0].coord)
attempt('points None', lambda: setattr(tp, 'points', None))
attempt('points outside chunk', lambda: setattr(Corvantis.TiePoints(), 'points', Corvantis.TiePoints.Points()))

tracks = tp.tracks
attempt('bound tracks resize', lambda: tracks.resize(1))
colors = tracks.copy()
colors[0].color = (1, 2, 3)
print('tracks copy apart', tp.tracks[0].color != (1, 2, 3))
tp.tracks = colors
attempt('installed tracks resize', lambda: colors.resize(1))
print('tracks installed', tp.tracks[0].color)
attempt('tracks list', lambda: setattr(tp, 'tracks', [1]))

shown = tp.projections[cam0]
attempt('bound projections resize', lambda: shown.resize(0))
mine = shown.copy()
mine.resize(len(shown) + 1)
mine[0].size = 7.5
print('projections copy apart', tp.projections[cam0][0].size != 7.5)
tp.projections[cam0] = mine
attempt('installed projections resize', lambda: mine.resize(0))
print('projections installed', len(tp.projections[cam0]) == len(mine), tp.projections[cam0][0].size, cam0 in tp.projections)
attempt('key str', lambda: tp.projections.__setitem__('cam', mine))
attempt('value None', lambda: tp.projections.__setitem__(cam0, None))
attempt('key str in', lambda: 'cam' in tp.projections)
attempt('key str get', lambda: tp.projections['cam'])
doc.save()
tp.projections[cam1][0].size = 2.5
print('bound projection edit', tp.projections[cam1][0].size, tp.modified)
doc.save()

c, again = reopened()
coords = [tuple(p.coord) for p in again.points]
print('reopened points', any(p.track_id == 1 for p in again.points), [v in coords for v in [(5, 5, 5, 1), (9, 8, 7, 1), (4, 4, 4, 1)]])
print('reopened tracks', again.tracks[0].color)
print('reopened projections', again.projections[c.cameras[0]][0].size, len(again.projections[c.cameras[0]]) == len(mine), again.projections[c.cameras[1]][0].size)
del tp.projections[cam0]
del tp.projections[cam0]
print('deleted', cam0 in tp.projections)
try:
    tp.projections[cam0]
except KeyError as e:
    print('deleted get KeyError', e.args[0] is cam0)
)");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // A selection change alone leaves the cloud unmodified; other edits, installs and edits of a bound
    // projection buffer mark it, so that the next save writes them (the save drops invalid points).
    EXPECT_EQ(readFileBytes(dir.file("result.txt")),
              "start False True\n"
              "bound resize RuntimeError Can't modify read only points list, please make a copy first\n"
              "selected True False\n"
              "invalid False True\n"
              "saved False\n"
              "track edit True\n"
              "copy True True\n"
              "installed True True Vector([4.0, 4.0, 4.0, 1.0])\n"
              "installed resize RuntimeError Can't modify read only points list, please make a copy first\n"
              "live Vector([9.0, 8.0, 7.0, 1.0])\n"
              "points None TypeError expected  Corvantis.TiePoints.Points object\n"
              "points outside chunk Exception Null chunk\n"
              "bound tracks resize RuntimeError Can't modify read only track list, please make a copy first\n"
              "tracks copy apart True\n"
              "installed tracks resize RuntimeError Can't modify read only track list, please make a copy first\n"
              "tracks installed (1, 2, 3)\n"
              "tracks list TypeError expected  Corvantis.TiePoints.Tracks object\n"
              "bound projections resize RuntimeError Can't modify read only projection list, please make a copy first\n"
              "projections copy apart True\n"
              "installed projections resize RuntimeError Can't modify read only projection list, please make a copy first\n"
              "projections installed True 7.5 True\n"
              "key str TypeError invalid key type\n"
              "value None ValueError expected Projections object\n"
              "key str in TypeError invalid key type\n"
              "key str get TypeError invalid key type\n"
              "bound projection edit 2.5 True\n"
              "reopened points False [True, True, True]\n"
              "reopened tracks (1, 2, 3)\n"
              "reopened projections 7.5 True 2.5\n"
              "deleted False\n"
              "deleted get KeyError True\n");
}
