/*
 * Keeps (index, key) entries in a flat array ordered as a binary heap, where the children of slot
 * i sit at 2i + 1 and 2i + 2 and no child has a smaller key than its parent. Insertion moves
 * larger parents down, removal moves smaller children up, and both write the travelling entry
 * once, at its final slot.
 */
#include "image/filters/index_min_heap.h"

#include <new>

std::unique_ptr<IndexMinHeap> IndexMinHeap::create() {
    try {
        std::unique_ptr<IndexMinHeap> heap(new IndexMinHeap());
        heap->entries_.reserve(512);
        return heap;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int IndexMinHeap::push(int32_t index, int32_t key) {
    // Room is secured before anything is stored, so a failed growth leaves the heap unchanged and
    // push_back below cannot reallocate.
    if (entries_.size() == entries_.capacity()) {
        try {
            entries_.reserve(entries_.capacity() == 0 ? 512 : 2 * entries_.capacity());
        } catch (const std::bad_alloc&) {
            return 1;
        } catch (const std::length_error&) {
            return 1;
        }
    }
    entries_.push_back({index, key});
    uint64_t i = entries_.size() - 1;
    const Entry added = entries_[i];
    while (i > 0) {
        const uint64_t parent = (i - 1) / 2;
        if (!(added.key < entries_[parent].key))
            break;
        entries_[i] = entries_[parent];
        i = parent;
    }
    entries_[i] = added;
    return 0;
}

int32_t IndexMinHeap::pop() {
    if (entries_.empty())
        return -1;
    const int32_t result = entries_[0].index;
    const Entry last = entries_.back();
    entries_.pop_back();
    const uint64_t n = entries_.size();
    if (n == 0)
        return result;
    uint64_t i = 0;
    for (;;) {
        const uint64_t left = 2 * i + 1;
        if (left >= n)
            break;
        uint64_t child = left;
        // The left child wins ties.
        if (left + 1 < n && entries_[left + 1].key < entries_[left].key)
            child = left + 1;
        // Stopping on equal keys also ends the descent early.
        if (!(entries_[child].key < last.key))
            break;
        entries_[i] = entries_[child];
        i = child;
    }
    entries_[i] = last;
    return result;
}
