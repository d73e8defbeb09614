// Tie point clouds rendered by scripts through a camera (colour, mask, depth and normal images) and as a
// preview, checked against numpy's projection of the same points, and the Image objects they come back in.

#include "python/api/script_runner.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// A chunk with a free cloud of 40 points on distinct pixels of a 64 x 48 frame camera, seen from a rotated
// and shifted pose: points 0-29 drawable, 30-34 not valid, 35-39 at infinity (w = 0).
const char kSyntheticCloud[] = R"(import numpy as np
rng = np.random.default_rng(7)
W, H = 64, 48
f, cx, cy, b1, b2 = 40.0, 1.5, -2.0, 3.0, 0.5
cal = Corvantis.Calibration()
cal.width, cal.height, cal.f, cal.cx, cal.cy, cal.b1, cal.b2 = W, H, f, cx, cy, b1, b2
axis = np.array([0.3, -0.5, 0.8]); axis /= np.linalg.norm(axis); angle = 0.4
K = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
R = np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K
t = np.array([2.0, -1.0, 0.5])
T = np.eye(4); T[:3, :3] = R; T[:3, 3] = t
M = Corvantis.Matrix(T.tolist())
n = 40
flat = rng.choice(W * H, n, replace=False)
px, py = flat % W, flat // W
u = px + 0.5 + rng.uniform(-0.3, 0.3, n)
v = py + 0.5 + rng.uniform(-0.3, 0.3, n)
z = rng.uniform(2.0, 9.0, n)
yc = (v - H / 2 - cy) / f * z
xc = ((u - W / 2 - cx) - b2 * yc / z) / (f + b1) * z
world = (R @ np.stack([xc, yc, z]) ).T + t
colors = rng.integers(0, 256, (n, 3))
doc = Corvantis.Document()
ch = doc.addChunk()
ch.tie_points = Corvantis.TiePoints()
tp = ch.tie_points
tracks = Corvantis.TiePoints.Tracks()
tracks.resize(n)
for i in range(n):
    tracks[i].color = tuple(int(c) for c in colors[i])
tp.tracks = tracks
points = Corvantis.TiePoints.Points()
points.resize(n)
for i in range(n):
    points[i].coord = tuple(float(c) for c in world[i]) + ((0.0,) if i >= 35 else (1.0,))
    points[i].valid = not (30 <= i < 35)
    points[i].track_id = i
tp.points = points
def covered(image, channel):
    return {(x, y) for y in range(image.height) for x in range(image.width) if image[x, y][channel]}
)";

}  // namespace

// The cloud is built backwards. Distinct pixels and depths are drawn first and turned into camera
// coordinates, with yc solved before xc because b2 mixes y into the horizontal position, and then
// moved into the world by R and t. The expected pixels are therefore px and py themselves. The
// offset from the pixel centre is at most 0.3, so rounding cannot push a point into a neighbouring
// pixel.
TEST(ScriptingTiePointsRender, EachValidPointLandsOnThePixelNumpyProjects) {
    TempDir dir;
    // Only the first 30 points enter the expected set, and the sets are compared for equality, so
    // an invalid point or one at infinity that was drawn would fail the test. Depth is compared
    // with the camera-space z and not with the distance to the camera, within a relative tolerance
    // that suits 32-bit floats. The raw samples are laid out by rows, hence the index order py,
    // px.
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + kSyntheticCloud + R"(
image = tp.renderImage(M, cal)
mask = tp.renderMask(M, cal)
depth = tp.renderDepth(M, cal)
print(image, image.channels, mask, mask.channels, depth)
expected = {(int(px[i]), int(py[i])) for i in range(30)}
print('mask pixels', covered(mask, 0) == expected, 'alpha pixels', covered(image, 3) == expected,
      'depth alpha', covered(depth, 1) == expected)
bad = 0
for i in range(30):
    key = (int(px[i]), int(py[i]))
    if image[key] != tuple(int(c) for c in colors[i]) + (255,) or mask[key] != (255,):
        bad += 1
        print('colour', i, image[key], colors[i])
    if abs(depth[key][0] - z[i]) > 1e-5 * z[i]:
        bad += 1
        print('depth', i, depth[key], z[i])
print('mismatches', bad)
# Bigger splats still cover the projected pixel; a point size of 0 draws nothing.
# The same pixels read back by readers of our own files and bytes: Pillow for a PNG, numpy for raw samples.
from PIL import Image as PILImage
image.save('render.png')
with PILImage.open('render.png') as png:
    print('png', png.mode, png.size, all(png.getpixel(k) == image[k] for k in expected))
raw = np.frombuffer(depth.tostring(), np.float32).reshape(H, W, 2)
print('raw depth', bool(np.allclose(raw[py[:30], px[:30], 0], z[:30], rtol=1e-5)), int((raw[:, :, 1] > 0).sum()))
big = tp.renderMask(M, cal, point_size=3, add_alpha=True)
print('size 3 covers', expected <= covered(big, 0), 'size 0', len(covered(tp.renderMask(M, cal, point_size=0), 0)))
)");
    ASSERT_EQ(run.status, 0) << run.err;
    // The mask's channel string is a single blank. Between the two separators of print it gives
    // the three spaces after the mask, which must not be tidied away.
    EXPECT_EQ(run.out,
              "<Image '64x48x4U8'> RGBA <Image '64x48x1U8'>   <Image '64x48x2F32'>\n"
              "mask pixels True alpha pixels True depth alpha True\n"
              "mismatches 0\n"
              "png RGBA (64, 48) True\n"
              "raw depth True 30\n"
              "size 3 covers True size 0 0\n");
}

// The reference normal of a point is the sum of the unit vectors from it to the cameras that have
// a projection of it, scaled to length one. Projections are matched to points by using track_id as
// an index, which needs point i to belong to track i.
TEST(ScriptingTiePointsRender, NormalsPointTowardsTheObservingCamerasAndCullBackFacingPoints) {
    TempDir dir;
    writePhotos(dir);
    // Rendered normals are compared with e without applying the pose, so they must be in the
    // chunk's axes; the 'above' pose, which flips y and z, would expose camera axes. With that
    // pose the point (0, 0, 2) becomes q = (-5.5, 2.75, 6) and lands on pixel (4, 37), since 32 -
    // 27.5 = 4.5 and 24 + 13.75 = 37.75.
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + R"(import glob
import numpy as np
doc = Corvantis.Document()
ch = doc.addChunk()
ch.addPhotos(sorted(glob.glob('photo*.jpg')))
ch.matchPhotos()
ch.alignCameras()
tp = ch.tie_points
P = [np.array(list(p.coord)[:3]) for p in tp.points]
expected = [np.zeros(3) for _ in P]
for cam in ch.cameras:
    if cam.center is None or cam not in tp.projections:
        continue
    c = np.array(list(cam.center))
    for proj in tp.projections[cam]:
        d = c - P[proj.track_id]
        expected[proj.track_id] += d / np.linalg.norm(d)
expected = [e / np.linalg.norm(e) for e in expected]
cal = Corvantis.Calibration()
cal.width, cal.height, cal.f, cal.cx, cal.cy = 64, 48, 30.0, 0.0, 0.0
# From above looking down and from below looking up: with culling a point is drawn exactly when its normal
# has a negative dot product with its camera-space position.
for name, R, centre in [('above', np.diag([1.0, -1.0, -1.0]), np.array([5.5, 2.75, 8.0])),
                        ('below', np.eye(3), np.array([5.5, 2.75, -5.0]))]:
    pose = np.eye(4); pose[:3, :3] = R; pose[:3, 3] = centre
    M = Corvantis.Matrix(pose.tolist())
    culled = tp.renderNormalMap(M, cal, cull_points=True)
    kept = tp.renderNormalMap(M, cal)
    worst, visible, agree = 0.0, 0, True
    for p, e in zip(P, expected):
        q = R.T @ (p - centre)
        x, y = int(32 + 30 * q[0] / q[2]), int(24 + 30 * q[1] / q[2])
        front = float(q @ (R.T @ e)) < 0
        visible += front
        agree = agree and (culled[x, y][3] != 0) == front and kept[x, y][3] != 0
        worst = max(worst, float(np.abs(np.array(kept[x, y][:3]) - e).max()))
    print(name, kept, kept.channels, 'normals agree', worst < 1e-5, 'culling agrees', agree,
          'some culled', 0 < visible < len(P))
)");
    ASSERT_EQ(run.status, 0) << run.err;
    // The last value demands that some points face the camera and some do not. Without it, culling
    // that dropped all points or none could agree with the reference by chance.
    EXPECT_NE(run.out.find("above <Image '64x48x4F32'> RGBA normals agree True culling agrees True some culled True\n"
                           "below <Image '64x48x4F32'> RGBA normals agree True culling agrees True some culled True\n"),
              std::string::npos)
        << run.out;
}

// The synthetic cloud is renderable, so each attempt changes one thing against a call that works.
// A raster transform of the wrong type is turned down as an argument, while a proper enumeration
// value gets past that check and is refused as unsupported.
TEST(ScriptingTiePointsRender, BadArgumentsAndMissingDataAreRefused) {
    TempDir dir;
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + kSyntheticCloud + R"(
three = Corvantis.Matrix([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
empty = Corvantis.Calibration()
attempt('calibration', lambda: tp.renderImage(M, M))
attempt('transform', lambda: tp.renderDepth(three, cal))
attempt('free cloud', lambda: Corvantis.TiePoints().renderImage(M, cal))
attempt('no size', lambda: tp.renderMask(M, empty))
attempt('raster transform type', lambda: tp.renderImage(M, cal, raster_transform=1))
attempt('raster transform', lambda: tp.renderImage(M, cal, raster_transform=Corvantis.RasterTransformValue))
attempt('mask with alpha', lambda: tp.renderMask(M, cal, add_alpha=False))
attempt('preview transform', lambda: tp.renderPreview(transform=None))
attempt('preview size', lambda: tp.renderPreview(0, 10))
)");
    ASSERT_EQ(run.status, 0) << run.err;
    // Arguments passed by keyword are reported by their place in the signature: transform follows
    // width and height in renderPreview and is therefore argument 3. The mask attempt is the one
    // that succeeds, so add_alpha=False is accepted there.
    EXPECT_EQ(run.out,
              "calibration TypeError expected  Corvantis.Calibration object\n"
              "transform TypeError expected 4x4 matrix\n"
              "free cloud Exception Null tie point points\n"
              "no size Exception Empty image\n"
              "raster transform type TypeError argument 6 must be Corvantis.RasterTransformType, not int\n"
              "raster transform RuntimeError Unsupported raster transform: 1\n"
              "mask with alpha ok\n"
              "preview transform TypeError argument 3 must be Corvantis.Matrix, not None\n"
              "preview size Exception Invalid preview size\n");
}

// With a point size of 2 a point covers at most 2 x 2 pixels, so the 30 drawable points fill no
// more than 120 of the 800. It is a bound and not an exact count because splats may overlap or
// leave the picture. Progress must be reported at least once, and each report must be a float.
TEST(ScriptingTiePointsRender, PreviewIsAnEightBitPictureOfTheAskedSize) {
    TempDir dir;
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + kSyntheticCloud + R"(
reports = []
small = tp.renderPreview(width=40, height=20, transform=M, point_size=2, progress=reports.append)
print(small, small.channels, 'progress', len(reports) > 0 and all(isinstance(r, float) for r in reports))
print('points drawn', 0 < sum(1 for y in range(20) for x in range(40) if small[x, y][3]) <= 4 * 30)
default = tp.renderPreview()
print(default.width, default.height, default.data_type)
)");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "<Image '40x20x4U8'> RGBA progress True\n"
              "points drawn True\n"
              "2048 2048 U8\n");
}

// The sizes are chosen so that x runs from 0 to 3 and y from 0 to 2, which makes (4, 0) the first
// index past the right edge. attempt receives a lambda that reads the loop variable, so it has to
// call it at once, before the loop moves to the next key.
TEST(ScriptingImage, HeaderPixelsAndCopies) {
    TempDir dir;
    const ScriptResult run = runScript(dir, std::string(kTryHelper) + R"(
e = Corvantis.Image()
print(repr(e), e.width, e.height, e.cn, repr(e.channels), repr(e.data_type), len(e), repr(e.copy()))
print(repr(Corvantis.Image(width=4, height=3, channels='RGB')))
for channels in ['rgbx', 'RR']:
    image = Corvantis.Image(4, 3, channels)
    print(channels, image.cn, repr(image.channels), repr(image))
f = Corvantis.Image(4, 3, 'RGB', 'F32')
print(repr(f), f.data_type, len(f))
for key in [(4, 0), (-1, 0), (1.5, 0), [0, 0], (1,)]:
    attempt('key %r' % (key,), lambda: f[key])
attempt('no channels', lambda: Corvantis.Image(4, 3, ''))
attempt('bad type', lambda: Corvantis.Image(4, 3, 'RGB', 'u8'))
attempt('zero width', lambda: Corvantis.Image(0, 3, 'RGB'))
attempt('negative', lambda: Corvantis.Image(-1, 3, 'RGB'))
print('empty bytes', e.tostring(), len(Corvantis.Image(2, 2, 'RGBA', 'U16').tostring()))
attempt('unknown format', lambda: f.save('picture.unknown'))
attempt('compression', lambda: f.save('picture.tif', None))
)");
    ASSERT_EQ(run.status, 0) << run.err;
    // Keywords alone give an empty image, so the other cases pass their arguments by position. An
    // unknown channel letter becomes a blank, and of two equal letters only the last is kept. len
    // counts samples and not bytes: 4 x 3 x 3 = 12 for the F32 image. tostring gives bytes: 2 x 2
    // pixels with 4 channels of 2 bytes make 32, while an empty image returns None.
    EXPECT_EQ(run.out,
              "<Image '0x0x0'> 0 0 0 '' '' 0 <Image '0x0x0'>\n"
              "<Image '0x0x0'>\n"
              "rgbx 4 'RGB ' <Image '4x3x4U8'>\n"
              "RR 2 ' R' <Image '4x3x2U8'>\n"
              "<Image '4x3x3F32'> F32 12\n"
              "key (4, 0) IndexError out of range index\n"
              "key (-1, 0) IndexError out of range index\n"
              "key (1.5, 0) IndexError out of range index\n"
              "key [0, 0] TypeError tuple must contain 2 indices\n"
              "key (1,) TypeError tuple must contain 2 indices\n"
              "no channels ValueError invalid channel layout\n"
              "bad type ValueError invalid data type\n"
              "zero width Exception Empty image\n"
              "negative MemoryError std::bad_alloc\n"
              "empty bytes None 32\n"
              "unknown format RuntimeError Unknown image format\n"
              "compression TypeError compression settings are not supported\n");
}
