#pragma once

// Incremental planar Delaunay triangulation with a payload per vertex. Vertices are found by walking from
// a start triangle near them, so callers pass the last triangle when points arrive in spatial order.
// Triangles are counter-clockwise; edge k runs from vertex k to vertex (k + 1) mod 3. Orientation
// tolerances are 1e-6 in the caller's units.

#include <cstdint>
#include <vector>

class Triangulation2D {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Vertex {
        float x = 0;
        float y = 0;
        int64_t payload = 0;  // the caller's identifier; negative for frame vertices
    };
    struct Triangle {
        uint32_t v[3];
        uint32_t neighbour[3];  // across edge k, kNone on the hull
        uint32_t neighbourEdge[3];
        uint8_t flag = 0;
    };

    // False when the vertex was rejected: a duplicate, a point on an existing vertex, a walk that found
    // nothing within 100000 steps or a start triangle of kNone. Until three vertices that are not collinear
    // exist the vertices are only collected. Throws assertion_error when the indices would overflow.
    bool insert(const Vertex& vertex, uint32_t startTriangle);

    const std::vector<Vertex>& vertices() const { return vertices_; }
    const std::vector<Triangle>& triangles() const { return triangles_; }

private:
    double orient(uint32_t a, uint32_t b, double px, double py) const;
    double edgeOrient(const Triangle& t, int k, double px, double py) const {
        return orient(t.v[k], t.v[(k + 1) % 3], px, py);
    }
    uint32_t newTriangle(uint32_t a, uint32_t b, uint32_t c);
    void setTriangle(uint32_t t, uint32_t a, uint32_t b, uint32_t c);
    void link(uint32_t t, int e, uint32_t n, uint32_t ne);
    uint32_t appendVertex(const Vertex& vertex);
    bool insertWithoutTriangles(const Vertex& vertex);
    void splitInside(uint32_t t, uint32_t p, std::vector<uint32_t>& made);
    void splitEdge(uint32_t t, int k, uint32_t p, std::vector<uint32_t>& made);
    void fanOutside(uint32_t t, int k, uint32_t p, double px, double py, std::vector<uint32_t>& made);
    void legalize(uint32_t p, std::vector<uint32_t>& made);
    void checkTriangleRoom(uint64_t more) const;

    std::vector<Vertex> vertices_;
    std::vector<Triangle> triangles_;
};
