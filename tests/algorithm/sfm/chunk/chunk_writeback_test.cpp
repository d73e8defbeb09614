/*
 * Runs small scenes through load, edit and save, then reads the result back from the chunk's own
 * objects. Each test fills a Scene, copies it into a block with load, changes the block or the
 * chunk, and calls saveChunk or saveTiePoints on that same chunk. The edit must come between load
 * and save, because the tests check how the two are matched again afterwards. Components,
 * covariances, tie point coordinates and the refusal of bad values are covered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "algorithm/sfm/chunk/chunk_scene.h"
#include "algorithm/sfm/chunk_loader.h"
#include "algorithm/sfm/chunk_writeback.h"
#include "document/marker.h"
#include "document/marker_base.h"

using chunk_scene::load;
using chunk_scene::Scene;

// Control points keep their marker's key: removing a marker between load and save shifts no covariance.
TEST(ChunkWriteback, MarkerCovariancesLandOnTheirMarkersAfterARemoval) {
    Scene scene(2, 0);
    for (int i = 0; i < 3; ++i) scene.chunk->addMarker();
    SFM::Block block = load(scene);
    ASSERT_EQ(block.controlPoints.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SFM::ControlPoint& cp = block.controlPoints[i];
        cp.hasPosition = i != 1;
        cp.positionCovariance = matrix3x3<double>::identity();
        // The factor i + 1 marks each covariance with its marker: the diagonals are 1, 2 and 3, so
        // a value that lands on the wrong marker can be told apart.
        for (int k = 0; k < 9; ++k) cp.positionCovariance[k] *= double(i + 1);
    }
    // The keys are read before the removal, since afterwards the remaining markers move up one
    // place. A save by position would give keys[1] the 1.0 of control point 0 and keys[2] the zero
    // of control point 1.
    const auto keys = scene.chunk->markers();
    scene.frame->removeMarkers(KeySet{keys[0]->key()});
    SFM::saveChunk(block, *scene.chunk);
    EXPECT_EQ(scene.frame->marker(keys[1]->key())->positionCovariance()[0], 0.0);  // no position: zero
    EXPECT_EQ(scene.frame->marker(keys[2]->key())->positionCovariance()[0], 3.0);
    EXPECT_EQ(scene.frame->marker(keys[2]->key())->positionCovariance()[4], 3.0);
}

TEST(ChunkWriteback, AnOrphanedActiveComponentGivesWayToTheSmallestRemainingKey) {
    Scene scene(4, 0);
    auto second = scene.chunk->addComponent();
    auto third = scene.chunk->addComponent();
    auto unused = scene.chunk->addComponent();
    // The component with the smaller key goes to the later camera, so picking the first component
    // met in camera order would give third and fail the test.
    scene.cameras[2]->setComponent(third);
    scene.cameras[3]->setComponent(second);
    SFM::Block block = load(scene);
    // The chunk has four components, but the one without cameras does not reach the block.
    ASSERT_EQ(block.components.size(), 3u);
    // The cameras of the active component lose their alignment.
    for (SFM::Camera& camera : block.cameras)
        if (block.components[camera.componentIndex].key == scene.component->key()) camera.aligned = 0;
    SFM::saveChunk(block, *scene.chunk);
    // The formerly active component and the never used one are removed.
    EXPECT_EQ(scene.chunk->componentKeys(0), (KeySet{second->key(), third->key()}));
    EXPECT_FALSE(scene.chunk->componentByKey(scene.component->key()));
    EXPECT_FALSE(scene.chunk->componentByKey(unused->key()));
    EXPECT_TRUE(scene.chunk->unusedComponentKeys().empty());
    EXPECT_EQ(scene.chunk->activeComponentKey(), second->key());
    EXPECT_EQ(scene.chunk->component(), second);
    EXPECT_FALSE(scene.cameras[0]->hasTransform());
    EXPECT_FALSE(scene.cameras[0]->component());
    EXPECT_EQ(scene.cameras[2]->component(), third);
}

TEST(ChunkWriteback, AnOrphanGoesWhileTheUsedActiveComponentStays) {
    Scene scene(2, 0);
    auto unused = scene.chunk->addComponent();
    SFM::Block block = load(scene);
    SFM::saveChunk(block, *scene.chunk);
    EXPECT_EQ(scene.chunk->componentKeys(0), (KeySet{scene.component->key()}));
    EXPECT_FALSE(scene.chunk->componentByKey(unused->key()));
    EXPECT_EQ(scene.chunk->activeComponentKey(), scene.component->key());
}

TEST(ChunkWriteback, ANewComponentGetsItsChunkKeyAndTheMembers) {
    Scene scene(3, 0);
    SFM::Block block = load(scene);
    block.components[0].key = -1;  // as after a split or a duplicate key
    SFM::saveChunk(block, *scene.chunk);
    // The save writes the key it obtained back into the block, so the block can be used to look up
    // the created component.
    ASSERT_NE(block.components[0].key, -1);
    auto created = scene.chunk->componentByKey(block.components[0].key);
    ASSERT_TRUE(created);
    EXPECT_EQ(scene.cameras[1]->component(), created);
    EXPECT_EQ(created->partition().items.size(), 3u);
}

// Nothing is written when one value is not finite, and the error names the object.
TEST(ChunkWriteback, ANonFiniteValueLeavesTheChunkUntouched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        void (*spoil)(SFM::Block&, double);
        const char* message;
    };
    const Case cases[] = {
        {"rotation", [](SFM::Block& b, double v) { b.cameras[2].rotation[4] = v; }, "rotation of camera 2"},
        {"position", [](SFM::Block& b, double v) { b.stations[1].position.z = v; }, "position of camera 1"},
        {"calibration", [](SFM::Block& b, double v) { b.sensors[0].calibration.k2 = v; }, "calibration of sensor 0"},
        {"component", [](SFM::Block& b, double v) {
             // The flag is set with the value, so that the block claims to have a scale.
             b.components[0].hasScale = 1;
             b.components[0].scale = v;
         },
         "scale of component 0"},
        {"sigma0", [](SFM::Block& b, double v) { b.sigma0 = v; }, "sigma0 of the block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene(3, 0);
        SFM::Block block = load(scene);
        // These valid edits come before the bad value. If the save wrote anything before finding
        // it, the pose of camera 0 or the focal length 900 would show up in the checks below.
        block.stations[0].position = {5, 5, 5};
        block.sensors[0].calibration.f = 900;
        block.sensors[0].enabled = 1;
        c.spoil(block, nan);
        try {
            SFM::saveChunk(block, *scene.chunk);
            ADD_FAILURE() << "saved";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(scene.cameras[0]->transform(), chunk_scene::cameraPose(0));
        EXPECT_EQ(scene.sensor->calibration().f, 1000.0);
        EXPECT_FALSE(scene.chunk->meta().contains("OptimizeCameras/sigma0"));
    }
}

TEST(ChunkWriteback, TiePointCoordinatesNeedTwoCountedImages) {
    Scene scene(3, 5);
    auto tiePoints = scene.installTiePoints();
    // Track 4 only in cameras 0 and 1.
    auto set = tiePoints->projectionsOfCamera(scene.cameras[2]->key(), true, nullptr);
    // Records were added in track order, so the last one is that of track 4.
    set->records.pop_back();
    SFM::Block block = load(scene, true);
    ASSERT_EQ(block.points.size(), 5u);
    for (SFM::Point& p : block.points) p.x += 1.0;
    block.points[2].atInfinity = 1;
    // Tracks 0 to 3 still have cameras 0 and 2, which is enough. Track 4 is left with camera 0
    // alone and is dropped, so four of the five points are stored.
    block.cameras[1].aligned = 0;  // track 4 keeps one counted image
    // Fewer covariances than points: just the two given are stored, with no padding up to four.
    block.pointCovariances.assign(2, std::array<double, 9>{2, 0, 0, 0, 2, 0, 0, 0, 2});
    testing::internal::CaptureStdout();
    SFM::saveTiePoints(block, *scene.chunk);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("coordinates applied in ", 0), 0u) << out;
    auto stored = tiePoints->componentPoints(scene.component->key());
    ASSERT_EQ(stored->records.size(), 4u);
    EXPECT_NEAR(stored->records[0].coord[0], scene.points[0].x + 1.0, 1e-5);
    // A point at infinity is stored with a fourth coordinate of 0.
    EXPECT_EQ(stored->records[2].coord[3], 0.0f);
    EXPECT_EQ(stored->records[3].track_id, 3u);
    ASSERT_EQ(stored->covariances.size(), 2u);
    EXPECT_EQ(stored->covariances[1].m[4], 2.0f);

    // After the swap the point of track 1 stands before that of track 0, and the save throws
    // instead of storing them out of order.
    std::swap(block.points[0], block.points[1]);
    EXPECT_THROW(SFM::saveTiePoints(block, *scene.chunk), std::runtime_error);
}
