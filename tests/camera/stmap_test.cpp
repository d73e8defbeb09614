/*
 * Checks the lens maps against outside references. A small distorted calibration is turned into a
 * pair of maps, either saved to disk through Calibration::save or built in memory with
 * STMap::build. The undistort map fills a frame larger than the photo, and the redistort map has
 * the photo's own width. Python with OpenCV reads a written map back, exrheader inspects the EXR
 * files, and STMap::apply sends pixels through both maps.
 */
#include "camera/calibration.h"
#include "camera/calibration_files.h"
#include "camera/formats/stmap.h"
#include "core/progress_callback.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using testing_support::TempDir;

Calibration lens() {
    Calibration c(1, 160, 120);
    c.f = 150.0;
    c.cx = 3.0;
    c.cy = -2.0;
    c.k1 = -0.12;
    c.k2 = 0.03;
    c.p1 = 0.001;
    c.p2 = -0.0015;
    return c;
}

TEST(STMap, MapsAgreeWithOpenCVUndistortion) {
    TempDir dir;
    const Calibration c = lens();
    const std::string path = dir.file("lens.tif");
    ASSERT_TRUE(Calibration::save(path, CalibrationFormatSTMap, c, "x", {0, 0}, {0, 0}, 50, 0, 0, {}, nullptr));
    ASSERT_TRUE(testing_support::pathExists(dir.file("lens_redistort.tif")));

    STMap map;
    // In both maps channel 0 holds s, channel 1 holds t and channel 2 is a marker, where 1 means
    // that the pixel has no source in the photo.
    ASSERT_TRUE(map.build(c, ProgressCallback()));
    const std::uint64_t W = map.undistortMap.width, H = map.undistortMap.height;
    EXPECT_GT(W, 160u);
    EXPECT_EQ(W % 2, 1u);  // symmetric about the centre, plus the spare pixels
    EXPECT_EQ(map.redistortMap.width, 160u);
    bool marked = false;
    // The redistort map has a source for each photo pixel, so its marker must be 0 everywhere,
    // unlike in the enlarged frame.
    for (std::uint64_t i = 0; i < 120; ++i)
        for (std::uint64_t j = 0; j < 160; ++j) EXPECT_EQ(map.redistortMap.at(j, i, 2), 0.0f);
    for (std::uint64_t j = 0; j < W; ++j)
        if (map.undistortMap.at(j, 0, 2) == 1.0f) {
            marked = true;
            EXPECT_EQ(map.undistortMap.at(j, 0, 0), 1.0f);
        }
    EXPECT_TRUE(marked);
    // The top rows of the photo have t near 1.
    EXPECT_GT(map.redistortMap.at(80, 0, 1), 0.5f);

    // OpenCV reads the written map, remaps a test pattern through it and compares with its own undistortion
    // into the same enlarged frame. Its pixel centres are at whole numbers, ours half a pixel further on.
    const matrix3x3<double> K = c.toIntrinsicMatrix();
    // The script takes its values by position. It names the last two tangential terms p1 and p2 in
    // OpenCV's order, which is the reverse of Calibration's, so c.p2 goes in before c.p1.
    const std::vector<double> data = {K[0],         K[2] - 0.5, K[4], K[5] - 0.5, c.k1, c.k2, c.p2, c.p1, c.k3,
                                      c.f,          double(W),  double(H)};
    // cv2.imread returns channels in reverse, so s is index 2 and the marker index 0. t runs
    // upwards: in photo row 0 it is 1 - 0.5 / 120 = 0.9958, which gives y = 0. The inside mask
    // drops unmarked pixels whose source lies close to the photo edge, where interpolation would
    // mix in the border value.
    const std::vector<double> result = testing_support::runPython(R"(
import numpy as np, cv2
fx, cx, fy, cy, k1, k2, p1, p2, k3, f, W, H = data
W, H = int(W), int(H)
m = cv2.imread(')" + path + R"(', cv2.IMREAD_UNCHANGED)
assert m.dtype == np.float32 and m.shape == (H, W, 3)
s, t, marker = m[:, :, 2], m[:, :, 1], m[:, :, 0]
x = (s * 160 - 0.5).astype(np.float32)
y = ((1 - t) * 120 - 0.5).astype(np.float32)
yy, xx = np.mgrid[0:120, 0:160]
image = (128 + 100 * np.sin(xx / 7.0) * np.cos(yy / 9.0)).astype(np.float32)
ours = cv2.remap(image, x, y, cv2.INTER_LINEAR)
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
Kn = np.array([[f, 0, W / 2 - 0.5], [0, f, H / 2 - 0.5], [0, 0, 1]])
mx, my = cv2.initUndistortRectifyMap(K, np.array([k1, k2, p1, p2, k3]), None, Kn, (W, H), cv2.CV_32FC1)
theirs = cv2.remap(image, mx, my, cv2.INTER_LINEAR)
inside = (marker == 0) & (mx > 2) & (my > 2) & (mx < 157) & (my < 117)
out.append(float(np.abs(ours - theirs)[inside].max()))
out.append(float(inside.sum()))
out.append(float(np.abs(x - mx)[inside].max()))
)",
                                                                   data);
    // The three results are the largest grey difference, the number of compared pixels and the
    // largest x difference in pixels. The count must exceed 9600, or a nearly empty mask would let
    // the other two pass.
    ASSERT_EQ(result.size(), 3u);
    EXPECT_LT(result[0], 1.0);
    EXPECT_GT(result[1], 0.5 * 160 * 120);
    EXPECT_LT(result[2], 0.01);
}

TEST(STMap, ExrPairAndRefusedLenses) {
    ASSERT_TRUE(testing_support::haveTool("exrheader"));
    TempDir dir;
    // The upper-case extension must still select EXR, and the second file keeps its spelling.
    const std::string path = dir.file("lens.EXR");
    ASSERT_TRUE(Calibration::save(path, CalibrationFormatSTMap, lens(), "x", {0, 0}, {0, 0}, 50, 0, 0, {}, nullptr));
    for (const char* name : {"lens.EXR", "lens_redistort.EXR"}) {
        const testing_support::CommandResult r = testing_support::runCommand("exrheader '" + dir.file(name) + "'");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("32-bit floating-point"), std::string::npos) << r.output;
    }

    // A lens whose ideal image would be many times the photo is refused before anything is allocated, and a
    // calibration without size has nothing to map.
    Calibration folded = lens();
    // With this k1 the distorted radius climbs only to about 0.41 focal lengths and then falls
    // back, while the photo corner lies at sqrt(80² + 60²) / 150 = 0.67.
    folded.k1 = -0.9;
    STMap map;
    EXPECT_FALSE(map.build(folded, ProgressCallback()));
    EXPECT_TRUE(map.undistortMap.empty());
    EXPECT_FALSE(map.build(Calibration(1, 0, 0), ProgressCallback()));
    EXPECT_FALSE(Calibration::save(dir.file("none.tif"), CalibrationFormatSTMap, folded, "x", {0, 0}, {0, 0}, 50, 0, 0,
                                   {}, nullptr));
    EXPECT_FALSE(testing_support::pathExists(dir.file("none.tif")));
    EXPECT_FALSE(testing_support::pathExists(dir.file("none_redistort.tif")));
}

TEST(STMap, ApplyResamplesThroughTheMap) {
    STMap map;
    ASSERT_TRUE(map.build(lens(), ProgressCallback()));
    typed_image<std::uint8_t> photo(160, 120, 3);
    photo.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    // The largest value is 159 + 2 = 161, so nothing wraps in 8 bits. The ramp grows by 1 per
    // column, so a tolerance of 1 below means about one pixel sideways.
    for (std::uint64_t y = 0; y < 120; ++y)
        for (std::uint64_t x = 0; x < 160; ++x)
            for (int ch = 0; ch < 3; ++ch) photo.at(x, y, ch) = static_cast<std::uint8_t>(x + ch);
    const typed_image<std::uint8_t> ideal(map.apply(photo, true));
    ASSERT_EQ(ideal.width, map.undistortMap.width);
    // Without a source: pure red.
    EXPECT_EQ(ideal.at(0, 0, 0), 255);
    EXPECT_EQ(ideal.at(0, 0, 1), 0);
    // Through both maps a photo pixel comes back near its place.
    const typed_image<std::uint8_t> back(map.apply(ideal, false));
    EXPECT_NEAR(back.at(80, 60, 0), photo.at(80, 60, 0), 1);
    EXPECT_NEAR(back.at(30, 90, 1), photo.at(30, 90, 1), 1);
}

}  // namespace
