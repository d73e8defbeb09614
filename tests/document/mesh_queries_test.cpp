/*
 * Checks the read-only queries of Mesh on small meshes whose answers can be worked out by hand:
 * vertex normals, extraction of one texture page, unified position and texture indices, and the
 * box intersection test. The grids come from mesh_fixture and are altered in place before a query
 * runs. Output vectors are passed in again on purpose, so a query has to replace what the previous
 * call left there.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "document/mesh.h"
#include "mesh_fixture.h"

namespace {

// Sizes are full edge lengths, not half extents: box(0, 0, 0.6, 1, 1, 1) spans z from 0.1 to 1.1.
oriented_bbox3<double> box(double cx, double cy, double cz, double sx, double sy, double sz) {
    oriented_bbox3<double> b;
    b.center = vector3<double>(cx, cy, cz);
    b.size = vector3<double>(sx, sy, sz);
    return b;
}

}  // namespace

TEST(MeshQueries, VertexNormals) {
    auto mesh = mesh_fixture::grid(2, 1.0f);
    // A folded corner: lifting the middle vertex tilts the normals around it.
    mesh->vertices[4].coord.z = 2.0f;
    // No face refers to this vertex, so there is nothing to average; it must still get a unit
    // normal, +z.
    Mesh::VertexTypeP lonely;
    lonely.coord = vector3<float>(9, 9, 9);
    mesh->vertices.push_back(lonely);
    std::vector<vector3<float>> normals;
    mesh->computeVertexNormals(normals);
    ASSERT_EQ(normals.size(), mesh->vertices.size());
    EXPECT_EQ(normals.back(), vector3<float>(0, 0, 1)) << "a vertex of no face";
    for (const auto& n : normals) EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-6f);
    EXPECT_NEAR(normals[4].x, 0, 1e-6f) << "symmetric ring";
    EXPECT_GT(normals[0].z, 0);
    EXPECT_LT(normals[1].y, 0) << "tilted away from the raised middle";

    Mesh empty;
    empty.computeVertexNormals(normals);
    EXPECT_TRUE(normals.empty());
}

TEST(MeshQueries, TexturePagesAndUnifiedIndices) {
    auto mesh = mesh_fixture::grid(2, 0, true, false, 2);
    mesh_fixture::colourVertices(*mesh);
    const auto page = mesh->extractTexturePage(1);
    ASSERT_EQ(page->faces.size(), 4u);
    // Page 1 holds the second row of two squares: 3 x 2 = 6 vertices, starting at source vertex 3.
    // Its faces are renumbered to texture 0.
    EXPECT_EQ(page->vertices.size(), 6u);
    EXPECT_EQ(page->texVertices.size(), 6u);
    for (const auto& tex : page->texFaces) EXPECT_EQ(tex.texIndex, 0);
    EXPECT_EQ(page->vertexColors.count(), 6u);
    EXPECT_EQ(page->vertices.front().coord, mesh->vertices[3].coord);
    const auto none = mesh->extractTexturePage(7);
    EXPECT_TRUE(none->faces.empty());
    EXPECT_EQ(none->vertexColors.type, mesh->vertexColors.type);

    // A seam: one position with two texture vertices becomes two output vertices.
    mesh->texVertices.push_back({vector2<float>(0.5f, 0.5f)});
    // Faces 0 and 1 share this corner's position but no longer its texture vertex, so the page's 6
    // vertices become 7.
    mesh->texFaces[0].texVertex[0] = static_cast<std::uint32_t>(mesh->texVertices.size() - 1);
    std::vector<Mesh::FaceTypeP> faces;
    std::vector<std::uint32_t> positions, coords;
    mesh->unifyPageIndices(0, faces, positions, coords);
    ASSERT_EQ(faces.size(), 4u);
    ASSERT_EQ(positions.size(), 7u);
    EXPECT_EQ(positions[faces[0].vertex[0]], positions[faces[1].vertex[0]]);
    EXPECT_NE(coords[faces[0].vertex[0]], coords[faces[1].vertex[0]]);
    // The vectors still hold page 0's result; an absent page must empty them.
    mesh->unifyPageIndices(5, faces, positions, coords);
    EXPECT_TRUE(faces.empty() && positions.empty() && coords.empty());
}

TEST(MeshQueries, IntersectsBox) {
    // One large triangle through the middle of a unit box, no vertex inside.
    Mesh big;
    for (const auto& p : {vector3<float>(-10, -10, 0), vector3<float>(10, -10, 0), vector3<float>(0, 10, 0)}) {
        Mesh::VertexTypeP v;
        v.coord = p;
        big.vertices.push_back(v);
    }
    big.faces.push_back(Mesh::FaceTypeP{{0, 1, 2}});
    struct Case {
        oriented_bbox3<double> region;
        bool meets;
    };
    // This box lies within the triangle's bounding box but beyond its slanted edge, which is at x
    // = 1.25 where y = 7.5.
    oriented_bbox3<double> turned = box(8, 8, 0, 1, 1, 1);
    const double c = std::cos(0.3), s = std::sin(0.3);
    turned.rotation = matrix3x3<double>{{c, -s, 0, s, c, 0, 0, 0, 1}};
    // Touching counts: centred at z = 0.5, the box spans 0 to 1 and meets the plane. A box of zero
    // size never meets, yet one with only a height does, as a segment piercing the triangle.
    for (const Case& test : {Case{box(0, 0, 0, 1, 1, 1), true}, Case{box(0, 0, 0.6, 1, 1, 1), false},
                             Case{box(0, 0, 0.5, 1, 1, 1), true}, Case{box(0, 0, 0, 0, 0, 0), false},
                             Case{box(8, 8, 0, 1, 1, 1), false}, Case{turned, false},
                             Case{box(0, 0, 0, 0, 0, 1), true}}) {
        EXPECT_EQ(big.intersectsBox(test.region), test.meets)
            << test.region.center.x << " " << test.region.center.z << " size " << test.region.size.x;
    }
}
