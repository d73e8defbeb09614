/*
 * Adds each polyline as contours, then sweeps a vertical line over the segments from left to right
 * to find which contours bound the same face. The scanline holds the edges crossing the sweep
 * position, and a union of contour ids collects the result, with one extra id for the unbounded
 * region. Faces are numbered only after the sweep, when the unions are final.
 */
#include "geom/dcel_generation.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "geom/disjoint_sets.h"
#include "geom/orientation.h"
#include "geom/scanline_skip_list.h"

namespace {

using Point = vector2<double>;

bool lexLess(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }
bool same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

struct SweepEvent {
    uint64_t edge;
    Point point, other;
    bool isStart;
};

size_t distinctPoints(const ValuedPolyline& p) {
    std::vector<Point> kept;
    // Compares with the last kept and the first point only, so repeats in a row and a closing copy
    // of the start do not count: A, B, B, C, A gives 3.
    for (const Point& q : p.points)
        if (kept.empty() || (!same(q, kept.back()) && !same(q, kept.front()))) kept.push_back(q);
    return kept.size();
}

}  // namespace

GeneratedDCEL generateDCEL(const std::vector<std::shared_ptr<ValuedPolyline>>& polylines) {
    GeneratedDCEL out;
    DCEL& d = out.dcel;
    std::map<uint64_t, Point> leftBottom;
    std::vector<SweepEvent> events;
    for (const auto& p : polylines) {
        if (!p || distinctPoints(*p) < (p->closed ? 3u : 2u))
            throw std::runtime_error("Polyline without enough distinct points for DCEL generation");
        const uint64_t c = d.addContour(p);
        out.polylineContours.push_back(c);
        const uint64_t start = d.contours[c].startEdge;
        Point L = d.vertices[d.edges[start].start];
        uint64_t e = start;
        for (;;) {
            const Point& A = d.vertices[d.edges[e].start];
            const Point& B = d.vertices[d.edges[e].end];
            if (!lexLess(L, B)) L = B;
            const bool rightward = lexLess(A, B);
            // Both events name the half-edge that runs rightward, so the removal looks for the
            // same key that was inserted.
            const uint64_t h = rightward ? e : d.edges[e].rev;
            const Point& left = rightward ? A : B;
            const Point& right = rightward ? B : A;
            events.push_back({h, left, right, true});
            events.push_back({h, right, left, false});
            const uint64_t n = d.edges[e].next;
            // An open contour runs there and back, so the walk stops where it would turn around;
            // that way a segment does not get its events twice.
            if (n == d.edges[e].rev || (p->closed && n == start)) break;
            e = n;
        }
        leftBottom[c] = L;
        if (p->closed) leftBottom[d.edges[start].contour == c ? d.edges[d.edges[start].rev].contour : c] = L;
    }
    std::sort(events.begin(), events.end(), [](const SweepEvent& u, const SweepEvent& w) {
        if (lexLess(u.point, w.point)) return true;
        if (lexLess(w.point, u.point)) return false;
        // At a shared point the ending edges leave the scanline before new ones enter. Starting
        // edges then enter from the lowest up, so a lookup for one of them does not meet a higher
        // one from the same point.
        if (u.isStart != w.isStart) return !u.isStart;
        return u.isStart ? orientation(u.point, u.other, w.other) == -1 : orientation(u.other, u.point, w.other) == -1;
    });
    const int outside = int(d.contours.size());
    DisjointSets sets(outside + 1);
    SkipList<uint64_t, EdgesComparator> scanline(EdgesComparator{&d, 0});
    auto region = [&](uint64_t h) {
        const auto succ = scanline.lowerBound(h).second;
        // The twin of the edge above runs leftward and has its face below it, which is the region
        // directly above h. With no edge above, that region is the unbounded one.
        return succ ? int(d.edges[d.edges[succ->key].rev].contour) : outside;
    };
    for (const SweepEvent& ev : events) {
        scanline.comparator.sweepX = ev.point.x;
        const uint64_t h = ev.edge;
        if (!ev.isStart) {
            if (!scanline.remove(h)) throw std::runtime_error("Edge wasn't removed from DCEL scanline - was not found");
            continue;
        }
        const uint64_t c = d.edges[h].contour;
        const uint64_t r = d.edges[h].rev;
        const Point& s = d.vertices[d.edges[h].start];
        // The twin turning straight back into h means that s is a loose end of an open polyline,
        // so its contour lies inside the surrounding region.
        if (d.edges[r].next == h) {
            sets.unite(int(c), region(h));
        } else if (same(s, leftBottom[c])) {
            const int o = orientation(s, d.vertices[d.edges[h].end], d.vertices[d.edges[d.edges[r].next].end]);
            // The clockwise side of a ring joins the face around it; the counter-clockwise side bounds the
            // face inside and is that face's outer contour.
            if (o == 1) sets.unite(int(c), region(h));
            else if (o == -1 && d.contours[c].closed) d.contours[c].outer = 1;
        }
        // Inserted after the region lookup, which could otherwise land on h itself.
        scanline.insert(h);
    }
    if (!scanline.keys().empty()) throw std::runtime_error("Scanline is not empty on finishing DCEL generation");
    std::map<int, uint64_t> faceOf;
    for (uint64_t i = 0; i < d.contours.size(); ++i) {
        const int root = sets.find(int(i));
        auto it = faceOf.find(root);
        if (it == faceOf.end()) {
            it = faceOf.emplace(root, d.faces.size()).first;
            d.faces.emplace_back();
        }
        d.contours[i].face = it->second;
        d.faces[it->second].contours.push_back(i);
    }
    for (uint64_t& c : out.polylineContours) {
        // The id noted so far may be the clockwise side of the ring; it is exchanged for the side
        // the sweep marked as outer. Open polylines keep theirs.
        if (!d.contours[c].closed || d.contours[c].outer) continue;
        const uint64_t other = d.edges[d.edges[d.contours[c].startEdge].rev].contour;
        if (!d.contours[other].outer) throw std::runtime_error("Both contour parts are not outers after DCEL generation");
        c = other;
    }
    return out;
}
