/*
 * Builds for each chain a separator, the shortest path from its start to its end through the
 * trapezoids that border it. buildFaceSeparators makes a trapezoidal map of one face, walks along
 * its chains and collects the trapezoids passed, each with the slot by which it is left.
 * corridorSeparator cuts this strip where it reverses its horizontal direction, and funnelPath
 * finds the shortest path through each stretch. buildSeparators sizes the result array before the
 * faces run in parallel, since each chain's separator is stored under its own index.
 */
#include "geom/chain_separators.h"

#include <algorithm>
#include <iostream>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "core/timer.h"
#include "geom/chain_network.h"
#include "geom/orientation.h"

namespace {

using Map = TrapezoidalMap;

SeparatorPoint record(const Map& map, uint64_t p, bool onChain) {
    return {map.points[p].x, map.points[p].y, p, uint8_t(onChain)};
}

bool samePlace(const SeparatorPoint& a, const SeparatorPoint& b) { return a.x == b.x && a.y == b.y; }

int turn(const SeparatorPoint& a, const SeparatorPoint& b, const SeparatorPoint& c) {
    return orientation({a.x, a.y}, {b.x, b.y}, {c.x, c.y});
}

}  // namespace

// Funnel algorithm: the two sides bound the region visible from the current apex, and the point of
// each wall narrows one of them. When a new point crosses the opposite side, the apex moves along
// that side and the bends it reaches are emitted. The start a is not emitted, as the caller
// already has it.
void funnelPath(const Map& map, const std::vector<CorridorStep>& K, int64_t d, int64_t e, uint64_t a, uint64_t b,
                bool leftward, std::vector<SeparatorPoint>& out) {
    if (a == b || e <= d) return;
    auto exitPoint = [&](int64_t i) {
        const auto& t = map.trapezoids[K[size_t(i)].trapezoid];
        return leftward ? t.leftPoint : t.rightPoint;
    };
    auto entryPoint = [&](int64_t i) {
        const auto& t = map.trapezoids[K[size_t(i)].trapezoid];
        return leftward ? t.rightPoint : t.leftPoint;
    };
    const int64_t i0 = exitPoint(d) == a ? d + 1 : d;
    // A wall whose point is a or b is left out, since both are added separately. For d = 0 and e =
    // 4 the exit points of steps 0 to 2 enter the funnel, but only those of steps 0 and 1 if b is
    // the point of the last wall.
    const int64_t iEnd = (entryPoint(e - 1) == b && i0 < e - 1) ? e - 2 : e - 1;
    const SeparatorPoint start = record(map, a, true);
    std::vector<SeparatorPoint> sides[2] = {{start}, {start}};
    size_t apex[2] = {0, 0};
    // Walking left swaps the hands on which the two sides lie, so the turn signs swap too.
    const int sign[2] = {leftward ? 1 : -1, leftward ? -1 : 1};
    const SeparatorPoint pa = start, pb = record(map, b, true);
    for (int64_t idx = i0; idx <= iEnd + 1; ++idx) {
        SeparatorPoint rec;
        int side;
        if (idx < iEnd) {
            const int slot = K[size_t(idx)].slot;
            rec = record(map, exitPoint(idx), slot % 2 == 0);
            side = (slot == Map::LowerRight || slot == Map::LowerLeft) ? 0 : 1;
        } else if (idx == iEnd) {
            // b is added to both sides in turn, which closes the funnel and brings out the
            // remaining bends.
            rec = record(map, b, leftward);
            side = 0;
        } else {
            rec = record(map, b, !leftward);
            side = 1;
        }
        auto& R = sides[side];
        auto& T = sides[1 - side];
        const int sR = sign[side], sT = sign[1 - side];
        while (R.size() > apex[side] + 1 && turn(R[R.size() - 2], R.back(), rec) == sR) R.pop_back();
        R.push_back(rec);
        size_t& t = apex[1 - side];
        while (T.size() > t + 1) {
            if (turn(T[t], T[t + 1], rec) == sT) break;
            ++t;
            // Both sides must start at the same apex, so the moved apex also replaces the one on
            // the side just extended.
            R[apex[side]] = T[t];
            if (!samePlace(T[t], pa) && !samePlace(T[t], pb)) out.push_back(T[t]);
        }
    }
    out.push_back(record(map, b, K[size_t(e - 1)].slot % 2 == 0));
}

// Splits the corridor into stretches that lead one way, as funnelPath requires. Slots above 1 lead
// towards smaller x.
void corridorSeparator(const Map& map, const std::vector<CorridorStep>& K, uint64_t a, uint64_t b,
                       std::vector<SeparatorPoint>& out) {
    out.clear();
    out.push_back(record(map, a, true));
    const int64_t n = int64_t(K.size());
    if (n < 2) {
        funnelPath(map, K, 0, n, a, b, true, out);
        return;
    }
    bool dir = K[0].slot > 1;
    int64_t d = 0;
    uint64_t start = a;
    for (int64_t i = 1; i + 1 < n; ++i) {
        const bool ndir = K[size_t(i)].slot > 1;
        // The step that reverses belongs to neither stretch, and the one after it sets the new
        // direction, hence d < i. With left, left, right, right and a final step, the turn shows
        // at i = 2, and funnelPath gets steps 0 to 1 and then 3 to 4.
        if (d < i && ndir != dir) {
            // The corridor turns back here: every path through it turns around this wall's point.
            const auto& t = map.trapezoids[K[size_t(i + 1)].trapezoid];
            const uint64_t e = dir ? t.leftPoint : t.rightPoint;
            funnelPath(map, K, d, i, start, e, dir, out);
            d = i + 1;
            start = e;
        }
        dir = ndir;
    }
    funnelPath(map, K, d, n, start, b, dir, out);
}

// Each edge that leaves a junction starts a chain, so a contour edge at a junction without a
// matching chain means that the chains do not fit the DCEL, and this throws.
std::vector<uint64_t> ChainNetwork::faceChains(uint64_t face) const {
    std::vector<uint64_t> out;
    for (uint64_t c : dcel.faces[face].contours) {
        const uint64_t start = dcel.contours[c].startEdge;
        uint64_t h = start;
        for (size_t guard = 0; guard <= dcel.edges.size(); ++guard) {
            const uint64_t v = dcel.edges[h].start;
            if (v < vertexJunction.size() && vertexJunction[v] >= 0) {
                const auto& list = junctions[size_t(vertexJunction[v])];
                auto it = std::find_if(list.begin(), list.end(), [&](uint64_t k) { return chains[k].firstEdge == h; });
                if (it == list.end()) throwAssertionError(722340986234ull, 167);
                out.push_back(*it);
            }
            h = dcel.edges[h].next;
            if (h == start) break;
        }
    }
    return out;
}

void ChainNetwork::buildFaceSeparators(uint64_t face) {
    const std::vector<uint64_t> list = faceChains(face);
    Map map;
    map.buildFromFace(dcel, face);
    auto link = [&](uint64_t h) -> const Map::Link& {
        auto it = map.edgeLinks.find(h);
        if (it == map.edgeLinks.end() || it->second.empty()) throwAssertionError("Unlinked edge/map error", 433);
        return it->second.front();
    };
    for (const uint64_t k : list) {
        const uint64_t first = chains[k].firstEdge, last = chains[k].lastEdge;
        std::vector<CorridorStep> K;
        // A walk that leaves the map's trapezoids cannot give a separator; the chain keeps an empty one,
        // which refuses every change of it.
        bool lost = false;
        // Stepping back into the trapezoid just left cancels the earlier step, so the strip holds
        // no such detours: going from A to B and back to A leaves K as it was.
        auto step = [&](uint64_t v, uint64_t n, int slot) {
            if (!map.validTrapezoid(v) || !map.validTrapezoid(n)) lost = true;
            if (lost) return;
            if (!K.empty() && K.back().trapezoid == n) K.pop_back();
            else K.push_back({v, slot});
        };
        uint64_t h = first;
        bool r = link(h).reversed;
        const auto& s0 = map.segments[link(h).id];
        const uint64_t startPoint = r ? s0.right : s0.left;
        uint64_t v = r ? s0.lastLower : s0.firstUpper;
        for (size_t guard = 0; guard <= dcel.edges.size() && !lost; ++guard) {
            // Follows the edge through its trapezoids to its far end; a reversed edge is walked
            // towards smaller x.
            const int along = r ? Map::UpperLeft : Map::LowerRight;
            if (!map.validTrapezoid(v)) {
                lost = true;
                break;
            }
            while (map.hasNeighbour(v, along)) {
                const uint64_t n = map.trapezoids[v].neighbour(along);
                step(v, n, along);
                v = n;
            }
            if (h == last) break;
            h = dcel.edges[h].next;
            const auto& l = link(h);
            const bool r1 = l.reversed;
            const auto& s1 = map.segments[l.id];
            // At a vertex the walk moves on to the trapezoid b where the next edge begins. If the
            // horizontal direction stays the same, this is one step; if it reverses, the walk
            // rounds the vertex through the trapezoid n, unless it is already in b.
            if (r1) {
                const uint64_t b = s1.lastLower;
                if (!map.validTrapezoid(b)) {
                    lost = true;
                } else if (!r && v != b) {
                    const uint64_t n = map.trapezoids[b].lowerRight;
                    step(v, n, Map::UpperRight);
                    step(n, b, Map::LowerLeft);
                    v = b;
                } else if (r) {
                    step(v, b, Map::LowerLeft);
                    v = b;
                }
            } else {
                const uint64_t b = s1.firstUpper;
                if (!map.validTrapezoid(b)) {
                    lost = true;
                } else if (r && v != b) {
                    const uint64_t n = map.trapezoids[b].upperLeft;
                    step(v, n, Map::LowerLeft);
                    step(n, b, Map::UpperRight);
                    v = b;
                } else if (!r) {
                    step(v, b, Map::UpperRight);
                    v = b;
                }
            }
            r = r1;
        }
        if (lost || !map.validTrapezoid(v)) continue;
        // The end trapezoid belongs to the strip although it has no exit; corridorSeparator does
        // not read its slot as a direction.
        K.push_back({v, Map::UpperRight});
        const auto& sl = map.segments[link(last).id];
        const uint64_t endPoint = r ? sl.left : sl.right;

        std::vector<SeparatorPoint> S;
        corridorSeparator(map, K, startPoint, endPoint, S);
        // A chain that returns to its start can yield that one point alone, which then serves as
        // both start and end.
        if (S.size() == 1) S.push_back(S.front());
        S.back().onChain = 1;
        for (SeparatorPoint& sp : S) {
            const uint64_t p = sp.edge;
            const uint64_t sigma = map.points[p].segment;
            if (!map.validSegment(sigma) || map.segmentLinks[sigma].empty()) {
                sp.edge = DCEL::InvalidId;
                continue;
            }
            // The linked half-edge either leaves p or arrives there, in which case its successor
            // leaves p.
            const Map::Link& l = map.segmentLinks[sigma].front();
            const uint64_t from = l.reversed ? map.segments[sigma].right : map.segments[sigma].left;
            sp.edge = from == p ? l.id : dcel.edges[l.id].next;
        }
        separators[k] = std::move(S);
    }
}

void ChainNetwork::buildSeparators(bool parallel) {
    Timer timer;
    timer.start();
    separators.assign(chains.size(), {});
    ParallelExceptionHolder holder;
    const int64_t faceCount = int64_t(dcel.faces.size());
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int64_t f = 0; f < faceCount; ++f) {
        if (holder.failed() || dcel.faces[size_t(f)].contours.empty()) continue;
        try {
            buildFaceSeparators(uint64_t(f));
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    std::cout << "separators built in " << timer.elapsed() << " sec" << std::endl;
}
