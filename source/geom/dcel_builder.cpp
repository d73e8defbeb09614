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
    std::vector<std::vector<uint64_t>> leaving(V.size());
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
        leaving[s.a].push_back(2 * i);
        leaving[s.b].push_back(2 * i + 1);
    }
    // Around every vertex the leaving half-edges in counter-clockwise order (from +x); the region on the
    // right of an arriving half-edge continues into the first one counter-clockwise from its twin.
    for (uint64_t v = 0; v < V.size(); ++v) {
        auto& out = leaving[v];
        const Point& o = V[v];
        auto upper = [&](uint64_t e) {
            const Point& p = V[E[e].end];
            return p.y > o.y || (p.y == o.y && p.x > o.x);
        };
        std::sort(out.begin(), out.end(), [&](uint64_t a, uint64_t b) {
            const bool ua = upper(a), ub = upper(b);
            if (ua != ub) return ua;
            return orientation(o, V[E[a].end], V[E[b].end]) == -1;
        });
        for (size_t k = 0; k < out.size(); ++k) {
            const uint64_t arriving = E[out[k]].rev;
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
            if (!(edgeLevel[h] == edgeLevel[e])) throwAssertionError("Mixed levels in one ring", 1301, V[E[h].start]);
            E[h].contour = c;
            const Point& p = V[E[h].start];
            C[c].bbox.add(p);
            const Point& q = V[E[best].start];
            if (p.x < q.x || (p.x == q.x && p.y < q.y)) best = h;
            h = E[h].next;
        } while (h != e);
        C[c].outer = dcel_.isOuterTurn(V[E[best].start], best) ? 1 : 0;
        C[c].value = edgeLevel[e];
        leftBottom.push_back(best);
    }
    // The region left of a hole's left-bottom vertex is the face around it: look along its row of pixel
    // centres for the nearest vertex on the left and the region right of that vertex.
    std::map<double, std::vector<std::pair<double, uint64_t>>> rows;
    for (uint64_t v = 0; v < V.size(); ++v)
        if (!leaving[v].empty()) rows[V[v].y].push_back({V[v].x, v});
    for (auto& kv : rows) std::sort(kv.second.begin(), kv.second.end());
    DisjointSets sets(int(C.size()));
    uint64_t unbounded = DCEL::InvalidId;
    for (uint64_t c = 0; c < C.size(); ++c) {
        if (C[c].outer) continue;
        const Point& p = V[E[leftBottom[c]].start];
        uint64_t marker = DCEL::InvalidId;
        auto it = rows.find(p.y);
        if (it != rows.end()) {
            const auto& row = it->second;
            auto pos = std::lower_bound(row.begin(), row.end(), std::make_pair(p.x, uint64_t(0)));
            if (pos != row.begin()) {
                const uint64_t w = std::prev(pos)->second;
                // Leaving half-edges are sorted counter-clockwise from +x: the region just right of w lies
                // right of the first one strictly above the row, or of the first one overall.
                const auto& out = leaving[w];
                const Point& q = V[E[out.front()].end];
                const bool alongRow = q.y == V[w].y && q.x > V[w].x;
                marker = out[alongRow ? 1 % out.size() : 0];
            }
        }
        if (marker == DCEL::InvalidId) {
            C[c].value = DCEL::InvalidValue;
            unbounded = c;
        } else {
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
        if (C[c].outer && F[f].contours.size() >= 2) std::swap(F[f].contours.front(), F[f].contours.back());
    }
    if (unbounded != DCEL::InvalidId) F[C[unbounded].face].empty = 1;
}

