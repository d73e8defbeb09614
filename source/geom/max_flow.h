#pragma once

// Maximum flow and minimum source/sink cut on graphs whose nodes have at most four neighbours, by the
// augmenting-path method with two search trees (Boykov-Kolmogorov): a source and a sink tree grow over arcs with
// residual capacity, the path where they meet is augmented, and nodes cut off by saturated arcs are re-attached
// or freed. Arcs live in four slots inside each node record of one array of fixed capacity. Residual tests are
// exact (non-zero / zero) for every value type.
//
// Instantiated for (Cap, TCap, Flow) = (int32, int32, int32), (int16, int16, int32), (int64, int64, int64),
// (float, float, float) and (double, double, double).

#include <cstdint>
#include <deque>
#include <vector>

namespace geom {

template <class Cap, class TCap, class Flow>
class MaxFlowGraph {
public:
    static constexpr int MAX_ARCS_NUMBER = 4;

    // Room for nodeCapacity nodes; the arc estimate is not needed (arcs live inside the nodes).
    explicit MaxFlowGraph(int32_t nodeCapacity, int32_t arcEstimate = 0);

    // Appends n nodes and returns the index of the first. Past the capacity: std::runtime_error.
    int32_t addNodes(int32_t n);
    // Overwrites the node's terminal residual with source - sink; flow += min(source, sink).
    void setTerminalWeights(uint32_t node, TCap source, TCap sink);
    // Accumulates terminal capacities on the node.
    void addTerminalWeights(uint32_t node, TCap source, TCap sink);
    // Both directions of one edge. A node already holding four arcs: std::runtime_error "To many arcs!
    // MAX_ARCS_NUMBER=4", nothing changed. A self-loop, a second edge between the same nodes or an index out of
    // range is refused with std::invalid_argument / std::out_of_range.
    void addEdge(uint32_t i, uint32_t j, Cap capacity, Cap reverseCapacity);
    // Runs (or continues) the computation; returns the accumulated flow.
    Flow computeMaxFlow();
    // 0 for nodes on the source side of the cut (reachable from the source over residual arcs), else 1.
    int segmentOf(uint32_t node) const;
    void reset();
    int64_t nodeCapacity() const { return capacity_; }
    int32_t nodeCount() const { return count_; }
    Flow flow() const { return flow_; }

private:
    enum Parent : int8_t { kFree = 0, kTerminal = 1, kOrphan = 2, kArc = 3 };
    static constexpr int32_t kNotQueued = -1;
    static constexpr int32_t kInfiniteDistance = 1000000000;

    struct Arc {
        uint32_t head = 0;
        Cap residual = 0;
    };
    struct Node {
        int8_t parent = kFree;
        int8_t parentArc = 0;  // the slot leading to the parent while parent == kArc
        int16_t arcCount = 0;
        int16_t isSink = 0;
        int32_t next = kNotQueued;  // next node of its active queue, itself when last
        int64_t timestamp = 0;
        int32_t distance = 0;
        TCap terminal = 0;
        Arc arcs[MAX_ARCS_NUMBER];
    };

    void checkNode(uint32_t node) const;
    int reverseSlot(uint32_t node, int slot) const;
    Arc& reverseArc(uint32_t node, int slot);
    uint32_t parentOf(const Node& n) const { return n.arcs[n.parentArc].head; }
    void activate(uint32_t node);
    int32_t nextActive();
    void initSearchTrees();
    void augment(uint32_t s, int slot);
    void makeOrphanFront(uint32_t node);
    void makeOrphanBack(uint32_t node);
    bool distanceToTerminal(uint32_t j, int32_t& distance);
    void markPath(uint32_t j, int32_t distance);
    void adoptOrphan(uint32_t node);

    std::vector<Node> nodes_;
    int32_t count_ = 0;
    int32_t capacity_ = 0;
    Flow flow_ = 0;
    int32_t firstA_ = kNotQueued, firstB_ = kNotQueued, lastA_ = kNotQueued, lastB_ = kNotQueued;
    std::deque<uint32_t> orphans_;
    int64_t time_ = 0;
};

extern template class MaxFlowGraph<int32_t, int32_t, int32_t>;
extern template class MaxFlowGraph<int16_t, int16_t, int32_t>;
extern template class MaxFlowGraph<int64_t, int64_t, int64_t>;
extern template class MaxFlowGraph<float, float, float>;
extern template class MaxFlowGraph<double, double, double>;

}  // namespace geom
