// Per-page views of a mesh, its vertex normals and its meeting with a box.

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "document/mesh.h"

namespace {

// Answers questions about a mesh from its parallel lists of position faces and texture faces,
// where entry f of both describes the same triangle. Two methods select the faces of one texture
// page: one builds a compact mesh of its own, the other a single index list over pairs of position
// and texture vertex. The normals are summed from the faces around each vertex. The box test moves
// the vertices into the box's frame and tries cheap answers before testing triangles.
constexpr std::uint32_t kUnused = 0xFFFFFFFFu;

bool onPage(const Mesh::FaceTypeT& face, std::uint64_t page) {
    // The cast keeps a negative index from being widened to 64 bits: -1 compares as 4294967295.
    // Pages beyond 32 bits match no face.
    return static_cast<std::uint32_t>(face.texIndex) == page;
}

}  // namespace

std::shared_ptr<Mesh> Mesh::extractTexturePage(std::uint64_t page) const {
    auto result = std::make_shared<Mesh>();
    const std::size_t count = std::min(faces.size(), texFaces.size());
    std::vector<std::uint8_t> usedVertices(vertices.size(), 0);
    std::vector<std::uint8_t> usedTex(texVertices.size(), 0);
    // Faces whose indices leave the lists would be read past their ends; they are not taken.
    const auto taken = [&](std::size_t f) {
        if (!onPage(texFaces[f], page)) return false;
        for (int k = 0; k < 3; ++k)
            if (faces[f].vertex[k] >= vertices.size() || texFaces[f].texVertex[k] >= texVertices.size()) return false;
        return true;
    };
    // The first pass only marks what the page's faces use; new indices can be given out once all
    // marks are known.
    for (std::size_t f = 0; f < count; ++f) {
        if (!taken(f)) continue;
        for (int k = 0; k < 3; ++k) {
            usedVertices[faces[f].vertex[k]] = 1;
            usedTex[texFaces[f].texVertex[k]] = 1;
        }
    }
    // The tables map old indices to new ones in the old order: if vertices 1, 3 and 4 are used,
    // they become 0, 1 and 2. The rest stay kUnused, which no taken face refers to.
    std::vector<std::uint32_t> vertexTable(vertices.size(), kUnused), texTable(texVertices.size(), kUnused);
    for (std::size_t v = 0; v < vertices.size(); ++v)
        if (usedVertices[v]) {
            vertexTable[v] = static_cast<std::uint32_t>(result->vertices.size());
            result->vertices.push_back(vertices[v]);
        }
    for (std::size_t t = 0; t < texVertices.size(); ++t)
        if (usedTex[t]) {
            texTable[t] = static_cast<std::uint32_t>(result->texVertices.size());
            result->texVertices.push_back(texVertices[t]);
        }
    for (std::size_t f = 0; f < count; ++f) {
        // This must be the same test as in the marking pass, or a face could pick up kUnused as an
        // index.
        if (!taken(f)) continue;
        FaceTypeP face = faces[f];
        FaceTypeT tex = texFaces[f];
        for (int k = 0; k < 3; ++k) {
            face.vertex[k] = vertexTable[face.vertex[k]];
            tex.texVertex[k] = texTable[tex.texVertex[k]];
        }
        // The result holds a single page, so its faces are numbered as page 0.
        tex.texIndex = 0;
        result->faces.push_back(face);
        result->texFaces.push_back(tex);
    }
    result->vertexColors.assignHeader(vertexColors);
    // Colors are carried over only when there is one per vertex, since the vertex mask is applied
    // to them by position.
    if (!vertexColors.empty() && vertexColors.count() == vertices.size())
        result->vertexColors.appendMasked(vertexColors, usedVertices.data());
    return result;
}

void Mesh::unifyPageIndices(std::uint64_t page, std::vector<FaceTypeP>& outFaces, std::vector<std::uint32_t>& positions,
                            std::vector<std::uint32_t>& texCoords) const {
    outFaces.clear();
    if (!hasTexFaces()) {
        positions.clear();
        texCoords.clear();
        return;
    }
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> corners;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        if (!onPage(texFaces[f], page)) continue;
        FaceTypeP unified;
        for (int k = 0; k < 3; ++k) {
            const auto key = std::make_pair(faces[f].vertex[k], texFaces[f].texVertex[k]);
            // emplace keeps an existing entry, so a repeated pair returns its first number. Pairs
            // (4,7), (4,9), (4,7) get 0, 1, 0: a vertex on a texture seam is split, a shared
            // corner is not.
            const auto inserted = corners.emplace(key, static_cast<std::uint32_t>(corners.size()));
            unified.vertex[k] = inserted.first->second;
        }
        outFaces.push_back(unified);
    }
    // Both lists have one entry per distinct pair, and the numbers run from 0 without gaps, so the
    // loop below fills every slot.
    positions.assign(corners.size(), 0);
    texCoords.assign(corners.size(), 0);
    for (const auto& [pair, index] : corners) {
        positions[index] = pair.first;
        texCoords[index] = pair.second;
    }
}

void Mesh::computeVertexNormals(std::vector<vector3<float>>& normals) const {
    normals.assign(vertices.size(), vector3<float>(0, 0, 0));
    const std::size_t n = vertices.size();
    for (const FaceTypeP& face : faces) {
        if (face.vertex[0] >= n || face.vertex[1] >= n || face.vertex[2] >= n) continue;
        const vector3<float>& p0 = vertices[face.vertex[0]].coord;
        const vector3<float>& p1 = vertices[face.vertex[1]].coord;
        const vector3<float>& p2 = vertices[face.vertex[2]].coord;
        const vector3<float> a = p1 - p0, b = p2 - p0;
        const vector3<float> cross(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
        // The product is added unnormalized. Its length is twice the triangle's area, so large
        // faces weigh more in the sum.
        for (std::uint32_t v : face.vertex) normals[v] = normals[v] + cross;
    }
#pragma omp parallel for
    // Each pass touches only its own normal and can run in parallel; the face loop above cannot,
    // as faces share vertices.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) {
        vector3<float>& v = normals[static_cast<std::size_t>(i)];
        const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        const float scale = length < 1e-20f ? 0.0f : 1.0f / length;
        v = vector3<float>(v.x * scale, v.y * scale, v.z * scale);
        // Vertices without a face, or whose faces cancel out, get +Z, so callers do not receive a
        // zero vector.
        if (v.x == 0 && v.y == 0 && v.z == 0) v = vector3<float>(0, 0, 1);
    }
}

namespace {

using Point = vector3<double>;

double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Point cross(const Point& a, const Point& b) {
    return Point(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// Separating axes of a triangle and the axis-aligned box [-h, h] (the box's own frame): the box axes,
// the triangle's normal and the nine edge-by-axis products. Touching counts as meeting.
bool triangleMeetsBox(const Point (&p)[3], const Point& h) {
    const auto separated = [&](const Point& axis) {
        // r is the box's half extent along the axis, scaled like the projections, so the axis need
        // not have unit length. With h = (1, 1, 1) and the x axis, r is 1, and corners at x = 2, 3
        // and 4 are separated.
        const double r = h.x * std::fabs(axis.x) + h.y * std::fabs(axis.y) + h.z * std::fabs(axis.z);
        const double a = dot(p[0], axis), b = dot(p[1], axis), c = dot(p[2], axis);
        return std::min({a, b, c}) > r || std::max({a, b, c}) < -r;
    };
    const Point axes[3] = {Point(1, 0, 0), Point(0, 1, 0), Point(0, 0, 1)};
    const Point edges[3] = {p[1] - p[0], p[2] - p[1], p[0] - p[2]};
    for (const Point& axis : axes)
        if (separated(axis)) return false;
    if (separated(cross(edges[0], edges[1]))) return false;
    // An edge parallel to a box axis gives a zero product; all projections and r are then 0, and
    // the strict comparison reports no separation.
    for (const Point& edge : edges)
        for (const Point& axis : axes)
            if (separated(cross(edge, axis))) return false;
    return true;
}

}  // namespace

bool Mesh::intersectsBox(const oriented_bbox3<double>& box) const {
    // Only a box with no extent at all is turned away; one that is flat in one or two directions
    // is still tested.
    if (box.size.x == 0 && box.size.y == 0 && box.size.z == 0) return false;
    const Point half(box.size.x / 2, box.size.y / 2, box.size.z / 2);
    // The transpose of a rotation is its inverse, so the box becomes axis-aligned around the
    // origin.
    const matrix3x3<double> inverse = box.rotation.transposed();
    std::vector<Point> local(vertices.size());
    Point lo(HUGE_VAL, HUGE_VAL, HUGE_VAL), hi(-HUGE_VAL, -HUGE_VAL, -HUGE_VAL);
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const vector3<float>& c = vertices[i].coord;
        const Point q = inverse * (Point(c.x, c.y, c.z) - box.center);
        // One vertex inside settles the answer, even if no face uses it.
        if (std::fabs(q.x) <= half.x && std::fabs(q.y) <= half.y && std::fabs(q.z) <= half.z) return true;
        local[i] = q;
        lo = Point(std::min(lo.x, q.x), std::min(lo.y, q.y), std::min(lo.z, q.z));
        hi = Point(std::max(hi.x, q.x), std::max(hi.y, q.y), std::max(hi.z, q.z));
    }
    // The bounds of all vertices lie beyond one side of the box, so no triangle can reach it. An
    // empty mesh also ends here, because lo is still infinite.
    if (lo.x > half.x || hi.x < -half.x || lo.y > half.y || hi.y < -half.y || lo.z > half.z || hi.z < -half.z)
        return false;
    for (const FaceTypeP& face : faces) {
        if (face.vertex[0] >= local.size() || face.vertex[1] >= local.size() || face.vertex[2] >= local.size())
            continue;
        const Point p[3] = {local[face.vertex[0]], local[face.vertex[1]], local[face.vertex[2]]};
        // This finds triangles that cross the box with all three corners outside it.
        if (triangleMeetsBox(p, half)) return true;
    }
    return false;
}
