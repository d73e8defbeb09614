/*
 * Steps through the octree byte stream without building a tree. position_ is the current byte, and
 * stack_ holds for each level below the root the child being visited and those still to come; the
 * two must move together. advance enters a node or passes a leaf, skipSubtree jumps over
 * everything below a node, and both rely on nextSibling to bring the stack in line. seek combines
 * them and moves forward, which suits paths asked for in pre-order.
 */
#include "image/geometry/selection_cursor.h"

#include <algorithm>
#include <bit>

namespace geometry {

namespace {
constexpr uint16_t kNotRecorded = 65535;
}

// Fills the table from the end, so that the entries of a node's children exist when the node is
// reached and their subtrees can be jumped. The stream 3, 0, 0 gives 2, 0, 0.
std::vector<uint16_t> buildSelectionSkipTable(const std::vector<uint8_t>& stream) {
    const uint64_t n = stream.size();
    std::vector<uint16_t> table(n, 0);
    for (uint64_t p = n; p-- > 0;) {
        if (stream[p] == 0) continue;
        table[p] = kNotRecorded;
        uint64_t pending = 1, q = p;
        // A subtree that runs past the end of a damaged stream ends there.
        while (pending > 0 && q < n) {
            --pending;
            if (q != p && table[q] != kNotRecorded) {
                q += 1 + table[q];
            } else {
                pending += uint64_t(std::popcount(stream[q]));
                ++q;
            }
        }
        const uint64_t count = std::min(q, n) - p - 1;
        // A count too large for the entry is stored as the marker, and a reader then steps into
        // the children instead.
        table[p] = count >= kNotRecorded ? kNotRecorded : uint16_t(count);
    }
    return table;
}

SelectionCursor::SelectionCursor(const std::vector<uint8_t>& stream, const std::vector<uint16_t>* skip)
    : data_(stream.data()),
      size_(stream.size()),
      skip_(skip && skip->size() == stream.size() ? skip->data() : nullptr) {
    restart();
}

void SelectionCursor::restart() {
    position_ = 0;
    stack_.clear();
    valid_ = size_ > 0;
}

std::vector<uint8_t> SelectionCursor::path() const {
    std::vector<uint8_t> p;
    for (const Level& l : stack_) p.push_back(l.octant);
    return p;
}

// Expects position_ to be past the finished subtree already. Clearing the lowest set bit keeps the
// octants in stream order: remaining = 6 gives octant 1 and leaves 4.
void SelectionCursor::nextSibling() {
    while (!stack_.empty() && stack_.back().remaining == 0) stack_.pop_back();
    if (stack_.empty() || position_ >= size_) {
        valid_ = false;
        return;
    }
    Level& top = stack_.back();
    top.octant = uint8_t(std::countr_zero(top.remaining));
    top.remaining = uint8_t(top.remaining & (top.remaining - 1));
}

void SelectionCursor::advance() {
    const uint8_t m = data_[position_];
    ++position_;
    if (m != 0) {
        stack_.push_back({uint8_t(m & (m - 1)), uint8_t(std::countr_zero(m))});
        if (position_ >= size_) valid_ = false;
        return;
    }
    nextSibling();
}

void SelectionCursor::skipSubtree() {
    // Counts the subtrees still to be passed; an inner byte replaces itself by its children. The
    // stack stays untouched until nextSibling, as only bytes are crossed here.
    uint64_t pending = 1;
    while (pending > 0) {
        if (position_ >= size_) {
            valid_ = false;
            return;
        }
        if (skip_ && skip_[position_] != kNotRecorded) {
            position_ += 1 + uint64_t(skip_[position_]);
            --pending;
        } else {
            pending += uint64_t(std::popcount(data_[position_]));
            --pending;
            ++position_;
        }
    }
    if (position_ > size_) position_ = size_;
    nextSibling();
}

// An invalid cursor starts again at the root. A valid one does not go back: a path before the
// current node, or that of one of its ancestors, gives false without moving.
bool SelectionCursor::seek(const std::vector<uint8_t>& path) {
    if (valid_) {
        const uint64_t common = std::min<uint64_t>(stack_.size(), path.size());
        uint64_t level = 0;
        while (level < common && stack_[level].octant == path[level]) ++level;
        if (level < common) {
            if (stack_[level].octant > path[level]) return false;
            // Leave deeper levels and move on among the siblings at this level until the wanted octant is
            // reached or passed.
            while (valid_ && (stack_.size() > level + 1 ||
                              (stack_.size() == level + 1 && stack_[level].octant < path[level])))
                skipSubtree();
            if (!valid_ || stack_.size() != level + 1 || stack_[level].octant != path[level]) return false;
        } else if (stack_.size() > path.size()) {
            return false;
        }
    } else {
        if (size_ == 0) return false;
        restart();
    }
    while (stack_.size() < path.size()) {
        if (!valid_) return false;
        if (data_[position_] == 0) return true;
        const uint64_t level = stack_.size();
        advance();
        if (!valid_) return false;
        // In the stream 36, 0, 0 the path 5 first enters octant 2, then skips it and stands on
        // octant 5.
        while (stack_.size() == level + 1 && stack_[level].octant < path[level]) {
            skipSubtree();
            if (!valid_ || stack_.size() != level + 1) return false;
        }
        if (stack_[level].octant > path[level]) return false;
    }
    // A node at the full path depth counts even when only partly selected; node() is 0 here only
    // for a wholly selected cube.
    return valid_;
}

}  // namespace geometry
