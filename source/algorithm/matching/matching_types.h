#pragma once

// The small value types of a matching run: the items handed to matching, the candidate pairs between them,
// and the store of candidate pairs that preselection fills and the matching stages read.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

// One entry of a matching run's item list: a camera (type 6: its photo, or its depth map when laser scans
// are matched) or a point cloud (type 22: a laser scan). Every per-item table of a run is indexed by the
// item's position in the list.
struct MatchItem {
    int32_t type = 0;
    int32_t key = 0;

    static constexpr int32_t kCamera = 6;
    static constexpr int32_t kPointCloud = 22;

    friend bool operator==(const MatchItem& a, const MatchItem& b) { return a.type == b.type && a.key == b.key; }
};

// Two item indices; producers store first below second.
struct ItemPair {
    int32_t first = 0;
    int32_t second = 0;

    friend bool operator==(const ItemPair& a, const ItemPair& b) { return a.first == b.first && a.second == b.second; }
    friend bool operator!=(const ItemPair& a, const ItemPair& b) { return !(a == b); }
    friend bool operator<(const ItemPair& a, const ItemPair& b) {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
};

// Candidate pairs: filled in one go (clear, push, build), then read by binary search. Later filters remove
// pairs by a flag, so that positions stay valid and removal costs no shifting of a list that can hold the
// square of the item count.
class SortedVector {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ItemPair;
        using difference_type = std::ptrdiff_t;
        using pointer = const ItemPair*;
        using reference = const ItemPair&;

        const_iterator(const SortedVector* owner, uint64_t index) : owner_(owner), index_(index) { skip(); }
        const ItemPair& operator*() const { return owner_->items[index_]; }
        const ItemPair* operator->() const { return &owner_->items[index_]; }
        const_iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        bool operator==(const const_iterator& o) const { return index_ == o.index_; }
        bool operator!=(const const_iterator& o) const { return index_ != o.index_; }
        uint64_t index() const { return index_; }

    private:
        void skip() {
            while (index_ < owner_->items.size() && owner_->erased[index_] != 0) ++index_;
        }
        const SortedVector* owner_;
        uint64_t index_;
    };

    void clear();
    // "Built SortedVector can't be modified" once built.
    void push(const ItemPair& pair);
    void build();
    // The position of the live element equal to the pair, else the element count. "SortedVector is not built"
    // while filling, like every reader below.
    uint64_t find(const ItemPair& pair) const;
    bool contains(const ItemPair& pair) const { return find(pair) != items.size(); }
    void erase(const ItemPair& pair);
    uint64_t liveCount() const;
    const_iterator begin() const;
    const_iterator end() const;
    // Throws "SortedVector is not built" unless built.
    void checkBuilt() const;
    void checkFilling() const;

    bool built = false;
    std::vector<ItemPair> items;
    std::vector<uint8_t> erased;
};
