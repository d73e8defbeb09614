#pragma once

// A set of indices held as sorted, disjoint half-open ranges.

#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class RangeSet {
public:
    using Range = std::pair<T, T>;

    bool empty() const { return ranges_.empty(); }
    const std::vector<Range>& ranges() const { return ranges_; }

private:
    std::vector<Range> ranges_;
};
