#include <mutex>

#include "document/chunk.h"
#include "document/frame.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/component.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"

void Chunk::removeFrames(const KeySet& keys) {
    key_t active;
    bool activeChanged = false;
    // Released after the mutex: a frame's destructor reaches back into its chunk.
    ObjectCollection<Frame>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // The active frame passes to the first frame after it that stays, else to the last one looked at.
        active = frames_.activeKey();
        const std::size_t position = frames_.indexOf(active);
        if (position < frames_.size()) {
            for (std::size_t i = position; i < frames_.size(); ++i) {
                active = frames_.at(i)->key();
                if (!keys.count(active)) break;
            }
        }
        for (const auto& frame : frames_.itemsByKeys(keys)) {
            const std::string folder = frame->parentFolder();
            if (!folder.empty()) {
                std::lock_guard<std::mutex> pending(pendingMutex_);
                pendingRemovedPaths_.push_back(folder);
            }
        }
        dropped = frames_.removeKeys(keys);
        if (!frames_.contains(active)) active = frames_.empty() ? kNoKey : frames_.at(frames_.size() - 1)->key();
        if (active != frames_.activeKey()) {
            frames_.setActiveKey(active);
            activeChanged = true;
        }
    }
    setModified(true, chunk_flags::Frames);
    if (activeChanged) setModified(true, chunk_flags::ActiveFrame);
}

void Chunk::removeFrame(key_t key) {
    removeFrames(KeySet{key});
}

// ---- Removal of chunk objects (the document reader drops objects a newer save no longer lists).
// Links that pointed at a removed object are cleared; scale bars that end at a removed marker or camera go
// with it.

namespace {

// The loaded frames: unloaded ones hold no per-frame objects yet.
Chunk::FrameList loadedFrames(const Chunk& chunk) {
    Chunk::FrameList out;
    for (const auto& frame : chunk.frameList())
        if (frame->isLoaded()) out.push_back(frame);
    return out;
}

}  // namespace

void Chunk::removeSensors(const KeySet& keys) {
    for (const auto& camera : cameras(0))
        if (camera->sensor() && keys.count(camera->sensor()->key())) camera->setSensor(nullptr);
    for (const auto& marker : markers(0))
        if (marker->sensor() && keys.count(marker->sensor()->key())) marker->setSensor(nullptr);
    ObjectCollection<Sensor>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = sensors_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Sensors);
}

void Chunk::removeScalebars(const KeySet& keys) {
    for (const auto& frame : loadedFrames(*this)) frame->removeScalebars(keys);
    ObjectCollection<ScalebarBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebars_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Scalebars);
}

void Chunk::removeMarkers(const KeySet& keys) {
    KeySet bars;
    for (const auto& bar : scalebars(0))
        if ((bar->marker1() && keys.count(bar->marker1()->key())) || (bar->marker2() && keys.count(bar->marker2()->key())))
            bars.insert(bar->key());
    if (!bars.empty()) removeScalebars(bars);
    for (const auto& frame : loadedFrames(*this)) frame->removeMarkers(keys);
    ObjectCollection<MarkerBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markers_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Markers);
}

void Chunk::removeCameras(const KeySet& keys, const ProgressCallback& progress) {
    KeySet bars;
    for (const auto& bar : scalebars(0))
        if ((bar->camera1() && keys.count(bar->camera1()->key())) || (bar->camera2() && keys.count(bar->camera2()->key())))
            bars.insert(bar->key());
    if (!bars.empty()) removeScalebars(bars);
    for (const auto& camera : cameras(0))
        if (!keys.count(camera->key()) && camera->isSlave() && keys.count(camera->masterKey())) camera->setMaster(nullptr);
    for (const auto& frame : loadedFrames(*this)) frame->removeCameras(keys, progress);
    ObjectCollection<CameraBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameras_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Cameras);
}

void Chunk::removeCameraGroups(const KeySet& keys) {
    for (const auto& camera : cameras(0))
        if (camera->group() && keys.count(camera->group()->key())) camera->setGroup(nullptr);
    ObjectCollection<CameraGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameraGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::CameraGroups);
}

void Chunk::removeMarkerGroups(const KeySet& keys) {
    for (const auto& marker : markers(0))
        if (marker->group() && keys.count(marker->group()->key())) marker->setGroup(nullptr);
    ObjectCollection<MarkerGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markerGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::MarkerGroups);
}

void Chunk::removeScalebarGroups(const KeySet& keys) {
    for (const auto& bar : scalebars(0))
        if (bar->group() && keys.count(bar->group()->key())) bar->setGroup(nullptr);
    ObjectCollection<ScalebarGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebarGroups_.removeKeys(keys);
    }
    setModified(true, chunk_flags::ScalebarGroups);
}

void Chunk::removeComponents(const KeySet& keys, const ProgressCallback&) {
    for (const auto& camera : cameras(0))
        if (camera->component() && keys.count(camera->component()->key())) camera->setComponent(nullptr);
    ObjectCollection<Component>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = components_.removeKeys(keys);
    }
    setModified(true, chunk_flags::Components);
}

void Chunk::removeCameraTracks(const KeySet& keys) {
    ObjectCollection<CameraTrack>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameraTracks_.removeKeys(keys);
    }
    setModified(true, chunk_flags::CameraTracks);
}
