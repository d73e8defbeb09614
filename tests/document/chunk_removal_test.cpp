/*
 * Removes objects from a small chunk and checks what goes with them. Each case builds its own
 * chunk, attaches a recorder to the shared change signal, runs one removal, and compares a text
 * digest of the surviving keys and the chunk's flags in the order they were sent. The digest also
 * covers the frames, so a removal that forgets the per-frame counterparts shows up too. The second
 * test does the same for frames and looks at which key becomes active.
 */
#include <gtest/gtest.h>

#include <functional>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/scalebar.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"

namespace {

// The signal belongs to the class and not to one chunk, so the recorder hears objects of other
// kinds as well; the kind test keeps just the chunk's own announcements. Deriving from has_slots
// cuts the connection when the recorder dies.
struct FlagRecorder : sigslot::has_slots {
    FlagRecorder() { ChunkObject::changed.connect(this, &FlagRecorder::onChanged); }
    void onChanged(ChunkObject* object, int flags) {
        if (object->kind() == object_type::Chunk) chunkFlags.push_back(flags);
    }
    std::vector<int> chunkFlags;
};

// Sensors 0 (master) and 1 (its slave); cameras 0 (master of 1), 1, 2 (group 0), 3 (keyframe of track 0);
// markers 0, 1 (group 0), 2 (fiducial of sensor 1); scale bars 0 (cameras 1-2), 1 (markers 0-1), 2 (cameras
// 2-3, group 0); two frames.
struct Scene {
    // The member initializer below has already created the chunk when this body runs. Keys follow
    // the order of the add calls, counted from 0, and the lookups by key rely on that order.
    Scene() {
        auto master = chunk->addSensor();
        auto slave = chunk->addSensor();
        slave->setMaster(master);
        for (int i = 0; i < 4; ++i) chunk->addCamera()->setSensor(i == 1 ? slave : master);
        chunk->camera(1)->setMaster(chunk->camera(0));
        auto cameraGroup = chunk->addCameraGroup();
        chunk->camera(2)->setGroup(cameraGroup);
        chunk->addCameraTrack()->setKeyframes({3});
        auto markerGroup = chunk->addMarkerGroup();
        chunk->addMarker();
        chunk->addMarker()->setGroup(markerGroup);
        // The fiducial shares the key counter of the markers and so gets key 2. Its link to the
        // slave sensor is what makes it go when the master sensor is removed.
        chunk->addFiducial()->setSensor(slave);
        chunk->addScalebar(chunk->camera(1), chunk->camera(2));
        chunk->addScalebar(chunk->marker(0), chunk->marker(1));
        auto barGroup = chunk->addScalebarGroup();
        chunk->addScalebar(chunk->camera(2), chunk->camera(3))->setGroup(barGroup);
        chunk->addFrame();
        chunk->addFrame();
    }

    // The counts after "groups" and "frame" are written without separators, which stays readable
    // while each is below ten. "groups 011" means no camera group, one marker group and one scale
    // bar group; "frame 232" means two cameras, three markers and two scale bars.
    std::string state() const {
        std::string out = "cameras";
        for (auto key : chunk->cameraKeys()) out += " " + std::to_string(key);
        out += " | markers";
        for (auto key : chunk->markerKeys()) out += " " + std::to_string(key);
        out += " | bars";
        for (auto key : chunk->scalebarKeys()) out += " " + std::to_string(key);
        out += " | sensors";
        for (const auto& sensor : chunk->sensorList()) out += " " + std::to_string(sensor->key());
        out += " | groups " + std::to_string(chunk->cameraGroupKeys().size()) +
               std::to_string(chunk->markerGroupKeys().size()) + std::to_string(chunk->scalebarGroupKeys().size()) +
               " | tracks " + std::to_string(chunk->cameraTracks().size());
        // Every frame holds exactly the counterparts of the chunk's objects.
        for (const auto& frame : chunk->frameList())
            out += " | frame " + std::to_string(frame->cameras().size()) + std::to_string(frame->markers().size()) +
                   std::to_string(frame->scalebars().size());
        return out;
    }

    std::shared_ptr<Chunk> chunk = Chunk::createDetached();
};

}  // namespace

TEST(ChunkRemoval, CascadesTakeDependentObjectsAlong) {
    struct Case {
        const char* name;
        std::function<void(Chunk&)> remove;
        const char* state;
        std::vector<int> flags;
    };
    const ProgressCallback silent;
    // Removing camera 0 takes its slave 1, and bar 0 loses an end and goes too, while bar 2
    // between cameras 2 and 3 stays. Removing the camera group drops camera 2, which ends both
    // bars 0 and 2. 0x4000 comes first in each case that loses a bar. Cameras outlive their
    // sensor, but the fiducial does not. An absent marker key still sends one flag, whereas an
    // empty component set sends none.
    const std::vector<Case> cases = {
        {"master camera", [&](Chunk& c) { c.removeCameras({0}, silent); },
         "cameras 2 3 | markers 0 1 2 | bars 1 2 | sensors 0 1 | groups 111 | tracks 1 | frame 232 | frame 232",
         {0x4000, 0x200}},
        {"camera group", [](Chunk& c) { c.removeCameraGroups({0}); },
         "cameras 0 1 3 | markers 0 1 2 | bars 1 | sensors 0 1 | groups 011 | tracks 1 | frame 331 | frame 331",
         {0x4000, 0x200, 0x400}},
        {"camera track", [](Chunk& c) { c.removeCameraTracks({0}); },
         "cameras 0 1 2 | markers 0 1 2 | bars 0 1 | sensors 0 1 | groups 111 | tracks 0 | frame 332 | frame 332",
         {0x4000, 0x200, 0x800}},
        {"marker group", [](Chunk& c) { c.removeMarkerGroups({0}); },
         "cameras 0 1 2 3 | markers 0 2 | bars 0 2 | sensors 0 1 | groups 101 | tracks 1 | frame 422 | frame 422",
         {0x4000, 0x1000, 0x2000}},
        {"scale bar group", [](Chunk& c) { c.removeScalebarGroups({0}); },
         "cameras 0 1 2 3 | markers 0 1 2 | bars 0 1 | sensors 0 1 | groups 110 | tracks 1 | frame 432 | frame 432",
         {0x4000, 0x8000}},
        {"master sensor", [](Chunk& c) { c.removeSensors({0}); },
         "cameras 0 1 2 3 | markers 0 1 | bars 0 1 2 | sensors | groups 111 | tracks 1 | frame 423 | frame 423",
         {0x1000, 0x100}},
        {"absent marker", [](Chunk& c) { c.removeMarkers({42}); },
         "cameras 0 1 2 3 | markers 0 1 2 | bars 0 1 2 | sensors 0 1 | groups 111 | tracks 1 | frame 433 | frame 433",
         {0x1000}},
        {"no component", [](Chunk& c) { c.removeComponents({}, ProgressCallback()); },
         "cameras 0 1 2 3 | markers 0 1 2 | bars 0 1 2 | sensors 0 1 | groups 111 | tracks 1 | frame 433 | frame 433",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // Made after the scene, so that the announcements from building it are not recorded.
        FlagRecorder recorder;
        c.remove(*scene.chunk);
        EXPECT_EQ(scene.state(), c.state);
        EXPECT_EQ(recorder.chunkFlags, c.flags);
    }
    // Cameras of a removed sensor keep no link to it.
    Scene scene;
    scene.chunk->removeSensors({0});
    for (const auto& camera : scene.chunk->cameras()) EXPECT_FALSE(camera->sensor());
}

TEST(ChunkRemoval, FramesPassTheActiveFrameToASuccessor) {
    struct Case {
        KeySet removed;
        Object::key_t active;
        std::vector<int> flags;
    };
    // Frame 3 of 1 to 4 is active beforehand. Removing it hands over to the next one, 4; with 4
    // gone as well, the choice falls back to 2, the last one left. Removing 2 leaves 3 active, so
    // the second flag is missing.
    const std::vector<Case> cases = {
        {{3}, 4, {0x20000, 0x40000}},
        {{3, 4}, 2, {0x20000, 0x40000}},
        {{2}, 3, {0x20000}},
        // The collection already dropped the active key with its frame: no change of the active key is told.
        {{1, 2, 3, 4}, -1, {0x20000}},
    };
    for (const Case& c : cases) {
        auto chunk = Chunk::createDetached();
        chunk->addFrameWithKey(1, nullptr);
        chunk->addFrameWithKey(2, nullptr);
        chunk->addFrameWithKey(3, nullptr);
        chunk->addFrameWithKey(4, nullptr);
        chunk->setActiveFrameKey(3);
        // Connected after the active key is set, so that just the flags of the removal count.
        FlagRecorder recorder;
        chunk->removeFrames(c.removed);
        EXPECT_EQ(chunk->activeFrameKey(), c.active) << c.active;
        EXPECT_EQ(recorder.chunkFlags, c.flags) << c.active;
    }
}
