/*
 * Builds contours of a planar subdivision from half-edges, reads them back as point lists and
 * checks the whole structure. Vertices, half-edges, contours and faces live in four arrays and
 * refer to each other by index, so removing an element from the middle would break the links of
 * the rest. addContour creates a ring of linked half-edges, and contourPoints follows next from
 * the contour's startEdge to recover it, which facePolygons uses to assemble outlines and holes.
 * validate checks the links first and then, through checkWithMap, compares them with a trapezoidal
 * map built from the same data.
 */
#include "geom/dcel.h"

#include <iostream>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/timer.h"
#include "geom/orientation.h"
#include "geom/trapezoidal_map.h"

std::ostream& operator<<(std::ostream& out, const vector2<double>& p) {
    return out << '[' << p.x << ", " << p.y << ']';
}

// The four tests are independent, not else-if, because the first point put into an empty box,
// whose minimum is above its maximum, has to set both ends.
void DCEL::BBox::add(const vector2<double>& p) {
    if (p.x < minX) minX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.x > maxX) maxX = p.x;
    if (p.y > maxY) maxY = p.y;
}

void DCEL::BBox::add(const BBox& b) {
    // The corners of an empty box are no real points: with minX 1 and maxX -1, adding them would
    // stretch this box over both values.
    if (b.minX > b.maxX || b.minY > b.maxY) return;
    add(vector2<double>(b.minX, b.minY));
    add(vector2<double>(b.maxX, b.maxY));
}

void DCEL::clear() {
    vertices.clear();
    edges.clear();
    contours.clear();
    faces.clear();
}

// Appends fresh vertices and one pair of half-edges per segment, without looking for vertices
// shared with earlier contours. A closed polyline yields two contours, the forward ring at the
// returned index and the backward ring right after it; an open one yields a single contour that
// runs out and back. Neither the face nor the outer flag is set here. At least two distinct points
// are needed, as the links below assume one pair or more.
uint64_t DCEL::addContour(const std::shared_ptr<ValuedPolyline>& polyline) {
    const auto& pts = polyline->points;
    std::vector<uint64_t> kept;
    for (const auto& p : pts) {
        if (!kept.empty()) {
            const auto& last = vertices[kept.back()];
            const auto& first = vertices[kept.front()];
            // Comparing with the first kept point removes the closing copy of a ring: (0,0),
            // (1,0), (1,0), (1,1), (0,0) keeps three vertices. Equality is exact, without
            // tolerance.
            if ((p.x == last.x && p.y == last.y) || (p.x == first.x && p.y == first.y)) continue;
        }
        kept.push_back(vertices.size());
        vertices.push_back(p);
    }
    const bool closed = polyline->closed;
    const uint64_t first = contours.size();
    BBox box;
    for (uint64_t v : kept) box.add(vertices[v]);
    Contour c;
    c.value = polyline->value;
    c.closed = closed ? 1 : 0;
    c.bbox = box;
    contours.push_back(c);
    if (closed) {
        c.closed = 1;
        contours.push_back(c);
    }
    // For an open polyline both half-edges of a pair belong to the same contour.
    const uint64_t second = closed ? first + 1 : first;
    const size_t n = kept.size();
    const size_t pairs = closed ? n : n - 1;
    const uint64_t base = edges.size();
    // Pair i: forward half-edge base + 2i (kept[i] -> kept[i+1]) and its rev base + 2i + 1.
    for (size_t i = 0; i < pairs; ++i) {
        Edge f, b;
        f.start = kept[i];
        f.end = kept[(i + 1) % n];
        b.start = f.end;
        b.end = f.start;
        f.rev = base + 2 * i + 1;
        b.rev = base + 2 * i;
        f.contour = first;
        b.contour = second;
        edges.push_back(f);
        edges.push_back(b);
    }
    for (size_t i = 0; i < pairs; ++i) {
        uint64_t f = base + 2 * i, b = f + 1;
        if (closed) {
            // With three pairs and base 0 the forward ring runs 0, 2, 4, 0 and the backward ring
            // 1, 5, 3, 1.
            uint64_t fn = base + 2 * ((i + 1) % pairs);
            edges[f].next = fn;
            edges[fn].prev = f;
            // Backward ring runs the other way: b (kept[i+1] -> kept[i]) is followed by the rev of pair i-1.
            uint64_t bn = base + 2 * ((i + pairs - 1) % pairs) + 1;
            edges[b].next = bn;
            edges[bn].prev = b;
        } else {
            if (i + 1 < pairs) {
                // With three pairs and base 0 the single ring runs 0, 2, 4, 5, 3, 1, 0: forward
                // edges chain upwards, backward edges downwards, and the last forward edge turns
                // into its own rev.
                edges[f].next = f + 2;
                edges[f + 2].prev = f;
                edges[f + 3].next = b;
                edges[b].prev = f + 3;
            } else {
                edges[f].next = b;
                edges[b].prev = f;
            }
        }
    }
    if (!closed) {
        // The first backward half-edge (into the first vertex) turns around into the first forward one.
        edges[base + 1].next = base;
        edges[base].prev = base + 1;
    }
    contours[first].startEdge = base;
    // The backward half-edge of the last pair leaves kept[0], so both rings start at the same
    // vertex.
    if (closed) contours[second].startEdge = base + 2 * (pairs - 1) + 1;
    return first;
}

// Returns the start vertex of startEdge followed by the end of each half-edge passed. An invalid
// contour or start edge gives an empty list. The guard bounds the walk by the number of
// half-edges, so links that never lead back to the start cannot loop forever.
std::vector<vector2<double>> DCEL::contourPoints(uint64_t c, bool closeRing) const {
    std::vector<vector2<double>> out;
    if (!validContour(c)) return out;
    const Contour& con = contours[c];
    uint64_t e = con.startEdge;
    if (!validEdge(e)) return out;
    out.push_back(vertices[edges[e].start]);
    for (size_t guard = 0; guard <= edges.size(); ++guard) {
        const Edge& he = edges[e];
        // An open contour turns round at its far end, where next equals rev. Stopping there lists
        // each vertex once instead of also walking back.
        if (!con.closed && he.next == he.rev) {
            out.push_back(vertices[he.end]);
            break;
        }
        if (con.closed && he.next == con.startEdge) {
            // The end of the last half-edge is the start vertex again, so it is added only on
            // request, or when the list would otherwise hold a single point.
            if (closeRing || out.size() == 1) out.push_back(vertices[he.end]);
            break;
        }
        out.push_back(vertices[he.end]);
        e = he.next;
        // A next outside the array, as unlinkEdge may leave behind, ends the walk with the points
        // found so far.
        if (e >= edges.size()) break;
    }
    return out;
}

namespace {

// Cuts a ring that passes a vertex more than once into simple loops, each without its closing point.
std::vector<std::vector<vector2<double>>> simpleLoops(const std::vector<vector2<double>>& ring) {
    // The stack holds the open path, free of repeated points. When a point comes back, everything
    // from its first visit onwards is a finished loop: for A B C D B E the second B cuts off B C
    // D, and A B E remains at the end.
    std::vector<std::vector<vector2<double>>> loops;
    std::vector<vector2<double>> stack;
    auto samePoint = [](const vector2<double>& a, const vector2<double>& b) { return a.x == b.x && a.y == b.y; };
    for (const auto& p : ring) {
        size_t k = stack.size();
        for (size_t i = 0; i < stack.size(); ++i)
            if (samePoint(stack[i], p)) {
                k = i;
                break;
            }
        if (k == stack.size()) {
            stack.push_back(p);
            continue;
        }
        loops.emplace_back(stack.begin() + long(k), stack.end());
        // The shared point stays on the stack, because the rest of the ring continues from it.
        stack.resize(k + 1);
    }
    if (!stack.empty()) loops.push_back(stack);
    return loops;
}

// Whether a simple loop runs clockwise (y up), decided at its left-bottom point.
bool clockwise(const std::vector<vector2<double>>& loop) {
    // The lexicographically smallest point is a convex corner of a simple loop, so the turn there
    // gives the direction of the whole loop. At other vertices the turn could be a reflex one.
    size_t lb = 0;
    for (size_t i = 1; i < loop.size(); ++i)
        if (loop[i].x < loop[lb].x || (loop[i].x == loop[lb].x && loop[i].y < loop[lb].y)) lb = i;
    const size_t n = loop.size();
    return orientation(loop[(lb + n - 1) % n], loop[lb], loop[(lb + 1) % n]) == 1;
}

}  // namespace

void DCEL::facePolygons(uint64_t f, std::vector<vector2<double>>& outer,
                        std::vector<std::vector<vector2<double>>>& holes, bool closeRings) const {
    outer.clear();
    holes.clear();
    // Both outputs are already cleared, so a face that is absent or has no contours gives empty
    // results.
    if (f == NoFace || f >= faces.size() || faces[f].contours.empty()) return;
    // A boundary that touches itself at a vertex (regions meeting only at a corner) is split there into
    // simple rings: the clockwise one of an outer contour is the outline, every other one a hole, so the
    // polygons stay valid.
    for (uint64_t c : faces[f].contours) {
        if (!validContour(c)) continue;
        const bool isOuter = contours[c].outer;
        std::vector<vector2<double>> points = contourPoints(c, false);
        if (!contours[c].closed) {
            // An open contour encloses no area; it goes to the holes as a plain line, uncut.
            holes.push_back(contourPoints(c, closeRings));
            continue;
        }
        for (auto& loop : simpleLoops(points)) {
            // The size test has to come first: clockwise reads both neighbours of a corner and
            // takes indices modulo the loop size.
            const bool outline = isOuter && loop.size() >= 3 && clockwise(loop);
            // Closing waits until the direction is known, since a repeated first point would
            // become its own neighbour in that test.
            if (closeRings && !loop.empty()) loop.push_back(loop.front());
            if (outline)
                outer = std::move(loop);
            else
                holes.push_back(std::move(loop));
        }
    }
}

void DCEL::printContour(uint64_t c) const {
    std::cout << "_    " << c << ": [";
    for (const auto& p : contourPoints(c, true)) std::cout << '[' << p.x << ", " << p.y << "], ";
    std::cout << "]," << std::endl;
}

void DCEL::print() const {
    std::cout << "_{" << std::endl;
    for (uint64_t c = 0; c < contours.size(); ++c) printContour(c);
    std::cout << "_}" << std::endl;
}

// Tells whether the path from the start of the previous edge through p to the end of e turns
// clockwise; a straight path gives false. p stands in for the start of e and need not be read from
// the vertex array. At the left-bottom edge that assignRing returns, this turn gives the direction
// of a simple ring.
bool DCEL::isOuterTurn(const vector2<double>& p, uint64_t e) const {
    const vector2<double>& a = vertices[edges[edges[e].prev].start];
    const vector2<double>& b = vertices[edges[e].end];
    return orientation(a, p, b) == 1;
}

// Clears only the links that the neighbours hold to e. The edge keeps its own links and its slot,
// so other indices stay valid, but the neighbours must be relinked before validate can accept
// them.
void DCEL::unlinkEdge(uint64_t e) {
    if (e >= edges.size()) return;
    const Edge he = edges[e];
    if (he.rev < edges.size()) edges[he.rev].rev = InvalidId;
    if (he.prev < edges.size()) edges[he.prev].next = InvalidId;
    if (he.next < edges.size()) edges[he.next].prev = InvalidId;
}

// Labels the whole ring through h with contour c, extends box by its vertices and returns the
// half-edge that starts at the left-bottom point. The box is not reset, so pass an empty one for a
// fresh result. h must be a valid index, and contours[c] itself is left for the caller to update.
uint64_t DCEL::assignRing(uint64_t h, uint64_t c, BBox& box) {
    uint64_t best = h;
    uint64_t e = h;
    for (size_t guard = 0; guard <= edges.size(); ++guard) {
        edges[e].contour = c;
        const auto& p = vertices[edges[e].start];
        box.add(p);
        const auto& q = vertices[edges[best].start];
        // The strict comparison keeps the first edge met when the ring passes its left-bottom
        // point twice.
        if (p.x < q.x || (p.x == q.x && p.y < q.y)) best = e;
        e = edges[e].next;
        if (e == h || e >= edges.size()) break;
    }
    return best;
}

namespace {

bool lexLess(const vector2<double>& a, const vector2<double>& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

bool sameValue(double a, double b) {
    return a == b;  // NaN never equals, as two different values
}

}  // namespace

// Runs its phases in order, since later ones index arrays and follow links that earlier ones have
// checked. Failures go to throwAssertionError; true means that all requested checks passed.
// mirrored expects the opposite ring directions, outerAnywhere drops the rule that the outer
// contour leads its face's list, and allowGlued lets a closed contour own both halves of an edge.
bool DCEL::validate(bool mirrored, bool skipBoundingBoxes, bool outerAnywhere, bool allowGlued,
                    bool skipMapCheck) const {
    const uint64_t nc = contours.size(), ne = edges.size(), nv = vertices.size();
    // Phase 1
    for (uint64_t c = 0; c < nc; ++c)
        if (validContour(c) && !contours[c].closed && contours[c].outer)
            throwAssertionError("Wrong outerness for unclosed contour", 224);
    // Phase 2
    std::vector<uint64_t> links(nc, 0);
    // Index of the one face without an outer contour. It is remembered to refuse a second such
    // face and is later handed to the map check.
    uint64_t infinite = NoFace;
    // Values can belong to lines, when contours of one face differ, or to regions, when the two
    // sides of an edge differ. This flag and regionValues below record which reading the data has
    // shown, and finding both is an error.
    bool lineValues = false;
    for (uint64_t f = 0; f < faces.size(); ++f) {
        const Face& face = faces[f];
        if (face.contours.empty()) continue;
        unsigned outers = 0;
        for (size_t k = 0; k < face.contours.size(); ++k) {
            uint64_t c = face.contours[k];
            if (!validContour(c)) throwAssertionError("Invalid contour in face", 239);
            if (contours[c].face != f) throwAssertionError("Wrong contour to face link", 240);
            if (contours[c].outer && k >= 1 && !outerAnywhere)
                throwAssertionError("Several outer contours in face", 254);
            if (!contours[c].outer && k == 0 && infinite != NoFace && !outerAnywhere)
                throwAssertionError("Inner first contour of face", 248);
            // Counts how often face lists name the contour; a count other than one is refused in
            // the next phase, which catches duplicates within one face as well.
            ++links[c];
            if (k >= 1 && !sameValue(contours[c].value, contours[face.contours[0]].value)) lineValues = true;
            if (contours[c].outer) ++outers;
        }
        const double w = contours[face.contours[0]].value;
        if (face.empty && !isInvalidValue(w)) throwAssertionError("Non-invalid value for empty face", 258);
        if (outers > 1) throwAssertionError("Wrong number of outer contours", 266);
        if (outers == 0 && infinite != NoFace) throwAssertionError("Several infinite faces", 261);
        if (outers == 0 && !lineValues && !face.empty) throwAssertionError("Infinite face is not empty", 264);
        if (outers == 0) infinite = f;
    }
    // Phase 3
    for (uint64_t c = 0; c < nc; ++c) {
        if (!validContour(c)) continue;
        const Contour& con = contours[c];
        if (con.face != NoFace) {
            if (con.face >= faces.size() || faces[con.face].contours.empty())
                throwAssertionError("Invalid face in contour", 279);
            if (links[c] != 1) throwAssertionError("Wrong contour links num", 280, links[c]);
        }
        if (!validEdge(con.startEdge)) throwAssertionError("Invalid edge in contour", 282);
        if (edges[con.startEdge].contour != c) throwAssertionError("Wrong start edge contour link", 283);
    }
    // Phase 4
    bool regionValues = false;
    // After this loop rev, next and prev of each valid edge are known to point at valid edges that
    // point back, so the ring walk and the degree count below follow them without further tests.
    for (uint64_t e = 0; e < ne; ++e) {
        if (!validEdge(e)) continue;
        const Edge& he = edges[e];
        if (he.start >= nv || isInvalidPoint(vertices[he.start]))
            throwAssertionError("Invalid start vertex in edge", 292);
        if (he.end >= nv || isInvalidPoint(vertices[he.end])) throwAssertionError("Invalid end vertex in edge", 293);
        if (!validEdge(he.rev)) throwAssertionError("Invalid rev edge", 295);
        if (!validEdge(he.next)) throwAssertionError("Invalid next edge", 296);
        if (!validEdge(he.prev)) throwAssertionError("Invalid prev edge", 297);
        if (edges[he.rev].rev != e) throwAssertionError("Wrong rev links", 298);
        if (edges[he.prev].next != e) throwAssertionError("Wrong next/prev links", 299);
        if (edges[he.next].prev != e) throwAssertionError("Wrong prev/next links", 300);
        if (he.rev == e) throwAssertionError("Self rev link", 301);
        if (he.next == e) throwAssertionError("Self next link", 302);
        if (he.prev == e) throwAssertionError("Self prev link", 303);
        if (!validContour(he.contour)) throwAssertionError("Invalid contour in edge", 307);
        if (!validContour(edges[he.rev].contour)) throwAssertionError("Invalid contour in edge", 308);
        const uint64_t a = he.contour, b = edges[he.rev].contour;
        // Both halves lie on one contour, as in an open contour that runs out and back. The rules
        // for two touching contours do not apply to such an edge.
        if (a == b) {
            if (contours[a].closed && !allowGlued) throwAssertionError("Glued edges in contour", 310);
            if (contours[a].value != contours[a].value) {
                if (lineValues) throwAssertionError("Different values in touching contours", 323);
                regionValues = true;
            }
            continue;
        }
        if (!contours[a].outer && !contours[b].outer) throwAssertionError("Touching inner contours", 313);
        if (!contours[a].closed || !contours[b].closed) throwAssertionError("Unglued unclosed contour", 314);
        const double va = contours[a].value, vb = contours[b].value;
        // Values 3 and 5 on the two sides mark region values; a later edge with a valid 4 on both
        // sides then fails, and so does the reverse order. Equal invalid values decide nothing.
        if (!sameValue(va, vb)) {
            if (lineValues) throwAssertionError("Different values in touching contours", 323);
            regionValues = true;
        } else if (!isInvalidValue(va)) {
            if (regionValues) throwAssertionError("Equal values in touching contours", 319);
            lineValues = true;
        }
    }
    // Phase 5
    std::vector<uint8_t> visited(ne, 0);
    // Each unvisited edge starts a walk along next that must return to it. Reaching an edge
    // visited before stops the walk with an error, so it ends even on a tangled ring.
    for (uint64_t m = 0; m < ne; ++m) {
        if (!validEdge(m) || visited[m]) continue;
        const uint64_t c = edges[m].contour;
        BBox box;
        uint64_t lb = m;
        bool passedStart = false;
        uint64_t e = m;
        for (;;) {
            visited[e] = 1;
            if (e == contours[c].startEdge) passedStart = true;
            const auto& p = vertices[edges[e].start];
            box.add(p);
            // Ties move lb to the later edge, so a ring that passes its left-bottom point twice is
            // judged at the last visit.
            if (!lexLess(vertices[edges[lb].start], p)) lb = e;
            const uint64_t n = edges[e].next;
            if (n == m) break;
            if (visited[n]) throwAssertionError("Touching contours", 346);
            if (edges[n].contour != c) throwAssertionError("Different contour links in one contour", 347);
            e = n;
        }
        // Two separate rings labelled with the same contour cannot both contain its startEdge, so
        // the second one is caught here.
        if (!passedStart) throwAssertionError("Splitted contour", 364);
        // The stored box must match the recomputed one exactly; moving a vertex without refreshing
        // the box of its contour fails here.
        if (!skipBoundingBoxes && !(box == contours[c].bbox)) throwAssertionError("Wrong contour bounding box", 365);
        if (contours[c].closed) {
            const auto& v = vertices[edges[lb].start];
            const auto& next = vertices[edges[lb].end];
            const auto& prev = vertices[edges[edges[lb].prev].start];
            const int o = orientation(v, next, prev);
            if (o == 0) throwAssertionError("Collinear vertices around left bottom", 371, next, v, prev);
            // Without mirroring, outer contours run clockwise and inner ones counter-clockwise.
            // For (0,0), (0,1), (1,1) the left bottom is (0,0) and o is 1, so the right side is
            // false and only an outer contour passes. mirrored swaps the two directions.
            if (bool(contours[c].outer) == ((o == -1) != mirrored))
                throwAssertionError("Wrong outerness", 373, next, v, prev);
        }
    }
    // Phase 6
    std::vector<uint64_t> degree(nv, 0);
    for (uint64_t e = 0; e < ne; ++e) {
        if (!validEdge(e)) continue;
        const Edge& he = edges[e];
        if (he.start == he.end) throwAssertionError("Zero edge", 385);
        // Different indices are not enough: the two ends of an edge must also differ in position.
        if (vertices[he.start].x == vertices[he.end].x && vertices[he.start].y == vertices[he.end].y)
            throwAssertionError("Coincident vertices", 386);
        if (edges[he.rev].end != he.start) throwAssertionError("Different vertex with rev", 387);
        if (edges[he.prev].end != he.start) throwAssertionError("Different vertex with prev", 388);
        // Both halves of an edge count at both of its ends, so each edge adds two per vertex. A
        // triangle corner with two edges has degree 4, and an odd number means a half without its
        // partner.
        ++degree[he.start];
        ++degree[he.end];
    }
    // Slots marked invalid may stay in the array as long as no edge uses them, while a valid
    // vertex without an edge is refused.
    for (uint64_t v = 0; v < nv; ++v) {
        if (isInvalidPoint(vertices[v])) {
            if (degree[v] != 0) throwAssertionError("Referenced invalid vertex", 394);
        } else if (degree[v] == 0) {
            throwAssertionError("Unreferenced valid vertex", 397);
        } else if (degree[v] % 2 != 0) {
            throwAssertionError("Odd vertex link num", 398);
        }
    }
    if (skipMapCheck) return true;
    if (mirrored) {
        // The map's sides are those of the clockwise convention; the mirror image of a mirrored DCEL
        // follows it.
        DCEL flipped = *this;
        // Negating y reverses each ring's direction and leaves all indices alone, so infinite
        // still names the same face. Invalid points are skipped to keep their marker intact.
        for (auto& v : flipped.vertices)
            if (!isInvalidPoint(v)) v.y = -v.y;
        return flipped.checkWithMap(infinite);
    }
    return checkWithMap(infinite);
}

// Compares the subdivision with a map built from it, in four timed steps: edges to segments,
// segments to edges, faces along the border, and the order of edges around each vertex. It follows
// links without bounds tests of its own in places, so validate calls it last.
bool DCEL::checkWithMap(uint64_t infinite) const {
    std::cout << "checking with tmap:" << std::endl;
    std::cout << "building tmap..." << std::endl;
    Timer timer;
    timer.start();
    TrapezoidalMap map;
    map.buildFromSubdivision(*this);
    std::cout << "built in " << timer.elapsed() << " sec" << std::endl;
    auto faceOf = [&](uint64_t h) { return contours[edges[h].contour].face; };
    auto phase = [&](const char* heading) {
        std::cout << heading << std::endl;
        timer = Timer();
        timer.start();
    };
    auto checked = [&] { std::cout << "checked in " << timer.elapsed() << " sec" << std::endl; };

    phase("checking outer labels...");
    std::vector<uint8_t> seen(edges.size(), 0);
    for (const auto& [h, links] : map.edgeLinks) {
        if (!validEdge(h)) throwAssertionError("Invalid edge", 418);
        if (links.size() != 1) throwAssertionError("Wrong number of linked segments", 419);
        const auto& link = links[0];
        if (link.id >= map.segments.size()) throwAssertionError("Invalid segment", 425);
        const vector2<double>& a = vertices[edges[h].start];
        const vector2<double>& b = vertices[edges[h].end];
        // Map segments run from left to right, and upwards when vertical. An edge from (3,1) to
        // (0,2) is therefore backwards, and its end (0,2) must be the segment's left point.
        const bool backwards = b.x < a.x || (b.x == a.x && b.y < a.y);
        if (bool(link.reversed) != backwards) throwAssertionError("Wrong edge direction", 426);
        const vector2<double> lo = backwards ? b : a, hi = backwards ? a : b;
        if (!(map.position(map.segments[link.id].left) == lo)) throwAssertionError("Wrong point coordinate", 427);
        if (!(map.position(map.segments[link.id].right) == hi)) throwAssertionError("Wrong point coordinate", 428);
        ++seen[h];
    }
    // The loop above sees only edges the map knows, so this one finds valid edges that the map has
    // missed.
    for (uint64_t e = 0; e < edges.size(); ++e)
        if (validEdge(e) && seen[e] != 1) throwAssertionError("Unlinked edge/map error", 433);
    checked();

    phase("checking inner labels...");
    for (uint64_t s = 0; s < map.segments.size(); ++s) {
        const auto& links = map.segmentLinks[s];
        // The first four segments are the frame around the data and carry no edges. Each other
        // segment carries the two halves of one edge.
        if (links.size() != (s < 4 ? 0u : 2u)) throwAssertionError("Wrong number of linked edges", 442);
        if (s < 4) continue;
        if (!validEdge(links[0].id)) throwAssertionError("Invalid edge", 446);
        if (!validEdge(links[1].id)) throwAssertionError("Invalid edge", 447);
        if (edges[links[0].id].rev != links[1].id) throwAssertionError("Wrong linked edges", 448);
    }
    checked();

    phase("checking faces...");
    for (const auto& t : map.trapezoids) {
        const bool frameTop = t.top < 4, frameBottom = t.bottom < 4;
        const uint64_t te = sideEdge(map, t.top, true), be = sideEdge(map, t.bottom, false);
        // A trapezoid bounded by the frame above and below touches no edge, so there is nothing to
        // compare.
        if (frameTop && frameBottom) continue;
        // Beside the frame, and beside a segment without a half-edge on that side, lies the infinite face.
        const bool topOpen = frameTop || te == InvalidId, bottomOpen = frameBottom || be == InvalidId;
        // Open space below means the edge above must border the infinite face; the next test is
        // the same with top and bottom exchanged.
        if (bottomOpen && !frameTop && te != InvalidId && faceOf(te) != infinite)
            throwAssertionError("Wrong outer face", 462);
        if (topOpen && !frameBottom && be != InvalidId && faceOf(be) != infinite)
            throwAssertionError("Wrong outer face", 463);
    }
    checked();

    phase("checking edges around vertices...");
    std::vector<uint64_t> L, R;
    auto low = [&](uint64_t t) { return sideEdge(map, map.trapezoids[t].bottom, false); };
    auto high = [&](uint64_t t) { return sideEdge(map, map.trapezoids[t].top, true); };
    // The validity test comes first because sideEdge can return InvalidId, which must not be used
    // as an index.
    auto follows = [&](uint64_t a, uint64_t b, int line) {
        if (!validEdge(a) || edges[a].next != b) throwAssertionError("Wrong edge links", line);
    };
    // Points 0 to 3 belong to the frame and are skipped. L and R hold the trapezoids to the left
    // and right of p; the tests below read L from top to bottom and R from bottom to top, which
    // goes once around the point.
    for (uint64_t p = 4; p < map.points.size(); ++p) {
        map.pointTrapezoids(p, L, R);
        if (L.empty()) throwAssertionError("Empty left trapezoids list", 476);
        if (R.empty()) throwAssertionError("Empty right trapezoids list", 477);
        // Inner trapezoids of a list lie between two edges that meet at p, and those edges must
        // follow each other. The first and last touch p with one edge at most and are left to the
        // cases below.
        for (size_t i = 1; i + 1 < R.size(); ++i) follows(high(R[i]), low(R[i]), 489);
        for (size_t i = 1; i + 1 < L.size(); ++i) follows(low(L[i]), high(L[i]), 500);
        // A single trapezoid on one side means no edge leaves p that way, so the outermost edges
        // of the other side must follow each other. Otherwise the gaps above and below p are
        // tested separately. Two edges to the right and none to the left give one inner test and
        // one here, a test for each edge at p.
        if (R.size() == 1) {
            follows(low(L.front()), high(L.back()), 505);
        } else if (L.size() == 1) {
            follows(high(R.front()), low(R.back()), 507);
        } else {
            follows(low(L.front()), low(R.back()), 509);
            follows(high(R.front()), high(L.back()), 510);
        }
    }
    checked();
    return true;
}
