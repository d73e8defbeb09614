#pragma once

// The keyed container of every kind of document object: the objects in insertion order, an index from key
// to position, the next free key and the key of the active object. It has no lock of its own; the owner's
// type mutex guards it (filteredList and keySet take it themselves, every other operation runs under it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "document/object_key.h"

template <class T>
class ObjectCollection {
public:
    using Ptr = std::shared_ptr<T>;
    using List = std::vector<Ptr>;

    // Appends the object under its own key. The first object of an empty collection, and the first one
    // inserted after the active object went, becomes the active one.
    void insert(const Ptr& object) {
        const Object::key_t key = object->key();
        if (index_.count(key)) throw std::runtime_error("Duplicate element keys not allowed");
        index_.emplace(key, items_.size());
        items_.push_back(object);
        const std::uint32_t next = static_cast<std::uint32_t>(key) + 1u;
        if (next > nextKey_) nextKey_ = next;
        if (!index_.count(activeKey_)) activeKey_ = key;
    }

    // Removes the objects with these keys; the others keep their order. The next key stays, and the active
    // key becomes none when the active object goes. The removed objects are returned, so that the owner
    // can let them go after releasing its mutex (their destructors may lock it).
    List removeKeys(const KeySet& keys) {
        List removed;
        if (keys.empty()) return removed;
        if (keys.size() == 1) {
            const Object::key_t key = *keys.begin();
            const auto found = index_.find(key);
            if (found == index_.end()) return removed;
            const std::size_t position = found->second;
            removed.push_back(items_[position]);
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(position));
            index_.erase(found);
            for (auto& entry : index_)
                if (entry.second > position) --entry.second;
            if (activeKey_ == key) activeKey_ = kNoKey;
            return removed;
        }
        std::vector<bool> kept(items_.size(), false);
        for (auto it = index_.begin(); it != index_.end();) {
            if (keys.count(it->first)) {
                it = index_.erase(it);
            } else {
                kept[it->second] = true;
                ++it;
            }
        }
        std::vector<std::size_t> moved(items_.size(), 0);
        std::size_t free = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (!kept[i]) {
                removed.push_back(std::move(items_[i]));
                continue;
            }
            if (free != i) items_[free] = std::move(items_[i]);
            moved[i] = free++;
        }
        items_.resize(free);
        for (auto& entry : index_) entry.second = moved[entry.second];
        if (keys.count(activeKey_)) activeKey_ = kNoKey;
        return removed;
    }

    // Keeps the objects whose keys the list names, in the list's order; keys that name nothing, name a null
    // object or repeat are skipped. Next and active key stay. Returns the objects that were dropped.
    List retainKeys(const KeyList& keys) {
        List items;
        std::map<Object::key_t, std::size_t, KeyLess> index;
        for (Object::key_t key : keys) {
            const auto found = index_.find(key);
            if (found == index_.end() || !items_[found->second] || index.count(key)) continue;
            index.emplace(key, items.size());
            items.push_back(items_[found->second]);
        }
        items_.swap(items);
        index_.swap(index);
        List dropped;
        for (const auto& entry : index)
            if (!index_.count(entry.first)) dropped.push_back(items[entry.second]);
        return dropped;
    }

    // A copy of the objects, reduced by the element's own filter when the mask is not 0. The filter runs
    // after the owner's mutex is released: some filters lock the element.
    List filteredList(const Object& owner, int mask) const {
        List copy;
        {
            std::lock_guard<std::mutex> lock(owner.mutex());
            copy = items_;
        }
        if constexpr (!requires(const T& element) { element.matchesFilter(mask); }) {
            // Kinds without a filter (frames, camera tracks) list every object.
            return copy;
        } else {
            if (mask == 0) return copy;
            List result;
            for (const Ptr& object : copy)
                if (object && object->matchesFilter(mask)) result.push_back(object);
            return result;
        }
    }

    KeySet keySet(const Object& owner, int mask) const {
        KeySet keys;
        if (mask != 0) {
            for (const Ptr& object : filteredList(owner, mask)) keys.insert(object->key());
            return keys;
        }
        std::lock_guard<std::mutex> lock(owner.mutex());
        for (const auto& entry : index_) keys.insert(entry.first);
        return keys;
    }

    // The objects whose keys are in the set, in collection order.
    List itemsByKeys(const KeySet& keys) const {
        std::vector<std::size_t> positions;
        for (Object::key_t key : keys) {
            const auto found = index_.find(key);
            if (found != index_.end()) positions.push_back(found->second);
        }
        std::sort(positions.begin(), positions.end());
        List result;
        result.reserve(positions.size());
        for (std::size_t p : positions) result.push_back(items_[p]);
        return result;
    }

    Ptr find(Object::key_t key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? Ptr() : items_[found->second];
    }
    bool contains(Object::key_t key) const { return index_.count(key) != 0; }
    // The position of the key, or size() when absent.
    std::size_t indexOf(Object::key_t key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? items_.size() : found->second;
    }
    Ptr at(std::size_t position) const { return position < items_.size() ? items_[position] : Ptr(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const List& items() const { return items_; }
    KeyList keysInOrder() const {
        KeyList keys;
        keys.reserve(items_.size());
        for (const Ptr& object : items_) keys.push_back(object->key());
        return keys;
    }
    // The largest key present (unsigned order), or none.
    Object::key_t largestKey() const { return index_.empty() ? kNoKey : index_.rbegin()->first; }

    std::uint32_t nextKey() const { return nextKey_; }
    void setNextKey(std::uint32_t key) { nextKey_ = key; }
    Object::key_t activeKey() const { return activeKey_; }
    void setActiveKey(Object::key_t key) { activeKey_ = key; }
    Ptr active() const { return find(activeKey_); }

    void clear() {
        items_.clear();
        index_.clear();
        nextKey_ = 0;
        activeKey_ = kNoKey;
    }

private:
    List items_;
    std::map<Object::key_t, std::size_t, KeyLess> index_;
    std::uint32_t nextKey_ = 0;
    Object::key_t activeKey_ = kNoKey;
};
