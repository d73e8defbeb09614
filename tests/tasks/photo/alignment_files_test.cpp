/*
 * Pins down the files that alignment stages use to pass on their results: merging groups, match
 * counts, block indexes, blocks and camera partitions. Values are saved, measured in bytes, loaded
 * again and compared, and the files are then cut or given false counts to see that loading fails
 * with a message naming the path. Each format begins with an 8-byte entry count, which is why an
 * empty list of blocks still takes 8 bytes and why a false count has to be caught.
 */
#include <gtest/gtest.h>

#include <functional>

#include "photo_test_support.h"
#include "support/test_support.h"
#include "tasks/photo/alignment_files.h"
#include "tasks/photo/camera_block_io.h"
#include "tasks/photo/partition_groups.h"

using photo_test::errorMessage;
using testing_support::readFileBytes;
using testing_support::runPython;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {


// Sets one element and relies on the default transform being the identity, which the check of
// element (3, 3) after loading confirms.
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
    // 8 bytes for the group count, 2 offsets of 8, 2 entry counts of 4 and 5 placements of 132
    // make 8 + 16 + 8 + 660 = 692.
    EXPECT_EQ(readFileBytes(path).size(), 692u);
    // A reader independent of the C++ code, so a mistake made alike in saving and loading would
    // still show. A placement is a 4-byte number and 16 doubles without padding; e[4] is the
    // fourth double, row 0 column 3 of a matrix stored by rows.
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
    // Index 1 is the second group, found through the offset table.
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
    // Each entry is two camera identifiers of 8 bytes and a 4-byte count, so the file has 8 + 40 =
    // 48 bytes.
    EXPECT_EQ(readFileBytes(matches).size(), 8u + 2 * 20);
    // Starts with an unrelated entry to show that loading replaces the contents and does not
    // append.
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
    // The failed load must leave the list as the last good load filled it.
    EXPECT_EQ(loaded, counts);
    std::string lying = readFileBytes(blocks);
    // Changes a high byte of the 8-byte count: 3 becomes 3 + 2^48 on a little-endian machine, far
    // more than the 24 bytes that follow can hold. The reader has to notice this before it
    // reserves memory.
    lying[6] = '\x01';
    writeFileBytes(blocks, lying);
    EXPECT_EQ(errorMessage([&] { loadBlockIndex(index, blocks); }), "Can't load block index: " + blocks);
    writeFileBytes(dir.file("align2.grp"), std::string(12, '\x7f'));
    std::vector<MergingGroup> groups;
    EXPECT_EQ(errorMessage([&] { loadMergingGroups(groups, dir.file("align2.grp")); }),
              "Can't load groups: " + dir.file("align2.grp"));
}

// Blocks survive their file: a block with sensors, calibration extras, nested component groups and points
// reads back to the same stored form; an empty file is 8 bytes, and cut, lying or missing files fail with the
// reader's message and the path.
TEST(AlignmentFiles, BlockFilesRoundTripAndRefuseDamage) {
    TempDir dir;
    // Fills parts of varying length and depth, because a slip in one of them would shift
    // everything stored after it.
    auto block = std::make_shared<SFM::Block>();
    block->sensors.resize(2);
    block->sensors[1].calibration.f = 1234.5;
    block->sensors[1].calibration.ebnerForWrite().c[3] = 0.25;
    block->sensors[1].calibration.corrections.coeffs = {1, 2, 3};
    block->sensors[1].calibrationCovariance = {0.5, 0.1};
    block->cameras.resize(3);
    block->cameras[2].aligned = 1;
    block->images.resize(3);
    block->components.resize(1);
    block->components[0].members = {0, 2};
    block->components[0].groups.resize(1);
    block->components[0].groups[0].members = {2};
    block->components[0].groups[0].groups.resize(1);
    block->controlPoints.resize(1);
    block->controlPoints[0].observations.resize(2);
    block->points.resize(4);
    block->points[3].x = -7.5;
    block->cameraIds.push_back({6, 42});
    const std::string path = dir.file("blocks1_0.dat");
    saveBlocks({block, std::make_shared<SFM::Block>()}, path);

    std::vector<CameraBlock> loaded;
    loadBlocks(loaded, path);
    ASSERT_EQ(loaded.size(), 2u);
    // Comparing stored forms covers the whole block at once, but a field that the writer skips
    // would be absent from both sides. The two direct checks below guard against that for the
    // calibration extras and the nested groups.
    EXPECT_EQ(serializeBlock(*loaded[0]), serializeBlock(*block));
    EXPECT_EQ(loaded[0]->sensors[1].calibration.ebner().c[3], 0.25);
    EXPECT_EQ(loaded[0]->components[0].groups[0].groups.size(), 1u);
    EXPECT_EQ(loaded[1]->cameras.size(), 0u);
    SFM::Block second;
    // The second block is empty, so its load also shows that the offset past a large first block
    // is right. Index 2 is one past the end and must fail.
    loadBlock(1, second, path);
    EXPECT_EQ(serializeBlock(second), serializeBlock(SFM::Block()));
    EXPECT_NE(errorMessage([&] { loadBlock(2, second, path); }).find("Can't load block: "), std::string::npos);

    saveBlocks({}, dir.file("empty.dat"));
    EXPECT_EQ(readFileBytes(dir.file("empty.dat")).size(), 8u);

    const std::string good = readFileBytes(path);
    // Three kinds of damage: the end cut off, a cut after 20 bytes, and a count of 2^60 - 1 in
    // front of intact data. Each is made from the good bytes, so one does not build on another.
    for (const std::string& damaged : {good.substr(0, good.size() - 3), good.substr(0, 20),
                                       std::string("\xff\xff\xff\xff\xff\xff\xff\x0f", 8) + good.substr(8)}) {
        writeFileBytes(path, damaged);
        EXPECT_EQ(errorMessage([&] { loadBlocks(loaded, path); }), "Can't load blocks: " + path);
    }
    EXPECT_EQ(errorMessage([&] { loadBlocks(loaded, dir.file("none.dat")); }),
              "Can't load blocks: " + dir.file("none.dat"));
    BlockIndex index;
    EXPECT_EQ(errorMessage([&] { loadBlockIndex(index, dir.file("blocks9.dat")); }),
              "Can't load block index: " + dir.file("blocks9.dat"));
}

TEST(AlignmentFiles, CameraPartitionReadsGroupsAsSets) {
    TempDir dir;
    const std::string path = dir.file("align0.grp");
    // The repeated 5 collapses and the order is lost, giving {3, 5}, while the empty group stays
    // so that later group numbers do not shift.
    savePartitionGroups(std::vector<std::vector<std::int32_t>>{{5, 3, 5}, {}}, path);
    // Three old sets against two in the file: leftovers would show if loading did not reset the
    // list first.
    std::vector<std::set<std::int32_t>> partition = {{1}, {2}, {3}};
    loadCameraPartition(partition, path);
    EXPECT_EQ(partition, (std::vector<std::set<std::int32_t>>{{3, 5}, {}}));
    savePartitionGroups(std::vector<std::vector<std::int32_t>>{}, path);
    loadCameraPartition(partition, path);
    EXPECT_TRUE(partition.empty());
}
