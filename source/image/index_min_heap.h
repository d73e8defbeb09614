#pragma once

// A binary min-heap of (index, key) pairs with int32 keys, for shortest-path searches over pixel grids.
// Ties between keys are left in heap order; a pixel may be pushed several times and is skipped by its
// caller once settled.

#include <cstdint>
#include <vector>

class IndexMinHeap {
public:
    // Room for 512 entries to start with.
    IndexMinHeap();
    // Appends and sifts up while the key is strictly smaller than the parent's. Returns 0; a heap that
    // cannot grow throws std::bad_alloc rather than losing the entry (a lost entry would make a search
    // return wrong paths).
    int push(int32_t index, int32_t key);
    // The index of an entry of smallest key, removed from the heap; -1 when the heap is empty.
    int32_t pop();
    bool empty() const { return entries_.empty(); }
    uint64_t size() const { return entries_.size(); }

private:
    struct Entry {
        int32_t index;
        int32_t key;
    };
    std::vector<Entry> entries_;
};
