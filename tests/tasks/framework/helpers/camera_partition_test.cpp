// Cameras split by their centres, and camera graphs split by METIS under size and neighbour limits.

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/workspace.h"
#include "tasks/framework/helpers/graph_partition.h"
#include "tasks/framework/helpers/spatial_grouping.h"

#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace {

// Cameras of a new chunk with their centres at the given points (identity rotation).
std::vector<std::shared_ptr<Camera>> camerasAt(const std::vector<vector3<double>>& centers) {
    // The static pointer keeps the workspace alive after the return; each new call lets go of the
    // one before.
    static std::shared_ptr<Workspace> keep;
    keep = Workspace::create();
    const auto chunk = keep->addChunk();
    for (const auto& c : centers) {
        auto camera = chunk->addCamera();
        matrix4x4<double> pose = matrix4x4<double>::identity();
        // The matrix is stored row by row, so elements 3, 7 and 11 are its last column, the
        // translation.
        pose.m[3] = c.x;
        pose.m[7] = c.y;
        pose.m[11] = c.z;
        camera->setTransform(pose);
    }
    return chunk->frameAt(0)->cameras();
}

std::vector<std::size_t> sizes(const std::vector<KeySet>& groups) {
    std::vector<std::size_t> result;
    for (const auto& g : groups) result.push_back(g.size());
    return result;
}

// Turns an assertion_error into its message. An exception of another type passes through and fails
// the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const assertion_error& e) {
        return e.what();
    }
    return "no failure";
}

}  // namespace

TEST(SpatialGrouping, ProportionalCutsAcrossTheLargestSpread) {
    std::vector<vector3<double>> line;
    std::mt19937 random(3);
    // The jitter is tiny beside the spacing of 1, so x remains the axis of largest spread and the
    // order along it can't change.
    std::uniform_real_distribution<double> jitter(-0.01, 0.01);
    for (int i = 0; i < 10; ++i) line.push_back({double(i), jitter(random), jitter(random)});
    const auto cameras = camerasAt(line);
    std::vector<KeySet> groups;
    groupCamerasSpatially(cameras, groups, 3, graph_partition::kNoLimit);
    // At most 3 cameras each takes ceil(10 / 3) = 4 groups. Cutting 10 into 5 and 5, then each 5
    // into 2 and 3, gives these sizes.
    EXPECT_EQ(sizes(groups), (std::vector<std::size_t>{2, 3, 2, 3}));
    groupCamerasSpatially(cameras, groups, 3, 3);
    // The limit of 3 groups wins over the size limit: 3 of 10 are cut off, the other 7 split into
    // 3 and 4, and the last group is larger than asked.
    EXPECT_EQ(sizes(groups), (std::vector<std::size_t>{3, 3, 4}));
    groupCamerasSpatially(cameras, groups, 5, graph_partition::kNoLimit);
    ASSERT_EQ(groups.size(), 2u);
    KeySet low;
    for (int i = 0; i < 5; ++i) low.insert(cameras[i]->key());
    // The axis may point either way along the line, so the low half can come first or second.
    EXPECT_TRUE(groups[0] == low || groups[1] == low);
    groupCamerasSpatially(cameras, groups, 100, graph_partition::kNoLimit);
    EXPECT_EQ(sizes(groups), (std::vector<std::size_t>{10}));

    // Two cameras give no axis: they keep their order.
    const auto pair = camerasAt({{5, 0, 0}, {0, 0, 0}});
    groupCamerasSpatially(pair, groups, 1, graph_partition::kNoLimit);
    ASSERT_EQ(groups.size(), 2u);
    // Sorting by x would have put the second camera, at 0, in front of the first, at 5.
    EXPECT_EQ(*groups[0].begin(), pair[0]->key());

    groupCamerasSpatially({}, groups, 3, graph_partition::kNoLimit);
    EXPECT_TRUE(groups.empty());
    // A limit of zero groups gives an empty result, while a group size of zero is an error.
    groupCamerasSpatially(cameras, groups, 3, 0);
    EXPECT_TRUE(groups.empty());
    EXPECT_THROW(groupCamerasSpatially(cameras, groups, 0, 4), std::invalid_argument);
}

TEST(GraphPartition, SimpleCasesAndBrokenInput) {
    std::vector<std::vector<std::uint64_t>> groups;
    // Everything fits into one group, which keeps the order of the list instead of sorting it.
    partitionGraph({5, 3, 9, 1, 7}, {{5, 3}}, groups, 10, graph_partition::kNoLimit);
    EXPECT_EQ(groups, (std::vector<std::vector<std::uint64_t>>{{5, 3, 9, 1, 7}}));
    partitionGraph({}, {}, groups, 10, graph_partition::kNoLimit);
    EXPECT_EQ(groups, (std::vector<std::vector<std::uint64_t>>{{}}));
    // An empty graph gives one empty group when neighbours are unlimited, but no group at all once
    // there is a neighbour limit.
    partitionGraph({}, {}, groups, 10, 4);
    EXPECT_TRUE(groups.empty());
    // Groups of one vertex are accepted although each has a neighbour outside and the limit is 0.
    partitionGraph({4, 2, 8}, {{4, 2}, {2, 8}}, groups, 1, 0);
    EXPECT_EQ(groups, (std::vector<std::vector<std::uint64_t>>{{4}, {2}, {8}}));

    EXPECT_NE(failure([&] { partitionGraph({1, 2}, {}, groups, 0, 3); }).find("Assertion \""), std::string::npos);
    const std::vector<std::uint64_t> four{0, 1, 2, 3};
    // The broken lists hold a repeated edge, the same edge in both directions, and an edge from a
    // vertex to itself.
    for (const std::vector<GraphEdge>& broken : {std::vector<GraphEdge>{{0, 1}, {0, 1}},
                                                 std::vector<GraphEdge>{{0, 1}, {1, 0}},
                                                 std::vector<GraphEdge>{{2, 2}}})
        EXPECT_NE(failure([&] { partitionGraph(four, broken, groups, 2, graph_partition::kNoLimit); }),
                  "no failure");
    // Here the vertices are 0 to 2, given by their count, so 3 is out of range.
    EXPECT_NE(failure([&] { partitionGraphByCount(3, {{0, 3}}, groups, 2, graph_partition::kNoLimit); }),
              "no failure");
}

// A grid graph of cameras with a few pairs to cameras outside the list: every group keeps both limits and
// every vertex lands once.
TEST(GraphPartition, GroupsKeepTheirSizeAndNeighbourLimits) {
    const int side = 12;
    std::vector<std::uint32_t> vertices;
    std::vector<GraphEdge32> edges;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // Ids run from 1000 to 1143, so code that mistakes an id for an index into the list
            // would show up.
            const std::uint32_t v = 1000 + y * side + x;
            vertices.push_back(v);
            if (x + 1 < side) edges.push_back({v, v + 1});
            if (y + 1 < side) edges.push_back({v, v + side});
            if (x + 1 < side && y + 1 < side) edges.push_back({v, v + side + 1});
        }
    // Vertex 1 is not in the list, yet it counts as an outside neighbour of the groups that hold
    // 1000 or 1001.
    edges.push_back({1000, 1});
    edges.push_back({1001, 1});
    // The shuffle makes list order differ from grid order; otherwise the order check at the end
    // would prove little.
    std::shuffle(vertices.begin(), vertices.end(), std::mt19937(5));
    // In the first pair only the size can bind, as 145 vertices exist in all, fewer than 200. The
    // other two make the neighbour limit matter as well.
    for (const auto& [maxSize, maxExternal] : {std::pair<std::uint64_t, std::uint64_t>{50, 200}, {20, 12}, {10, 16}}) {
        std::vector<std::vector<std::uint32_t>> groups;
        partitionGraph32(vertices, edges, groups, maxSize, maxExternal);
        // A multiset shows a vertex that was placed twice as well as one that was lost.
        std::multiset<std::uint32_t> seen;
        std::map<std::uint32_t, std::size_t> groupOf;
        for (std::size_t g = 0; g < groups.size(); ++g)
            for (std::uint32_t v : groups[g]) {
                seen.insert(v);
                groupOf[v] = g;
            }
        EXPECT_EQ(seen, std::multiset<std::uint32_t>(vertices.begin(), vertices.end()));
        // Sets, because a neighbour reached over several edges counts once.
        std::vector<std::set<std::uint32_t>> external(groups.size());
        for (const auto& [a, b] : edges) {
            const bool inA = groupOf.count(a), inB = groupOf.count(b);
            // inB has to be tested before groupOf[b] is read: operator[] would insert the outside
            // vertex 1 with group 0, and later edges would take it for a member.
            if (inA && (!inB || groupOf[a] != groupOf[b])) external[groupOf[a]].insert(b);
            if (inB && (!inA || groupOf[a] != groupOf[b])) external[groupOf[b]].insert(a);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
            EXPECT_LE(groups[g].size(), maxSize);
            // A single vertex can't be split any further, so the neighbour limit is not asked of
            // it.
            if (groups[g].size() > 1) { EXPECT_LE(external[g].size(), maxExternal) << maxSize; }
            // Inside a group the vertices keep the order of the list.
            std::vector<std::size_t> order;
            for (std::uint32_t v : groups[g])
                order.push_back(std::find(vertices.begin(), vertices.end(), v) - vertices.begin());
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
    }
}
