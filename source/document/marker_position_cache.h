#pragma once

// Results of the marker and camera position computation of a chunk, keyed by frame, object and the two
// flag bytes of the request. The chunk owns one and empties it whenever it or one of its frames changes;
// the computation itself belongs to the processing helpers, which look entries up and store them here.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

#include "image/metadata/object.h"

struct PositionCacheKey {
    std::uint32_t frame = 0;
    Object::key_t object = -1;
    std::uint8_t flag0 = 0;
    std::uint8_t flag1 = 0;

    friend bool operator<(const PositionCacheKey& a, const PositionCacheKey& b) {
        return std::make_tuple(a.frame, static_cast<std::uint32_t>(a.object), a.flag0, a.flag1) <
               std::make_tuple(b.frame, static_cast<std::uint32_t>(b.object), b.flag0, b.flag1);
    }
};

// A computed position: the point (x, y, z, w) and whether the computation gave one.
struct PositionCacheValue {
    double values[4] = {0, 0, 0, 0};
    bool valid = false;
};

class MarkerPositionCache {
public:
    bool lookup(const PositionCacheKey& key, PositionCacheValue& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return false;
        value = found->second;
        return true;
    }
    void store(const PositionCacheKey& key, const PositionCacheValue& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[key] = value;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        ++generation_;
    }
    // Counts the clears. A value computed without the lock is stored only when no clear came since the
    // computation began: a stale position never outlives the change that made it stale.
    std::uint64_t generation() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation_;
    }
    bool storeIfGeneration(const PositionCacheKey& key, const PositionCacheValue& value, std::uint64_t generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) return false;
        entries_.emplace(key, value);
        return true;
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::map<PositionCacheKey, PositionCacheValue> entries_;
    std::uint64_t generation_ = 0;
};
