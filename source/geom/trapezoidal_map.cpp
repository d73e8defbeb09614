/*
 * Cuts the area inside a rectangular frame into trapezoids bounded by segments and by vertical
 * walls through segment ends, and builds a search graph over them for point location. The set
 * methods load points and segments, keep links between input edges and segments, and put the frame
 * at indices 0 to 3. construct then inserts the other segments in random order; if that fails,
 * arrange cuts and merges the segments and insertion runs again. Queries descend the graph or
 * follow neighbour links between trapezoids. Smaller y counts as up, and segments run from left to
 * right.
 */
#include "geom/trapezoidal_map.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "core/exceptions.h"
#include "geom/dcel.h"
#include "geom/orientation.h"

namespace {

using P2 = vector2<double>;

// Orders by x and then by y, so two points on one vertical line still have a left and a right one:
// (3, 1) comes before (3, 5). Segment directions, walls and searches share this order, which gives
// vertical segments and points with equal x a definite place.
bool lexLess(const P2& a, const P2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }
bool same(const P2& a, const P2& b) { return a.x == b.x && a.y == b.y; }

}  // namespace

// Returns a reference so that insertSegments can relink through a computed slot. The slots are
// numbered so that 3 - slot is the same level on the opposite side, and slots below 2 are on the
// right; validate depends on both. An unlisted slot yields upperLeft here, but NullTrapezoid in
// the const overload.
uint64_t& TrapezoidalMap::Trapezoid::neighbour(int slot) {
    switch (slot) {
        case UpperRight: return upperRight;
        case LowerRight: return lowerRight;
        case LowerLeft: return lowerLeft;
        default: return upperLeft;
    }
}

uint64_t TrapezoidalMap::Trapezoid::neighbour(int slot) const {
    switch (slot) {
        case UpperRight: return upperRight;
        case LowerRight: return lowerRight;
        case LowerLeft: return lowerLeft;
        case UpperLeft: return upperLeft;
        default: return NullTrapezoid;
    }
}

TrapezoidalMap::TrapezoidalMap() { clear(); }

void TrapezoidalMap::clear() {
    points.clear();
    segments.clear();
    trapezoids.clear();
    nodes.clear();
    segmentLinks.clear();
    edgeLinks.clear();
    edgeLinks.max_load_factor(1.0f);
    // The limits start inverted, so the first point given to extendBounds replaces all four of
    // them.
    minX = minY = DBL_MAX;
    maxX = maxY = -DBL_MAX;
}

void TrapezoidalMap::extendBounds(double x, double y) {
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
}

// The first four points and segments are the frame's; addFrame fills them once the bounds are known.
void TrapezoidalMap::reserveFrameSlots() {
    points.assign(4, Point{0, 0, NullSegment});
    segments.assign(4, Segment{});
    segmentLinks.assign(4, {});
}

// Must run after the bounds cover the loaded points and before construct. It overwrites the four
// reserved slots, so the ids already given to other points and segments stay as they are.
void TrapezoidalMap::addFrame() {
    const double x0 = minX, x1 = maxX, y0 = minY, y1 = maxY;
    // Each side moves out by the width plus one: x from 0 to 10 becomes -11 to 21. The extra one
    // matters when all points share an x: 5 to 5 becomes 4 to 6, so the frame still has an area
    // and the points lie strictly inside it.
    minX = std::min({x0, 2 * x0 - x1 - 1, 2 * x1 - x0 + 1});
    maxX = std::max({x1, 2 * x0 - x1 - 1, 2 * x1 - x0 + 1});
    minY = std::min({y0, 2 * y0 - y1 - 1, 2 * y1 - y0 + 1});
    maxY = std::max({y1, 2 * y0 - y1 - 1, 2 * y1 - y0 + 1});
    // The third value is a segment that ends at the point; point 0, for example, is the left end
    // of segment 1.
    points[0] = {minX, minY, 1};
    points[1] = {minX, maxY, 0};
    points[2] = {maxX, minY, 3};
    points[3] = {maxX, maxY, 2};
    // Segment 0 is the left side, 1 the top at minY, 2 the bottom at maxY and 3 the right side.
    // insertSegments, pointTrapezoids and validate use these numbers directly, so the order must
    // not change.
    segments[0] = {0, 1, NullTrapezoid, NullTrapezoid};
    segments[1] = {0, 2, NullTrapezoid, NullTrapezoid};
    segments[2] = {1, 3, NullTrapezoid, NullTrapezoid};
    segments[3] = {2, 3, NullTrapezoid, NullTrapezoid};
}

// Records the link in both directions. The segment's list grows, but the edge's list is replaced,
// since an edge starts out as one segment; only arrange gives it several.
void TrapezoidalMap::addLink(uint64_t segment, uint64_t edge, bool reversed) {
    segmentLinks[segment].push_back({edge, uint8_t(reversed)});
    edgeLinks[edge] = {Link{segment, uint8_t(reversed)}};
}

// Merges points with exactly equal coordinates into one id, because insertion rejects two ids at
// one position. Sorting brings equal points together, and mapOf leads from an input index to the
// shared id. With four frame slots taken, the input (1,1), (0,0), (1,1) gives mapOf 5, 4, 5.
void TrapezoidalMap::loadPoints(const std::vector<P2>& pts, std::vector<uint64_t>& mapOf) {
    for (const P2& p : pts) extendBounds(p.x, p.y);
    std::vector<uint64_t> order(pts.size());
    std::iota(order.begin(), order.end(), uint64_t(0));
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return lexLess(pts[a], pts[b]); });
    mapOf.assign(pts.size(), NullPoint);
    size_t i = 0;
    while (i < order.size()) {
        size_t j = i;
        while (j + 1 < order.size() && same(pts[order[j + 1]], pts[order[i]])) ++j;
        const uint64_t id = points.size();
        points.push_back({pts[order[i]].x, pts[order[i]].y, NullSegment});
        for (size_t k = i; k <= j; ++k) mapOf[order[k]] = id;
        i = j + 1;
    }
}

// Stores the segment from left to right and keeps the input direction in the reversed flag. Both
// points must already be loaded, as their positions decide the swap. An edge from (4,0) to (0,0)
// is stored from (0,0) with reversed set; equal ends are not swapped and form a zero-length
// segment that insertion refuses.
uint64_t TrapezoidalMap::appendSegment(uint64_t a, uint64_t b, uint64_t edge) {
    bool reversed = false;
    if (lexLess(position(b), position(a))) {
        std::swap(a, b);
        reversed = true;
    }
    const uint64_t s = segments.size();
    segments.push_back({a, b, NullTrapezoid, NullTrapezoid});
    segmentLinks.emplace_back();
    // A point remembers one segment ending at it, the latest one added. pointTrapezoids needs just
    // one to start its walk around the point.
    points[a].segment = s;
    points[b].segment = s;
    addLink(s, edge, reversed);
    return s;
}

void TrapezoidalMap::setPolygon(const std::vector<P2>& ring) {
    std::vector<std::pair<uint64_t, uint64_t>> edges;
    // The remainder closes the ring: in a ring of four points the last edge runs from 3 to 0. Link
    // ids are therefore the index of an edge's first point.
    for (uint64_t j = 0; j < ring.size(); ++j) edges.push_back({j, (j + 1) % ring.size()});
    setEdges(ring, edges);
}

// Link ids are positions in the edges list. The order of steps matters: the frame slots come first
// so that input ids start at 4, and the points must be in place before appendSegment compares
// them.
void TrapezoidalMap::setEdges(const std::vector<P2>& pts, const std::vector<std::pair<uint64_t, uint64_t>>& edges) {
    clear();
    if (pts.size() < 2 || edges.empty()) return;
    reserveFrameSlots();
    std::vector<uint64_t> mapOf;
    loadPoints(pts, mapOf);
    addFrame();
    for (uint64_t j = 0; j < edges.size(); ++j) appendSegment(mapOf[edges[j].first], mapOf[edges[j].second], j);
}

void TrapezoidalMap::setSubdivision(const DCEL& dcel) {
    clear();
    reserveFrameSlots();
    // Skipped vertices keep NullPoint. Unlike loadPoints, this does not merge vertices at equal
    // positions; if two such vertices carry segments, insertion fails and arrange joins them.
    std::vector<uint64_t> mapOf(dcel.vertices.size(), NullPoint);
    for (uint64_t i = 0; i < dcel.vertices.size(); ++i) {
        const P2& v = dcel.vertices[i];
        if (DCEL::isInvalidPoint(v)) continue;
        mapOf[i] = points.size();
        points.push_back({v.x, v.y, NullSegment});
        extendBounds(v.x, v.y);
    }
    for (uint64_t i = 0; i < dcel.edges.size(); ++i) {
        const DCEL::Edge& e = dcel.edges[i];
        // Two opposite half-edges share one segment, made when the one with the lower index is
        // reached. For edges 6 and 7 the segment comes from 6, and 7 is passed over.
        if (e.rev == DCEL::InvalidId || e.rev < i) continue;
        const uint64_t s = appendSegment(mapOf[e.start], mapOf[e.end], i);
        const uint8_t reversed = segmentLinks[s][0].reversed;
        // The twin runs the other way along the same segment, so it gets the opposite flag. It
        // stays second in the list, where sideEdge looks for it.
        segmentLinks[s].push_back({e.rev, uint8_t(!reversed)});
        edgeLinks[e.rev] = {Link{s, uint8_t(!reversed)}};
    }
    addFrame();
}

// Loads the boundary of one face, with half-edge ids as link ids. A half-edge and its twin may
// both lie on the boundary; they then give two segments with the same ends, which insertion
// rejects and arrange merges into one with both links.
void TrapezoidalMap::setFace(const DCEL& dcel, uint64_t face) {
    clear();
    if (face >= dcel.faces.size() || dcel.faces[face].contours.empty()) return;
    reserveFrameSlots();
    std::unordered_map<uint64_t, uint64_t> pointOf;
    pointOf.max_load_factor(1.0f);
    // Gives a vertex its point id on first use, so edges that meet at a vertex, even from
    // different contours, share the point.
    auto mapPoint = [&](uint64_t v) {
        auto it = pointOf.find(v);
        if (it != pointOf.end()) return it->second;
        const uint64_t id = points.size();
        points.push_back({dcel.vertices[v].x, dcel.vertices[v].y, NullSegment});
        pointOf.emplace(v, id);
        return id;
    };
    for (uint64_t c : dcel.faces[face].contours) {
        const uint64_t start = dcel.contours[c].startEdge;
        uint64_t h = start;
        const uint64_t first = mapPoint(dcel.edges[h].start);
        extendBounds(points[first].x, points[first].y);
        // The walk normally ends on returning to the start edge. The limit stops it when the next
        // links run into a cycle that misses the start.
        for (size_t guard = 0; guard <= dcel.edges.size(); ++guard) {
            const uint64_t a = mapPoint(dcel.edges[h].start), b = mapPoint(dcel.edges[h].end);
            extendBounds(points[b].x, points[b].y);
            appendSegment(a, b, h);
            h = dcel.edges[h].next;
            if (h == start) break;
        }
    }
    addFrame();
}

bool TrapezoidalMap::buildFromPolygon(const std::vector<P2>& ring) {
    setPolygon(ring);
    return construct(false);
}

void TrapezoidalMap::buildFromEdges(const std::vector<P2>& pts, const std::vector<std::pair<uint64_t, uint64_t>>& edges) {
    setEdges(pts, edges);
    construct(false);
}

void TrapezoidalMap::buildFromSubdivision(const DCEL& dcel) {
    setSubdivision(dcel);
    construct(false);
}

void TrapezoidalMap::buildFromFace(const DCEL& dcel, uint64_t face) {
    setFace(dcel, face);
    construct(false);
}

// The comparisons are strict, so points on the frame itself count as outside and the searches give
// NullNode for them.
bool TrapezoidalMap::insideBounds(const P2& p) const {
    return minX < p.x && p.x < maxX && minY < p.y && p.y < maxY;
}

// Descends to the node for the point, segment or trapezoid that p lies on or in. Node 0 is the
// root; a different start is useful only if p lies in the region below that node. Outside the
// bounds, or with an empty graph, out stays NullNode.
void TrapezoidalMap::locatePoint(const P2& p, uint64_t& out, uint64_t start) const {
    out = NullNode;
    if (nodes.empty() || !validNode(start) || !insideBounds(p)) return;
    uint64_t n = start;
    for (;;) {
        const Node& node = nodes[n];
        uint64_t child;
        if (node.kind == TrapezoidNode) {
            out = n;
            return;
        } else if (node.kind == PointNode) {
            const P2 q = position(node.id);
            if (same(p, q)) {
                out = n;
                return;
            }
            // The first child holds what is left of the wall. Using the lexicographic order, a
            // point straight above q, at the same x and smaller y, goes left.
            child = lexLess(p, q) ? node.first : node.second;
        } else {
            const Segment& s = segments[node.id];
            // The sign is positive when p is above the segment, towards smaller y. For a segment
            // from (0,0) to (10,0), the point (4,-2) gives a positive sign and goes to the first
            // child.
            const int o = orientation(position(s.left), position(s.right), p);
            if (o == 0) {
                out = n;
                return;
            }
            child = o > 0 ? node.first : node.second;
        }
        if (!validNode(child)) throwAssertionError("Broken location", 1321);
        n = child;
    }
}

// Follows the end a of a segment directed towards b. first is the node where a itself lies; last
// is the trapezoid the segment enters on leaving a, or a segment node if both run along the same
// line. insertSegments calls it once from each end.
void TrapezoidalMap::locateSegment(const P2& a, const P2& b, uint64_t& first, uint64_t& last, uint64_t start) const {
    if (same(a, b)) {
        locatePoint(a, first, start);
        last = first;
        return;
    }
    first = last = NullNode;
    if (nodes.empty() || !validNode(start) || !insideBounds(a)) return;
    uint64_t n = start;
    for (;;) {
        const Node& node = nodes[n];
        uint64_t child;
        if (node.kind == TrapezoidNode) {
            last = n;
            if (first == NullNode) first = n;
            return;
        } else if (node.kind == PointNode) {
            const P2 q = position(node.id);
            if (!same(a, q)) {
                child = lexLess(a, q) ? node.first : node.second;
            } else {
                // a is this existing point, so it cannot choose a side of its own wall. The
                // direction towards b does, and the descent goes on to find the trapezoid entered.
                first = n;
                child = lexLess(b, q) ? node.first : node.second;
            }
        } else {
            const Segment& s = segments[node.id];
            const P2 l = position(s.left), r = position(s.right);
            int o = orientation(l, r, a);
            if (o == 0) {
                // An earlier match at a point node is kept, since a shared end is allowed where a
                // touch inside a segment is not. With a on the line, b decides the side.
                if (first == NullNode) first = n;
                o = orientation(l, r, b);
                if (o == 0) {
                    last = n;
                    return;
                }
            }
            child = o > 0 ? node.first : node.second;
        }
        if (!validNode(child)) throwAssertionError("Broken location", 1373);
        n = child;
    }
}

// Lists the trapezoids along both sides of a segment. Those above share it as bottom and are
// chained by lowerRight from left to right; those below share it as top and are chained by
// upperLeft from right to left. Both lists together go once around the segment. The guard ends a
// chain that loops.
void TrapezoidalMap::segmentTrapezoids(uint64_t s, std::vector<uint64_t>& upper, std::vector<uint64_t>& lower) const {
    upper.clear();
    lower.clear();
    if (!validSegment(s)) return;
    const size_t guard = trapezoids.size() + 1;
    for (uint64_t t = segments[s].firstUpper; validTrapezoid(t) && upper.size() < guard; t = trapezoids[t].lowerRight)
        upper.push_back(t);
    for (uint64_t t = segments[s].lastLower; validTrapezoid(t) && lower.size() < guard; t = trapezoids[t].upperLeft)
        lower.push_back(t);
}

// Collects the trapezoids that touch point p, split into those left and right of its wall. The
// start is a trapezoid beside a segment ending at p, and the walk turns counterclockwise as seen
// with smaller y on top, so both lists come out in turning order.
void TrapezoidalMap::pointTrapezoids(uint64_t p, std::vector<uint64_t>& left, std::vector<uint64_t>& right) const {
    left.clear();
    right.clear();
    if (!validPoint(p) || segments.size() < 4) return;
    auto firstUpper = [&](uint64_t s) { return segments[s].firstUpper; };
    auto lastLower = [&](uint64_t s) { return segments[s].lastLower; };
    if (p < 4) {
        if (p == 0) {
            right.push_back(firstUpper(0));
        } else if (p == 3) {
            left.push_back(lastLower(3));
        } else if (p == 1) {
            // Point 1 is the lower left corner of the frame. The first trapezoid above the bottom
            // side begins there, and the zero-width one along the left side is its neighbour.
            const uint64_t t = firstUpper(2);
            right.push_back(t);
            if (validTrapezoid(t)) left.push_back(trapezoids[t].upperLeft);
        } else {
            const uint64_t t = lastLower(1);
            left.push_back(t);
            if (validTrapezoid(t)) right.push_back(trapezoids[t].lowerRight);
        }
        return;
    }
    const uint64_t s = points[p].segment;
    if (!validSegment(s)) return;
    const bool atRight = segments[s].right == p;
    const uint64_t start = atRight ? segments[s].lastLower : segments[s].firstUpper;
    if (!validTrapezoid(start)) return;
    // X is the side the walk starts on and Y the other. k counts the wall crossings: 0 for the
    // first part of the starting side, 1 for the far side, 2 for the rest of the starting side.
    std::vector<uint64_t>& X = atRight ? left : right;
    std::vector<uint64_t>& Y = atRight ? right : left;
    std::vector<uint64_t> T;
    int k = 0;
    uint64_t cur = start;
    // A consistent map returns to the start after one turn; the guard only stops a broken one.
    for (size_t guard = 0; guard < 4 * trapezoids.size() + 8; ++guard) {
        (k == 0 ? T : k == 1 ? Y : X).push_back(cur);
        const bool up = (k == 1) == atRight;
        const uint64_t nb = up ? trapezoids[cur].upperLeft : trapezoids[cur].lowerRight;
        if (validTrapezoid(nb)) {
            cur = nb;
            ++k;
        } else {
            // Without a neighbour across the wall, the bounding segment ends at p, so the walk
            // steps over that segment to the trapezoid on its other side at the same end.
            cur = up ? firstUpper(trapezoids[cur].top) : lastLower(trapezoids[cur].bottom);
        }
        if (cur == start || !validTrapezoid(cur)) break;
    }
    // The trapezoids in X were met just before the walk came back to the start, and T begins at
    // the start, so appending T gives one unbroken run.
    X.insert(X.end(), T.begin(), T.end());
}

bool TrapezoidalMap::hasNeighbour(uint64_t t, int slot) const {
    if (!validTrapezoid(t)) throwAssertionError("Null trapezoid", 346);
    if (slot < 0 || slot > 3) return false;
    return validTrapezoid(trapezoids[t].neighbour(slot));
}

// Tells whether a trapezoid has zero width. These arise between points with equal x, such as (3,1)
// and (3,5), because the lexicographic order puts a wall at each. The frame's trapezoid between
// points 0 and 1 is one.
bool TrapezoidalMap::isVertical(uint64_t t) const {
    if (!validTrapezoid(t)) throwAssertionError("Null trapezoid", 338);
    if (!validPoint(trapezoids[t].leftPoint)) throwAssertionError("Null point", 339);
    if (!validPoint(trapezoids[t].rightPoint)) throwAssertionError("Null point", 340);
    return points[trapezoids[t].leftPoint].x == points[trapezoids[t].rightPoint].x;
}

// Tests p against one node using open sets, which matches how locatePoint classifies. A segment
// excludes its ends, a trapezoid excludes its border, and outside the bounds only NullNode
// contains p.
bool TrapezoidalMap::contains(const P2& p, uint64_t n) const {
    if (!insideBounds(p)) return n == NullNode;
    if (!validNode(n)) return false;
    const Node& node = nodes[n];
    if (node.kind == PointNode) return validPoint(node.id) && same(p, position(node.id));
    if (node.kind == SegmentNode) {
        if (!validSegment(node.id)) return false;
        const P2 l = position(segments[node.id].left), r = position(segments[node.id].right);
        return lexLess(l, p) && lexLess(p, r) && orientation(l, r, p) == 0;
    }
    if (!validTrapezoid(node.id)) return false;
    const Trapezoid& t = trapezoids[node.id];
    if (!validSegment(t.top) || !validSegment(t.bottom)) return false;
    const Segment& top = segments[t.top];
    const Segment& bottom = segments[t.bottom];
    return lexLess(position(t.leftPoint), p) && lexLess(p, position(t.rightPoint)) &&
           orientation(position(top.left), position(top.right), p) == -1 &&
           orientation(position(bottom.left), position(bottom.right), p) == 1;
}

// Writes seven points: the corners in the order upper right, lower right, lower left, upper left,
// then the centre, the middle of the right wall and the middle of the left wall. An invalid id
// gives seven zero points.
void TrapezoidalMap::trapezoidOutline(uint64_t id, std::vector<P2>& out) const {
    out.assign(7, P2(0, 0));
    if (!validTrapezoid(id)) return;
    const Trapezoid& t = trapezoids[id];
    const P2 lp = position(t.leftPoint), rp = position(t.rightPoint);
    auto at = [&](uint64_t s, const P2& wall) {
        const P2 a = position(segments[s].left), b = position(segments[s].right);
        if (a.x == b.x) return wall;
        // Interpolates the segment at the wall's x. From (0,0) to (10,5) with a wall at x = 4, u
        // is 0.4 and the corner is (4,2). The clamp keeps rounding from moving a corner past the
        // segment's end.
        const double u = std::clamp((wall.x - a.x) / (b.x - a.x), 0.0, 1.0);
        return a + (b - a) * u;
    };
    auto corner = [&](uint64_t s, const P2& wall, bool leftWall) {
        const P2 a = position(segments[s].left), b = position(segments[s].right);
        // A vertical segment has no single y at the wall's x and would divide by zero, so the
        // trapezoid's own left or right point serves as the corner.
        if (a.x == b.x) return leftWall ? lp : rp;
        return at(s, wall);
    };
    out[0] = corner(t.top, rp, false);
    out[1] = corner(t.bottom, rp, false);
    out[2] = corner(t.bottom, lp, true);
    out[3] = corner(t.top, lp, true);
    out[5] = (out[0] + out[1]) * 0.5;
    out[6] = (out[2] + out[3]) * 0.5;
    out[4] = (out[5] + out[6]) * 0.5;
}

uint64_t TrapezoidalMap::newLeaf(uint64_t trapezoid) {
    nodes.push_back({TrapezoidNode, trapezoid, NullNode, NullNode});
    return nodes.size() - 1;
}

// Tries insertion quietly first, because input that is already well formed needs no arranging.
// After a failure, or on request, arrange runs first and the second insertion throws if segments
// still conflict, for instance by crossing. The result is true whenever the method returns.
bool TrapezoidalMap::construct(bool arrangeFirst) {
    if (!arrangeFirst && insertSegments(true)) return true;
    arrange();
    insertSegments(false);
    return true;
}

// Builds trapezoids and graph from scratch by adding one segment at a time: locate both ends,
// split the trapezoids holding new ends, then thread the segment through those it crosses. A
// conflict clears the partial result and returns false when quiet, or throws.
bool TrapezoidalMap::insertSegments(bool quiet) {
    trapezoids.clear();
    nodes.clear();
    if (segments.size() < 4 || points.size() < 4) return quiet ? false : true;
    auto& T = trapezoids;
    // The frame: two zero-width trapezoids along the left and right sides and the interior between them.
    T.push_back({0, 1, 1, 0, NullNode, NullTrapezoid, NullTrapezoid, NullTrapezoid, NullTrapezoid});
    T.push_back({1, 2, 1, 2, NullNode, NullTrapezoid, NullTrapezoid, NullTrapezoid, NullTrapezoid});
    T.push_back({2, 3, 3, 2, NullNode, NullTrapezoid, NullTrapezoid, NullTrapezoid, NullTrapezoid});
    T[0].upperRight = 1;
    T[1].upperLeft = 0;
    T[1].lowerRight = 2;
    T[2].lowerLeft = 1;
    // Only the interior trapezoid gets a leaf. It is the first node created, so the root has index
    // 0, and it keeps that index because leaves are later overwritten in place.
    T[1].node = newLeaf(1);

    std::vector<uint64_t> order;
    for (uint64_t s = 4; s < segments.size(); ++s) order.push_back(s);
    // A random order keeps the expected search depth logarithmic whatever the input order. A
    // nonzero seed repeats the same order with the same standard library; zero takes the seed from
    // the clock, with 1 in place of a zero result.
    uint32_t sd = seed;
    if (sd == 0) {
        sd = uint32_t(uint64_t(std::time(nullptr)) % 2147483647u);
        if (sd == 0) sd = 1;
    }
    std::minstd_rand rng(sd);
    std::shuffle(order.begin(), order.end(), rng);

    auto fail = [&](const std::string& expression, int line) -> bool {
        trapezoids.clear();
        nodes.clear();
        if (quiet) return false;
        throwAssertionError(expression, line);
    };
    auto withPoint = [&](const char* message, uint64_t p) {
        std::ostringstream text;
        text << message << ' ' << position(p);
        return text.str();
    };

    for (const uint64_t s : order) {
        const uint64_t a = segments[s].left, b = segments[s].right;
        const P2 pa = position(a), pb = position(b);
        // A zero-length segment has no place in a decomposition; arranging drops it.
        if (a == b || same(pa, pb)) return fail(withPoint("Duplicated right point", b), 1043);
        uint64_t firstA, lastA, firstB, lastB;
        locateSegment(pa, pb, firstA, lastA, 0);
        locateSegment(pb, pa, firstB, lastB, 0);
        if (!validNode(firstA) || !validNode(firstB) || !validNode(lastA) || !validNode(lastB))
            return fail(withPoint("End of current segment lies on other segment", a), 1052);
        // A point node with another id means two points share a position. A shared end has the
        // same id and passes.
        if (nodes[firstA].kind == PointNode && nodes[firstA].id != a)
            return fail(withPoint("Duplicated left point", a), 1034);
        if (nodes[firstB].kind == PointNode && nodes[firstB].id != b)
            return fail(withPoint("Duplicated right point", b), 1043);
        // An end inside an existing segment would need that segment to be cut, which insertion
        // does not do. arrange makes the cut.
        if (nodes[firstA].kind == SegmentNode)
            return fail(withPoint("End of current segment lies on other segment", a), 1052);
        if (nodes[firstB].kind == SegmentNode)
            return fail(withPoint("End of current segment lies on other segment", b), 1052);
        if (nodes[lastA].kind != TrapezoidNode || nodes[lastB].kind != TrapezoidNode)
            return fail(withPoint("Current segment have common part with another segment (not a single point)",
                                  nodes[lastA].kind != TrapezoidNode ? a : b),
                        1061);

        // Split the trapezoids that hold a new end by the vertical wall through it.
        for (int end = 0; end < 2; ++end) {
            const uint64_t firstN = end == 0 ? firstA : firstB;
            // An end that is already a point in the graph has its wall, so nothing is split.
            if (nodes[firstN].kind != TrapezoidNode) continue;
            const uint64_t oldLeaf = end == 0 ? lastA : lastB;
            const uint64_t t = nodes[oldLeaf].id;
            const uint64_t P = end == 0 ? a : b;
            const uint64_t n = T.size();
            // The new trapezoid n takes the part away from the segment: the left part at the left
            // end, the right part at the right end. t keeps the part the segment runs through,
            // which lets both ends split the same trapezoid one after the other.
            T.push_back(T[t]);
            if (end == 0) {
                T[n].rightPoint = P;
                T[t].leftPoint = P;
                if (validTrapezoid(T[n].lowerLeft)) T[T[n].lowerLeft].lowerRight = n;
                if (validTrapezoid(T[n].upperLeft)) T[T[n].upperLeft].upperRight = n;
                T[n].upperRight = T[n].lowerRight = t;
                T[t].upperLeft = T[t].lowerLeft = n;
            } else {
                T[t].rightPoint = P;
                T[n].leftPoint = P;
                if (validTrapezoid(T[n].upperRight)) T[T[n].upperRight].upperLeft = n;
                if (validTrapezoid(T[n].lowerRight)) T[T[n].lowerRight].lowerLeft = n;
                T[n].upperLeft = T[n].lowerLeft = t;
                T[t].upperRight = T[t].lowerRight = n;
            }
            const uint64_t leafT = newLeaf(t), leafN = newLeaf(n);
            T[t].node = leafT;
            T[n].node = leafN;
            // The old leaf turns into the point node in place, so parents that refer to its index
            // need no change.
            nodes[oldLeaf] = {PointNode, P, end == 0 ? leafN : leafT, end == 0 ? leafT : leafN};
            // All four search results may name the leaf just replaced, for example when both ends
            // lie in one trapezoid. They move to t's new leaf before the other end is handled.
            for (uint64_t* ref : {&firstA, &lastA, &firstB, &lastB})
                if (*ref == oldLeaf) *ref = leafT;
        }

        // Thread the segment from left to right through the trapezoids it crosses. `up` and `lo` are the
        // parts above and below it that are still open to the right; each crossed trapezoid is reused as
        // the part on the side where the wall at its left point survives.
        const uint64_t d0 = nodes[lastA].id;
        // A copy taken before the changes: the loop still needs the old right point and neighbours
        // after the trapezoid has been reused.
        Trapezoid prev = T[d0];
        uint64_t up = d0, lo = T.size();
        T.push_back(prev);
        T[up].bottom = s;
        T[lo].top = s;
        T[lo].lowerLeft = prev.lowerLeft;
        if (validTrapezoid(prev.lowerLeft)) T[prev.lowerLeft].lowerRight = lo;
        // The segment starts at this wall, so the lower part has no neighbour at its upper left,
        // nor the upper part at its lower left.
        T[lo].upperLeft = NullTrapezoid;
        T[up].lowerLeft = NullTrapezoid;
        {
            const uint64_t oldLeaf = prev.node;
            T[up].node = newLeaf(up);
            T[lo].node = newLeaf(lo);
            nodes[oldLeaf] = {SegmentNode, s, T[up].node, T[lo].node};
        }
        for (size_t guard = 0;; ++guard) {
            const uint64_t O = prev.rightPoint;
            // The trapezoid ends at b, so both parts close here and divide the old right
            // neighbours between them: the upper part takes upperRight, the lower part lowerRight.
            if (O == b) {
                T[up].rightPoint = b;
                T[lo].rightPoint = b;
                T[up].upperRight = prev.upperRight;
                if (validTrapezoid(prev.upperRight)) T[prev.upperRight].upperLeft = up;
                T[up].lowerRight = NullTrapezoid;
                T[lo].lowerRight = prev.lowerRight;
                if (validTrapezoid(prev.lowerRight)) T[prev.lowerRight].lowerLeft = lo;
                T[lo].upperRight = NullTrapezoid;
                break;
            }
            // The side on which O lies decides the way out. For a segment from (0,0) to (10,0) and
            // O at (4,-2), the sign is positive: O is above, the upper part ends there, and the
            // segment goes on through the lower right neighbour.
            const int o = orientation(pa, pb, position(O));
            if (o == 0) return fail(withPoint("Some point lies inside current segment", O), 1190);
            const uint64_t next = o > 0 ? prev.lowerRight : prev.upperRight;
            // No neighbour on the way out means the bounding segment on that side ends at O while
            // the new segment is already beyond it, so the two have crossed. A crossing is thus
            // noticed where the crossed segment ends, not at the crossing itself.
            if (!validTrapezoid(next) || guard > T.size()) {
                const uint64_t side = o > 0 ? prev.bottom : prev.top;
                std::ostringstream text;
                text << "Current segment intersects with some other at inner points " << position(O) << '\n'
                     << pa << ' ' << pb << '\n'
                     << position(segments[side].left) << ' ' << position(segments[side].right);
                return fail(text.str(), 1205);
            }
            const Trapezoid nxt = T[next];
            const uint64_t oldLeaf = nxt.node;
            // The wall at O survives on O's side of the segment: the part there ends at O and the crossed
            // trapezoid becomes the new part on that side; the part on the other side runs on.
            const bool above = o > 0;
            uint64_t& closing = above ? up : lo;
            const int outer = above ? UpperRight : LowerRight, inner = above ? LowerRight : UpperRight;
            T[closing].rightPoint = O;
            T[closing].neighbour(outer) = prev.neighbour(outer);
            // The neighbour beyond the wall on the outer side still refers to the crossed
            // trapezoid's index, so its mirrored link is set to the part that closes here.
            if (validTrapezoid(prev.neighbour(outer))) T[prev.neighbour(outer)].neighbour(3 - outer) = closing;
            (above ? T[next].bottom : T[next].top) = s;
            T[closing].neighbour(inner) = next;
            T[next].neighbour(3 - inner) = closing;
            T[next].node = newLeaf(next);
            // The part that runs on keeps its single leaf, and the segment nodes of several
            // crossed trapezoids point to it. The search structure is therefore a graph with
            // shared leaves, not a tree.
            nodes[oldLeaf] = {SegmentNode, s, above ? T[next].node : T[up].node, above ? T[lo].node : T[next].node};
            closing = next;
            prev = nxt;
        }
    }
    // A trapezoid without an upper right neighbour is the last below its top, and one without a
    // lower left neighbour is the first above its bottom. These are the starting points for
    // segmentTrapezoids and pointTrapezoids.
    for (uint64_t t = 0; t < T.size(); ++t) {
        if (!validTrapezoid(T[t].upperRight)) segments[T[t].top].lastLower = t;
        if (!validTrapezoid(T[t].lowerLeft)) segments[T[t].bottom].firstUpper = t;
    }
    return true;
}

// Finds the input edge whose direction flag matches the wanted side of a segment. Frame segments
// carry no edge and give InvalidId, as does a segment whose single link has the other flag.
uint64_t sideEdge(const TrapezoidalMap& map, uint64_t segment, bool side) {
    if (segment < 4 || segment >= map.segmentLinks.size()) return DCEL::InvalidId;
    const auto& links = map.segmentLinks[segment];
    if (links.empty()) return DCEL::InvalidId;
    if (bool(links[0].reversed) == side) return links[0].id;
    return links.size() > 1 ? links[1].id : DCEL::InvalidId;
}

// Rebuilds the segments with a left-to-right sweep over their ends. Segments are cut where another
// end lies on them, overlapping ones become one segment with the links of each, and equal points
// are joined. No crossing points are computed, so segments that cross between their ends remain a
// conflict.
void TrapezoidalMap::arrange() {
    std::vector<Point> oldPoints = std::move(points);
    std::vector<Segment> oldSegments = std::move(segments);
    std::vector<std::vector<Link>> oldLinks = std::move(segmentLinks);
    points.assign(oldPoints.begin(), oldPoints.begin() + std::min<size_t>(4, oldPoints.size()));
    segments.assign(oldSegments.begin(), oldSegments.begin() + std::min<size_t>(4, oldSegments.size()));
    segmentLinks.assign(segments.size(), {});
    // The entries stay while their lists are emptied, so an edge dropped for zero length ends up
    // with an empty list.
    for (auto& entry : edgeLinks) entry.second.clear();
    auto oldPos = [&](uint64_t p) { return P2(oldPoints[p].x, oldPoints[p].y); };

    // Events: 2i the left end of old segment i, 2i + 1 its right end. Zero-length segments have no place
    // in an arrangement and are dropped with their links.
    std::vector<uint64_t> events;
    for (uint64_t i = 4; i < oldSegments.size(); ++i)
        if (!same(oldPos(oldSegments[i].left), oldPos(oldSegments[i].right))) {
            events.push_back(2 * i);
            events.push_back(2 * i + 1);
        }
    auto eventPoint = [&](uint64_t e) { return e % 2 ? oldSegments[e / 2].right : oldSegments[e / 2].left; };
    auto otherEnd = [&](uint64_t e) { return e % 2 ? oldSegments[e / 2].left : oldSegments[e / 2].right; };
    // Events are sorted by position, then right ends before left ends, then by direction around
    // the point. The remaining ties are settled by index or far end, so that the order is fully
    // determined.
    std::sort(events.begin(), events.end(), [&](uint64_t a, uint64_t b) {
        if (a == b) return false;
        const P2 pa = oldPos(eventPoint(a)), pb = oldPos(eventPoint(b));
        if (!same(pa, pb)) return lexLess(pa, pb);
        if (a % 2 != b % 2) return a % 2 == 1;
        const P2 u = oldPos(otherEnd(a)), v = oldPos(otherEnd(b));
        const int o = orientation(pa, u, v);
        if (o != 0) return o == 1;
        if (a % 2 == 0 || same(u, v)) return a < b;
        return lexLess(u, v);
    });

    // Equal positions become one new point, in event order.
    std::vector<uint64_t> newOf(oldPoints.size(), NullPoint);
    for (uint64_t p = 0; p < 4 && p < oldPoints.size(); ++p) newOf[p] = p;
    for (size_t i = 0; i < events.size(); ++i) {
        const uint64_t p = eventPoint(events[i]);
        // Events at one position get the same id because the point is stored only at the last of
        // them. Points that no remaining segment uses are not carried over.
        newOf[p] = points.size();
        if (i + 1 == events.size() || !same(oldPos(eventPoint(events[i + 1])), oldPos(p))) points.push_back(oldPoints[p]);
    }
    // From here on the ends index the new points, so oldPos and the event comparator must no
    // longer be applied to them.
    for (uint64_t i = 4; i < oldSegments.size(); ++i) {
        oldSegments[i].left = newOf[oldSegments[i].left];
        oldSegments[i].right = newOf[oldSegments[i].right];
    }
    auto np = [&](uint64_t p) { return position(p); };

    // The status: new segments crossing the sweep line, from top (smaller y) to bottom. NullSegment in a
    // comparison stands for the sweep point.
    uint64_t sweepPoint = NullPoint;
    bool throughAfter = true;
    // Order in the status, from top to bottom. It is meaningful only for segments that do not
    // cross: one must lie wholly to one side of the other's line. If neither does, the comparison
    // throws.
    auto below = [&](uint64_t a, uint64_t b) -> bool {
        if (a == b) return false;
        if (a == NullSegment || b == NullSegment) {
            const uint64_t k = a == NullSegment ? b : a;
            const int o = orientation(np(segments[k].left), np(segments[k].right), np(sweepPoint));
            const bool kFirst = o == -1 || (o == 0 && !throughAfter);
            return a == NullSegment ? !kFirst : kFirst;
        }
        const P2 al = np(segments[a].left), ar = np(segments[a].right);
        const P2 bl = np(segments[b].left), br = np(segments[b].right);
        // Segments with separate y ranges are ordered without orientation tests.
        if (std::min(bl.y, br.y) > std::max(al.y, ar.y)) return true;
        if (std::min(al.y, ar.y) > std::max(bl.y, br.y)) return false;
        const int ra = orientation(al, ar, bl), rb = orientation(al, ar, br);
        if (ra <= 0 && rb <= 0 && !(ra == 0 && rb == 0)) return true;
        if (ra >= 0 && rb >= 0 && !(ra == 0 && rb == 0)) return false;
        if (ra == 0 && rb == 0) return false;
        const int rc = orientation(bl, br, al), rd = orientation(bl, br, ar);
        if (rc != -1 && rd != -1 && (rc == 1 || rd == 1)) return true;
        if (rc != 1 && rd != 1 && (rc == -1 || rd == -1)) return false;
        if (rc == 0 && rd == 0) throwAssertionError("Orientation error", 124);
        throwAssertionError("Intersected segments", 127);
    };
    struct Before {
        // The set holds a pointer to the function, and the lambda refers to the local variables,
        // so changes to sweepPoint and throughAfter take effect in later lookups.
        const std::function<bool(uint64_t, uint64_t)>* less;
        bool operator()(uint64_t a, uint64_t b) const { return (*less)(a, b); }
    };
    const std::function<bool(uint64_t, uint64_t)> lessFn = below;
    std::set<uint64_t, Before> status(Before{&lessFn});
    // For each new segment, the old segments it currently covers. newSegment extends it together
    // with segments and segmentLinks, and the three must stay the same length.
    std::vector<std::vector<uint64_t>> pending(segments.size());

    // Puts a segment into the status and gives it the links of the old segments it covers. Its
    // right end must be set beforehand, because the comparison reads it.
    auto finish = [&](uint64_t x) {
        status.insert(x);
        for (uint64_t old : pending[x])
            for (const Link& link : oldLinks[old]) {
                segmentLinks[x].push_back(link);
                edgeLinks[link.id].push_back({x, link.reversed});
            }
    };
    auto newSegment = [&](uint64_t left, uint64_t right) {
        segments.push_back({left, right, NullTrapezoid, NullTrapezoid});
        segmentLinks.emplace_back();
        pending.emplace_back();
        return segments.size() - 1;
    };

    size_t i = 0;
    while (i < events.size()) {
        // Segment ends are new point ids from here on.
        const uint64_t P = eventPoint(events[i]);
        size_t j = i;
        std::vector<uint64_t> leaving;
        while (j < events.size() && eventPoint(events[j]) == P) {
            if (events[j] % 2 == 0) leaving.push_back(events[j] / 2);
            ++j;
        }
        sweepPoint = P;
        // Close the segments whose line passes through P: they end here or are cut here.
        throughAfter = true;
        // With the flag true, segments through P sort after it, so this finds the first of them;
        // with the flag false they sort before it, so the upper bound ends just past the last. The
        // range holds exactly the segments through P.
        auto from = status.lower_bound(NullSegment);
        throughAfter = false;
        auto to = status.upper_bound(NullSegment);
        struct Ray {
            uint64_t right;
            uint64_t segment;  // a continuing new segment, or NullSegment for an old segment starting at P
            uint64_t old;
        };
        std::vector<Ray> rays;
        for (auto it = from; it != to; ++it) {
            const uint64_t V = *it;
            // Old segments that do not end at P go on in a new piece. They are collected before
            // newSegment is called, since that call may reallocate pending.
            std::vector<uint64_t> continuing;
            for (uint64_t old : pending[V])
                if (oldSegments[old].right != P) continuing.push_back(old);
            if (!continuing.empty()) {
                uint64_t nearest = oldSegments[continuing[0]].right;
                for (uint64_t old : continuing)
                    if (lexLess(np(oldSegments[old].right), np(nearest))) nearest = oldSegments[old].right;
                const uint64_t c = newSegment(P, nearest);
                pending[c] = std::move(continuing);
                rays.push_back({nearest, c, NullSegment});
            }
            // P becomes the final right end. This only shortens the segment along its own line,
            // and it leaves the status right after the loop.
            segments[V].right = P;
            points[segments[V].left].segment = V;
            points[P].segment = V;
        }
        status.erase(from, to);
        for (uint64_t w : leaving) rays.push_back({oldSegments[w].right, NullSegment, w});
        // Open the segments leaving P, one per direction: collinear rays share the new segment, which
        // runs to the nearest of their right ends.
        std::stable_sort(rays.begin(), rays.end(), [&](const Ray& a, const Ray& b) {
            return orientation(np(P), np(a.right), np(b.right)) == 1;
        });
        for (size_t k = 0; k < rays.size();) {
            size_t l = k + 1;
            while (l < rays.size() && orientation(np(P), np(rays[k].right), np(rays[l].right)) == 0) ++l;
            uint64_t x = NullSegment;
            for (size_t m = k; m < l && x == NullSegment; ++m)
                if (rays[m].segment != NullSegment) x = rays[m].segment;
            if (x == NullSegment) x = newSegment(P, rays[k].right);
            for (size_t m = k; m < l; ++m) {
                if (rays[m].segment == NullSegment) pending[x].push_back(rays[m].old);
                else if (rays[m].segment != x) pending[x].insert(pending[x].end(), pending[rays[m].segment].begin(), pending[rays[m].segment].end());
                // With rays from (0,0) to (4,0) and (2,0), the new segment stops at (2,0) and
                // covers both old ones. At (2,0) the longer one continues as a second piece to
                // (4,0).
                if (lexLess(np(rays[m].right), np(segments[x].right))) segments[x].right = rays[m].right;
            }
            finish(x);
            k = l;
        }
        i = j;
    }
    // A continuation merged into another segment leaving in its direction carries no links: drop it.
    std::vector<uint64_t> newId(segments.size(), NullSegment);
    std::vector<Segment> kept(segments.begin(), segments.begin() + 4);
    std::vector<std::vector<Link>> keptLinks(segmentLinks.begin(), segmentLinks.begin() + 4);
    for (uint64_t s = 0; s < 4; ++s) newId[s] = s;
    for (uint64_t s = 4; s < segments.size(); ++s) {
        if (segmentLinks[s].empty()) continue;
        newId[s] = kept.size();
        kept.push_back(segments[s]);
        keptLinks.push_back(std::move(segmentLinks[s]));
    }
    segments = std::move(kept);
    segmentLinks = std::move(keptLinks);
    for (auto& p : points)
        if (p.segment < newId.size()) p.segment = newId[p.segment];
    for (auto& entry : edgeLinks) {
        for (auto& link : entry.second) link.id = newId[link.id];
        // Pieces were found from left to right. For an edge that runs from right to left the list
        // is turned round, so it follows the edge: (4,0) to (0,0) cut at (2,0) lists the right
        // piece first.
        if (entry.second.size() > 1 && entry.second.front().reversed)
            std::reverse(entry.second.begin(), entry.second.end());
    }
}

// Checks the whole structure and throws at the first broken rule; the result is never false.
// Loaded segments need a finished construct, because missing trapezoid links are errors.
bool TrapezoidalMap::validate() const {
    if (points.empty() && (!segments.empty() || !segmentLinks.empty())) throwAssertionError("Invalid left point", 210);
    {
        std::vector<P2> sorted;
        for (uint64_t p = 0; p < points.size(); ++p) sorted.push_back(position(p));
        std::sort(sorted.begin(), sorted.end(), lexLess);
        // Neighbours in sorted order must differ strictly, which shows that no two points
        // coincide.
        for (size_t i = 1; i < sorted.size(); ++i)
            if (!lexLess(sorted[i - 1], sorted[i])) throwAssertionError("Non-unique point", 180);
    }
    {
        std::vector<std::pair<uint64_t, uint64_t>> ends;
        for (const Segment& s : segments) {
            if (s.left == s.right) throwAssertionError("Zero segment", 191);
            ends.push_back({std::min(s.left, s.right), std::max(s.left, s.right)});
        }
        std::sort(ends.begin(), ends.end());
        if (std::adjacent_find(ends.begin(), ends.end()) != ends.end()) throwAssertionError("Non-unique segment", 195);
    }
    // A point that is not an end of its recorded segment is an error, and so is a point without a
    // segment, such as an input point that no edge uses.
    for (const Point& p : points) {
        if (!validSegment(p.segment)) throwAssertionError("Invalid point to segment link", 201);
    }
    for (uint64_t p = 0; p < points.size(); ++p) {
        const Segment& s = segments[points[p].segment];
        if (s.left != p && s.right != p) throwAssertionError("Broken point to segment link", 203);
    }
    for (uint64_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        if (!validPoint(s.left)) throwAssertionError("Invalid left point", 210);
        if (!validPoint(s.right)) throwAssertionError("Invalid right point", 211);
        if (!lexLess(position(s.left), position(s.right))) throwAssertionError("Flipped segment", 212);
        // Segments 1 and 3, the top and right sides, have no trapezoids above them, and 0 and 2
        // have none below. The region right of a vertical segment counts as above it.
        if (validTrapezoid(s.firstUpper)) {
            if (trapezoids[s.firstUpper].bottom != i) throwAssertionError("Broken segment to trapezoid link", 215);
            if (validTrapezoid(trapezoids[s.firstUpper].lowerLeft)) throwAssertionError("Upper trapezoid is not first", 216);
        } else if (i != 1 && i != 3) {
            throwAssertionError("Empty segment to trapezoid link", 218);
        }
        if (validTrapezoid(s.lastLower)) {
            if (trapezoids[s.lastLower].top != i) throwAssertionError("Broken segment trapezoid link", 222);
            if (validTrapezoid(trapezoids[s.lastLower].upperRight)) throwAssertionError("Lower trapezoid is not last", 223);
        } else if ((i != 0 && i != 2) || !validTrapezoid(s.firstUpper)) {
            throwAssertionError("Empty segment trapezoid link", 225);
        }
    }
    if (segmentLinks.size() > segments.size()) throwAssertionError("Wrong inner labels correspondence", 231);
    if (segmentLinks.size() < segments.size()) throwAssertionError("Wrong inner labels size", 236);
    for (uint64_t s = 0; s < segmentLinks.size(); ++s)
        for (const Link& link : segmentLinks[s]) {
            auto it = edgeLinks.find(link.id);
            if (it == edgeLinks.end()) throwAssertionError("No mutual link", 242);
            size_t count = 0;
            for (const Link& back : it->second)
                if (back.id == s) {
                    if (back.reversed != link.reversed) throwAssertionError("Wrong reversed flag", 246);
                    ++count;
                }
            if (count != 1) throwAssertionError("Wrong number of opposite links", 250);
        }
    for (const auto& [edge, list] : edgeLinks) {
        uint64_t endOfPrevious = NullPoint;
        // The pieces of one edge must form a chain in the edge's own direction, each starting
        // where the previous one ended. An empty list passes.
        for (size_t k = 0; k < list.size(); ++k) {
            const Link& link = list[k];
            if (!validSegment(link.id)) throwAssertionError("Link to invalid segment", 263);
            const Segment& s = segments[link.id];
            const uint64_t from = link.reversed ? s.right : s.left, to = link.reversed ? s.left : s.right;
            if (k > 0 && from != endOfPrevious) throwAssertionError("Non-ordered outer links", 267);
            endOfPrevious = to;
            if (link.id >= segmentLinks.size()) throwAssertionError("No mutual link", 271);
            size_t count = 0;
            for (const Link& back : segmentLinks[link.id])
                if (back.id == edge) {
                    if (back.reversed != link.reversed) throwAssertionError("Wrong reversed flag", 275);
                    ++count;
                }
            if (count != 1) throwAssertionError("Wrong number of opposite links", 279);
        }
    }
    for (uint64_t i = 0; i < trapezoids.size(); ++i) {
        const Trapezoid& t = trapezoids[i];
        if (!validPoint(t.leftPoint)) throwAssertionError("Invalid left point", 288);
        if (!validPoint(t.rightPoint)) throwAssertionError("Invalid right point", 289);
        if (!validSegment(t.top)) throwAssertionError("Invalid top segment", 290);
        if (!validSegment(t.bottom)) throwAssertionError("Invalid bottom segment", 291);
        const P2 lp = position(t.leftPoint), rp = position(t.rightPoint);
        if (!lexLess(lp, rp)) throwAssertionError("Flipped trapezoid", 293);
        const Segment& top = segments[t.top];
        const Segment& bottom = segments[t.bottom];
        if (lexLess(lp, position(top.left))) throwAssertionError("Segment ends inside trapezoid", 294);
        if (lexLess(position(top.right), rp)) throwAssertionError("Segment ends inside trapezoid", 295);
        if (lexLess(lp, position(bottom.left))) throwAssertionError("Segment ends inside trapezoid", 296);
        if (lexLess(position(bottom.right), rp)) throwAssertionError("Segment ends inside trapezoid", 297);
        // Only the two zero-width trapezoids at the frame's sides, which touch point 0 or point 3,
        // may lack a leaf.
        if (validNode(t.node)) {
            if (nodes[t.node].kind != TrapezoidNode) throwAssertionError("Wrong node type", 301);
            if (nodes[t.node].id != i) throwAssertionError("Wrong node object id", 302);
        } else if (t.leftPoint != 0 && t.rightPoint != 3) {
            throwAssertionError("Invalid node", 304);
        }
        for (int slot = 0; slot < 4; ++slot) {
            const uint64_t n = t.neighbour(slot);
            if (!validTrapezoid(n)) continue;
            const Trapezoid& o = trapezoids[n];
            // Links must be mutual, and neighbours must share the wall's point as well as the
            // bounding segment on the level where they are linked.
            if (o.neighbour(3 - slot) != i) throwAssertionError("Wrong neighbor link", 314);
            if (slot < 2) {
                if (o.leftPoint != t.rightPoint) throwAssertionError("Wrong bounding point", 317);
            } else if (o.rightPoint != t.leftPoint) {
                throwAssertionError("Wrong bounding point", 319);
            }
            if ((slot == LowerRight || slot == LowerLeft) && o.bottom != t.bottom)
                throwAssertionError("Wrong bottom segment link", 323);
            if ((slot == UpperRight || slot == UpperLeft) && o.top != t.top)
                throwAssertionError("Wrong top segment link", 325);
        }
    }
    return true;
}
