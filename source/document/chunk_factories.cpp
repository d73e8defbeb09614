/*
 * Creates the chunk's sensors, cameras, markers, scalebars, groups, tracks, components and frames.
 * The WithKey methods build an object, copy a source into it if one is given, insert it under the
 * chunk mutex and raise the matching modified flag; the plain add methods reserve a key first and,
 * for several kinds, set a default label. Cameras, markers and scalebars are also passed to the
 * frames already loaded, while a new frame is filled from the chunk's existing ones. Both
 * directions are needed to keep frames and chunk in step.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/save_commit.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"
#include "document/thumbnails.h"

namespace {

// The number after a label prefix, read as the C library's strtol reads it and kept as a 32-bit int.
long numberAfter(const std::string& label, std::size_t prefixLength) {
    // For "point 12" and a prefix length of 6 this reads 12. Trailing text is ignored, so "point
    // 7a" gives 7, and text without a leading number gives 0.
    const char* text = label.c_str() + prefixLength;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return static_cast<std::int32_t>(value);
}

// 1 plus the largest number after the prefix among the labels (starting from 0).
template <class List>
long nextLabelNumber(const List& objects, const std::string& prefix) {
    // Starting from 0 makes an empty list give 1 and keeps negative numbers from counting. With
    // the prefix "point ", the labels "point 2", "point 10" and "gcp 40" give 11, since the last
    // one lacks the prefix. Gaps are not filled.
    long largest = 0;
    for (const auto& object : objects) {
        const std::string label = object->label();
        if (label.compare(0, prefix.size(), prefix) != 0 || label.size() < prefix.size()) continue;
        largest = std::max(largest, numberAfter(label, prefix.size()));
    }
    return largest + 1;
}

}  // namespace

// Holds the mutex for the insertion alone. Callers notify the frames and call setModified after it
// returns, when the lock is free again.
template <class T>
void Chunk::insertNew(ObjectCollection<T>& collection, const std::shared_ptr<T>& object) {
    std::lock_guard<std::mutex> lock(mutex());
    collection.insert(object);
}

// Reading and advancing the counter under one lock gives two threads that add at the same time
// different keys. A key stays spent even if the creation that follows throws.
template <class T>
Object::key_t Chunk::reserveKey(ObjectCollection<T>& collection) {
    std::lock_guard<std::mutex> lock(mutex());
    const std::uint32_t key = collection.nextKey();
    // At the largest 32-bit value, key + 1u wraps to 0; the max then keeps the counter where it is
    // instead of restarting it from 0.
    collection.setNextKey(std::max<std::uint32_t>(key, key + 1u));
    return static_cast<key_t>(key);
}

std::shared_ptr<Sensor> Chunk::addSensorWithKey(key_t key, const std::shared_ptr<Sensor>& source) {
    auto object = std::make_shared<Sensor>(strongSelf(), key);
    // The source is copied before the insertion, so other threads do not find a half-filled object
    // in the collection. The other WithKey methods that take a source follow the same order.
    if (source) object->copyFrom(*source);
    insertNew(sensors_, object);
    setModified(true, chunk_flags::Sensors);
    return object;
}

std::shared_ptr<Sensor> Chunk::addSensor(const std::shared_ptr<Sensor>& source) {
    return addSensorWithKey(reserveKey(sensors_), source);
}

std::shared_ptr<CameraBase> Chunk::addCameraWithKey(key_t key, const std::shared_ptr<CameraBase>& source) {
    auto object = std::make_shared<CameraBase>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    // Frames are loaded first: a frame read after the insertion would already hold the new camera.
    const FrameList loaded = frames();
    insertNew(cameras_, object);
    // Each loaded frame has to be told of the camera, because addFrameWithKey fills a frame only
    // with the cameras present when it is created.
    for (const auto& frame : loaded) frame->addCamera(object);
    setModified(true, chunk_flags::Cameras);
    return object;
}

std::shared_ptr<CameraBase> Chunk::addCamera(const std::shared_ptr<CameraBase>& source) {
    return addCameraWithKey(reserveKey(cameras_), source);
}

std::shared_ptr<CameraGroup> Chunk::addCameraGroupWithKey(key_t key, const std::shared_ptr<CameraGroup>& source) {
    auto object = std::make_shared<CameraGroup>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    insertNew(cameraGroups_, object);
    setModified(true, chunk_flags::CameraGroups);
    return object;
}

std::shared_ptr<CameraGroup> Chunk::addCameraGroup(const std::shared_ptr<CameraGroup>& source) {
    auto object = addCameraGroupWithKey(reserveKey(cameraGroups_), source);
    // A group copied from a source keeps what copyFrom gave it; only a group made from nothing
    // gets a default label.
    if (!source) object->setLabel(defaultGroupLabel(*object));
    return object;
}

std::shared_ptr<CameraTrack> Chunk::addCameraTrackWithKey(key_t key, const std::shared_ptr<CameraTrack>& source) {
    auto object = std::make_shared<CameraTrack>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    insertNew(cameraTracks_, object);
    setModified(true, chunk_flags::CameraTracks);
    return object;
}

std::shared_ptr<CameraTrack> Chunk::addCameraTrack(const std::shared_ptr<CameraTrack>& source) {
    return addCameraTrackWithKey(reserveKey(cameraTracks_), source);
}

std::shared_ptr<MarkerBase> Chunk::addMarkerWithKey(key_t key, const std::shared_ptr<MarkerBase>& source) {
    auto object = std::make_shared<MarkerBase>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    // The same order as for cameras: the frame list is taken before the insertion, so a frame does
    // not receive the marker twice.
    const FrameList loaded = frames();
    insertNew(markers_, object);
    for (const auto& frame : loaded) frame->addMarker(object);
    setModified(true, chunk_flags::Markers);
    return object;
}

std::shared_ptr<MarkerBase> Chunk::addMarker(const std::shared_ptr<MarkerBase>& source) {
    auto object = addMarkerWithKey(reserveKey(markers_), source);
    // The number comes from the labels in use, not from the key. With "point 1" and "point 4"
    // present, the new marker becomes "point 5".
    if (!source) object->setLabel("point " + std::to_string(nextLabelNumber(markers(0), "point ")));
    return object;
}

std::shared_ptr<MarkerBase> Chunk::addFiducial() {
    auto object = addMarkerWithKey(reserveKey(markers_), nullptr);
    object->setType(MarkerBase::Fiducial);
    // The empty prefix matches every label, so each is read from its first character: "1" and "3"
    // give "4", and a label that starts with a letter counts as 0.
    object->setLabel(std::to_string(nextLabelNumber(markers(4), "")));
    return object;
}

std::shared_ptr<MarkerGroup> Chunk::addMarkerGroupWithKey(key_t key, const std::shared_ptr<MarkerGroup>& source) {
    auto object = std::make_shared<MarkerGroup>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    insertNew(markerGroups_, object);
    setModified(true, chunk_flags::MarkerGroups);
    return object;
}

std::shared_ptr<MarkerGroup> Chunk::addMarkerGroup(const std::shared_ptr<MarkerGroup>& source) {
    auto object = addMarkerGroupWithKey(reserveKey(markerGroups_), source);
    if (!source) object->setLabel(defaultGroupLabel(*object));
    return object;
}

std::shared_ptr<ScalebarBase> Chunk::addScalebarWithKey(key_t key, const std::shared_ptr<CameraBase>& first,
                                                        const std::shared_ptr<CameraBase>& second) {
    // The ends are checked before anything is created, so a null camera throws without changing
    // the collection or the frames.
    if (!first || !second) throw null_camera();
    auto object = std::make_shared<ScalebarBase>(strongSelf(), key);
    object->setCameras(first, second);
    const FrameList loaded = frames();
    insertNew(scalebars_, object);
    for (const auto& frame : loaded) frame->addScalebarBetweenCameras(object, first, second);
    setModified(true, chunk_flags::Scalebars);
    return object;
}

// The marker counterpart of the camera overload. The type of the end pointers picks the overload,
// and with it the matching call on each frame.
std::shared_ptr<ScalebarBase> Chunk::addScalebarWithKey(key_t key, const std::shared_ptr<MarkerBase>& first,
                                                        const std::shared_ptr<MarkerBase>& second) {
    if (!first || !second) throw null_marker();
    auto object = std::make_shared<ScalebarBase>(strongSelf(), key);
    object->setMarkers(first, second);
    const FrameList loaded = frames();
    insertNew(scalebars_, object);
    for (const auto& frame : loaded) frame->addScalebarBetweenMarkers(object, first, second);
    setModified(true, chunk_flags::Scalebars);
    return object;
}

std::shared_ptr<ScalebarBase> Chunk::addScalebar(const std::shared_ptr<CameraBase>& first,
                                                 const std::shared_ptr<CameraBase>& second) {
    auto object = addScalebarWithKey(reserveKey(scalebars_), first, second);
    // Reading the labels of both ends needs no null check here, because addScalebarWithKey has
    // already thrown for a null end.
    object->setLabel(first->label() + "_" + second->label());
    return object;
}

std::shared_ptr<ScalebarBase> Chunk::addScalebar(const std::shared_ptr<MarkerBase>& first,
                                                 const std::shared_ptr<MarkerBase>& second) {
    auto object = addScalebarWithKey(reserveKey(scalebars_), first, second);
    // Markers "point 1" and "point 2" give the label "point 1_point 2".
    object->setLabel(first->label() + "_" + second->label());
    return object;
}

std::shared_ptr<ScalebarGroup> Chunk::addScalebarGroupWithKey(key_t key, const std::shared_ptr<ScalebarGroup>& source) {
    auto object = std::make_shared<ScalebarGroup>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    insertNew(scalebarGroups_, object);
    setModified(true, chunk_flags::ScalebarGroups);
    return object;
}

std::shared_ptr<ScalebarGroup> Chunk::addScalebarGroup(const std::shared_ptr<ScalebarGroup>& source) {
    auto object = addScalebarGroupWithKey(reserveKey(scalebarGroups_), source);
    if (!source) object->setLabel(defaultGroupLabel(*object));
    return object;
}

std::shared_ptr<Component> Chunk::addComponentWithKey(key_t key, const std::shared_ptr<Component>& source) {
    auto object = std::make_shared<Component>(strongSelf(), key);
    if (source) object->copyFrom(*source);
    insertNew(components_, object);
    setModified(true, chunk_flags::Components);
    return object;
}

std::shared_ptr<Component> Chunk::addComponent(const std::shared_ptr<Component>& source) {
    auto object = addComponentWithKey(reserveKey(components_), source);
    // Only a component without a source is numbered; with "Component 1" present, the next becomes
    // "Component 2".
    if (!source) object->setLabel("Component " + std::to_string(nextLabelNumber(components(0), "Component ")));
    return object;
}

// Builds the frame completely, with its objects, copied state and path, before inserting it, so
// that other threads do not see it partly filled. A null source gives a frame that holds the
// chunk's objects without copied state.
std::shared_ptr<Frame> Chunk::addFrameWithKey(key_t key, const std::shared_ptr<Frame>& source) {
    const std::shared_ptr<Chunk> self = strongSelf();
    auto frame = std::make_shared<Frame>(self, key);
    const auto allCameras = cameras(0);
    const auto allMarkers = markers(0);
    const auto allScalebars = scalebars(0);
    // Cameras and markers go in before the scalebars, which are defined between pairs of them.
    for (const auto& camera : allCameras) frame->addCamera(camera);
    for (const auto& marker : allMarkers) frame->addMarker(marker);
    for (const auto& bar : allScalebars) {
        // A marker pair takes precedence over a camera pair, as in copyStructure. A bar with
        // neither pair complete is not added to the frame.
        const auto m1 = bar->marker1(), m2 = bar->marker2();
        const auto c1 = bar->camera1(), c2 = bar->camera2();
        if (m1 && m2)
            frame->addScalebarBetweenMarkers(bar, m1, m2);
        else if (c1 && c2)
            frame->addScalebarBetweenCameras(bar, c1, c2);
    }
    // This follows the loops above because the source's state is copied onto objects that the
    // frame must already hold.
    if (source) frame->copyObjectStateFrom(*source);

    const std::string chunkFolder = folder();
    std::string frameFolder;
    bool createdFolder = false;
    // A chunk without a folder gives its frames no path and creates nothing on disk. Otherwise the
    // key names the subfolder, so key 3 leads to "3/frame.zip" inside the chunk folder.
    if (!chunkFolder.empty()) {
        frameFolder = chunkFolder + "/" + std::to_string(static_cast<std::uint32_t>(key));
        // The result is remembered so that a failed insertion removes only a folder created by
        // this call, not one that was there before.
        createdFolder = filesystem::createDirectory(frameFolder);
        frame->setPath(frameFolder + "/frame.zip");
    }
    try {
        std::lock_guard<std::mutex> lock(mutex());
        frames_.insert(frame);
    } catch (...) {
        // The folder belongs to no frame: do not leave it behind.
        if (createdFolder) removeDocumentFolder(frameFolder, chunkFolder, projectFolder());
        throw;
    }
    // The folder is registered as pending only once the frame is in the collection, so a failed
    // insertion leaves no entry for it.
    if (!frameFolder.empty()) addPendingNewPath(frameFolder);
    // The frame starts with a new Thumbnails object, even when it was copied from a source.
    frame->setThumbnails(std::make_shared<Thumbnails>());
    setModified(true, chunk_flags::Frames);
    return frame;
}

std::shared_ptr<Frame> Chunk::addFrame() {
    return addFrameWithKey(reserveKey(frames_), nullptr);
}

// Only inserts a finished frame: it adds no cameras or markers, sets no path and raises no
// modified flag, so the caller must have prepared the frame.
void Chunk::insertFrame(const std::shared_ptr<Frame>& frame) {
    std::lock_guard<std::mutex> lock(mutex());
    frames_.insert(frame);
}

// All the counters are read under one lock, so they belong to the same moment even while other
// threads reserve keys.
Chunk::NextKeys Chunk::nextKeys() const {
    std::lock_guard<std::mutex> lock(mutex());
    NextKeys keys;
    keys.frames = frames_.nextKey();
    keys.components = components_.nextKey();
    keys.sensors = sensors_.nextKey();
    keys.cameras = cameras_.nextKey();
    keys.cameraGroups = cameraGroups_.nextKey();
    keys.cameraTracks = cameraTracks_.nextKey();
    keys.markers = markers_.nextKey();
    keys.markerGroups = markerGroups_.nextKey();
    keys.scalebars = scalebars_.nextKey();
    keys.scalebarGroups = scalebarGroups_.nextKey();
    return keys;
}

// Overwrites every counter, so a caller that wants to keep one must first fill it in from
// nextKeys(). reserveKey hands out the counter as it stands, so a value at or below a key in use
// would lead to that key being given again.
void Chunk::setNextKeys(const NextKeys& keys) {
    std::lock_guard<std::mutex> lock(mutex());
    frames_.setNextKey(keys.frames);
    components_.setNextKey(keys.components);
    sensors_.setNextKey(keys.sensors);
    cameras_.setNextKey(keys.cameras);
    cameraGroups_.setNextKey(keys.cameraGroups);
    cameraTracks_.setNextKey(keys.cameraTracks);
    markers_.setNextKey(keys.markers);
    markerGroups_.setNextKey(keys.markerGroups);
    scalebars_.setNextKey(keys.scalebars);
    scalebarGroups_.setNextKey(keys.scalebarGroups);
}

// Sets the key under the lock without checking here that such a frame exists, and raises no
// modified flag.
void Chunk::setActiveFrameKey(key_t key) {
    std::lock_guard<std::mutex> lock(mutex());
    frames_.setActiveKey(key);
}
