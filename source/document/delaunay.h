/*
 * Builds a triangulation point by point and weighs a query point's neighbours by the area its
 * Voronoi cell would take from theirs. An insertion locates the point by walking from a hint
 * triangle, splits a triangle or edge or extends the hull, and then flips edges until the
 * circumcircle test holds. New triangles store the inserted vertex last, and the flipping relies
 * on that. The interpolator walks the same structure read-only, and its arrays are sized once, so
 * insertions must be finished before it is constructed.
 */
#pragma once

// An incremental 2D Delaunay triangulation over float points, and Sibson natural-neighbour coordinates of a
// query point against it. A vertex type supplies float x and y and any payload, which is carried unchanged;
// vertex indices need not follow insertion order (the first triangle restarts the list), so callers know
// their vertices by the payload.

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/exceptions.h"

namespace geom {

namespace delaunay_detail {

struct Point {
    double x;
    double y;
};

// Twice the signed area of (a, b, p), positive when p lies left of the line from a to b. For (0,
// 0), (1, 0) and (0, 1) it is 1.
inline double orient(const Point& a, const Point& b, const Point& p) {
    return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
}

// Positive when p lies strictly inside the circumcircle of the counter-clockwise triangle (a, b, c).
inline double inCircle(const Point& a, const Point& b, const Point& c, const Point& p) {
    // Works with coordinates relative to p, which keeps the products small. For the triangle (0,
    // 0), (1, 0), (0, 1) the point (0.5, 0.5) gives 0.5, and (1, 1), which lies on the circle,
    // gives 0. A clockwise triangle would flip the sign.
    const double ax = a.x - p.x, ay = a.y - p.y;
    const double bx = b.x - p.x, by = b.y - p.y;
    const double cx = c.x - p.x, cy = c.y - p.y;
    const double a2 = ax * ax + ay * ay, b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    return ax * (by * c2 - b2 * cy) - ay * (bx * c2 - b2 * cx) + a2 * (bx * cy - by * cx);
}

inline Point circumcentre(const Point& a, const Point& b, const Point& c) {
    const double bx = b.x - a.x, by = b.y - a.y;
    const double cx = c.x - a.x, cy = c.y - a.y;
    // Four times the signed area, so three points on a line make it 0 and the division breaks
    // down; callers have to avoid that case. For (0, 0), (2, 0), (0, 2) it is 8 and the centre
    // comes out as (1, 1).
    const double d = 2.0 * (bx * cy - by * cx);
    const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
    return {a.x + (cy * b2 - by * c2) / d, a.y + (bx * c2 - cx * b2) / d};
}

// The sign is kept on purpose: the interpolator adds up overlapping pieces whose excess cancels.
inline double signedArea(const Point& x, const Point& y, const Point& z) {
    return ((y.x - x.x) * (z.y - x.y) - (y.y - x.y) * (z.x - x.x)) / 2.0;
}

}  // namespace delaunay_detail

template <class V>
class Delaunay {
public:
    static constexpr std::uint32_t None = 0xFFFFFFFFu;
    // Compared with orient, so it bounds twice an area and not a distance. Along an edge of length
    // 100 it corresponds to an offset of 1e-8.
    static constexpr double Tolerance = 1e-6;

    struct Triangle {
        // Counter-clockwise.
        std::uint32_t v[3] = {None, None, None};
        // Across edge e (from v[e] to v[e + 1]): the triangle and that edge's number in it.
        std::uint32_t neighbour[3] = {None, None, None};
        // Is -1 exactly where the neighbour is None, which marks a hull edge. Links are mutual:
        // following an edge and then its counterpart leads back to the start.
        std::int32_t neighbourEdge[3] = {-1, -1, -1};
        std::uint8_t marker = 0;
    };

    enum Kind { Failed = 0, Inside = 1, OnEdge = 2, OnVertex = 3, Outside = 4 };
    // The edge is the one with the smallest orientation value. For OnEdge it is the edge hit, for
    // OnVertex one of its two ends is the point, and for Outside it is a hull edge that faces the
    // point.
    struct Location {
        std::uint32_t triangle = None;
        int edge = 0;
        Kind kind = Failed;
    };

    const std::vector<V>& vertices() const { return vertices_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }

    Location locate(const V& point, std::uint32_t hint) const { return locate(pointOf(point), hint); }

    // Walks from the hint towards the point by crossing the edge the point lies furthest behind,
    // measured by orient. The result does not need a close hint, but the walk gets shorter with
    // one. A hint that is not a valid triangle, as in an empty triangulation, gives Failed.
    Location locate(const delaunay_detail::Point& p, std::uint32_t hint) const {
        using delaunay_detail::orient;
        Location result;
        if (hint == None || hint >= triangles_.size()) return result;
        std::uint32_t current = hint;
        // Rounding could send the walk round in circles, so the number of moves is capped; running
        // out returns a default Location, which is Failed.
        for (int moves = 0; moves <= 100000; ++moves) {
            const Triangle& t = triangles_[current];
            const delaunay_detail::Point a = at(t.v[0]), b = at(t.v[1]), c = at(t.v[2]);
            const double o[3] = {orient(a, b, p), orient(b, c, p), orient(c, a, p)};
            int edge = 0;
            if (o[1] < o[edge]) edge = 1;
            if (o[2] < o[edge]) edge = 2;
            const double smallest = o[edge];
            result.triangle = current;
            result.edge = edge;
            if (smallest > Tolerance) {
                result.kind = Inside;
                return result;
            }
            if (smallest >= -Tolerance) {
                const delaunay_detail::Point s = at(t.v[edge]), e = at(t.v[(edge + 1) % 3]);
                // A vertex needs exact equality, while an edge has the tolerance. Testing the two
                // ends of this edge is enough, because a point equal to a corner gives 0 on both
                // edges that meet there.
                result.kind = (p.x == s.x && p.y == s.y) || (p.x == e.x && p.y == e.y) ? OnVertex : OnEdge;
                return result;
            }
            if (t.neighbour[edge] == None) {
                result.kind = Outside;
                return result;
            }
            current = t.neighbour[edge];
        }
        return Location();
    }

    // Returns false for a point equal to an existing vertex or one that cannot be located, and
    // then adds nothing. Until the first triangle exists, points are merely collected.
    bool insert(const V& vertex, std::uint32_t hint) {
        using delaunay_detail::orient;
        const delaunay_detail::Point p = pointOf(vertex);
        if (triangles_.empty()) {
            for (const V& other : vertices_)
                if (float(other.x) == float(vertex.x) && float(other.y) == float(vertex.y)) return false;
            addVertex(vertex);
            const std::size_t n = vertices_.size();
            if (n < 3) return true;
            // Only the three newest points are tested. While they lie on a line, no triangle can
            // be built and the point just waits in the list.
            const double o = orient(at(std::uint32_t(n - 3)), at(std::uint32_t(n - 2)), at(std::uint32_t(n - 1)));
            if (std::fabs(o) < Tolerance) return true;
            // Restarts the list with the three points that form the first triangle and inserts the
            // waiting ones again. With A, B, C on a line and then D off it, B, C, D become 0, 1, 2
            // and A becomes 3. The nested calls find a triangle, so they do not come back to this
            // branch.
            std::vector<V> earlier(vertices_.begin(), vertices_.end() - 3);
            std::vector<V> last(vertices_.end() - 3, vertices_.end());
            vertices_ = last;
            Triangle first;
            first.v[0] = 0;
            // Swaps the last two vertices when the three run clockwise, since every test here
            // assumes counter-clockwise triangles.
            first.v[1] = o > 0 ? 1 : 2;
            first.v[2] = o > 0 ? 2 : 1;
            addTriangle(first);
            for (const V& again : earlier) insert(again, 0);
            return true;
        }
        const Location where = locate(p, hint);
        if (where.kind == Failed || where.kind == OnVertex) return false;
        // Added only after the location has succeeded, so a refused point leaves no orphan vertex.
        const std::uint32_t index = addVertex(vertex);
        std::vector<std::uint32_t> created;
        if (where.kind == Inside)
            splitTriangle(where.triangle, index, created);
        else if (where.kind == OnEdge)
            splitEdge(where.triangle, where.edge, index, created);
        else
            extendHull(where.triangle, where.edge, index, created);
        legalize(created);
        return true;
    }

private:
    static delaunay_detail::Point pointOf(const V& v) { return {double(v.x), double(v.y)}; }
    delaunay_detail::Point at(std::uint32_t i) const { return pointOf(vertices_[i]); }

    std::uint32_t addVertex(const V& vertex) {
        // Stops one short of the full range, because the highest value is reserved for None.
        if (vertices_.size() >= 0xFFFFFFFFull) throw assertion_error("Vertex index overflow", "vertices");
        vertices_.push_back(vertex);
        return std::uint32_t(vertices_.size() - 1);
    }

    // Growing the vector can move the triangles, so a reference into it must not be used after
    // this call. That is why the splits copy the old triangle and its outer links first.
    std::uint32_t addTriangle(const Triangle& t) {
        if (triangles_.size() > 0xFFFFFFFEull) throw assertion_error("Triangle index overflow", "triangles");
        triangles_.push_back(t);
        triangles_.back().marker = 0;
        return std::uint32_t(triangles_.size() - 1);
    }

    // Writes both sides of an edge in one step so that they cannot disagree. With None, only t's
    // side is cleared.
    void link(std::uint32_t t, int e, std::uint32_t u, int f) {
        triangles_[t].neighbour[e] = u;
        triangles_[t].neighbourEdge[e] = u == None ? -1 : f;
        if (u != None) {
            triangles_[u].neighbour[f] = t;
            triangles_[u].neighbourEdge[f] = e;
        }
    }

    // The triangle's edge e as the outer edge 0 of (v[e], v[e + 1], p), with its old neighbour.
    void setTriangle(std::uint32_t t, std::uint32_t a, std::uint32_t b, std::uint32_t p) {
        // Leaves the neighbour links untouched: after reusing a slot the caller has to link all
        // three edges again, or they keep describing the old triangle.
        Triangle& tri = triangles_[t];
        tri.v[0] = a;
        tri.v[1] = b;
        tri.v[2] = p;
        tri.marker = 0;
    }

    struct Outer {
        std::uint32_t triangle;
        int edge;
    };
    Outer outer(std::uint32_t t, int e) const { return {triangles_[t].neighbour[e], triangles_[t].neighbourEdge[e]}; }

    // Replaces t by three triangles around p, reusing its slot for the first. Each keeps one old
    // edge as edge 0. Edge 1 of one triangle runs to p and matches edge 2 of the next, which runs
    // back from p.
    void splitTriangle(std::uint32_t t, std::uint32_t p, std::vector<std::uint32_t>& created) {
        const Triangle old = triangles_[t];
        const Outer n0 = outer(t, 0), n1 = outer(t, 1), n2 = outer(t, 2);
        const std::uint32_t t1 = addTriangle(Triangle()), t2 = addTriangle(Triangle());
        setTriangle(t, old.v[0], old.v[1], p);
        setTriangle(t1, old.v[1], old.v[2], p);
        setTriangle(t2, old.v[2], old.v[0], p);
        link(t, 0, n0.triangle, n0.edge);
        link(t1, 0, n1.triangle, n1.edge);
        link(t2, 0, n2.triangle, n2.edge);
        link(t, 1, t1, 2);
        link(t1, 1, t2, 2);
        link(t2, 1, t, 2);
        created = {t, t1, t2};
    }

    // Splits edge a-b at p. This side, with apex c, becomes (c, a, p) and (b, c, p); the far side,
    // with apex d, becomes (a, d, p) and (d, b, p). Both old slots are reused, so an inner edge
    // turns two triangles into four.
    void splitEdge(std::uint32_t t, int edge, std::uint32_t p, std::vector<std::uint32_t>& created) {
        const Triangle old = triangles_[t];
        const std::uint32_t a = old.v[edge], b = old.v[(edge + 1) % 3], c = old.v[(edge + 2) % 3];
        const Outer across = outer(t, edge);
        const Outer ca = outer(t, (edge + 2) % 3), bc = outer(t, (edge + 1) % 3);
        const std::uint32_t t1 = addTriangle(Triangle());
        setTriangle(t, c, a, p);
        setTriangle(t1, b, c, p);
        link(t, 0, ca.triangle, ca.edge);
        link(t1, 0, bc.triangle, bc.edge);
        link(t, 2, t1, 1);
        created = {t, t1};
        // On the hull there is no far side. The two halves of the edge become hull edges, and the
        // links left in the reused slot must be cleared explicitly.
        if (across.triangle == None) {
            link(t, 1, None, -1);
            link(t1, 2, None, -1);
            return;
        }
        const std::uint32_t n = across.triangle;
        const int f = across.edge;
        const std::uint32_t d = triangles_[n].v[(f + 2) % 3];
        const Outer ad = outer(n, (f + 1) % 3), db = outer(n, (f + 2) % 3);
        const std::uint32_t n1 = addTriangle(Triangle());
        setTriangle(n, a, d, p);
        setTriangle(n1, d, b, p);
        link(n, 0, ad.triangle, ad.edge);
        link(n1, 0, db.triangle, db.edge);
        link(n, 1, n1, 2);
        link(n, 2, t, 1);
        link(n1, 1, t1, 2);
        created.push_back(n);
        created.push_back(n1);
    }

    // The hull edge that follows (t, e) around the hull, and the one before it.
    Outer nextHullEdge(std::uint32_t t, int e) const {
        // Turns around the end vertex of the edge, crossing one triangle after another until an
        // edge has no neighbour. It has to start from a hull edge; around an inner vertex the turn
        // would never end.
        std::uint32_t current = t;
        int edge = (e + 1) % 3;
        while (triangles_[current].neighbour[edge] != None) {
            const Outer o = outer(current, edge);
            current = o.triangle;
            edge = (o.edge + 1) % 3;
        }
        return {current, edge};
    }
    Outer previousHullEdge(std::uint32_t t, int e) const {
        // The mirror image: it turns around the start vertex of the edge.
        std::uint32_t current = t;
        int edge = (e + 2) % 3;
        while (triangles_[current].neighbour[edge] != None) {
            const Outer o = outer(current, edge);
            current = o.triangle;
            edge = (o.edge + 2) % 3;
        }
        return {current, edge};
    }

    bool visible(const Outer& hull, std::uint32_t p) const {
        const Triangle& t = triangles_[hull.triangle];
        // The edge is taken in reverse, so the value is positive when p lies on the outer side.
        // For an edge from (0, 0) to (1, 0) with the triangle above it, p = (0, -1) gives 1. Edges
        // nearly in line with p do not count, which avoids flat triangles.
        return delaunay_detail::orient(at(t.v[(hull.edge + 1) % 3]), at(t.v[hull.edge]), at(p)) >= Tolerance;
    }

    // The starting edge is already known to face p from the walk. The first loop goes back to the
    // beginning of the visible run and the second goes forward and collects it; both stop when
    // they come round again, and are bounded by the triangle count.
    void extendHull(std::uint32_t t, int edge, std::uint32_t p, std::vector<std::uint32_t>& created) {
        Outer first{t, edge};
        for (std::size_t guard = 0; guard < triangles_.size(); ++guard) {
            const Outer before = previousHullEdge(first.triangle, first.edge);
            if ((before.triangle == t && before.edge == edge) || !visible(before, p)) break;
            first = before;
        }
        std::vector<Outer> edges{first};
        for (std::size_t guard = 0; guard < triangles_.size(); ++guard) {
            const Outer after = nextHullEdge(edges.back().triangle, edges.back().edge);
            if ((after.triangle == first.triangle && after.edge == first.edge) || !visible(after, p)) break;
            edges.push_back(after);
        }
        std::uint32_t previous = None;
        for (const Outer& hull : edges) {
            const Triangle& h = triangles_[hull.triangle];
            const std::uint32_t s = h.v[hull.edge], e = h.v[(hull.edge + 1) % 3];
            const std::uint32_t n = addTriangle(Triangle());
            // The hull edge is reversed to keep the new triangle counter-clockwise. Its edge 2,
            // from p to e, meets edge 1 of the next triangle. The outer sides of the first and
            // last stay None and form the new hull.
            setTriangle(n, e, s, p);
            link(n, 0, hull.triangle, hull.edge);
            if (previous != None) link(previous, 2, n, 1);
            previous = n;
            created.push_back(n);
        }
    }

    // Lawson flips around the new vertex, which is vertex 2 of every triangle listed, opposite edge 0.
    void legalize(std::vector<std::uint32_t> stack) {
        std::size_t guard = 0;
        while (!stack.empty() && guard++ < 100000000) {
            const std::uint32_t t = stack.back();
            stack.pop_back();
            const Outer across = outer(t, 0);
            // A hull edge has nothing across it, so it cannot be flipped.
            if (across.triangle == None) continue;
            const Triangle& tri = triangles_[t];
            const std::uint32_t n = across.triangle;
            const int f = across.edge;
            const std::uint32_t d = triangles_[n].v[(f + 2) % 3];
            // Four points on one circle give 0 and are left alone; flipping them as well could
            // alternate between the two diagonals without end.
            if (delaunay_detail::inCircle(at(tri.v[0]), at(tri.v[1]), at(tri.v[2]), at(d)) <= 0) continue;
            // The indices and outer links are copied before the two triangles are overwritten,
            // because tri refers to one of them.
            const std::uint32_t a = tri.v[0], b = tri.v[1], p = tri.v[2];
            const Outer bp = outer(t, 1), pa = outer(t, 2);
            const Outer ad = outer(n, (f + 1) % 3), db = outer(n, (f + 2) % 3);
            // Replaces diagonal a-b by d-p, reusing both slots. The edges a-d and d-b are now
            // opposite p and have not been tested against it, so both triangles return to the
            // stack.
            setTriangle(t, a, d, p);
            setTriangle(n, d, b, p);
            link(t, 0, ad.triangle, ad.edge);
            link(t, 2, pa.triangle, pa.edge);
            link(n, 0, db.triangle, db.edge);
            link(n, 1, bp.triangle, bp.edge);
            link(t, 1, n, 2);
            stack.push_back(t);
            stack.push_back(n);
        }
    }

    std::vector<V> vertices_;
    // Triangles are rewritten in place and never removed, so an index stays valid as a hint,
    // though the triangle there may change.
    std::vector<Triangle> triangles_;
};

// Natural-neighbour coordinates of query points against one triangulation, which must outlive it. Keeps
// scratch state: one per thread.
template <class T>
class SibsonInterpolator {
public:
    // The mark arrays take their size from the triangulation now; triangles or vertices added
    // later would be indexed past their end.
    explicit SibsonInterpolator(const T& triangulation)
        : triangulation_(triangulation),
          area_(triangulation.vertices().size(), 0.0),
          triangleMarks_(triangulation.triangles().size(), 0),
          vertexMarks_(triangulation.vertices().size(), 0) {}

    // (vertex index, weight) of the last query; weights are not normalised.
    const std::vector<std::pair<std::uint32_t, double>>& result() const { return result_; }

    // False outside the hull, on a hull edge, or where the point cannot be located. A query on a vertex gives
    // that vertex alone, weight 1.
    bool computeWeights(const delaunay_detail::Point& p) {
        using namespace delaunay_detail;
        result_.clear();
        // The walk starts at triangle 0 for every query. An empty triangulation gives Failed, and
        // so false.
        const auto where = triangulation_.locate(p, 0);
        if (where.kind == T::Failed || where.kind == T::Outside) return false;
        const auto& triangles = triangulation_.triangles();
        const auto& vertices = triangulation_.vertices();
        auto point = [&](std::uint32_t v) { return Point{double(vertices[v].x), double(vertices[v].y)}; };
        if (where.kind == T::OnVertex) {
            const auto& t = triangles[where.triangle];
            const std::uint32_t s = t.v[where.edge], e = t.v[(where.edge + 1) % 3];
            const Point ps = point(s);
            result_.emplace_back(ps.x == p.x && ps.y == p.y ? s : e, 1.0);
            return true;
        }
        advance(triangleStamp_, triangleMarks_);
        advance(vertexStamp_, vertexMarks_);
        conflicts_.clear();
        neighbours_.clear();
        // Marked when pushed, so that each conflict triangle enters the list once.
        stack_.assign(1, where.triangle);
        triangleMarks_[where.triangle] = triangleStamp_;
        // Spreads from the containing triangle to neighbours whose circumcircle strictly contains
        // p. These are the triangles an insertion of p would destroy, and their corners are its
        // natural neighbours.
        while (!stack_.empty()) {
            const std::uint32_t t = stack_.back();
            stack_.pop_back();
            conflicts_.push_back(t);
            const auto& tri = triangles[t];
            for (int e = 0; e < 3; ++e) {
                const std::uint32_t n = tri.neighbour[e];
                if (n == T::None || triangleMarks_[n] == triangleStamp_) continue;
                const auto& other = triangles[n];
                if (inCircle(point(other.v[0]), point(other.v[1]), point(other.v[2]), p) > 0) {
                    triangleMarks_[n] = triangleStamp_;
                    stack_.push_back(n);
                }
            }
        }
        // Areas are zeroed only for vertices met in this query, so the cost follows the size of
        // the neighbourhood and not of the whole triangulation.
        for (std::uint32_t t : conflicts_)
            for (std::uint32_t v : triangles[t].v)
                if (vertexMarks_[v] != vertexStamp_) {
                    vertexMarks_[v] = vertexStamp_;
                    area_[v] = 0.0;
                    neighbours_.push_back(v);
                }
        std::uint32_t skipA = T::None, skipB = T::None;
        // With p on edge s-e, the circle through p, s and e does not exist. The two triangles
        // sharing that edge are therefore measured together here and skipped in the loop below.
        if (where.kind == T::OnEdge) {
            const auto& t = triangles[where.triangle];
            const std::uint32_t n = t.neighbour[where.edge];
            if (n == T::None) return false;
            const auto& other = triangles[n];
            const std::uint32_t s = t.v[where.edge], e = t.v[(where.edge + 1) % 3], a = t.v[(where.edge + 2) % 3];
            const std::uint32_t b = other.v[(t.neighbourEdge[where.edge] + 2) % 3];
            const Point Ct = circumcentre(point(t.v[0]), point(t.v[1]), point(t.v[2]));
            const Point Cn = circumcentre(point(other.v[0]), point(other.v[1]), point(other.v[2]));
            const Point D = circumcentre(p, point(a), point(s)), E = circumcentre(p, point(e), point(a));
            const Point G = circumcentre(p, point(s), point(b)), I = circumcentre(p, point(b), point(e));
            // The part taken from s is the four-sided figure D, Ct, Cn, G, cut into two triangles.
            // With s, e, a, b at (-1, 0), (1, 0), (0, 1), (0, -1) and p at the origin, each of the
            // four vertices receives 0.25.
            area_[s] += std::fabs(signedArea(D, Ct, Cn) + signedArea(D, Cn, G));
            area_[e] += std::fabs(signedArea(E, Ct, Cn) + signedArea(E, Cn, I));
            area_[a] += signedArea(E, D, Ct);
            area_[b] += signedArea(G, I, Cn);
            skipA = where.triangle;
            skipB = n;
        }
        for (std::uint32_t t : conflicts_) {
            if (t == skipA || t == skipB) continue;
            const auto& tri = triangles[t];
            const std::uint32_t a = tri.v[0], b = tri.v[1], c = tri.v[2];
            // Each corner receives the signed triangle between the old centre T0 and the two new
            // centres next to that corner. For (0, 0), (4, 0), (0, 4) alone and p = (1, 1), the
            // areas are 4.5, 2.25 and 2.25. Divided by their sum 9, they give 0.5, 0.25 and 0.25,
            // which reproduce p.
            const Point T0 = circumcentre(point(a), point(b), point(c));
            const Point Ua = circumcentre(p, point(b), point(c));
            const Point Ub = circumcentre(p, point(c), point(a));
            const Point Uc = circumcentre(p, point(a), point(b));
            area_[a] += signedArea(Ub, Uc, T0);
            area_[b] += signedArea(Uc, Ua, T0);
            area_[c] += signedArea(Ua, Ub, T0);
        }
        // Rounding can leave a sum slightly below zero, which is cut off. Callers divide by the
        // total to get weights that add up to 1.
        for (std::uint32_t v : neighbours_) result_.emplace_back(v, std::max(0.0, area_[v]));
        return true;
    }

private:
    // Raising the stamp invalidates the old marks without clearing the array. At the highest value
    // the marks are wiped and counting restarts at 1, so 0 never counts as marked.
    static void advance(std::uint32_t& stamp, std::vector<std::uint32_t>& marks) {
        if (stamp == 0xFFFFFFFFu) {
            std::fill(marks.begin(), marks.end(), 0u);
            stamp = 0;
        }
        ++stamp;
    }

    const T& triangulation_;
    std::vector<std::pair<std::uint32_t, double>> result_;
    std::vector<std::uint32_t> conflicts_;
    std::vector<std::uint32_t> neighbours_;
    // Holds meaningful values only for the vertices in neighbours_ of the current query; other
    // entries may be left from earlier ones.
    std::vector<double> area_;
    std::vector<std::uint32_t> triangleMarks_;
    std::vector<std::uint32_t> vertexMarks_;
    std::vector<std::uint32_t> stack_;
    std::uint32_t triangleStamp_ = 0;
    std::uint32_t vertexStamp_ = 0;
};

}  // namespace geom
