#pragma once

// The octree index of tiled point clouds and models: a root box divided into eight octants per level, the
// tree of existing nodes as one array of small fixed records, and per node where its data lies in a data
// file (offset, byte size, point count). The data itself lives elsewhere.
//
// Child slot s of a node selects the octant of its box: bit 0 the upper half in x, bit 1 in y, bit 2 in z.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crs/coordinate_system.h"
#include "geom/bbox.h"
#include "geom/matrix.h"

class CrsTransformer;

// Box rules of the index that differ from the plain box: an all-zero box counts as empty, margins grow a
// box, and octants halve it.
bool treeBoxIsEmpty(const bbox3<double>& box);
// box.min + margin.min and box.max + margin.max; an inverted margin leaves the box as it is.
bbox3<double> paddedBox(const bbox3<double>& box, const bbox3<double>& margin);
// The half-box per axis selected by the slot bits.
bbox3<double> octantBox(const bbox3<double>& box, int32_t slot);
// The inverted box that grows into anything added to it.
bbox3<double> invertedBox();

class TreeIndex {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Node {
        uint32_t children[8] = {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone};
        uint32_t parent = kNone;
        bool isLeaf() const;
    };

    struct Entry {
        uint32_t node = kNone;
        int32_t slot = 0;
        bbox3<double> box;
    };

    // Depth first with an explicit stack, children in slot order; each box is halved from its parent's.
    class Iterator {
    public:
        explicit Iterator(const TreeIndex& index);
        bool done() const { return current.node == kNone; }
        void step();
        uint64_t depth() const { return stack.size(); }

        Entry current;
        std::vector<Entry> stack;
        // Do not enter the children of the current node on the next step.
        bool skip = false;
        const TreeIndex* index;
    };

    TreeIndex();
    // Back to the state of a new index (the root box stays).
    void reset();

    // worldCrs from CoordinateSystem::resolveWorldCrs, then crs; on an exception neither changes.
    void setCrs(const CoordinateSystem& crs, const CoordinateSystem& world);

    bbox3<double> rootBox() const;
    bbox3<double> nodeBox(uint32_t node) const;
    bbox3<double> nodeDataBox(uint32_t node) const;
    Entry entry(uint32_t node) const;

    std::string nodePath(uint32_t node) const;
    uint32_t findNode(const std::string& path) const;
    uint32_t findDeepest(const std::string& path) const;

    uint64_t nodeDepth(uint32_t node) const;
    // Levels, the root counting as 1; 0 for an empty tree.
    uint64_t maxDepth() const;
    uint64_t minDataDepth() const;
    bool holdsData(uint32_t node) const;

    // Rebuilds the nodes from one child-mask byte per node in depth-first pre-order (the masks are
    // consumed); false when they describe no tree.
    bool buildFromMasks(std::vector<uint8_t>& masks);
    // Every data leaf above `levels` (root 1) gets an empty child in slot 0.
    void extendDataLeaves(uint64_t levels);
    // Keeps the subtree of the node (kNone: what the root reaches) and renumbers the nodes compactly.
    void keepSubtree(uint32_t node);
    // Unlinks, deepest first, every leaf whose keep byte is 0.
    void pruneLeaves(const std::vector<uint8_t>& keep);

    std::vector<uint32_t> levelOrder() const;
    std::vector<uint32_t> childOrder() const;
    void sortByOffset(std::vector<uint32_t>& nodes) const;

    // The bounds of the leaves, each grown by the margin, after the transformation.
    bbox3<double> transformedBounds(const CrsTransformer& transformer, const bbox3<double>& margin) const;
    bbox3<double> transformedBounds(const matrix4x4<double>& matrix, const bbox3<double>& margin) const;

    double origin[3] = {0, 0, 0};
    double size[3] = {0, 0, 0};
    bbox3<double> dataBounds;
    matrix4x4<double> transform = matrix4x4<double>::identity();
    CoordinateSystem crs;
    CoordinateSystem worldCrs;
    std::vector<Node> nodes;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> counts;

private:
    int32_t slotInParent(uint32_t node) const;
};

// The file name of an octree node from its path: segments of `segment` slots (0: one segment), each named
// by a letter telling its length and its slots as digits, the first taking the remainder; "a" for the root.
std::string tileName(const std::vector<uint8_t>& path, uint64_t levels, uint64_t segment);
std::string tileNameFromPath(const std::string& path, uint64_t levels, uint64_t segment);
// The slots that lead to a cell of a regular grid of 2^L cells per axis.
std::vector<uint8_t> cellPath(uint64_t x, uint64_t y, uint64_t z, uint64_t levels);
std::string tileNameFromCell(uint64_t x, uint64_t y, uint64_t z, uint64_t cellLevels, uint64_t levels,
                             uint64_t segment);
