#include <gtest/gtest.h>

#include <functional>

#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/alignment_files.h"

using photo_test::errorMessage;
using testing_support::readFileBytes;
using testing_support::runPython;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {


BlockPlacement placement(std::uint32_t block, double shift) {
    BlockPlacement p;
    p.block = block;
    p.transform(0, 3) = shift;
    return p;
}

}  // namespace

// Merging groups of 2 and 3 entries take 692 bytes; Python's struct module reads the block numbers and the
// placements back, and one group loads on its own.
TEST(AlignmentFiles, MergingGroupsLayout) {
    TempDir dir;
    const std::string path = dir.file("align1.grp");
    const std::vector<MergingGroup> groups = {{placement(0, 0), placement(3, 1.5)},
                                              {placement(1, 0), placement(2, -2), placement(4, 7)}};
    saveMergingGroups(groups, path);
    EXPECT_EQ(readFileBytes(path).size(), 692u);
    const std::vector<double> out = runPython(
        "import struct\n"
        "b = open(r'''" + path + "''', 'rb').read()\n"
        "n, = struct.unpack_from('<Q', b, 0)\n"
        "for o in struct.unpack_from('<%dQ' % n, b, 8):\n"
        "    c, = struct.unpack_from('<I', b, o)\n"
        "    for i in range(c):\n"
        "        e = struct.unpack_from('<i16d', b, o + 4 + 132 * i)\n"
        "        out.extend([e[0], e[4]])\n",
        {});
    EXPECT_EQ(out, (std::vector<double>{0, 0, 3, 1.5, 1, 0, 2, -2, 4, 7}));
    MergingGroup second;
    loadMergingGroup(1, second, path);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[2].block, 4u);
    EXPECT_EQ(second[2].transform(0, 3), 7.0);
    EXPECT_EQ(second[2].transform(3, 3), 1.0);
}

TEST(AlignmentFiles, MatchCountsAndBlockIndexRoundTripAndRefuseDamage) {
    TempDir dir;
    const std::string matches = dir.file("matches.dat"), blocks = dir.file("blocks0.dat");
    const MatchCounts counts = {{{{6, 1}, {6, 2}}, 120u}, {{{6, 1}, {22, 0}}, 7u}};
    saveMatchCounts(counts, matches);
    EXPECT_EQ(readFileBytes(matches).size(), 8u + 2 * 20);
    MatchCounts loaded = {{{{6, 9}, {6, 9}}, 1u}};
    loadMatchCounts(loaded, matches);
    EXPECT_EQ(loaded, counts);
    saveBlockIndex({{0, 0}, {1, 0}, {1, 1}}, blocks);
    EXPECT_EQ(readFileBytes(blocks).size(), 8u + 3 * 8);
    BlockIndex index;
    loadBlockIndex(index, blocks);
    EXPECT_EQ(index, (BlockIndex{{0, 0}, {1, 0}, {1, 1}}));

    const std::string good = readFileBytes(matches);
    writeFileBytes(matches, good.substr(0, good.size() - 1));
    EXPECT_EQ(errorMessage([&] { loadMatchCounts(loaded, matches); }), "Can't load match counts: " + matches);
    EXPECT_EQ(loaded, counts);
    std::string lying = readFileBytes(blocks);
    lying[6] = '\x01';
    writeFileBytes(blocks, lying);
    EXPECT_EQ(errorMessage([&] { loadBlockIndex(index, blocks); }), "Can't load block index: " + blocks);
    writeFileBytes(dir.file("align2.grp"), std::string(12, '\x7f'));
    std::vector<MergingGroup> groups;
    EXPECT_EQ(errorMessage([&] { loadMergingGroups(groups, dir.file("align2.grp")); }),
              "Can't load groups: " + dir.file("align2.grp"));
}
