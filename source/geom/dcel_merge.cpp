/*
 * Joins a tile to a subdivision and removes superfluous vertices from straight runs. The merge
 * copies the tile, dissolves the outlines on both sides, cuts them at common points, glues
 * matching pieces, builds new outlines from the rest and finally removes glued edges between equal
 * values. The steps depend on their order: cutting needs unified vertices, gluing needs equal
 * cuts, and fusing needs the glued pairs. Removed records are marked invalid instead of erased, so
 * ids stay usable, and the contour and face slots of dissolved outlines are reused within the same
 * merge.
 */
#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "core/exceptions.h"
#include "geom/dcel.h"
#include "geom/orientation.h"

namespace {

using Point = vector2<double>;

bool lexLess(const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

struct PointLess {
    // Coordinates are compared exactly, without tolerance, so tiles must give a shared corner
    // identical values to meet in one map entry.
    bool operator()(const Point& a, const Point& b) const { return lexLess(a, b); }
};

// Axis direction of the step from a to b: 0 +x, 1 +y, 2 -x, 3 -y (counter-clockwise order).
int axisDirection(const Point& a, const Point& b) {
    // A step of zero length matches none of the four cases and throws just like a slanted one.
    if (a.y == b.y && b.x > a.x) return 0;
    if (a.x == b.x && b.y > a.y) return 1;
    if (a.y == b.y && b.x < a.x) return 2;
    if (a.x == b.x && b.y < a.y) return 3;
    throw std::runtime_error("Tile outline is not axis-parallel");
}

}  // namespace

void DCEL::relabelRing(uint64_t h) {
    // The contour of h is the survivor, so a caller has to pass a half-edge that already carries
    // the id it wants to keep. Absorbed contours are only marked removed here; taking them out of
    // their faces is up to the caller.
    const uint64_t c = edges[h].contour;
    std::vector<uint64_t> met{c};
    bool passed = false;
    uint64_t e = h;
    for (size_t guard = 0; guard <= edges.size(); ++guard) {
        const uint64_t other = edges[e].contour;
        if (other != c && std::find(met.begin(), met.end(), other) == met.end()) met.push_back(other);
        edges[e].contour = c;
        if (e == contours[c].startEdge) passed = true;
        e = edges[e].next;
        if (e == h) break;
    }
    // The old start edge may no longer lie on this ring, for example after a split or a removal,
    // so h takes its place.
    if (!passed) contours[c].startEdge = h;
    for (size_t i = 1; i < met.size(); ++i) {
        // Markers such as Unassigned are larger than any contour id and have no record to absorb.
        if (met[i] >= contours.size()) continue;
        contours[c].bbox.add(contours[met[i]].bbox);
        contours[met[i]].startEdge = InvalidId;
    }
}

void DCEL::simplifyBorderRuns() { removeStraightVertices(true); }

void DCEL::simplifyStraightRuns() { removeStraightVertices(false); }

void DCEL::removeStraightVertices(bool onlyWithoutValue) {
    for (uint64_t c = 0; c < contours.size(); ++c) {
        if (!validContour(c) || (onlyWithoutValue && !isInvalidValue(contours[c].value))) continue;
        std::vector<uint64_t> ring;
        uint64_t h = contours[c].startEdge;
        // The ring is listed before anything changes, because the merging below rewrites the next
        // links. Half-edges swallowed on the way stay in the list and are skipped by validEdge.
        do {
            ring.push_back(h);
            h = edges[h].next;
        } while (h != contours[c].startEdge && ring.size() <= edges.size());
        for (uint64_t e : ring) {
            if (!validEdge(e)) continue;
            // One half-edge swallows its successors until a vertex must stay: on (0,0), (1,0),
            // (2,0), (2,1) the first grows to end at (2,0) and stops at the corner.
            for (;;) {
                const Point& a = vertices[edges[e].start];
                const Point& v = vertices[edges[e].end];
                if (a.x == v.x && a.y == v.y) throwAssertionError("Zero length edge", 1108, v);
                const uint64_t n = edges[e].next;
                if (n == e || n == edges[e].rev) break;
                const Point& b = vertices[edges[n].end];
                const uint64_t r = edges[e].rev, rn = edges[n].rev;
                // v carries no third segment exactly when the rotation around it from n returns to rev(e).
                const bool degreeTwo = edges[rn].next == r;
                // The direction must match as well as the line, so a path that doubles back on
                // itself keeps its turning point. Slanted runs are kept even when straight.
                const bool straight = (a.y == v.y && v.y == b.y && (v.x > a.x) == (b.x > v.x)) ||
                                      (a.x == v.x && v.x == b.x && (v.y > a.y) == (b.y > v.y));
                if (!degreeTwo || !straight || edges[n].contour != c) break;
                const uint64_t vid = edges[e].end;
                const uint64_t other = edges[r].contour;
                // Half-edge e takes over the end of n, and its twin takes over the start of n's
                // twin. If n runs into a loose end, its next is its own twin; the prev written for
                // e is then read back for r, so e and r follow each other.
                edges[e].end = edges[n].end;
                edges[e].next = edges[n].next;
                edges[edges[n].next].prev = e;
                edges[r].start = edges[rn].start;
                edges[r].prev = edges[rn].prev;
                edges[edges[rn].prev].next = r;
                // The run may cross the point where a contour starts. Both contours along it have
                // to move their start off the half-edges about to be removed.
                if (contours[c].startEdge == n) contours[c].startEdge = e;
                if (other < contours.size() && contours[other].startEdge == rn) contours[other].startEdge = r;
                edges[n].rev = InvalidId;
                edges[rn].rev = InvalidId;
                vertices[vid] = invalidPoint();
            }
        }
    }
}

void DCEL::mergeTile(const DCEL& tile) {
    // 1. Append the tile's live records with remapped ids.
    std::vector<uint64_t> vmap(tile.vertices.size(), InvalidId), emap(tile.edges.size(), InvalidId),
        cmap(tile.contours.size(), InvalidId), fmap(tile.faces.size(), InvalidId);
    for (uint64_t v = 0; v < tile.vertices.size(); ++v) {
        if (isInvalidPoint(tile.vertices[v])) continue;
        vmap[v] = vertices.size();
        vertices.push_back(tile.vertices[v]);
    }
    for (uint64_t e = 0; e < tile.edges.size(); ++e)
        if (tile.validEdge(e)) emap[e] = edges.size() + e;  // provisional, compacted below
    {
        // Live records get consecutive ids: with 10 edges here and tile edges 0, 1, 4 and 5 alive,
        // they become 10 to 13. The maps are completed before any record is copied, since links
        // may point to later ids.
        uint64_t next = edges.size();
        for (uint64_t e = 0; e < tile.edges.size(); ++e)
            if (emap[e] != InvalidId) emap[e] = next++;
    }
    for (uint64_t c = 0; c < tile.contours.size(); ++c)
        if (tile.validContour(c)) cmap[c] = contours.size() + (c - 0);
    {
        uint64_t next = contours.size();
        for (uint64_t c = 0; c < tile.contours.size(); ++c)
            if (cmap[c] != InvalidId) cmap[c] = next++;
    }
    {
        uint64_t next = faces.size();
        for (uint64_t f = 0; f < tile.faces.size(); ++f)
            if (!tile.faces[f].contours.empty()) fmap[f] = next++;
    }
    // Marker ids lie beyond the end of a map and come out as InvalidId. This is why NoFace is
    // tested separately when contours are copied.
    auto mapId = [](const std::vector<uint64_t>& m, uint64_t id) { return id < m.size() ? m[id] : InvalidId; };
    for (uint64_t e = 0; e < tile.edges.size(); ++e) {
        if (emap[e] == InvalidId) continue;
        const Edge& s = tile.edges[e];
        Edge d;
        d.start = mapId(vmap, s.start);
        d.end = mapId(vmap, s.end);
        d.next = mapId(emap, s.next);
        d.prev = mapId(emap, s.prev);
        d.rev = mapId(emap, s.rev);
        d.contour = mapId(cmap, s.contour);
        edges.push_back(d);
    }
    for (uint64_t c = 0; c < tile.contours.size(); ++c) {
        if (cmap[c] == InvalidId) continue;
        Contour d = tile.contours[c];
        d.startEdge = mapId(emap, d.startEdge);
        if (d.face != NoFace) d.face = mapId(fmap, d.face);
        contours.push_back(d);
    }
    for (uint64_t f = 0; f < tile.faces.size(); ++f) {
        if (fmap[f] == InvalidId) continue;
        Face d;
        d.empty = tile.faces[f].empty;
        for (uint64_t c : tile.faces[f].contours)
            if (mapId(cmap, c) != InvalidId) d.contours.push_back(cmap[c]);
        faces.push_back(d);
    }

    // 2. Dissolve the outlines: the contours of empty faces.
    std::vector<uint64_t> outline;
    std::vector<uint64_t> freeContours, freeFaces;
    // The array now holds the empty faces of earlier merges and of the new tile, so the outlines
    // of both are taken apart together.
    for (uint64_t f = 0; f < faces.size(); ++f) {
        if (!faces[f].empty || faces[f].contours.empty()) continue;
        for (uint64_t c : faces[f].contours) {
            if (!validContour(c)) continue;
            uint64_t e = contours[c].startEdge;
            for (size_t guard = 0; guard <= edges.size(); ++guard) {
                outline.push_back(e);
                e = edges[e].next;
                if (e == contours[c].startEdge) break;
            }
            // Cleared only after the walk, whose end test reads it. The outline half-edges keep
            // their links for now, as unifying the vertices still needs them.
            contours[c].startEdge = InvalidId;
            contours[c].face = NoFace;
            freeContours.push_back(c);
        }
        faces[f].empty = 0;
        faces[f].contours.clear();
        freeFaces.push_back(f);
    }
    // Slots are taken from the back, so after the reversal the first one freed is the first one
    // reused.
    std::reverse(freeContours.begin(), freeContours.end());
    std::reverse(freeFaces.begin(), freeFaces.end());

    // 3. Arrange the axis-parallel outline segments: every outline point splits the segments through it.
    std::map<double, std::vector<double>> onRow, onColumn;  // y -> xs, x -> ys
    for (uint64_t o : outline) {
        const Point& p = vertices[edges[o].start];
        onRow[p.y].push_back(p.x);
        onColumn[p.x].push_back(p.y);
    }
    for (auto* m : {&onRow, &onColumn})
        for (auto& kv : *m) {
            std::sort(kv.second.begin(), kv.second.end());
            kv.second.erase(std::unique(kv.second.begin(), kv.second.end()), kv.second.end());
        }

    // 4. Unify the vertices that tiles share at one position.
    std::map<Point, uint64_t, PointLess> vertexAt;
    for (uint64_t o : outline) {
        const uint64_t v = edges[o].start;
        const Point p = vertices[v];
        auto it = vertexAt.find(p);
        if (it == vertexAt.end()) {
            vertexAt.emplace(p, v);
            continue;
        }
        const uint64_t u = it->second;
        if (u == v) continue;
        // Rotate around v through every half-edge leaving it.
        uint64_t h = o;
        // Going to the twin and then to its next steps from one leaving half-edge to another
        // around v. This works only while the old outline links are whole, hence before the
        // cutting. The first vertex met at a position is the one that stays.
        for (size_t guard = 0; guard <= edges.size(); ++guard) {
            edges[h].start = u;
            edges[edges[h].rev].end = u;
            h = edges[edges[h].rev].next;
            if (h == o || h >= edges.size()) break;
        }
        vertices[v] = invalidPoint();
    }

    // 5./6. Cut the data-side twins at the arranged points and glue pieces that two tiles share.
    struct Slots {
        uint64_t forward = InvalidId;   // the data piece running in increasing lexicographic order
        uint64_t backward = InvalidId;
    };
    std::map<std::pair<Point, Point>, Slots, bool (*)(const std::pair<Point, Point>&, const std::pair<Point, Point>&)>
        slots([](const std::pair<Point, Point>& a, const std::pair<Point, Point>& b) {
            if (lexLess(a.first, b.first)) return true;
            if (lexLess(b.first, a.first)) return false;
            return lexLess(a.second, b.second);
        });
    std::vector<uint64_t> pieces;  // all data pieces, in creation order
    for (uint64_t o : outline) {
        // The outline half-edge has a twin that belongs to the tile's data; that twin is what gets
        // cut, and it keeps its contour.
        const uint64_t t = edges[o].rev;
        const Point from = vertices[edges[t].start], to = vertices[edges[t].end];
        const int dir = axisDirection(from, to);
        std::vector<Point> stops;
        if (dir == 0 || dir == 2) {
            const auto& xs = onRow[from.y];
            // Only points strictly between the ends cut the segment: from (0,0) to (4,0) with xs
            // 0, 2, 4, 6 on the row, the stops are 2 and then the end, 4. Reversing keeps the
            // stops in walking order.
            for (double x : xs)
                if (x > std::min(from.x, to.x) && x < std::max(from.x, to.x)) stops.push_back({x, from.y});
            if (dir == 2) std::reverse(stops.begin(), stops.end());
        } else {
            const auto& ys = onColumn[from.x];
            for (double y : ys)
                if (y > std::min(from.y, to.y) && y < std::max(from.y, to.y)) stops.push_back({from.x, y});
            if (dir == 3) std::reverse(stops.begin(), stops.end());
        }
        stops.push_back(to);
        const uint64_t oldNext = edges[t].next;
        uint64_t current = t;
        Point a = from;
        for (size_t i = 0; i < stops.size(); ++i) {
            const Point b = stops[i];
            uint64_t piece = current;
            // The first piece is t itself, so links and contour starts that name t stay valid;
            // later pieces are new records chained behind it. Their vertices are sure to be in
            // vertexAt, because each stop is an outline point.
            if (i > 0) {
                piece = edges.size();
                Edge d;
                d.start = vertexAt.at(a);
                d.contour = edges[t].contour;
                d.prev = current;
                edges.push_back(d);
                edges[current].next = piece;
            }
            edges[piece].end = vertexAt.at(b);
            // Outline twin of the piece: the former outline half-edge for the first, new ones after.
            uint64_t twin = o;
            if (i > 0) {
                twin = edges.size();
                edges.push_back(Edge{});
            }
            edges[twin].start = edges[piece].end;
            edges[twin].end = edges[piece].start;
            edges[twin].rev = piece;
            edges[twin].contour = Unassigned;
            edges[twin].next = edges[twin].prev = InvalidId;
            edges[piece].rev = twin;
            const bool fwd = lexLess(a, b);
            // The key ignores direction, so the pieces of two neighbouring tiles, which run
            // opposite ways over the same stretch, meet in one entry. Two pieces running the same
            // way would mean that both tiles cover the same side.
            auto& s = slots[fwd ? std::make_pair(a, b) : std::make_pair(b, a)];
            uint64_t& slot = fwd ? s.forward : s.backward;
            if (slot != InvalidId)
                throw std::runtime_error("Tile outlines overlap in the same direction");
            slot = piece;
            pieces.push_back(piece);
            current = piece;
            a = b;
        }
        // The last piece takes over the link that t had before it was cut; for an uncut t this
        // restores what was there.
        edges[current].next = oldNext;
        edges[oldNext].prev = current;
    }
    std::vector<std::pair<uint64_t, uint64_t>> glued;
    for (auto& kv : slots) {
        const Slots& s = kv.second;
        if (s.forward == InvalidId || s.backward == InvalidId) continue;
        // The outline twins are reached through rev, so they are marked removed before the data
        // pieces are made twins of each other.
        edges[edges[s.forward].rev].rev = InvalidId;
        edges[edges[s.backward].rev].rev = InvalidId;
        edges[s.forward].rev = s.backward;
        edges[s.backward].rev = s.forward;
        glued.emplace_back(s.forward, s.backward);
    }
    // Link the remaining outline half-edges: the outside lies on their right, so at every vertex an
    // arriving one continues into the first leaving one counter-clockwise from where it came from.
    std::unordered_map<uint64_t, std::array<uint64_t, 4>> leaving;
    std::vector<uint64_t> outlineEdges;
    for (uint64_t p : pieces) {
        const uint64_t o = edges[p].rev;
        // For a glued piece, rev is now the neighbour's data piece, which has a contour of its own
        // and is passed over. What remains is the outline still facing empty space.
        if (edges[o].rev != p || edges[o].contour != Unassigned) continue;
        outlineEdges.push_back(o);
        auto it = leaving.try_emplace(edges[o].start, std::array<uint64_t, 4>{InvalidId, InvalidId, InvalidId, InvalidId}).first;
        it->second[axisDirection(vertices[edges[o].start], vertices[edges[o].end])] = o;
    }
    for (uint64_t o : outlineEdges) {
        const int back = axisDirection(vertices[edges[o].end], vertices[edges[o].start]);
        const auto& out = leaving.at(edges[o].end);
        uint64_t n = InvalidId;
        // Arriving along +x, back is 2 and the directions are tried as 3, 0, 1: down, straight on,
        // up. Where outlines touch at a corner, this keeps the walk along the same empty region.
        for (int k = 1; k <= 3 && n == InvalidId; ++k) n = out[(back + k) % 4];
        if (n == InvalidId) throwAssertionError("Open tile outline", 1262, vertices[edges[o].end]);
        edges[o].next = n;
        edges[n].prev = o;
    }

    // 7. New outline contours and their empty faces. A ring that turns clockwise bounds a hole of the
    // union of the tiles; every other ring faces the unbounded outside unless a hole encloses it.
    // Freed slots first, then new records at the end.
    auto takeSlot = [](std::vector<uint64_t>& freed, auto& records) {
        if (!freed.empty()) {
            const uint64_t id = freed.back();
            freed.pop_back();
            return id;
        }
        records.emplace_back();
        return uint64_t(records.size() - 1);
    };
    auto takeContour = [&]() { return takeSlot(freeContours, contours); };
    auto takeFace = [&]() { return takeSlot(freeFaces, faces); };
    std::vector<uint64_t> rings;
    for (uint64_t o : outlineEdges) {
        if (edges[o].contour != Unassigned) continue;
        const uint64_t c = takeContour();
        Contour con;
        con.startEdge = o;
        con.value = InvalidValue;
        con.closed = 1;
        contours[c] = con;
        const uint64_t lb = assignRing(o, c, contours[c].bbox);
        contours[c].outer = isOuterTurn(vertices[edges[lb].start], lb) ? 1 : 0;
        rings.push_back(c);
    }
    auto inside = [&](const Point& p, uint64_t ring) {
        bool in = false;
        uint64_t e = contours[ring].startEdge;
        do {
            const Point& a = vertices[edges[e].start];
            const Point& b = vertices[edges[e].end];
            // Casts a ray towards +x and counts the vertical edges it crosses. The test is
            // half-open in y: at p.y = 1, edges 0 to 1 and 1 to 2 at one x count once, so passing
            // through a vertex does not flip the result twice.
            if (a.x == b.x && a.x > p.x && ((a.y <= p.y) != (b.y <= p.y))) in = !in;
            e = edges[e].next;
        } while (e != contours[ring].startEdge);
        return in;
    };
    std::map<uint64_t, uint64_t> faceOfHole;
    uint64_t outsideFace = InvalidId;
    auto attach = [&](uint64_t c, uint64_t f) {
        contours[c].face = f;
        auto& list = faces[f].contours;
        list.push_back(c);
        if (contours[c].outer && list.size() >= 2) std::swap(list.front(), list.back());
    };
    // Hole faces come first, because placing the other rings requires the full list of holes that
    // might enclose them.
    for (uint64_t c : rings)
        if (contours[c].outer) {
            const uint64_t f = takeFace();
            faces[f].empty = 1;
            faceOfHole[c] = f;
            attach(c, f);
        }
    for (uint64_t c : rings) {
        if (contours[c].outer) continue;
        const Point p = vertices[edges[contours[c].startEdge].start];
        uint64_t best = InvalidId;
        double bestArea = 0;
        for (const auto& kv : faceOfHole) {
            const BBox& b = contours[kv.first].bbox;
            if (p.x < b.minX || p.x > b.maxX || p.y < b.minY || p.y > b.maxY || !inside(p, kv.first)) continue;
            const double area = (b.maxX - b.minX) * (b.maxY - b.minY);
            // Several nested holes can contain the point; the one with the smallest box is taken
            // as the innermost.
            if (best == InvalidId || area < bestArea) best = kv.first, bestArea = area;
        }
        if (best != InvalidId) {
            attach(c, faceOfHole[best]);
        } else {
            if (outsideFace == InvalidId) {
                outsideFace = takeFace();
                faces[outsideFace].empty = 1;
            }
            attach(c, outsideFace);
        }
    }

    // 8. Fuse equal-valued regions across the glued pairs.
    auto removeFromFace = [&](uint64_t c) {
        const uint64_t f = contours[c].face;
        if (f >= faces.size()) return;
        auto& list = faces[f].contours;
        list.erase(std::remove(list.begin(), list.end(), c), list.end());
    };
    auto outerFirst = [&](uint64_t f) {
        auto& list = faces[f].contours;
        for (size_t i = 1; i < list.size(); ++i)
            if (contours[list[i]].outer) std::swap(list[0], list[i]);
    };
    for (const auto& [a, b] : glued) {
        if (edges[a].rev != b || edges[b].rev != a) continue;
        const uint64_t ca = edges[a].contour, cb = edges[b].contour;
        if (!(contours[ca].value == contours[cb].value ||
              (isInvalidValue(contours[ca].value) && isInvalidValue(contours[cb].value))))
            continue;
        // All four neighbours are read before any link is written, since at a loose end some of
        // them are a or b themselves. Afterwards the path before a continues behind b, and the
        // path before b continues behind a.
        const uint64_t an = edges[a].next, ap = edges[a].prev, bn = edges[b].next, bp = edges[b].prev;
        edges[an].prev = bp;
        edges[bp].next = an;
        edges[bn].prev = ap;
        edges[ap].next = bn;
        edges[a].rev = edges[b].rev = InvalidId;
        if (ca != cb) {
            // An outer contour on a's side gives way. If a region fills part of a hole around it,
            // the joined ring still bounds the rest of that hole, so the hole's contour has to
            // survive with its flag.
            const bool bSurvives = contours[ca].outer;
            // relabelRing keeps the id of the half-edge it starts from, so the start must come
            // from the surviving side: bp carries cb and an carries ca.
            const uint64_t from = bSurvives ? bp : an;
            const uint64_t survivor = bSurvives ? cb : ca, absorbed = bSurvives ? ca : cb;
            if (contours[survivor].startEdge == a || contours[survivor].startEdge == b)
                contours[survivor].startEdge = from;
            relabelRing(from);
            const uint64_t fs = contours[survivor].face, fx = contours[absorbed].face;
            // Two different faces become one, and the remaining contours of the absorbed face move
            // over. The lists are distinct here, so attaching does not disturb the one being read.
            // Within a single face only the absorbed contour is dropped.
            if (fx != fs && fx < faces.size()) {
                for (uint64_t c : faces[fx].contours)
                    if (c != absorbed) attach(c, fs);
                faces[fx].contours.clear();
                faces[fx].empty = 0;
            } else {
                removeFromFace(absorbed);
            }
            contours[absorbed].face = NoFace;
            if (fs < faces.size()) outerFirst(fs);
            continue;
        }
        // Both sides in one contour: the ring falls apart into up to two rings of the same face.
        const uint64_t f = contours[ca].face;
        // The value is copied out because adding contours below may move the array.
        const Contour old = contours[ca];
        removeFromFace(ca);
        contours[ca].startEdge = InvalidId;
        contours[ca].face = NoFace;
        for (uint64_t start : {an, bn}) {
            if (start == a || start == b) {
                // The ring turned around at the far end of the pair: nothing is left there.
                const uint64_t tip = start == b ? edges[a].end : edges[b].end;
                vertices[tip] = invalidPoint();
                continue;
            }
            if (edges[start].contour != ca) continue;  // already taken by the other piece
            // The pieces get new ids instead of reusing ca: half-edges still marked ca are those
            // that no piece has taken yet, which the test above relies on. Box and turn are worked
            // out anew, since a split can leave an outer ring and a hole.
            const uint64_t c = contours.size();
            Contour con;
            con.startEdge = start;
            con.value = old.value;
            con.closed = 1;
            contours.push_back(con);
            const uint64_t lb = assignRing(start, c, contours[c].bbox);
            contours[c].outer = isOuterTurn(vertices[edges[lb].start], lb) ? 1 : 0;
            if (f < faces.size()) attach(c, f);
        }
    }
}
