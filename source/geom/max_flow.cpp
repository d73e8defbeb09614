/*
 * Pushes flow from source to sink until no path with spare capacity is left, then answers which
 * side of the cut a node is on. Nodes must exist before weights and edges refer to them;
 * computeMaxFlow runs on the result, and segmentOf reads the tree marks that run leaves behind.
 * Growth takes nodes from two chained queues, augment turns nodes cut off by saturation into
 * orphans, and adoptOrphan finds them a new parent or frees them. These steps share the node
 * records, and time_ tells which stored distances were confirmed in the current stage.
 */
#include "geom/max_flow.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace geom {

template <class Cap, class TCap, class Flow>
MaxFlowGraph<Cap, TCap, Flow>::MaxFlowGraph(int32_t nodeCapacity, int32_t) {
    if (nodeCapacity < 0) throw std::invalid_argument("Negative node capacity");
    capacity_ = nodeCapacity;
    nodes_.reserve(static_cast<size_t>(nodeCapacity));
}

template <class Cap, class TCap, class Flow>
int32_t MaxFlowGraph<Cap, TCap, Flow>::addNodes(int32_t n) {
    // The sum is formed in 64 bits so that a large n cannot wrap around and pass the capacity
    // test.
    if (n < 0 || static_cast<int64_t>(count_) + n > capacity_)
        throw std::runtime_error("The number of nodes is exceeded!");
    const int32_t first = count_;
    nodes_.resize(static_cast<size_t>(count_ + n));
    for (int32_t k = first; k < count_ + n; ++k) nodes_[static_cast<size_t>(k)] = Node{};
    count_ += n;
    return first;
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::checkNode(uint32_t node) const {
    if (node >= static_cast<uint32_t>(count_))
        throw std::out_of_range("Max-flow node " + std::to_string(node) + " out of range");
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::setTerminalWeights(uint32_t node, TCap source, TCap sink) {
    checkNode(node);
    // The smaller weight can run straight from source to sink through this node, so it counts as
    // flow at once and only the difference is stored. With source 5 and sink 3 the flow grows by 3
    // and terminal becomes 2; a negative terminal means spare capacity towards the sink.
    flow_ += std::min(source, sink);
    nodes_[node].terminal = source - sink;
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::addTerminalWeights(uint32_t node, TCap source, TCap sink) {
    checkNode(node);
    const TCap r = nodes_[node].terminal;
    // The stored residual is folded back into the side it came from before the two are cancelled
    // again. With terminal 2, source 1 and sink 4, source becomes 3, the flow grows by 3 and
    // terminal ends at -1.
    if (r > 0) source += r;
    else sink -= r;
    flow_ += std::min(source, sink);
    nodes_[node].terminal = source - sink;
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::addEdge(uint32_t i, uint32_t j, Cap capacity, Cap reverseCapacity) {
    checkNode(i);
    checkNode(j);
    if (i == j) throw std::invalid_argument("Max-flow edge from a node to itself");
    Node& a = nodes_[i];
    Node& b = nodes_[j];
    // Both nodes are tested before either is written, so a refused edge never leaves an arc
    // without its partner.
    if (a.arcCount >= MAX_ARCS_NUMBER || b.arcCount >= MAX_ARCS_NUMBER)
        throw std::runtime_error("To many arcs! MAX_ARCS_NUMBER=" + std::to_string(MAX_ARCS_NUMBER));
    // Searching one side is enough, because an edge is always entered in both nodes.
    for (int k = 0; k < a.arcCount; ++k)
        if (a.arcs[k].head == j) throw std::invalid_argument("Second max-flow edge between the same nodes");
    a.arcs[a.arcCount++] = {j, capacity};
    b.arcs[b.arcCount++] = {i, reverseCapacity};
}

template <class Cap, class TCap, class Flow>
int MaxFlowGraph<Cap, TCap, Flow>::reverseSlot(uint32_t node, int slot) const {
    // The partner arc is found by searching the neighbour's slots for this node. The match is
    // unique because addEdge refuses a second edge between the same pair.
    const uint32_t head = nodes_[node].arcs[slot].head;
    const Node& other = nodes_[head];
    for (int k = 0; k < other.arcCount; ++k)
        if (other.arcs[k].head == node) return k;
    throw std::logic_error("Max-flow arc without its reverse");
}

template <class Cap, class TCap, class Flow>
typename MaxFlowGraph<Cap, TCap, Flow>::Arc& MaxFlowGraph<Cap, TCap, Flow>::reverseArc(uint32_t node, int slot) {
    return nodes_[nodes_[node].arcs[slot].head].arcs[reverseSlot(node, slot)];
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::activate(uint32_t node) {
    Node& n = nodes_[node];
    // The last node of a queue links to itself, so any value other than kNotQueued means the node
    // already waits somewhere and must not be linked twice.
    if (n.next != kNotQueued) return;
    n.next = static_cast<int32_t>(node);
    if (lastB_ != kNotQueued) nodes_[lastB_].next = static_cast<int32_t>(node);
    else firstB_ = static_cast<int32_t>(node);
    lastB_ = static_cast<int32_t>(node);
}

template <class Cap, class TCap, class Flow>
int32_t MaxFlowGraph<Cap, TCap, Flow>::nextActive() {
    for (;;) {
        // Queue A is emptied before B takes its place. Nodes activated meanwhile go to B and wait
        // for the next round, which makes the trees grow roughly breadth first.
        if (firstA_ == kNotQueued) {
            firstA_ = firstB_;
            lastA_ = lastB_;
            firstB_ = lastB_ = kNotQueued;
            if (firstA_ == kNotQueued) return kNotQueued;
        }
        const int32_t i = firstA_;
        Node& n = nodes_[i];
        if (n.next == i) firstA_ = lastA_ = kNotQueued;
        else firstA_ = n.next;
        n.next = kNotQueued;
        // A node may have been freed while it waited; it belongs to no tree and is skipped.
        if (n.parent != kFree) return i;
    }
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::initSearchTrees() {
    // Only the search state is rebuilt. Arc residuals, terminal residuals and flow_ stay, so
    // another run continues from the flow already found.
    firstA_ = firstB_ = lastA_ = lastB_ = kNotQueued;
    orphans_.clear();
    time_ = 0;
    for (int32_t k = 0; k < count_; ++k) {
        Node& n = nodes_[k];
        n.next = kNotQueued;
        n.timestamp = 0;
        if (n.terminal > 0) {
            n.parent = kTerminal;
            n.isSink = 0;
            activate(static_cast<uint32_t>(k));
            n.distance = 1;
        } else if (n.terminal < 0) {
            n.parent = kTerminal;
            n.isSink = 1;
            activate(static_cast<uint32_t>(k));
            n.distance = 1;
        } else {
            // isSink keeps its old value here, which is harmless to the search because it is read
            // only together with a test that the node is not free.
            n.parent = kFree;
        }
    }
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::makeOrphanFront(uint32_t node) {
    nodes_[node].parent = kOrphan;
    orphans_.push_front(node);
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::makeOrphanBack(uint32_t node) {
    nodes_[node].parent = kOrphan;
    orphans_.push_back(node);
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::augment(uint32_t s, int slot) {
    // The slot must lead from a source-tree node s to a sink-tree node, with residual left in that
    // direction.
    Arc& middle = nodes_[s].arcs[slot];
    const uint32_t t = middle.head;
    // Bottleneck along the source path, the middle arc and the sink path.
    TCap d = static_cast<TCap>(middle.residual);
    uint32_t k = s;
    // Flow in the source tree runs from parent to child, while parentArc points from child to
    // parent, so the limit is the residual of the reverse arc. In the sink tree flow runs towards
    // the parent and the node's own arc counts.
    while (nodes_[k].parent == kArc) {
        d = std::min(d, static_cast<TCap>(reverseArc(k, nodes_[k].parentArc).residual));
        k = parentOf(nodes_[k]);
    }
    d = std::min(d, nodes_[k].terminal);
    k = t;
    while (nodes_[k].parent == kArc) {
        d = std::min(d, static_cast<TCap>(nodes_[k].arcs[nodes_[k].parentArc].residual));
        k = parentOf(nodes_[k]);
    }
    // Sink capacity is stored as a negative terminal, hence the sign change. With residuals 5 and
    // 3 on the arcs, terminal 4 at the source root and -2 at the sink root, d is 2.
    d = std::min(d, static_cast<TCap>(-nodes_[k].terminal));

    reverseArc(s, slot).residual += static_cast<Cap>(d);
    middle.residual -= static_cast<Cap>(d);
    k = s;
    while (nodes_[k].parent == kArc) {
        Node& n = nodes_[k];
        Arc& up = n.arcs[n.parentArc];
        Arc& down = reverseArc(k, n.parentArc);
        up.residual += static_cast<Cap>(d);
        down.residual -= static_cast<Cap>(d);
        const uint32_t parent = up.head;
        // d equals one of the limits on the path, so subtracting it there gives exactly zero, for
        // floating-point types too. Pushing to the front while climbing leaves the orphans nearest
        // the root first in line.
        if (down.residual == 0) makeOrphanFront(k);
        k = parent;
    }
    nodes_[k].terminal -= d;
    // A root whose terminal capacity is used up loses its link to the terminal and needs a parent
    // like any other orphan.
    if (nodes_[k].terminal == 0) makeOrphanFront(k);
    k = t;
    while (nodes_[k].parent == kArc) {
        Node& n = nodes_[k];
        Arc& up = n.arcs[n.parentArc];
        Arc& down = reverseArc(k, n.parentArc);
        down.residual += static_cast<Cap>(d);
        up.residual -= static_cast<Cap>(d);
        const uint32_t parent = up.head;
        if (up.residual == 0) makeOrphanFront(k);
        k = parent;
    }
    nodes_[k].terminal += d;
    if (nodes_[k].terminal == 0) makeOrphanFront(k);
    flow_ += static_cast<Flow>(d);
}

template <class Cap, class TCap, class Flow>
bool MaxFlowGraph<Cap, TCap, Flow>::distanceToTerminal(uint32_t j, int32_t& distance) {
    int32_t count = 0;
    uint32_t k = j;
    for (;;) {
        Node& n = nodes_[k];
        // A node stamped in this stage has a confirmed distance, so the climb can stop early. If j
        // is unstamped and its parent is stamped with distance 2, the result is 1 + 2 = 3.
        if (n.timestamp == time_) {
            distance = count + n.distance;
            return true;
        }
        ++count;
        if (n.parent == kTerminal) {
            n.timestamp = time_;
            n.distance = 1;
            distance = count;
            return true;
        }
        // The climb ended at an orphan or a free node, so j has no valid link to the terminal at
        // present.
        if (n.parent != kArc) return false;
        k = parentOf(n);
    }
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::markPath(uint32_t j, int32_t distance) {
    uint32_t k = j;
    // Call this only after distanceToTerminal succeeded for j with this distance. Distances fall
    // by one per step up, and the walk ends at the first node already stamped, so later climbs
    // through these nodes are short.
    while (nodes_[k].timestamp != time_) {
        Node& n = nodes_[k];
        n.timestamp = time_;
        n.distance = distance--;
        if (n.parent != kArc) break;
        k = parentOf(n);
    }
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::adoptOrphan(uint32_t i) {
    Node& n = nodes_[i];
    const int16_t tree = n.isSink;
    int32_t best = kInfiniteDistance;
    int bestSlot = -1;
    for (int a = 0; a < n.arcCount; ++a) {
        const uint32_t j = n.arcs[a].head;
        const Node& m = nodes_[j];
        // Source tree: the arc from j to i must carry flow; sink tree: the arc from i to j.
        const Cap residual = tree == 0 ? reverseArc(i, a).residual : n.arcs[a].residual;
        if (residual == 0 || m.isSink != tree || m.parent == kFree) continue;
        int32_t d = 0;
        // A descendant of i climbs to i itself, which is still marked as an orphan, and is
        // refused; this keeps cycles out of the tree.
        if (!distanceToTerminal(j, d) || d >= kInfiniteDistance) continue;
        if (d < best) {
            best = d;
            bestSlot = a;
        }
        markPath(j, d);
    }
    if (bestSlot >= 0) {
        n.parent = kArc;
        n.parentArc = static_cast<int8_t>(bestSlot);
        n.timestamp = time_;
        n.distance = best + 1;
        return;
    }
    // No neighbour can take i, so it leaves the tree. Neighbours that still have residual towards
    // it are activated, as they may grow into it again, and its children become orphans in turn.
    n.parent = kFree;
    n.timestamp = 0;
    for (int a = 0; a < n.arcCount; ++a) {
        const uint32_t j = n.arcs[a].head;
        Node& m = nodes_[j];
        if (m.isSink != tree || m.parent == kFree) continue;
        const Cap residual = tree == 0 ? reverseArc(i, a).residual : n.arcs[a].residual;
        if (residual != 0) activate(j);
        if (m.parent == kArc && parentOf(m) == i) makeOrphanBack(j);
    }
}

template <class Cap, class TCap, class Flow>
Flow MaxFlowGraph<Cap, TCap, Flow>::computeMaxFlow() {
    initSearchTrees();
    int32_t current = kNotQueued;
    for (;;) {
        // After an augmentation the same node is scanned again, since more of its arcs may reach
        // the other tree. Its self-link is removed first, and it is dropped if adoption freed it.
        if (current != kNotQueued) {
            nodes_[current].next = kNotQueued;
            if (nodes_[current].parent == kFree) current = kNotQueued;
        }
        if (current == kNotQueued) {
            current = nextActive();
            if (current == kNotQueued) break;
        }
        const uint32_t i = static_cast<uint32_t>(current);
        // Grow the tree of i over its slots; stop at the first slot that reaches the other tree.
        int32_t meetNode = -1;
        int meetSlot = -1;
        Node& n = nodes_[i];
        for (int a = 0; a < n.arcCount && meetNode < 0; ++a) {
            const uint32_t j = n.arcs[a].head;
            Node& m = nodes_[j];
            // A source tree needs residual from i to j, a sink tree from j to i.
            const Cap usable = n.isSink == 0 ? n.arcs[a].residual : reverseArc(i, a).residual;
            if (usable == 0) continue;
            if (m.parent == kFree) {
                m.isSink = n.isSink;
                m.parent = kArc;
                m.parentArc = static_cast<int8_t>(reverseSlot(i, a));
                m.timestamp = n.timestamp;
                m.distance = n.distance + 1;
                activate(j);
            } else if (m.isSink != n.isSink) {
                // augment expects the source-side node and its slot, so a meeting found from the
                // sink side is turned round.
                if (n.isSink == 0) {
                    meetNode = static_cast<int32_t>(i);
                    meetSlot = a;
                } else {
                    meetNode = static_cast<int32_t>(j);
                    meetSlot = reverseSlot(i, a);
                }
            } else if (m.timestamp <= n.timestamp && m.distance > n.distance) {
                // Both nodes are in the same tree and i offers a shorter route with a stamp at
                // least as recent, so j is moved below i.
                m.parent = kArc;
                m.parentArc = static_cast<int8_t>(reverseSlot(i, a));
                m.timestamp = n.timestamp;
                m.distance = n.distance + 1;
            }
        }
        // A new stage begins: stamps set earlier no longer count as confirmed, because
        // augmentation may break the paths behind them.
        ++time_;
        if (meetNode < 0) {
            current = kNotQueued;
            continue;
        }
        nodes_[i].next = static_cast<int32_t>(i);  // keeps i out of the queues while orphans are adopted
        augment(static_cast<uint32_t>(meetNode), meetSlot);
        while (!orphans_.empty()) {
            const uint32_t first = orphans_.front();
            orphans_.pop_front();
            // One orphan and all descendants it releases are settled before the next one. The
            // others are set aside in rest, so that makeOrphanBack appends only to the current
            // group.
            std::deque<uint32_t> rest;
            rest.swap(orphans_);
            orphans_.push_back(first);
            while (!orphans_.empty()) {
                const uint32_t k = orphans_.front();
                orphans_.pop_front();
                adoptOrphan(k);
            }
            orphans_.swap(rest);
        }
    }
    return flow_;
}

template <class Cap, class TCap, class Flow>
int MaxFlowGraph<Cap, TCap, Flow>::segmentOf(uint32_t node) const {
    checkNode(node);
    const Node& n = nodes_[node];
    // Nodes in neither tree count as sink side, and so does every node before the first run.
    return n.parent != kFree && n.isSink == 0 ? 0 : 1;
}

template <class Cap, class TCap, class Flow>
void MaxFlowGraph<Cap, TCap, Flow>::reset() {
    // The capacity and the reserved storage stay, so the graph can be refilled up to the same
    // size.
    count_ = 0;
    flow_ = 0;
    nodes_.clear();
}

// The member bodies exist only in this source file, so another type combination needs its own line
// here and in the header to link.
template class MaxFlowGraph<int32_t, int32_t, int32_t>;
template class MaxFlowGraph<int16_t, int16_t, int32_t>;
template class MaxFlowGraph<int64_t, int64_t, int64_t>;
template class MaxFlowGraph<float, float, float>;
template class MaxFlowGraph<double, double, double>;

}  // namespace geom
