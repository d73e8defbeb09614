/*
 * Checks the matrices and radii that projection presets yield for a chunk with a known region.
 * Each test gets its chunk from chunkWithRegion and reads single matrix rows through row(). Planar
 * presets are checked by their axes, cylindrical ones by radius and offsets, and the last test
 * repeats a few of these on a chunk with a shift and a scale.
 */
#include "document/chunk.h"
#include "document/transform.h"
#include "document/workspace.h"
#include "tasks/framework/helpers/projection_presets.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// The matrix is stored row by row, so row 1 is read from m[4] to m[7], with the offset in the last
// place.
std::vector<double> row(const OrthoProjection& p, int r) {
    return {p.matrix.m[4 * r], p.matrix.m[4 * r + 1], p.matrix.m[4 * r + 2], p.matrix.m[4 * r + 3]};
}

std::shared_ptr<Chunk> chunkWithRegion(double sx, double sy, double sz) {
    // The static pointer holds the workspace after the function returns. The next call replaces
    // it, so use a chunk only until then.
    static std::shared_ptr<Workspace> document;
    document = Workspace::create();
    auto chunk = document->addChunk();
    oriented_bbox3<double> region;
    region.center = {1, 2, 3};
    region.size = {sx, sy, sz};
    chunk->setRegion(region);
    return chunk;
}

}  // namespace

TEST(ProjectionPresets, PlanesOfTheLocalAxesAndTheirRotations) {
    const auto chunk = chunkWithRegion(4, 6, 10);
    // Each of these numbers must be refused with the same message; ADD_FAILURE is reached only
    // when the call returns instead of throwing.
    for (int preset : {0, 1, 8, 10, 11, 15, -1}) {
        try {
            projectionFromPreset(chunk, preset, 0);
            ADD_FAILURE() << preset;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsupported projection type") << preset;
        }
    }
    const auto top = projectionFromPreset(chunk, projection_preset::TopXY, 0);
    EXPECT_TRUE(top.matrix == matrix4x4<double>::identity());
    EXPECT_EQ(top.type, 0);
    // A quarter turn makes the second axis the first row and the negated first axis the second.
    // The comparison is exact, so a residue such as 6e-17 from a computed cosine of 90 degrees
    // would fail.
    EXPECT_EQ(row(projectionFromPreset(chunk, projection_preset::TopXY, 90), 0), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(row(projectionFromPreset(chunk, projection_preset::TopXY, 90), 1), (std::vector<double>{-1, 0, 0, 0}));
    EXPECT_EQ(row(projectionFromPreset(chunk, projection_preset::TopXY, 180), 0), (std::vector<double>{-1, 0, 0, 0}));
    EXPECT_EQ(row(projectionFromPreset(chunk, projection_preset::TopXY, 180), 1), (std::vector<double>{0, -1, 0, 0}));
    // An angle that is not a multiple of 90 leaves the matrix unrotated.
    EXPECT_TRUE(projectionFromPreset(chunk, projection_preset::TopXY, 45).matrix == matrix4x4<double>::identity());
    const auto front = projectionFromPreset(chunk, projection_preset::FrontXZ, 0);
    // Local Z becomes the second row. The third must then be minus Y, because X cross Z is minus Y
    // and the rows have to stay right-handed.
    EXPECT_EQ(row(front, 1), (std::vector<double>{0, 0, 1, 0}));
    EXPECT_EQ(row(front, 2), (std::vector<double>{0, -1, 0, 0}));
    const auto left = projectionFromPreset(chunk, projection_preset::LeftYZ, 0);
    EXPECT_EQ(row(left, 0), (std::vector<double>{0, -1, 0, 0}));
    EXPECT_EQ(row(left, 2), (std::vector<double>{-1, 0, 0, 0}));

    // The view preset takes the view's axes and ignores the rotation; markers take the matrix as given.
    GLViewpoint view;
    // Read row by row, this rotation has the columns (0,1,0), (0,0,1) and (1,0,0), and the first
    // two are expected as rows. It is not symmetric, so a missing transpose would show.
    view.rot = matrix3x3<double>{{0, 0, 1, 1, 0, 0, 0, 1, 0}};
    const auto viewed = planarProjection(chunk, projection_preset::CurrentView, 90, matrix4x4<double>::identity(), view);
    EXPECT_EQ(row(viewed, 0), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(row(viewed, 1), (std::vector<double>{0, 0, 1, 0}));
    matrix4x4<double> given = matrix4x4<double>::identity();
    // The offset makes the given matrix differ from the identity, so a preset that ignored it
    // would be caught.
    given.m[3] = 7;
    EXPECT_TRUE(planarProjection(chunk, projection_preset::Markers, 0, given, view).matrix == given);
}

TEST(ProjectionPresets, CylindersTakeTheirRadiusFromTheRegion) {
    auto chunk = chunkWithRegion(4, 6, 10);
    const auto z = projectionFromPreset(chunk, projection_preset::CylinderZ, 0);
    EXPECT_EQ(z.type, 1);
    EXPECT_DOUBLE_EQ(z.radius, 2);
    // The axis row passes through the region centre.
    EXPECT_EQ(row(z, 2), (std::vector<double>{0, 0, 1, -3}));
    EXPECT_DOUBLE_EQ(projectionFromPreset(chunk, projection_preset::CylinderRegion, 0).radius, 2);
    chunk = chunkWithRegion(10, 6, 4);
    // This region tells the two presets apart: CylinderRegion gives half of 6, the smaller of the
    // first two sizes, while CylinderZ gives half of 4, the smallest of all three. For 4, 6, 10
    // both come to 2.
    EXPECT_DOUBLE_EQ(projectionFromPreset(chunk, projection_preset::CylinderRegion, 0).radius, 3);
    EXPECT_DOUBLE_EQ(projectionFromPreset(chunk, projection_preset::CylinderZ, 0).radius, 2);

    GLViewpoint view;
    view.coo = {5, 6, 7};
    const auto around = cylindricalProjection(chunk, projection_preset::CylinderView, matrix4x4<double>::identity(), view, 0);
    // The offset 6 cancels the view's second coordinate: -6 + 6 = 0. As 5, 6 and 7 differ, the
    // number shows which coordinate was used.
    EXPECT_EQ(row(around, 0), (std::vector<double>{0, -1, 0, 6}));
    matrix4x4<double> given = matrix4x4<double>::identity();
    given.m[7] = -2;
    const auto markers = cylindricalProjection(chunk, projection_preset::CylinderMarkers, given, view, 0);
    EXPECT_TRUE(markers.matrix == given);
    // The region is not consulted here; it would have given a radius of 2 or 3.
    EXPECT_EQ(markers.radius, 0);
    EXPECT_THROW(cylindricalProjection(chunk, projection_preset::TopXY, given, view, 1), std::runtime_error);
}

// A chunk placed in a local world by a shift and a scale: the axes stay the local ones, the cylinder's
// radius is measured in world units.
TEST(ProjectionPresets, PlacedChunkMeasuresInWorldUnits) {
    auto chunk = chunkWithRegion(4, 6, 10);
    Transform t;
    t.hasTranslation = true;
    t.translationValue = {10, 0, 0};
    t.hasScale = true;
    t.scaleValue = 2;
    chunk->setTransform(t);
    const auto top = projectionFromPreset(chunk, projection_preset::TopXY, 0);
    // The rows must keep unit length; a scale leaking into them would give 2 or 0.5 instead of 1.
    // Only the radius grows, from 2 to 4.
    EXPECT_NEAR(row(top, 0)[0], 1, 1e-12);
    EXPECT_NEAR(row(top, 2)[2], 1, 1e-12);
    EXPECT_DOUBLE_EQ(projectionFromPreset(chunk, projection_preset::CylinderZ, 0).radius, 4);
}
