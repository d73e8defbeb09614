/*
 * Tests the projection of a flat calibration board, its analytic derivatives, the recovery of a
 * board pose and the starting guess for focal lengths. boardPoints() and lens() give fixed inputs
 * that projectPatternView() turns into pixels, and those pixels are then differentiated, or handed
 * to estimatePatternPose() or initFocalLengths(). Expected values come from finite differences,
 * from OpenCV run through Python, or from the camera and pose that made the pixels.
 */
#include "camera/lens_calibration/pattern_view_geometry.h"

#include "geom/rotation.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Stored row by row, so point 8 * j + i is (30 i, 30 j, 0): index 9 is (30, 30, 0). All 48 points
// lie in the plane z = 0.
std::vector<vector3<double>> boardPoints() {
    std::vector<vector3<double>> points;
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 8; ++i) points.push_back({i * 30.0, j * 30.0, 0.0});
    return points;
}

Calibration lens() {
    Calibration c(1, 1600, 1200);
    c.f = 1400.0;
    c.cx = 12.0;
    c.cy = -8.0;
    c.k1 = -0.1;
    c.k2 = 0.05;
    c.p1 = 0.0008;
    c.p2 = -0.0005;
    return c;
}

TEST(PatternViewGeometry, ProjectionJacobians) {
    const Calibration c = lens();
    std::vector<vector3<double>> points = boardPoints();
    points.push_back({0.0, 0.0, -2000.0});  // behind the camera
    // The point behind the camera sits last, at index n - 1 = 48, so the loops below skip it with
    // i + 1 < n.
    const std::size_t n = points.size();
    const vector3<double> omega(0.2, -0.3, 0.1), T(-100.0, -80.0, 600.0);
    PatternFreeParameters all;
    all.fill(true);
    // The focal length keeps its column even with every flag clear, so the count is 1 plus the
    // free parameters: 1 + 12 = 13 here.
    EXPECT_EQ(patternIntrinsicColumns(all), 13);
    PatternFreeParameters none{};
    EXPECT_EQ(patternIntrinsicColumns(none), 1);

    std::vector<vector2<double>> pixels(n);
    // Each point owns two rows, x then y: 2 x 6 pose values and 2 x 13 intrinsic values. The fill
    // of 7 proves that the zeros expected for the last point were written by the call.
    std::vector<double> pose(12 * n, 7.0), intrinsic(26 * n, 7.0);
    projectPatternView(all, points.data(), pixels.data(), n, omega, T, c, pose.data(), intrinsic.data());
    for (int k = 0; k < 12; ++k) EXPECT_EQ(pose[12 * (n - 1) + k], 0.0);
    for (int k = 0; k < 26; ++k) EXPECT_EQ(intrinsic[26 * (n - 1) + k], 0.0);

    // Pose columns against central differences.
    const double h = 1e-6;
    for (int k = 0; k < 6; ++k) {
        // Columns 0 to 2 belong to the rotation vector and 3 to 5 to the translation, so k = 4
        // moves T.y.
        vector3<double> w1 = omega, w2 = omega, t1 = T, t2 = T;
        (k < 3 ? w1[k] : t1[k - 3]) += h;
        (k < 3 ? w2[k] : t2[k - 3]) -= h;
        std::vector<vector2<double>> a(n), b(n);
        projectPatternView(all, points.data(), a.data(), n, w1, t1, c, nullptr, nullptr);
        projectPatternView(all, points.data(), b.data(), n, w2, t2, c, nullptr, nullptr);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            EXPECT_NEAR(pose[12 * i + k], (a[i].x - b[i].x) / (2 * h), 1e-3 * std::max(1.0, std::abs(pose[12 * i + k])));
            EXPECT_NEAR(pose[12 * i + 6 + k], (a[i].y - b[i].y) / (2 * h),
                        1e-3 * std::max(1.0, std::abs(pose[12 * i + 6 + k])));
        }
    }
    // Intrinsic columns: F then the free ones in their order; K1 is column 5 with every flag set.
    Calibration moved = c;
    moved.k1 += 1e-7;
    std::vector<vector2<double>> a(n);
    projectPatternView(all, points.data(), a.data(), n, omega, T, moved, nullptr, nullptr);
    for (std::size_t i = 0; i + 1 < n; ++i)
        EXPECT_NEAR(intrinsic[26 * i + 5], (a[i].x - pixels[i].x) / 1e-7, 1e-2 * std::max(1.0, std::abs(intrinsic[26 * i + 5])));
    // Only the intrinsic Jacobian, and only F.
    std::vector<double> onlyF(2 * n, 7.0);
    // With one column per row, the x and y derivatives by F are neighbours at 0 and 1; in the full
    // layout the y row starts at 13.
    projectPatternView(none, points.data(), pixels.data(), n, omega, T, c, nullptr, onlyF.data());
    EXPECT_EQ(onlyF[0], intrinsic[0]);
    EXPECT_EQ(onlyF[1], intrinsic[13]);

    const double A[6] = {1, 2, 3, 4, 5, 6}, B[4] = {1, 0, 0, 1};  // 2 x 3 and 2 x 2
    double out[6] = {};
    multiplyTransposedLeft(A, 2, 3, B, 2, out, 2);
    EXPECT_EQ(std::vector<double>(out, out + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

TEST(PatternViewGeometry, PoseAgreesWithOpenCV) {
    const Calibration c = lens();
    const std::vector<vector3<double>> points = boardPoints();
    const std::size_t n = points.size();
    const vector3<double> omega(0.25, -0.4, 0.15), T(-120.0, -60.0, 700.0);
    std::vector<vector2<double>> observed(n);
    projectPatternView({}, points.data(), observed.data(), n, omega, T, c, nullptr, nullptr);
    std::mt19937 rng(4);
    std::normal_distribution<double> noise(0.0, 0.3);
    // The noise moves the best-fitting pose off the true one, so agreement with OpenCV below means
    // that both reach the same minimum.
    for (vector2<double>& p : observed) p += vector2<double>(noise(rng), noise(rng));

    vector3<double> w, t;
    ASSERT_TRUE(estimatePatternPose({}, points.data(), observed.data(), n, c, w, t));
    const matrix3x3<double> K = c.toIntrinsicMatrix();
    // Taking 0.5 off both the principal point and the pixels leaves every residual unchanged.
    // OpenCV reads the coefficients as k1, k2, p1, p2, k3, with its tangential pair in the
    // opposite order to Calibration.
    std::vector<double> data = {K[0], K[2] - 0.5, K[4], K[5] - 0.5, c.k1, c.k2, c.p2, c.p1, c.k3};
    for (std::size_t i = 0; i < n; ++i)
        data.insert(data.end(), {points[i].x, points[i].y, points[i].z, observed[i].x - 0.5, observed[i].y - 0.5});
    const std::vector<double> cv = testing_support::runPython(R"(
import numpy as np, cv2
fx, cx, fy, cy = data[:4]
K = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]])
rows = np.array(data[9:]).reshape(-1, 5)
P, p = np.ascontiguousarray(rows[:, :3]), np.ascontiguousarray(rows[:, 3:])
ok, r, t = cv2.solvePnP(P, p, K, np.array(data[4:9]), flags=cv2.SOLVEPNP_ITERATIVE)
r, t = cv2.solvePnPRefineLM(P, p, K, np.array(data[4:9]), r, t,
                            (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_COUNT, 100, 1e-14))
out.extend(r.reshape(-1).tolist() + t.reshape(-1).tolist())
)",
                                                             data);
    ASSERT_EQ(cv.size(), 6u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(w[k], cv[k], 1e-6);
        EXPECT_NEAR(t[k], cv[3 + k], 1e-4);
    }
    EXPECT_NEAR(t.z, T.z, 5.0);

    // A pixel that does not unproject leaves the outputs alone.
    Calibration fisheyeLimit(10, 1600, 1200);
    fisheyeLimit.f = 100.0;
    std::vector<vector2<double>> far = observed;
    far[0] = {100000.0, 100000.0};
    vector3<double> w2(9, 9, 9), t2(9, 9, 9);
    // One bad pixel among 48 fails the whole estimate; the nines would reveal a partial write.
    EXPECT_FALSE(estimatePatternPose({}, points.data(), far.data(), n, fisheyeLimit, w2, t2));
    EXPECT_EQ(w2, vector3<double>(9, 9, 9));
}

TEST(PatternViewGeometry, FocalLengthsFromViews) {
    Calibration pinhole(1, 1600, 1200);
    pinhole.f = 1450.0;
    // The principal point at ((w - 1) / 2, (h - 1) / 2) in pixel indices is the image centre of the Calibration.
    const std::vector<vector3<double>> board = boardPoints();
    std::vector<vector3<double>> points;
    std::vector<vector2<double>> pixels;
    std::vector<std::size_t> counts;
    const vector3<double> poses[3][2] = {{{0.3, -0.2, 0.1}, {-100, -80, 800}},
                                         {{-0.35, 0.25, -0.2}, {-90, -70, 750}},
                                         {{0.2, 0.4, 0.3}, {-120, -50, 900}}};
    for (const auto& pose : poses) {
        std::vector<vector2<double>> px(board.size());
        projectPatternView({}, board.data(), px.data(), board.size(), pose[0], pose[1], pinhole, nullptr, nullptr);
        for (std::size_t i = 0; i < board.size(); ++i) {
            points.push_back(board[i]);
            // From Calibration pixels to pixel indices: an image centre at 800 becomes 799.5, the
            // K[2] expected below.
            pixels.push_back(px[i] - vector2<double>(0.5, 0.5));
        }
        // counts splits the joined arrays back into views, 48 points each.
        counts.push_back(board.size());
    }
    double K[9];
    initFocalLengths(points.data(), pixels.data(), counts.data(), counts.size(), 1600, 1200, K);
    EXPECT_NEAR(K[0], 1450.0, 1.45);
    EXPECT_NEAR(K[4], 1450.0, 1.45);
    EXPECT_EQ(K[2], 799.5);
    EXPECT_EQ(K[5], 599.5);

    // Views facing the camera squarely say nothing about the focal length.
    std::vector<vector2<double>> square(board.size());
    projectPatternView({}, board.data(), square.data(), board.size(), {0, 0, 0}, {-100, -80, 800}, pinhole, nullptr,
                       nullptr);
    const std::size_t count = board.size();
    // A board parallel to the image has its vanishing points at infinity, so no equation for the
    // focal length remains and the result is 0.
    initFocalLengths(board.data(), square.data(), &count, 1, 1600, 1200, K);
    EXPECT_EQ(K[0], 0.0);
}

}  // namespace
