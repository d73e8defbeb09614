/*
 * Holds item pairs in two phases: push fills the list, then build sorts it, drops repeats and
 * freezes it. Lookups need the sorted state, so calls made in the wrong phase throw. Only clear
 * returns to the filling phase.
 */
#include "algorithm/matching/matching_types.h"

#include <algorithm>
#include <stdexcept>

void SortedVector::clear() {
    items.clear();
    erased.clear();
    built = false;
}

void SortedVector::checkBuilt() const {
    if (!built) throw std::runtime_error("SortedVector is not built");
}

void SortedVector::checkFilling() const {
    if (built) throw std::runtime_error("Built SortedVector can't be modified");
}

void SortedVector::push(const ItemPair& pair) {
    checkFilling();
    items.push_back(pair);
}

void SortedVector::build() {
    checkFilling();
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    erased.assign(items.size(), 0);
    built = true;
}

uint64_t SortedVector::find(const ItemPair& pair) const {
    checkBuilt();
    const auto it = std::lower_bound(items.begin(), items.end(), pair);
    const uint64_t i = uint64_t(it - items.begin());
    if (it != items.end() && *it == pair && erased[i] == 0) return i;
    // The list's size stands for both a pair that is absent and one that was erased.
    return items.size();
}

void SortedVector::erase(const ItemPair& pair) {
    const uint64_t i = find(pair);
    // Erasing only sets a mark, so the other pairs keep their positions and the order needed by
    // the binary search.
    if (i != items.size()) erased[i] = 1;
}

uint64_t SortedVector::liveCount() const {
    // A list that was never filled counts as 0 without being built; one with pushed pairs throws.
    if (!built) {
        if (items.empty() && erased.empty()) return 0;
        checkBuilt();
    }
    return uint64_t(std::count(erased.begin(), erased.end(), uint8_t(0)));
}

SortedVector::const_iterator SortedVector::begin() const {
    checkBuilt();
    return const_iterator(this, 0);
}

SortedVector::const_iterator SortedVector::end() const {
    checkBuilt();
    return const_iterator(this, items.size());
}
