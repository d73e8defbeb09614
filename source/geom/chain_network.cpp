#include "geom/chain_network.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "geom/orientation.h"
#include "geom/polyline_simplification.h"

namespace {

using Point = vector2<double>;

bool same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
bool lexLess(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// Whether x lies on the closed segment a-b.
bool onSegment(const Point& a, const Point& b, const Point& x) {
    if (orientation(a, b, x) != 0) return false;
    const Point& lo = lexLess(a, b) ? a : b;
    const Point& hi = lexLess(a, b) ? b : a;
    return !lexLess(x, lo) && !lexLess(hi, x);
}

// Whether the closed segments a-b and c-d share a point.
bool segmentsMeet(const Point& a, const Point& b, const Point& c, const Point& d) {
    const int o1 = orientation(a, b, c), o2 = orientation(a, b, d), o3 = orientation(c, d, a), o4 = orientation(c, d, b);
    if (o1 * o2 < 0 && o3 * o4 < 0) return true;
    return onSegment(a, b, c) || onSegment(a, b, d) || onSegment(c, d, a) || onSegment(c, d, b);
}

// Whether x lies inside or on the closed ring.
bool insideOrOn(const std::vector<Point>& ring, const Point& x) {
    int winding = 0;
    for (size_t i = 0; i < ring.size(); ++i) {
        const Point& a = ring[i];
        const Point& b = ring[(i + 1) % ring.size()];
        if (onSegment(a, b, x)) return true;
        if (a.y <= x.y) {
            if (b.y > x.y && orientation(a, b, x) == -1) ++winding;
        } else if (b.y <= x.y && orientation(a, b, x) == 1) {
            --winding;
        }
    }
    return winding != 0;
}

// Uniform grid over segments and vertices, for the shortcut tests.
class SegmentGrid {
public:
    SegmentGrid(double minX, double minY, double maxX, double maxY, size_t count) : minX_(minX), minY_(minY) {
        const double extent = std::max(std::max(maxX - minX, maxY - minY), 1e-9);
        n_ = std::max<int64_t>(1, std::min<int64_t>(2048, int64_t(std::sqrt(double(count))) + 1));
        cell_ = extent / double(n_) * (1 + 1e-9);
        cells_.resize(size_t(n_ * n_));
        pointCells_.resize(size_t(n_ * n_));
    }
    int64_t cx(double x) const { return std::clamp(int64_t((x - minX_) / cell_), int64_t(0), n_ - 1); }
    int64_t cy(double y) const { return std::clamp(int64_t((y - minY_) / cell_), int64_t(0), n_ - 1); }
    size_t addSegment(const Point& a, const Point& b) {
        segs_.push_back({a, b, true});
        forCells(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y),
                 [&](size_t c) { cells_[c].push_back(segs_.size() - 1); });
        return segs_.size() - 1;
    }
    void removeSegment(size_t id) { segs_[id].alive = false; }
    void addPoint(uint64_t vertex, const Point& p) { pointCells_[size_t(cy(p.y) * n_ + cx(p.x))].push_back({vertex, p}); }
    template <class F> void forCells(double x0, double y0, double x1, double y1, F f) const {
        for (int64_t y = cy(y0); y <= cy(y1); ++y)
            for (int64_t x = cx(x0); x <= cx(x1); ++x) f(size_t(y * n_ + x));
    }
    struct Seg {
        Point a, b;
        bool alive;
    };
    std::vector<Seg> segs_;
    std::vector<std::vector<size_t>> cells_;
    std::vector<std::vector<std::pair<uint64_t, Point>>> pointCells_;

private:
    double minX_, minY_, cell_ = 1;
    int64_t n_ = 1;
};

}  // namespace

ChainNetwork::ChainNetwork(DCEL& d) : dcel(d), locks_(new std::mutex[31]) {}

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
    for (uint64_t con = 0; con < dcel.contours.size(); ++con) {
        if (!dcel.validContour(con)) continue;
        const uint64_t start = dcel.contours[con].startEdge;
        int64_t J0 = -1, Jp = -1;
        uint64_t c = DCEL::InvalidId, d = DCEL::InvalidId, cap = DCEL::InvalidId, e = DCEL::InvalidId;
        uint64_t h = start;
        do {
            const uint64_t v = E[h].start, p = E[h].prev, a = E[p].rev;
            if (vertexJunction[v] == Unclassified) {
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
    if (!same(Q[1], P[1])) {
        const uint64_t b0 = chains[k].firstEdge, t0 = chains[k + 1].lastEdge;
        const uint64_t G = E[b0].next, F = E[t0].prev;
        if (E[b0].prev == E[b0].rev) {
            E[G].prev = F;
            E[F].next = G;
        } else {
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
        const bool closed = dcel.edges[chains[k].lastEdge].next == chains[k].firstEdge ||
                            dcel.edges[chains[k + 1].lastEdge].next == chains[k + 1].firstEdge;
        const auto P = chainPolyline(k);
        auto Q = simplifyPolyline(P, closed, true, tolerance);
        if (Q.empty() || !same(Q.back(), P.back())) Q.push_back(P.back());
        replaceChain(k, P, Q);
    }
}

void ChainNetwork::simplifyPreservingTopology(bool, double tolerance) {
    auto& V = dcel.vertices;
    auto& E = dcel.edges;
    // Index every live segment once and every live vertex.
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    size_t count = 0;
    for (uint64_t v = 0; v < V.size(); ++v) {
        if (DCEL::isInvalidPoint(V[v])) continue;
        minX = std::min(minX, V[v].x), minY = std::min(minY, V[v].y);
        maxX = std::max(maxX, V[v].x), maxY = std::max(maxY, V[v].y);
        ++count;
    }
    if (count == 0) return;
    SegmentGrid grid(minX, minY, maxX, maxY, count);
    std::unordered_map<uint64_t, size_t> segmentOf;  // the lower half-edge id of a pair -> grid segment
    for (uint64_t h = 0; h < E.size(); ++h)
        if (dcel.validEdge(h) && h < E[h].rev) segmentOf[h] = grid.addSegment(V[E[h].start], V[E[h].end]);
    for (uint64_t v = 0; v < V.size(); ++v)
        if (!DCEL::isInvalidPoint(V[v])) grid.addPoint(v, V[v]);
    std::vector<uint8_t> gone(V.size(), 0);

    const double tol2 = tolerance * tolerance;
    // Pairs are visited in an order and a direction fixed by their geometry alone (the lexicographically
    // smaller of the two point sequences), so that the result does not depend on record ids, which
    // follow the order in which tiles were merged.
    struct Visit {
        uint64_t k;
        bool reversed;
        std::vector<Point> points;
    };
    std::vector<Visit> order;
    auto lexLessSeq = [](const std::vector<Point>& a, const std::vector<Point>& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), lexLess);
    };
    for (uint64_t k = 0; k + 1 < chains.size(); k += 2) {
        std::vector<Point> fwd = chainPolyline(k), back(fwd.rbegin(), fwd.rend());
        const bool reversed = lexLessSeq(back, fwd);
        order.push_back({k, reversed, reversed ? back : fwd});
    }
    std::sort(order.begin(), order.end(), [&](const Visit& a, const Visit& b) { return lexLessSeq(a.points, b.points); });
    for (const Visit& visit : order) {
        const uint64_t k = visit.k;
        const std::vector<Point>& P = visit.points;
        std::vector<uint64_t> ids = chainVertices(k);
        if (visit.reversed) std::reverse(ids.begin(), ids.end());
        const size_t n = P.size() - 1;
        if (n < 2) continue;
        // Grid segment of chain segment j.
        std::vector<size_t> segId(n);
        {
            uint64_t h = chains[k].firstEdge;
            for (size_t j = 0; j < n; ++j) {
                segId[j] = segmentOf.at(std::min(h, E[h].rev));
                h = E[h].next;
            }
            if (visit.reversed) std::reverse(segId.begin(), segId.end());
        }
        auto canShortcut = [&](size_t m, size_t e) {
            const Point& p = P[m];
            const Point& r = P[e];
            if (same(p, r)) return false;
            std::vector<Point> ring(P.begin() + long(m), P.begin() + long(e) + 1);
            double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
            for (const Point& q : ring) x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
            bool ok = true;
            std::vector<size_t> seen;
            // No other segment may meet the shortcut, except at its ends without running along it.
            grid.forCells(std::min(p.x, r.x), std::min(p.y, r.y), std::max(p.x, r.x), std::max(p.y, r.y), [&](size_t cell) {
                if (!ok) return;
                for (size_t s : grid.cells_[cell]) {
                    const auto& sg = grid.segs_[s];
                    if (!sg.alive) continue;
                    bool own = false;
                    for (size_t j = m; j < e && !own; ++j) own = segId[j] == s;
                    if (own) continue;
                    if (!segmentsMeet(p, r, sg.a, sg.b)) continue;
                    const bool touchP = same(sg.a, p) || same(sg.b, p), touchR = same(sg.a, r) || same(sg.b, r);
                    if (touchP && touchR) { ok = false; return; }
                    if (touchP || touchR) {
                        const Point& far = (same(sg.a, p) || same(sg.a, r)) ? sg.b : sg.a;
                        const Point& end = touchP ? r : p;
                        const Point& at = touchP ? p : r;
                        if (onSegment(p, r, far) || onSegment(at, far, end)) { ok = false; return; }
                        continue;
                    }
                    ok = false;
                    return;
                }
            });
            if (!ok) return false;
            // No other vertex may lie in the area cut off.
            grid.forCells(x0, y0, x1, y1, [&](size_t cell) {
                if (!ok) return;
                for (const auto& [vid, q] : grid.pointCells_[cell]) {
                    if (gone[vid]) continue;
                    bool own = false;
                    for (size_t j = m; j <= e && !own; ++j) own = ids[j] == vid;
                    if (own) continue;
                    if (q.x < x0 || q.x > x1 || q.y < y0 || q.y > y1) continue;
                    if (insideOrOn(ring, q)) { ok = false; return; }
                }
            });
            return ok;
        };
        int forced = same(P[n], P[0]) ? 2 : 0;
        std::vector<Point> Q{P[0]};
        std::vector<std::pair<size_t, size_t>> stack{{0, n}};
        while (!stack.empty()) {
            const auto [m, e] = stack.back();
            stack.pop_back();
            if (m + 1 >= e) {
                Q.push_back(P[e]);
                continue;
            }
            const Point& p = P[m];
            const Point d = P[e] - p;
            const double u = d.x * d.x + d.y * d.y;
            double best = -1;
            size_t l = m + 1;
            for (size_t i = m + 1; i < e; ++i) {
                const Point q = P[i] - p;
                const double w = u == 0 ? q.x * q.x + q.y * q.y : std::pow(q.x * d.y - q.y * d.x, 2);
                if (w > best) best = w, l = i;
            }
            bool split = true;
            if (forced > 0) {
                --forced;
            } else if (best <= (u == 0 ? tol2 : u * tol2) && canShortcut(m, e)) {
                split = false;
                for (size_t j = m; j < e; ++j) grid.removeSegment(segId[j]);
                for (size_t j = m + 1; j < e; ++j) gone[ids[j]] = 1;
                const size_t s = grid.addSegment(P[m], P[e]);
                for (size_t j = m; j < e; ++j) segId[j] = s;
                Q.push_back(P[e]);
            }
            if (split) {
                stack.push_back({l, e});
                stack.push_back({m, l});
            }
        }
        if (visit.reversed) {
            std::reverse(Q.begin(), Q.end());
            replaceChain(k, chainPolyline(k), Q);
        } else {
            replaceChain(k, P, Q);
        }
    }
}
