/*
 * Writes partition files, checks their bytes and reads them back, whole or one group at a time.
 * The layout is a 64-bit group count, a table of 64-bit offsets, then for each group a 32-bit
 * element count followed by its elements. The second test damages such a file in several ways and
 * expects an error that names the path.
 */
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>

#include "core/exceptions.h"
#include "support/test_support.h"
#include "tasks/photo/partition_groups.h"

using testing_support::readFileBytes;
using testing_support::runPython;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

using Tile = std::array<std::uint64_t, 2>;

// Turns the outcome into a string: the text of the exception, or an empty one if nothing was
// thrown, so a missing error shows up as a mismatch.
std::string message(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace

// Two tile groups {(0,0),(0,1)} and {(1,1)}: the layout read back by Python's struct module, and each group
// loaded on its own.
TEST(PartitionGroups, LayoutAndSingleGroupReads) {
    TempDir dir;
    const std::string path = dir.file("tiles.grp");
    savePartitionGroups(std::vector<std::vector<Tile>>{{{0, 0}, {0, 1}}, {{1, 1}}}, path);
    // 8 bytes of count and 16 of offsets, then 4 + 32 for the two tiles and 4 + 16 for the single
    // one: 80.
    EXPECT_EQ(readFileBytes(path).size(), 80u);
    const std::vector<double> out = runPython(
        "import struct\n"
        "b = open(r'''" + path + "''', 'rb').read()\n"
        "n, = struct.unpack_from('<Q', b, 0)\n"
        "table = struct.unpack_from('<%dQ' % n, b, 8)\n"
        "out.append(n)\n"
        "for o in table:\n"
        "    c, = struct.unpack_from('<I', b, o)\n"
        "    out.extend([o, c])\n"
        "    out.extend(struct.unpack_from('<%dQ' % (2 * c), b, o + 4))\n",
        {});
    // The records start at 24 and 60, since the first one is 36 bytes long. Each offset is
    // followed by its count and the tile numbers.
    EXPECT_EQ(out, (std::vector<double>{2, 24, 2, 0, 0, 0, 1, 60, 1, 1, 1}));

    // Filled beforehand to show that loading replaces the contents and does not append.
    std::vector<Tile> group{{9, 9}, {9, 9}, {9, 9}};
    loadPartitionGroup(1, group, path);
    EXPECT_EQ(group, (std::vector<Tile>{{1, 1}}));
    std::vector<std::vector<Tile>> all(5);
    loadPartitionGroups(all, path);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (std::vector<Tile>{{0, 0}, {0, 1}}));
    EXPECT_EQ(message([&] { loadPartitionGroup(2, group, path); }), "Can't load partition: out of range group index");

    savePartitionGroups(std::vector<std::vector<std::int32_t>>{}, path);
    // No groups leave just the count, eight zero bytes.
    EXPECT_EQ(readFileBytes(path), std::string(8, '\0'));
    std::vector<std::vector<std::int32_t>> none(3);
    loadPartitionGroups(none, path);
    EXPECT_TRUE(none.empty());
}

// Cut, foreign or lying files fail with the reader's message and the path; no count is trusted beyond the
// file's size.
TEST(PartitionGroups, DamagedFilesFailWithThePath) {
    TempDir dir;
    const std::string path = dir.file("groups.grp");
    savePartitionGroups(std::vector<std::vector<std::int32_t>>{{5, 3, 5}, {7}}, path);
    const std::string good = readFileBytes(path);
    std::string hugeCount = good;
    hugeCount[8 + 16] = '\xff';  // a first record of two billion elements
    hugeCount[8 + 16 + 3] = '\x7f';
    // Sets the top byte of the 64-bit group count, which then asks for a table far larger than the
    // file.
    std::string hugeGroups = good;
    hugeGroups[7] = '\x10';
    // Moves the first offset from 24 to 240, past the end of the 48-byte file.
    std::string badOffset = good;
    badOffset[8] = '\xf0';
    for (const std::string& bytes : {good.substr(0, good.size() - 2), good.substr(0, 5), hugeCount, hugeGroups,
                                     badOffset, std::string("PK\x03\x04 not a partition")}) {
        writeFileBytes(path, bytes);
        std::vector<std::vector<std::int32_t>> groups;
        EXPECT_EQ(message([&] { loadPartitionGroups(groups, path); }), "Can't load partition: " + path);
    }
    writeFileBytes(path, good.substr(0, good.size() - 2));
    std::vector<std::int32_t> group;
    EXPECT_EQ(message([&] { loadPartitionGroup(1, group, path); }), "Can't load partition: " + path);
    // The cut took two bytes of the last record only, so group 0 still loads from its own offset.
    loadPartitionGroup(0, group, path);
    EXPECT_EQ(group, (std::vector<std::int32_t>{5, 3, 5}));
    EXPECT_EQ(message([&] {
                  std::vector<std::int32_t> group;
                  loadPartitionGroup(0, group, dir.file("missing.grp"));
              }),
              "Can't open file: " + dir.file("missing.grp"));
}
