/*
 * Checks which coordinate systems a workspace has in use and how many grid shifts they call for.
 * One document grows through the test, so a later count includes the chunks added earlier: first
 * two systems, then three.
 */
#include "crs/coordinate_system.h"
#include "document/chunk.h"
#include "document/workspace.h"
#include "tasks/framework/helpers/coordinate_systems_in_use.h"

#include <gtest/gtest.h>

namespace {

TEST(CoordinateSystemsInUse, SystemsOnceAndGridShiftsOfGeoidHeights) {
    auto document = Workspace::create();
    auto plain = document->addChunk();
    plain->setCrs(CoordinateSystem(4326), CoordinateSystem());
    plain->setMarkerCrs(CoordinateSystem(32632));
    EXPECT_EQ(documentCoordinateSystems(document).size(), 2u);
    EXPECT_TRUE(documentGridShifts(document).empty());

    // The same compound system with geoid heights in two chunks: one system more, one grid step.
    const CoordinateSystem compound("EPSG::4326+5773");
    ASSERT_TRUE(compound.isValid());
    for (int i = 0; i < 2; ++i) {
        auto chunk = document->addChunk();
        chunk->setCrs(compound, CoordinateSystem());
        chunk->setCameraCrs(compound);
    }
    const CoordinateSystemSet systems = documentCoordinateSystems(document);
    // The compound system is set four times, as chunk and camera system of two chunks, yet adds
    // one entry to the earlier two.
    EXPECT_EQ(systems.size(), 3u);
    for (const CoordinateSystem& crs : systems) EXPECT_TRUE(crs.isValid());
    EXPECT_EQ(documentGridShifts(document).size(), 1u);

    // Unset systems never count.
    auto empty = document->addChunk();
    empty->setCrs(CoordinateSystem(), CoordinateSystem());
    empty->setCameraCrs(CoordinateSystem());
    empty->setMarkerCrs(CoordinateSystem());
    // Asks the new chunk and its frame alone, because the document still holds three systems from
    // the other chunks.
    EXPECT_TRUE(chunkCoordinateSystems(empty).empty());
    EXPECT_TRUE(frameCoordinateSystems(empty->addFrame()).empty());
}

}  // namespace
