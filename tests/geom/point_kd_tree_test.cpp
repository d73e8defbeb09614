/*
 * Checks PointKdTree for four coordinate and index type combinations against scipy's cKDTree, and
 * then at its edge cases. The main test generates point clouds and queries, sends them all to one
 * Python run and reads the answers back through a single cursor, so the reading order in the C++
 * code must match the writing order of the script. Each tree is also checked structurally before
 * it is queried. The remaining tests cover empty and identical points, leaf size and depth limits,
 * strict distance bounds and integer coordinates of large magnitude.
 */
#include "geom/point_kd_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

// Every node's box is the exact box of its run, and children split the run into two non-empty halves.
template <class Tree>
void expectConsistent(const Tree& tree) {
    const auto& nodes = tree.nodes();
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0].first, 0u);
    EXPECT_EQ(nodes[0].count, tree.pointCount());
    // Sorted, the indices must read 0, 1, 2 and so on, which shows that none is missing or
    // repeated.
    std::vector<uint64_t> sorted(tree.indices().begin(), tree.indices().end());
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
    for (const auto& node : nodes) {
        // An empty node has no first point to start from, so its box is not compared here. For the
        // others only the x extent is recomputed.
        if (node.count > 0) {
            auto low = tree.points()[3 * tree.indices()[node.first]];
            auto high = low;
            for (uint64_t r = node.first; r < node.first + node.count; ++r) {
                low = std::min(low, tree.points()[3 * tree.indices()[r]]);
                high = std::max(high, tree.points()[3 * tree.indices()[r]]);
            }
            EXPECT_EQ(node.minX, low);
            EXPECT_EQ(node.maxX, high);
        }
        // 0 marks a leaf. It cannot be a real child position, because node 0 is the root.
        if (node.children == 0) continue;
        // Siblings are stored next to each other, so one position describes both and the second
        // must also be inside the array.
        ASSERT_LT(node.children + 1, nodes.size());
        const auto& a = nodes[node.children];
        const auto& b = nodes[node.children + 1];
        EXPECT_EQ(a.first, node.first);
        EXPECT_GT(a.count, 0u);
        EXPECT_GT(b.count, 0u);
        // The right child's run starts where the left one's ends; with the counts adding up, the
        // two cover the parent's run without gap or overlap.
        EXPECT_EQ(b.first, a.first + a.count);
        EXPECT_EQ(a.count + b.count, node.count);
    }
}

// Copies the heap, whose internal order is unspecified beyond its front, and sorts by distance and
// then by index so that it can be compared rank by rank.
template <class Tree>
std::vector<std::pair<typename Tree::Distance, uint64_t>> sortedResult(const typename Tree::ResultHeap& heap) {
    std::vector<std::pair<typename Tree::Distance, uint64_t>> v;
    for (const auto& [d, i] : heap) v.push_back({d, uint64_t(i)});
    std::sort(v.begin(), v.end());
    return v;
}

// One generated scenario. Points and queries are flat x, y, z sequences held as double, which
// represents every float and int32 value exactly.
struct Case {
    int type;  // 0 float/uint32, 1 double/uint32, 2 int32/uint64, 3 float/uint64
    int n, queries, k;
    double radius, maxRadius;
    std::vector<double> points, query;
};

// Builds the tree for one case and compares each query with the reference. pos is shared by all
// cases and must advance by exactly what the script wrote. A failing ASSERT returns from this
// function only and leaves pos in the middle of the case, so failures reported for later cases may
// just be a consequence.
template <class Coord, class Index>
void checkAgainstReference(const Case& c, const std::vector<double>& ref, size_t& pos, double tolerance) {
    using Tree = PointKdTree<Coord, Index>;
    // Reading past the end records a failure and yields 0 rather than indexing outside ref.
    auto next = [&]() {
        EXPECT_LT(pos, ref.size());
        return pos < ref.size() ? ref[pos++] : 0.0;
    };
    std::vector<Coord> points(c.points.begin(), c.points.end());
    Tree tree;
    tree.build(points.data(), c.n);
    expectConsistent(tree);
    typename Tree::ResultHeap result;
    typename Tree::NodeHeap heap;
    std::vector<Index> ball;
    for (int q = 0; q < c.queries; ++q) {
        SCOPED_TRACE("query " + std::to_string(q));
        const Coord query[3] = {Coord(c.query[3 * q]), Coord(c.query[3 * q + 1]), Coord(c.query[3 * q + 2])};
        // Unlimited k-nearest, then limited by maxRadius; the reference gives squared distances and indices.
        for (bool limited : {false, true}) {
            if (limited)
                tree.nearestSearch(query, result, heap, c.k, typename Tree::Distance(c.maxRadius));
            else
                tree.nearestSearch(query, result, c.k);
            // Each answer starts with its number of neighbours, followed by that many pairs of
            // squared distance and index.
            const int count = int(next());
            ASSERT_EQ(int(result.size()), count) << (limited ? "limited" : "unlimited");
            // The front must be the farthest neighbour held; the order of the rest is not checked.
            for (size_t j = 1; j < result.size(); ++j) ASSERT_FALSE(result[0] < result[j]) << "not a max-heap";
            const auto got = sortedResult<Tree>(result);
            std::vector<double> d(count), idx(count);
            for (int j = 0; j < count; ++j) {
                d[j] = next();
                idx[j] = next();
            }
            for (int j = 0; j < count; ++j) {
                // The tolerance is relative for squared distances above 1 and absolute below, so a
                // distance near zero does not demand an impossible match.
                EXPECT_NEAR(double(got[j].first), d[j], tolerance * std::max(d[j], 1.0)) << "rank " << j;
                // Neighbours at practically equal distances may come out in either order, so the
                // index is compared only where the distances on both sides are clearly different.
                const bool tie = (j > 0 && d[j] - d[j - 1] <= tolerance * d[j]) ||
                                 (j + 1 < count && d[j + 1] - d[j] <= tolerance * d[j]);
                if (!tie) {
                    EXPECT_EQ(double(got[j].second), idx[j]) << "rank " << j;
                }
            }
        }
        const int inside = int(next());
        std::vector<double> expected(inside);
        for (double& v : expected) v = next();
        // The radius is passed as a plain distance, although the neighbour searches report squared
        // ones. With false the indices are collected in ball; with true, as in the call further
        // down, only the yes or no answer is given and ball ends up empty.
        EXPECT_EQ(tree.radiusSearch(query, ball, heap, false, typename Tree::Distance(c.radius)), inside > 0);
        std::vector<double> found(ball.begin(), ball.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(tree.radiusSearch(query, ball, true, typename Tree::Distance(c.radius)), inside > 0);
        EXPECT_TRUE(ball.empty());
    }
}

}  // namespace

TEST(PointKdTree, AnswersEqualScipyCKDTree) {
    std::mt19937_64 rng(11);
    std::vector<Case> cases;
    // Adds a case with 150 queries. clustered places the points around eight random centres
    // instead of spreading them evenly.
    auto addCase = [&](int type, int n, double scale, bool clustered, int k, double radius, double maxRadius) {
        Case c{type, n, 150, k, radius, maxRadius, {}, {}};
        std::uniform_real_distribution<double> uniform(-scale, scale);
        std::normal_distribution<double> normal(0, scale / 50);
        std::vector<double> centres;
        for (int i = 0; i < 3 * 8; ++i) centres.push_back(uniform(rng));
        for (int i = 0; i < n; ++i)
            for (int a = 0; a < 3; ++a) {
                double v = clustered ? centres[3 * (i % 8) + a] + normal(rng) : uniform(rng);
                // Clamping before rounding keeps the value within int32, so the later conversion
                // to Coord cannot overflow.
                if (type == 2) v = std::round(std::clamp(v, -2147483647.0, 2147483647.0));
                // Rounding to float here gives scipy the very coordinates the float tree will see;
                // otherwise the two would answer for slightly different points.
                if (type == 0 || type == 3) v = double(float(v));
                c.points.push_back(v);
            }
        for (int i = 0; i < 3 * c.queries; ++i) {
            // Some queries far outside the cloud.
            double v = uniform(rng) * (i % 7 == 0 ? 3.0 : 1.0);
            // The factor of 3 can reach 6e9 with a scale of 2e9, well outside int32, so the clamp
            // matters here as well.
            if (type == 2) v = std::round(std::clamp(v, -2147483647.0, 2147483647.0));
            if (type == 0 || type == 3) v = double(float(v));
            c.query.push_back(v);
        }
        cases.push_back(c);
    };
    addCase(0, 4000, 1.0, false, 8, 0.1, 0.05);
    addCase(1, 4000, 100.0, true, 12, 3.0, 2.0);
    addCase(3, 3000, 10.0, true, 1, 0.5, 0.3);
    // Integer coordinates near the limits of int32: squared distances far beyond 32 bits.
    addCase(2, 3000, 2.0e9, false, 6, 3.0e8, 2.5e8);
    addCase(2, 3000, 7.0e8, true, 10, 2.0e7, 1.5e7);
    addCase(1, 10, 1.0, false, 16, 0.8, 0.6);  // k beyond the point count

    // Layout read by the script: the number of cases, then for each case six header values, its
    // points and its queries.
    std::vector<double> data{double(cases.size())};
    for (const Case& c : cases) {
        data.insert(data.end(), {double(c.type), double(c.n), double(c.queries), double(c.k), c.radius, c.maxRadius});
        data.insert(data.end(), c.points.begin(), c.points.end());
        data.insert(data.end(), c.query.begin(), c.query.end());
    }
    // For each query the script writes the unlimited neighbours, the limited ones and the sorted
    // ball, each preceded by its count. cKDTree marks a missing neighbour with index n, which the
    // ii < n filter drops. Squared distances are recomputed from the coordinates, since squaring
    // the returned root would add rounding error.
    const std::vector<double> ref = testing_support::runPython(
        "import numpy as np\n"
        "from scipy.spatial import cKDTree\n"
        "pos = 1\n"
        "def take(k):\n"
        "    global pos\n"
        "    v = data[pos:pos + k]\n"
        "    pos += k\n"
        "    return v\n"
        "for _ in range(int(data[0])):\n"
        "    kind, n, nq, k, radius, maxr = take(6)\n"
        "    n, nq, k = int(n), int(nq), int(k)\n"
        "    pts = np.array(take(3 * n)).reshape(n, 3)\n"
        "    qs = np.array(take(3 * nq)).reshape(nq, 3)\n"
        "    tree = cKDTree(pts)\n"
        "    kk = min(k, n)\n"
        "    for q in qs:\n"
        "        for bound in (np.inf, maxr):\n"
        "            d, i = tree.query(q, k=kk, distance_upper_bound=bound)\n"
        "            d, i = np.atleast_1d(d), np.atleast_1d(i)\n"
        "            keep = [(dd, ii) for dd, ii in zip(d, i) if ii < n]\n"
        "            out.append(len(keep))\n"
        "            for dd, ii in keep:\n"
        "                diff = pts[ii] - q\n"
        "                out.extend([float(np.dot(diff, diff)), ii])\n"
        "        ball = sorted(tree.query_ball_point(q, r=radius))\n"
        "        out.append(len(ball))\n"
        "        out.extend(ball)\n",
        data);
    size_t pos = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case type " + std::to_string(c.type) + " n " + std::to_string(c.n));
        switch (c.type) {
            // The tolerance follows the precision of the coordinate type. The integer case allows
            // 1e-15 because the reference computes in double, which cannot hold every large
            // squared distance exactly.
            case 0: checkAgainstReference<float, uint32_t>(c, ref, pos, 2e-6); break;
            case 1: checkAgainstReference<double, uint32_t>(c, ref, pos, 1e-12); break;
            case 2: checkAgainstReference<int32_t, uint64_t>(c, ref, pos, 1e-15); break;
            case 3: checkAgainstReference<float, uint64_t>(c, ref, pos, 2e-6); break;
        }
    }
    // Leftover values would mean that the reader and the script disagree about the layout.
    EXPECT_EQ(pos, ref.size());
}

TEST(PointKdTree, EmptyAndDegenerateInputs) {
    PointKdTree<double, uint32_t> tree;
    // Both outputs start with stale content, so the checks below prove that a search clears them
    // even when it finds nothing.
    std::vector<uint32_t> out{7};
    PointKdTree<double, uint32_t>::ResultHeap result{{1.0, 1u}};
    const double origin[3] = {0, 0, 0};
    // Not built yet, then built over nothing: the root is a leaf with the empty box.
    tree.nearestSearch(origin, result, 3);
    EXPECT_TRUE(result.empty());
    tree.build(nullptr, 0);
    ASSERT_EQ(tree.nodes().size(), 1u);
    // The empty box is inverted, with its minimum at the largest value and its maximum at the
    // lowest, so that extending it by a first point would give exactly that point.
    EXPECT_EQ(tree.nodes()[0].minX, std::numeric_limits<double>::max());
    EXPECT_EQ(tree.nodes()[0].maxZ, std::numeric_limits<double>::lowest());
    EXPECT_FALSE(tree.radiusSearch(origin, out, false, 1.0));
    EXPECT_TRUE(out.empty());
    tree.nearestSearch(origin, result, 3);
    EXPECT_TRUE(result.empty());

    // All points equal: split by count down to the leaf size.
    std::vector<float> same(3 * 100, 2.5f);
    PointKdTree<float, uint64_t> equal;
    // Identical points cannot be separated by any coordinate, so a split that relied on position
    // would leave one side empty.
    equal.build(same.data(), 100, 16, 64);
    expectConsistent(equal);
    for (const auto& node : equal.nodes())
        if (node.children == 0) {
            EXPECT_LE(node.count, 16u);
            EXPECT_GE(node.count, 12u);  // 100 -> 50 -> 25 -> 12 or 13
        }
    const float at[3] = {2.5f, 2.5f, 2.5f};
    PointKdTree<float, uint64_t>::ResultHeap near;
    equal.nearestSearch(at, near, 5);
    ASSERT_EQ(near.size(), 5u);
    for (const auto& [d, i] : near) EXPECT_EQ(d, 0.0f);

    // The integer instance keeps the empty box at the int32 limits.
    PointKdTree<int32_t, uint64_t> ints;
    ints.build(nullptr, 0);
    EXPECT_EQ(ints.nodes()[0].minY, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(ints.nodes()[0].maxY, std::numeric_limits<int32_t>::min());
}

TEST(PointKdTree, LeafSizeAndDepthLimits) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<double> points(3 * 200);
    for (double& v : points) v = uniform(rng);
    struct Limits {
        uint64_t leafSize, maxDepth;
        size_t nodeCount;  // 0: more than 3
    };
    // A count equal to the leaf size is not split, so {200, 64} stays a single node, and a depth
    // limit of 0 also keeps only the root. Depth 1 allows one split: 1 + 2 = 3 nodes. With leaf
    // size 1 there are 200 leaves and 199 inner nodes, 399 together.
    const Limits cases[] = {{200, 64, 1}, {500, 64, 1}, {16, 0, 1}, {16, 1, 3}, {1, 64, 399}, {16, 64, 0}};
    for (const Limits& c : cases) {
        PointKdTree<double, uint32_t> tree;
        tree.build(points.data(), 200, c.leafSize, c.maxDepth);
        expectConsistent(tree);
        if (c.nodeCount)
            EXPECT_EQ(tree.nodes().size(), c.nodeCount) << c.leafSize << " " << c.maxDepth;
        else
            EXPECT_GT(tree.nodes().size(), 3u);
    }
}

TEST(PointKdTree, DistanceBoundsAreStrict) {
    // Points on the x axis at 0, 1, 2, ... 9.
    std::vector<double> points;
    for (int i = 0; i < 10; ++i) points.insert(points.end(), {double(i), 0, 0});
    PointKdTree<double, uint32_t> tree;
    tree.build(points.data(), 10, 2, 64);
    const double origin[3] = {0, 0, 0};
    std::vector<uint32_t> out;
    // With a strict bound a radius of 0 finds nothing, not even the point lying exactly on the
    // query.
    EXPECT_FALSE(tree.radiusSearch(origin, out, false, 0.0));
    EXPECT_TRUE(tree.radiusSearch(origin, out, false, 3.0));
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2}));  // the point at distance 3 is not inside

    PointKdTree<double, uint32_t>::ResultHeap result;
    PointKdTree<double, uint32_t>::NodeHeap heap;
    tree.nearestSearch(origin, result, heap, 10, 2.0);
    EXPECT_EQ(result.size(), 2u);  // 0 and 1; 2 lies exactly at maxRadius
    // A maxRadius of 0 or below means no limit, unlike the radius of 0 in radiusSearch.
    tree.nearestSearch(origin, result, heap, 4, 0.0);
    ASSERT_EQ(result.size(), 4u);
    // The front is the farthest of the four neighbours, point 3, with the squared distance 9.
    EXPECT_EQ(result.front(), (std::pair<double, uint32_t>{9.0, 3u}));
    tree.nearestSearch(origin, result, heap, 4, -1.0);
    EXPECT_EQ(result.size(), 4u);
    tree.nearestSearch(origin, result, heap, 0, 0.0);
    EXPECT_TRUE(result.empty());

    // Two points at the same distance from the query: the one held first is kept.
    const double middle[3] = {4.5, 0, 0};
    tree.nearestSearch(middle, result, heap, 1, 0.0);
    ASSERT_EQ(result.size(), 1u);
    // Points 4 and 5 are both 0.5 away, giving 0.25 squared. Only the distance is asserted, not
    // which of the two was kept.
    EXPECT_EQ(result.front().first, 0.25);

    // Integer points far apart: squared distances exact well beyond 32 bits; a point about 4e9 away is beyond
    // the int64 range of squared distances and out of reach, as documented.
    const std::vector<int32_t> far{-2000000000, 0, 0, 2000000000, 0, 0, 0, 1500000000, 0};
    PointKdTree<int32_t, uint64_t> ints;
    ints.build(far.data(), 3, 1, 64);
    const int32_t query[3] = {-2000000000, 10, 0};
    PointKdTree<int32_t, uint64_t>::ResultHeap intResult;
    ints.nearestSearch(query, intResult, 3);
    const auto sorted = sortedResult<PointKdTree<int32_t, uint64_t>>(intResult);
    // Point 1 is missing: its x difference of 4e9 squares to 1.6e19, above the int64 maximum of
    // about 9.2e18. Point 2 comes to about 6.25e18 and still fits.
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0], (std::pair<int64_t, uint64_t>{100, 0}));
    EXPECT_EQ(sorted[1], (std::pair<int64_t, uint64_t>{int64_t(2000000000) * 2000000000 + int64_t(1499999990) * 1499999990, 2}));
    std::vector<uint64_t> inside;
    // The radius squares to 6.76e18, which fits int64 and exceeds the 6.25e18 of point 2, so
    // points 0 and 2 are inside.
    EXPECT_TRUE(ints.radiusSearch(query, inside, false, int64_t(2600000000)));
    EXPECT_EQ(inside.size(), 2u);
}
