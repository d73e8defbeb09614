#pragma once

// A binary min-heap of (index, key) pairs of 32-bit integers: the frontier of shortest-path searches over
// pixel grids.

#include <cstdint>
#include <memory>
#include <vector>

class IndexMinHeap {
public:
    // A heap with room for 512 entries; null when that memory cannot be had.
    static std::unique_ptr<IndexMinHeap> create();

    // Adds an entry. A full heap doubles its room first; when that fails the entry is not added and 1 is
    // returned (0 on success), so callers must check.
    [[nodiscard]] int push(int32_t index, int32_t key);
    // Removes an entry of smallest key and returns its index; -1 when the heap is empty.
    int32_t pop();

    bool empty() const { return entries_.empty(); }
    uint64_t size() const { return entries_.size(); }
    uint64_t capacity() const { return entries_.capacity(); }

private:
    IndexMinHeap() = default;

    struct Entry {
        int32_t index;
        int32_t key;
    };
    std::vector<Entry> entries_;
};
