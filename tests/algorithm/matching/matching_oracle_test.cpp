// Matching stages against outside references: tracks against networkx's connected components, the
// neighbourhood filter against a numpy form of its rule, and the epipolar filter against OpenCV's essential
// matrix with pose recovery.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "algorithm/features/keypoints.h"
#include "algorithm/matching/match_filter.h"
#include "algorithm/matching/point_indices.h"
#include "core/progress_callback.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "support/test_support.h"

using testing_support::TempDir;

namespace {

// Any exit code but 0 is recorded with EXPECT_EQ, which does not stop the test. The output still
// goes back to the caller, whose own comparison then runs on whatever the script printed.
std::string runScript(const TempDir& dir, const std::string& script, const std::string& args) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes
    // check.py before Python opens it.
    std::ofstream(dir.file("check.py")) << script;
    const auto result = testing_support::runCommand("/usr/bin/python3 " + dir.file("check.py") + " " + args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return result.output;
}

// Random matches among 6 photos with 400 keypoints each, a few dropped.
std::vector<std::shared_ptr<KeypointMatches>> randomMatches() {
    // The fixed seed gives the same matches on each run, so a failure can be repeated.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> keypoint(0, 399);
    std::vector<std::shared_ptr<KeypointMatches>> sets;
    for (int s = 0; s < 2; ++s) {
        auto m = std::make_shared<KeypointMatches>();
        for (int a = 0; a < 6; ++a)
            for (int b = a + 1; b < 6; ++b) {
                // Each set leaves out five of the 15 pairs: set 0 those with a + b divisible by 3,
                // such as (0, 3), and set 1 those with remainder 2, such as (0, 2). No pair is
                // missing from both sets, and those with remainder 1, such as (0, 1), occur in
                // both, so tracks have to be joined across sets.
                if ((a + b + s) % 3 == 0) continue;
                // The offset is taken before the pair's matches are appended and count grows with
                // them, so the pair owns the entries from offset up to offset + count.
                PairEntry e{a, b, 400, 400, m->matches.size(), 0};
                for (int k = 0; k < 150; ++k) {
                    // Keypoints are drawn with repetition, so one keypoint can be matched to
                    // several in the same other photo. A component may then hold more than one
                    // keypoint of a photo.
                    PointMatch p{keypoint(random), keypoint(random)};
                    // A negative point1 marks a dropped match. Subtracting from -1 keeps keypoint
                    // 0 distinguishable, as 0 becomes -1 and 399 becomes -400. This hits k = 5,
                    // 42, 79 and 116, four matches of each pair.
                    if (k % 37 == 5) p.point1 = -1 - p.point1;
                    m->matches.push_back(p);
                    ++e.count;
                }
                m->pairs.push_back(e);
            }
        sets.push_back(m);
    }
    return sets;
}

}  // namespace

// Compares two partitions of the matched keypoints. Track numbers are arbitrary, so both sides are
// reduced to sets of (photo, keypoint) groups before they are compared.
TEST(MatchingOracles, TracksAreTheConnectedComponentsOfTheMatches) {
    TempDir dir;
    const auto sets = randomMatches();
    std::ofstream edges(dir.file("edges.txt"));
    for (const auto& m : sets)
        for (const PairEntry& e : m->pairs)
            for (uint64_t k = 0; k < e.count; ++k) {
                const PointMatch& p = m->matches[e.offset + k];
                // Dropped matches must not become edges, or the reference would join components
                // that the tracks rightly keep apart. A keypoint without a kept match is no node
                // of the graph, so a track for it would fail the comparison.
                if (p.point1 >= 0 && p.point2 >= 0)
                    edges << e.image1 << " " << p.point1 << " " << e.image2 << " " << p.point2 << "\n";
            }
    // Closing writes out the buffered lines; the script would otherwise read a truncated file.
    edges.close();
    PhotoTrackMap map;
    testing::internal::CaptureStdout();
    const uint64_t n = assignPointIndices(sets, map);
    testing::internal::GetCapturedStdout();
    std::ofstream tracks(dir.file("tracks.txt"));
    for (const auto& [photo, entry] : map)
        for (const auto& [point, keypoint] : entry.points) tracks << point << " " << photo << " " << keypoint << "\n";
    tracks.close();
    // The nodes are (photo, keypoint) tuples, because the same keypoint number occurs in several
    // photos. Frozen sets can themselves be members of a set, which makes the final comparison
    // independent of order.
    const std::string script =
        "import sys, networkx as nx\n"
        "g = nx.Graph()\n"
        "for line in open(sys.argv[1]):\n"
        "    a, ka, b, kb = map(int, line.split())\n"
        "    g.add_edge((a, ka), (b, kb))\n"
        "want = set(frozenset(c) for c in nx.connected_components(g))\n"
        "got = {}\n"
        "for line in open(sys.argv[2]):\n"
        "    t, p, k = map(int, line.split())\n"
        "    got.setdefault(t, set()).add((p, k))\n"
        "have = set(frozenset(c) for c in got.values())\n"
        "print('components', len(want), 'tracks', len(have), 'equal', want == have)\n";
    const std::string out = runScript(dir, script, dir.file("edges.txt") + " " + dir.file("tracks.txt"));
    // The searched text contains n, so the returned count must also equal the number of distinct
    // tracks written to the file, not just the grouping be right.
    EXPECT_NE(out.find("tracks " + std::to_string(n) + " equal True"), std::string::npos) << out;
}

// Both photos use k as the keypoint index of match k, so the neighbour lists of the two photos can
// be intersected directly. The result has to agree for each match, not just in total.
TEST(MatchingOracles, NeighbourhoodFilterMatchesNumpyRule) {
    // Keypoints of two photos related by a shift and a mild scale, with a fifth of the matches wrong.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> u(0, 1);
    auto a = std::make_shared<Keypoints>(), b = std::make_shared<Keypoints>();
    a->width = b->width = 800;
    a->height = b->height = 600;
    std::vector<PointMatch> list;
    TempDir dir;
    std::ofstream points(dir.file("points.txt"));
    // Nine significant digits are enough to restore a float exactly, so numpy works on the same
    // coordinates as the filter.
    points.precision(9);
    for (int k = 0; k < 300; ++k) {
        KeypointRecord p, q;
        p.x = 800 * u(random);
        p.y = 600 * u(random);
        // The shifted point is not clipped to the image: p.x = 790 gives at least 849.5 in a photo
        // 800 wide.
        q.x = 1.05f * p.x + 20 + u(random);
        q.y = 1.05f * p.y - 10 + u(random);
        // Matches 0, 5, 10 and so on, 60 of the 300, get an unrelated second position.
        if (k % 5 == 0) {
            q.x = 800 * u(random);
            q.y = 600 * u(random);
        }
        a->points.push_back(p);
        b->points.push_back(q);
        list.push_back({k, k});
        points << p.x << " " << p.y << " " << q.x << " " << q.y << "\n";
    }
    points.close();
    a->classSizes = {300};
    b->classSizes = {300};
    KeypointMatches m;
    m.pairs.push_back(PairEntry{0, 1, 300, 300, 0, 300});
    m.matches = list;
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    filterMatchesNeighbourhood({{6, 0}, {6, 1}}, {a, b}, m, progress);
    testing::internal::GetCapturedStdout();
    std::string kept;
    // The filter flags rejected matches in place through a negative point1. One character per
    // match in list order lines up with the script's rows.
    for (const PointMatch& p : m.matches) kept += p.point1 >= 0 ? '1' : '0';
    // Each point lists its ten nearest by squared distance, ties going to the lower index, itself
    // included at distance 0. The first five must lie within near, four times the median squared
    // distance to the fifth entry, which is twice that distance. The other five must lie within
    // far, (0.05 * 800)^2 = 1600, or 40 pixels. A match stays when its two lists share at least
    // three indices. The float32 casts matter for values right at a limit.
    const std::string script =
        "import sys, numpy as np\n"
        "d = np.loadtxt(sys.argv[1], dtype=np.float32)\n"
        "def lists(P, L):\n"
        "    D = ((P[:, None, :] - P[None, :, :]) ** 2).sum(-1)\n"
        "    order = np.lexsort((np.broadcast_to(np.arange(len(P)), D.shape), D), axis=1)\n"
        "    d5 = np.take_along_axis(D, order[:, 4:5], 1)[:, 0]\n"
        "    near = np.float32(np.partition(d5, len(P) // 2)[len(P) // 2]) * np.float32(4)\n"
        "    far = np.float32(np.float32(L) * np.float32(0.05)) ** 2\n"
        "    out = []\n"
        "    for i in range(len(P)):\n"
        "        s = set()\n"
        "        for r, j in enumerate(order[i, :10]):\n"
        "            if (r < 5 and D[i, j] <= near) or (r >= 5 and D[i, j] <= far): s.add(int(j))\n"
        "        out.append(s)\n"
        "    return out\n"
        "A = lists(d[:, :2], 800); B = lists(d[:, 2:], 800)\n"
        "print('kept', ''.join('1' if len(A[i] & B[i]) >= 3 else '0' for i in range(len(d))))\n";
    const std::string out = runScript(dir, script, dir.file("points.txt"));
    EXPECT_NE(out.find("kept " + kept), std::string::npos) << out << "\nours " << kept;
}

// OpenCV's estimate rests on random sampling, and a wrong match can lie near its epipolar line by
// chance, so the test asks for a large overlap in both directions instead of equal results.
TEST(MatchingOracles, EpipolarFilterAgreesWithOpenCv) {
    // Two frame cameras 2 m apart looking at a box of points 10 m away; a quarter of the matches are wrong.
    const auto chunk = Chunk::createDetached();
    const auto frame = chunk->addFrame();
    const auto sensor = chunk->addSensor();
    const uint64_t W = 640, H = 480;
    const double f = 500;
    sensor->setSize(W, H);
    // The focal length and image centre set here are repeated as numbers in the script's K matrix
    // (500, 320, 240) and have to be changed together with it.
    Calibration c(int(Calibration().type), W, H);
    c.f = f;
    sensor->setUserCalibration(c);
    std::vector<std::shared_ptr<CameraBase>> cameras;
    for (int i = 0; i < 2; ++i) {
        auto base = chunk->addCamera();
        base->setSensor(sensor);
        cameras.push_back(base);
    }
    std::mt19937 random(8);
    std::uniform_real_distribution<double> u(-1, 1);
    std::normal_distribution<double> noise(0, 0.3);
    auto a = std::make_shared<Keypoints>(), b = std::make_shared<Keypoints>();
    a->width = b->width = W;
    a->height = b->height = H;
    TempDir dir;
    std::ofstream points(dir.file("pairs.txt"));
    points.precision(10);
    const double baseX = 2.0, yaw = 0.08;
    for (int k = 0; k < 400; ++k) {
        // Depths from 8 to 12 m keep the points off a single plane. In the first photo they stay
        // inside the frame, but in the second they may leave it: X = -4 and Z = 8 give q.x of
        // about -122.
        const double X = 4 * u(random), Y = 3 * u(random), Z = 10 + 2 * u(random);
        KeypointRecord p, q;
        p.x = float(f * X / Z + W / 2.0 + noise(random));
        p.y = float(f * Y / Z + H / 2.0 + noise(random));
        // Second camera: centre (baseX, 0, 0), turned by yaw about the y axis.
        const double x = X - baseX, z = Z;
        const double xr = std::cos(yaw) * x - std::sin(yaw) * z, zr = std::sin(yaw) * x + std::cos(yaw) * z;
        q.x = float(f * xr / zr + W / 2.0 + noise(random));
        q.y = float(f * Y / zr + H / 2.0 + noise(random));
        // Matches 1, 5, 9 and so on, 100 of the 400, get a random pixel inside the second photo.
        if (k % 4 == 1) {
            q.x = float(W / 2.0 + W / 2.0 * u(random));
            q.y = float(H / 2.0 + H / 2.0 * u(random));
        }
        a->points.push_back(p);
        b->points.push_back(q);
        points << p.x << " " << p.y << " " << q.x << " " << q.y << "\n";
    }
    points.close();
    a->classSizes = {400};
    b->classSizes = {400};
    KeypointMatches m;
    m.pairs.push_back(PairEntry{0, 1, 400, 400, 0, 400});
    for (int k = 0; k < 400; ++k) m.matches.push_back({k, k});
    ProgressCallback progress;
    testing::internal::CaptureStdout();
    // The camera keys stand in the same order as the keypoint sets a and b, which the pair entry
    // addresses as images 0 and 1.
    filterMatchesEpipolar(*frame, {{6, cameras[0]->key()}, {6, cameras[1]->key()}}, {a, b}, m, progress);
    const std::string log = testing::internal::GetCapturedStdout();
    std::string kept;
    for (const PointMatch& p : m.matches) kept += p.point1 >= 0 ? '1' : '0';
    // recoverPose narrows the RANSAC mask to points in front of both cameras. The max(1, ...)
    // guards against division by zero, so an empty selection scores 0 and fails.
    const std::string script =
        "import sys, numpy as np, cv2\n"
        "d = np.loadtxt(sys.argv[1])\n"
        "K = np.array([[500, 0, 320], [0, 500, 240], [0, 0, 1]], float)\n"
        "E, mask = cv2.findEssentialMat(d[:, :2], d[:, 2:], K, cv2.RANSAC, 0.999, 1.0)\n"
        "n, R, t, mask = cv2.recoverPose(E, d[:, :2], d[:, 2:], K, mask=mask)\n"
        "cv = mask.ravel() > 0\n"
        "ours = np.array([ch == '1' for ch in sys.argv[2]])\n"
        "both = (cv & ours).sum()\n"
        "print('overlap %.3f %.3f' % (both / max(1, cv.sum()), both / max(1, ours.sum())))\n";
    const std::string out = runScript(dir, script, dir.file("pairs.txt") + " " + kept);
    double a1 = 0, a2 = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("overlap"), "overlap %lf %lf", &a1, &a2), 2) << out;
    // The first figure is the share of OpenCV's matches that the filter keeps, the second the
    // share of the filter's matches that OpenCV keeps. Both are needed: a filter that kept all 400
    // would score 1 on the first but only about 0.75 on the second.
    EXPECT_GE(a1, 0.9) << out << log;
    EXPECT_GE(a2, 0.9) << out << log;
}
