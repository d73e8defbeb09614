/*
 * Keeps a forest in three parallel arrays indexed by element id, which must always have the same
 * length. find is the base of the rest: unite links the two roots it returns, and setSize and sets
 * reach per-root data through it. setCount and sets recognise the roots directly in parent_.
 */
#include "geom/disjoint_sets.h"

#include <climits>

#include "core/exceptions.h"

DisjointSets::DisjointSets(int n) { reset(n); }

void DisjointSets::reset(int n) {
    if (n < 0) throwAssertionError("Invalid element count", __LINE__, n);
    parent_.assign(static_cast<size_t>(n), -1);
    rank_.assign(static_cast<size_t>(n), 0);
    size_.assign(static_cast<size_t>(n), 1);
}

int DisjointSets::addElements(int count) {
    if (count < 1) return -1;
    const int first = elementCount();
    // Compares by subtraction, so that the check itself cannot overflow int.
    if (count > INT_MAX - first) throwAssertionError("Invalid element count", __LINE__, first, count);
    const size_t total = static_cast<size_t>(first) + static_cast<size_t>(count);
    parent_.resize(total, -1);
    rank_.resize(total, 0);
    size_.resize(total, 1);
    return first;
}

int DisjointSets::find(int id) {
    const int n = elementCount();
    if (id < 0 || id >= n) throwAssertionError("Invalid element id", 32, id, n);
    int root = id;
    for (;;) {
        const int parent = parent_[static_cast<size_t>(root)];
        if (parent == -1) break;
        if (parent < -1 || parent >= n) throwAssertionError<memory_failure>("Invalid element id", 39, parent, n);
        root = parent;
    }
    // Second pass: for the chain 3 -> 2 -> 1 it links 3 and 2 straight to 1, so the next find(3)
    // takes one step. Ranks are not lowered.
    int current = id;
    bool first = true;
    while (current != root) {
        const int next = parent_[static_cast<size_t>(current)];
        // -1 cannot appear before the root on an intact path.
        if (next < 0 || next >= n)
            throwAssertionError<memory_failure>("Invalid element id", first ? 45 : 50, next, n);
        parent_[static_cast<size_t>(current)] = root;
        current = next;
        first = false;
    }
    return root;
}

int DisjointSets::unite(int a, int b) {
    const int ra = find(a);
    const int rb = find(b);
    if (ra == rb) return ra;
    const size_t ia = static_cast<size_t>(ra);
    const size_t ib = static_cast<size_t>(rb);
    // Only a tie can make the tree higher: two singletons of rank 0 give rank 1 and size 2, and a
    // third singleton then joins without changing the rank.
    if (rank_[ia] == rank_[ib]) {
        parent_[ib] = ra;
        rank_[ia] += 1;
        size_[ia] += size_[ib];
        return ra;
    }
    if (rank_[ia] < rank_[ib]) {
        parent_[ia] = rb;
        size_[ib] += size_[ia];
        return rb;
    }
    parent_[ib] = ra;
    size_[ia] += size_[ib];
    return ra;
}

int DisjointSets::setSize(int id) { return size_[static_cast<size_t>(find(id))]; }

int DisjointSets::setCount() const {
    int count = 0;
    for (int p : parent_)
        if (p == -1) ++count;
    return count;
}

std::vector<std::vector<int>> DisjointSets::sets() {
    const int n = elementCount();
    std::vector<int> setOfRoot(static_cast<size_t>(n), -1);
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (parent_[static_cast<size_t>(i)] == -1) setOfRoot[static_cast<size_t>(i)] = count++;
    std::vector<std::vector<int>> result(static_cast<size_t>(count));
    // find may relink nodes here but never changes which ids are roots, so the numbering above
    // stays valid.
    for (int k = 0; k < n; ++k) result[static_cast<size_t>(setOfRoot[static_cast<size_t>(find(k))])].push_back(k);
    return result;
}
