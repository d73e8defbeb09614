// The descriptor matchers against exact references computed outside (numpy popcounts, scipy's KD-tree), the
// tree matchers' recall next to OpenCV's FLANN, and the acceptance rules on small hand-made sets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "algorithm/features/brute_force_matcher.h"
#include "algorithm/features/feature_points.h"
#include "algorithm/features/hc_tree.h"
#include "algorithm/features/kd_tree.h"
#include "algorithm/features/keypoint_detector.h"
#include "algorithm/features/keypoints.h"
#include "algorithm/features/rkd_tree.h"
#include "core/system_info.h"
#include "feature_fixtures.h"

using namespace feature_fixtures;

namespace {

// Runs the descriptor matchers on real, random and hand-made rows and compares their accepted
// matches with reference results. Rows travel in this struct, as bytes for binary descriptors or
// as floats, and one helper builds a matcher's index and matches every query. The brute-force
// matchers must agree exactly with a Python script that reads the same rows from files, apart from
// queries it marks as ties. The tree matchers are approximate, so they are measured by recall
// against brute force and must repeat their own results. In every result a number from 0 up is a
// train row and -1 means no accepted match.
struct Descriptors {
    std::vector<uint8_t> bytes;   // binary rows
    std::vector<float> floats;    // float rows, 64-byte aligned by the owning FeaturePoints
    FeaturePoints owner;
    int count = 0;
    int width = 0;  // bytes or floats per row
};

// Writes the bare values without a header, so the reader has to know the element type and the row
// width.
template <class T>
void writeRaw(const std::string& path, const T* data, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(n * sizeof(T)));
}

std::vector<int32_t> readInts(const std::string& path, size_t n) {
    std::vector<int32_t> v(n);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(v.data()), std::streamsize(n * 4));
    // A file that is too short sets the fail bit, so a script that wrote fewer results than
    // queries is noticed here.
    EXPECT_TRUE(in.good()) << path;
    return v;
}

// Real descriptors of a photo and of its warped copy (train, query), from the blob pipeline.
struct RealSets {
    Descriptors train, query;
};

RealSets realSets(bool binary) {
    testing_support::TempDir dir;
    const WarpedPair pair = makeWarpedPair(dir, "astronaut", 512, 512, 0.3, 0.9, 0.1);
    KeypointDetectorSettings settings;
    settings.binary_features = binary;
    KeypointDetector detector(settings);
    RealSets out;
    // Index 0 is the original photo and becomes the train set; index 1, the warped copy, supplies
    // the queries.
    Descriptors* targets[2] = {&out.train, &out.query};
    const std::string paths[2] = {pair.first, pair.second};
    for (int i = 0; i < 2; ++i) {
        Keypoints set0, set1;
        detector.detect(loadPhoto(paths[i]), any_image(), set0, set1, 3000, 0, false);
        Descriptors& d = *targets[i];
        d.count = int(set0.points.size());
        if (binary) {
            d.width = 63;
            d.bytes = set0.descriptors;
        } else {
            // The detector stores descriptors as bytes in either mode. The conversion turns them
            // into float rows of unit length, which the float matchers take.
            Keypoints::toFeaturePoints(set0, d.owner);
            d.width = 128;
            d.floats.assign(d.owner.descriptors(), d.owner.descriptors() + size_t(d.count) * 128);
        }
    }
    return out;
}

Descriptors randomBinary(int count, int bytes, uint32_t seed) {
    Descriptors d;
    d.count = count;
    d.width = bytes;
    // A fixed seed gives the same rows on every run; each byte is the low byte of one generator
    // value.
    std::mt19937 r(seed);
    d.bytes.resize(size_t(count) * size_t(bytes));
    for (auto& b : d.bytes) b = uint8_t(r());
    return d;
}

// The exact accepted 2-NN match of every query (or -1), leaving out queries whose decision is a tie; -2 marks
// those.
std::vector<int32_t> exactReference(const Descriptors& train, const Descriptors& query, bool binary,
                                    const testing_support::TempDir& dir) {
    if (binary) {
        writeRaw(dir.file("t.bin"), train.bytes.data(), train.bytes.size());
        writeRaw(dir.file("q.bin"), query.bytes.data(), query.bytes.size());
    } else {
        writeRaw(dir.file("t.bin"), train.floats.data(), train.floats.size());
        writeRaw(dir.file("q.bin"), query.floats.data(), query.floats.size());
    }
    const std::string script = dir.file("exact.py");
    // Binary rows are compared by counting differing bits, and best and second best must satisfy
    // second * 0.8 > best. A query counts as a tie when the best equals the second or the second
    // equals the third. For floats the squared distances must satisfy best < 0.49 * second, and
    // queries very close to that limit, or with nearly equal neighbours, are marked too, since
    // rounding could decide them either way.
    testing_support::writeFileBytes(script, R"(
import sys, numpy as np
from scipy.spatial import cKDTree
folder, binary, width = sys.argv[1], sys.argv[2] == '1', int(sys.argv[3])
if binary:
    t = np.fromfile(folder + '/t.bin', np.uint8).reshape(-1, width)
    q = np.fromfile(folder + '/q.bin', np.uint8).reshape(-1, width)
    out = np.full(len(q), -1, np.int32)
    for i in range(len(q)):
        d = np.unpackbits(t ^ q[i], axis=1).sum(1)
        order = np.argsort(d, kind='stable')
        if len(d) < 2: continue
        b, s = d[order[0]], d[order[1]]
        third = d[order[2]] if len(d) > 2 else None
        if b == s or (third is not None and s == third):
            out[i] = -2
        elif np.float32(s) * np.float32(0.8) > np.float32(b):
            out[i] = order[0]
else:
    t = np.fromfile(folder + '/t.bin', np.float32).reshape(-1, width).astype(np.float64)
    q = np.fromfile(folder + '/q.bin', np.float32).reshape(-1, width).astype(np.float64)
    dist, index = cKDTree(t).query(q, k=2)
    b, s = dist[:, 0] ** 2, dist[:, 1] ** 2
    out = np.where(b < 0.49 * s, index[:, 0], -1).astype(np.int32)
    out[np.abs(b - 0.49 * s) < 1e-5 * s] = -2
    out[np.abs(s - b) < 1e-6] = -2
out.tofile(folder + '/exact.bin')
)");
    const auto r = testing_support::runCommand(std::string(testing_support::systemPython()) + " '" + script + "' '" +
                                               dir.path() + "' " + (binary ? "1 " : "0 ") + std::to_string(train.width));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return readInts(dir.file("exact.bin"), size_t(query.count));
}

std::vector<int> run(feat::abstract_matcher& m, const Descriptors& train, const Descriptors& query, bool binary) {
    // The start value -7 is neither a row nor -1, so a slot the matcher failed to write shows up
    // in a comparison.
    std::vector<int> out(size_t(query.count), -7);
    if (binary) {
        EXPECT_TRUE(m.buildIndex(train.bytes.data(), train.width, train.count, true));
        EXPECT_TRUE(m.match(query.bytes.data(), query.width, query.count, out.data(), true));
    } else {
        EXPECT_TRUE(m.buildIndex(train.floats.data(), train.width, train.count, true));
        EXPECT_TRUE(m.match(query.floats.data(), query.width, query.count, out.data(), true));
    }
    return out;
}

void expectSameDecisions(const std::vector<int>& ours, const std::vector<int32_t>& exact) {
    int compared = 0, accepted = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (exact[i] == -2) continue;
        ++compared;
        accepted += exact[i] >= 0;
        EXPECT_EQ(ours[i], exact[i]) << "query " << i;
    }
    // Guards against a test that passes on skipped queries: over 60 percent must be decided, so
    // more than 360 of 600, and at least one must be accepted.
    EXPECT_GT(compared, int(ours.size()) * 6 / 10);
    EXPECT_GT(accepted, 0);
}

TEST(BruteForceMatchers, EqualExactTwoNearestNeighbours) {
    testing_support::TempDir dir;
    {
        // Random rows: no query passes the ratio test against strangers, but each copy of a train row does.
        Descriptors train = randomBinary(800, 64, 1), query = randomBinary(600, 64, 2);
        // Query i becomes a copy of train row 7 * i, at most row 693 of 800. Its best distance is
        // 0, while unrelated rows differ in about half of the 512 bits.
        for (int i = 0; i < 100; ++i) std::memcpy(&query.bytes[size_t(i) * 64], &train.bytes[size_t(i * 7) * 64], 64);
        feat::BruteForceMatcherHamming m;
        expectSameDecisions(run(m, train, query, true), exactReference(train, query, true, dir));
    }
    for (const bool binary : {true, false}) {
        const RealSets sets = realSets(binary);
        ASSERT_GT(sets.train.count, 500);
        std::shared_ptr<feat::abstract_matcher> m;
        if (binary) {
            m = std::make_shared<feat::BruteForceMatcherHamming>();
        } else {
            auto f = std::make_shared<feat::BruteForceMatcher>();
            // The ratio applies to squared distances, so 0.49 stands for 0.7 on plain ones. It
            // must equal the constant in the reference script.
            f->setRatio(0.49f);
            m = f;
        }
        expectSameDecisions(run(*m, sets.train, sets.query, binary), exactReference(sets.train, sets.query, binary, dir));
    }
}

TEST(BruteForceMatchers, PopcountAndPortablePathsAgreeOn61And64ByteRows) {
    // 64 bytes are eight whole 64-bit words, while 61 and 63 leave 5 and 7 bytes over, so the
    // handling of a row's tail is covered as well.
    for (const int bytes : {61, 64, 63}) {
        Descriptors train = randomBinary(500, bytes, 3), query = randomBinary(300, bytes, 4);
        for (int i = 0; i < 80; ++i) {
            std::memcpy(&query.bytes[size_t(i) * size_t(bytes)], &train.bytes[size_t(i * 3) * size_t(bytes)], size_t(bytes));
            // The mask flips two bits, which puts the copy at distance 2 from its train row.
            query.bytes[size_t(i) * size_t(bytes) + 5] ^= 0x11;  // near, not equal
        }
        feat::BruteForceMatcherHamming m;
        setCpuFeaturesOverride(0);
        const std::vector<int> portable = run(m, train, query, true);
        // The value -1 lifts the override again. This has to happen before the second run and
        // before the kernel check at the end, which expects the real processor features.
        setCpuFeaturesOverride(-1);
        const std::vector<int> vector = run(m, train, query, true);
        EXPECT_EQ(portable, vector) << bytes;
        // Equal results alone could mean that both paths reject everything, so over 70 of the 80
        // near copies must be matched.
        EXPECT_GT(std::count_if(vector.begin(), vector.end(), [](int v) { return v >= 0; }), 70) << bytes;
    }
    EXPECT_EQ(feat::hammingKernel(), (cpuFeatures() & CpuSse42) ? feat::DistanceKernel::Sse : feat::DistanceKernel::Portable);
}

TEST(BruteForceMatchers, AcceptanceRules) {
    // Float: squared distances 1 and 4 pass the ratio 0.49, 1 and 2 do not.
    alignas(64) float train[3][16] = {};
    train[0][0] = 1;
    train[1][0] = -2;
    train[2][0] = -1;
    train[2][1] = 1;
    alignas(64) float query[16] = {};
    feat::BruteForceMatcher f;
    f.buildIndex(&train[0][0], 16, 2, true);
    int m = -7;
    f.match(query, 16, 1, &m, false);
    // The best distance 1 is below 0.49 * 4 = 1.96, so row 0 is accepted.
    EXPECT_EQ(m, 0);
    // Starting at the second row leaves distances 4 and 2. The best, 2, just misses the limit of
    // 1.96.
    f.buildIndex(&train[1][0], 16, 2, true);  // rows at 4 and 2
    f.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);
    // Guided: the radius is inclusive, minCandidates counts compared rows, negative positions are not searched.
    const vector2<float> positions[2] = {{10, 0}, {0, 30}};
    f.buildIndexGuided(positions, &train[0][0], 16, 2, true);
    const vector2<float> at[2] = {{0, 0}, {-1, 5}};
    alignas(64) float queries[2][16] = {};
    int two[2] = {-7, -7};
    // Row 0 lies exactly 10 away and row 1 is 30 away, so the first query has no second candidate.
    // The second query has a negative x and is not searched at all.
    f.matchGuided(at, &queries[0][0], 16, 2, two, 10.0f, false);
    EXPECT_EQ(two[0], -1);  // one candidate within the radius only
    EXPECT_EQ(two[1], -1);
    // Now row 1 sits exactly on the radius and counts, which gives the second candidate that the
    // ratio test needs.
    f.matchGuided(at, &queries[0][0], 16, 1, two, 30.0f, false);
    EXPECT_EQ(two[0], 0);
    // Only two rows lie within the radius, so a minimum of three turns the same match into -1.
    f.setMinCandidates(3);
    f.matchGuided(at, &queries[0][0], 16, 1, two, 30.0f, false);
    EXPECT_EQ(two[0], -1);

    // Hamming: 10 against 13 passes 0.8, 10 against 12 does not.
    uint8_t rows[3][8] = {};
    rows[0][0] = 0xFF;
    rows[0][1] = 0x03;  // 10 bits
    std::memset(rows[1], 0xFF, 1);
    rows[1][1] = 0x1F;  // 13 bits
    rows[2][0] = 0xFF;
    rows[2][1] = 0x0F;  // 12 bits
    const uint8_t zero[8] = {};
    feat::BruteForceMatcherHamming h;
    h.buildIndex(&rows[0][0], 8, 2, true);
    h.match(zero, 8, 1, &m, false);
    // 13 * 0.8 = 10.4 is above 10, so the first row is accepted.
    EXPECT_EQ(m, 0);
    // An index needs its rows one after the other in memory, so the 10-bit and 12-bit rows are
    // copied side by side. Here 12 * 0.8 = 9.6 is below 10 and the match is refused.
    uint8_t close[2][8];
    std::memcpy(close[0], rows[0], 8);
    std::memcpy(close[1], rows[2], 8);
    h.buildIndex(&close[0][0], 8, 2, true);
    h.match(zero, 8, 1, &m, false);
    EXPECT_EQ(m, -1);
    h.buildIndex(&rows[0][0], 8, 1, true);  // a single row never has a second candidate
    h.match(zero, 8, 1, &m, false);
    EXPECT_EQ(m, -1);

    // The grid: cells of 32 pixels (32.7 truncated); a query at x 64 compares columns 1 to 3 only.
    std::vector<int> offsets = {0, 0, 1, 2, 3};  // one row in each of cells 1..3 of a 5 x 1 grid, none in 4
    const vector2<float> grid[3] = {{40, 1}, {70, 1}, {100, 1}};
    uint8_t cells[3][8] = {};
    cells[1][0] = 0x01;
    cells[2][0] = 0x0F;
    h.buildIndexGuided(grid, &cells[0][0], 8, 3, 5, 1, 32.7f, offsets, 0, true);
    const vector2<float> q64{64, 1};
    h.matchGuided(&q64, zero, 8, 1, &m, false);
    // The distances are 0, 1 and 4 bits, and 0 is below 0.8 * 1.
    EXPECT_EQ(m, 0);
    const vector2<float> q10{10, 1};  // columns 0 and 1: one candidate
    h.matchGuided(&q10, zero, 8, 1, &m, false);
    // Even a distance of 0 is not accepted without a second row to compare it with.
    EXPECT_EQ(m, -1);
    // The offset 9 points past the three rows. Building the index still succeeds; the error is
    // raised when a query is matched.
    std::vector<int> broken = {0, 0, 9, 9, 9};
    h.buildIndexGuided(grid, &cells[0][0], 8, 3, 5, 1, 32.7f, broken, 0, true);
    EXPECT_THROW(h.matchGuided(&q64, zero, 8, 1, &m, true), std::runtime_error);
}

// The share of exactly accepted queries for which the approximate matcher names the same row.
// Matches it accepts where the exact one has none do not lower the result. With nothing accepted
// the result is 0, so a lower bound on recall fails instead of passing on an empty set.
double recall(const std::vector<int>& approximate, const std::vector<int>& exact) {
    int accepted = 0, found = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        if (exact[i] < 0) continue;
        ++accepted;
        found += approximate[i] == exact[i];
    }
    return accepted ? double(found) / accepted : 0.0;
}

TEST(TreeMatchers, RecallNextToFlannAndRepeatableResults) {
    testing_support::TempDir dir;
    const RealSets real = realSets(false);
    feat::BruteForceMatcher exactFloat;
    exactFloat.setRatio(0.49f);
    const std::vector<int> exact = run(exactFloat, real.train, real.query, false);
    // FLANN's randomized trees on the same rows, the ratio 0.7 on unsquared distances.
    writeRaw(dir.file("t.bin"), real.train.floats.data(), real.train.floats.size());
    writeRaw(dir.file("q.bin"), real.query.floats.data(), real.query.floats.size());
    // OpenCV returns plain distances here, so its 0.7 is the same rule as 0.49 on squared ones.
    // These results are only printed for comparison and no limit depends on them.
    const std::vector<double> flann = testing_support::runPython(R"(
import numpy as np, cv2
t = np.fromfile(')" + dir.file("t.bin") + R"(', np.float32).reshape(-1, 128)
q = np.fromfile(')" + dir.file("q.bin") + R"(', np.float32).reshape(-1, 128)
m = cv2.FlannBasedMatcher(dict(algorithm=1, trees=8), dict(checks=200)).knnMatch(q, t, k=2)
out += [p[0].trainIdx if len(p) == 2 and p[0].distance < 0.7 * p[1].distance else -1 for p in m]
)",
                                                                  {});
    ASSERT_EQ(flann.size(), exact.size());
    const std::vector<int> flannMatches(flann.begin(), flann.end());
    std::printf("float rows: %d train, %d queries, %zu exact matches; FLANN (8 trees, 200 checks) recall %.3f\n",
                real.train.count, real.query.count,
                size_t(std::count_if(exact.begin(), exact.end(), [](int v) { return v >= 0; })), recall(flannMatches, exact));
    // The run with 200 checks is there for the printed figures and the repeat test. A recall limit
    // applies only at 1000 checks, and only to the forest, not to the single tree.
    for (const int checks : {200, 1000}) {
        feat::KDTree kd;
        kd.maxChecks = checks;
        const std::vector<int> a = run(kd, real.train, real.query, false);
        feat::RKDTree forest;
        forest.maxChecks = checks;
        const std::vector<int> b = run(forest, real.train, real.query, false);
        std::printf("checks %4d: KD-tree recall %.3f, KD forest recall %.3f\n", checks, recall(a, exact), recall(b, exact));
        if (checks == 1000) {
            EXPECT_GE(recall(b, exact), 0.9);
        }
        // Each run builds the index anew, so equality requires both building and searching to be
        // repeatable.
        EXPECT_EQ(run(forest, real.train, real.query, false), b);  // rebuilt and matched again: the same matches
        EXPECT_EQ(run(kd, real.train, real.query, false), a);
    }
    const RealSets binary = realSets(true);
    feat::BruteForceMatcherHamming exactBinary;
    const std::vector<int> exactBits = run(exactBinary, binary.train, binary.query, true);
    for (const int checks : {200, 1000}) {
        feat::HCTree tree;
        tree.maxChecks = checks;
        // The ratio has to agree with the rule of the exact Hamming matcher, or recall would
        // measure a difference in rules instead of in search.
        tree.ratio = 0.8f;
        const std::vector<int> c = run(tree, binary.train, binary.query, true);
        std::printf("checks %4d: clustering tree recall %.3f (binary rows)\n", checks, recall(c, exactBits));
        if (checks == 1000) {
            EXPECT_GE(recall(c, exactBits), 0.9);
        }
        EXPECT_EQ(run(tree, binary.train, binary.query, true), c);
    }
}

TEST(TreeMatchers, SmallAndDegenerateSets) {
    alignas(64) float rows[4][16] = {};
    // From the zero query the squared distances are 0, 1, 4 and 9.
    for (int i = 0; i < 4; ++i) rows[i][0] = float(i);
    alignas(64) float query[16] = {};
    int m = -7;
    feat::KDTree kd;
    EXPECT_FALSE(kd.buildIndex(&rows[0][0], 16, 0, true));
    kd.match(query, 16, 1, &m, false);  // never built: nothing to find
    EXPECT_EQ(m, -1);
    ASSERT_TRUE(kd.buildIndex(&rows[0][0], 16, 1, true));
    kd.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);  // one row: no second neighbour
    ASSERT_TRUE(kd.buildIndex(&rows[0][0], 16, 4, true));
    kd.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, 0);  // 0 against 1: passes 0.49
    // The limit takes effect at match time, so the existing index is searched again without a
    // rebuild.
    kd.maxChecks = 1;
    kd.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);  // one leaf only
    // With 300 identical rows no split can separate them, and building must still finish. The
    // strict ratio test then refuses the match, as 0 is not below 0.49 * 0.
    float same[300][16] = {};
    feat::KDTree flat;
    ASSERT_TRUE(flat.buildIndex(&same[0][0], 16, 300, true));
    flat.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);  // all equal: the two nearest tie

    feat::RKDTree forest;
    ASSERT_TRUE(forest.buildIndex(&rows[0][0], 16, 1, true));
    forest.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);
    // Building again replaces the one-row index in the same object.
    ASSERT_TRUE(forest.buildIndex(&same[0][0], 16, 300, true));
    forest.match(query, 16, 1, &m, false);
    EXPECT_EQ(m, -1);

    feat::HCTree tree;
    tree.maxChecks = 1000;
    tree.ratio = 0.8f;
    // Each byte has four set bits, so every row is 32 bits from the zero query. The best, 32, is
    // not below 0.8 * 32 = 25.6, and nothing is accepted.
    std::vector<uint8_t> equal(300 * 8, 0x5A);
    tree.buildIndex(equal.data(), 8, 300, true);
    EXPECT_EQ(tree.nodes.size(), 8u);  // no distinct centres: every root stays a leaf
    const uint8_t zero[8] = {};
    tree.match(zero, 8, 1, &m, true);
    EXPECT_EQ(m, -1);
    EXPECT_THROW(tree.build(equal.data(), 8, 300, 8, 33, 200), std::runtime_error);
}

}  // namespace
