// Dense flow against OpenCV's Farneback flow on the same float images, and on a known shift.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "algorithm/features/dense_optical_flow.h"
#include "feature_fixtures.h"

using namespace feature_fixtures;

namespace {

// Reads a raw dump written by numpy's tofile: no header, rows in order, the channels of a pixel
// side by side. A 240x200 flow with 2 channels is 384,000 bytes. A short or missing file fails the
// test through the stream state, but as a non-fatal failure, so the image is still returned and
// the caller goes on.
typed_image<float> readFloats(const std::string& path, uint64_t w, uint64_t h, uint64_t c) {
    typed_image<float> image(w, h, c);
    std::ifstream in(path, std::ios::binary);
    in.read(static_cast<char*>(image.data), static_cast<std::streamsize>(w * h * c * sizeof(float)));
    EXPECT_TRUE(in.good()) << path;
    return image;
}

// The frames: a sample image and the same moved by a gentle non-rigid warp (or rolled by (3, 2)), and an
// initial flow of the constant (1, -1).
const char* kFrames = R"(
import sys, numpy as np, cv2, skimage.data as d
folder, kind = sys.argv[2], sys.argv[3]
image = d.astronaut() if kind == 'roll' else d.camera()
image = cv2.cvtColor(image, cv2.COLOR_RGB2GRAY) if image.ndim == 3 else image
a = cv2.resize(image, (240, 200), interpolation=cv2.INTER_AREA).astype(np.float32)
if kind == 'roll':
    b = np.roll(a, (2, 3), axis=(0, 1))
else:
    h, w = a.shape
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    mx = x - 2.5 - 1.5 * np.sin(y / 40.0)
    my = y + 1.5 + 1.0 * np.cos(x / 50.0)
    b = cv2.remap(a, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
init = np.zeros(a.shape + (2,), np.float32); init[..., 0] = 1; init[..., 1] = -1
a.tofile(folder + '/a.f32'); b.tofile(folder + '/b.f32'); init.tofile(folder + '/init.f32')
if kind != 'roll':
    flow = cv2.calcOpticalFlowFarneback(a, b, init.copy(), 0.5, 5, 6, 3, 7, 1.2, cv2.OPTFLOW_USE_INITIAL_FLOW)
    flow.tofile(folder + '/cv.f32')
print('size', a.shape[1], a.shape[0])
)";

// The two lines put in front shift the arguments by one place. The command passes the folder and
// the kind as arguments 1 and 2; after inserting 'x' they sit at 2 and 3, where the script reads
// them.
std::string script(const testing_support::TempDir& dir) {
    const std::string path = dir.file("frames.py");
    testing_support::writeFileBytes(path, std::string("import sys\nsys.argv.insert(1, 'x')\n") + kFrames);
    return path;
}

TEST(DenseFlow, AgreesWithOpenCvFarnebackOnTheSameImages) {
    testing_support::TempDir dir;
    const auto r = testing_support::runCommand(std::string(testing_support::systemPython()) + " '" + script(dir) + "' '" +
                                               dir.path() + "' warp");
    // A fatal check, since without the script's output files the reads below have nothing to
    // compare.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const uint64_t w = 240, h = 200;
    const typed_image<float> a = readFloats(dir.file("a.f32"), w, h, 1), b = readFloats(dir.file("b.f32"), w, h, 1);
    // The flow image is both input and output: it goes in holding the constant start (1, -1) and
    // comes back holding the result.
    any_image flow = readFloats(dir.file("init.f32"), w, h, 2);
    const auto start = std::chrono::steady_clock::now();
    // The numbers must stay the same as in the script's calcOpticalFlowFarneback call, and so must
    // the initial flow flag; with different settings the two flows would not be comparable.
    computeFarnebackFlow(a, b, flow, 0.5, 5, 6, 3, 7, 1.2, feat::FarnebackOpticalFlow::kUseInitialFlow);
    std::printf("flow of %lux%lu in %.1f ms\n", w, h,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const typed_image<float> theirs = readFloats(dir.file("cv.f32"), w, h, 2);
    const typed_image<float> ours(flow);
    double sum = 0, largest = 0;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            // The error of a pixel is the length of the difference between the two flow vectors:
            // differences of 0.003 and 0.004 give 0.005 pixels.
            const double dx = ours.at(x, y, 0) - theirs.at(x, y, 0), dy = ours.at(x, y, 1) - theirs.at(x, y, 1);
            const double d = std::hypot(dx, dy);
            sum += d;
            largest = std::max(largest, d);
        }
    const double mean = sum / double(w * h);
    std::printf("mean |flow - OpenCV| %.5f px, largest %.4f px\n", mean, largest);
    // Only the mean is bounded. Over 48,000 pixels the errors may add up to just under 480; the
    // largest one is printed for information.
    EXPECT_LT(mean, 0.01);
}

}  // namespace

namespace {

// A frame rolled by (3, 2) pixels: the median flow is the shift, from a zero start.
TEST(DenseFlow, FindsAKnownShift) {
    // The script rolls axis 0 by 2 and axis 1 by 3, that is rows and then columns, so the expected
    // flow is 3 in x and 2 in y.
    testing_support::TempDir dir;
    const auto r = testing_support::runCommand(std::string(testing_support::systemPython()) + " '" + script(dir) + "' '" +
                                               dir.path() + "' roll");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const uint64_t w = 240, h = 200;
    const typed_image<float> a = readFloats(dir.file("a.f32"), w, h, 1), b = readFloats(dir.file("b.f32"), w, h, 1);
    // Passed in empty and without the initial flow flag, so the function has to size the result
    // itself. That is why its width and channels are checked before any pixel is read.
    any_image flow;
    computeFarnebackFlow(a, b, flow, 0.5, 5, 6, 3, 7, 1.2, 0);
    ASSERT_EQ(flow.width, w);
    ASSERT_EQ(flow.channels, 2u);
    const typed_image<float> f(flow);
    std::vector<float> dx, dy;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            dx.push_back(f.at(x, y, 0));
            dy.push_back(f.at(x, y, 1));
        }
    // Only the middle element is needed, so a partial sort is enough: for 48,000 values the one at
    // index 24,000 ends up in its sorted place. The median also ignores the strips where the roll
    // wrapped pixels round from the opposite side and no true shift exists.
    std::nth_element(dx.begin(), dx.begin() + dx.size() / 2, dx.end());
    std::nth_element(dy.begin(), dy.begin() + dy.size() / 2, dy.end());
    EXPECT_NEAR(dx[dx.size() / 2], 3.0, 0.05);
    EXPECT_NEAR(dy[dy.size() / 2], 2.0, 0.05);
}

// Identical frames: zero flow away from the border (the last row and column see no partner pixel and move a
// little, as in OpenCV); a frame below 32 pixels is solved at full resolution only.
TEST(DenseFlow, IdenticalFramesGiveZeroFlowInside) {
    typed_image<float> a(40, 20, 1);
    // A repeating pattern of 17 grey levels from 0 to 160, so that there is texture everywhere;
    // pixel (1, 2) gives 33 % 17 = 16, hence 160.
    for (uint64_t y = 0; y < 20; ++y)
        for (uint64_t x = 0; x < 40; ++x) a.at(x, y, 0) = float((x * 7 + y * 13) % 17) * 10.0f;
    any_image flow;
    computeFarnebackFlow(a, a, flow, 0.5, 5, 6, 3, 7, 0.0, 0);
    const typed_image<float> f(flow);
    for (uint64_t y = 0; y < 20; ++y)
        for (uint64_t x = 0; x < 40; ++x) {
            // The inner area is x from 8 to 31 and y from 8 to 11, 96 of the 800 pixels. Adding 8
            // on the left side keeps the unsigned arithmetic from wrapping.
            const bool inside = x >= 8 && y >= 8 && x + 8 < 40 && y + 8 < 20;
            const float limit = inside ? 1e-4f : 0.05f;
            // A fatal check stops at the first bad pixel and names it, instead of reporting
            // hundreds of them.
            ASSERT_LT(std::fabs(f.at(x, y, 0)), limit) << x << " " << y;
            ASSERT_LT(std::fabs(f.at(x, y, 1)), limit) << x << " " << y;
        }
}

}  // namespace
