#pragma once

// The container through which a network stage hands its work groups to later work items: a group count N, a
// table of N 64-bit offsets, then per group a 32-bit element count and the elements' raw bytes, all
// little-endian, offsets counted from the container's first byte. A work item reads only the header, its table
// entry and its own record.
//
// The files live on shared storage and may be cut short or foreign: every count and offset is checked against
// the bytes that remain before anything is sized from it.

#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "core/exceptions.h"
#include "core/utf8_fstream.h"

namespace partition_detail {

// The file streams report their own open failures; the stages report them with the path only.
template <class Stream>
void openFile(Stream& stream, const std::string& path, std::ios_base::openmode mode, const char* message) {
    try {
        stream.open(path, mode);
    } catch (const std::exception&) {
        throw file_io_error(message + path);
    }
    if (!stream.is_open()) throw file_io_error(message + path);
}

// Bytes from the current position to the end, or -1 when the stream cannot tell.
inline std::int64_t remainingBytes(std::istream& in) {
    const std::streampos here = in.tellg();
    if (here < 0) return -1;
    in.seekg(0, std::ios_base::end);
    const std::streampos end = in.tellg();
    in.seekg(here);
    if (end < 0 || !in) return -1;
    return std::int64_t(end - here);
}

template <class V>
bool readValue(std::istream& in, V& value) {
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(V)));
}

// Reads the record at `offset` from `start` into `group`; false for a record that does not fit in `size`.
template <class T>
bool readRecord(std::istream& in, std::streampos start, std::uint64_t offset, std::int64_t size,
                std::vector<T>& group) {
    if (offset > std::uint64_t(size) || std::uint64_t(size) - offset < 4) return false;
    in.seekg(start + std::streamoff(offset));
    std::uint32_t count = 0;
    if (!in || !readValue(in, count)) return false;
    const std::uint64_t bytes = std::uint64_t(count) * sizeof(T);
    if (bytes > std::uint64_t(size) - offset - 4) return false;
    group.resize(count);
    if (count > 0 && !in.read(reinterpret_cast<char*>(group.data()), std::streamsize(bytes))) return false;
    return true;
}

}  // namespace partition_detail

template <class T>
void writePartitionGroups(const std::vector<std::vector<T>>& groups, std::ostream& out) {
    static_assert(std::is_trivially_copyable_v<T>, "partition elements are stored as their bytes");
    const std::uint64_t n = groups.size();
    std::vector<std::uint64_t> header(1 + groups.size());
    header[0] = n;
    std::uint64_t offset = 8 + 8 * n;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        header[1 + i] = offset;
        offset += 4 + std::uint64_t(groups[i].size()) * sizeof(T);
    }
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size() * 8));
    for (const std::vector<T>& group : groups) {
        const auto count = std::uint32_t(group.size());
        out.write(reinterpret_cast<const char*>(&count), 4);
        if (!group.empty())
            out.write(reinterpret_cast<const char*>(group.data()), std::streamsize(group.size() * sizeof(T)));
    }
}

// False for a stream that fails or a container whose counts or offsets reach beyond its end.
template <class T>
bool readPartitionGroups(std::vector<std::vector<T>>& groups, std::istream& in) {
    const std::streampos start = in.tellg();
    const std::int64_t size = partition_detail::remainingBytes(in);
    std::uint64_t n = 0;
    if (size < 8 || !partition_detail::readValue(in, n)) return false;
    if (n > (std::uint64_t(size) - 8) / 12) return false;  // every group takes 8 table bytes and 4 count bytes
    std::vector<std::uint64_t> table(n);
    if (n > 0 && !in.read(reinterpret_cast<char*>(table.data()), std::streamsize(n * 8))) return false;
    std::vector<std::vector<T>> loaded(n);
    for (std::uint64_t i = 0; i < n; ++i)
        if (!partition_detail::readRecord(in, start, table[i], size, loaded[i])) return false;
    groups = std::move(loaded);
    return true;
}

// Throws "Can't load partition: out of range group index" for an index at or beyond the group count.
template <class T>
bool readPartitionGroup(std::uint64_t index, std::vector<T>& group, std::istream& in) {
    const std::streampos start = in.tellg();
    const std::int64_t size = partition_detail::remainingBytes(in);
    std::uint64_t n = 0;
    if (size < 8 || !partition_detail::readValue(in, n)) return false;
    if (index >= n) throw std::runtime_error("Can't load partition: out of range group index");
    if (index + 1 > (std::uint64_t(size) - 8) / 8) return false;
    in.seekg(start + std::streamoff(8 + 8 * index));
    std::uint64_t offset = 0;
    if (!in || !partition_detail::readValue(in, offset)) return false;
    return partition_detail::readRecord(in, start, offset, size, group);
}

template <class T>
void savePartitionGroups(const std::vector<std::vector<T>>& groups, const std::string& path) {
    utf8::ofstream out;
    partition_detail::openFile(out, path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc,
                               "Can't create file: ");
    writePartitionGroups(groups, out);
    out.close();
    if (!out) throw file_io_error("Can't save partition: " + path);
}

template <class T>
void loadPartitionGroups(std::vector<std::vector<T>>& groups, const std::string& path) {
    utf8::ifstream in;
    partition_detail::openFile(in, path, std::ios_base::in | std::ios_base::binary, "Can't open file: ");
    if (!readPartitionGroups(groups, in)) throw file_io_error("Can't load partition: " + path);
}

template <class T>
void loadPartitionGroup(std::uint64_t index, std::vector<T>& group, const std::string& path) {
    utf8::ifstream in;
    partition_detail::openFile(in, path, std::ios_base::in | std::ios_base::binary, "Can't open file: ");
    if (!readPartitionGroup(index, group, in)) throw file_io_error("Can't load partition: " + path);
}
