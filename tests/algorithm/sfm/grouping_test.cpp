/*
 * Checks how vertices are joined into groups along weighted links, and how parts are placed in one
 * frame by similarity transforms. The grouping tests call groupBySpanningTree on tiny graphs
 * first, then go through CameraGrouping, which sums pair weights into links between groups before
 * it clusters them. The alignment tests build each part's local observations from a known
 * transform, run align from part 0 and compare the result with that transform and with a numpy
 * solution. Console messages are checked by capturing stdout around the call.
 */
#include "algorithm/sfm/grouping.h"
#include "algorithm/sfm/part_aligner.h"
#include "core/exceptions.h"
#include "geom/rotation.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Groups = std::vector<VertexGroup>;

TEST(GroupBySpanningTree, StarsChainsAndSizeLimits) {
    // Vertex 1 touches both edges, and the expected group lists it first, followed by 0 and 2, so
    // the order inside the group matters here.
    GroupingGraph path(3, false);
    path.addEdge(0, 1, 5);
    path.addEdge(1, 2, 3);
    EXPECT_EQ(groupBySpanningTree(path, 0, 0), (Groups{{1, 0, 2}}));

    // The weak middle link (1 against 9 on either side) is the one that gets cut, leaving {0, 1}
    // and {2, 3}.
    GroupingGraph chain(4, false);
    chain.addEdge(0, 1, 9);
    chain.addEdge(1, 2, 1);
    chain.addEdge(2, 3, 9);
    Groups split = groupBySpanningTree(chain, 0, 0);
    ASSERT_EQ(split.size(), 2u);
    // The order of the two groups is not part of the expectation, so they are put in a fixed order
    // before the comparison.
    if (split[0][0] == 2) std::swap(split[0], split[1]);
    EXPECT_EQ(split, (Groups{{0, 1}, {2, 3}}));

    // Each vertex stands for a group of 60 members, above the limits of 50, so the link of weight
    // 7 does not join them.
    GroupingGraph heavy(std::vector<VertexGroup>(2, VertexGroup(60)), false);
    heavy.addEdge(0, 1, 7);
    EXPECT_EQ(groupBySpanningTree(heavy, 50, 50), (Groups{{0}, {1}}));
    EXPECT_EQ(groupBySpanningTree(GroupingGraph(3, false), 0, 0), (Groups{{0}, {1}, {2}}));
    EXPECT_TRUE(groupBySpanningTree(GroupingGraph(0, false), 0, 0).empty());

    // The single edge gives a tree of size 1, while the vertex count still includes the isolated
    // vertex 2.
    GroupingGraph verbose(3, true);
    verbose.addEdge(0, 1, 2);
    testing::internal::CaptureStdout();
    groupBySpanningTree(verbose, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Spanning tree size is 1 Vertex number is 3\n");
}

TEST(CameraGrouping, LinkWeightsAndMerging) {
    // Groups {0..3} and {4..6}: twelve member pairs weighing 1 .. 12; the ten largest sum to 75.
    CameraGrouping::PairWeights w;
    int64_t k = 1;
    // Both key orders get the same weight. The pairs add up to 78, and leaving out the two
    // smallest (1 and 2) gives the expected 75.
    for (uint64_t u = 0; u < 4; ++u)
        for (uint64_t v = 4; v < 7; ++v, ++k) w[{u, v}] = w[{v, u}] = k;
    w[{7, 8}] = w[{8, 7}] = 0;   // only zero weight: no link
    w[{0, 99}] = w[{99, 0}] = 5;  // a vertex beyond the count is ignored
    w[{0, 1}] = w[{1, 0}] = 40;  // members of one group never link
    CameraGrouping grouping(9, w, false);
    grouping.mergeGroups({{0, 1, 2, 3}, {4, 5, 6}, {7}, {8}});
    const auto links = grouping.groupLinkWeights();
    EXPECT_EQ(links, (CameraGrouping::LinkWeights{{{0, 1}, 75}}));
    EXPECT_EQ(grouping.symmetricGroupLinkWeights().at({1, 0}), 75);
    // The result holds indices into the current groups, not vertices: groups 0 and 1 have 4 + 3 =
    // 7 members and join, while 2 and 3 have no link.
    EXPECT_EQ(grouping.clusterGroups(50, 50), (Groups{{0, 1}, {2}, {3}}));

    CameraGrouping two(4, {}, true);
    two.mergeGroups({{0, 3}, {1, 2}});
    testing::internal::CaptureStdout();
    // The arguments index the groups left by the first merge. Group 1 is named first, so its
    // members {1, 2} precede {0, 3}.
    two.mergeGroups({{1, 0}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Groups number is 1\n");
    EXPECT_EQ(two.groups(), (Groups{{1, 2, 0, 3}}));
    EXPECT_TRUE(CameraGrouping(0, {}, false).groups().empty());
}

// Parts seeing a cloud through known similarities; part 2 shares points with part 1 only, part 3 sees only
// two points of the others, part 4 three points on one line.
TEST(PartAligner, RecoversKnownSimilarities) {
    std::mt19937 random(3);
    std::uniform_real_distribution<double> u(-5, 5);
    std::vector<vector3<double>> world(40);
    for (auto& p : world) p = {u(random), u(random), u(random)};
    // Three points on the diagonal x = y = z. A rotation about that line leaves them in place, so
    // they cannot fix a part's orientation.
    world[37] = {1, 1, 1};
    world[38] = {2, 2, 2};
    world[39] = {3, 3, 3};
    struct Truth {
        double omega[3], scale, t[3];
        std::vector<uint64_t> seen;
    };
    std::vector<Truth> truth = {{{0, 0, 0}, 1, {0, 0, 0}, {}},
                                {{0.3, -0.2, 0.5}, 1.7, {2, -1, 4}, {}},
                                {{-0.6, 0.1, 0.2}, 0.4, {-3, 5, 1}, {}},
                                {{0.1, 0.1, 0.1}, 1.0, {1, 1, 1}, {0, 1}},
                                {{0.2, 0.0, 0.0}, 1.0, {0, 0, 0}, {37, 38, 39}}};
    // Parts 0 and 1 share points 10 to 19, and parts 1 and 2 share 22 to 29. Part 2 can therefore
    // be placed only once part 1 has been.
    for (uint64_t i = 0; i < 20; ++i) truth[0].seen.push_back(i);
    for (uint64_t i = 10; i < 30; ++i) truth[1].seen.push_back(i);
    for (uint64_t i = 22; i < 37; ++i) truth[2].seen.push_back(i);
    // The reference sees the collinear points too, so part 4 has three shared points and fails
    // because of their geometry, not their number.
    for (uint64_t i : {37, 38, 39}) truth[0].seen.push_back(i);

    PartAligner aligner(truth.size(), world.size());
    aligner.verbose = false;
    std::vector<matrix4x4<double>> expected;
    std::vector<double> data;
    for (size_t k = 0; k < truth.size(); ++k) {
        // local = (R^T (world - t)) / s, so that the part's transform is s R x + t.
        double R[9];
        rotationVectorToMatrix(truth[k].omega, R);
        matrix4x4<double> T = matrix4x4<double>::identity();
        for (int r = 0; r < 3; ++r) {
            // Both matrices are stored by rows: R has a stride of 3 and T a stride of 4, with the
            // translation at entries 3, 7 and 11.
            for (int c = 0; c < 3; ++c) T.m[4 * r + c] = truth[k].scale * R[3 * r + c];
            T.m[4 * r + 3] = truth[k].t[r];
        }
        expected.push_back(T);
        aligner.parts[k].estimateScale = true;
        for (uint64_t i : truth[k].seen) {
            const vector3<double> d = world[i] - vector3<double>{truth[k].t[0], truth[k].t[1], truth[k].t[2]};
            PartAligner::Observation o;
            o.point = i;
            // Entries 0, 3 and 6 form the first column of R, so these three lines multiply by its
            // transpose.
            o.x = (R[0] * d.x + R[3] * d.y + R[6] * d.z) / truth[k].scale;
            o.y = (R[1] * d.x + R[4] * d.y + R[7] * d.z) / truth[k].scale;
            o.z = (R[2] * d.x + R[5] * d.y + R[8] * d.z) / truth[k].scale;
            aligner.parts[k].observations.push_back(o);
            // One row of six per observation, local then world coordinates, which the script
            // restores with reshape(-1, 6).
            if (k == 1) data.insert(data.end(), {o.x, o.y, o.z, world[i].x, world[i].y, world[i].z});
        }
    }
    // Part 0 was given the identity as its true transform, so taking it as reference makes the
    // recovered frame the world frame.
    aligner.align(0);
    EXPECT_TRUE(aligner.parts[0].placed && aligner.parts[1].placed && aligner.parts[2].placed);
    EXPECT_FALSE(aligner.parts[3].placed);
    EXPECT_FALSE(aligner.parts[4].placed);
    for (size_t k = 0; k < 3; ++k)
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(aligner.parts[k].transform.m[i], expected[k].m[i], 1e-9) << k;

    // Umeyama's closed form in numpy from part 1's own observations gives the same transform.
    const std::vector<double> ref = testing_support::runPython(R"(
import numpy as np
d = np.array(data).reshape(-1, 6); a = d[:, :3]; b = d[:, 3:]
ma, mb = a.mean(0), b.mean(0)
U, S, Vt = np.linalg.svd((b - mb).T @ (a - ma) / len(a))
D = np.diag([1, 1, np.sign(np.linalg.det(U @ Vt))])
R = U @ D @ Vt
s = np.trace(np.diag(S) @ D) / ((a - ma) ** 2).sum(1).mean()
T = np.eye(4); T[:3, :3] = s * R; T[:3, 3] = mb - s * R @ ma
out.extend(T.ravel())
)",
                                                               data);
    ASSERT_EQ(ref.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(aligner.parts[1].transform.m[i], ref[i], 1e-9);
}

TEST(PartAligner, ReferenceAloneAndRigidReference) {
    PartAligner aligner(2, 4);
    for (uint64_t i = 0; i < 4; ++i) aligner.parts[0].observations.push_back({i, double(i), double(i * i), 1.0 - i});
    // Set to true on purpose: align must clear it for the reference, whose scale defines that of
    // the result.
    aligner.parts[0].estimateScale = true;
    aligner.parts[1].estimateScale = false;
    testing::internal::CaptureStdout();
    aligner.align(0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(aligner.parts[0].estimateScale);
    EXPECT_TRUE(aligner.parts[0].placed);
    size_t lines = 0;
    // Searching again from p + 1 moves past the match just counted.
    for (size_t p = out.find("optimize: 4 points, "); p != std::string::npos; p = out.find("optimize: 4 points, ", p + 1))
        ++lines;
    EXPECT_EQ(lines, 5u) << out;
    EXPECT_EQ(out.find("adding"), std::string::npos);
    const matrix4x4<double> I = matrix4x4<double>::identity();
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(aligner.parts[0].transform.m[i], I.m[i], 1e-12);
}

}  // namespace
