/*
 * Checks image warping against independent references: OpenCV results for distorted frame and
 * fisheye cameras, and hand-computed pixel values elsewhere. In the OpenCV tests a smooth
 * synthetic photo is warped by the library, while the same camera numbers and pixels are flattened
 * into one list of doubles and sent to a Python script. The script returns grey values followed by
 * a validity mask, and expectMatchesRemap compares both with the library's image. The position of
 * each number in that list is a contract between the C++ side and the slices in the script, so the
 * two must change together.
 */
#include "camera/camera_warps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "camera/image_remap.h"
#include "camera/rpc_model.h"
#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

// A smooth 8-bit test photo, so that interpolation differences stay below one grey level.
typed_image<uint8_t> smoothPhoto(uint64_t w, uint64_t h, uint64_t c = 1) {
    // The sine and cosine product stays within -1 to 1, so grey values lie between 40 and 200.
    // They fit 8 bits without wrapping, and a sampled pixel can't be mistaken for the 0 written
    // where the warp has no source.
    typed_image<uint8_t> img(w, h, c);
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x)
            for (uint64_t k = 0; k < c; ++k)
                img.at(x, y, k) = uint8_t(120 + 80 * std::sin(double(x) / 9.0 + double(k)) * std::cos(double(y) / 7.0));
    return img;
}

// cx and cy are offsets from the image centre, not from the corner: for W = 64 and cx = 1.5 the
// principal point is at 33.5, which is how the scripts build their K matrices.
Calibration frameCalibration(uint64_t w, uint64_t h, double f, double cx, double cy) {
    Calibration c(int(SensorType::Frame), w, h);
    c.f = f;
    c.cx = cx;
    c.cy = cy;
    return c;
}

// The pose maps camera coordinates to world coordinates, with the camera centre in the last
// column. The scripts rely on this direction: they take a ray to the world with R and back into a
// camera with the transpose of R.
matrix4x4<double> poseOf(const matrix3x3<double>& R, const vector3<double>& centre) {
    matrix4x4<double> P = matrix4x4<double>::identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) P(r, c) = R(r, c);
    }
    P(0, 3) = centre.x;
    P(1, 3) = centre.y;
    P(2, 3) = centre.z;
    return P;
}

// Angles are in radians. For a column vector the product turns about y first and then about x;
// swapping the factors would give another rotation.
matrix3x3<double> rotationXY(double ax, double ay) {
    matrix3x3<double> X = matrix3x3<double>::identity(), Y = matrix3x3<double>::identity();
    X(1, 1) = X(2, 2) = std::cos(ax);
    X(1, 2) = -std::sin(ax);
    X(2, 1) = std::sin(ax);
    Y(0, 0) = Y(2, 2) = std::cos(ay);
    Y(0, 2) = std::sin(ay);
    Y(2, 0) = -std::sin(ay);
    return X * Y;
}

// Row by row with interleaved channels. The Python image() reshapes to H x W, so only
// single-channel photos can be passed through it.
std::vector<double> flatten(const typed_image<uint8_t>& img) {
    std::vector<double> v;
    for (uint64_t y = 0; y < img.height; ++y)
        for (uint64_t x = 0; x < img.width * img.channels; ++x) v.push_back(img.row(y)[x]);
    return v;
}

// Python prelude: `img` (H x W, uint8) from the data after `skip` leading numbers, `remap(mx, my, lastCell)`
// runs cv2.remap and appends the result and the validity mask (where the map falls in the cells that are
// sampled; 0 is expected elsewhere).
const char* kRemapPrelude = R"(
import numpy as np, cv2
def image(skip, W, H):
    return np.array(data[skip:skip + W * H], dtype=np.float64).reshape(H, W).astype(np.uint8)
def remap(img, mx, my, lastW, lastH):
    r = cv2.remap(img, mx.astype(np.float32), my.astype(np.float32), cv2.INTER_LINEAR,
                  borderMode=cv2.BORDER_REPLICATE)
    ok = (mx >= 0) & (mx < lastW) & (my >= 0) & (my < lastH)
    out.extend(r.astype(np.float64).ravel().tolist())
    out.extend(ok.astype(np.float64).ravel().tolist())
)";

// Each pixel within one grey level of OpenCV where the map is valid, zero elsewhere.
void expectMatchesRemap(const typed_image<uint8_t>& ours, const std::vector<double>& ref) {
    // The reference holds n grey values and then n mask flags, both in row order, so pixel i has
    // its flag at n + i. Indexing a row by x alone presumes a single-channel image.
    const uint64_t n = ours.width * ours.height;
    ASSERT_EQ(ref.size(), 2 * n);
    uint64_t valid = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = ours.row(i / ours.width)[i % ours.width];
        if (ref[n + i] != 0.0) {
            ++valid;
            EXPECT_LE(std::abs(v - ref[i]), 1.0) << "pixel " << i % ours.width << "," << i / ours.width;
        } else {
            EXPECT_EQ(v, 0.0) << "pixel " << i % ours.width << "," << i / ours.width;
        }
    }
    // Guards against an empty comparison: if the map missed the photo, every pixel would be an
    // expected zero and the loop would pass. For 64 x 48 pixels at least 1537 must be valid.
    EXPECT_GT(valid, n / 2);
}

TEST(CameraWarps, UndistortionAndHomographyAgreeWithOpenCv) {
    const uint64_t W = 64, H = 48;
    Calibration cal = frameCalibration(W, H, 70.0, 1.5, -2.0);
    cal.k1 = -0.12;
    cal.k2 = 0.03;
    cal.k3 = 0.01;
    const typed_image<uint8_t> photo = smoothPhoto(W, H);
    // Hm maps undistorted source positions to output positions. The warp has to go the other way
    // for each output pixel, which is why the script inverts it to G. The small values in the
    // bottom row make the divisor d vary over the image, so the perspective division is exercised
    // too.
    matrix3x3<double> Hm = matrix3x3<double>::identity();
    Hm(0, 0) = 0.9;
    Hm(0, 1) = 0.1;
    Hm(0, 2) = 4.0;
    Hm(1, 0) = -0.05;
    Hm(1, 1) = 1.1;
    Hm(1, 2) = -3.0;
    Hm(2, 0) = 0.001;
    Hm(2, 1) = -0.0005;

    // Eight camera numbers, nine matrix entries in row order, then the pixels, which therefore
    // start at index 17 in the script.
    std::vector<double> data = {double(W), double(H), cal.f, cal.cx, cal.cy, cal.k1, cal.k2, cal.k3};
    for (int i = 0; i < 9; ++i) data.push_back(Hm[i]);
    const std::vector<double> pixels = flatten(photo);
    data.insert(data.end(), pixels.begin(), pixels.end());
    // Pixel centres lie at half integers here but at integers in cv2.remap, hence + 0.5 on the
    // grid and - 0.5 on the map. OpenCV orders its coefficients k1, k2, p1, p2, k3, so two zeros
    // precede k3. The valid range runs to W and H, so positions beyond the last pixel centre still
    // count and take the replicated border value.
    const std::string script = std::string(kRemapPrelude) + R"(
W, H, f, cx, cy, k1, k2, k3 = data[:8]
W, H = int(W), int(H)
Hm = np.array(data[8:17]).reshape(3, 3)
img = image(17, W, H)
K = np.array([[f, 0, W / 2 + cx], [0, f, H / 2 + cy], [0, 0, 1]])
dist = np.array([k1, k2, 0, 0, k3])
def distortedMap(idealX, idealY):
    n = np.stack([(idealX - W / 2 - cx) / f, (idealY - H / 2 - cy) / f, np.ones_like(idealX)], -1).reshape(-1, 1, 3)
    p, _ = cv2.projectPoints(n, np.zeros(3), np.zeros(3), K, dist)
    p = p.reshape(H, W, 2)
    return p[..., 0] - 0.5, p[..., 1] - 0.5
X, Y = np.meshgrid(np.arange(W) + 0.5, np.arange(H) + 0.5)
mx, my = distortedMap(X, Y)
remap(img, mx, my, W, H)
G = np.linalg.inv(Hm)
d = G[2, 0] * X + G[2, 1] * Y + G[2, 2]
mx, my = distortedMap((G[0, 0] * X + G[0, 1] * Y + G[0, 2]) / d, (G[1, 0] * X + G[1, 1] * Y + G[1, 2]) / d)
remap(img, mx, my, W, H)
)";
    const std::vector<double> ref = testing_support::runPython(script, data);
    // Two warps, each with an image and a mask: 4 x 64 x 48 = 12288 numbers. The size is asserted
    // before the iterators below split the list in half.
    ASSERT_EQ(ref.size(), 4 * W * H);
    const uint64_t n = 2 * W * H;
    expectMatchesRemap(undistortImage(photo, cal), std::vector<double>(ref.begin(), ref.begin() + n));
    expectMatchesRemap(warpHomography(photo, Hm, cal, W, H), std::vector<double>(ref.begin() + n, ref.end()));
}

TEST(CameraWarps, FisheyeToFrameAgreesWithOpenCv) {
    const uint64_t Ws = 80, Hs = 60, Wt = 56, Ht = 40;
    Calibration fish(int(SensorType::Fisheye), Ws, Hs);
    fish.f = 40.0;
    fish.cx = -1.0;
    fish.cy = 0.5;
    fish.k1 = 0.05;
    fish.k2 = -0.01;
    fish.k3 = 0.002;
    fish.k4 = -0.0005;
    const Calibration target = frameCalibration(Wt, Ht, 45.0, 0.5, -1.0);
    const matrix3x3<double> Rs = rotationXY(0.1, -0.15), Rt = rotationXY(-0.05, 0.2);
    // Source and target get the same centre, so no parallax arises and a ray's direction alone
    // decides where it lands. That is why an empty depth map is enough for this warp.
    const CameraTransform source(poseOf(Rs, {1, 2, 3}), fish);
    const typed_image<uint8_t> photo = smoothPhoto(Ws, Hs);

    // Shared centres: directions only.
    const typed_image<uint8_t> warped = warpImage(photo, source, poseOf(Rt, {1, 2, 3}), target, typed_image<float>(), true);
    ASSERT_EQ(warped.width, Wt);
    ASSERT_EQ(warped.height, Ht);

    // Four sizes and ten camera numbers put Rs at index 14, Rt at 23 and the pixels at 32.
    std::vector<double> data = {double(Ws), double(Hs), double(Wt), double(Ht), fish.f, fish.cx, fish.cy,
                                fish.k1, fish.k2, fish.k3, fish.k4, target.f, target.cx, target.cy};
    for (int i = 0; i < 9; ++i) data.push_back(Rs[i]);
    for (int i = 0; i < 9; ++i) data.push_back(Rt[i]);
    const std::vector<double> pixels = flatten(photo);
    data.insert(data.end(), pixels.begin(), pixels.end());
    // A target pixel becomes a ray, Rt turns it into the world and the transpose of Rs into the
    // fisheye camera. Unlike the undistortion test, the mask ends at Ws - 1 and Hs - 1: this warp
    // samples only where a full cell of four pixel centres surrounds the position.
    const std::string script = std::string(kRemapPrelude) + R"(
Ws, Hs, Wt, Ht = [int(v) for v in data[:4]]
f, cx, cy, k1, k2, k3, k4, ft, cxt, cyt = data[4:14]
Rs = np.array(data[14:23]).reshape(3, 3)
Rt = np.array(data[23:32]).reshape(3, 3)
img = image(32, Ws, Hs)
X, Y = np.meshgrid(np.arange(Wt) + 0.5, np.arange(Ht) + 0.5)
rays = np.stack([(X - Wt / 2 - cxt) / ft, (Y - Ht / 2 - cyt) / ft, np.ones_like(X)], -1).reshape(-1, 3)
cam = (Rs.T @ (Rt @ rays.T)).T.reshape(-1, 1, 3)
K = np.array([[f, 0, Ws / 2 + cx], [0, f, Hs / 2 + cy], [0, 0, 1]])
p, _ = cv2.fisheye.projectPoints(cam, np.zeros(3), np.zeros(3), K, np.array([k1, k2, k3, k4]))
p = p.reshape(Ht, Wt, 2)
remap(img, p[..., 0] - 0.5, p[..., 1] - 0.5, Ws - 1, Hs - 1)
)";
    expectMatchesRemap(warped, testing_support::runPython(script, data));
}

TEST(CameraWarps, IdentityWarpsKeepEveryPixel) {
    typed_image<float> photo(7, 5, 2);
    // A row holds 7 pixels of 2 channels, thus 14 values. The quarter is exact in float, so the
    // identity warps can be compared for equality, and it would be lost if a warp went through
    // integers.
    for (uint64_t y = 0; y < 5; ++y)
        for (uint64_t x = 0; x < 14; ++x) photo.row(y)[x] = float(y * 100 + x) + 0.25f;
    // Gives the photo channel roles, so that the later check can tell whether the homography warp
    // carries them to its result.
    photo.setLayout(ChannelLayout::fromFormat(1));
    const Calibration plain = frameCalibration(7, 5, 10.0, 0.0, 0.0);
    const typed_image<float> und = undistortImage(photo, plain);
    const typed_image<float> hom = warpHomography(photo, matrix3x3<double>::identity(), plain, 7, 5);
    typed_image<float> into(7, 5, 2);
    warpHomographyInto(photo, into, matrix4x4<double>::identity(), matrix4x4<double>::identity(), plain);
    // The cast is needed because a braced list in a range-for must have one element type, and the
    // address of the non-const image would otherwise be a different pointer type.
    for (const typed_image<float>* out : {&und, &hom, static_cast<const typed_image<float>*>(&into)}) {
        ASSERT_EQ(out->width, 7u);
        for (uint64_t y = 0; y < 5; ++y)
            for (uint64_t x = 0; x < 14; ++x) EXPECT_EQ(out->row(y)[x], photo.row(y)[x]) << x << "," << y;
    }
    for (int r = 0; r < kChannelRoleCount; ++r) EXPECT_EQ(hom.roles[r], photo.roles[r]);

    // Positions before the first pixel centre give zero, between centres a blend; a singular homography
    // gives a zero image.
    matrix3x3<double> shift = matrix3x3<double>::identity();
    // Output pixel x reads source position x - 0.3. Pixel 0 would read -0.3 and becomes zero;
    // pixel 1 reads 0.7, a blend of 0.3 of pixel 0 and 0.7 of pixel 1. In row 2, channel 0, that
    // is 0.3 x 200.25 + 0.7 x 202.25 = 201.65. Index 2 is pixel 1 because the two channels are
    // interleaved.
    shift(0, 2) = 0.3;
    const typed_image<float> shifted = warpHomography(photo, shift, plain, 7, 5);
    EXPECT_EQ(shifted.row(2)[0], 0.0f);
    EXPECT_NEAR(shifted.row(2)[2], photo.row(2)[0] * 0.3f + photo.row(2)[2] * 0.7f, 1e-4);
    const typed_image<float> singular = warpHomography(photo, matrix3x3<double>(), plain, 3, 3);
    for (uint64_t x = 0; x < 6; ++x) EXPECT_EQ(singular.row(1)[x], 0.0f);
}

TEST(CameraWarps, EmptyInputsAndDepthChecks) {
    const Calibration cal = frameCalibration(8, 6, 10.0, 0.0, 0.0);
    const CameraTransform source(matrix4x4<double>::identity(), cal);
    // 3 x 3 is neither the full 8 x 6 nor its half 4 x 3, so it is refused whenever the depth map
    // is really used.
    const typed_image<float> badDepth(3, 3, 1);
    EXPECT_TRUE(warpImage(typed_image<uint8_t>(), source, matrix4x4<double>::identity(), cal, badDepth, true).empty());
    EXPECT_TRUE(warpHomography(typed_image<int16_t>(), matrix3x3<double>::identity(), cal, 5, 5).empty());
    typed_image<uint8_t> dst(4, 4, 1);
    // The variant writing into a given image reports an empty source by an exception, where the
    // returning variants give back an empty image.
    EXPECT_THROW(warpHomographyInto(typed_image<uint8_t>(), dst, matrix4x4<double>::identity(),
                                    matrix4x4<double>::identity(), cal),
                 empty_image);

    const typed_image<uint8_t> photo = smoothPhoto(8, 6);
    // Same centre, no rolling shutter: the depth map is ignored whatever its size.
    EXPECT_NO_THROW(warpImage(photo, source, matrix4x4<double>::identity(), cal, badDepth, true));
    matrix4x4<double> moved = matrix4x4<double>::identity();
    // Even this tiny shift counts as a different centre and makes the depth map required. Raising
    // the tolerance above 2e-10 would break this test.
    moved(0, 3) = 2e-10;
    try {
        warpImage(photo, source, moved, cal, badDepth, true);
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Wrong depth map size: calib=8x6, image=8x6, depth_map=3x3 (line 343");
    }
    // Half resolution is accepted for warpImage: 8 / 2 by 6 / 2.
    EXPECT_NO_THROW(warpImage(photo, source, moved, cal, typed_image<float>(4, 3, 1), true));

    // Nearest warp: depth counts only for a target with a rolling shutter, at full resolution.
    RollingShutter shutter;
    shutter.translation = vector3<double>(0.01, 0, 0);
    const CameraTransform rolling(matrix4x4<double>::identity(), cal, shutter);
    // The argument order differs from warpImage: here the source is given as pose and calibration
    // and the target as a CameraTransform. The target in this call has no shutter, so the wrong
    // depth size passes; with the rolling target, a map one row short is enough to throw.
    EXPECT_NO_THROW(warpImageNearest(photo, matrix4x4<double>::identity(), cal, source, badDepth, true));
    EXPECT_THROW(warpImageNearest(photo, matrix4x4<double>::identity(), cal, rolling, typed_image<float>(8, 5, 1), true),
                 std::runtime_error);
}

TEST(CameraWarps, NearestWarp) {
    const Calibration cal = frameCalibration(8, 6, 10.0, 0.0, 0.0);
    const typed_image<uint8_t> photo = smoothPhoto(8, 6, 3);
    const CameraTransform same(matrix4x4<double>::identity(), cal);
    const typed_image<uint8_t> copy = warpImageNearest(photo, matrix4x4<double>::identity(), cal, same,
                                                       typed_image<float>(), false);
    ASSERT_EQ(copy.width, 8u);
    // 24 values per row are 8 pixels of 3 channels. Nearest sampling copies values, so no
    // tolerance is needed.
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 24; ++x) EXPECT_EQ(copy.row(y)[x], photo.row(y)[x]);

    // RPC grids map by their image normalisations; a target without an RPC model is refused.
    Calibration rpcSource(int(SensorType::RPC), 8, 6), rpcTarget(int(SensorType::RPC), 4, 3);
    // Positions go through normalised coordinates: (p - offset) / scale in the target, then times
    // scale plus offset in the source. For x, (1.5 - 2) / 2 = -0.25 and -0.25 x 4 + 4 = 3; for y,
    // (0.5 - 1.5) / 1.5 = -2/3 and -2/3 x 3 + 3 = 1. The 1 x 1 depth map passed below plays no
    // part.
    rpcSource.rpcForWrite().setImageOffset({4, 3});
    rpcSource.rpcForWrite().setImageScale({4, 3});
    rpcTarget.rpcForWrite().setImageOffset({2, 1.5});
    rpcTarget.rpcForWrite().setImageScale({2, 1.5});
    const typed_image<uint8_t> reduced = warpImageNearest(photo, matrix4x4<double>::identity(), rpcSource,
                                                          CameraTransform(matrix4x4<double>::identity(), rpcTarget),
                                                          typed_image<float>(1, 1, 1), true);
    ASSERT_EQ(reduced.width, 4u);
    // Target pixel centre (1.5, 0.5) lands at (3, 1) in the source.
    for (uint64_t k = 0; k < 3; ++k) EXPECT_EQ(reduced.at(1, 0, k), photo.at(3, 1, k));
    EXPECT_THROW(warpImageNearest(photo, matrix4x4<double>::identity(), rpcSource, same, typed_image<float>(), false),
                 std::runtime_error);
}

TEST(CameraWarps, InstalledAsUntypedWarps) {
    // Comes before the any_image calls, which are to reach the typed warps through what is
    // installed here.
    installCameraWarps();
    const Calibration cal = frameCalibration(6, 4, 10.0, 0.0, 0.0);
    typed_image<uint16_t> photo(6, 4, 1);
    // Values such as 3005 and 1002 exceed 255, so a path that treated the data as 8-bit would be
    // noticed, besides the check that the pixel type is kept.
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 6; ++x) photo.at(x, y, 0) = uint16_t(1000 * y + x);
    const any_image out = remapImage(photo, matrix3x3<double>::identity(), cal, 6, 4);
    ASSERT_EQ(out.type, DT_UINT16);
    EXPECT_EQ(typed_image<uint16_t>(out).at(5, 3, 0), 3005);
    const any_image warped = warpImage(any_image(photo), CameraTransform(matrix4x4<double>::identity(), cal),
                                       matrix4x4<double>::identity(), cal, typed_image<float>(), false);
    ASSERT_EQ(warped.type, DT_UINT16);
    EXPECT_EQ(typed_image<uint16_t>(warped).at(2, 1, 0), 1002);
}

}  // namespace

namespace {

TEST(CameraWarps, DepthWarpBetweenOffsetCamerasAgreesWithOpenCv) {
    const uint64_t W = 60, H = 44;
    Calibration cal = frameCalibration(W, H, 50.0, 1.0, -0.5);
    cal.k1 = -0.08;
    const Calibration target = frameCalibration(W, H, 55.0, 0.0, 0.0);
    const matrix3x3<double> Rs = rotationXY(0.02, -0.04);
    const vector3<double> Cs(0.3, -0.1, 0.05);
    const CameraTransform source(poseOf(Rs, Cs), cal);
    const typed_image<uint8_t> photo = smoothPhoto(W, H);
    // Half resolution rounded up, 30 x 22. Each depth value serves a block of 2 x 2 target pixels,
    // which the script reproduces by halving the pixel indices.
    typed_image<float> depth((W + 1) / 2, (H + 1) / 2, 1);
    for (uint64_t y = 0; y < depth.height; ++y)
        for (uint64_t x = 0; x < depth.width; ++x) depth.at(x, y, 0) = 5.0f + 0.05f * float(x) + 0.02f * float(y);
    const typed_image<uint8_t> warped =
        warpImage(photo, source, matrix4x4<double>::identity(), target, depth, true);

    std::vector<double> data = {double(W), double(H), cal.f, cal.cx, cal.cy, cal.k1, target.f, Cs.x, Cs.y, Cs.z};
    for (int i = 0; i < 9; ++i) data.push_back(Rs[i]);
    for (uint64_t y = 0; y < depth.height; ++y)
        for (uint64_t x = 0; x < depth.width; ++x) data.push_back(depth.at(x, y, 0));
    const std::vector<double> pixels = flatten(photo);
    data.insert(data.end(), pixels.begin(), pixels.end());
    // Depth is the distance along the ray, not along the axis, so the script normalises rays
    // before scaling them. A pixel must pass two tests: its bare direction has to fall inside the
    // source, and so does the point found through depth. Where the direction fails, mx is set to
    // -10, which the mask rejects, so zero is expected there even if the point itself would be
    // visible.
    const std::string script = std::string(kRemapPrelude) + R"(
W, H = int(data[0]), int(data[1])
f, cx, cy, k1, ft = data[2:7]
C = np.array(data[7:10]); Rs = np.array(data[10:19]).reshape(3, 3)
dw, dh = (W + 1) // 2, (H + 1) // 2
D = np.array(data[19:19 + dw * dh]).reshape(dh, dw)
img = image(19 + dw * dh, W, H)
K = np.array([[f, 0, W / 2 + cx], [0, f, H / 2 + cy], [0, 0, 1]])
dist = np.array([k1, 0, 0, 0, 0])
X, Y = np.meshgrid(np.arange(W) + 0.5, np.arange(H) + 0.5)
rays = np.stack([(X - W / 2) / ft, (Y - H / 2) / ft, np.ones_like(X)], -1)
def project(points):
    p, _ = cv2.projectPoints(points.reshape(-1, 1, 3), np.zeros(3), np.zeros(3), K, dist)
    p = p.reshape(H, W, 2)
    return p[..., 0] - 0.5, p[..., 1] - 0.5
dx, dy = project((Rs.T @ rays.reshape(-1, 3).T).T)
direction_ok = (dx >= 0) & (dx < W - 1) & (dy >= 0) & (dy < H - 1)
depths = D[np.arange(H)[:, None] // 2, np.arange(W)[None, :] // 2]
world = rays / np.linalg.norm(rays, axis=-1, keepdims=True) * depths[..., None]
mx, my = project((Rs.T @ (world.reshape(-1, 3) - C).T).T)
mx = np.where(direction_ok, mx, -10)
remap(img, mx, my, W - 1, H - 1)
)";
    expectMatchesRemap(warped, testing_support::runPython(script, data));
}

}  // namespace

namespace {

TEST(CameraWarps, NearestWarpFollowsTheTargetsRollingShutterThroughDepth) {
    const Calibration cal = frameCalibration(8, 6, 100.0, 0.0, 0.0);
    typed_image<uint8_t> photo(8, 6, 1);
    // Each value encodes its position as 10 y + x, at most 57, so a sampled value tells which
    // source pixel it came from.
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 8; ++x) photo.at(x, y, 0) = uint8_t(10 * y + x);
    RollingShutter shutter;
    shutter.translation = vector3<double>(0.5, 0, 0);
    const CameraTransform rolling(matrix4x4<double>::identity(), cal, shutter);
    // Full resolution, as the nearest warp requires for a target with a rolling shutter. Only two
    // pixels of row 0 get a depth other than 0.
    typed_image<float> depth(8, 6, 1);
    for (uint64_t y = 0; y < 6; ++y)
        for (uint64_t x = 0; x < 8; ++x) depth.at(x, y, 0) = 0.0f;
    depth.at(4, 0, 0) = 10.0f;
    depth.at(5, 0, 0) = NAN;
    const typed_image<uint8_t> out =
        warpImageNearest(photo, matrix4x4<double>::identity(), cal, rolling, depth, true);
    // Depth 0 keeps the direction sample; depth 10 moves the row's camera by -0.83 x 0.5 along x, which the
    // source sees 3.7 pixels to the left; NaN gives 0.
    EXPECT_EQ(out.at(3, 0, 0), photo.at(3, 0, 0));
    // The shifted point is seen 3.7 pixels left of the image centre at x = 4, thus near 0.33,
    // which lies in source pixel 0.
    EXPECT_EQ(out.at(4, 0, 0), photo.at(0, 0, 0));
    EXPECT_EQ(out.at(5, 0, 0), 0);
    EXPECT_EQ(out.at(4, 3, 0), photo.at(4, 3, 0));
}

}  // namespace
