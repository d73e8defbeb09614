#include <gtest/gtest.h>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/sensor.h"
#include "document/shapes.h"

namespace {

struct ChunkFlags : sigslot::has_slots {
    ChunkFlags() { ChunkObject::changed.connect(this, &ChunkFlags::onChanged); }
    void onChanged(ChunkObject*, int) { ++count; }
    int count = 0;
};

}  // namespace

TEST(FrameOperations, ExtentsLeaveEmptyContentsOutAndMarkersArePlaced) {
    auto chunk = Chunk::createDetached();
    auto frame = chunk->addFrame();
    // Shapes without any coordinates add nothing to the box.
    frame->setShapes(std::make_shared<Shapes>());
    const bbox3<double> none = frame->worldExtent();
    EXPECT_GT(none.min.x, none.max.x);
    EXPECT_GT(chunk->worldBoundingBox().min.z, chunk->worldBoundingBox().max.z);

    auto sensor = chunk->addSensor();
    sensor->setSize(100, 80);
    sensor->setFocalLength(50.0);
    sensor->setPixelSize(0.01, 0.01);
    auto camera = chunk->addCamera();
    camera->setSensor(sensor);
    matrix4x4<double> pose = matrix4x4<double>::identity();
    pose(0, 3) = 2.0;
    camera->setOwnTransform(pose);
    const bbox3<double> box = frame->worldExtent();
    EXPECT_EQ(box.min.x, 2.0);
    EXPECT_EQ(box.max.x, 2.0);
    EXPECT_EQ(chunk->worldBoundingBox().max.x, 2.0);

    // In front of the camera: a projection near the image centre; behind it: none, the location still set.
    auto seen = frame->createMarkerAt({2.0, 0.0, 10.0}, false);
    ASSERT_EQ(seen->projections().size(), 1u);
    EXPECT_NEAR(seen->projections().begin()->second.x, 50.0, 1.0);
    auto hidden = frame->createMarkerAt({2.0, 0.0, -10.0}, false);
    EXPECT_TRUE(hidden->projections().empty());
    EXPECT_TRUE(hidden->markerBase()->reference().hasLocation);
    EXPECT_EQ(hidden->markerBase()->reference().location.z, -10.0);

    // Removing no shapes marks nothing.
    ChunkFlags flags;
    frame->removeShapes(KeySet{});
    frame->removeShapeGroups(KeySet{}, true);
    EXPECT_EQ(flags.count, 0);
}
