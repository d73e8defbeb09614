#pragma once

// Downloaded basemap tiles kept in memory, least recently used first out, within a weight budget. A plain
// container: its owner holds the lock and sets the capacity (then calls evict).

#include <cstdint>
#include <list>
#include <map>
#include <tuple>

struct TileKey {
    int32_t x = 0;
    int32_t y = 0;
    int32_t zoom = 0;
    bool operator<(const TileKey& o) const { return std::tie(x, y, zoom) < std::tie(o.x, o.y, o.zoom); }
    bool operator==(const TileKey& o) const { return x == o.x && y == o.y && zoom == o.zoom; }
};

template <class Value>
class TileLruCache {
public:
    struct Entry {
        Value value;
        uint64_t weight = 0;
        typename std::list<TileKey>::iterator use;
    };
    using Map = std::map<TileKey, Entry>;

    explicit TileLruCache(uint64_t capacity = 0) : capacity(capacity) {}

    // The entry without refreshing its use; the owner may update the value in place.
    typename Map::iterator find(const TileKey& key) { return entries_.find(key); }
    typename Map::iterator end() { return entries_.end(); }

    // A copy of the value (an empty one for an absent key), which becomes the most recently used.
    Value get(const TileKey& key) {
        const auto found = entries_.find(key);
        if (found == entries_.end())
            return Value();
        uses_.splice(uses_.end(), uses_, found->second.use);
        return found->second.value;
    }

    void put(const TileKey& key, const Value& value, uint64_t weight) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            uses_.push_back(key);
            entries_.emplace(key, Entry{value, weight, std::prev(uses_.end())});
            total_ += weight;
        } else {
            Entry& entry = found->second;
            total_ = total_ - entry.weight + weight;
            if (&entry.value != &value)
                entry.value = value;
            entry.weight = weight;
            uses_.splice(uses_.end(), uses_, entry.use);
        }
        if (capacity < total_)
            evict();
    }

    void evict() {
        while (capacity < total_ && !uses_.empty()) {
            const auto found = entries_.find(uses_.front());
            total_ -= found->second.weight;
            entries_.erase(found);
            uses_.pop_front();
        }
    }

    uint64_t size() const { return entries_.size(); }
    uint64_t total() const { return total_; }
    bool contains(const TileKey& key) const { return entries_.count(key) != 0; }

    uint64_t capacity;

private:
    Map entries_;
    std::list<TileKey> uses_;
    uint64_t total_ = 0;
};
