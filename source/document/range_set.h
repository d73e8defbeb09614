#pragma once

// A set of indices held as sorted, disjoint half-open ranges [first, last), with a gap of at least one index
// between neighbours. Selections, masks and filters over large index spaces cost two indices per run of
// consecutive indices. Owners hand sets out through shared pointers and never change one that was handed
// out: a change builds a new set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

template <class T>
class RangeSet {
public:
    struct Range {
        T first{};
        T last{};
        friend bool operator==(const Range& a, const Range& b) { return a.first == b.first && a.last == b.last; }
    };
    // +1 where an operand's range begins, -1 where it ends (the other way round for a subtracted operand).
    struct Boundary {
        T position{};
        std::int32_t delta = 0;
    };

    RangeSet() = default;

    bool empty() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }
    std::size_t rangeCount() const { return ranges_.size(); }
    typename std::vector<Range>::const_iterator begin() const { return ranges_.begin(); }
    typename std::vector<Range>::const_iterator end() const { return ranges_.end(); }
    void clear() { ranges_.clear(); }

    std::shared_ptr<RangeSet> copyShared() const { return std::make_shared<RangeSet>(*this); }

    // Appending at the end (the common case of sweeps in ascending order) never rebuilds.
    void add(T first, T last) {
        if (!(first < last)) return;
        if (ranges_.empty() || ranges_.back().last < first) {
            ranges_.push_back({first, last});
            return;
        }
        if (ranges_.back().last == first) {
            ranges_.back().last = last;
            return;
        }
        std::vector<Boundary> events = boundaries(+1);
        events.push_back({first, +1});
        events.push_back({last, -1});
        rebuild(std::move(events));
    }
    void add(const Range& range) { add(range.first, range.last); }

    void unite(const RangeSet& other) {
        std::vector<Boundary> events = boundaries(+1);
        const std::vector<Boundary> more = other.boundaries(+1);
        events.insert(events.end(), more.begin(), more.end());
        rebuild(std::move(events));
    }

    void subtract(const RangeSet& other) {
        if (ranges_.empty() || other.ranges_.empty()) return;
        std::vector<Boundary> events = boundaries(+1);
        const std::vector<Boundary> less = other.boundaries(-1);
        events.insert(events.end(), less.begin(), less.end());
        rebuild(std::move(events));
    }

    // [0, n) minus this set.
    void complement(T n) {
        std::vector<Boundary> events = boundaries(-1);
        events.push_back({T(0), +1});
        events.push_back({n, -1});
        rebuild(std::move(events));
    }

    // Replaces the ranges by the indices where the running sum of the sorted boundaries is positive;
    // boundaries of one position are summed first, so touching ranges join.
    void rebuild(std::vector<Boundary> events) {
        ranges_.clear();
        if (events.empty()) return;
        std::sort(events.begin(), events.end(), [](const Boundary& a, const Boundary& b) {
            return a.position < b.position || (a.position == b.position && a.delta < b.delta);
        });
        std::size_t merged = 0;
        for (std::size_t i = 1; i < events.size(); ++i) {
            if (events[i].position == events[merged].position)
                events[merged].delta += events[i].delta;
            else
                events[++merged] = events[i];
        }
        events.resize(merged + 1);
        std::int64_t count = 0;
        T start{};
        for (const Boundary& event : events) {
            const std::int64_t next = count + event.delta;
            if (count > 0 && next <= 0)
                ranges_.push_back({start, event.position});
            else if (count <= 0 && next > 0)
                start = event.position;
            count = next;
        }
    }

    bool contains(T index) const {
        const auto it = upperBound(index);
        return it != ranges_.end() && !(index < it->first);
    }

    // Membership for queries in ascending order: the cursor (a range position, 0 to start) makes each query
    // cost constant time; other orders fall back to the binary search and still answer correctly.
    bool contains(T index, std::size_t& cursor) const {
        const std::size_t n = ranges_.size();
        if (n == 0) return false;
        if (cursor >= n) {
            if (!(index < ranges_.back().last)) return false;
        } else if (index < ranges_[cursor].last) {
            if (cursor == 0 || !(index < ranges_[cursor - 1].last)) return !(index < ranges_[cursor].first);
        } else if (cursor + 1 == n || index < ranges_[cursor + 1].last) {
            if (cursor + 1 == n) {
                cursor = n;
                return false;
            }
            ++cursor;
            return !(index < ranges_[cursor].first);
        }
        const auto it = upperBound(index);
        cursor = static_cast<std::size_t>(it - ranges_.begin());
        return it != ranges_.end() && !(index < it->first);
    }

    std::uint64_t count() const {
        std::uint64_t total = 0;
        for (const Range& range : ranges_) total += static_cast<std::uint64_t>(range.last - range.first);
        return total;
    }

    // The indices whose byte is non-zero; null when there is none.
    static std::shared_ptr<RangeSet> fromMask(const std::vector<std::uint8_t>& mask) {
        auto set = std::make_shared<RangeSet>();
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) set->add(T(i), T(i + 1));
        if (set->empty()) return nullptr;
        return set;
    }

    friend bool operator==(const RangeSet& a, const RangeSet& b) { return a.ranges_ == b.ranges_; }
    friend bool operator!=(const RangeSet& a, const RangeSet& b) { return !(a == b); }

private:
    std::vector<Boundary> boundaries(std::int32_t sign) const {
        std::vector<Boundary> events;
        events.reserve(2 * ranges_.size() + 2);
        for (const Range& range : ranges_) {
            events.push_back({range.first, sign});
            events.push_back({range.last, -sign});
        }
        return events;
    }

    typename std::vector<Range>::const_iterator upperBound(T index) const {
        return std::upper_bound(ranges_.begin(), ranges_.end(), index,
                                [](T value, const Range& range) { return value < range.last; });
    }

    std::vector<Range> ranges_;
};
