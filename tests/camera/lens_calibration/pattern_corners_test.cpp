#include "camera/lens_calibration/corner_refinement.h"
#include "camera/lens_calibration/pattern_corners.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace {

// A board of 9 x 7 squares on a white ground seen at an angle, rendered with 4 x 4 samples per pixel, and
// OpenCV's own corner finder on it. Returns the true positions (pixel indices) of the 48 inner corners and of
// the 28 points where the squares meet the board's edge, then OpenCV's largest error.
std::vector<double> renderBoard(const std::string& rawPath) {
    return testing_support::runPython(R"(
import numpy as np, cv2
W, H, f = 800, 600, 700.0
K = np.array([[f, 0, (W - 1) / 2], [0, f, (H - 1) / 2], [0, 0, 1]])
R, _ = cv2.Rodrigues(np.array([0.35, -0.25, 0.1]))
t = np.array([-4.3, -3.2, 14.0])
Hm = K @ np.column_stack([R[:, 0], R[:, 1], t])
Hi = np.linalg.inv(Hm)
ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
acc = np.zeros((H, W))
offsets = [-0.375, -0.125, 0.125, 0.375]
for oy in offsets:
    for ox in offsets:
        p = np.stack([xs + ox, ys + oy, np.ones_like(xs)], axis=-1) @ Hi.T
        X, Y = p[..., 0] / p[..., 2], p[..., 1] / p[..., 2]
        inside = (X >= 0) & (X < 9) & (Y >= 0) & (Y < 7)
        dark = ((np.floor(X) + np.floor(Y)) % 2 == 0) & inside
        acc += np.where(dark, 30.0, 225.0)
image = np.clip(acc / 16 + 0.5, 0, 255).astype(np.uint8)
image.tofile(')" + rawPath + R"(')
truth = []
for j in range(1, 7):
    for i in range(1, 9):
        q = Hm @ np.array([i, j, 1.0])
        truth.append((q[0] / q[2], q[1] / q[2]))
truth = np.array(truth)
edge = [(i, j) for i in range(1, 9) for j in (0, 7)] + [(i, j) for i in (0, 9) for j in range(1, 7)]
edge = np.array([(Hm @ np.array([i, j, 1.0]))[:2] / (Hm @ np.array([i, j, 1.0]))[2] for i, j in edge])
ok, found = cv2.findChessboardCorners(image, (8, 6))
assert ok
found = cv2.cornerSubPix(image, found, (5, 5), (-1, -1), (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 100, 1e-4))
found = found.reshape(-1, 2)
worst = max(np.min(np.linalg.norm(truth - c, axis=1)) for c in found)
out.extend(truth.reshape(-1).tolist())
out.extend(edge.reshape(-1).tolist())
out.append(worst)
)",
                                      {});
}

TEST(PatternCorners, RenderedBoardGivesEveryInnerCornerOnce) {
    testing_support::TempDir dir;
    const std::vector<double> reference = renderBoard(dir.file("board.raw"));
    constexpr int kInner = 48, kAll = 48 + 28;
    ASSERT_EQ(reference.size(), 2u * kAll + 1u);
    const double opencvWorst = reference.back();
    const std::string pixels = testing_support::readFileBytes(dir.file("board.raw"));
    ASSERT_EQ(pixels.size(), 800u * 600u);

    std::vector<vector2<double>> corners, grid;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(detectPatternCorners(reinterpret_cast<const std::uint8_t*>(pixels.data()), 800, 800, 600, 0, corners,
                                     grid));
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(line, std::regex("corners hessian: \\S+ non-maxima: \\S+ correspondences: \\S+ "
                                                  "refine: \\S+\n")))
        << line;
    // The points where the outer squares meet the white ground carry the grid but are not reported: they lie
    // a few pixels off the grid.
    ASSERT_EQ(corners.size(), static_cast<std::size_t>(kInner));
    ASSERT_EQ(grid.size(), corners.size());

    std::vector<int> matched(kAll, -1);
    double worst = 0.0;
    for (std::size_t k = 0; k < corners.size(); ++k) {
        int best = -1;
        double nearest = 1e9;
        for (int t = 0; t < kAll; ++t) {
            const double d = std::hypot(corners[k].x - reference[2 * t], corners[k].y - reference[2 * t + 1]);
            if (d < nearest) {
                nearest = d;
                best = t;
            }
        }
        ASSERT_EQ(matched[best], -1) << "corner " << best << " found twice";
        matched[best] = static_cast<int>(k);
        EXPECT_LT(best, kInner) << "a point of the board's edge reported";
        worst = std::max(worst, nearest);
    }
    EXPECT_LT(worst, 0.05);
    EXPECT_LE(worst, opencvWorst) << "OpenCV " << opencvWorst;

    // Neighbours along a board row or column differ by one in both grid coordinates; the seed (0, 0) is the
    // inner corner nearest the image centre.
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 8; ++i) {
            const vector2<double>& g = grid[matched[8 * j + i]];
            EXPECT_EQ(static_cast<int>(g.x + g.y) % 2, 0);
            if (i + 1 < 8) {
                const vector2<double>& n = grid[matched[8 * j + i + 1]];
                EXPECT_EQ(std::abs(n.x - g.x), 1.0);
                EXPECT_EQ(std::abs(n.y - g.y), 1.0);
            }
            if (j + 1 < 6) {
                const vector2<double>& n = grid[matched[8 * (j + 1) + i]];
                EXPECT_EQ(std::abs(n.x - g.x), 1.0);
                EXPECT_EQ(std::abs(n.y - g.y), 1.0);
            }
        }
    int seed = -1;
    double nearestCentre = 1e9;
    for (int t = 0; t < kInner; ++t) {
        const double d = std::hypot(reference[2 * t] - 400.0, reference[2 * t + 1] - 300.0);
        if (d < nearestCentre) {
            nearestCentre = d;
            seed = t;
        }
    }
    EXPECT_EQ(grid[matched[seed]], vector2<double>(0.0, 0.0));

    // A flat photo has no board.
    const std::string flat(320 * 240, '\x80');
    std::vector<vector2<double>> none, noGrid;
    testing::internal::CaptureStdout();
    detectPatternCorners(reinterpret_cast<const std::uint8_t*>(flat.data()), 320, 320, 240, 0, none, noGrid);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(none.empty());
}

PatternCorner candidate(double x, double y) {
    PatternCorner c;
    c.x = x;
    c.y = y;
    c.response = 1.0;
    return c;
}

TEST(PatternCorners, CrossesOfUnequalArmsAreRejected) {
    // A seed and four neighbours at the diagonal directions (y up), their squared distances in angular order.
    const auto cross = [](const double* d2) {
        std::vector<PatternCorner> c = {candidate(0, 0)};
        const double angles[4] = {-45.0, 45.0, 135.0, 225.0};  // sorted by direction - 45 degrees
        for (int k = 0; k < 4; ++k) {
            const double a = angles[k] * 3.14159265358979323846 / 180.0, r = std::sqrt(d2[k]);
            c.push_back(candidate(r * std::cos(a), -r * std::sin(a)));
        }
        EXPECT_TRUE(labelPatternCorners(c, {0.0, 0.0}));
        int labelled = 0;
        for (const PatternCorner& p : c) labelled += p.state == 1;
        return labelled;
    };
    const double even[4] = {100, 130, 100, 130}, uneven[4] = {100, 100, 160, 100};
    EXPECT_EQ(cross(even), 5);
    EXPECT_EQ(cross(uneven), 1);

    // Without a positive response there is no seed.
    std::vector<PatternCorner> negative = {candidate(0, 0)};
    negative[0].response = -1.0;
    EXPECT_FALSE(labelPatternCorners(negative, {0.0, 0.0}));
}

TEST(PatternCorners, SubpixelRefinement) {
    // An ideal corner of two bright and two dark quadrants meeting at a pixel centre, smoothed.
    typed_image<float> image(60, 60, 1);
    const double cx = 30.0, cy = 29.0;
    for (std::uint64_t y = 0; y < 60; ++y)
        for (std::uint64_t x = 0; x < 60; ++x) {
            const double u = (static_cast<double>(x) - cx) / 2.0, v = (static_cast<double>(y) - cy) / 2.0;
            image.at(x, y, 0) = static_cast<float>(128.0 + 100.0 * std::tanh(u) * std::tanh(v));
        }
    std::vector<vector2<double>> positions = {{31.0, 28.0}, {1.0, 30.0}, {57.5, 30.0}};
    refineCornersSubpixel(positions, image);
    EXPECT_NEAR(positions[0].x, cx, 0.01);
    EXPECT_NEAR(positions[0].y, cy, 0.01);
    EXPECT_EQ(positions[1], vector2<double>(1.0, 30.0));   // too close to the edge
    EXPECT_EQ(positions[2], vector2<double>(57.5, 30.0));  // too close to the edge

    typed_image<float> flat(60, 60, 1);
    for (std::uint64_t y = 0; y < 60; ++y)
        for (std::uint64_t x = 0; x < 60; ++x) flat.at(x, y, 0) = 7.0f;
    std::vector<vector2<double>> unchanged = {{30.0, 30.0}};
    refineCornersSubpixel(unchanged, flat);
    EXPECT_EQ(unchanged[0], vector2<double>(30.0, 30.0));
}

}  // namespace
