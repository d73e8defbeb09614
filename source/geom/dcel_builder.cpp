/*
 * Turns a vertex array and a list of segments into linked half-edges, contours and faces. Sorting
 * the half-edges around each vertex gives the next links, following those gives the contours, and
 * joining holes to the region on their left gives the faces. The order around a vertex serves both
 * the linking and the later search around holes, so it has to stay sorted. Side arrays are indexed
 * by contour id from 0, so the contour array must be empty on entry.
 */
#include "geom/dcel_builder.h"

#include <algorithm>
#include <map>

#include "core/exceptions.h"
#include "geom/disjoint_sets.h"
#include "geom/orientation.h"

namespace {
using Point = vector2<double>;
}  // namespace

void buildDCELFromSegments(DCEL& dcel_, const std::vector<DCELSegment>& segments_) {
    auto& V = dcel_.vertices;
    auto& E = dcel_.edges;
    std::vector<double> edgeLevel(segments_.size() * 2);
    E.resize(segments_.size() * 2);
    // Leaving half-edges grouped per vertex (offsets into one array).
    std::vector<uint64_t> first(V.size() + 1, 0), leavingIds(segments_.size() * 2);
    for (const DCELSegment& s : segments_) ++first[s.a + 1], ++first[s.b + 1];
    // Prefix sums turn counts into offsets: degrees 1, 2, 1 give first = 0, 1, 3, 4, so vertex 1
    // owns slots 1 and 2. The copy in fill advances while first stays intact for leaving().
    for (size_t v = 0; v < V.size(); ++v) first[v + 1] += first[v];
    std::vector<uint64_t> fill(first.begin(), first.end() - 1);
    for (size_t i = 0; i < segments_.size(); ++i) {
        const DCELSegment& s = segments_[i];
        DCEL::Edge& f = E[2 * i];
        DCEL::Edge& b = E[2 * i + 1];
        f.start = b.end = s.a;
        f.end = b.start = s.b;
        f.rev = 2 * i + 1;
        b.rev = 2 * i;
        f.contour = b.contour = DCEL::Unassigned;
        edgeLevel[2 * i] = s.rightAB;
        edgeLevel[2 * i + 1] = s.rightBA;
        leavingIds[fill[s.a]++] = 2 * i;
        leavingIds[fill[s.b]++] = 2 * i + 1;
    }
    // Around every vertex the leaving half-edges in counter-clockwise order (from +x); the region on the
    // right of an arriving half-edge continues into the first one counter-clockwise from its twin.
    struct Range {
        uint64_t* b;
        uint64_t* e;
        uint64_t* begin() const { return b; }
        uint64_t* end() const { return e; }
        size_t size() const { return size_t(e - b); }
        uint64_t operator[](size_t k) const { return b[k]; }
        uint64_t front() const { return *b; }
        bool empty() const { return b == e; }
    };
    auto leaving = [&](uint64_t v) { return Range{leavingIds.data() + first[v], leavingIds.data() + first[v + 1]}; };
    for (uint64_t v = 0; v < V.size(); ++v) {
        const Range out = leaving(v);
        const Point& o = V[v];
        auto upper = [&](uint64_t e) {
            const Point& p = V[E[e].end];
            return p.y > o.y || (p.y == o.y && p.x > o.x);
        };
        // The upper half, with +x in it, comes before the lower half, with -x in it. Within one
        // half the angles span less than 180 degrees, which is what makes the sign of orientation
        // a consistent order.
        std::sort(out.begin(), out.end(), [&](uint64_t a, uint64_t b) {
            const bool ua = upper(a), ub = upper(b);
            if (ua != ub) return ua;
            return orientation(o, V[E[a].end], V[E[b].end]) == -1;
        });
        for (size_t k = 0; k < out.size(); ++k) {
            const uint64_t arriving = E[out[k]].rev;
            // With +x, +y and -x leaving, a half-edge arriving from the east continues into +y,
            // keeping the region north of it on its right. At a vertex with one segment the modulo
            // gives the twin, so the walk turns back there.
            const uint64_t n = out[(k + 1) % out.size()];
            E[arriving].next = n;
            E[n].prev = arriving;
        }
    }
    // Contours.
    auto& C = dcel_.contours;
    std::vector<uint64_t> leftBottom;
    for (uint64_t e = 0; e < E.size(); ++e) {
        if (E[e].contour != DCEL::Unassigned) continue;
        const uint64_t c = C.size();
        DCEL::Contour con;
        con.startEdge = e;
        con.closed = 1;
        C.push_back(con);
        uint64_t best = e;
        uint64_t h = e;
        do {
            // The negated equality also throws for NaN levels, which never equal themselves.
            if (!(edgeLevel[h] == edgeLevel[e])) throwAssertionError("Mixed levels in one ring", 1301, V[E[h].start]);
            E[h].contour = c;
            const Point& p = V[E[h].start];
            C[c].bbox.add(p);
            const Point& q = V[E[best].start];
            if (p.x < q.x || (p.x == q.x && p.y < q.y)) best = h;
            h = E[h].next;
        } while (h != e);
        // The whole ring lies on one side of its lexicographically smallest vertex, so the turn
        // there gives the direction of the entire ring.
        C[c].outer = dcel_.isOuterTurn(V[E[best].start], best) ? 1 : 0;
        C[c].value = edgeLevel[e];
        leftBottom.push_back(best);
    }
    // The region left of a hole's left-bottom vertex is the face around it: look along its row of pixel
    // centres for the nearest vertex on the left and the region right of that vertex.
    struct RowEntry {
        double y, x;
        uint64_t v;
        bool operator<(const RowEntry& o) const { return y < o.y || (y == o.y && x < o.x); }
    };
    std::vector<RowEntry> rows;
    for (uint64_t v = 0; v < V.size(); ++v)
        if (!leaving(v).empty()) rows.push_back({V[v].y, V[v].x, v});
    std::sort(rows.begin(), rows.end());
    DisjointSets sets(int(C.size()));
    uint64_t unbounded = DCEL::InvalidId;
    for (uint64_t c = 0; c < C.size(); ++c) {
        if (C[c].outer) continue;
        const Point& p = V[E[leftBottom[c]].start];
        uint64_t marker = DCEL::InvalidId;
        {
            // The bound is the first vertex not left of p, so the entry before it is the nearest
            // one strictly to the left, provided it has the same y.
            auto pos = std::lower_bound(rows.begin(), rows.end(), RowEntry{p.y, p.x, 0});
            if (pos != rows.begin() && std::prev(pos)->y == p.y) {
                const uint64_t w = std::prev(pos)->v;
                // Leaving half-edges are sorted counter-clockwise from +x: the region just right of w lies
                // right of the first one strictly above the row, or of the first one overall.
                const Range out = leaving(w);
                const Point& q = V[E[out.front()].end];
                const bool alongRow = q.y == V[w].y && q.x > V[w].x;
                // With +x, +y and -x leaving w this picks +y; without the one along +x it picks
                // the front. The modulo returns to the front when it is alone.
                marker = out[alongRow ? 1 % out.size() : 0];
            }
        }
        if (marker == DCEL::InvalidId) {
            C[c].value = DCEL::InvalidValue;
            unbounded = c;
        } else {
            // The marker's contour may itself be a hole; its own union then carries both on to the
            // face they share.
            sets.unite(int(c), int(E[marker].contour));
        }
    }
    auto& F = dcel_.faces;
    std::vector<uint64_t> faceOfRoot(C.size(), DCEL::NoFace);
    for (uint64_t c = 0; c < C.size(); ++c) {
        const uint64_t root = uint64_t(sets.find(int(c)));
        if (faceOfRoot[root] == DCEL::NoFace) {
            faceOfRoot[root] = F.size();
            F.emplace_back();
        }
        const uint64_t f = faceOfRoot[root];
        C[c].face = f;
        F[f].contours.push_back(c);
        // Keeps the outer contour in front: holes 3 and 5 followed by outer 7 become 7, 5, 3.
        if (C[c].outer && F[f].contours.size() >= 2) std::swap(F[f].contours.front(), F[f].contours.back());
    }
    if (unbounded != DCEL::InvalidId) F[C[unbounded].face].empty = 1;
}

