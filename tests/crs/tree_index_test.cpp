/*
 * Builds small trees from child-mask bytes and checks numbering, boxes, walks and edits against
 * values worked out by hand. A mask byte stands for one node, with a bit set for each slot that
 * has a child, and the bytes follow a depth-first walk, which also numbers the nodes. The counts,
 * offsets and sizes vectors run parallel to the nodes, so edits have to move them together. The
 * last test covers the names that tiles get from their slot paths.
 */
#include "crs/tree_index.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "crs/crs_transformer.h"

namespace {

constexpr uint32_t kNone = TreeIndex::kNone;

// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
TreeIndex fromMasks(std::vector<uint8_t> masks) {
    TreeIndex index;
    index.size[0] = index.size[1] = index.size[2] = 8;
    EXPECT_TRUE(index.buildFromMasks(masks));
    return index;
}

// Lists the nodes in visiting order. Setting skip before step() leaves out everything below the
// node just visited.
std::vector<uint32_t> walk(const TreeIndex& index, uint32_t skipAt = kNone) {
    std::vector<uint32_t> visited;
    for (TreeIndex::Iterator it(index); !it.done(); it.step()) {
        visited.push_back(it.current.node);
        // The carried box is the one computed from the root.
        EXPECT_EQ(it.current.box, index.nodeBox(it.current.node));
        if (it.current.node == skipAt)
            it.skip = true;
    }
    return visited;
}

// Slots go in as raw char values, not digits, so slot 0 is a zero byte and the string's length
// carries the depth.
std::string path(std::initializer_list<int> slots) {
    std::string out;
    for (int s : slots)
        out += char(s);
    return out;
}

}  // namespace

TEST(TreeIndex, MasksBuildTreesOrAreRefused) {
    struct Case {
        std::vector<uint8_t> masks;
        bool ok;
    };
    // 0x03 announces two children, so exactly two more bytes must follow. One is too few, and a
    // byte left over, as after 0x01, is refused as well.
    const Case cases[] = {
        {{}, true}, {{0x03, 0x00, 0x00}, true}, {{0x03, 0x00}, false}, {{0x01, 0x00, 0x00}, false},
        {{0x81, 0x02, 0x00, 0x00}, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> masks = c.masks;
        TreeIndex index;
        EXPECT_EQ(index.buildFromMasks(masks), c.ok) << c.masks.size();
    }
    // 0x81 has bits 0 and 7. The next byte belongs to the child in slot 0, whose bit 1 makes node
    // 2, and only then comes slot 7 as node 3.
    const TreeIndex index = fromMasks({0x81, 0x02, 0x00, 0x00});
    EXPECT_EQ(index.nodes[0].children[0], 1u);
    EXPECT_EQ(index.nodes[1].children[1], 2u);
    EXPECT_EQ(index.nodes[0].children[7], 3u);
    EXPECT_EQ(index.nodes[3].parent, 0u);
    EXPECT_EQ(index.maxDepth(), 3u);
    EXPECT_EQ(TreeIndex().maxDepth(), 0u);
    EXPECT_EQ(fromMasks({0x00}).maxDepth(), 1u);
    // Without data the shallowest data leaf is the depth itself.
    EXPECT_EQ(index.minDataDepth(), 3u);
    EXPECT_EQ(TreeIndex().childOrder(), std::vector<uint32_t>{0});
}

TEST(TreeIndex, BoxesPathsAndLookups) {
    // Root children in slots 2 and 7; the slot-2 child has a child in slot 5.
    TreeIndex index = fromMasks({0x84, 0x20, 0x00, 0x00});
    // Bit 0 of a slot picks the upper half in x, bit 1 in y, bit 2 in z. Slot 2 gives (0, 4, 0) to
    // (4, 8, 4); slot 5 within it takes upper x and z, which gives (2, 4, 2) to (4, 6, 4).
    const bbox3<double> deep = index.nodeBox(2);
    EXPECT_EQ(deep.min, vector3<double>(0.25 * 8, 0.5 * 8, 0.25 * 8));
    EXPECT_EQ(deep.max, vector3<double>(0.5 * 8, 0.75 * 8, 0.5 * 8));
    EXPECT_EQ(index.nodeBox(3), bbox3<double>({4, 4, 4}, {8, 8, 8}));
    EXPECT_EQ(index.nodeBox(kNone), bbox3<double>({0, 0, 0}, {8, 8, 8}));
    EXPECT_EQ(index.nodePath(2), path({2, 5}));
    EXPECT_EQ(index.nodePath(0), "");
    EXPECT_EQ(index.findNode(path({2, 5})), 2u);
    // Node 3 has no child in slot 0: findNode wants the full path, findDeepest settles for the
    // last node reached.
    EXPECT_EQ(index.findNode(path({7, 0})), kNone);
    EXPECT_EQ(index.findDeepest(path({7, 0})), 3u);
    EXPECT_EQ(index.findDeepest(path({1})), 0u);
    EXPECT_EQ(TreeIndex().findNode(""), kNone);
    // nodeDepth counts steps from the root, while maxDepth counts levels and gives 1 for a lone
    // root.
    EXPECT_EQ(index.nodeDepth(2), 2u);
    EXPECT_EQ(index.levelOrder(), (std::vector<uint32_t>{0, 1, 3, 2}));
    EXPECT_EQ(index.childOrder(), (std::vector<uint32_t>{0, 1, 3, 2}));

    index.offsets = {30, 10, 10, 5};
    std::vector<uint32_t> sorted{0, 1, 2};
    index.sortByOffset(sorted);
    EXPECT_EQ(sorted, (std::vector<uint32_t>{1, 2, 0}));

    EXPECT_TRUE(treeBoxIsEmpty(bbox3<double>({0, 0, 0}, {0, 0, 0})));
    EXPECT_FALSE(treeBoxIsEmpty(bbox3<double>({1, 1, 1}, {1, 1, 1})));
    EXPECT_EQ(octantBox(bbox3<double>({0, 0, 0}, {2, 2, 2}), 5), bbox3<double>({1, 0, 1}, {2, 1, 2}));
}

TEST(TreeIndex, WalksSkipSubtreesAndBoundLeaves) {
    // Root children in slots 1 and 6, the slot-1 child with a child in slot 0.
    const TreeIndex index = fromMasks({0x42, 0x01, 0x00, 0x00});
    EXPECT_EQ(walk(index), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(walk(index, 1), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(walk(TreeIndex()), std::vector<uint32_t>{});
    EXPECT_EQ(walk(fromMasks({0x00})), std::vector<uint32_t>{0});

    const CrsTransformer identity(matrix4x4<double>::identity());
    const bbox3<double> leaves = index.transformedBounds(identity, invertedBox());
    // Only leaves count: node 2 spans (4, 0, 0) to (6, 2, 2) and node 3 (0, 4, 4) to (4, 8, 8).
    // Node 1 would have pushed x to 8.
    EXPECT_EQ(leaves, bbox3<double>({0, 0, 0}, {6, 8, 8}));
    // The second box acts as a margin: its min is added to the low corner and its max to the high
    // one, so 6 becomes 7.
    const bbox3<double> grown = index.transformedBounds(matrix4x4<double>::identity(), bbox3<double>({-1, -1, -1}, {1, 1, 1}));
    EXPECT_EQ(grown, bbox3<double>({-1, -1, -1}, {7, 9, 9}));
    EXPECT_TRUE(TreeIndex().transformedBounds(identity, invertedBox()).isEmpty());
}

TEST(TreeIndex, EditsKeepEveryNodeVectorAligned) {
    // Root with children in slots 0 and 3; the slot-0 child holds data and is a leaf.
    TreeIndex index = fromMasks({0x09, 0x00, 0x00});
    index.counts = {0, 5, 0};
    index.offsets = {0, 100, 200};
    index.sizes = {1, 2, 3};
    // Node 1 is the only leaf with data and sits on the second level, so one new node brings it to
    // three. That node is appended as number 3, which leaves the existing numbers alone.
    index.extendDataLeaves(3);
    ASSERT_EQ(index.nodes.size(), 4u);
    EXPECT_EQ(index.nodes[1].children[0], 3u);
    EXPECT_EQ(index.counts.size(), 4u);
    EXPECT_EQ(index.offsets.size(), 4u);
    EXPECT_EQ(index.sizes.size(), 4u);
    index.extendDataLeaves(1);  // nothing above level 1
    EXPECT_EQ(index.nodes.size(), 4u);

    // Prune the slot-3 child, then compact what the root still reaches.
    index.pruneLeaves({1, 1, 0, 1});
    EXPECT_EQ(index.nodes[0].children[3], kNone);
    index.keepSubtree(kNone);
    ASSERT_EQ(index.nodes.size(), 3u);
    EXPECT_EQ(index.counts, (std::vector<uint32_t>{0, 5, 0}));
    // Old node 3 has become node 2, so the 200 of the pruned node is gone.
    EXPECT_EQ(index.offsets, (std::vector<uint64_t>{0, 100, 0}));
    EXPECT_EQ(index.sizes, (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(index.nodes[1].children[0], 2u);
    EXPECT_EQ(index.nodes[2].parent, 1u);

    // Keeping a subtree makes its node the root.
    index.keepSubtree(1);
    ASSERT_EQ(index.nodes.size(), 2u);
    EXPECT_EQ(index.nodes[0].parent, kNone);
    EXPECT_EQ(index.counts, (std::vector<uint32_t>{5, 0}));

    // A broken link is reported, not followed.
    TreeIndex broken = fromMasks({0x01, 0x00});
    broken.counts = {0, 0};
    broken.offsets = {0, 0};
    // The root still lists node 1 as its child, but node 1 now names a parent that does not exist.
    broken.nodes[1].parent = 5;
    EXPECT_THROW(broken.keepSubtree(kNone), assertion_error);
}

TEST(TileNames, SegmentsAndCells) {
    auto bytes = [](std::initializer_list<int> slots) { return std::vector<uint8_t>(slots.begin(), slots.end()); };
    struct Case {
        std::vector<uint8_t> path;
        uint64_t levels, segment;
        const char* name;
    };
    // A segment's letter counts its digits, from a for none to d for three. A name holds at most
    // levels - 1 digits, and the first segment takes the remainder: 8 levels give 7 digits, split
    // 1 + 3 + 3. A path that stops at a segment end above the last level gets a closing a. Segment
    // 0 means no splitting.
    const Case cases[] = {
        {bytes({0, 1, 2, 3, 4, 5}), 7, 3, "d012/d345"}, {bytes({0, 1}), 7, 3, "c01"},
        {bytes({0, 1, 2}), 7, 3, "d012/a"},             {bytes({0, 1, 2, 3}), 7, 3, "d012/b3"},
        {bytes({}), 7, 3, "a"},                          {bytes({0, 1, 2, 3, 4, 5, 6}), 8, 3, "b0/d123/d456"},
        {bytes({0}), 8, 3, "b0/a"},                      {bytes({3, 4}), 1, 3, "a"},
        {bytes({2, 5}), 4, 0, "c25"},                    {bytes({2, 5, 1}), 4, 0, "d251"},
        {bytes({2, 5, 1, 6, 7}), 4, 0, "d251"},  // longer than the tree: cut
    };
    for (const Case& c : cases)
        EXPECT_EQ(tileName(c.path, c.levels, c.segment), c.name);
    EXPECT_EQ(tileNameFromPath(std::string("\x02\x05", 2), 4, 0), "c25");
    // The bits of x = 101, y = 000 and z = 011 are read from the top: x alone gives 1, z alone 4,
    // x and z together 5.
    EXPECT_EQ(cellPath(5, 0, 3, 3), bytes({1, 4, 5}));
    EXPECT_EQ(cellPath(5, 0, 3, 0), bytes({}));
    EXPECT_EQ(tileNameFromCell(5, 0, 3, 3, 4, 0), "d145");
    EXPECT_EQ(tileName(bytes({1}), 0, 3), "");
}
