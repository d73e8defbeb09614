/*
 * Checks copying cameras from one chunk to another, and moving them within one. The source holds a
 * two-sensor rig with a master and a slave camera, and three frames whose photo, image, mask and
 * thumbnail each carry the frame's index. The copy returns a map from source keys to target keys,
 * through which the test finds the new cameras and compares their sensors, group and data frame by
 * frame.
 */
#include <gtest/gtest.h>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/masks.h"
#include "document/photo.h"
#include "document/sensor.h"

namespace {

// Every pixel has the same value, so reading a single one is enough to tell which frame a mask
// came from.
shared_buffer maskBytes(std::uint8_t value) {
    typed_image<std::uint8_t> mask(4, 3, 1);
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 4; ++x) mask.at(x, y, 0) = value;
    return encodeMask(mask);
}

// Adds two sensors, the master first, so a rig takes up two successive keys. Rigs made here differ
// in their labels alone, which is what sets "other" apart from "rgb".
std::shared_ptr<Sensor> addRig(Chunk& chunk, const std::string& label) {
    auto master = chunk.addSensor();
    master->setLabel(label);
    master->setSize(4000, 3000);
    master->setFocalLength(24.0);
    auto slave = chunk.addSensor();
    slave->setLabel(label + " nir");
    slave->setSize(4000, 3000);
    slave->setMaster(master);
    return master;
}

}  // namespace

TEST(ChunkCameraCopy, RigsAreReusedAndPerFrameDataFollowsTheFramePosition) {
    auto source = Chunk::createDetached();
    auto master = addRig(*source, "rgb");
    for (int i = 0; i < 3; ++i) source->addFrame();
    auto a = source->addCamera();
    // The labels run against the order of adding, so sorting by label in the target is visible.
    a->setLabel("b");
    a->setSensor(master);
    auto b = source->addCamera();
    b->setLabel("a");
    b->setSensor(source->sensor(1));
    b->setMaster(a);
    for (std::size_t i = 0; i < 3; ++i) {
        auto camera = source->frameAt(i)->camera(a->key());
        camera->setPhoto(std::make_shared<Photo>("/photos/f" + std::to_string(i) + ".jpg"));
        camera->setStoredImage(shared_buffer(std::string("image ") + std::to_string(i)));
        camera->setMask(maskBytes(std::uint8_t(10 + i)));
        camera->setThumbnailData(shared_buffer(std::string("thumb ") + std::to_string(i)));
    }

    // The destination already has an equal rig (and one that differs), and one frame.
    auto target = Chunk::createDetached();
    addRig(*target, "other");
    auto equal = addRig(*target, "rgb");
    target->addCamera()->setLabel("c");
    target->addFrame();
    auto group = target->addCameraGroup();
    const KeyMap copied = source->copyCamerasTo({a->key(), b->key()}, target, group);
    ASSERT_EQ(copied.size(), 2u);
    // The target keeps its two rigs of two sensors: the equal one is reused, and a rig copied anew
    // would make six.
    EXPECT_EQ(target->sensorList().size(), 4u);
    auto copyA = target->camera(copied.at(a->key()));
    auto copyB = target->camera(copied.at(b->key()));
    EXPECT_EQ(copyA->sensor(), equal);
    EXPECT_EQ(copyB->sensor(), target->sensor(3));
    EXPECT_TRUE(copyB->isSlave());
    EXPECT_EQ(copyB->masterKey(), copyA->key());
    EXPECT_EQ(copyA->group(), group);
    // Sorted by label.
    EXPECT_EQ(target->cameras().front()->label(), "a");
    // The target began with one frame and has to gain two, or the data of the later source frames
    // would have no place.
    ASSERT_EQ(target->frameCount(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto camera = target->frameAt(i)->camera(copyA->key());
        ASSERT_TRUE(camera && camera->photo());
        EXPECT_EQ(camera->photo()->path(), "/photos/f" + std::to_string(i) + ".jpg");
        EXPECT_EQ(camera->storedImage().toString(), "image " + std::to_string(i));
        EXPECT_EQ(camera->mask().at(1, 1, 0), 10 + i);
        EXPECT_EQ(camera->thumbnailData().toString(), "thumb " + std::to_string(i));
    }

    // A second copy reuses the rig made or found the first time; a slave copied alone becomes a master.
    const KeyMap again = source->copyCamerasTo({b->key()}, target, nullptr);
    EXPECT_EQ(target->sensorList().size(), 4u);
    EXPECT_FALSE(target->camera(again.at(b->key()))->isSlave());

    // Moving within one chunk only regroups.
    auto other = target->addCameraGroup();
    target->moveCamerasTo({copyA->key()}, target, other);
    EXPECT_EQ(copyA->group(), other);
    // The key still leads to the same object, so the move made no copy.
    EXPECT_EQ(target->camera(copyA->key()), copyA);
}
