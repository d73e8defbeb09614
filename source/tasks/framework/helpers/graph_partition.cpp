/*
 * Divides a graph into groups under a size limit and a limit on distinct outside neighbours. The
 * entry points bring their input to 64-bit vertex lists, work out how many parts to start with and
 * turn the resulting labels into groups. The recursive routine maps identifiers to positions, has
 * METIS label them, measures each part and splits those over a limit by calling itself. Each level
 * checks its finished labels against both limits before returning.
 */
#include "tasks/framework/helpers/graph_partition.h"

#include "core/exceptions.h"

#include <metis.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>

namespace {

// Debian's METIS counts with 32-bit integers; larger graphs fail here instead of inside it.
constexpr std::uint64_t kMetisLimit = 2147483647u;

void check(bool condition, std::uint64_t id, int line) {
    if (!condition) throwAssertionError(id, line);
}

// Labels from METIS for `parts` parts of the graph over positions 0 .. n - 1 given by sorted pairs.
void metisLabels(std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs,
                 std::uint64_t parts, std::vector<std::uint64_t>& labels) {
    check(pairs.size() <= kMetisLimit && n <= kMetisLimit && parts <= kMetisLimit, 2117004, __LINE__);
    // Compressed adjacency: the neighbours of v are adjncy[xadj[v]] up to, not including,
    // adjncy[xadj[v + 1]]. Pairs must arrive sorted, since adjncy is filled in their order; (0,1),
    // (1,0), (1,2), (2,1) give counts 0, 1, 2, 1 and offsets 0, 1, 3, 4.
    std::vector<idx_t> xadj(n + 1, 0), adjncy(pairs.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        check(pairs[k].first <= kMetisLimit && pairs[k].second <= kMetisLimit, 2117005, __LINE__);
        ++xadj[pairs[k].first + 1];
        adjncy[k] = static_cast<idx_t>(pairs[k].second);
    }
    for (std::uint64_t v = 0; v < n; ++v) xadj[v + 1] += xadj[v];

    std::vector<idx_t> part(n, 0);
    // Returns how many different labels METIS really used, which can be below the number asked
    // for. A second run overwrites the labels of the first.
    const auto run = [&](idx_t ufactor) {
        idx_t options[METIS_NOPTIONS];
        METIS_SetDefaultOptions(options);
        options[METIS_OPTION_NO2HOP] = 0;
        options[METIS_OPTION_UFACTOR] = ufactor;
        idx_t vertices = static_cast<idx_t>(n), constraints = 1, partCount = static_cast<idx_t>(parts), cut = 0;
        const int status = METIS_PartGraphKway(&vertices, &constraints, xadj.data(), adjncy.data(), nullptr, nullptr,
                                               nullptr, &partCount, nullptr, nullptr, options, &cut, part.data());
        if (status != METIS_OK) throwAssertionError(2117006, __LINE__, "code=" + std::to_string(status));
        return std::set<idx_t>(part.begin(), part.end()).size();
    };
    std::uint64_t distinct = run(30);
    check(distinct <= parts, 2117007, __LINE__);
    if (distinct < parts) {
        distinct = run(1);
        check(distinct <= parts, 2117008, __LINE__);
        if (distinct < parts) {
            // A part METIS left empty: the first vertices take one part each.
            check(n >= parts, 2117009, __LINE__);
            for (std::uint64_t k = 0; k < parts; ++k) part[k] = static_cast<idx_t>(k);
        }
    }
    labels.assign(part.begin(), part.end());
}

}  // namespace

void partitionGraphRecursive(const std::vector<std::uint64_t>& vertices, const std::vector<GraphEdge>& edges,
                             std::vector<std::uint64_t>& labels, std::uint64_t parts, std::uint64_t maxGroupSize,
                             std::uint64_t maxExternal) {
    const std::uint64_t n = vertices.size();
    std::unordered_map<std::uint64_t, std::uint64_t> position;
    position.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) check(position.emplace(vertices[i], i).second, 2117010, __LINE__);

    std::vector<GraphEdge> touching;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const GraphEdge& edge : edges) {
        const auto a = position.find(edge.first), b = position.find(edge.second);
        if (a == position.end() && b == position.end()) continue;
        // Edges with one end outside are kept for the external count, while only edges with both
        // ends inside go to METIS, in both directions because it needs symmetric adjacency.
        touching.push_back(edge);
        if (a != position.end() && b != position.end()) {
            pairs.emplace_back(a->second, b->second);
            pairs.emplace_back(b->second, a->second);
        }
    }

    check(parts != 0, 2117011, __LINE__);
    if (parts == 1) {
        labels.assign(n, 0);
    } else {
        std::sort(pairs.begin(), pairs.end());
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            check(pairs[k].first != pairs[k].second, 2117012, __LINE__);
            // After sorting, an edge listed twice or in both directions shows up as two equal
            // neighbours.
            check(k == 0 || pairs[k - 1] < pairs[k], 2117013, __LINE__);
        }
        metisLabels(n, pairs, parts, labels);
    }

    std::uint64_t cut = 0;
    // A cut edge counts twice here, once per direction, matching the two incidences rebuild
    // records for it. Edges to outside vertices only add incidences, and later splits never rejoin
    // vertices, so this stays a lower bound.
    for (const auto& [i, j] : pairs)
        if (labels[i] != labels[j]) ++cut;

    std::vector<std::vector<std::uint64_t>> members;
    std::vector<std::set<std::uint64_t>> external;
    // Recomputes members and outside neighbours per label; the sets count a vertex once however
    // many edges lead to it.
    const auto rebuild = [&](std::uint64_t count) {
        members.assign(count, {});
        external.assign(count, {});
        for (std::uint64_t i = 0; i < n; ++i) {
            check(labels[i] < count, 2117014, __LINE__);
            members[labels[i]].push_back(vertices[i]);
        }
        std::uint64_t incidences = 0;
        for (const GraphEdge& edge : touching) {
            const auto a = position.find(edge.first), b = position.find(edge.second);
            const bool inA = a != position.end(), inB = b != position.end();
            if (inA && (!inB || labels[a->second] != labels[b->second])) {
                external[labels[a->second]].insert(edge.second);
                ++incidences;
            }
            if (inB && (!inA || labels[a->second] != labels[b->second])) {
                external[labels[b->second]].insert(edge.first);
                ++incidences;
            }
        }
        check(incidences >= cut, 2117015, __LINE__);
    };

    rebuild(parts);
    std::uint64_t count = parts;
    // Only the initial parts are visited: labels added on the way come from a recursive call that
    // has already checked them, and splitting one part changes neither the members nor the
    // external set of another.
    for (std::uint64_t p = 0; p < parts; ++p) {
        const std::uint64_t size = members[p].size();
        // A single vertex cannot be divided, so it is accepted whatever its external count.
        if ((size <= maxGroupSize && external[p].size() <= maxExternal) || size == 1) continue;
        std::vector<std::uint64_t> inPart;
        for (std::uint64_t i = 0; i < n; ++i)
            if (labels[i] == p) inPart.push_back(vertices[i]);
        if (inPart.size() != size) throwAssertionError<memory_failure>(2117016, __LINE__);
        std::vector<std::uint64_t> sub;
        partitionGraphRecursive(inPart, touching, sub, 2, maxGroupSize, maxExternal);
        check(sub.size() == inPart.size(), 2117017, __LINE__);
        const std::uint64_t largest = *std::max_element(sub.begin(), sub.end());
        count = count - 1 + (largest + 1);
        std::size_t k = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (labels[i] != p) continue;
            // Sub-label 0 keeps p and the others take the newly added top labels. With count 4 and
            // sub-labels 0 to 2, count becomes 6 and sub-labels 1 and 2 become 5 and 4, so the
            // labels stay gapless.
            if (sub[k] > 0) labels[i] = count - sub[k];
            ++k;
        }
    }

    rebuild(count);
    for (std::uint64_t p = 0; p < count; ++p) {
        check(members[p].size() <= maxGroupSize, 2117018, __LINE__);
        check(members[p].size() <= 1 || external[p].size() <= maxExternal, 2117019, __LINE__);
    }
}

void partitionGraph(const std::vector<std::uint64_t>& vertices, const std::vector<GraphEdge>& edges,
                    std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t maxGroupSize,
                    std::uint64_t maxExternal) {
    groups.clear();
    const std::uint64_t n = vertices.size();
    // Neither limit can be exceeded, so the edges are not looked at. An empty vertex list yields
    // one empty group here.
    if (maxGroupSize >= n && maxExternal == graph_partition::kNoLimit) {
        groups.push_back(vertices);
        return;
    }
    if (maxGroupSize == 1) {
        for (std::uint64_t v : vertices) groups.push_back({v});
        return;
    }
    check(maxGroupSize != 0, 2117001, __LINE__);
    std::uint64_t parts = 1;
    if (maxGroupSize < n) {
        // Aiming one below larger limits leaves room for uneven parts: 100 vertices with limit 20
        // give target 19 and 6 parts, rather than 5 that would all have to be full.
        const std::uint64_t target = maxGroupSize > 10 ? maxGroupSize - 1 : maxGroupSize;
        parts = (n + target - 1) / target;
        check(parts >= 2, 2117002, __LINE__);
    }
    std::vector<std::uint64_t> labels;
    partitionGraphRecursive(vertices, edges, labels, parts, maxGroupSize, maxExternal);
    check(labels.size() == n, 2117003, __LINE__);
    // max_element on empty labels would return the end iterator, which must not be dereferenced.
    if (n == 0) return;
    groups.resize(*std::max_element(labels.begin(), labels.end()) + 1);
    for (std::uint64_t i = 0; i < n; ++i) groups[labels[i]].push_back(vertices[i]);
}

void partitionGraphByCount(std::uint64_t n, const std::vector<GraphEdge>& edges,
                           std::vector<std::vector<std::uint64_t>>& groups, std::uint64_t maxGroupSize,
                           std::uint64_t maxExternal) {
    // Stricter than partitionGraph, which accepts outside ends as external vertices.
    for (const GraphEdge& edge : edges) check(edge.first < n && edge.second < n, 2117020, __LINE__);
    std::vector<std::uint64_t> vertices(n);
    for (std::uint64_t i = 0; i < n; ++i) vertices[i] = i;
    partitionGraph(vertices, edges, groups, maxGroupSize, maxExternal);
}

void partitionGraph32(const std::vector<std::uint32_t>& vertices, const std::vector<GraphEdge32>& edges,
                      std::vector<std::vector<std::uint32_t>>& groups, std::uint64_t maxGroupSize,
                      std::uint64_t maxExternal) {
    const std::vector<std::uint64_t> wide(vertices.begin(), vertices.end());
    const std::vector<GraphEdge> wideEdges(edges.begin(), edges.end());
    std::vector<std::vector<std::uint64_t>> result;
    // The caller's groups are replaced only after the split succeeded, so an exception from it
    // leaves them untouched.
    partitionGraph(wide, wideEdges, result, maxGroupSize, maxExternal);
    groups.clear();
    groups.reserve(result.size());
    for (const auto& group : result) {
        std::vector<std::uint32_t> narrow;
        narrow.reserve(group.size());
        for (std::uint64_t v : group) {
            check(v <= 0xFFFFFFFFull, 2117021, __LINE__);
            narrow.push_back(static_cast<std::uint32_t>(v));
        }
        groups.push_back(std::move(narrow));
    }
}
