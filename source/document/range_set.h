#pragma once

// A set of indices held as sorted, disjoint, non-adjacent half-open ranges: two indices per run, whatever
// the number of indices the run covers. Face selections and filters of mesh models and the selections of
// tie points and trajectories are range sets. Owners hand sets out through shared pointers and never change
// one that was handed out: every change builds a new set.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

template <class T>
class RangeSet {
public:
    struct Range {
        T first;
        T last;
        friend bool operator==(const Range& a, const Range& b) { return a.first == b.first && a.last == b.last; }
    };
    // A change of the running count in the rebuild sweep: +1 where an operand's range begins, -1 where it
    // ends (the reverse for an operand that is subtracted).
    struct Boundary {
        T position;
        std::int32_t delta;
    };
    // The range position a sweep of ascending queries carries from one query to the next.
    struct Cursor {
        std::size_t position = 0;
    };

    RangeSet() = default;
    explicit RangeSet(std::vector<Range> ranges) : ranges_(std::move(ranges)) { normalise(); }

    static std::shared_ptr<RangeSet> copyShared(const RangeSet& other) { return std::make_shared<RangeSet>(other); }

    // An empty or inverted range is ignored. Appending at or after the end is constant time.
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
        std::vector<Boundary> boundaries = boundariesOf(*this, false);
        boundaries.push_back({first, 1});
        boundaries.push_back({last, -1});
        rebuild(std::move(boundaries));
    }
    void add(const Range& range) { add(range.first, range.last); }

    void unite(const RangeSet& other) {
        if (other.ranges_.empty()) return;
        std::vector<Boundary> boundaries = boundariesOf(*this, false);
        const std::vector<Boundary> more = boundariesOf(other, false);
        boundaries.insert(boundaries.end(), more.begin(), more.end());
        rebuild(std::move(boundaries));
    }

    void subtract(const RangeSet& other) {
        if (other.ranges_.empty() || ranges_.empty()) return;
        std::vector<Boundary> boundaries = boundariesOf(*this, false);
        const std::vector<Boundary> less = boundariesOf(other, true);
        boundaries.insert(boundaries.end(), less.begin(), less.end());
        rebuild(std::move(boundaries));
    }

    // [0, n) minus this set.
    void complement(T n) {
        std::vector<Boundary> boundaries = boundariesOf(*this, true);
        if (T(0) < n) {
            boundaries.push_back({T(0), 1});
            boundaries.push_back({n, -1});
        }
        rebuild(std::move(boundaries));
    }

    // Replaces the ranges by the indices where the running count of the boundaries is positive.
    void rebuild(std::vector<Boundary> boundaries) {
        ranges_.clear();
        if (boundaries.empty()) return;
        std::sort(boundaries.begin(), boundaries.end(), [](const Boundary& a, const Boundary& b) {
            return a.position < b.position || (a.position == b.position && a.delta < b.delta);
        });
        std::int64_t count = 0;
        T start{};
        std::size_t i = 0;
        while (i < boundaries.size()) {
            const T position = boundaries[i].position;
            std::int64_t delta = 0;
            // Boundaries at one position merge, so a range ending where another begins joins it.
            for (; i < boundaries.size() && boundaries[i].position == position; ++i) delta += boundaries[i].delta;
            const std::int64_t next = count + delta;
            if (count > 0 && next <= 0)
                ranges_.push_back({start, position});
            else if (count <= 0 && next > 0)
                start = position;
            count = next;
        }
    }

    bool contains(T index) const {
        const auto found = upperBound(index);
        return found != ranges_.end() && !(index < found->first);
    }

    // For queries in ascending order the cursor makes each answer constant time.
    bool contains(T index, Cursor& cursor) const {
        const std::size_t n = ranges_.size();
        if (cursor.position >= n) {
            if (n == 0 || !(index < ranges_.back().last)) return false;
        } else {
            const Range& current = ranges_[cursor.position];
            const bool afterPrevious = cursor.position == 0 || !(index < ranges_[cursor.position - 1].last);
            if (index < current.last && afterPrevious) return !(index < current.first);
            if (!(index < current.last) && (cursor.position + 1 >= n || index < ranges_[cursor.position + 1].last)) {
                ++cursor.position;
                return cursor.position < n && !(index < ranges_[cursor.position].first);
            }
        }
        const auto found = upperBound(index);
        cursor.position = static_cast<std::size_t>(found - ranges_.begin());
        return found != ranges_.end() && !(index < found->first);
    }

    // The number of indices in the set.
    T count() const {
        T total{};
        for (const Range& range : ranges_) total += range.last - range.first;
        return total;
    }

    // The indices whose byte is non-zero; null when there is none.
    static std::shared_ptr<RangeSet> fromMask(const std::vector<std::uint8_t>& mask) {
        auto result = std::make_shared<RangeSet>();
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i]) result->add(static_cast<T>(i), static_cast<T>(i + 1));
        if (result->empty()) return nullptr;
        return result;
    }

    // One byte per index below n: 1 inside the set. Ranges are cut at n.
    std::vector<std::uint8_t> toMask(std::size_t n) const {
        std::vector<std::uint8_t> mask(n, 0);
        for (const Range& range : ranges_) {
            if (!(static_cast<T>(range.first) < static_cast<T>(n))) break;
            const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(range.last), n);
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(range.first),
                      mask.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t(1));
        }
        return mask;
    }

    bool empty() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }
    auto begin() const { return ranges_.begin(); }
    auto end() const { return ranges_.end(); }
    friend bool operator==(const RangeSet& a, const RangeSet& b) { return a.ranges_ == b.ranges_; }

private:
    static std::vector<Boundary> boundariesOf(const RangeSet& set, bool negate) {
        std::vector<Boundary> boundaries;
        boundaries.reserve(set.ranges_.size() * 2 + 2);
        for (const Range& range : set.ranges_) {
            boundaries.push_back({range.first, negate ? -1 : 1});
            boundaries.push_back({range.last, negate ? 1 : -1});
        }
        return boundaries;
    }

    typename std::vector<Range>::const_iterator upperBound(T index) const {
        return std::upper_bound(ranges_.begin(), ranges_.end(), index,
                                [](T value, const Range& range) { return value < range.last; });
    }

    // Ranges given from outside may be unsorted, overlap or touch; one rebuild puts them in order.
    void normalise() {
        std::vector<Boundary> boundaries;
        boundaries.reserve(ranges_.size() * 2);
        for (const Range& range : ranges_)
            if (range.first < range.last) {
                boundaries.push_back({range.first, 1});
                boundaries.push_back({range.last, -1});
            }
        rebuild(std::move(boundaries));
    }

    std::vector<Range> ranges_;
};
