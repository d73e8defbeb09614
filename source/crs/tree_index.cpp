/*
 * Stores an octree as a flat vector of nodes linked by index, with the root at 0 and kNone for a
 * missing link. Offsets, sizes and counts are optional vectors parallel to the nodes, so whatever
 * adds or moves a node has to treat them alike. The iterator walks depth first and derives boxes
 * by halving the root box; depth queries, level order and transformed bounds are built on it.
 * Pruning merely unlinks nodes, and keepSubtree then compacts the vectors. The free functions at
 * the end turn paths and cell coordinates into tile names.
 */
#include "crs/tree_index.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/exceptions.h"
#include "crs/crs_transformer.h"

namespace {

constexpr uint32_t kNone = TreeIndex::kNone;

[[noreturn]] void treeAssertion(int line, const char* condition) {
    throw assertion_error(std::string("Assertion failed: ") + condition + " (tree index, line " +
                              std::to_string(line) + ")",
                          condition);
}

}  // namespace

// A box with all six values at zero counts as empty too, besides whatever isEmpty reports.
bool treeBoxIsEmpty(const bbox3<double>& box) {
    if (box.isEmpty())
        return true;
    return box.min.x == 0 && box.min.y == 0 && box.min.z == 0 && box.max.x == 0 && box.max.y == 0 &&
           box.max.z == 0;
}

// The margin is added side by side, so its minimum must be negative to enlarge the box: margin -1
// to 2 turns 0 to 10 into -1 to 12.
bbox3<double> paddedBox(const bbox3<double>& box, const bbox3<double>& margin) {
    if (margin.isEmpty())
        return box;
    return bbox3<double>({box.min.x + margin.min.x, box.min.y + margin.min.y, box.min.z + margin.min.z},
                         {box.max.x + margin.max.x, box.max.y + margin.max.y, box.max.z + margin.max.z});
}

// Bits 0, 1 and 2 of the slot choose the upper half in x, y and z. Slot 5 of a box from 0 to 8 is
// x 4 to 8, y 0 to 4, z 4 to 8.
bbox3<double> octantBox(const bbox3<double>& box, int32_t slot) {
    bbox3<double> out = box;
    const vector3<double> centre((box.min.x + box.max.x) * 0.5, (box.min.y + box.max.y) * 0.5,
                                 (box.min.z + box.max.z) * 0.5);
    (slot & 1 ? out.min.x : out.max.x) = centre.x;
    (slot & 2 ? out.min.y : out.max.y) = centre.y;
    (slot & 4 ? out.min.z : out.max.z) = centre.z;
    return out;
}

bbox3<double> invertedBox() {
    const double big = std::numeric_limits<double>::max();
    return bbox3<double>({big, big, big}, {-big, -big, -big});
}

bool TreeIndex::Node::isLeaf() const {
    for (uint32_t c : children)
        if (c != kNone)
            return false;
    return true;
}

// ---- Iterator

TreeIndex::Iterator::Iterator(const TreeIndex& walked) : index(&walked) {
    current = {kNone, -1, invertedBox()};
    // An empty tree leaves the iterator in its end state from the start.
    if (!walked.nodes.empty())
        current = {0, 0, walked.rootBox()};
}

// Visits a node before its children: first down to the lowest used slot, otherwise on to the next
// sibling, otherwise up until an ancestor has one. The stack holds the ancestors of the current
// node. Setting skip leaves out the children of the current node for one step.
void TreeIndex::Iterator::step() {
    if (current.node == kNone)
        return;
    if (!skip) {
        // Looked up by index on each step, so a caller may append nodes during the walk even if
        // the vector reallocates.
        const Node& node = index->nodes[current.node];
        for (int32_t s = 0; s < 8; ++s)
            if (node.children[s] != kNone) {
                stack.push_back(current);
                current = {node.children[s], s, octantBox(stack.back().box, s)};
                return;
            }
    }
    skip = false;
    while (!stack.empty()) {
        const Entry& parent = stack.back();
        const Node& node = index->nodes[parent.node];
        for (int32_t s = current.slot + 1; s < 8; ++s)
            if (node.children[s] != kNone) {
                current = {node.children[s], s, octantBox(parent.box, s)};
                return;
            }
        // The copy has to come before the pop, because parent refers to the stack's last element.
        // Its slot then tells the next round where to resume among its siblings.
        current = parent;
        stack.pop_back();
    }
    current = {kNone, -1, invertedBox()};
}

// ---- Index

TreeIndex::TreeIndex() { reset(); }

void TreeIndex::reset() {
    dataBounds = invertedBox();
    transform = matrix4x4<double>::identity();
    crs = CoordinateSystem(std::string("LOCAL"));
    worldCrs = crs;
    nodes.clear();
    offsets.clear();
    sizes.clear();
    counts.clear();
}

void TreeIndex::setCrs(const CoordinateSystem& system, const CoordinateSystem& world) {
    // Resolved before either member changes, so a throw here leaves both systems as they were.
    CoordinateSystem resolved = CoordinateSystem::resolveWorldCrs(system, world);
    worldCrs = std::move(resolved);
    crs = system;
}

bbox3<double> TreeIndex::rootBox() const {
    return bbox3<double>({origin[0], origin[1], origin[2]},
                         {origin[0] + size[0], origin[1] + size[1], origin[2] + size[2]});
}

// Gives -1 for the root and also for a node that its parent no longer lists, as after pruneLeaves.
int32_t TreeIndex::slotInParent(uint32_t node) const {
    const uint32_t parent = nodes[node].parent;
    if (parent == kNone)
        return -1;
    for (int32_t s = 0; s < 8; ++s)
        if (nodes[parent].children[s] == node)
            return s;
    return -1;
}

// Climbs to the root and collects the box as fractions of the root box. For slot 1 below slot 0,
// the x offset goes from 0.5 to 0.25 and the scale ends at 0.25, so the node covers 25 to 50
// percent of the width.
bbox3<double> TreeIndex::nodeBox(uint32_t node) const {
    if (node == kNone)
        return rootBox();
    double offset[3] = {0, 0, 0};
    double scale = 1;
    for (uint32_t n = node; nodes[n].parent != kNone; n = nodes[n].parent) {
        const int32_t s = slotInParent(n);
        if (s < 0)
            break;
        for (int axis = 0; axis < 3; ++axis) {
            // Halving comes before adding this level's half, since what was collected below lies
            // within one half of this level.
            offset[axis] *= 0.5;
            if (s & (1 << axis))
                offset[axis] += 0.5;
        }
        scale *= 0.5;
    }
    bbox3<double> box;
    box.min = {origin[0] + offset[0] * size[0], origin[1] + offset[1] * size[1], origin[2] + offset[2] * size[2]};
    box.max = {box.min.x + size[0] * scale, box.min.y + size[1] * scale, box.min.z + size[2] * scale};
    return box;
}

// Comes out inverted when the node and the data bounds do not overlap.
bbox3<double> TreeIndex::nodeDataBox(uint32_t node) const {
    const bbox3<double> b = nodeBox(node);
    return bbox3<double>({std::max(b.min.x, dataBounds.min.x), std::max(b.min.y, dataBounds.min.y),
                          std::max(b.min.z, dataBounds.min.z)},
                         {std::min(b.max.x, dataBounds.max.x), std::min(b.max.y, dataBounds.max.y),
                          std::min(b.max.z, dataBounds.max.z)});
}

// The slot is set to 0 whatever the node's position; slotInParent gives the real one.
TreeIndex::Entry TreeIndex::entry(uint32_t node) const { return {node, 0, nodeBox(node)}; }

// The path holds raw values 0 to 7, not digits. Slot 0 is a zero byte, so the string must be
// handled by its length. The root and kNone both give an empty path.
std::string TreeIndex::nodePath(uint32_t node) const {
    std::string path;
    if (node == kNone)
        return path;
    for (uint32_t n = node; nodes[n].parent != kNone; n = nodes[n].parent) {
        const int32_t s = slotInParent(n);
        if (s < 0)
            break;
        path += char(s);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

namespace {

// Follows the path from the root: the node it ends at, or, at a missing child, kNone (exact) or the last
// node reached (deepest).
uint32_t followPath(const std::vector<TreeIndex::Node>& nodes, const std::string& path, bool exact) {
    if (nodes.empty())
        return kNone;
    uint32_t n = 0;
    for (char c : path) {
        const uint8_t s = uint8_t(c);
        // The range test must come first, as it guards the array access. A digit character such as
        // '3' has the value 51 and ends the search here.
        if (s > 7 || nodes[n].children[s] == kNone)
            return exact ? kNone : n;
        n = nodes[n].children[s];
    }
    return n;
}

}  // namespace

uint32_t TreeIndex::findNode(const std::string& path) const { return followPath(nodes, path, true); }

uint32_t TreeIndex::findDeepest(const std::string& path) const { return followPath(nodes, path, false); }

uint64_t TreeIndex::nodeDepth(uint32_t node) const {
    if (node == kNone)
        return 0;
    uint64_t depth = 0;
    for (uint32_t n = node; nodes[n].parent != kNone; n = nodes[n].parent)
        ++depth;
    return depth;
}

// Counts levels, not steps: a lone root gives 1 and an empty tree 0, whereas nodeDepth starts at 0
// for the root.
uint64_t TreeIndex::maxDepth() const {
    uint64_t most = 0;
    for (Iterator it(*this); !it.done(); it.step())
        most = std::max(most, it.depth() + 1);
    return most;
}

// Counts take precedence over sizes; with neither vector in use, no node holds data.
bool TreeIndex::holdsData(uint32_t node) const {
    if (!counts.empty())
        return node < counts.size() && counts[node] != 0;
    if (!sizes.empty())
        return node < sizes.size() && sizes[node] != 0;
    return false;
}

uint64_t TreeIndex::minDataDepth() const {
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (Iterator it(*this); !it.done(); it.step())
        if (nodes[it.current.node].isLeaf() && holdsData(it.current.node))
            least = std::min(least, it.depth() + 1);
    // Without a leaf that holds data, the full depth of the tree is the answer.
    return least == std::numeric_limits<uint64_t>::max() ? maxDepth() : least;
}

// Rebuilds the links from child masks listed depth first, parents before children. A new node
// takes the lowest unused bit of the nearest open ancestor: masks 5, 1, 0, 0 put node 1 in slot 0
// of the root, node 2 in slot 0 of node 1 and node 3 in slot 2 of the root. The masks are used up
// on the way, and on false the nodes stay partly linked.
bool TreeIndex::buildFromMasks(std::vector<uint8_t>& masks) {
    const size_t n = masks.size();
    nodes.assign(n, Node());
    if (n == 0)
        return true;
    std::vector<uint32_t> stack;
    for (uint32_t a = 0; a < n; ++a) {
        if (a == 0) {
            stack.push_back(a);
            continue;
        }
        // Nodes with no bits left are complete. An empty stack afterwards means there are more
        // nodes than the masks announce.
        while (!stack.empty() && masks[stack.back()] == 0)
            stack.pop_back();
        if (stack.empty())
            return false;
        const uint32_t b = stack.back();
        int s = 0;
        // Ends within the byte because the loop above left a node with a bit still set.
        while (!(masks[b] & (1 << s)))
            ++s;
        masks[b] = uint8_t(masks[b] & ~(1 << s));
        nodes[b].children[s] = a;
        nodes[a].parent = b;
        stack.push_back(a);
    }
    // A bit left over announces a child that the list does not contain.
    for (uint32_t b : stack)
        if (masks[b] != 0)
            return false;
    return true;
}

// Gives a leaf with data above the last of the given levels a single child in slot 0. The child
// holds no data, so the walk, which reaches it next, does not extend it again.
void TreeIndex::extendDataLeaves(uint64_t levels) {
    if (levels == 0)
        return;
    for (Iterator it(*this); !it.done(); it.step()) {
        if (it.depth() + 1 >= levels) {
            it.skip = true;
            continue;
        }
        const uint32_t leaf = it.current.node;
        if (!nodes[leaf].isLeaf() || !holdsData(leaf))
            continue;
        Node child;
        child.parent = leaf;
        // May reallocate the vector, which is why the leaf is held as an index and not as a
        // reference.
        nodes.push_back(child);
        nodes[leaf].children[0] = uint32_t(nodes.size() - 1);
        // Every per-node vector in use gets the new node's entry, so that they stay aligned.
        if (!offsets.empty())
            offsets.push_back(0);
        if (!sizes.empty())
            sizes.push_back(0);
        if (!counts.empty())
            counts.push_back(0);
    }
}

// Reduces the tree to the given node and its descendants, or with kNone to what the root still
// reaches. Survivors move down in index order, so the new root lands at 0 as long as its index is
// below those of its descendants, as buildFromMasks arranges it.
void TreeIndex::keepSubtree(uint32_t node) {
    std::vector<uint8_t> marked(nodes.size(), 0);
    uint64_t kept = 0;
    const uint32_t start = node == kNone ? (nodes.empty() ? kNone : 0) : node;
    if (start != kNone) {
        std::vector<uint32_t> pending{start};
        while (!pending.empty()) {
            const uint32_t n = pending.back();
            pending.pop_back();
            if (marked[n])
                continue;
            marked[n] = 1;
            ++kept;
            for (uint32_t c : nodes[n].children)
                if (c != kNone)
                    pending.push_back(c);
        }
    }
    // Cut before the move; otherwise the loop would look for this node in a parent that is being
    // dropped.
    if (node != kNone)
        nodes[node].parent = kNone;
    uint32_t next = 0;
    for (uint32_t j = 0; j < nodes.size(); ++j) {
        if (!marked[j])
            continue;
        // i never exceeds j, so a write here hits the entry itself or one that was dropped or
        // already moved.
        const uint32_t i = next++;
        if (!counts.empty())
            counts[i] = counts[j];
        if (!offsets.empty())
            offsets[i] = offsets[j];
        if (!sizes.empty())
            sizes[i] = sizes[j];
        // Both directions of the links are changed before the node is copied. If node 1 of three
        // is dropped, node 2 becomes 1: its children get parent 1, and the root's slot changes
        // from 2 to 1.
        for (uint32_t c : nodes[j].children)
            if (c != kNone) {
                if (nodes[c].parent != j)
                    treeAssertion(447, "child.parent == node");
                nodes[c].parent = i;
            }
        // If the parent has moved already, this is its new index, set when its children were
        // relinked.
        const uint32_t parent = nodes[j].parent;
        if (parent != kNone) {
            int found = 0;
            for (uint32_t& slot : nodes[parent].children)
                if (slot == j) {
                    if (++found > 1)
                        treeAssertion(455, "node appears once in its parent");
                    slot = i;
                }
            if (found == 0)
                treeAssertion(460, "node appears in its parent");
        }
        nodes[i] = nodes[j];
    }
    if (next != kept)
        treeAssertion(466, "compacted == kept");
    nodes.resize(kept);
    // The data vectors follow the nodes, whichever of them this index uses.
    if (!counts.empty())
        counts.resize(kept, 0);
    if (!offsets.empty())
        offsets.resize(kept, 0);
    if (!sizes.empty())
        sizes.resize(kept, 0);
}

// Unlinks leaves that are not marked in keep; an index beyond its end counts as unmarked. The
// nodes stay in the vector until keepSubtree, and the root is never removed.
void TreeIndex::pruneLeaves(const std::vector<uint8_t>& keep) {
    const std::vector<uint32_t> order = levelOrder();
    // Deepest level first, so a parent that loses its last child here is tested as a leaf later in
    // the same pass.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const uint32_t n = *it;
        if (!nodes[n].isLeaf() || (n < keep.size() && keep[n] != 0))
            continue;
        const uint32_t parent = nodes[n].parent;
        if (parent == kNone)
            continue;
        for (uint32_t& slot : nodes[parent].children)
            if (slot == n) {
                slot = kNone;
                break;
            }
    }
}

// Sorts the depth-first walk into one list per level, which keeps siblings in slot order. Unlinked
// nodes do not appear.
std::vector<uint32_t> TreeIndex::levelOrder() const {
    std::vector<std::vector<uint32_t>> levels;
    for (Iterator it(*this); !it.done(); it.step()) {
        if (levels.size() <= it.depth())
            levels.resize(it.depth() + 1);
        levels[it.depth()].push_back(it.current.node);
    }
    std::vector<uint32_t> out;
    for (const auto& level : levels)
        out.insert(out.end(), level.begin(), level.end());
    return out;
}

std::vector<uint32_t> TreeIndex::childOrder() const {
    // The root is entered up front, so the list holds 0 even for an empty tree.
    std::vector<uint32_t> out{0};
    for (uint32_t n : levelOrder())
        for (uint32_t c : nodes[n].children)
            if (c != kNone)
                out.push_back(c);
    return out;
}

void TreeIndex::sortByOffset(std::vector<uint32_t>& list) const {
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    keyed.reserve(list.size());
    for (uint32_t n : list)
        keyed.emplace_back(n < offsets.size() ? offsets[n] : 0, n);
    // Equal offsets are ordered by node index, which makes the result independent of the input
    // order.
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < list.size(); ++i)
        list[i] = keyed[i].second;
}

bbox3<double> TreeIndex::transformedBounds(const CrsTransformer& transformer, const bbox3<double>& margin) const {
    bbox3<double> out = invertedBox();
    for (Iterator it(*this); !it.done(); it.step()) {
        if (!nodes[it.current.node].isLeaf())
            continue;
        const bbox3<double> box = paddedBox(it.current.box, margin);
        // All eight corners are needed, since after a rotation or reprojection any of them can be
        // the extreme one. The margin was applied before, in the index's own coordinates.
        for (int j = 0; j < 8; ++j) {
            const vector3<double> corner(j & 1 ? box.max.x : box.min.x, j & 2 ? box.max.y : box.min.y,
                                         j & 4 ? box.max.z : box.min.z);
            out.add(transformer.toCrs(corner));
        }
    }
    return out;
}

bbox3<double> TreeIndex::transformedBounds(const matrix4x4<double>& matrix, const bbox3<double>& margin) const {
    return transformedBounds(CrsTransformer(matrix), margin);
}

// ---- Tile names

std::string tileName(const std::vector<uint8_t>& path, uint64_t levels, uint64_t segment) {
    // Cuts the path into groups of segment digits, each led by a letter for its length, with the
    // shorter group in front. Levels include the root, so 6 levels have 5 digits: path 0 1 2 3 4
    // with segment 2 becomes b0/c12/c34.
    if (levels == 0)
        return std::string();
    // Segment 0 means a single group; the same path then gives f01234.
    const uint64_t c = segment == 0 ? levels + 1 : segment;
    uint64_t count = 1, e = 0;
    if (levels != 1) {
        // Checked by subtraction, because the sum in the next step could wrap around.
        if (levels - 2 > std::numeric_limits<uint64_t>::max() - c)
            return std::string();
        // Rounds (levels - 1) / c up. For 6 levels and c = 2 that is 3 groups, and the first one
        // keeps 5 - 4 = 1 digit.
        count = (levels - 2 + c) / c;
        e = (levels - 1) - c * (count - 1);
    }
    std::string name;
    size_t at = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t n = std::min<uint64_t>(e, path.size() - at);
        if (!name.empty())
            name += '/';
        name += char('a' + n);
        for (uint64_t i = 0; i < n; ++i)
            name += char('0' + (path[at + i] & 7));
        // A path that ends early closes the name with a shorter group: 0 1 2 in the example gives
        // b0/c12/a.
        if (n < e)
            break;
        at += n;
        e = c;
    }
    return name;
}

std::string tileNameFromPath(const std::string& path, uint64_t levels, uint64_t segment) {
    // Expects raw slot values, as nodePath returns them.
    return tileName(std::vector<uint8_t>(path.begin(), path.end()), levels, segment);
}

// Takes one bit per axis and level, highest first: cell (5, 1, 0) with 3 levels gives slots 1, 0,
// 3. A coordinate beyond the grid ends in its last cell, since each comparison then succeeds.
std::vector<uint8_t> cellPath(uint64_t x, uint64_t y, uint64_t z, uint64_t levels) {
    std::vector<uint8_t> path;
    for (uint64_t i = 1; i <= levels; ++i) {
        // The remainder keeps the shift below 64, beyond which it would be undefined.
        const uint64_t d = uint64_t(1) << ((levels - i) % 64);
        uint8_t slot = 0;
        if (x >= d) slot |= 1, x -= d;
        if (y >= d) slot |= 2, y -= d;
        if (z >= d) slot |= 4, z -= d;
        path.push_back(slot);
    }
    return path;
}

std::string tileNameFromCell(uint64_t x, uint64_t y, uint64_t z, uint64_t cellLevels, uint64_t levels,
                             uint64_t segment) {
    // cellLevels counts digits while levels includes the root, so a full name needs levels to be
    // one more: the cell above, with 4 levels and segment 0, is d103.
    return tileName(cellPath(x, y, z, cellLevels), levels, segment);
}
