/*
 * Writes and reads the binary files that alignment steps exchange: match counts, merging groups,
 * block indexes, camera blocks and camera partitions. Savers build their records in memory, write
 * them and end in finish, which reports failed writes. Counts and offsets are raw 64-bit numbers
 * in the machine's byte order. They are compared with the file size before they are used here, so
 * that a damaged file ends in a file_io_error and not in a huge allocation.
 */
#include "tasks/photo/alignment_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "core/exceptions.h"
#include "core/utf8_fstream.h"
#include "tasks/photo/camera_block_io.h"
#include "tasks/photo/partition_groups.h"

namespace {

// The stored form of one merging entry: 4 + 16 x 8 bytes, nothing between the fields.
#pragma pack(push, 1)
struct StoredMergingEntry {
    std::int32_t block;
    // With the usual 8-byte alignment of double, this array would start at byte 8 without the
    // packing and an entry would take 136 bytes.
    double transform[16];
};
#pragma pack(pop)
static_assert(sizeof(StoredMergingEntry) == 132, "a merging entry is stored in 132 bytes");

#pragma pack(push, 1)
// Flat form of one MatchCounts entry: the type and key of both objects, then the number of
// matches.
struct StoredMatchCount {
    std::int32_t typeA;
    std::int32_t keyA;
    std::int32_t typeB;
    std::int32_t keyB;
    std::int32_t matches;
};
#pragma pack(pop)
static_assert(sizeof(StoredMatchCount) == 20, "a match count is stored in 20 bytes");

// Matches the plain list of 32-bit numbers that saveBlockIndex writes, file first and then
// position.
struct StoredBlockRef {
    std::int32_t file;
    std::int32_t position;
};
static_assert(sizeof(StoredBlockRef) == 8, "a block index entry is stored in 8 bytes");

std::vector<StoredMergingEntry> stored(const MergingGroup& group) {
    std::vector<StoredMergingEntry> entries(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        entries[i].block = std::int32_t(group[i].block);
        // Copies 16 doubles, 128 bytes, in one go, so the matrix must keep its elements in one
        // array of doubles.
        std::memcpy(entries[i].transform, group[i].transform.m, sizeof entries[i].transform);
    }
    return entries;
}

MergingGroup unpacked(const std::vector<StoredMergingEntry>& entries) {
    MergingGroup group(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        group[i].block = std::uint32_t(entries[i].block);
        std::memcpy(group[i].transform.m, entries[i].transform, sizeof entries[i].transform);
    }
    return group;
}

// Opening empties an existing file, so a save that fails later does not leave the earlier content
// in place.
void openOut(utf8::ofstream& out, const std::string& path) {
    partition_detail::openFile(out, path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc,
                               "Can't create file: ");
}

// A file that does not open fails with the reader's own message, like a damaged one.
void openIn(utf8::ifstream& in, const std::string& path, const char* message) {
    partition_detail::openFile(in, path, std::ios_base::in | std::ios_base::binary, message);
}

// Closing writes out what is still buffered, so a full disk may show only here. The stream also
// remembers earlier failed writes, which is why the savers do not test each one.
void finish(utf8::ofstream& out, const char* message, const std::string& path) {
    out.close();
    if (!out) throw file_io_error(message + path);
}

// A count followed by that many records of `size` bytes, checked against what the file holds.
template <class Record>
bool readCounted(std::istream& in, std::vector<Record>& records) {
    const std::int64_t size = partition_detail::remainingBytes(in);
    std::uint64_t n = 0;
    if (size < 8 || !partition_detail::readValue(in, n)) return false;
    // Dividing avoids the overflow that multiplying n by the record size could cause. A file of 28
    // bytes with 20-byte records has room for (28 - 8) / 20 = 1 record, so a count of 2 is refused
    // before anything is allocated.
    if (n > std::uint64_t(size - 8) / sizeof(Record)) return false;
    // Filled apart from the caller's vector, which therefore keeps its content when the read
    // fails.
    std::vector<Record> loaded(n);
    if (n > 0 && !in.read(reinterpret_cast<char*>(loaded.data()), std::streamsize(n * sizeof(Record)))) return false;
    records = std::move(loaded);
    return true;
}

}  // namespace

void saveMatchCounts(const MatchCounts& counts, const std::string& path) {
    utf8::ofstream out;
    openOut(out, path);
    std::vector<StoredMatchCount> records;
    records.reserve(counts.size());
    for (const auto& [pair, matches] : counts)
        records.push_back({pair.first.first, pair.first.second, pair.second.first, pair.second.second,
                           std::int32_t(matches)});
    // The layout readCounted expects: an 8-byte count, then the records without gaps. Three pairs
    // take 8 + 3 x 20 = 68 bytes.
    const std::uint64_t n = records.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    if (n > 0) out.write(reinterpret_cast<const char*>(records.data()), std::streamsize(n * sizeof(StoredMatchCount)));
    finish(out, "Can't save match counts: ", path);
}

void loadMatchCounts(MatchCounts& counts, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path, "Can't load match counts: ");
    std::vector<StoredMatchCount> records;
    if (!readCounted(in, records)) throw file_io_error("Can't load match counts: " + path);
    // Cleared only after the file has been read, so a failed load leaves the caller's counts as
    // they were. If a pair is stored twice, the last count stays.
    counts.clear();
    for (const StoredMatchCount& r : records)
        counts[{{r.typeA, r.keyA}, {r.typeB, r.keyB}}] = std::uint32_t(r.matches);
}

void saveMergingGroups(const std::vector<MergingGroup>& groups, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<StoredMergingEntry>> entries;
    entries.reserve(groups.size());
    for (const MergingGroup& group : groups) entries.push_back(stored(group));
    utf8::ofstream out;
    openOut(out, path);
    writePartitionGroups(entries, out);
    finish(out, "Can't save merging groups: ", path);
    // Measured after finish, so the time includes converting the groups and closing the file.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "saved partition in " << std::max(seconds, 0.0) << " sec" << std::endl;
}

void loadMergingGroups(std::vector<MergingGroup>& groups, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path, "Can't load groups: ");
    std::vector<std::vector<StoredMergingEntry>> entries;
    if (!readPartitionGroups(entries, in)) throw file_io_error("Can't load groups: " + path);
    groups.clear();
    for (const auto& group : entries) groups.push_back(unpacked(group));
}

void loadMergingGroup(std::uint64_t index, MergingGroup& group, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path, "Can't load group: ");
    std::vector<StoredMergingEntry> entries;
    // A group beyond the plan is a damaged request as much as a damaged file.
    bool ok = false;
    // A runtime_error from the reader and a plain false end in the same file_io_error with the
    // path, so callers have one kind of failure to handle.
    try {
        ok = readPartitionGroup(index, entries, in);
    } catch (const std::runtime_error&) {
        ok = false;
    }
    if (!ok) throw file_io_error("Can't load group: " + path);
    group = unpacked(entries);
}

void saveBlockIndex(const BlockIndex& index, const std::string& path) {
    utf8::ofstream out;
    openOut(out, path);
    const std::uint64_t n = index.size();
    // Two 4-byte numbers per entry give the 8 bytes that loadBlockIndex reads back as one
    // StoredBlockRef.
    std::vector<std::int32_t> pairs;
    pairs.reserve(2 * index.size());
    for (const auto& [file, position] : index) {
        pairs.push_back(file);
        pairs.push_back(position);
    }
    out.write(reinterpret_cast<const char*>(&n), 8);
    if (n > 0) out.write(reinterpret_cast<const char*>(pairs.data()), std::streamsize(pairs.size() * 4));
    finish(out, "Can't save block index: ", path);
}

void loadBlockIndex(BlockIndex& index, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path, "Can't load block index: ");
    std::vector<StoredBlockRef> records;
    if (!readCounted(in, records)) throw file_io_error("Can't load block index: " + path);
    index.clear();
    for (const StoredBlockRef& r : records) index.emplace_back(r.file, r.position);
}

// The file holds the number of blocks, one offset per block, then the records. All blocks are
// serialised first because the offsets depend on the record sizes. The pointers are dereferenced,
// so none may be null.
void saveBlocks(const std::vector<CameraBlock>& blocks, const std::string& path) {
    std::vector<std::string> records;
    records.reserve(blocks.size());
    for (const CameraBlock& block : blocks) records.push_back(serializeBlock(*block));
    std::vector<std::uint64_t> header(1 + blocks.size());
    header[0] = blocks.size();
    // Offsets count from the start of the file. Two records of 100 and 50 bytes follow a header of
    // 8 + 2 x 8 = 24 bytes, so their offsets are 24 and 124.
    std::uint64_t offset = 8 + 8 * std::uint64_t(blocks.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        header[1 + i] = offset;
        offset += records[i].size();
    }
    utf8::ofstream out;
    openOut(out, path);
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size() * 8));
    for (const std::string& record : records) out.write(record.data(), std::streamsize(record.size()));
    finish(out, "Can't save blocks: ", path);
}

void saveBlock(const CameraBlock& block, const std::string& path) { saveBlocks({block}, path); }

namespace {

// The whole file: block files are read by offset, and every offset is checked against the bytes read.
std::string readWholeFile(const std::string& path, const char* message) {
    utf8::ifstream in;
    openIn(in, path, message);
    const std::int64_t size = partition_detail::remainingBytes(in);
    // Must come before the cast, where a negative size would turn into a huge one.
    if (size < 0) throw file_io_error(message + path);
    std::string bytes(std::size_t(size), '\0');
    if (size > 0 && !in.read(bytes.data(), std::streamsize(size))) throw file_io_error(message + path);
    return bytes;
}

// Offsets of the blocks of a block file, each inside the file.
bool blockTable(const std::string& bytes, std::vector<std::uint64_t>& table) {
    if (bytes.size() < 8) return false;
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    // A file of 40 bytes can hold at most (40 - 8) / 16 = 2 blocks. This bound also keeps the
    // products with n below from overflowing.
    if (n > (bytes.size() - 8) / 16) return false;  // a table entry and a record's byte count per block
    table.resize(n);
    if (n > 0) std::memcpy(table.data(), bytes.data() + 8, n * 8);
    // An offset may not point into the header. One equal to the file size passes, and
    // deserializeBlock then gets zero bytes to judge.
    for (const std::uint64_t offset : table)
        if (offset < 8 + 8 * n || offset > bytes.size()) return false;
    return true;
}

// The table gives no record length, so the reader is offered everything up to the end of the file.
// The offset must have passed blockTable, or the subtraction could wrap.
bool readBlockAt(const std::string& bytes, std::uint64_t offset, SFM::Block& block) {
    std::uint64_t used = 0;
    return deserializeBlock(bytes.data() + offset, bytes.size() - offset, block, used);
}

}  // namespace

void loadBlocks(std::vector<CameraBlock>& blocks, const std::string& path) {
    const std::string bytes = readWholeFile(path, "Can't load blocks: ");
    std::vector<std::uint64_t> table;
    if (!blockTable(bytes, table)) throw file_io_error("Can't load blocks: " + path);
    // The caller's blocks are replaced only after every block of the file has been read.
    std::vector<CameraBlock> loaded(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        loaded[i] = std::make_shared<SFM::Block>();
        if (!readBlockAt(bytes, table[i], *loaded[i])) throw file_io_error("Can't load blocks: " + path);
    }
    blocks = std::move(loaded);
}

void loadBlock(std::uint64_t position, SFM::Block& block, const std::string& path) {
    // Only the table entry and the one record are read: a merge needs a few blocks of files that may hold many.
    utf8::ifstream in;
    openIn(in, path, "Can't load block: ");
    const auto fail = [&path]() { return file_io_error("Can't load block: " + path); };
    const std::int64_t size = partition_detail::remainingBytes(in);
    std::uint64_t n = 0, offset = 0, recorded = 0;
    // The order matters: the count is read before position and the file size are compared with it,
    // and the size is known to be at least 8 before 8 is subtracted.
    if (size < 8 || !partition_detail::readValue(in, n) || position >= n || n > (std::uint64_t(size) - 8) / 16)
        throw fail();
    // The offset table starts after the 8-byte count, so the entry for position 3 is at byte 8 + 3
    // x 8 = 32.
    in.seekg(std::streamoff(8 + 8 * position));
    if (!in || !partition_detail::readValue(in, offset)) throw fail();
    // The subtraction comes last, once the offset is known not to exceed the size, so it cannot
    // wrap. Eight bytes must remain for the record's own length.
    if (offset < 8 + 8 * n || offset > std::uint64_t(size) || std::uint64_t(size) - offset < 8) throw fail();
    in.seekg(std::streamoff(offset));
    if (!in || !partition_detail::readValue(in, recorded)) throw fail();
    // The recorded length includes its own 8 bytes, so a smaller value cannot be right.
    if (recorded < 8 || recorded > std::uint64_t(size) - offset) throw fail();
    std::string bytes(std::size_t(recorded), '\0');
    // The length has already been taken from the stream, so it is put back in front:
    // deserializeBlock expects a record from its first byte, as in readBlockAt.
    std::memcpy(bytes.data(), &recorded, 8);
    if (recorded > 8 && !in.read(bytes.data() + 8, std::streamsize(recorded - 8))) throw fail();
    std::uint64_t used = 0;
    if (!deserializeBlock(bytes.data(), bytes.size(), block, used)) throw fail();
}

void loadCameraPartition(std::vector<std::set<std::int32_t>>& partition, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<std::int32_t>> groups;
    loadPartitionGroups(groups, path);
    // Each group keeps its index. As a set it is sorted, and a number listed twice in a group
    // counts once.
    partition.assign(groups.size(), {});
    for (std::size_t i = 0; i < groups.size(); ++i) partition[i] = std::set<std::int32_t>(groups[i].begin(), groups[i].end());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "loaded camera partition in " << std::max(seconds, 0.0) << " sec" << std::endl;
}
