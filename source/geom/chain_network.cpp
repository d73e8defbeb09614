/*
 * Cuts the boundaries of a DCEL into paired chains between junctions and thins them by
 * Douglas-Peucker, changing the half-edges in place. buildChains has to run first, since the
 * simplifying methods work on the chains and junctions it records. A chain is read out as a
 * polyline and reduced to some of its points, and replaceChain then relinks both sides of the
 * boundary together. simplifyPreservingTopology handles the pairs in parallel, so edges that meet
 * at a junction are relinked under a lock chosen by vertex.
 */
#include "geom/chain_network.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/parallel_exception_holder.h"
#include "core/timer.h"
#include "geom/chain_corridor.h"

#include "geom/orientation.h"
#include "geom/polyline_simplification.h"

namespace {

using Point = vector2<double>;

bool same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
bool lexLess(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

}  // namespace

ChainNetwork::ChainNetwork(DCEL& d) : dcel(d), locks_(new std::mutex[31]) {}

// Hashes the vertex id onto a fixed set of mutexes. Different vertices can share one, so a thread
// must not hold two of these locks at once.
std::mutex& ChainNetwork::vertexLock(uint64_t v) {
    uint32_t x = uint32_t(v);
    x = (x ^ (x >> 16)) * 0x45d9f3bu;
    x = (x ^ (x >> 16)) * 0x45d9f3bu;
    x = x ^ (x >> 16);
    return locks_[x % lockCount];
}

bool ChainNetwork::listedAt(int64_t junction, uint64_t edge) const {
    for (uint64_t k : junctions[size_t(junction)])
        if (chains[k].firstEdge == edge) return true;
    return false;
}

// Records chain c .. p and its twin a .. d, which runs back from `to` to `from`. Chains are added
// in twos, so k is even, and each is listed at the junction where it starts.
void ChainNetwork::appendPair(uint64_t c, uint64_t p, uint64_t a, uint64_t d, int64_t from, int64_t to) {
    const uint64_t k = chains.size();
    chains.push_back({c, p});
    chains.push_back({a, d});
    junctions[size_t(to)].push_back(k + 1);
    junctions[size_t(from)].push_back(k);
}

void ChainNetwork::buildChains() {
    auto& E = dcel.edges;
    vertexJunction.assign(dcel.vertices.size(), Unclassified);
    junctions.clear();
    chains.clear();
    separators.clear();
    for (uint64_t con = 0; con < dcel.contours.size(); ++con) {
        if (!dcel.validContour(con)) continue;
        const uint64_t start = dcel.contours[con].startEdge;
        int64_t J0 = -1, Jp = -1;
        uint64_t c = DCEL::InvalidId, d = DCEL::InvalidId, cap = DCEL::InvalidId, e = DCEL::InvalidId;
        uint64_t h = start;
        do {
            const uint64_t v = E[h].start, p = E[h].prev, a = E[p].rev;
            if (vertexJunction[v] == Unclassified) {
                // When a single boundary passes through v, the twin of h continues into the twin
                // of p. Otherwise several boundaries meet here, or, with a == h, the boundary ends
                // and doubles back; both make a junction.
                if (E[E[h].rev].next == a && a != h) {
                    vertexJunction[v] = NotJunction;
                } else {
                    vertexJunction[v] = int64_t(junctions.size());
                    junctions.emplace_back();
                }
            }
            if (vertexJunction[v] >= 0) {
                const int64_t J = vertexJunction[v];
                if (!listedAt(J, a)) {
                    // The walk may have begun in the middle of a chain, so the piece before the
                    // first junction is still incomplete. Its end is kept and joined to the last
                    // chain after the round.
                    if (J0 < 0) {
                        cap = a;
                        e = p;
                    } else {
                        appendPair(c, p, a, d, Jp, J);
                    }
                }
                if (J0 < 0) J0 = J;
                Jp = J;
                c = h;
                d = E[h].rev;
            }
            h = E[h].next;
        } while (h != start);
        // Checked again because the walk may since have recorded this chain from its other side,
        // when both sides lie on one contour.
        if (cap != DCEL::InvalidId && !listedAt(J0, cap)) appendPair(c, e, cap, d, Jp, J0);
        if (J0 < 0) {
            // A ring without branches: its junction is its lexicographically smallest vertex, so that
            // the chain does not depend on where the ring's contour happens to start.
            uint64_t from = start;
            for (uint64_t g = E[start].next; g != start; g = E[g].next)
                if (lexLess(dcel.vertices[E[g].start], dcel.vertices[E[from].start])) from = g;
            const uint64_t to = E[from].prev;
            const uint64_t v = E[from].start;
            const int64_t J = int64_t(junctions.size());
            // With the vertex marked, the walk along the ring's other side meets a junction that
            // already lists these chains and does not record them twice.
            vertexJunction[v] = J;
            junctions.emplace_back();
            const uint64_t k = chains.size();
            chains.push_back({from, to});
            chains.push_back({E[to].rev, E[from].rev});
            junctions[size_t(J)].push_back(k);
            junctions[size_t(J)].push_back(k + 1);
        }
    }
}

// A chain of n edges gives n + 1 points; a ring repeats its first point at the end.
std::vector<vector2<double>> ChainNetwork::chainPolyline(uint64_t k) const {
    std::vector<Point> out;
    if (k >= chains.size()) return out;
    uint64_t h = chains[k].firstEdge;
    out.push_back(dcel.vertices[dcel.edges[h].start]);
    for (size_t guard = 0; guard <= dcel.edges.size(); ++guard) {
        out.push_back(dcel.vertices[dcel.edges[h].end]);
        if (h == chains[k].lastEdge) break;
        h = dcel.edges[h].next;
    }
    return out;
}

std::vector<uint64_t> ChainNetwork::chainVertices(uint64_t k) const {
    std::vector<uint64_t> out;
    uint64_t h = chains[k].firstEdge;
    out.push_back(dcel.edges[h].start);
    for (size_t guard = 0; guard <= dcel.edges.size(); ++guard) {
        out.push_back(dcel.edges[h].end);
        if (h == chains[k].lastEdge) break;
        h = dcel.edges[h].next;
    }
    return out;
}

// Takes the even chain of a pair and walks it forward and its twin backward, so g and g2 are the
// two sides of the same piece. A kept point keeps the edge that ends in it, stretched back to the
// previous kept point. For P = A B C D and Q = A B D, BC is removed and CD becomes BD.
void ChainNetwork::replaceChain(uint64_t k, const std::vector<vector2<double>>& P,
                                const std::vector<vector2<double>>& Q) {
    auto& E = dcel.edges;
    auto& V = dcel.vertices;
    if (P.size() < 3 || Q.size() < 2) return;
    uint64_t b = chains[k].firstEdge, t = chains[k + 1].lastEdge;
    const uint64_t c = E[b].contour, e = E[t].contour;
    bool cLost = false, eLost = false;
    const uint64_t cStart = dcel.contours[c].startEdge, eStart = dcel.contours[e].startEdge;
    const uint64_t last = chains[k].lastEdge;
    size_t i = same(Q[1], P[1]) ? 2 : 1;
    uint64_t g = E[b].next, g2 = E[t].prev;
    for (size_t m = 2; m < P.size(); ++m) {
        const uint64_t gNext = E[g].next, g2Prev = E[g2].prev;
        const bool stays = i < Q.size() && same(P[m], Q[i]);
        if (!stays) {
            V[E[g].end] = DCEL::invalidPoint();
            E[g].rev = DCEL::InvalidId;
            E[g2].rev = DCEL::InvalidId;
            cLost |= g == cStart || g2 == cStart;
            eLost |= g == eStart || g2 == eStart;
        } else {
            E[g].prev = b;
            E[b].next = g;
            E[g].start = E[b].end;
            E[g2].next = t;
            E[t].prev = g2;
            E[g2].end = E[t].start;
            ++i;
            b = g;
            t = g2;
        }
        if (g == last) break;
        g = gNext;
        g2 = g2Prev;
    }
    // The first edge ends in the dropped P[1], so the next kept edge takes its place at the
    // junction. For P = A B C D and Q = A C D, AB goes and BC becomes AC.
    if (!same(Q[1], P[1])) {
        const uint64_t b0 = chains[k].firstEdge, t0 = chains[k + 1].lastEdge;
        const uint64_t G = E[b0].next, F = E[t0].prev;
        if (E[b0].prev == E[b0].rev) {
            E[G].prev = F;
            E[F].next = G;
        } else {
            // Other pairs that start at this junction may be relinking it at the same time, so the
            // neighbours are also read under the lock. The end junction needs no relinking,
            // because the chain's last edge is kept.
            std::lock_guard<std::mutex> hold(vertexLock(E[b0].start));
            const uint64_t D = E[b0].prev, M = E[t0].next;
            E[D].next = G;
            E[G].prev = D;
            E[M].prev = F;
            E[F].next = M;
        }
        V[E[G].start] = DCEL::invalidPoint();
        E[G].start = E[b0].start;
        E[F].end = E[b0].start;
        chains[k].firstEdge = G;
        chains[k + 1].lastEdge = F;
        E[b0].rev = DCEL::InvalidId;
        E[t0].rev = DCEL::InvalidId;
        cLost |= b0 == cStart || t0 == cStart;
        eLost |= b0 == eStart || t0 == eStart;
    }
    if (c == e) {
        if (cLost || eLost) dcel.contours[c].startEdge = chains[k].firstEdge;
    } else {
        if (cLost) dcel.contours[c].startEdge = chains[k].firstEdge;
        if (eLost) dcel.contours[e].startEdge = chains[k + 1].firstEdge;
    }
}

void ChainNetwork::simplifyIndependent(double tolerance) {
    for (uint64_t k = 0; k + 1 < chains.size(); k += 2) {
        // A loop attached to other boundaries at its junction closes on one side only, so both
        // sides are tested.
        const bool closed = dcel.edges[chains[k].lastEdge].next == chains[k].firstEdge ||
                            dcel.edges[chains[k + 1].lastEdge].next == chains[k + 1].firstEdge;
        const auto P = chainPolyline(k);
        auto Q = simplifyPolyline(P, closed, true, tolerance);
        if (Q.empty() || !same(Q.back(), P.back())) Q.push_back(P.back());
        replaceChain(k, P, Q);
    }
}

// Douglas-Peucker with an explicit stack of index ranges. A range becomes one segment only if its
// points are within the tolerance and the corridor admits the segment; otherwise it is split at
// its farthest point. k and k1 must be the two chains of one pair.
void ChainNetwork::simplifyChain(uint64_t k, uint64_t k1, double tolerance) {
    const std::vector<Point> P = chainPolyline(k);
    if (P.size() < 2 || k >= separators.size() || k1 >= separators.size()) return;
    const size_t n = P.size() - 1;
    std::vector<Point> Q{P[0]};
    {
        const ChainCorridor corridor(separators[k], separators[k1], P);
        const double tol2 = tolerance * tolerance;
        // The ends of a ring coincide, so the first two ranges with inner points are split
        // untested, which leaves a ring of three or more edges at least three.
        int forced = same(P[n], P[0]) ? 2 : 0;
        std::vector<std::pair<size_t, size_t>> stack{{0, n}};
        while (!stack.empty()) {
            const auto [m, e] = stack.back();
            stack.pop_back();
            if (m + 1 >= e) {
                Q.push_back(P[e]);
                continue;
            }
            const Point& p = P[m];
            const Point& r = P[e];
            const Point d = r - p;
            const double u = d.x * d.x + d.y * d.y;
            double best = -1;
            size_t l = m + 1;
            for (size_t i = m + 1; i < e; ++i) {
                const Point q = P[i] - p;
                const double cross = q.x * d.y - q.y * d.x;
                // cross squared is the squared distance to the line times u, which avoids a
                // division. For p = (0, 0), r = (4, 0) and q = (1, 3), w is 144 and u is 16, so a
                // tolerance of 3 just passes with 16 * 9 = 144. If the ends coincide, the distance
                // to p is used.
                const double w = u == 0 ? q.x * q.x + q.y * q.y : cross * cross;
                // The first of several equally far points wins, so the result can depend on the
                // direction of the walk.
                if (w > best) best = w, l = i;
            }
            bool split = true;
            if (forced > 0) {
                --forced;
            } else if (best <= (u == 0 ? tol2 : u * tol2) && corridor.canShortcut(p, r, m, e)) {
                split = false;
                Q.push_back(r);
            }
            if (split) {
                // The front half is pushed last and handled first, which fills Q in chain order.
                stack.push_back({l, e});
                stack.push_back({m, l});
            }
        }
    }
    if (k % 2 == 0) {
        replaceChain(k, P, Q);
    } else {
        // The pair's records are addressed through its even chain, which runs the other way.
        replaceChain(k1, std::vector<Point>(P.rbegin(), P.rend()), std::vector<Point>(Q.rbegin(), Q.rend()));
    }
}

void ChainNetwork::simplifyPreservingTopology(bool parallel, double tolerance) {
    if (separators.size() != chains.size()) buildSeparators(parallel);
    ParallelExceptionHolder holder;
    Timer timer;
    timer.start();
    auto lexLessSeq = [](const std::vector<Point>& a, const std::vector<Point>& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), lexLess);
    };
    const int64_t count = int64_t(chains.size());
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
    for (int64_t c = 0; c < count; ++c) {
        // A parallel loop cannot be left early, so after a failure the remaining rounds are
        // skipped instead.
        if (c % 2 != 0 || c + 1 >= count || holder.failed()) continue;
        // An exception must not leave an OpenMP region; it is held here and rethrown after the
        // loop.
        try {
            // Each pair runs in the direction of its lexicographically smaller point sequence, so that
            // the farthest-point ties of the split fall alike whichever side the records put first.
            const std::vector<Point> fwd = chainPolyline(uint64_t(c)), back = chainPolyline(uint64_t(c + 1));
            if (lexLessSeq(back, fwd)) simplifyChain(uint64_t(c + 1), uint64_t(c), tolerance);
            else simplifyChain(uint64_t(c), uint64_t(c + 1), tolerance);
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
    std::cout << "simplified in " << timer.elapsed() << " sec" << std::endl;
}
