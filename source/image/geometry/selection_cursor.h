#pragma once

// Walking a point selection stored as an octree byte stream in depth-first pre-order: a node byte of 0 is
// a wholly selected cube without children, any other byte has bit i set for each child octant i that holds
// selected points, whose encodings follow in increasing bit order. The skip table holds, per byte, the
// number of following bytes of its subtree (65535: not recorded).
//
// Streams may come from damaged files: the cursor never reads past the end of the stream and becomes
// invalid there.

#include <cstdint>
#include <vector>

namespace geometry {

// One entry per stream byte.
std::vector<uint16_t> buildSelectionSkipTable(const std::vector<uint8_t>& stream);

class SelectionCursor {
public:
    // Stands on the root; `skip` is used only when it has the stream's length. Both must outlive the cursor.
    SelectionCursor(const std::vector<uint8_t>& stream, const std::vector<uint16_t>* skip);

    bool valid() const { return valid_; }
    uint64_t position() const { return position_; }
    // The current node's byte; 0 on an invalid cursor.
    uint8_t node() const { return valid_ ? data_[position_] : 0; }
    // The octant path of the current node from the root.
    std::vector<uint8_t> path() const;
    uint64_t depth() const { return stack_.size(); }

    // The next node in pre-order.
    void advance();
    void advanceIfValid() {
        if (valid_) advance();
    }
    // The next node in pre-order outside the current node's subtree.
    void skipSubtree();
    // Moves forward to the node of the path (one octant per level below the root): true when it is
    // selected, the cursor then standing on it or on the wholly selected node that covers it.
    bool seek(const std::vector<uint8_t>& path);

private:
    struct Level {
        uint8_t remaining;  // present children not yet visited
        uint8_t octant;     // child being visited
    };
    void nextSibling();
    void restart();

    const uint8_t* data_;
    uint64_t size_;
    const uint16_t* skip_;
    uint64_t position_ = 0;
    bool valid_ = false;
    std::vector<Level> stack_;
};

}  // namespace geometry
