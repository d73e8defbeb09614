#pragma once

#include <vector>

// Union-find over the element ids 0 ... n-1: union by rank with path compression. Every operation that takes
// an id checks it (assertion_error); a parent link outside the structure means corrupted memory
// (memory_failure). find compresses paths, so even queries need exclusive access.
class DisjointSets {
public:
    explicit DisjointSets(int n = 0);

    // Resizes to n elements, every one of them a singleton again.
    void reset(int n);
    // Appends count singletons and returns the id of the first, or -1 (changing nothing) when count < 1.
    int addElements(int count);
    int addElement() { return addElements(1); }

    int find(int id);
    // Merges the sets of a and b and returns the root of the result; on equal ranks a's root stays root.
    int unite(int a, int b);
    // Number of elements in the set of id.
    int setSize(int id);

    int elementCount() const { return static_cast<int>(parent_.size()); }
    int setCount() const;
    // One list per set, ordered by root id, each in increasing element order.
    std::vector<std::vector<int>> sets();

private:
    std::vector<int> parent_;  // -1 at a root
    std::vector<int> rank_;    // upper bound of the tree height, meaningful at roots
    std::vector<int> size_;    // element count, meaningful at roots
};
