/*
 * Stores the heap as a tree laid out in one array, the children of slot i at 2i + 1 and 2i + 2,
 * with no key smaller than its parent's. Push restores that order upwards from the end, pop
 * downwards from the root.
 */
#include "image/index_min_heap.h"

IndexMinHeap::IndexMinHeap() {
    entries_.reserve(512);
}

int IndexMinHeap::push(int32_t index, int32_t key) {
    if (entries_.size() == entries_.capacity())
        entries_.reserve(entries_.capacity() * 2);
    entries_.push_back({index, key});
    uint64_t i = entries_.size() - 1;
    while (i > 0) {
        const uint64_t parent = (i - 1) / 2;
        if (!(entries_[i].key < entries_[parent].key))
            break;
        std::swap(entries_[i], entries_[parent]);
        i = parent;
    }
    return 0;
}

int32_t IndexMinHeap::pop() {
    if (entries_.empty())
        return -1;
    const int32_t top = entries_.front().index;
    const Entry last = entries_.back();
    entries_.pop_back();
    if (entries_.empty())
        return top;
    const uint64_t n = entries_.size();
    uint64_t i = 0;
    for (;;) {
        const uint64_t left = 2 * i + 1;
        if (left >= n)
            break;
        uint64_t child = left;
        if (left + 1 < n && entries_[left + 1].key < entries_[left].key)
            child = left + 1;
        // Smaller children move up into the hole; the former last entry is written once, where
        // neither child is smaller.
        if (!(entries_[child].key < last.key))
            break;
        entries_[i] = entries_[child];
        i = child;
    }
    entries_[i] = last;
    return top;
}
