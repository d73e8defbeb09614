#include "tasks/photo/alignment_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>

#include "core/exceptions.h"
#include "core/utf8_fstream.h"
#include "tasks/photo/partition_groups.h"

namespace {

// The stored form of one merging entry: 4 + 16 x 8 bytes, nothing between the fields.
#pragma pack(push, 1)
struct StoredMergingEntry {
    std::int32_t block;
    double transform[16];
};
#pragma pack(pop)
static_assert(sizeof(StoredMergingEntry) == 132, "a merging entry is stored in 132 bytes");

#pragma pack(push, 1)
struct StoredMatchCount {
    std::int32_t typeA;
    std::int32_t keyA;
    std::int32_t typeB;
    std::int32_t keyB;
    std::int32_t matches;
};
#pragma pack(pop)
static_assert(sizeof(StoredMatchCount) == 20, "a match count is stored in 20 bytes");

struct StoredBlockRef {
    std::int32_t file;
    std::int32_t position;
};
static_assert(sizeof(StoredBlockRef) == 8, "a block index entry is stored in 8 bytes");

std::vector<StoredMergingEntry> stored(const MergingGroup& group) {
    std::vector<StoredMergingEntry> entries(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        entries[i].block = std::int32_t(group[i].block);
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

void openOut(utf8::ofstream& out, const std::string& path) {
    partition_detail::openFile(out, path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc,
                               "Can't create file: ");
}

void openIn(utf8::ifstream& in, const std::string& path) {
    partition_detail::openFile(in, path, std::ios_base::in | std::ios_base::binary, "Can't open file: ");
}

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
    if (n > std::uint64_t(size - 8) / sizeof(Record)) return false;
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
    const std::uint64_t n = records.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    if (n > 0) out.write(reinterpret_cast<const char*>(records.data()), std::streamsize(n * sizeof(StoredMatchCount)));
    finish(out, "Can't save match counts: ", path);
}

void loadMatchCounts(MatchCounts& counts, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path);
    std::vector<StoredMatchCount> records;
    if (!readCounted(in, records)) throw file_io_error("Can't load match counts: " + path);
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
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "saved partition in " << std::max(seconds, 0.0) << " sec" << std::endl;
}

void loadMergingGroups(std::vector<MergingGroup>& groups, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path);
    std::vector<std::vector<StoredMergingEntry>> entries;
    if (!readPartitionGroups(entries, in)) throw file_io_error("Can't load merging groups: " + path);
    groups.clear();
    for (const auto& group : entries) groups.push_back(unpacked(group));
}

void loadMergingGroup(std::uint64_t index, MergingGroup& group, const std::string& path) {
    utf8::ifstream in;
    openIn(in, path);
    std::vector<StoredMergingEntry> entries;
    if (!readPartitionGroup(index, entries, in)) throw file_io_error("Can't load merging groups: " + path);
    group = unpacked(entries);
}

void saveBlockIndex(const BlockIndex& index, const std::string& path) {
    utf8::ofstream out;
    openOut(out, path);
    const std::uint64_t n = index.size();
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
    openIn(in, path);
    std::vector<StoredBlockRef> records;
    if (!readCounted(in, records)) throw file_io_error("Can't load block index: " + path);
    index.clear();
    for (const StoredBlockRef& r : records) index.emplace_back(r.file, r.position);
}
