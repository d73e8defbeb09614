#include "image/geometry/selection_cursor.h"

#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

using namespace geometry;

namespace {

// A random octree: nodes split with a probability that falls with depth; split nodes have random child masks.
void randomTree(std::mt19937& rng, int depth, std::vector<uint8_t>& out) {
    std::uniform_int_distribution<int> mask(1, 255);
    if (depth >= 4 || std::uniform_real_distribution<double>(0, 1)(rng) < 0.25 * depth) {
        out.push_back(0);
        return;
    }
    const uint8_t m = uint8_t(mask(rng));
    out.push_back(m);
    for (int bit = 0; bit < 8; ++bit)
        if (m >> bit & 1) randomTree(rng, depth + 1, out);
}

// Path as a number: a leading 1, then one octal digit per level.
double pathKey(const std::vector<uint8_t>& path) {
    double key = 1;
    for (uint8_t o : path) key = key * 8 + o;
    return key;
}

const char* kWalker = R"(
stream = [int(v) for v in data]
n = len(stream)
class End(Exception):
    pass
def key(path):
    k = 1
    for o in path:
        k = k * 8 + o
    return k
def walk(pos, path):
    if pos >= n:
        raise End()
    m = stream[pos]
    out.extend([pos, len(path), key(path)])
    pos += 1
    for bit in range(8):
        if m >> bit & 1:
            pos = walk(pos, path + [bit])
    return pos
try:
    if n:
        walk(0, [])
except End:
    pass
)";

}  // namespace

TEST(SelectionCursor, WalksRandomStreamsInPreOrder) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 6; ++trial) {
        std::vector<uint8_t> full;
        randomTree(rng, 0, full);
        for (const uint64_t length : {uint64_t(full.size()), uint64_t(full.size() * 2 / 3), uint64_t(1)}) {
            const std::vector<uint8_t> stream(full.begin(), full.begin() + int64_t(length));
            const std::vector<double> ref =
                testing_support::runPython(kWalker, std::vector<double>(stream.begin(), stream.end()));
            std::vector<double> ours;
            for (SelectionCursor c(stream, nullptr); c.valid(); c.advance()) {
                ASSERT_LT(c.position(), stream.size());
                ours.insert(ours.end(), {double(c.position()), double(c.depth()), pathKey(c.path())});
            }
            EXPECT_EQ(ours, ref) << "trial " << trial << " length " << length;

            // One cursor seeking every node in pre-order finds each at its position.
            if (length == full.size()) {
                const std::vector<uint16_t> seekTable = buildSelectionSkipTable(stream);
                SelectionCursor seeker(stream, &seekTable);
                SelectionCursor walker(stream, nullptr);
                for (; walker.valid(); walker.advance()) {
                    ASSERT_TRUE(seeker.seek(walker.path()));
                    EXPECT_EQ(seeker.position(), walker.position());
                }
            }

            // Skipping every subtree of the root's children visits the children in order, with the table or
            // without it, and never stands past the end.
            const std::vector<uint16_t> table = buildSelectionSkipTable(stream);
            ASSERT_EQ(table.size(), stream.size());
            for (const std::vector<uint16_t>* skip : {static_cast<const std::vector<uint16_t>*>(nullptr), &table}) {
                SelectionCursor c(stream, skip);
                std::vector<double> children;
                if (c.valid() && c.node() != 0) c.advance();
                for (; c.valid(); c.skipSubtree()) {
                    ASSERT_LT(c.position(), stream.size());
                    children.push_back(pathKey(c.path()));
                }
                std::vector<double> expected;
                for (std::size_t i = 0; i < ref.size(); i += 3)
                    if (ref[i + 1] == 1) expected.push_back(ref[i + 2]);
                if (length == full.size()) EXPECT_EQ(children, expected);
            }
        }
    }
}

TEST(SelectionCursor, SkipTableAndSeek) {
    const std::vector<uint8_t> stream = {3, 0, 0};
    const std::vector<uint16_t> table = buildSelectionSkipTable(stream);
    EXPECT_EQ(table, (std::vector<uint16_t>{2, 0, 0}));
    SelectionCursor c(stream, &table);
    c.advance();
    EXPECT_EQ(c.path(), std::vector<uint8_t>{0});
    c.skipSubtree();
    EXPECT_EQ(c.path(), std::vector<uint8_t>{1});
    c.skipSubtree();
    EXPECT_FALSE(c.valid());

    SelectionCursor s(stream, &table);
    EXPECT_TRUE(s.seek({1}));
    EXPECT_EQ(s.position(), 2u);
    EXPECT_FALSE(s.seek({0}));  // behind the cursor
    EXPECT_FALSE(SelectionCursor(stream, &table).seek({2}));
    EXPECT_TRUE(SelectionCursor(stream, &table).seek({1, 5, 3}));  // inside a wholly selected child

    // Bytes after the root's subtree are never visited.
    const std::vector<uint8_t> overlong = {3, 0, 0, 7, 7};
    SelectionCursor o(overlong, nullptr);
    o.advance();
    o.advance();
    EXPECT_EQ(o.position(), 2u);
    o.advance();
    EXPECT_FALSE(o.valid());
    EXPECT_FALSE(SelectionCursor(overlong, nullptr).seek({2}));

    const std::vector<uint8_t> all = {0};
    EXPECT_TRUE(SelectionCursor(all, nullptr).seek({4, 4}));
    const std::vector<uint8_t> none;
    SelectionCursor empty(none, nullptr);
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.seek({}));

    // An unrecorded count (65535) makes the cursor count the subtree itself, with the same result.
    std::vector<uint8_t> deep = {0x81, 1, 1, 0, 0};
    std::vector<uint16_t> unrecorded = buildSelectionSkipTable(deep);
    EXPECT_EQ(unrecorded[0], 4);
    unrecorded[1] = 65535;
    SelectionCursor d(deep, &unrecorded);
    d.advance();
    d.skipSubtree();
    EXPECT_EQ(d.path(), std::vector<uint8_t>{7});
    EXPECT_EQ(d.position(), 4u);
    // Truncated inside the first child: skipping it runs into the end and stops there.
    const std::vector<uint8_t> cut = {0x81, 1, 1};
    SelectionCursor t(cut, nullptr);
    t.advance();
    t.skipSubtree();
    EXPECT_FALSE(t.valid());
    EXPECT_FALSE(SelectionCursor(cut, nullptr).seek({7}));
}
