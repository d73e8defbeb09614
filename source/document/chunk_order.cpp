/*
 * Puts a chunk's lists into a new order and switches the states of objects chosen by key. Sorting
 * and moving both come down to a full key list, which a reorder method applies to the chunk's
 * collection under the mutex, then to the frames where they keep such a list, and last announces
 * with the list's flag. The key list has to name every object that shall stay, since retainKeys
 * hands back the dropped ones.
 */
#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>

#include "core/text_utils.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "document/chunk.h"
#include "document/chunk_order.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"

namespace {

// Keys in natural order of their labels. The sort is not stable: equal labels may change places.
template <class T>
KeyList keysSortedByLabel(const std::vector<std::shared_ptr<T>>& objects) {
    // Labels are copied once up front: label() locks and copies at each call, and a rename during
    // the sort could make the comparisons contradict each other.
    std::vector<std::string> labels;
    labels.reserve(objects.size());
    for (const auto& object : objects) labels.push_back(object->label());
    std::vector<std::size_t> order(objects.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted instead of labels, so each index still leads to both the label and its
    // object.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return naturalCompare(labels[a].c_str(), labels[b].c_str()) < 0; });
    KeyList keys;
    keys.reserve(order.size());
    for (std::size_t i : order) keys.push_back(objects[i]->key());
    return keys;
}

}  // namespace

// One pass splits the keys and notes the insert position in the unselected ones. For 1, 2, 3, 4
// with 2 selected and target 4, the rest is 1, 3, 4 and the position 3, giving 1, 3, 4, 2; with 4
// selected and target 2 the position steps back to 1, giving 1, 4, 2, 3.
KeyList moveKeysBefore(const std::vector<std::pair<Object::key_t, bool>>& keys, Object::key_t target) {
    KeyList selected, result;
    std::size_t position = 0;
    bool met = false;
    for (const auto& [key, isSelected] : keys) {
        if (isSelected)
            selected.push_back(key);
        else
            result.push_back(key);
        if (key == target) {
            met = true;
            position = result.size();
            if (selected.empty() && position > 0) --position;
        }
    }
    if (selected.empty()) return result;
    if (!met) position = result.size();
    result.insert(result.begin() + static_cast<std::ptrdiff_t>(position), selected.begin(), selected.end());
    return result;
}

void Chunk::reorderSensors(const KeyList& keys) {
    // Declared outside the locked block, so objects released with this list are destroyed after
    // the mutex is free.
    ObjectCollection<Sensor>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = sensors_.retainKeys(keys);
    }
    // Announced without the lock, since listeners may read the chunk and label() takes the same
    // mutex.
    setModified(true, chunk_flags::Sensors);
}

void Chunk::reorderCameraGroups(const KeyList& keys) {
    ObjectCollection<CameraGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameraGroups_.retainKeys(keys);
    }
    setModified(true, chunk_flags::CameraGroups);
}

void Chunk::reorderCameras(const KeyList& keys) {
    ObjectCollection<CameraBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = cameras_.retainKeys(keys);
    }
    // Frames take the same key order before the announcement, so listeners find the chunk and its
    // frames in step.
    for (const auto& frame : frames()) frame->reorderCameras(keys);
    setModified(true, chunk_flags::Cameras);
}

void Chunk::reorderMarkerGroups(const KeyList& keys) {
    ObjectCollection<MarkerGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markerGroups_.retainKeys(keys);
    }
    setModified(true, chunk_flags::MarkerGroups);
}

void Chunk::reorderMarkers(const KeyList& keys) {
    ObjectCollection<MarkerBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = markers_.retainKeys(keys);
    }
    for (const auto& frame : frames()) frame->reorderMarkers(keys);
    setModified(true, chunk_flags::Markers);
}

void Chunk::reorderScalebarGroups(const KeyList& keys) {
    ObjectCollection<ScalebarGroup>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebarGroups_.retainKeys(keys);
    }
    setModified(true, chunk_flags::ScalebarGroups);
}

void Chunk::reorderScalebars(const KeyList& keys) {
    ObjectCollection<ScalebarBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        dropped = scalebars_.retainKeys(keys);
    }
    for (const auto& frame : frames()) frame->reorderScalebars(keys);
    setModified(true, chunk_flags::Scalebars);
}

void Chunk::reorderAssets(int typeId, const KeyList& keys) {
    ObjectCollection<AssetBase>::List dropped;
    {
        std::lock_guard<std::mutex> lock(mutex());
        // Only the list of this type is reordered, though the Assets flag is shared by all types.
        dropped = assetBases_[typeId].retainKeys(keys);
    }
    for (const auto& frame : frames()) frame->reorderAssets(typeId, keys);
    setModified(true, chunk_flags::Assets);
}

void Chunk::sortSensors() {
    // Filter 0 sets no filter bit; a filtered list would leave out keys that must stay.
    reorderSensors(keysSortedByLabel(sensorList(0)));
}
void Chunk::sortCameraGroups() {
    reorderCameraGroups(keysSortedByLabel(cameraGroups(0)));
}
void Chunk::sortCameras() {
    reorderCameras(keysSortedByLabel(cameras(0)));
}
void Chunk::sortMarkerGroups() {
    reorderMarkerGroups(keysSortedByLabel(markerGroups(0)));
}
void Chunk::sortMarkers() {
    reorderMarkers(keysSortedByLabel(markers(0)));
}
void Chunk::sortScalebarGroups() {
    reorderScalebarGroups(keysSortedByLabel(scalebarGroups(0)));
}
void Chunk::sortScalebars() {
    reorderScalebars(keysSortedByLabel(scalebars(0)));
}

void Chunk::moveSelectedAssets(int typeId, key_t targetKey) {
    std::vector<std::pair<key_t, bool>> keys;
    // Selection is read once per asset, so the move works on one fixed picture of it.
    for (const auto& base : assetBases(typeId, 0)) keys.emplace_back(base->key(), base->selected());
    reorderAssets(typeId, moveKeysBefore(keys, targetKey));
}

void Chunk::setCamerasEnabled(const KeySet& keys, bool enabled) {
    // Each camera handles its own change; ChunkObject::setEnabled returns early when the state is
    // already the wanted one.
    for (const auto& camera : camerasByKeys(keys)) camera->setEnabled(enabled);
}

void Chunk::setCamerasSelected(const KeySet& keys, bool selected) {
    // Unlike enabling, ChunkObject::setSelected does not mark the chunk modified.
    for (const auto& camera : camerasByKeys(keys)) camera->setSelected(selected);
}

void Chunk::setMarkersEnabled(const KeySet& keys, bool enabled) {
    for (const auto& marker : markersByKeys(keys)) marker->setEnabled(enabled);
}

void Chunk::setAssetsEnabled(int typeId, const KeySet& keys, bool enabled) {
    for (const auto& base : assetsByKeys(typeId, keys)) base->setEnabled(enabled);
}
