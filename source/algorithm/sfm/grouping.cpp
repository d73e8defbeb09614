/*
 * Groups the vertices of a weighted graph, and on top of that groups cameras step by step.
 * CameraGrouping keeps the current partition; clusterGroups turns its groups into vertices, links
 * them by their strongest camera pairs and has groupBySpanningTree propose a coarser partition.
 * That proposal names groups by index, and mergeGroups puts it into effect, after which the cycle
 * can be repeated on the larger groups.
 */
#include "algorithm/sfm/grouping.h"

#include "core/exceptions.h"

#include <algorithm>
#include <iostream>
#include <set>
#include <sstream>

GroupingGraph::GroupingGraph(uint64_t n, bool verbose_) : graph(n), vertexWeights(n, 1), verbose(verbose_) {}

GroupingGraph::GroupingGraph(const std::vector<VertexGroup>& groups, bool verbose_)
    : graph(groups.size()), vertexWeights(groups.size()), verbose(verbose_) {
    // The weight is the member count, so size limits apply to members rather than groups. An empty
    // group would weigh 0, which groupBySpanningTree rejects once an edge reaches it.
    for (size_t g = 0; g < groups.size(); ++g) vertexWeights[g] = static_cast<int32_t>(groups[g].size());
}

void GroupingGraph::addEdge(uint64_t i, uint64_t j, int32_t weight) {
    if (i == j) return;
    graph.addEdge(i, j, weight);
}

std::vector<VertexGroup> groupBySpanningTree(const GroupingGraph& g, uint64_t maxSize, uint64_t minSize) {
    const uint64_t n = g.graph.vertexCount();
    using Edge = WeightedGraph<int32_t>::Edge;
    std::vector<Edge> edges = maximumSpanningForest(g.graph, false);
    // The weakest edges come first, so the pruning below tries to drop them first, and the later
    // backward loop meets the strongest first.
    std::sort(edges.begin(), edges.end(), WeightedGraph<int32_t>::WeightLess());
    if (g.verbose) {
        std::ostringstream line;
        line << "Spanning tree size is " << edges.size() << " Vertex number is " << n << "\n";
        std::cout << line.str() << std::flush;
    }
    std::vector<uint64_t> degree(n, 0);
    for (const Edge& e : edges) {
        ++degree[e.from];
        ++degree[e.to];
    }
    // Drop every edge whose two ends keep another edge: what remains are stars.
    std::vector<uint8_t> keep(edges.size(), 1);
    for (size_t k = 0; k < edges.size(); ++k)
        if (degree[edges[k].from] > 1 && degree[edges[k].to] > 1) {
            keep[k] = 0;
            --degree[edges[k].from];
            --degree[edges[k].to];
        }

    std::vector<VertexGroup> groups;
    std::vector<int32_t> groupOf(n, -1);
    std::vector<int32_t> groupSize;
    for (size_t k = edges.size(); k-- > 0;) {
        if (!keep[k]) continue;
        const uint64_t a = edges[k].from, b = edges[k].to;
        // Every kept edge has an end of degree 1, which no other kept edge can have put into a
        // group. Two grouped ends would therefore mean that the pruning left something other than
        // stars.
        if (groupOf[a] >= 0 && groupOf[b] >= 0)
            throwAssertionError("Not all unnecessary spanning tree edges have been removed", __LINE__);
        const int64_t sa = groupOf[a] < 0 ? g.vertexWeights[a] : groupSize[groupOf[a]];
        const int64_t sb = groupOf[b] < 0 ? g.vertexWeights[b] : groupSize[groupOf[b]];
        if (sa == 0 || sb == 0) throwAssertionError("", __LINE__);
        const uint64_t ua = static_cast<uint64_t>(sa), ub = static_cast<uint64_t>(sb);
        // With maxSize 10 and minSize 2, sizes 9 and 2 join although they make 11, but 6 and 5 do
        // not. A refused edge does not close the star; a lighter edge may still bring in a smaller
        // leaf.
        if (!(maxSize == 0 || ua + ub <= maxSize || std::min(ua, ub) <= minSize)) continue;
        int32_t target = groupOf[a] >= 0 ? groupOf[a] : groupOf[b];
        if (target < 0) {
            target = static_cast<int32_t>(groups.size());
            groups.emplace_back();
            groupSize.push_back(0);
        }
        groupSize[target] = static_cast<int32_t>(sa + sb);
        VertexGroup& members = groups[target];
        for (uint64_t v : {a, b}) {
            if (groupOf[v] >= 0) continue;
            groupOf[v] = target;
            // Only a star's centre has a degree above 1, so it goes to the front. In a star of two
            // vertices neither does, and they keep the edge's order.
            if (degree[v] > 1) members.insert(members.begin(), v);
            else members.push_back(v);
        }
    }
    for (uint64_t v = 0; v < n; ++v)
        if (groupOf[v] < 0) groups.push_back({v});
    return groups;
}

CameraGrouping::CameraGrouping(uint64_t n, const PairWeights& weights, bool verbose)
    : n_(n), weights_(weights), verbose_(verbose) {
    for (uint64_t v = 0; v < n; ++v) groups_.push_back({v});
}

CameraGrouping::LinkWeights CameraGrouping::groupLinkWeights() const {
    std::vector<int64_t> groupOf(n_, -1);
    for (size_t g = 0; g < groups_.size(); ++g)
        for (uint64_t v : groups_[g])
            if (v < n_) groupOf[v] = static_cast<int64_t>(g);
    std::set<std::pair<uint64_t, uint64_t>> linked;
    for (const auto& [key, weight] : weights_) {
        const auto [i, j] = key;
        if (i >= n_ || j >= n_) continue;
        const int64_t gi = groupOf[i], gj = groupOf[j];
        if (gi < 0 || gj < 0 || gi == gj) continue;
        // Stored with the smaller group index first, so a pair of groups appears once whichever
        // order its camera pairs came in.
        linked.emplace(static_cast<uint64_t>(std::min(gi, gj)), static_cast<uint64_t>(std::max(gi, gj)));
    }
    LinkWeights links;
    std::vector<int64_t> top;
    for (const auto& [ga, gb] : linked) {
        top.clear();
        for (uint64_t u : groups_[ga])
            for (uint64_t v : groups_[gb]) {
                // Looks only for the order (member of ga, member of gb). This is why weights must
                // be entered in both orders: a pair given just the other way round would mark the
                // groups as linked but add nothing.
                const auto it = weights_.find({u, v});
                if (it == weights_.end() || it->second == 0) continue;
                const int64_t w = it->second;
                // Descending; a new weight goes after all that are not smaller; an eleventh drops the smallest.
                auto at = std::upper_bound(top.begin(), top.end(), w, std::greater<int64_t>());
                top.insert(at, w);
                if (top.size() > 10) top.pop_back();
            }
        int64_t sum = 0;
        for (int64_t w : top) sum += w;
        // At most ten weights count, so large groups gain no link strength from sheer numbers:
        // twelve pairs of weight 5 give 50, not 60.
        if (sum != 0) links[{ga, gb}] = sum;
    }
    return links;
}

CameraGrouping::LinkWeights CameraGrouping::symmetricGroupLinkWeights() const {
    LinkWeights links = groupLinkWeights();
    // The mirrored entries go into a copy, so the loop does not run over a map that is growing.
    LinkWeights both = links;
    for (const auto& [key, w] : links) both[{key.second, key.first}] = w;
    return both;
}

// The result holds indices into the current groups, not camera numbers, and is valid only until
// mergeGroups replaces them. The size limits count cameras.
std::vector<VertexGroup> CameraGrouping::clusterGroups(uint64_t maxSize, uint64_t minSize) const {
    GroupingGraph graph(groups_, verbose_);
    for (const auto& [key, w] : groupLinkWeights())
        if (w != 0) graph.addEdge(key.first, key.second, static_cast<int32_t>(w));
    return groupBySpanningTree(graph, maxSize, minSize);
}

// Groups that no super-group names disappear, and one named twice has its members duplicated, so
// superGroups should name each index once, as the result of clusterGroups does.
void CameraGrouping::mergeGroups(const std::vector<VertexGroup>& superGroups) {
    std::vector<VertexGroup> merged;
    merged.reserve(superGroups.size());
    for (const VertexGroup& super : superGroups) {
        VertexGroup g;
        for (uint64_t index : super) {
            if (index >= groups_.size())
                throwAssertionError<memory_failure>("Out of range group index", __LINE__, index, groups_.size());
            g.insert(g.end(), groups_[index].begin(), groups_[index].end());
        }
        merged.push_back(std::move(g));
    }
    // Replaced only after all indices have passed the check, so a bad index leaves the old
    // partition in place.
    groups_ = std::move(merged);
    if (verbose_) {
        std::ostringstream line;
        line << "Groups number is " << groups_.size() << "\n";
        std::cout << line.str() << std::flush;
    }
}
