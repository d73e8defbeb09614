/*
 * Exercises the operations that change a Mesh or derive a new one from it: repair, appending, face
 * selection and removal, picking, and cutting by planes, boxes, polygons and shape regions. Grids
 * from mesh_fixture have two triangles per unit square, so face counts, areas and cut positions
 * can be predicted exactly or within a stated margin. Besides the geometry, the tests follow the
 * data that must stay in step with it, such as colours, texture faces and assigned cameras.
 * Warnings are read by redirecting standard output for the length of a scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/exceptions.h"
#include <iostream>
#include <sstream>
#include "crs/crs_transformer.h"
#include "document/mesh.h"
#include "document/shapes_region.h"
#include "mesh_fixture.h"

using mesh_fixture::colourVertices;
using mesh_fixture::grid;

namespace {

// Collects what is written to the standard output while it lives.
class CapturedOutput {
public:
    // Swaps the stream buffer of std::cout and remembers the old one. Captures may nest: the inner
    // one restores the outer one's buffer, which works because locals are destroyed in reverse
    // order.
    CapturedOutput() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CapturedOutput() { std::cout.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    // Must stay declared before previous_, whose initializer already hands this buffer to
    // std::cout.
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Sums half the cross product of two edges per face, so winding does not matter and a degenerate
// face adds zero. Vertex indices must be valid, since they are not checked here.
double area(const Mesh& mesh) {
    double total = 0;
    for (const auto& f : mesh.faces) {
        const auto& p0 = mesh.vertices[f.vertex[0]].coord;
        total += 0.5 * (mesh.vertices[f.vertex[1]].coord - p0).cross(mesh.vertices[f.vertex[2]].coord - p0).norm();
    }
    return total;
}

Mesh triangle(const vector3<float>& a, const vector3<float>& b, const vector3<float>& c) {
    Mesh mesh;
    for (const auto& p : {a, b, c}) mesh.vertices.push_back({p, 1.0f});
    mesh.faces.push_back(Mesh::FaceTypeP{{0, 1, 2}});
    return mesh;
}

// Every face's corners lie on the kept side of the plane (within the tolerance).
void expectKept(const Mesh& mesh, const vector3<double>& n, double offset, double tolerance) {
    // Vertices no face uses are not looked at. The extra 1e-5 absorbs float rounding in the
    // coordinates; n is expected to have unit length, so that the tolerance is a distance.
    for (const auto& face : mesh.faces)
        for (std::uint32_t v : face.vertex) {
            const auto& p = mesh.vertices[v].coord;
            EXPECT_GE(n.x * p.x + n.y * p.y + n.z * p.z - offset, -tolerance - 1e-5);
        }
}

}  // namespace

TEST(Mesh, ValidateRepairsWhatComesFromOutside) {
    struct Case {
        const char* what;
        std::function<void(Mesh&)> damage;
        const char* warning;
    };
    // Each entry damages one aspect of a sound mesh, and the counts in the warnings follow from
    // it: 6000 and 7000 are two bad indices while 1 is valid, and one NaN plus one infinity make
    // two bad vertices.
    const Case cases[] = {
        {"indices", [](Mesh& m) { m.faces[0] = Mesh::FaceTypeP{{6000, 1, 7000}}; }, "2 invalid vertex indices fixed"},
        {"coordinates",
         [](Mesh& m) {
             m.vertices[1].coord.y = std::numeric_limits<float>::quiet_NaN();
             m.vertices[2].coord.x = std::numeric_limits<float>::infinity();
         },
         "2 vertices with invalid (NaN) coordinates fixed"},
        {"uv count", [](Mesh& m) { m.texFaces.pop_back(); }, "UV faces count mismatch fixed"},
        {"cameras", [](Mesh& m) { m.assignedCameras.push_back(1); }, "Assigned cameras count mismatch fixed"},
        {"uv indices", [](Mesh& m) { m.texFaces[3].texVertex[1] = 99999; }, "1 invalid uv indices fixed"},
    };
    for (const Case& c : cases) {
        // A fresh grid for each case keeps one kind of damage from causing another's warning.
        auto mesh = grid(3, 0, true, true);
        c.damage(*mesh);
        CapturedOutput output;
        mesh->validate();
        EXPECT_NE(output.text().find(std::string("Warning: ") + c.warning), std::string::npos) << c.what;
        for (const auto& face : mesh->faces)
            for (std::uint32_t v : face.vertex) EXPECT_LT(v, mesh->vertices.size()) << c.what;
        for (const auto& v : mesh->vertices) EXPECT_TRUE(std::isfinite(v.coord.x) && std::isfinite(v.coord.y));
        // A second pass must be silent, which shows that the first one repaired the mesh and did
        // not merely report it.
        CapturedOutput again;
        mesh->validate();
        EXPECT_TRUE(again.text().empty()) << c.what;
    }
    // With no vertices there is no valid index to fall back on, so the faces themselves have to
    // go.
    Mesh faceless;
    faceless.faces.resize(2);
    faceless.validate();
    EXPECT_TRUE(faceless.faces.empty());
}

TEST(Mesh, AppendKeepsOnlyWhatBothSidesHave) {
    auto a = grid(2, 0, true, true, 2);
    auto b = grid(1, 5, true, true, 2);
    colourVertices(*a);
    colourVertices(*b);
    a->hasConfidence = b->hasConfidence = true;
    Mesh merged = *a;
    matrix4x4<float> shift = matrix4x4<float>::identity();
    // Row 2, column 3 is the z translation: b's vertices at z = 5 end up at 15, while those
    // already in the mesh stay where they were.
    shift(2, 3) = 10;
    // The last argument is added to b's texture indices: a uses pages 0 and 1, b's page 0 becomes
    // 2, and the result counts three.
    merged.append(*b, shift, 2);
    EXPECT_EQ(merged.vertices.size(), a->vertices.size() + b->vertices.size());
    EXPECT_EQ(merged.vertices[0].coord, a->vertices[0].coord);
    EXPECT_EQ(merged.vertices[a->vertices.size()].coord.z, 15.0f);
    EXPECT_TRUE(merged.hasTexFaces());
    EXPECT_EQ(merged.textureCount(), 3);
    EXPECT_TRUE(merged.hasVertexColors());
    EXPECT_TRUE(merged.hasAssignedCameras());
    EXPECT_TRUE(merged.hasConfidence);
    // Appended faces are renumbered by the vertex count before the append, here 9.
    EXPECT_EQ(merged.faces.back().vertex[2], b->faces.back().vertex[2] + a->vertices.size());

    // A side without texture coordinates or colours takes them from the result.
    Mesh plain = *a;
    auto bare = grid(1);
    plain.append(*bare, matrix4x4<float>::identity(), 0);
    EXPECT_FALSE(plain.hasTexFaces());
    EXPECT_TRUE(plain.texVertices.empty());
    EXPECT_TRUE(plain.vertexColors.empty());
    EXPECT_FALSE(plain.hasAssignedCameras());

    // Colours that do not match their vertices fail before anything changes.
    Mesh broken = *a;
    // Colours take three bytes per vertex, so this leaves one colour for nine vertices.
    broken.vertexColors.bytes.resize(3);
    const Mesh before = broken;
    EXPECT_THROW(broken.append(*b, shift, 0), assertion_error);
    EXPECT_EQ(broken.vertices.size(), before.vertices.size());

    // Into an empty mesh: colours, their type and the confidence flag come along; cameras do not.
    Mesh empty;
    empty.append(*b, matrix4x4<float>::identity(), 0);
    EXPECT_TRUE(empty.hasVertexColors());
    EXPECT_TRUE(empty.hasConfidence);
    EXPECT_TRUE(empty.assignedCameras.empty());
}

TEST(Mesh, SelectionsGrowShrinkAndRemove) {
    auto mesh = grid(4);
    std::vector<std::uint8_t> selection(mesh->faces.size(), 0);
    // Two triangles per square and four squares per row: index 10 is the first triangle of the
    // square in row 1, column 1. Its corners are all inside the grid, so the border does not cut
    // its neighbourhood short.
    selection[2 * (1 * 4 + 1)] = 1;
    auto grown = selection;
    EXPECT_TRUE(mesh->growSelection(grown, 1));
    // The one-ring of a grid triangle.
    int count = 0;
    for (auto s : grown) count += s;
    // Six triangles meet at each of the three corners, 18 in all. The three edge neighbours are
    // counted twice and the triangle itself three times, so 18 - 3 - 2 = 13.
    EXPECT_EQ(count, 13);
    auto shrunk = grown;
    EXPECT_TRUE(mesh->shrinkSelection(shrunk, 1));
    count = 0;
    for (auto s : shrunk) count += s;
    EXPECT_LT(count, 13);
    // Zero steps succeed and change nothing, whereas a mesh without faces returns false.
    auto none = selection;
    EXPECT_TRUE(mesh->growSelection(none, 0));
    EXPECT_EQ(none, selection);
    EXPECT_FALSE(Mesh().growSelection(none, 1));

    // Removing nothing still drops a vertex no face uses, with its colour.
    auto unused = grid(1, 0, true, true);
    colourVertices(*unused);
    unused->vertices.push_back({vector3<float>(9, 9, 9), 0});
    unused->vertexColors.bytes.insert(unused->vertexColors.bytes.end(), {1, 2, 3});
    // A nonzero flag marks a face for removal, so this call removes none; the vertex added above
    // still goes, and its three colour bytes with it.
    unused->removeFaces(std::vector<std::uint8_t>(unused->faces.size(), 0));
    EXPECT_EQ(unused->vertices.size(), 4u);
    EXPECT_TRUE(unused->hasVertexColors());
    // One triangle of the square is left, so the corner used by the other alone disappears from
    // both the positions and the texture vertices.
    unused->removeFaces({1, 0});
    EXPECT_EQ(unused->faces.size(), 1u);
    EXPECT_EQ(unused->vertices.size(), 3u);
    EXPECT_TRUE(unused->hasTexFaces());
    EXPECT_EQ(unused->texVertices.size(), 3u);
    EXPECT_TRUE(unused->hasAssignedCameras());
    EXPECT_TRUE(unused->hasVertexColors());

    // Takes face indices, not flags. The order and the duplicates are kept, and both copies of
    // face 7 refer to the same output vertices.
    const auto part = grid(2)->extractFaces({7, 0, 7});
    EXPECT_EQ(part->faces.size(), 3u);
    EXPECT_EQ(part->faces[0], part->faces[2]);
}

TEST(Mesh, PickingAlongLinesRaysAndSegments) {
    // Two parallel squares at z = 0 and z = 10; the origin between them.
    auto mesh = grid(2, 0);
    mesh->append(*grid(2, 10), matrix4x4<float>::identity(), 0);
    // The line passes through (0.5, 0.25), off either diagonal of its square, so the hit is inside
    // one triangle and not on a shared edge. Faces 0 to 7 are the lower square, 8 to 15 the upper.
    const vector3<float> origin(0.5f, 0.25f, 5), up(0.5f, 0.25f, 6);
    vector3<float> hit(-1, -1, -1);
    // The fourth argument selects what is tested: 1 is a ray from the origin through the second
    // point, 0 the whole line in both directions, 2 the segment between the points.
    const int ahead = mesh->pickFace(origin, up, hit, 1, false, nullptr);
    ASSERT_GE(ahead, 8);
    EXPECT_FLOAT_EQ(hit.z, 10);
    // Both squares are 5 away from the origin along the line, and the one behind it is expected.
    const int line = mesh->pickFace(origin, up, hit, 0, false, nullptr);
    EXPECT_LT(line, 8);
    EXPECT_FLOAT_EQ(hit.z, 0);
    const vector3<float> kept = hit;
    // The segment ends at z = 6, short of the upper square. A miss returns -1 and must leave the
    // hit point untouched.
    EXPECT_EQ(mesh->pickFace(origin, up, hit, 2, false, nullptr), -1);
    EXPECT_EQ(hit, kept);
    // Both squares face +z: looking down meets the lower one's front, looking up the upper one's back,
    // which culling passes.
    EXPECT_LT(mesh->pickFace(origin, vector3<float>(0.5f, 0.25f, 4), hit, 1, true, nullptr), 8);
    EXPECT_EQ(mesh->pickFace(origin, up, hit, 1, true, nullptr), -1);
    // The range covers the lower square's faces, so the upper one, which the ray would hit, is
    // skipped.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> onlyLower{{0, 8}};
    EXPECT_EQ(mesh->pickFace(origin, up, hit, 1, false, &onlyLower), -1);
}

TEST(Mesh, CuttingByPlanesAndBoxes) {
    // One corner kept: one smaller triangle with two new vertices half way.
    Mesh single = triangle({0, 0, 1}, {1, 0, -1}, {0, 1, -1});
    // Keeps the side where the dot product with the normal exceeds the offset. The new vertices
    // come first and the kept corner last, which is a rotation of the original order, so the
    // winding is preserved.
    single.cutByPlane({0, 0, 1}, 0, 0.01);
    ASSERT_EQ(single.faces.size(), 1u);
    ASSERT_EQ(single.vertices.size(), 3u);
    EXPECT_EQ(single.vertices[single.faces[0].vertex[0]].coord, vector3<float>(0.5f, 0, 0));
    EXPECT_EQ(single.vertices[single.faces[0].vertex[1]].coord, vector3<float>(0, 0.5f, 0));
    EXPECT_EQ(single.vertices[single.faces[0].vertex[2]].coord, vector3<float>(0, 0, 1));
    // Two corners kept: a quadrilateral in two triangles.
    Mesh quad = triangle({0, 0, 1}, {1, 0, 1}, {0, 1, -1});
    quad.cutByPlane({0, 0, 1}, 0, 0.01);
    EXPECT_EQ(quad.faces.size(), 2u);
    EXPECT_EQ(quad.vertices.size(), 4u);
    expectKept(quad, {0, 0, 1}, 0, 0.01);
    // Everything within the tolerance of the plane goes.
    Mesh flat = triangle({0, 0, 0}, {1, 0, 0.001f}, {0, 1, 0});
    // The highest corner is at 0.001, below the tolerance of 0.01, so none counts as kept.
    flat.cutByPlane({0, 0, 1}, 0, 0.01);
    EXPECT_TRUE(flat.faces.empty());

    // A cut through shared edges makes one vertex per edge; colours and texture coordinates interpolate.
    auto mesh = grid(4, 0, true);
    colourVertices(*mesh);
    mesh->cutByPlane({1, 0, 0}, 1.5, 1e-6);
    expectKept(*mesh, {1, 0, 0}, 1.5, 1e-6);
    EXPECT_TRUE(mesh->hasVertexColors());
    EXPECT_TRUE(mesh->hasTexFaces());
    for (const auto& face : mesh->faces)
        for (std::uint32_t v : face.vertex) EXPECT_LT(v, mesh->vertices.size());
    int onCut = 0;
    for (const auto& v : mesh->vertices) onCut += std::fabs(v.coord.x - 1.5f) < 1e-5 ? 1 : 0;
    // The line x = 1.5 crosses five horizontal edges and four diagonals. Cutting each face on its
    // own would leave duplicates and a higher count.
    EXPECT_EQ(onCut, 5 + 4);

    oriented_bbox3<double> box;
    box.center = {2, 2, 0};
    // The box spans 1 to 3 in x and y, along grid lines: four whole squares, 8 faces, and no face
    // has to be split. Inverting the crop leaves the other 24.
    box.size = {2, 2, 2};
    auto cropped = grid(4);
    cropped->cropBox(box, false, 1e-6);
    for (const auto& v : cropped->vertices) {
        EXPECT_GE(v.coord.x, 1 - 1e-5);
        EXPECT_LE(v.coord.x, 3 + 1e-5);
    }
    EXPECT_EQ(cropped->faces.size(), 8u);
    auto holed = grid(4);
    holed->cropBox(box, true, 1e-6);
    EXPECT_EQ(holed->faces.size(), 32u - 8u);
    box.size = {100, 100, 100};
    auto whole = grid(4);
    whole->cropBox(box, false, 0.01);
    EXPECT_EQ(whole->faces.size(), 32u);
    // The same box now encloses the whole grid, so the inverted crop removes everything.
    whole->cropBox(box, true, 0.01);
    EXPECT_TRUE(whole->faces.empty());

    // Unlike the plane cut above, this returns bare geometry: the source has texture faces and
    // cameras, the result has neither.
    const auto extracted = grid(4, 0, true, true)->extractInBox(box, 0.01);
    EXPECT_EQ(extracted->faces.size(), 32u);
    EXPECT_TRUE(extracted->texFaces.empty());
    EXPECT_TRUE(extracted->assignedCameras.empty());
}

TEST(Mesh, CuttingByPolygonsAndShapes) {
    const CrsTransformer identity(matrix4x4<double>::identity());
    // A 2 x 2 rectangle whose every edge cuts through the grid's squares (a vertex on a ring edge is a
    // border vertex, and the cut then follows the grid instead). Faces across a ring corner are cut by
    // the chord between their two cut points, so the areas are near, not at, 4 and 12; the two sides
    // still make up the whole grid, and both orientations of the ring cut alike.
    const std::vector<vector2<double>> square{{1.25, 1.5}, {3.25, 1.5}, {3.25, 3.5}, {1.25, 3.5}};
    std::vector<vector2<double>> clockwise(square.rbegin(), square.rend());
    std::vector<Mesh> results;
    for (const auto& ring : {square, clockwise}) {
        auto inside = grid(4);
        inside->cutByPolygons({ring}, false, identity, 1e-6);
        // The ring is convex, so chords between cut points stay inside it and these bounds hold
        // even where a corner is cut off.
        for (const auto& v : inside->vertices) {
            EXPECT_GE(v.coord.y, 1.5 - 1e-5);
            EXPECT_LE(v.coord.y, 3.5 + 1e-5);
            EXPECT_GE(v.coord.x, 1.25 - 1e-5);
            EXPECT_LE(v.coord.x, 3.25 + 1e-5);
        }
        auto outside = grid(4);
        outside->cutByPolygons({ring}, true, identity, 1e-6);
        EXPECT_NEAR(area(*inside), 4.0, 0.5);
        // Much tighter than the check before it: whatever area the chords take from one side must
        // turn up on the other.
        EXPECT_NEAR(area(*inside) + area(*outside), 16.0, 1e-4);
        results.push_back(*inside);
    }
    EXPECT_EQ(results[0].vertices, results[1].vertices);
    EXPECT_EQ(results[0].faces, results[1].faces);
    // With no polygons nothing lies inside, so the result is empty, not the untouched grid.
    auto none = grid(2);
    none->cutByPolygons({}, false, identity, 1e-6);
    EXPECT_TRUE(none->faces.empty());

    ShapesRegion region;
    region.addRing({{-1, -1}, {10, -1}, {10, 10}, {-1, 10}}, false);
    auto kept = grid(4);
    kept->cropByShapes(region, identity, 1e-6);
    EXPECT_EQ(kept->faces.size(), 32u);
    // The second argument marks a ring that excludes. It covers the first ring entirely, and
    // exclusion wins, so nothing of the grid remains.
    region.addRing({{-2, -2}, {20, -2}, {20, 20}, {-2, 20}}, true);
    auto emptied = grid(4);
    emptied->cropByShapes(region, identity, 1e-6);
    EXPECT_TRUE(emptied->faces.empty());
    EXPECT_TRUE(emptied->vertices.empty());
    ShapesRegion hole;
    hole.addRing({{1, 1}, {3, 1}, {3, 3}, {1, 3}}, true);
    ShapesRegion offsetHole;
    offsetHole.addRing(square, true);
    // A region made only of an excluding ring keeps all that lies outside it, face for face the
    // same as the inverted polygon cut.
    auto cut = grid(4);
    cut->cropByShapes(offsetHole, identity, 1e-6);
    auto outsideOnly = grid(4);
    outsideOnly->cutByPolygons({square}, true, identity, 1e-6);
    EXPECT_EQ(cut->faces, outsideOnly->faces);
    // The excluding ring spans 1 to 3 in both axes. A box wholly within it gives 1, one that
    // straddles its border gives 2, and one clear of it gives 0.
    EXPECT_EQ(hole.classify(bbox2<double>(1.5, 1.5, 2, 2)), 1);
    EXPECT_EQ(hole.classify(bbox2<double>(0, 0, 2, 2)), 2);
    EXPECT_EQ(hole.classify(bbox2<double>(5, 5, 6, 6)), 0);
}
