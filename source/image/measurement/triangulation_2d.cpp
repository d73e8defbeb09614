/*
 * Builds a planar triangulation point by point and flips edges towards the Delaunay condition.
 * Points are just stored until three of them span a triangle; from then on an insertion walks from
 * a start triangle to the point, splits the triangle or edge it lands on or fans out from the
 * hull, and hands the new triangles to the flipping step. Triangles run counterclockwise, edge k
 * goes from v[k] to v[(k + 1) % 3], and adjacent triangles must name each other in neighbour and
 * neighbourEdge.
 */
#include "image/measurement/triangulation_2d.h"

#include <cmath>
#include <string>

#include "core/exceptions.h"

namespace {

// Compared with orientation values, which are twice a triangle's area and not a distance: for an
// edge 1000 long, 1e-6 means an offset of 1e-9.
constexpr double kTolerance = 1e-6;
constexpr int kMaxWalkSteps = 100000;

[[noreturn]] void overflow(const char* code, const char* what, int line) {
    const std::string expression = std::string(code) + " " + what;
    throw assertion_error("Assertion \"" + expression + "\" failed at line " + std::to_string(line), expression);
}

}  // namespace

// Twice the signed area of a, b and the point, positive when the point is left of the line from a
// to b: a = (0, 0), b = (4, 0) and the point (1, 2) give 8.
double Triangulation2D::orient(uint32_t a, uint32_t b, double px, double py) const {
    const Vertex& A = vertices_[a];
    const Vertex& B = vertices_[b];
    return (double(B.x) - A.x) * (py - A.y) - (double(B.y) - A.y) * (px - A.x);
}

// Called before the vertex is appended, so that a full table throws with the mesh unchanged.
void Triangulation2D::checkTriangleRoom(uint64_t more) const {
    if (triangles_.size() + more > uint64_t(0xFFFFFFFEu)) overflow("84322649334", "Triangle index overflow", 586);
}

uint32_t Triangulation2D::appendVertex(const Vertex& vertex) {
    if (vertices_.size() >= uint64_t(0xFFFFFFFFu)) overflow("84322649343", "Vertex index overflow", 594);
    vertices_.push_back(vertex);
    return uint32_t(vertices_.size() - 1);
}

// Leaves the neighbour fields as they were; callers copy the old triangle first and link all three
// edges afterwards.
void Triangulation2D::setTriangle(uint32_t t, uint32_t a, uint32_t b, uint32_t c) {
    Triangle& T = triangles_[t];
    T.v[0] = a;
    T.v[1] = b;
    T.v[2] = c;
    T.flag = 0;
}

// push_back may move the storage, so no reference to a triangle may be used after this call. The
// new edges count as hull edges until they are linked.
uint32_t Triangulation2D::newTriangle(uint32_t a, uint32_t b, uint32_t c) {
    Triangle t;
    for (int k = 0; k < 3; ++k) t.neighbour[k] = t.neighbourEdge[k] = kNone;
    triangles_.push_back(t);
    const uint32_t index = uint32_t(triangles_.size() - 1);
    setTriangle(index, a, b, c);
    return index;
}

void Triangulation2D::link(uint32_t t, int e, uint32_t n, uint32_t ne) {
    triangles_[t].neighbour[e] = n;
    triangles_[t].neighbourEdge[e] = n == kNone ? kNone : ne;
    triangles_[t].flag = 0;
    if (n != kNone) {
        triangles_[n].neighbour[ne] = t;
        triangles_[n].neighbourEdge[ne] = uint32_t(e);
        triangles_[n].flag = 0;
    }
}

bool Triangulation2D::insertWithoutTriangles(const Vertex& vertex) {
    for (const Vertex& v : vertices_)
        if (v.x == vertex.x && v.y == vertex.y) return false;
    appendVertex(vertex);
    const std::size_t n = vertices_.size();
    if (n < 3) return true;
    const Vertex a = vertices_[n - 3], b = vertices_[n - 2], c = vertices_[n - 1];
    const double w = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
    if (std::fabs(w) < kTolerance) return true;
    std::vector<Vertex> earlier(vertices_.begin(), vertices_.end() - 3);
    // The three newest points become vertices 0 to 2 and the earlier ones are numbered again from
    // 3, so indices taken before the first triangle no longer hold: with points 0, 1, 2 on a line
    // and 3 beside it, 3 becomes 2 and 0 becomes 3.
    vertices_ = {a, b, c};
    if (w > 0)
        newTriangle(0, 1, 2);
    else
        newTriangle(0, 2, 1);
    for (const Vertex& v : earlier) insert(v, 0);
    return true;
}

bool Triangulation2D::insert(const Vertex& vertex, uint32_t start) {
    // A point without a place in the plane would take every orientation test the wrong way.
    if (!std::isfinite(vertex.x) || !std::isfinite(vertex.y)) return false;
    if (triangles_.empty()) return insertWithoutTriangles(vertex);
    if (start == kNone || start >= triangles_.size()) return false;
    const double px = vertex.x, py = vertex.y;
    uint32_t t = start;
    // The walk itself changes nothing, so running into the step limit returns false with the mesh
    // intact.
    for (int step = 0; step < kMaxWalkSteps; ++step) {
        const Triangle& T = triangles_[t];
        double e[3];
        for (int k = 0; k < 3; ++k) e[k] = edgeOrient(T, k, px, py);
        int b = 0;
        for (int k = 1; k < 3; ++k)
            if (e[k] < e[b]) b = k;
        if (e[b] < -kTolerance && T.neighbour[b] != kNone) {
            t = T.neighbour[b];
            continue;
        }
        std::vector<uint32_t> made;
        if (e[b] < -kTolerance) {
            checkTriangleRoom(triangles_.size());
            const uint32_t p = appendVertex(vertex);
            fanOutside(t, b, p, px, py, made);
        } else if (e[b] <= kTolerance) {
            // A point equal to a corner has the value 0 on both edges that meet there, so looking
            // at the ends of edge b finds it before a vertex is added.
            for (int k : {b, (b + 1) % 3}) {
                const Vertex& end = vertices_[T.v[k]];
                if (end.x == vertex.x && end.y == vertex.y) return false;
            }
            checkTriangleRoom(2);
            const uint32_t p = appendVertex(vertex);
            splitEdge(t, b, p, made);
        } else {
            checkTriangleRoom(2);
            const uint32_t p = appendVertex(vertex);
            splitInside(t, p, made);
        }
        legalize(uint32_t(vertices_.size() - 1), made);
        return true;
    }
    return false;
}

// t is reused for (a, b, p), beside the new (b, c, p) and (c, a, p). Edge 0 of each is an old
// outer edge, and edge 1 meets edge 2 of the following one.
void Triangulation2D::splitInside(uint32_t t, uint32_t p, std::vector<uint32_t>& made) {
    const Triangle old = triangles_[t];
    const uint32_t a = old.v[0], b = old.v[1], c = old.v[2];
    setTriangle(t, a, b, p);
    const uint32_t t1 = newTriangle(b, c, p);
    const uint32_t t2 = newTriangle(c, a, p);
    link(t, 0, old.neighbour[0], old.neighbourEdge[0]);
    link(t1, 0, old.neighbour[1], old.neighbourEdge[1]);
    link(t2, 0, old.neighbour[2], old.neighbourEdge[2]);
    link(t, 1, t1, 2);
    link(t1, 1, t2, 2);
    link(t2, 1, t, 2);
    made = {t, t1, t2};
}

// Edge k from a to c is cut at p: t becomes (a, p, d) and t2 is (p, c, d). Across the edge, which
// runs from c to a there, n becomes (c, p, e) and n2 is (p, a, e), so the halves meet their
// partners at edge 0.
void Triangulation2D::splitEdge(uint32_t t, int k, uint32_t p, std::vector<uint32_t>& made) {
    const Triangle old = triangles_[t];
    const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
    const uint32_t a = old.v[k], c = old.v[k1], d = old.v[k2];
    const uint32_t n = old.neighbour[k], j = old.neighbourEdge[k];
    setTriangle(t, a, p, d);
    const uint32_t t2 = newTriangle(p, c, d);
    link(t, 2, old.neighbour[k2], old.neighbourEdge[k2]);
    link(t2, 1, old.neighbour[k1], old.neighbourEdge[k1]);
    link(t, 1, t2, 2);
    made = {t, t2};
    if (n == kNone) {
        // t still carries the neighbour of its former edge 0, which has to be cleared explicitly.
        link(t, 0, kNone, kNone);
        link(t2, 0, kNone, kNone);
        return;
    }
    const Triangle nold = triangles_[n];
    const int j1 = int(j + 1) % 3, j2 = int(j + 2) % 3;
    const uint32_t e = nold.v[j2];
    setTriangle(n, c, p, e);
    const uint32_t n2 = newTriangle(p, a, e);
    link(n, 2, nold.neighbour[j2], nold.neighbourEdge[j2]);
    link(n2, 1, nold.neighbour[j1], nold.neighbourEdge[j1]);
    link(n, 1, n2, 2);
    link(n, 0, t2, 0);
    link(n2, 0, t, 0);
    made.push_back(n);
    made.push_back(n2);
}

// Starting at hull edge (t, k), which faces p, this moves forward to the last visible hull edge
// and then collects edges backwards, so the visible chain is covered wherever in it the walk
// arrived.
void Triangulation2D::fanOutside(uint32_t t, int k, uint32_t p, double px, double py, std::vector<uint32_t>& made) {
    struct Edge {
        uint32_t t;
        int k;
    };
    // The hull edge after (t, k) starts at its end vertex: turn around that vertex through the triangles.
    const auto next = [&](Edge e) {
        Edge c{e.t, (e.k + 1) % 3};
        for (uint64_t guard = 0; triangles_[c.t].neighbour[c.k] != kNone && guard <= triangles_.size(); ++guard) {
            const Triangle& T = triangles_[c.t];
            c = Edge{T.neighbour[c.k], int(T.neighbourEdge[c.k] + 1) % 3};
        }
        return c;
    };
    const auto previous = [&](Edge e) {
        Edge c{e.t, (e.k + 2) % 3};
        for (uint64_t guard = 0; triangles_[c.t].neighbour[c.k] != kNone && guard <= triangles_.size(); ++guard) {
            const Triangle& T = triangles_[c.t];
            c = Edge{T.neighbour[c.k], int(T.neighbourEdge[c.k] + 2) % 3};
        }
        return c;
    };
    const auto sees = [&](Edge e) { return edgeOrient(triangles_[e.t], e.k, px, py) < -kTolerance; };
    Edge last{t, k};
    for (uint64_t guard = 0; guard < triangles_.size(); ++guard) {
        const Edge n = next(last);
        if (!sees(n) || (n.t == t && n.k == k)) break;
        last = n;
    }
    // Walking back, the fan is made over every visible hull edge, each new triangle (end, start, p) linked
    // to the one made before it.
    std::vector<Edge> visible;
    Edge e = last;
    for (uint64_t guard = 0; guard < triangles_.size() && sees(e); ++guard) {
        visible.push_back(e);
        e = previous(e);
        if (e.t == last.t && e.k == last.k) break;
    }
    uint32_t later = kNone;  // the triangle of the hull edge after the current one
    for (const Edge& h : visible) {
        const Triangle& T = triangles_[h.t];
        const uint32_t start = T.v[h.k], end = T.v[(h.k + 1) % 3];
        const uint32_t f = newTriangle(end, start, p);
        link(f, 0, h.t, uint32_t(h.k));
        // The following hull edge starts where this one ends, so edge 1 of its triangle and edge 2
        // of f are the same side to p. The two outermost sides of the fan stay unlinked and become
        // hull edges.
        if (later != kNone) link(later, 1, f, 2);
        later = f;
        made.push_back(f);
    }
}

void Triangulation2D::legalize(uint32_t p, std::vector<uint32_t>& made) {
    // Positive when p is inside the circle through counterclockwise u, v, w: for (0, 0), (1, 0),
    // (0, 1), p = (0.5, 0.5) gives 0.5 and p = (1, 1), on the circle, gives 0.
    const auto inCircle = [&](uint32_t u, uint32_t v, uint32_t w) {
        const auto& U = vertices_[u];
        const auto& V = vertices_[v];
        const auto& W = vertices_[w];
        const auto& P = vertices_[p];
        const auto cross2 = [](double sx, double sy, double tx, double ty) { return sx * ty - sy * tx; };
        const auto sq = [](const Vertex& q) { return double(q.x) * q.x + double(q.y) * q.y; };
        return sq(U) * cross2(double(W.x) - V.x, double(W.y) - V.y, double(P.x) - V.x, double(P.y) - V.y) -
               sq(V) * cross2(double(W.x) - U.x, double(W.y) - U.y, double(P.x) - U.x, double(P.y) - U.y) +
               sq(W) * cross2(double(V.x) - U.x, double(V.y) - U.y, double(P.x) - U.x, double(P.y) - U.y) -
               sq(P) * cross2(double(V.x) - U.x, double(V.y) - U.y, double(W.x) - U.x, double(W.y) - U.y);
    };
    std::vector<uint32_t> stack = made;
    for (uint64_t guard = 0; !stack.empty() && guard < 64 * (triangles_.size() + 16); ++guard) {
        const uint32_t d = stack.back();
        stack.pop_back();
        const Triangle D = triangles_[d];
        int c = 0;
        while (c < 3 && D.v[c] != p) ++c;
        if (c == 3) continue;
        const int opposite = (c + 1) % 3;
        const uint32_t k = D.neighbour[opposite];
        if (k == kNone) continue;
        const Triangle K = triangles_[k];
        const int j = int(D.neighbourEdge[opposite]);
        // At 0 the edge stays, so four points on one circle do not flip back and forth; a NaN
        // leaves the edge as well.
        if (!(inCircle(K.v[0], K.v[1], K.v[2]) > 0)) continue;
        // D = (p, u, v) and K = (v, u, w) share u-v; the flip makes (p, u, w) and (p, w, v).
        const uint32_t u = D.v[opposite], v = D.v[(c + 2) % 3], w = K.v[(j + 2) % 3];
        const uint32_t a1 = D.neighbour[c], a1e = D.neighbourEdge[c];
        const uint32_t a2 = D.neighbour[(c + 2) % 3], a2e = D.neighbourEdge[(c + 2) % 3];
        const uint32_t b1 = K.neighbour[(j + 1) % 3], b1e = K.neighbourEdge[(j + 1) % 3];
        const uint32_t b2 = K.neighbour[(j + 2) % 3], b2e = K.neighbourEdge[(j + 2) % 3];
        setTriangle(d, p, u, w);
        setTriangle(k, p, w, v);
        link(d, 0, a1, a1e);
        link(d, 1, b1, b1e);
        link(k, 1, b2, b2e);
        link(k, 2, a2, a2e);
        link(d, 2, k, 0);
        // u-w and w-v face p now and may fail the circle test in turn, so both triangles are
        // examined again.
        stack.push_back(d);
        stack.push_back(k);
    }
}
