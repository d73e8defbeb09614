#pragma once

// The one triangle mesh of the system: positions and texture coordinates indexed independently (a face
// names three position vertices, its texture face three texture vertices and a texture page), with an
// optional per-vertex confidence, per-vertex colours of any element type and channel layout, and a per-face
// camera assignment. A mesh is a plain value; owners share it through shared pointers and never edit a
// shared one in place: an edit is made on a clone that is then handed back.
//
// Optional attributes count as present only when they have exactly one element per face (texture faces,
// assigned cameras) or per vertex (colours). Indices are not checked by the mesh itself: meshes from
// outside go through validate() before the other operations see them.

#include <cstdint>
#include <memory>
#include <vector>

#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "geom/vector.h"
#include "image/colour/color_array.h"

class CrsTransformer;
class ShapesRegion;

namespace geom {

// The positions and faces of a triangle mesh; meshes with records of their own instantiate it too.
template <class Vertex, class Face>
struct BaseTriMesh {
    std::vector<Vertex> vertices;
    std::vector<Face> faces;
};

}  // namespace geom

class Mesh;

namespace mesh_types {
struct VertexP {
    vector3<float> coord;
    float confidence = 0;
    friend bool operator==(const VertexP&, const VertexP&) = default;
};
struct FaceP {
    std::uint32_t vertex[3] = {0, 0, 0};
    friend bool operator==(const FaceP&, const FaceP&) = default;
};
}  // namespace mesh_types

class Mesh : public geom::BaseTriMesh<mesh_types::VertexP, mesh_types::FaceP> {
public:
    using VertexTypeP = mesh_types::VertexP;
    using FaceTypeP = mesh_types::FaceP;
    struct VertexTypeT {
        vector2<float> coord;
        friend bool operator==(const VertexTypeT&, const VertexTypeT&) = default;
    };
    struct FaceTypeT {
        std::uint32_t texVertex[3] = {0, 0, 0};
        std::int32_t texIndex = 0;
        friend bool operator==(const FaceTypeT&, const FaceTypeT&) = default;
    };

    Mesh() = default;

    static std::shared_ptr<Mesh> clone(const Mesh& mesh) { return std::make_shared<Mesh>(mesh); }

    bool hasTexFaces() const { return !faces.empty() && texFaces.size() == faces.size(); }
    bool hasAssignedCameras() const { return !faces.empty() && assignedCameras.size() == faces.size(); }
    // Also true for a mesh without vertices and without colours.
    bool hasVertexColors() const { return vertexColors.count() == vertices.size(); }
    bool hasVertexConfidence() const { return hasConfidence; }
    void setHasVertexConfidence(bool value) { hasConfidence = value; }
    // Pages in use: the largest texture page plus one, 1 without texture faces.
    int textureCount() const;
    // Throws std::runtime_error "Missing uv coordinates" unless hasTexFaces().
    void requireTexFaces() const;
    std::vector<vector3<unsigned char>> vertexColorsRGB8() const;
    void setVertexColorsRGB8(const std::vector<vector3<unsigned char>>& colours);
    // Bytes of the position, face, texture and camera lists (not the colours).
    std::uint64_t byteSize() const;

    // Makes a mesh from outside safe for the other operations: lists of a wrong length are emptied, out of
    // range indices become 0 and non-finite positions (0, 0, 0), each kind of fix reported as a
    // "Warning: " line on the standard output. Never fails and never removes faces or vertices.
    void validate();

    // Geometric queries. Empty boxes have their minima above their maxima.
    bbox3<float> boundingBox() const;
    bbox3<double> boundingBoxTransformed(const matrix4x4<double>& matrix) const;
    // The first exception of the transformer is rethrown after the parallel loop.
    bbox3<double> boundingBoxInCrs(const CrsTransformer& transformer) const;
    // p := (M (p, 1)) / w for every vertex, in float.
    void transformVertices(const matrix4x4<float>& matrix);
    // The square root of the value at `percent` of the faces' mean squared edge lengths; 0 without faces.
    double edgeLengthPercentile(double percent) const;
    double resolution() const { return edgeLengthPercentile(10); }
    // The nearest face hit on the ray from `origin` towards `target` (mode below 1: the whole line; 1: the
    // ray; 2 or more: the segment), among the faces of `filter` when given; -1 when none. With culling,
    // faces whose normal points along the ray are passed. `hit` is written only on a hit.
    std::int32_t pickFace(const vector3<float>& origin, const vector3<float>& target, vector3<float>& hit, int mode,
                          bool cullBackFaces, const std::vector<std::pair<std::uint64_t, std::uint64_t>>* filter) const;

    // Face selections: one byte per face, non-zero selected. False, with nothing changed, for a mesh
    // without faces or vertices; each step adds (removes) the ring of faces that share a vertex with the
    // selection (with an unselected face).
    bool growSelection(std::vector<std::uint8_t>& selection, int steps) const;
    bool shrinkSelection(std::vector<std::uint8_t>& selection, int steps) const;
    // Removes the selected faces and every vertex no remaining face uses, with their colours, texture
    // faces, texture vertices and cameras.
    void removeFaces(const std::vector<std::uint8_t>& selection);
    // A new mesh of the listed faces and the vertices they use (with colours; no texture data, no cameras).
    std::shared_ptr<Mesh> extractFaces(const std::vector<std::int32_t>& faceIndices) const;
    // The faces of one texture page with their vertices, texture vertices (page 0 in the result) and
    // colours; no cameras.
    std::shared_ptr<Mesh> extractTexturePage(std::uint64_t page) const;
    // One output vertex per distinct pair of position and texture vertex of the page's faces, numbered in
    // order of first use; all three lists empty without texture coordinates.
    void unifyPageIndices(std::uint64_t page, std::vector<FaceTypeP>& outFaces, std::vector<std::uint32_t>& positions,
                          std::vector<std::uint32_t>& texCoords) const;

    // Area-weighted normals, unit length; (0, 0, 1) for a vertex of no face or of faces that cancel.
    void computeVertexNormals(std::vector<vector3<float>>& normals) const;

    // Appends the other mesh, its vertices moved by the matrix unless it is the identity and its texture
    // pages raised by the offset; attributes only one side has are dropped. Colour arrays that do not
    // match their vertices fail with an assertion error before anything changes.
    void append(const Mesh& other, const matrix4x4<float>& matrix, std::uint64_t pageOffset);

    // Cutting: faces on the removed side go, faces across the cut are clipped and re-triangulated (new
    // vertices interpolate texture coordinates and colours), and whatever no face uses is dropped.
    void cutByPlane(const vector3<double>& normal, double offset, double tolerance);
    void cropBox(const oriented_bbox3<double>& box, bool removeInside, double tolerance);
    void cutByPolygons(const std::vector<std::vector<vector2<double>>>& rings, bool removeInside,
                       const CrsTransformer& transformer, double tolerance);
    void cropByShapes(const ShapesRegion& region, const CrsTransformer& transformer, double tolerance);
    // The faces reaching into the box, cropped to it (no texture data, cameras or confidence).
    std::shared_ptr<Mesh> extractInBox(const oriented_bbox3<double>& box, double tolerance) const;
    // Whether any face reaches into the box (a vertex inside, or a triangle crossing it); false for a box
    // of size 0.
    bool intersectsBox(const oriented_bbox3<double>& box) const;

    std::vector<VertexTypeT> texVertices;
    std::vector<FaceTypeT> texFaces;
    // Per face: the camera whose photo textures it, -1 for none.
    std::vector<std::int32_t> assignedCameras;
    ColorArray vertexColors;
    bool hasConfidence = false;
};

// Clipping of the mesh by a classification of its vertices; the three cutters share it.
namespace mesh_clipping {
enum VertexClass : std::uint8_t { Kept = 0, Removed = 1, Border = 2 };
}  // namespace mesh_clipping
