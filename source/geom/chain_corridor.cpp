/*
 * Decides whether a stretch of a polyline can be replaced by one straight segment that stays
 * between two separator chains and keeps clear of the rest of the polyline. The constructor joins
 * the chains into a ring, builds a trapezoidal map of it, marks what may be entered, then traces
 * the polyline's segments and lists each under the trapezoids it visits. canShortcut() traces the
 * candidate the same way and tests it only against segments listed under the trapezoids it meets.
 * The marks must be complete before the first trace, which reads them.
 */
#include "geom/chain_corridor.h"

#include <algorithm>

#include "geom/orientation.h"

namespace {

using P2 = vector2<double>;
using Map = TrapezoidalMap;

bool lexLess(const P2& a, const P2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }
bool same(const P2& a, const P2& b) { return a.x == b.x && a.y == b.y; }
P2 at(const SeparatorPoint& s) { return {s.x, s.y}; }

}  // namespace

// The sector is swept counter-clockwise from ray PA to ray PB. When d is -1 it exceeds half a
// turn, so only the open remainder is excluded. For P (0,0), A (1,0), B (0,1), the point (1,1) is
// inside and (-1,0) is not; swapping A and B reverses both answers.
bool inClosedSector(const P2& P, const P2& A, const P2& B, const P2& X) {
    const int d = orientation(P, A, B);
    const int oa = orientation(P, A, X), ob = orientation(P, B, X);
    if (d == -1) return !(oa == -1 && ob == 1);
    const bool aAfter = lexLess(P, A), bAfter = lexLess(P, B);
    if (d == 1 || aAfter != bAfter) return oa != -1 && ob != 1;
    // A and B on one ray: the sector is a full turn that leaves only that ray.
    return oa == 0 && lexLess(P, X) == aAfter && !same(P, X);
}

ChainCorridor::ChainCorridor(const std::vector<SeparatorPoint>& S1, const std::vector<SeparatorPoint>& S2,
                             const std::vector<P2>& P) {
    if (S1.empty() || S2.empty()) {
        empty = 1;
        return;
    }
    const size_t m1 = S1.size(), m2 = S2.size();
    const bool twoStraight = m1 == 2 && m2 == 2 && !same(at(S1[1]), at(S1[0]));
    std::vector<P2> ringPoints;
    std::vector<uint8_t> pointFlag, edgeFlag;
    for (const auto* S : {&S1, &S2}) {
        const size_t m = S->size();
        if (m == 2 && same(at((*S)[0]), at((*S)[1]))) continue;
        // Each chain leaves out its last point, because the ring runs on to the first point of the
        // other chain: chains of 4 and 3 points give 3 + 2 = 5 ring points.
        for (size_t i = 0; i + 1 < m; ++i) {
            ringPoints.push_back(at((*S)[i]));
            pointFlag.push_back(i == 0 ? 1 : (*S)[i].onChain);
            // The first edge is judged by its far point alone, but the edge of a two-point chain
            // counts only when twoStraight holds.
            if (i == 0) edgeFlag.push_back((*S)[1].onChain && (m >= 3 || twoStraight));
            else edgeFlag.push_back((*S)[i].onChain && (*S)[i + 1].onChain);
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> ringEdges;
    for (uint64_t i = 0; i < ringPoints.size(); ++i) ringEdges.push_back({i, (i + 1) % ringPoints.size()});
    map.buildFromEdges(ringPoints, ringEdges);
    ringPointCount = ringPoints.size();
    pointPassable.assign(map.points.size(), 0);
    segmentPassable.assign(map.segments.size(), 0);
    trapezoidInside.assign(map.trapezoids.size(), 0);
    for (uint64_t t = 0; t < map.trapezoids.size(); ++t) {
        // The test expects a clockwise ring, whose inside is below an edge running left to right
        // and above one running right to left.
        const auto& topLinks = map.segmentLinks[map.trapezoids[t].top];
        const auto& bottomLinks = map.segmentLinks[map.trapezoids[t].bottom];
        const bool forwardTop = std::any_of(topLinks.begin(), topLinks.end(), [](const Map::Link& l) { return !l.reversed; });
        const bool backBottom = std::any_of(bottomLinks.begin(), bottomLinks.end(), [](const Map::Link& l) { return l.reversed; });
        trapezoidInside[t] = forwardTop && backBottom;
    }
    for (uint64_t d = 0; d < ringEdges.size(); ++d) {
        auto it = map.edgeLinks.find(d);
        if (it == map.edgeLinks.end() || it->second.empty()) continue;
        const bool reversed = it->second.front().reversed;
        for (size_t i = 0; i < it->second.size(); ++i) {
            const uint64_t s = it->second[i].id;
            const uint64_t from = reversed ? map.segments[s].right : map.segments[s].left;
            if (edgeFlag[d]) {
                // Bit 1 opens the segment from below, bit 2 from above; overlapping edges can set
                // both. Points where the map split a passable edge are passable too, while the
                // edge's own start follows pointFlag.
                segmentPassable[s] |= reversed ? 2 : 1;
                if (i > 0) pointPassable[from] = 1;
            }
            if (i == 0 && pointFlag[d]) pointPassable[from] = 1;
        }
    }
    trapezoidSegments.assign(map.trapezoids.size(), {});
    if (P.empty()) return;
    points = {P[0]};
    const size_t n = P.size() - 1;
    closed = same(P[0], P[n]) ? 1 : 0;
    bool decide = true;
    if (m2 < 3) {
        sectorA1 = at(S1[m1 - 2]);
        sectorA2 = m1 < 3 ? at(S2[1]) : at(S1[1]);
        sectorB1 = m1 < 3 ? at(S2[m2 - 2]) : at(S1[m1 - 2]);
        sectorB2 = at(S1[1]);
    } else {
        sectorA1 = at(S2[m2 - 2]);
        if (m1 >= 3) {
            sectorA2 = at(S1[1]);
            sectorB1 = at(S1[m1 - 2]);
            sectorB2 = at(S2[1]);
            decide = false;
        } else {
            sectorA2 = at(S2[1]);
            sectorB1 = at(S2[m2 - 2]);
            sectorB2 = at(S2[1]);
        }
    }
    if (decide && n >= 1) {
        // Sector A bounds where a shortcut may leave P[0], sector B where one may arrive. Both are
        // cut according to which side of the first segment the last one lies on, so that a leaving
        // shortcut cannot turn past the last segment, nor an arriving one past the first.
        if (inClosedSector(P[0], sectorA1, P[1], P[n - 1])) {
            sectorA1 = P[n - 1];
            sectorB2 = P[1];
        } else {
            sectorA2 = P[n - 1];
            sectorB1 = P[1];
        }
    }
    // Null locations make traceSegment() fill them in; canShortcut() later compares against the
    // recorded ones.
    segmentLocations.assign(n, {Map::NullTrapezoid, Map::NullTrapezoid});
    std::vector<uint64_t> visited;
    for (size_t j = 0; j < n; ++j) {
        points.push_back(P[j + 1]);
        auto& loc = segmentLocations[j];
        if (traceSegment(P[j], P[j + 1], loc.first, loc.second, visited))
            for (uint64_t t : visited) trapezoidSegments[t].push_back(j);
    }
}

bool ChainCorridor::locateEnd(const P2& E, bool isA, uint64_t first, uint64_t last, uint64_t& location,
                              std::vector<uint64_t>& visited, uint64_t& walkStart) const {
    location = Map::NullTrapezoid;
    if (!map.validNode(first) || !map.validNode(last)) return false;
    const bool firstOnSegment = map.nodes[first].kind == Map::SegmentNode;
    const bool lastOnSegment = map.nodes[last].kind == Map::SegmentNode;
    if (!firstOnSegment && !lastOnSegment) {
        if (map.nodes[last].kind != Map::TrapezoidNode) return false;
        location = map.nodes[last].id;
        return true;
    }
    const uint64_t sigma = firstOnSegment && !lastOnSegment ? map.nodes[first].id : map.nodes[last].id;
    std::vector<uint64_t> U, L;
    map.segmentTrapezoids(sigma, U, L);
    uint64_t tU = Map::NullTrapezoid, tL = Map::NullTrapezoid;
    auto spans = [&](uint64_t t) {
        const auto& tr = map.trapezoids[t];
        return lexLess(map.position(tr.leftPoint), E) && lexLess(E, map.position(tr.rightPoint));
    };
    // U runs from left to right and L from right to left. Inside the segment, E needs the
    // trapezoids around it; at an end of it, the outermost ones, leftmost for A and rightmost for
    // B.
    if (firstOnSegment) {
        for (uint64_t t : U)
            if (spans(t)) {
                tU = t;
                break;
            }
        for (uint64_t t : L)
            if (spans(t)) {
                tL = t;
                break;
            }
    } else if (!U.empty() && !L.empty()) {
        tU = isA ? U.front() : U.back();
        tL = isA ? L.back() : L.front();
    }
    const uint8_t bits = segmentPassable[sigma];
    location = (bits & 1) ? tL : (bits & 2) ? tU : Map::NullTrapezoid;
    if (!map.validTrapezoid(location)) return false;
    // The trace leaves the segment at once, so it must go to the open side: with only bit 1 set, a
    // last node in tU fails. E touches both sides, so both count as visited.
    if (!lastOnSegment) {
        if (map.nodes[last].id != location) return false;
        for (uint64_t t : {tU, tL})
            if (map.validTrapezoid(t)) visited.push_back(t);
        if (isA) walkStart = last;
    }
    return true;
}

bool ChainCorridor::traceSegment(const P2& p, const P2& q, uint64_t& locP, uint64_t& locQ,
                                 std::vector<uint64_t>& out) const {
    out.clear();
    if (empty || same(p, q) || map.nodes.empty()) return false;
    // A is the left end, so the walk only has to go right.
    const bool pFirst = lexLess(p, q);
    const P2 A = pFirst ? p : q, B = pFirst ? q : p;
    uint64_t fA, lA, fB, lB;
    map.locateSegment(A, B, fA, lA);
    map.locateSegment(B, A, fB, lB);
    std::vector<uint64_t> visited;
    uint64_t start = fA, unused = 0, locA, locB;
    if (!locateEnd(A, true, fA, lA, locA, visited, start)) return false;
    if (!locateEnd(B, false, fB, lB, locB, visited, unused)) return false;
    const uint64_t lp = pFirst ? locA : locB, lq = pFirst ? locB : locA;
    auto agree = [&](uint64_t cached, uint64_t t) {
        // An end on a border may be placed in either adjoining trapezoid, so a neighbour also
        // agrees, as does one sharing a neighbour through the paired index (k ^ 1 pairs 0 with 1
        // and 2 with 3).
        if (cached == t) return true;
        if (!map.validTrapezoid(cached)) return false;
        const auto& T = map.trapezoids[t];
        for (int k = 0; k < 4; ++k)
            if (T.neighbour(k) == cached) return true;
        for (int k = 0; k < 4; ++k)
            if (map.validTrapezoid(T.neighbour(k)) && T.neighbour(k) == map.trapezoids[cached].neighbour(k ^ 1))
                return true;
        return false;
    };
    if (locP == Map::NullTrapezoid || locQ == Map::NullTrapezoid) {
        locP = lp;
        locQ = lq;
    } else if (!agree(locP, lp) || !agree(locQ, lq)) {
        return false;
    }

    const auto& T = map.trapezoids;
    uint64_t node = start;
    int kind = map.nodes[node].kind;
    uint64_t id = map.nodes[node].id;
    uint64_t pa = Map::NullTrapezoid, pb = Map::NullTrapezoid;
    std::vector<uint64_t> U, L;
    bool ok = false;
    // Bounds a walk that fails to advance: 10 trapezoids and 6 points allow 72 steps, and running
    // out counts as failure.
    const size_t limit = 4 * (T.size() + map.points.size()) + 8;
    for (size_t guard = 0; guard < limit; ++guard) {
        if (kind == Map::TrapezoidNode) {
            const uint64_t t = id;
            if (!map.validTrapezoid(t) || !trapezoidInside[t]) break;
            // pa and pb are the trapezoids the walk came from, below and above; without this link
            // to one of them it could jump across a separator.
            if (map.validTrapezoid(pa) || map.validTrapezoid(pb)) {
                const bool joined = (map.validTrapezoid(pa) && T[t].lowerLeft == pa) ||
                                    (map.validTrapezoid(pb) && T[t].upperLeft == pb);
                if (!joined) break;
            }
            visited.push_back(t);
            const P2 rp = map.position(T[t].rightPoint);
            if (lexLess(B, rp)) {
                const auto& top = map.segments[T[t].top];
                const auto& bottom = map.segments[T[t].bottom];
                ok = orientation(map.position(top.left), map.position(top.right), B) != 1 &&
                     orientation(map.position(bottom.left), map.position(bottom.right), B) != -1;
                break;
            }
            const int o = orientation(A, B, rp);
            pa = pb = t;
            if (o == 0) {
                kind = Map::PointNode;
                id = T[t].rightPoint;
                continue;
            }
            // A right point above AB means the line passes below it: for A (0,0), B (4,0) and
            // right point (2,1), o is 1 and the walk takes lowerRight.
            const uint64_t next = o > 0 ? T[t].lowerRight : T[t].upperRight;
            if (!map.validTrapezoid(next)) break;
            id = next;
        } else if (kind == Map::SegmentNode) {
            const uint64_t sigma = id;
            const uint8_t bits = segmentPassable[sigma];
            if (bits == 0) break;
            map.segmentTrapezoids(sigma, U, L);
            if (U.empty() || L.empty()) break;
            if (!map.validTrapezoid(pa) && !map.validTrapezoid(pb)) {
                pa = L.front();
                pb = U.back();
            } else {
                // A side is kept only if the walk was already on it and the segment is open from
                // there.
                const bool lower = map.validTrapezoid(pa) && T[L.back()].lowerLeft == pa && (bits & 1);
                const bool upper = map.validTrapezoid(pb) && T[U.front()].upperLeft == pb && (bits & 2);
                if (!lower && !upper) break;
                pa = lower ? L.front() : Map::NullTrapezoid;
                pb = upper ? U.back() : Map::NullTrapezoid;
            }
            visited.insert(visited.end(), U.begin(), U.end());
            visited.insert(visited.end(), L.begin(), L.end());
            const uint64_t right = map.segments[sigma].right;
            if (lexLess(B, map.position(right))) {
                ok = true;
                break;
            }
            kind = Map::PointNode;
            id = right;
        } else {
            const uint64_t v = id;
            if (!map.validPoint(v) || !pointPassable[v]) break;
            map.pointTrapezoids(v, U, L);
            visited.insert(visited.end(), U.begin(), U.end());
            visited.insert(visited.end(), L.begin(), L.end());
            if (same(map.position(v), B)) {
                ok = true;
                break;
            }
            uint64_t f, l;
            // pa and pb stay unchanged here, so the next step must still join the side the walk
            // came from.
            map.locateSegment(map.position(v), B, f, l);
            if (!map.validNode(l)) break;
            kind = map.nodes[l].kind;
            id = map.nodes[l].id;
            if (kind == Map::PointNode) break;
        }
    }
    if (!ok) return false;
    std::sort(visited.begin(), visited.end());
    visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
    while (!visited.empty() && !map.validTrapezoid(visited.back())) visited.pop_back();
    out = std::move(visited);
    return true;
}

bool ChainCorridor::canShortcut(const P2& p, const P2& q, uint64_t a, uint64_t b) const {
    if (empty || b <= a || b >= points.size() || segmentLocations.size() + 1 != points.size()) return false;
    // The shortcut replaces segments a to b - 1, so its ends must agree with where those segments
    // began and ended.
    uint64_t locP = segmentLocations[a].first, locQ = segmentLocations[b - 1].second;
    std::vector<uint64_t> T;
    if (!traceSegment(p, q, locP, locQ, T)) return false;
    if (points.size() < 2) return true;
    const uint64_t n = points.size() - 1;
    std::vector<uint64_t> candidates;
    for (uint64_t t : T)
        for (uint64_t j : trapezoidSegments[t])
            if (j >= b || j < a) candidates.push_back(j);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const P2 lo = lexLess(p, q) ? p : q, hi = lexLess(p, q) ? q : p;
    const uint64_t none = uint64_t(-1);
    // Neighbours wrap round in a closed polyline: with n = 5, a = 0 and b = 2, prev is 4 and next
    // is 2.
    const uint64_t prev = a > 0 ? a - 1 : (closed ? n - 1 : none);
    const uint64_t next = b < n ? b : (closed ? 0 : none);
    auto strictlyBetween = [](const P2& x, const P2& u, const P2& v) {
        return (lexLess(u, x) && lexLess(x, v)) || (lexLess(v, x) && lexLess(x, u));
    };
    for (uint64_t j : candidates) {
        const P2& s = points[j];
        const P2& t = points[j + 1];
        if (j != prev && j != next) {
            // Touching counts as crossing, since 0 differs from 1 and -1. A segment on the same
            // line passes only when both its ends lie before lo or both after hi.
            const int o1 = orientation(p, q, s), o2 = orientation(p, q, t);
            if (o1 != o2 && orientation(s, t, p) != orientation(s, t, q)) return false;
            if (o1 == 0 && o2 == 0 && (!lexLess(s, lo) || !lexLess(t, lo)) && (!lexLess(hi, s) || !lexLess(hi, t)))
                return false;
            continue;
        }
        // Neighbours may meet the shortcut at its end, so only folding back over it is refused. In
        // a closed polyline with n = 5, a = 0 and b = 4, segment 4 is both prev and next; if q is
        // points[4], p is not strictly between and the shortcut fails.
        if (j == prev && orientation(p, q, s) == 0 && !strictlyBetween(p, s, q)) return false;
        if (j == next && orientation(q, p, t) == 0 && !strictlyBetween(q, t, p)) return false;
    }
    if (closed) {
        // Keeps the turning order of the first and last segments around the point they share.
        if (a == 0 && !inClosedSector(points[0], sectorA1, sectorA2, q)) return false;
        if (b == n) return inClosedSector(points[0], sectorB1, sectorB2, p);
    }
    return true;
}
